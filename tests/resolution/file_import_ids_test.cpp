// An import of a file that has no node of its own must not land on another
// file's node of the same id (the split is where edges lose `target_file`).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/resolution/id_collisions.hpp"

namespace {

using kelvora::Json;
using kelvora::extraction::make_record;
using kelvora::extraction::RecordList;
using kelvora::extraction::str_field;

// A row runs alone, with one node and one edge, so no two nodes share an id here; what can move
// the target is a target_file that differs from the node's own file.
struct ImportCase {
  const char* what;
  Json node;  // the one node holding the edge's target id
  Json edge;
  std::string target;  // after the split
};

// A path without a slash becomes the label whole, since npos + 1 wraps to 0.
Json file_node(const std::string& id, const std::string& file) {
  return {{"id", id}, {"label", file.substr(file.rfind('/') + 1)}, {"file_type", "code"}, {"source_file", file}};
}
Json import(const std::string& target, const std::string& target_file, const std::string& relation = "imports_from") {
  return {{"source", "src_run"}, {"target", target}, {"relation", relation}, {"source_file", "/r/src/run.sh"},
          {"target_file", target_file}};
}

TEST(FileImportIds, AFileWithoutANodeOfItsOwnLandsNowhere) {
  Json header_impl = file_node("foo", "/r/foo.c");
  // In the first row src_env belongs to env.js while the edge means .env, so the expected target
  // is a new id built from the path under the root. The last row has the same node and files but
  // the relation calls, and its target stays.
  const ImportCase cases[] = {
      {"a dot file beside a script of the same stem", file_node("src_env", "/r/src/env.js"),
       import("src_env", "/r/src/.env"), kelvora::extraction::make_id("src/.env", "src_env")},
      {"the file's own node", file_node("src_lib", "/r/src/lib.sh"), import("src_lib", "/r/src/lib.sh"), "src_lib"},
      {"a header stands for its implementation", header_impl, import("foo", "/r/foo.h", "imports"), "foo"},
      {"a symbol of the imported module", file_node("web_a_foo", "/r/web/a.ts"),
       import("web_a_foo", "/r/web/index.ts", "imports"), "web_a_foo"},
      {"a file outside the root", file_node("x", "/r/x.js"), import("x", "/elsewhere/x.json"), "x"},
      {"no import", file_node("src_env", "/r/src/env.js"), import("src_env", "/r/src/.env", "calls"), "src_env"},
  };
  for (const auto& c : cases) {
    RecordList nodes = {make_record(c.node)};
    RecordList edges = {make_record(c.edge)};
    RecordList calls;
    // The root /r turns /r/src/.env into the src/.env of the expected id and puts
    // /elsewhere/x.json outside.
    kelvora::resolution::disambiguate_colliding_node_ids_impl(nodes, edges, calls, "/r");
    EXPECT_EQ(str_field(*edges[0], "target"), c.target) << c.what;
    // The key goes even where the target stays.
    EXPECT_FALSE(edges[0]->contains("target_file")) << c.what;
    // The node keeps its id: only the edge may move.
    EXPECT_EQ(str_field(*nodes[0], "id"), str_field(c.node, "id")) << c.what;
  }
}

}  // namespace
