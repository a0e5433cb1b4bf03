/*
 * A C++ sample with nested types, reference-returning methods defined out of class, and trailing
 * declarators.
 */
namespace geo {
class Shape : public ns::Base, Tpl<Unit> {
 public:
  int sides;
  Shape& operator=(const Shape& o);
  int& count();
  struct Inner { int z; } inner;
  void draw() {}
};
}
Shape& Shape::operator=(const Shape& o) { copy(o); return *this; }
int& Shape::count() { return tally(); }
struct Config { int v; } config;
