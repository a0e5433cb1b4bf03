package main

type Config struct{ Name string }

func (c Config) Load() {}

func broken( {
	type Inner struct{}
}
