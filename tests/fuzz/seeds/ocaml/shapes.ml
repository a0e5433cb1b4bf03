open Core.List
open Printf

module Geometry = struct
  let area s = scale s
  let scale s = s
  type shape = Circle of float | Square of float | Point
  type r = { x : int }
end

module type SHAPE_SIG = sig
  val area : float -> float
end

let () = Geometry.area 1.0 |> ignore

let rec loop n = loop (n - 1); loop n; List.map loop [n]; List.area n; Geometry.scale n

let (+++) a b = a
let helper, other = 1, 2
