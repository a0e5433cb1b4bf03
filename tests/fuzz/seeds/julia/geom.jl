module Geom
using LinearAlgebra, Base.Iterators
import Foo: bar, baz
import ..Parent.Child

module Inner
inner_fn(x) = x
end

abstract type Shape <: Any end

struct Point <: Shape
    x::Float64
    y
    tags::Vector{String}
end

struct Box{T} <: AbstractArray{T}
end

function area(p::Point)
    helper(p)
    helper(p)
    helper(p)
    Base.show(p)
    Point(1.0, 2.0)
    area(p)
end

norm2(p) = sqrt(p.x^2) + helper(p)
helper(p) = p

function Base.length(p::Point)
    1
end
end
