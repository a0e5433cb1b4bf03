@extends('layouts.app')
@include('partials.nav')
<x-alert type="error"/>
<div>{{ $x }}</div>
