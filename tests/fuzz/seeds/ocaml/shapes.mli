open Stdlib
val loop : int -> int
type t = A | B
module M : sig
  val inner : int
end
