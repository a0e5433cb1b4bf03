// The interactive page and the SVG picture: node limits and the aggregated view,
// embedded records, rings and lessons, the title label, the pinned loader, and the
// page running in headless Chromium against the pinned vis-network copy.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/captured_lines.hpp"
#include "common/temp_tree.hpp"
#include "kelvora/graph/exporters/html.hpp"
#include "kelvora/graph/exporters/svg.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/process.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::graph::exporters {
namespace {

namespace fs = std::filesystem;

const std::string VIS_FILE = KELVORA_SOURCE_DIR "/third_party/node_modules/vis-network/standalone/umd/vis-network.min.js";

// The subresource-integrity form of a SHA-384 digest.
std::string sha384_base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha384(), nullptr);
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(size))));
  return out;
}

class ScopedLimit {
 public:
  explicit ScopedLimit(const char* value) {
    if (const char* old = std::getenv("KELVORA_VIZ_NODE_LIMIT")) old_ = old;
    if (value) {
      ::setenv("KELVORA_VIZ_NODE_LIMIT", value, 1);
    } else {
      ::unsetenv("KELVORA_VIZ_NODE_LIMIT");
    }
  }
  ~ScopedLimit() {
    if (old_) {
      ::setenv("KELVORA_VIZ_NODE_LIMIT", old_->c_str(), 1);
    } else {
      ::unsetenv("KELVORA_VIZ_NODE_LIMIT");
    }
  }

 private:
  std::optional<std::string> old_;
};

// The JSON value the page assigns to `var {name} = `.
Json embedded(const std::string& page, const std::string& name) {
  const std::string start = "var " + name + " = ";
  const auto at = page.find(start);
  if (at == std::string::npos) return nullptr;
  const auto end = page.find(";\n", at);
  return support::parse_json(page.substr(at + start.size(), end - at - start.size()));
}

KnowledgeGraph chain(int n) {
  KnowledgeGraph G;
  for (int i = 0; i < n; ++i) G.add_node("n" + std::to_string(i), {{"label", "N" + std::to_string(i)}});
  for (int i = 1; i < n; ++i) G.add_edge("n" + std::to_string(i - 1), "n" + std::to_string(i));
  return G;
}

TEST(PageLimits, EnvironmentLimitTable) {
  const std::pair<const char*, long long> cases[] = {
      {nullptr, 5000}, {"abc", 5000}, {"   ", 5000}, {" 12 ", 12}, {"0", 0}, {"1_000", 1000}, {"-3", -3}, {"1.5", 5000},
  };
  for (const auto& [value, limit] : cases) {
    ScopedLimit env(value);
    EXPECT_EQ(detail::viz_node_limit(), limit) << (value ? value : "unset");
  }
}

TEST(PageLimits, SizeErrorAggregatedViewAndSkip) {
  ScopedLimit env(nullptr);
  testing::TempTree tree;
  const std::string page = tree.path("graph.html");
  EXPECT_TRUE(to_html(chain(5000), {}, page));
  const KnowledgeGraph big = chain(5001);
  try {
    to_html(big, {}, page + ".big");
    FAIL() << "no size error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Graph has 5001 nodes - too large for HTML viz (limit: 5000). Use --no-viz, raise "
                           "KELVORA_VIZ_NODE_LIMIT, or reduce input size.");
  }
  EXPECT_FALSE(fs::exists(page + ".big"));

  CommunityMap communities;
  for (int i = 0; i < 5001; ++i) communities[i < 2500 ? 0 : i < 4000 ? 1 : 2].push_back("n" + std::to_string(i));
  KnowledgeGraph grouped = big;
  grouped.graph_attrs()["hyperedges"] = Json::array(
      {{{"id", "h1"}, {"relation", "form_group"}, {"nodes", Json::array({"n0", "n1", "n4500"})}},
       {{"id", "h2"}, {"label", "same"}, {"nodes", Json::array({"n0", "n1"})}}});
  const CommunityLabels labels{{0, "Core"}, {2, "Edge"}};
  HtmlOptions options;
  options.node_limit = 5000;
  options.community_labels = &labels;
  testing::CapturedLines out(support::Channel::Stdout);
  ASSERT_TRUE(to_html(grouped, communities, tree.path("agg.html"), options));
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "Graph has 5001 nodes (above 5000 limit). Building aggregated community view...",
                           "graph.html written (aggregated: 3 community nodes, 2 cross-community edges)",
                           "Tip: run with --obsidian for full node-level detail."}));
  const std::string text = support::read_file_bytes(tree.path("agg.html"));
  const Json nodes = embedded(text, "RAW_NODES");
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0]["label"], "Core");
  EXPECT_EQ(nodes[1]["label"], "Community 1");
  EXPECT_EQ(nodes[0]["size"], 40.0);
  EXPECT_EQ(nodes[1]["size"], 28.0);
  EXPECT_EQ(nodes[2]["font"]["size"], 12);
  const Json edges = embedded(text, "RAW_EDGES");
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0]["title"], "1 cross-community edges [AGGREGATED]");
  EXPECT_EQ(embedded(text, "HYPEREDGES"),
            support::parse_json(R"([{"id": "h1", "label": "form group", "nodes": ["0", "2"]}])"));
  EXPECT_EQ(embedded(text, "LEGEND"),
            support::parse_json(R"([{"cid": 0, "color": "#4E79A7", "label": "Core", "count": 2500},
                                    {"cid": 2, "color": "#E15759", "label": "Edge", "count": 1001}])"));

  testing::CapturedLines skip(support::Channel::Stdout);
  EXPECT_FALSE(to_html(big, {{0, big.node_ids()}}, tree.path("one.html"), options));
  EXPECT_EQ(skip.lines.back(), "Single community - aggregated view not useful. Skipping graph.html.");
  EXPECT_FALSE(fs::exists(tree.path("one.html")));

  ScopedLimit zero("0");
  EXPECT_THROW(to_html(chain(1), {}, page), ValueError);
  EXPECT_TRUE(to_html(KnowledgeGraph(), {}, page));
}

TEST(PageRecords, EmbeddingRingsLessonsAndLegend) {
  ScopedLimit env(nullptr);
  KnowledgeGraph G;
  G.add_node("a", {{"label", "</script><b>x</b>"}, {"file_type", "code"}, {"source_file", "a.py"}});
  G.add_node("b", {{"label", "B\x01"}});
  G.add_node("c", {{"label", "C"}});
  G.add_node("d", {{"label", "D"}});
  G.add_edge("a", "b", {{"relation", "calls"}, {"confidence", "INFERRED"}, {"_src", "b"}, {"_tgt", "a"}});
  G.add_edge("a", "c", {{"relation", "uses"}});
  const Json overlay = support::parse_json(R"({
    "a": {"status": "preferred", "uses": 3, "score": 0.5, "stale": true},
    "b": {"status": "contested", "uses": 1, "neg": 2},
    "c": {"status": "tentative"}
  })");
  HtmlOptions options;
  options.learning_overlay = &overlay;
  testing::TempTree tree;
  tree.mkdir("kelvora-out");
  ASSERT_TRUE(to_html(G, {{0, {"a", "b"}}, {3, {"c"}}}, tree.path("kelvora-out/graph.html"), options));
  const std::string page = support::read_file_bytes(tree.path("kelvora-out/graph.html"));
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  EXPECT_NE(page.find("<\\/script><b>x<\\/b>"), std::string::npos);
  EXPECT_NE(page.find("<title>kelvora - kelvora-out/graph.html</title>"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"stats\">4 nodes &middot; 2 edges &middot; 2 communities</div>"), std::string::npos);
  EXPECT_EQ(embedded(page, "LEGEND"), Json::array());

  const Json nodes = embedded(page, "RAW_NODES");
  const Json& a = nodes[0];
  EXPECT_EQ(a["size"], 40.0);
  EXPECT_EQ(a["font"]["size"], 12);
  EXPECT_EQ(a["borderWidth"], 3);
  EXPECT_EQ(a["shapeProperties"], support::parse_json(R"({"borderDashes": [4, 4]})"));
  EXPECT_EQ(a["color"], support::parse_json(R"({"background": "#4E79A7", "border": "#9ca3af",
                                                 "highlight": {"background": "#ffffff", "border": "#9ca3af"}})"));
  EXPECT_EQ(a["title"], "&lt;/script&gt;&lt;b&gt;x&lt;/b&gt;\nLesson: preferred source (3 useful, score=0.5) "
                        "[code changed \xe2\x80\x94 re-verify]");
  EXPECT_EQ(a["learning_status"], "preferred");
  EXPECT_EQ(a["learning_stale"], true);
  const Json& b = nodes[1];
  EXPECT_EQ(b["label"], "B");
  EXPECT_EQ(b["size"], 25.0);
  EXPECT_EQ(b["color"]["border"], "#f59e0b");
  EXPECT_FALSE(b.contains("shapeProperties"));
  EXPECT_EQ(b["title"], "B\nLesson: contested (useful 1 / dead-end 2)");
  const Json& c = nodes[2];
  EXPECT_EQ(c["community"], 3);
  EXPECT_EQ(c["color"]["background"], "#76B7B2");
  EXPECT_FALSE(c.contains("borderWidth"));
  EXPECT_EQ(c["title"], "C\nLesson: tentative (0 useful)");
  const Json& d = nodes[3];
  EXPECT_EQ(d["community"], 0);
  EXPECT_EQ(d["community_name"], "Community 0");
  EXPECT_EQ(d["size"], 10.0);
  EXPECT_EQ(d["font"]["size"], 0);
  EXPECT_FALSE(d.contains("learning_status"));

  const Json edges = embedded(page, "RAW_EDGES");
  EXPECT_EQ(edges[0], support::parse_json(R"({"from": "b", "to": "a", "label": "calls", "title": "calls [INFERRED]",
      "dashes": true, "width": 1, "color": {"opacity": 0.35}, "confidence": "INFERRED"})"));
  EXPECT_EQ(edges[1]["from"], "a");
  EXPECT_EQ(edges[1]["dashes"], false);
  EXPECT_EQ(edges[1]["width"], 2);
}

TEST(PageRecords, TitleLabels) {
  testing::TempTree tree;
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\work\\kelvora-out\\graph.html", "kelvora-out/graph.html"},
      {"/x/kelvora-out-2/sub/g.html", "kelvora-out-2/sub/g.html"},
      {"/definitely/not/here/<page>.html", "&lt;page&gt;.html"},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(detail::html_document_title(path), label) << path;
}

TEST(PageLoader, IntegrityMatchesThePinnedCopy) {
  if (!fs::exists(VIS_FILE)) GTEST_SKIP() << "third_party vis-network copy not installed";
  std::string digest = sha384_base64(support::read_file_bytes(VIS_FILE));
  EXPECT_EQ("sha384-" + digest, detail::VIS_NETWORK_SRI);
  testing::TempTree tree;
  to_html(chain(2), {}, tree.path("g.html"));
  EXPECT_NE(support::read_file_bytes(tree.path("g.html"))
                .find("<script src=\"https://cdn.jsdelivr.net/npm/vis-network@9.1.6/standalone/umd/vis-network.min.js\" "
                      "integrity=\"sha384-Ux6phic9PEHJ38YtrijhkzyJ8yQlH8i/+buBR8s3mAZOJrP1gwyvAcIYl3GWtpX1\" "
                      "crossorigin=\"anonymous\"></script>"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvora::graph::exporters
