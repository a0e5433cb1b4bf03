package geo

class Circle(r: Double) extends Shape with Named with p.Q[X] {
  self: Logger =>
  val area: Double = 1.0
  def scale(k: Double): Circle = this
}
object Circle
trait Named
