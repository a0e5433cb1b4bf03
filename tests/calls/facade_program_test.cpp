// A library caller that includes only the package header: build a graph from a
// record, cluster it and write it, all by the public names.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kelvora/kelvora.hpp"

TEST(FacadeProgram, BuildsClustersAndWritesAGraph) {
  // Two files, app.py and util.py, and one function: three nodes and two edges, the counts checked
  // in the written file.
  kelvora::Json record = kelvora::Json::parse(R"json({
    "nodes": [
      {"id": "app", "label": "app.py", "file_type": "code", "source_file": "app.py"},
      {"id": "app_run", "label": "run()", "file_type": "code", "source_file": "app.py"},
      {"id": "util", "label": "util.py", "file_type": "code", "source_file": "util.py"}
    ],
    "edges": [
      {"source": "app", "target": "app_run", "relation": "contains", "confidence": "EXTRACTED", "source_file": "app.py"},
      {"source": "app", "target": "util", "relation": "imports_from", "confidence": "EXTRACTED", "source_file": "app.py"}
    ]
  })json");
  kelvora::graph::KnowledgeGraph G = kelvora::build_from_json(record);
  const kelvora::graph::CommunityMap communities = kelvora::cluster(G);
  ASSERT_FALSE(communities.empty());

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kvfacade-XXXXXX";
  std::string tmpl = dir.string();
  // mkdtemp replaces the six X characters in place, so it needs a writable string; afterwards tmpl
  // holds the created folder's name.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string out = tmpl + "/graph.json";
  kelvora::graph::ToJsonOptions options;
  options.built_at_commit = "";
  ASSERT_TRUE(kelvora::to_json(G, communities, out, options));
  std::ifstream in(out);
  // The whole file is read through stream iterators before parsing; the empty braces are the end
  // iterator.
  const kelvora::Json written = kelvora::Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(written["nodes"].size(), 3u);
  // The record's edges come back under links, the name used in the written node-link form.
  EXPECT_EQ(written["links"].size(), 2u);
  std::filesystem::remove_all(tmpl);
}
