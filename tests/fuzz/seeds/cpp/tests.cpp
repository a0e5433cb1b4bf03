/*
 * A doctest sample with plain, scenario, template and subcase forms, plus titles holding quotes
 * and punctuation.
 */
#include "doctest.h"
#include <vector>

TEST_CASE("vector grows") {
  std::vector<int> v;
  v.push_back(1);
  SUBCASE("twice") { v.push_back(2); }
  CHECK(v.size() >= 1);
}

SCENARIO("users \"log\" in") {}
TEST_CASE_TEMPLATE("sizes", T, int, long) { T x{}; (void)x; }
TEST_CASE("!!!") {}
