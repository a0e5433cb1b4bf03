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
#include <cmath>
#include <map>
#include <thread>

#include "common/captured_lines.hpp"
#include "common/fake_peer.hpp"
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

// Path of the vis-network copy in the source tree, fixed at compile time through
// KELVORA_SOURCE_DIR. The file may be absent, so tests that read it check for it first and skip.
const std::string VIS_FILE = KELVORA_SOURCE_DIR "/third_party/node_modules/vis-network/standalone/umd/vis-network.min.js";

// The subresource-integrity form of a SHA-384 digest.
std::string sha384_base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha384(), nullptr);
  // A 48-byte digest encodes to 4 * ((48 + 2) / 3) = 64 characters. The extra byte is for the
  // terminating NUL that EVP_EncodeBlock writes after them. Its return value leaves that NUL out,
  // so the resize below cuts the string to exactly 64.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(size))));
  return out;
}

// Sets or clears KELVORA_VIZ_NODE_LIMIT for one scope and puts the earlier state back on exit. The
// environment belongs to the whole process, so a test that leaked its value would change the limit
// for later tests. Nested instances unwind in reverse order, each restoring what it found.
class ScopedLimit {
 public:
  explicit ScopedLimit(const char* value) {
    // The old value is copied into a string before the variable changes, because the pointer from
    // getenv may stop being valid after setenv or unsetenv.
    if (const char* old = std::getenv("KELVORA_VIZ_NODE_LIMIT")) old_ = old;
    // A null value means "run with the variable unset", which is different from setting it to an
    // empty string.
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
  // Empty when the variable was not set at construction, so the destructor can tell "unset" from
  // "set to an empty string".
  std::optional<std::string> old_;
};

// The JSON value the page assigns to `var {name} = `.
Json embedded(const std::string& page, const std::string& name) {
  const std::string start = "var " + name + " = ";
  const auto at = page.find(start);
  // A missing variable yields a null Json rather than an exception, so the caller's comparison
  // fails.
  if (at == std::string::npos) return nullptr;
  // The value runs to the first semicolon followed by a newline. JSON strings escape line breaks,
  // so a label cannot end the match early as long as the page writes each value on a single line.
  const auto end = page.find(";\n", at);
  return support::parse_json(page.substr(at + start.size(), end - at - start.size()));
}

// Builds a path graph: nodes n0 to n(n-1) labelled N0, N1 and so on, joined by n - 1 edges. With n
// = 1 there is a node and no edge. Several expected values below depend on these ids and on edges
// joining only consecutive numbers.
KnowledgeGraph chain(int n) {
  KnowledgeGraph G;
  for (int i = 0; i < n; ++i) G.add_node("n" + std::to_string(i), {{"label", "N" + std::to_string(i)}});
  for (int i = 1; i < n; ++i) G.add_edge("n" + std::to_string(i - 1), "n" + std::to_string(i));
  return G;
}

TEST(PageLimits, EnvironmentLimitTable) {
  // Surrounding spaces and an underscore between digits are accepted, so " 12 " gives 12 and
  // "1_000" gives 1000. Text that is not a whole number falls back to 5000, as does an unset
  // variable. Zero and negative numbers are returned unchanged, not replaced by the default.
  const std::pair<const char*, long long> cases[] = {
      {nullptr, 5000}, {"abc", 5000}, {"   ", 5000}, {" 12 ", 12}, {"0", 0}, {"1_000", 1000}, {"-3", -3}, {"1.5", 5000},
  };
  for (const auto& [value, limit] : cases) {
    ScopedLimit env(value);
    EXPECT_EQ(detail::viz_node_limit(), limit) << (value ? value : "unset");
  }
}

TEST(PageLimits, SizeErrorAggregatedViewAndSkip) {
  // Clears any limit set by the caller's environment, since the assertions and messages below
  // count on the default of 5000.
  ScopedLimit env(nullptr);
  testing::TempTree tree;
  const std::string page = tree.path("graph.html");
  // The limit is inclusive: 5000 nodes are written and 5001 are refused.
  EXPECT_TRUE(to_html(chain(5000), {}, page));
  const KnowledgeGraph big = chain(5001);
  try {
    to_html(big, {}, page + ".big");
    FAIL() << "no size error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Graph has 5001 nodes - too large for HTML viz (limit: 5000). Use --no-viz, raise "
                           "KELVORA_VIZ_NODE_LIMIT, or reduce input size.");
  }
  // The size check has to come before any output, so a refused graph leaves no file behind.
  EXPECT_FALSE(fs::exists(page + ".big"));

  CommunityMap communities;
  // Splits the nodes into communities of 2500 (n0 to n2499), 1500 (n2500 to n3999) and 1001 (n4000
  // to n5000). Only the chain edges n2499-n2500 and n3999-n4000 cross a border, which gives the
  // two cross-community edges expected below.
  for (int i = 0; i < 5001; ++i) communities[i < 2500 ? 0 : i < 4000 ? 1 : 2].push_back("n" + std::to_string(i));
  KnowledgeGraph grouped = big;
  // Member nodes are mapped to their communities in the aggregated view. h1 covers n0 and n1 in
  // community 0 and n4500 in community 2, so it becomes ["0", "2"]. h2 lies wholly in community 0,
  // collapses to a single entry and is dropped.
  grouped.graph_attrs()["hyperedges"] = Json::array(
      {{{"id", "h1"}, {"relation", "form_group"}, {"nodes", Json::array({"n0", "n1", "n4500"})}},
       {{"id", "h2"}, {"label", "same"}, {"nodes", Json::array({"n0", "n1"})}}});
  // Community 1 is left without a label on purpose: its node must fall back to "Community 1", and
  // the legend must list only the labelled communities 0 and 2.
  const CommunityLabels labels{{0, "Core"}, {2, "Edge"}};
  HtmlOptions options;
  // Unlike the refused call above, this one passes both communities and an explicit limit, and
  // gets the aggregated page instead of an exception.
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
  // Sizes scale with member count relative to the largest community: 10 + 30 * 2500 / 2500 = 40
  // for the first and 10 + 30 * 1500 / 2500 = 28 for the second.
  EXPECT_EQ(nodes[0]["size"], 40.0);
  EXPECT_EQ(nodes[1]["size"], 28.0);
  EXPECT_EQ(nodes[2]["font"]["size"], 12);
  const Json edges = embedded(text, "RAW_EDGES");
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0]["title"], "1 cross-community edges [AGGREGATED]");
  // h1 has no label, so one is made from its relation with the underscore turned into a space.
  EXPECT_EQ(embedded(text, "HYPEREDGES"),
            support::parse_json(R"([{"id": "h1", "label": "form group", "nodes": ["0", "2"]}])"));
  EXPECT_EQ(embedded(text, "LEGEND"),
            support::parse_json(R"([{"cid": 0, "color": "#4E79A7", "label": "Core", "count": 2500},
                                    {"cid": 2, "color": "#E15759", "label": "Edge", "count": 1001}])"));

  testing::CapturedLines skip(support::Channel::Stdout);
  // With one community the aggregated view would be a single dot. The call reports this by
  // returning false and writing nothing, not by throwing.
  EXPECT_FALSE(to_html(big, {{0, big.node_ids()}}, tree.path("one.html"), options));
  EXPECT_EQ(skip.lines.back(), "Single community - aggregated view not useful. Skipping graph.html.");
  EXPECT_FALSE(fs::exists(tree.path("one.html")));

  // A limit of zero still allows an empty graph, since 0 nodes do not exceed it, while a single
  // node does. This guard is destroyed before env, so the variable is first unset again and then
  // returned to its state before the test.
  ScopedLimit zero("0");
  EXPECT_THROW(to_html(chain(1), {}, page), ValueError);
  EXPECT_TRUE(to_html(KnowledgeGraph(), {}, page));
}

TEST(PageRecords, EmbeddingRingsLessonsAndLegend) {
  ScopedLimit env(nullptr);
  KnowledgeGraph G;
  // This label would close the page's script element if it were embedded as it stands.
  G.add_node("a", {{"label", "</script><b>x</b>"}, {"file_type", "code"}, {"source_file", "a.py"}});
  G.add_node("b", {{"label", "B\x01"}});
  G.add_node("c", {{"label", "C"}});
  G.add_node("d", {{"label", "D"}});
  // The edge is added as a to b, but _src and _tgt record the opposite direction. The page has to
  // follow the recorded one, hence "from": "b" and "to": "a" below.
  G.add_edge("a", "b", {{"relation", "calls"}, {"confidence", "INFERRED"}, {"_src", "b"}, {"_tgt", "a"}});
  G.add_edge("a", "c", {{"relation", "uses"}});
  // The entries differ in completeness: a is stale, b has a negative count, c has no counts and
  // must read as "0 useful". Node d has no entry and must carry no learning fields.
  const Json overlay = support::parse_json(R"({
    "a": {"status": "preferred", "uses": 3, "score": 0.5, "stale": true},
    "b": {"status": "contested", "uses": 1, "neg": 2},
    "c": {"status": "tentative"}
  })");
  HtmlOptions options;
  options.learning_overlay = &overlay;
  testing::TempTree tree;
  tree.mkdir("kelvora-out");
  // Node d is in neither community. No community labels are passed, which is why the legend is
  // expected to be empty although there are two communities.
  ASSERT_TRUE(to_html(G, {{0, {"a", "b"}}, {3, {"c"}}}, tree.path("kelvora-out/graph.html"), options));
  const std::string page = support::read_file_bytes(tree.path("kelvora-out/graph.html"));
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  // Writing "</" as "<\/" is a valid JSON escape, so the script element stays open while the
  // parsed label is unchanged.
  EXPECT_NE(page.find("<\\/script><b>x<\\/b>"), std::string::npos);
  EXPECT_NE(page.find("<title>kelvora - kelvora-out/graph.html</title>"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"stats\">4 nodes &middot; 2 edges &middot; 2 communities</div>"), std::string::npos);
  EXPECT_EQ(embedded(page, "LEGEND"), Json::array());

  const Json nodes = embedded(page, "RAW_NODES");
  const Json& a = nodes[0];
  // Here size follows the number of edges: a has 2, the maximum, giving 40; b has 1, giving 10 +
  // 30 * 1 / 2 = 25; d has none, giving 10.
  EXPECT_EQ(a["size"], 40.0);
  EXPECT_EQ(a["font"]["size"], 12);
  EXPECT_EQ(a["borderWidth"], 3);
  // Dashes mark a stale lesson. The contested node b is not stale and must have no shapeProperties
  // at all.
  EXPECT_EQ(a["shapeProperties"], support::parse_json(R"({"borderDashes": [4, 4]})"));
  EXPECT_EQ(a["color"], support::parse_json(R"({"background": "#4E79A7", "border": "#9ca3af",
                                                 "highlight": {"background": "#ffffff", "border": "#9ca3af"}})"));
  EXPECT_EQ(a["title"], "&lt;/script&gt;&lt;b&gt;x&lt;/b&gt;\nLesson: preferred source (3 useful, score=0.5) "
                        "[code changed \xe2\x80\x94 re-verify]");
  EXPECT_EQ(a["learning_status"], "preferred");
  EXPECT_EQ(a["learning_stale"], true);
  const Json& b = nodes[1];
  // The control character \x01 is removed from the label, not escaped.
  EXPECT_EQ(b["label"], "B");
  EXPECT_EQ(b["size"], 25.0);
  EXPECT_EQ(b["color"]["border"], "#f59e0b");
  EXPECT_FALSE(b.contains("shapeProperties"));
  EXPECT_EQ(b["title"], "B\nLesson: contested (useful 1 / dead-end 2)");
  const Json& c = nodes[2];
  EXPECT_EQ(c["community"], 3);
  // The colour is picked by community id, not by position in the map: id 3 gets the fourth palette
  // colour although it is the second community listed.
  EXPECT_EQ(c["color"]["background"], "#76B7B2");
  EXPECT_FALSE(c.contains("borderWidth"));
  EXPECT_EQ(c["title"], "C\nLesson: tentative (0 useful)");
  const Json& d = nodes[3];
  // A node outside every community is shown under community 0 with that community's default name.
  EXPECT_EQ(d["community"], 0);
  EXPECT_EQ(d["community_name"], "Community 0");
  EXPECT_EQ(d["size"], 10.0);
  // Font size 0 hides the label of the unconnected node, while the best connected one gets 12.
  EXPECT_EQ(d["font"]["size"], 0);
  EXPECT_FALSE(d.contains("learning_status"));

  const Json edges = embedded(page, "RAW_EDGES");
  EXPECT_EQ(edges[0], support::parse_json(R"({"from": "b", "to": "a", "label": "calls", "title": "calls [INFERRED]",
      "dashes": true, "width": 1, "color": {"opacity": 0.35}, "confidence": "INFERRED"})"));
  // An edge without a confidence value is drawn solid with width 2; the INFERRED edge above is
  // dashed, thinner and fainter.
  EXPECT_EQ(edges[1]["from"], "a");
  EXPECT_EQ(edges[1]["dashes"], false);
  EXPECT_EQ(edges[1]["width"], 2);
}

TEST(PageRecords, TitleLabels) {
  testing::TempTree tree;
  // Backslashes count as separators, and the title starts at the path component beginning with
  // "kelvora-out", so "kelvora-out-2" matches too. Without such a component only the file name
  // remains. The result is already HTML-escaped.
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
  // Ties the digest constant to the bytes of the local copy. Replacing the library means updating
  // the constant, and also the literal tag below, which spells out version and digest
  // independently.
  EXPECT_EQ("sha384-" + digest, detail::VIS_NETWORK_SRI);
  testing::TempTree tree;
  to_html(chain(2), {}, tree.path("g.html"));
  EXPECT_NE(support::read_file_bytes(tree.path("g.html"))
                .find("<script src=\"https://cdn.jsdelivr.net/npm/vis-network@9.1.6/standalone/umd/vis-network.min.js\" "
                      "integrity=\"sha384-Ux6phic9PEHJ38YtrijhkzyJ8yQlH8i/+buBR8s3mAZOJrP1gwyvAcIYl3GWtpX1\" "
                      "crossorigin=\"anonymous\"></script>"),
            std::string::npos);
}

// Serves files by path on 127.0.0.1: GET {path} gives the mapped file, anything else 404.
class FileServer {
 public:
  // Members are initialised in declaration order, so files_ must stay declared before peer_:
  // serve() reads the map as soon as peer_ hands it a connection.
  explicit FileServer(std::map<std::string, std::string> files)
      : files_(std::move(files)), peer_([this](int fd) { serve(fd); }) {}
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(peer_.port()); }

 private:
  // Answers one request per connection, as both responses announce with "Connection: close". The
  // header is read byte by byte up to the blank line or until reading fails, and the method is not
  // examined.
  void serve(int fd) {
    std::string request;
    char c;
    while (request.find("\r\n\r\n") == std::string::npos && testing::read_exact(fd, &c, 1)) request += c;
    const auto sp = request.find(' ');
    // Takes the text between the first two spaces. For "GET /page.html HTTP/1.1" they are at 3 and
    // 14, so the path is the 14 - 3 - 1 = 10 characters from index 4.
    const std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    const auto it = files_.find(path);
    if (it == files_.end()) {
      testing::write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // The file is read at request time, so it may be written after the server was created.
    // probe_page relies on this.
    const std::string body = support::read_file_bytes(it->second);
    const std::string type = support::ends_with(path, ".js") ? "application/javascript" : "text/html; charset=utf-8";
    testing::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  std::map<std::string, std::string> files_;
  testing::FakePeer peer_;
};

// Returns the first browser found under either name, or an empty string. Tests check for the empty
// result before they call run_chromium, which would otherwise have no program to start.
std::string chromium_path() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (std::string path = support::which(name); !path.empty()) return path;
  }
  return "";
}

support::ProcessResult run_chromium(const testing::TempTree& tree, std::vector<std::string> args) {
  support::ProcessOptions options;
  // The profile directory and HOME both lie in the temporary tree, so a run neither reads nor
  // changes the user's own browser profile.
  options.argv = {chromium_path(), "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                  "--user-data-dir=" + tree.path("profile")};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.timeout_seconds = 180;
  options.env["HOME"] = tree.root();
  return support::run_process(options);
}

// Types into the search box, toggles the first legend row and reports what it sees.
constexpr std::string_view PROBE = R"JS(<script>
window.__alerted = false;
window.alert = function () { window.__alerted = true; };
setTimeout(function () {
  var out = { vis: typeof vis !== 'undefined' };
  try {
    var box = document.getElementById('search');
    box.value = '<img';
    box.dispatchEvent(new Event('input'));
    var rows = document.querySelectorAll('#search-results .search-item');
    out.rows = Array.prototype.map.call(rows, function (r) { return r.textContent; });
    out.images = document.querySelectorAll('#search-results img').length;
    if (rows.length) {
      rows[0].click();
      out.panelTitle = document.querySelector('#info-content .node-title').textContent;
      out.panelImages = document.querySelectorAll('#info-content img').length;
      out.neighbours = Array.prototype.map.call(document.querySelectorAll('#info-content [data-node-id]'),
                                                function (n) { return n.getAttribute('data-node-id'); });
      out.resultsHidden = document.getElementById('search-results').style.display === 'none';
    }
    out.nodes = window.kelvoraNetwork.body.data.nodes.length;
    out.edges = window.kelvoraNetwork.body.data.edges.length;
    var legend = document.querySelectorAll('.legend-item');
    out.legendRows = legend.length;
    if (legend.length) {
      legend[0].querySelector('.legend-label').click();
      out.dimmed = legend[0].classList.contains('dimmed');
      out.hidden = window.kelvoraNetwork.body.data.nodes.get({ filter: function (n) { return n.hidden; } }).length;
      out.mixed = document.getElementById('select-all-cb').indeterminate;
    }
    out.stats = document.getElementById('stats').textContent;
  } catch (e) {
    out.error = String(e);
  }
  out.alerted = window.__alerted;
  var pre = document.createElement('pre');
  pre.id = 'probe';
  pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
}, 1000);
</script>
)JS";

// Runs the written page in Chromium with the loader pointed at the local server.
Json probe_page(const testing::TempTree& tree, const std::string& page_path) {
  std::string page = support::read_file_bytes(page_path);
  // The server has to exist before the page is finished, because its port goes into the script
  // address. served.html is therefore mapped here and written a few lines later.
  FileServer server({{"/page.html", tree.path("served.html")}, {"/npm/" + std::string(detail::VIS_NETWORK_PATH), VIS_FILE}});
  // Only the host changes; the integrity attribute stays, so the browser still checks the digest
  // of the local copy. Page and script share one origin, so the crossorigin script loads without
  // extra response headers.
  page = support::replace_all(page, "https://cdn.jsdelivr.net", server.origin());
  const auto body_end = page.rfind("</body>");
  // The probe goes before the last closing body tag, after the page's own markup and scripts.
  page.insert(body_end, PROBE);
  tree.write("served.html", page);
  // The virtual time budget of 20000 ms leaves room for the probe's 1000 ms timer to fire before
  // the DOM is dumped.
  const support::ProcessResult r =
      run_chromium(tree, {"--virtual-time-budget=20000", "--dump-dom", server.origin() + "/page.html"});
  const auto start = r.out.find("<pre id=\"probe\">");
  // Without a probe element the browser's error output is returned in place of the results, so
  // that it shows up in the failure message of a full comparison.
  if (start == std::string::npos) return Json{{"chromium", r.err.substr(0, 2000)}};
  const auto from = start + std::string("<pre id=\"probe\">").size();
  std::string text = r.out.substr(from, r.out.find("</pre>", from) - from);
  // The dump escapes these three characters in text. The ampersand must be restored last: a
  // literal "&lt;" is dumped as "&amp;lt;", and undoing "&amp;" first would turn it into "<".
  text = support::replace_all(support::replace_all(support::replace_all(text, "&lt;", "<"), "&gt;", ">"), "&amp;", "&");
  return support::parse_json(text);
}

TEST(PageInBrowser, SearchShowsLabelsAsTextAndTheLegendHidesCommunities) {
  if (chromium_path().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  if (!fs::exists(VIS_FILE)) GTEST_SKIP() << "third_party vis-network copy not installed";
  ScopedLimit env(nullptr);
  KnowledgeGraph G;
  // If the page inserted this label as HTML, an img element would appear and its error handler
  // would call alert, which the probe replaces with a flag. z shares the "<img" prefix, so the
  // search must return exactly two rows.
  G.add_node("x", {{"label", "<img src=x onerror=alert(1)>"}});
  G.add_node("y", {{"label", "plain"}});
  G.add_node("z", {{"label", "<img other"}});
  G.add_edge("x", "y");
  const CommunityLabels labels{{0, "<b>Zero</b>"}, {1, "One"}};
  HtmlOptions options;
  options.community_labels = &labels;
  testing::TempTree tree;
  ASSERT_TRUE(to_html(G, {{0, {"x", "z"}}, {1, {"y"}}}, tree.path("graph.html"), options));
  const Json seen = probe_page(tree, tree.path("graph.html"));
  // Clicking the first row opens x, whose only neighbour is y. Switching off the first legend row
  // hides community 0, meaning x and z, so 2 nodes are hidden but all 3 stay in the data set. With
  // one of two communities still visible, the select-all box is indeterminate.
  EXPECT_EQ(seen, support::parse_json(R"({"vis": true, "rows": ["<img src=x onerror=alert(1)>", "<img other"],
      "images": 0, "panelTitle": "<img src=x onerror=alert(1)>", "panelImages": 0, "neighbours": ["y"],
      "resultsHidden": true, "nodes": 3, "edges": 1, "legendRows": 2, "dimmed": true, "hidden": 2, "mixed": true,
      "stats": "3 nodes \u00b7 1 edges \u00b7 2 communities", "alerted": false})"))
      << seen.dump();
}

TEST(PageInBrowser, AWrongDigestLeavesTheLibraryUnloaded) {
  if (chromium_path().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  if (!fs::exists(VIS_FILE)) GTEST_SKIP() << "third_party vis-network copy not installed";
  testing::TempTree tree;
  ASSERT_TRUE(to_html(chain(3), {}, tree.path("graph.html")));
  const std::string page = support::read_file_bytes(tree.path("graph.html"));
  // The script bytes stay correct and only the expected digest is wrong, so the browser refuses to
  // run the library. The probe records "vis" before its try block and still reports when the
  // page's later steps fail.
  tree.write("tampered.html", support::replace_all(page, std::string(detail::VIS_NETWORK_SRI), "sha384-AAAA"));
  const Json seen = probe_page(tree, tree.path("tampered.html"));
  EXPECT_EQ(seen["vis"], false) << seen.dump();
}

TEST(SvgPicture, RendersWithLegendAndCommunityColours) {
  KnowledgeGraph G = chain(6);
  // This edge closes the chain into a ring and is the only INFERRED one, so it accounts for the
  // dashed stroke checked below.
  G.add_edge("n0", "n5", {{"confidence", "INFERRED"}});
  // Combines characters that need escaping with a form feed, which XML 1.0 does not allow even in
  // escaped form and which must therefore be removed. The node belongs to no community.
  G.add_node("amp", {{"label", "a & <b>\x0c"}});
  const CommunityLabels labels{{0, "Head"}, {1, "Tail & more"}};
  testing::TempTree tree;
  SvgOptions options;
  options.community_labels = &labels;
  // The size is in inches at 72 points each: 4 * 72 = 288 and 3 * 72 = 216.
  options.figsize = {4, 3};
  to_svg(G, {{0, {"n0", "n1", "n2"}}, {1, {"n3", "n4", "n5"}}}, tree.path("graph.svg"), options);
  const std::string svg = support::read_file_bytes(tree.path("graph.svg"));
  EXPECT_NE(svg.find("width=\"288.00pt\" height=\"216.00pt\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#1a1a2e\""), std::string::npos);
  EXPECT_NE(svg.find("stroke-dasharray"), std::string::npos);
  // The legend shows the escaped label followed by the member count, 3 for n3, n4 and n5.
  EXPECT_NE(svg.find(">Tail &amp; more (3)</text>"), std::string::npos);
  EXPECT_NE(svg.find(">a &amp; &lt;b&gt;</text>"), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#F28E2B\""), std::string::npos);
  // The layout is seeded: the same graph gives the same picture.
  to_svg(G, {{0, {"n0", "n1", "n2"}}, {1, {"n3", "n4", "n5"}}}, tree.path("again.svg"), options);
  // The comparison is byte for byte, so output that varied between runs, such as a timestamp or a
  // random id, would fail here.
  EXPECT_EQ(support::read_file_bytes(tree.path("again.svg")), svg);
  // The skip comes late on purpose: the text checks above have already run, and only the rendering
  // needs a browser.
  if (chromium_path().empty()) GTEST_SKIP() << "chromium is not installed: the rendering is not checked";
  const support::ProcessResult r =
      run_chromium(tree, {"--screenshot=" + tree.path("shot.png"), "--window-size=400,300", "file://" + tree.path("graph.svg")});
  ASSERT_TRUE(fs::exists(tree.path("shot.png"))) << r.err;
  // A coarse check that a picture was produced; its pixels are not compared.
  EXPECT_GT(fs::file_size(tree.path("shot.png")), 1000u);
}

TEST(SvgPicture, LayoutSpreadsNodesInsideTheUnitSquare) {
  const KnowledgeGraph G = chain(20);
  // For 20 nodes the second argument is 2 / (4.472 + 1), about 0.365.
  const std::vector<Point> pos = spring_layout(G, 2.0 / (std::sqrt(20.0) + 1.0));
  double extent = 0;
  for (const Point& p : pos) {
    EXPECT_LE(std::abs(p.x), 1.0 + 1e-9);
    EXPECT_LE(std::abs(p.y), 1.0 + 1e-9);
    extent = std::max({extent, std::abs(p.x), std::abs(p.y)});
  }
  // The largest coordinate must reach 1, not merely stay below it: the layout is scaled to fill
  // the square, and one collapsed at the centre would fail.
  EXPECT_NEAR(extent, 1.0, 1e-9);
  // Neighbours sit closer than the ends of the chain.
  const auto dist = [&](int a, int b) { return std::hypot(pos[a].x - pos[b].x, pos[a].y - pos[b].y); };
  // Positions are indexed in the order the nodes were added, so 0 and 19 are the two ends of the
  // chain.
  EXPECT_LT(dist(0, 1), dist(0, 19));
}

}  // namespace
}  // namespace kelvora::graph::exporters
