// The graph layer reaches the back ends only once the subsystem is installed.
#include <gtest/gtest.h>

#include "kelvora/graph/semantic_service.hpp"
#include "kelvora/semantic/service.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::semantic {
namespace {

TEST(SemanticService, InstallFillsTheGraphLayersTable) {
  // The table is shared by the whole process, so the test empties it first and cannot pass on what
  // another test installed.
  graph::reset_semantic_service();
  EXPECT_FALSE(graph::semantic_service().backend_known);
  install_semantic_service();
  const graph::SemanticService& service = graph::semantic_service();
  // An assertion, because calling an empty entry below would throw.
  ASSERT_TRUE(service.backend_known && service.format_backend_env_keys && service.call_llm &&
              service.load_learning_overlay && service.load_memory_docs && service.aggregate_lessons);
  // Missing files yield empty values of the right shape, not errors.
  EXPECT_EQ(service.load_learning_overlay("/nonexistent/graph.json"), Json::object());
  EXPECT_EQ(service.load_memory_docs("/nonexistent/memory"), Json::array());
  EXPECT_TRUE(service.aggregate_lessons(Json::array()).contains("dead_ends"));
  EXPECT_TRUE(service.backend_known("claude"));
  // Names are matched with their case.
  EXPECT_FALSE(service.backend_known("Claude"));
  EXPECT_EQ(service.format_backend_env_keys("gemini"), "GEMINI_API_KEY or GOOGLE_API_KEY");
  EXPECT_THROW(service.call_llm("hi", "nope", 10), Error);
  // Leaves the table empty for the tests that follow.
  graph::reset_semantic_service();
}

}  // namespace
}  // namespace kelvora::semantic
