import UIKit
class Feed: Base {
  var count: Int { return items.count }
  deinit { stop() }
  subscript(i: Int) -> Int { return i }
  func load() {}
}
extension Feed {}
protocol Source {}
func top() {}
