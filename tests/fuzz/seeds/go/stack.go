package util

import (
	f "fmt"
	"example.com/mod/v2"
	_ "embed"
	. "strings"
	"example.com/mod/v2"
)

func Describe(s *Stack[Item]) Box { return nil }

type Stack[T any] struct {
	*Base
	Box[Item]
	items []T
	other Box
}

type Base struct{}

func Box() string { return "" }

type Shape interface {
	Area() float64
}

type Number interface {
	~int | ~float64
}

type Mixed interface {
	~Item | Box
	Stringer
	Wrapper[Item]
}

func Describe2() (r Box, err error) { return }

func Parse(s string) error { return parse(s) }
func parse(s string) error {
	f.Println(s)
	v2.Box()
	helper()
	helper()
	helper()
	len(s)
	s.append(1)
	s.Error()
	go func() { Later() }()
	return parse(s)
}
func helper() {}
func lower() {}
func lOWER() {}

func (s *Stack[T]) Push(v T) { s.helper() }
