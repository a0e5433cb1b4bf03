#include "kelvora/semantic/ingest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "common/fake_peer.hpp"
#include "common/temp_tree.hpp"
#include "kelvora/foundation/security.hpp"
#include "kelvora/semantic/html_markdown.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic {
namespace {

namespace fs = std::filesystem;
namespace kd = foundation::detail;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempTree;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// An HTTP server on 127.0.0.1 answering by request target; it records every request.
class Site {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string type = "text/html; charset=utf-8";
  };
  explicit Site(std::map<std::string, Reply> routes)
      : routes_(std::move(routes)), peer_([this](int fd) { serve(fd); }) {}
  int port() const { return peer_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  void set(const std::string& target, Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[target] = std::move(reply);
  }

 private:
  void serve(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    const size_t sp1 = request.find(' ');
    const size_t sp2 = request.find(' ', sp1 + 1);
    const std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply reply{404, "missing", "text/plain"};
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
      if (auto it = routes_.find(target); it != routes_.end()) reply = it->second;
    }
    testing::write_all(fd, "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.type +
                               "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                               "\r\nConnection: close\r\n\r\n" + reply.body);
  }
  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requests_;
  testing::FakePeer peer_;
};

// Fixed host names resolve to the local server; loopback is allowed for them only.
class Ingest : public ::testing::Test {
 protected:
  void SetUp() override {
    kd::set_resolver_for_tests([](const std::string& host, const std::optional<std::string>& port) {
      if (NAMES.count(host)) return std::vector<kd::ResolvedAddress>{{AF_INET, "127.0.0.1"}};
      return kd::system_resolve(host, port);
    });
    kd::set_address_policy_for_tests([](const std::string& addr, const std::string& host) {
      if (addr == "127.0.0.1" && (NAMES.count(host) || host.empty())) return false;
      return kd::default_address_blocked(addr, host);
    });
    saved_ = detail::ingest_endpoints();
  }
  void TearDown() override { detail::ingest_endpoints() = saved_; }
  std::string url(const Site& s, const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(s.port()) + path;
  }
  // ingest with its printed lines.
  std::pair<std::string, std::string> run(const std::string& u, const std::optional<std::string>& author = {},
                                          const std::optional<std::string>& contributor = {}) {
    ::testing::internal::CaptureStdout();
    std::string path;
    try {
      path = ingest(u, tree_.path("raw"), author, contributor);
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return {path, ::testing::internal::GetCapturedStdout()};
  }
  static inline const std::set<std::string> NAMES{"pages.test", "publish.test", "export.test", "arxiv.org",
                                                   "twitter.com", "x.com", "mobile.twitter.com"};
  kd::ScopedFetchSeams seams_;
  detail::IngestEndpoints saved_;
  TempTree tree_;
};

TEST(IngestKinds, ClassifiesByHostThenPath) {
  struct Case {
    std::string url, kind;
  };
  const std::vector<Case> cases = {
      {"https://twitter.com/a/status/1", "tweet"},
      {"https://x.com/a/status/1", "tweet"},
      {"https://mobile.twitter.com/a/status/1", "tweet"},
      {"https://notx.com/a/status/1", "webpage"},
      {"https://notx.com/paper.pdf", "pdf"},
      {"https://arxiv.org/abs/2401.01234", "arxiv"},
      {"https://GitHub.com/o/r", "github"},
      {"https://www.youtube.com/watch?v=1", "youtube"},
      {"https://youtu.be/1", "youtube"},
      {"https://e.org/doc.PDF", "pdf"},
      {"https://e.org/pic.PNG?x=1", "image"},
      {"https://e.org/a.jpeg", "image"},
      {"https://e.org/a.pdf.html", "webpage"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::detect_url_type(c.url), c.kind) << c.url;
}

TEST(IngestNames, SafeFilenameRules) {
  struct Case {
    std::string url, suffix, name;
  };
  const std::vector<Case> cases = {
      {"https://e.org/a/b.html?q=1#f", ".md", "e_org_a_b_html.md"},
      {"https://u:tok@e.org:8080/x", ".md", "e_org_8080_x.md"},
      {"https://e.org/__a--b//c/", ".md", "e_org_a--b_c.md"},
      {"https://e.org/ünï", ".md", "e_org_ünï.md"},
      {"https://e.org/" + std::string(100, 'x'), ".pdf", "e_org_" + std::string(74, 'x') + ".pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::safe_filename(c.url, c.suffix), c.name) << c.url;
}

TEST(IngestMarkdown, ConvertsHeadingsListsAndDropsImages) {
  const std::string html =
      "<html><head><title>T</title><style>.x{}</style></head><body>"
      "<h1>Top</h1><p>Some <b>bold</b> and <a href=\"/l\">link</a>.<img src=\"i.png\" alt=\"pic\"></p>"
      "<script>var hidden = 1;</script><ul><li>one</li><li>two</li></ul><h3>Sub  part</h3><pre>a  b\n c</pre>"
      "</body></html>";
  EXPECT_EQ(detail::html_to_markdown_or_text(html),
            "# Top\n\nSome **bold** and [link](/l).\n\n- one\n- two\n\n### Sub part\n\n```\na  b\n c\n```");
  // Nesting too deep to walk: tags become blanks, the text is cut to 8,000 characters.
  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += "<div>";
  deep += "<SCRIPT type=x>gone()</script>" + std::string(9000, 'w');
  EXPECT_FALSE(html_to_markdown(deep));
  EXPECT_EQ(detail::html_to_markdown_or_text(deep), std::string(8000, 'w'));
}

TEST_F(Ingest, WebPageDocumentAndNumberedAlternatives) {
  const std::string page =
      "<HTML><head><TITLE>\n  Say \"hi\"\n  now </TITLE><script>\nsteal()\n</script><style>p{}</style></head>"
      "<body><h2>Part</h2><ul><li>item</li></ul><img src=x.png></body></html>";
  Site site({{"/doc?v=1", {200, page}}, {"/doc?v=2", {200, page}}, {"/plain", {200, "<p>no title</p>"}}});
  const auto [path, out] = run(url(site, "pages.test", "/doc?v=1"), "Ann");
  EXPECT_EQ(fs::path(path).filename(), "pages_test_" + std::to_string(site.port()) + "_doc.md");
  EXPECT_EQ(out, "Saved webpage: " + fs::path(path).filename().string() + "\n");
  const std::string text = support::read_file_bytes(path);
  const std::string u = url(site, "pages.test", "/doc?v=1");
  static const support::Regex captured(R"(\ncaptured_at: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00\n)");
  EXPECT_TRUE(captured.search(text));
  EXPECT_THAT(text, ::testing::StartsWith("---\nsource_url: \"" + u + "\"\ntype: webpage\ntitle: \"Say \\\"hi\\\" now\"\n"));
  EXPECT_THAT(text, ::testing::EndsWith("\ncontributor: \"Ann\"\n---\n\n# Say \"hi\" now\n\nSource: " + u +
                                        "\n\n---\n\n## Part\n\n- item\n"));
  EXPECT_THAT(text, Not(HasSubstr("steal")));
  EXPECT_THAT(text, Not(HasSubstr("x.png")));

  const auto second = run(url(site, "pages.test", "/doc?v=2"), std::nullopt, "Cy");
  EXPECT_EQ(fs::path(second.first).filename(), "pages_test_" + std::to_string(site.port()) + "_doc_1.md");
  EXPECT_THAT(support::read_file_bytes(second.first), HasSubstr("contributor: \"Cy\""));
  EXPECT_THAT(support::read_file_bytes(path), HasSubstr("?v=1"));  // the first is untouched

  const std::string bare = url(site, "pages.test", "/plain");
  const auto third = run(bare);
  EXPECT_THAT(support::read_file_bytes(third.first), HasSubstr("title: \"" + bare + "\"\ncaptured_at"));
  EXPECT_THAT(support::read_file_bytes(third.first), HasSubstr("contributor: \"unknown\""));
}

TEST_F(Ingest, NeverOverwritesWhenEveryAlternativeIsTaken) {
  Site site({{"/p", {200, "<title>t</title>"}}});
  const std::string stem = "pages_test_" + std::to_string(site.port()) + "_p";
  tree_.write("raw/" + stem + ".md", "mine");
  for (int i = 1; i <= 999; ++i) tree_.write("raw/" + stem + "_" + std::to_string(i) + ".md", "mine");
  EXPECT_THROW(run(url(site, "pages.test", "/p")), OSError);
  EXPECT_EQ(support::read_file_bytes(tree_.path("raw/" + stem + "_999.md")), "mine");
  EXPECT_EQ(names_in(tree_.path("raw")).size(), 1000u);
}

TEST_F(Ingest, DownloadsKeepQueriesApartAndRefreshOneUrl) {
  Site site({{"/get.PDF?id=1", {200, "%PDF one", "application/pdf"}},
             {"/get.PDF?id=2", {200, "%PDF two", "application/pdf"}},
             {"/img/Pic.PNG", {200, "png", "image/png"}}});
  const std::string port = std::to_string(site.port());
  const auto one = run(url(site, "pages.test", "/get.PDF?id=1"));
  const auto two = run(url(site, "pages.test", "/get.PDF?id=2"));
  const std::string h1 = support::sha256_hex("id=1").substr(0, 8);
  EXPECT_EQ(fs::path(one.first).filename(), "pages_test_" + port + "_get_PDF_" + h1 + ".pdf");
  EXPECT_EQ(one.second, "Downloaded PDF: pages_test_" + port + "_get_PDF_" + h1 + ".pdf\n");
  EXPECT_EQ(support::read_file_bytes(one.first), "%PDF one");
  EXPECT_EQ(support::read_file_bytes(two.first), "%PDF two");
  site.set("/get.PDF?id=1", {200, "%PDF one v2", "application/pdf"});
  EXPECT_EQ(run(url(site, "pages.test", "/get.PDF?id=1")).first, one.first);
  EXPECT_EQ(support::read_file_bytes(one.first), "%PDF one v2");
  const auto img = run(url(site, "pages.test", "/img/Pic.PNG"));
  EXPECT_EQ(img.second, "Downloaded image: pages_test_" + port + "_img_Pic_PNG.PNG\n");
  EXPECT_EQ(names_in(tree_.path("raw")).size(), 3u);
}

TEST_F(Ingest, FetchFailuresAreWrappedAndRefusalsFetchNothing) {
  Site site({});
  const std::string missing = url(site, "pages.test", "/gone");
  try {
    run(missing);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("ingest: failed to fetch '" + missing + "': "));
  }
  try {
    run(url(site, "pages.test", "/gone.pdf"));
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("ingest: failed to fetch"));
  }
  EXPECT_EQ(site.requests().size(), 2u);
}

TEST(IngestGuard, RefusesLoopbackAndOtherSchemesBeforeFetching) {
  TempTree t;
  testing::FakePeer peer([](int) { ADD_FAILURE() << "contacted"; });
  const std::string port = std::to_string(peer.port());
  struct Case {
    std::string url, message;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/x",
       "ingest: Blocked private/internal IP 127.0.0.1 (resolved from '127.0.0.1'). Got: 'http://127.0.0.1:" + port +
           "/x'"},
      {"file:///etc/passwd", "ingest: Blocked URL scheme 'file' - only http and https are allowed. Got: 'file:///etc/passwd'"},
      {"ftp://u:tok@127.0.0.1/a.pdf",
       "ingest: Blocked URL scheme 'ftp' - only http and https are allowed. Got: 'ftp://127.0.0.1/a.pdf'"},
  };
  for (const auto& c : cases) {
    try {
      ingest(c.url, t.path("raw/deep"));
      ADD_FAILURE() << c.url;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_TRUE(fs::is_directory(t.path("raw/deep")));
  EXPECT_TRUE(names_in(t.path("raw/deep")).empty());

  // The command: the message and status 1, nothing fetched.
  for (const auto& c : cases) {
    const std::string cmd = std::string(KELVORA_TEST_BIN_DIR) + "/kelvora-ingest '" + c.url + "' '" +
                            t.path("cli") + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.url;
    EXPECT_EQ(out, c.message + "\n");
  }
}

TEST_F(Ingest, UserPartsStayOutOfNamesDocumentsAndMessages) {
  // With a dash, so that no random temporary folder name can hold it.
  const std::string secret = "pw-9x";
  Site site({{"/secret", {200, "<title>S</title><p>body</p>"}}, {"/f.pdf", {200, "%PDF", "application/pdf"}}});
  const std::string port = std::to_string(site.port());
  const auto page = run("http://u:" + secret + "@pages.test:" + port + "/secret");
  const auto pdf = run("http://u:" + secret + "@pages.test:" + port + "/f.pdf");
  for (const auto& printed : {page.second, pdf.second, page.first, pdf.first}) EXPECT_THAT(printed, Not(HasSubstr(secret)));
  for (const auto& name : names_in(tree_.path("raw"))) {
    EXPECT_THAT(name, Not(HasSubstr(secret)));
    EXPECT_THAT(support::read_file_bytes(tree_.path("raw/" + name)), Not(HasSubstr(secret)));
  }
  EXPECT_THAT(support::read_file_bytes(page.first), HasSubstr("source_url: \"http://pages.test:" + port + "/secret\""));
  // The fetches themselves were given the whole URL.
  EXPECT_EQ(site.requests().size(), 2u);
  try {
    run("http://u:" + secret + "@pages.test:" + port + "/nothing");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), Not(HasSubstr(secret)));
  }
}

TEST_F(Ingest, PostThroughItsEmbeddingReply) {
  Site site({});
  detail::ingest_endpoints().oembed = url(site, "publish.test", "/oembed");
  const std::string post = "http://x.com:" + std::to_string(site.port()) + "/ann/status/42";
  const std::string asked =
      "/oembed?url=http%3A//twitter.com%3A" + std::to_string(site.port()) + "/ann/status/42&omit_script=true";
  site.set(asked, {200, R"({"html": "<blockquote><p>Hello <a href=\"#\">world</a></p></blockquote> ", "author_name": "Ann"})",
                   "application/json"});
  const auto [path, out] = run(post);
  EXPECT_EQ(out, "Saved tweet: x_com_" + std::to_string(site.port()) + "_ann_status_42.md\n");
  const std::string text = support::read_file_bytes(path);
  EXPECT_THAT(text, ::testing::StartsWith("---\nsource_url: \"" + post + "\"\ntype: tweet\nauthor: \"Ann\"\ncaptured_at: "));
  EXPECT_THAT(text, ::testing::EndsWith("contributor: \"unknown\"\n---\n\n# Tweet by @Ann\n\nHello world\n\nSource: " +
                                        post + "\n"));
  // A lookup that fails still stores the post.
  site.set(asked, {500, "down", "text/plain"});
  const auto failed = run(post);
  EXPECT_THAT(support::read_file_bytes(failed.first), HasSubstr("# Tweet by @unknown\n\nTweet at " + post + " (could not fetch content)\n"));
}

TEST_F(Ingest, PaperFromItsAbstractPage) {
  Site site({{"/abs/2401.01234",
              {200,
               "<h1 class=\"title mathjax\"><span class=\"descriptor\">Title:</span>Deep <i>Things</i></h1>"
               "<div class=\"authors\"><a>A. One</a>, <a>B. Two</a></div>"
               "<blockquote class=\"abstract mathjax\">\n<span>Abstract:</span> We study.\n</blockquote>"}}});
  detail::ingest_endpoints().arxiv_abs = url(site, "export.test", "/abs/");
  const std::string paper = "http://arxiv.org:" + std::to_string(site.port()) + "/abs/2401.01234v2";
  const auto [path, out] = run(paper, "Ann");
  EXPECT_EQ(out, "Saved arxiv: arxiv_2401_01234.md\n");
  const std::string text = support::read_file_bytes(path);
  EXPECT_THAT(text, ::testing::StartsWith("---\nsource_url: \"" + paper +
                                          "\"\narxiv_id: \"2401.01234\"\ntype: paper\ntitle: \"Title: Deep  Things\"\n"
                                          "paper_authors: \"A. One, B. Two\"\ncaptured_at: "));
  EXPECT_THAT(text, ::testing::EndsWith("contributor: \"Ann\"\n---\n\n# Title: Deep  Things\n\n**Authors:** A. One, B. Two\n"
                                        "**arXiv:** 2401.01234\n\n## Abstract\n\nAbstract: We study.\n\nSource: " +
                                        paper + "\n"));
  // Without an identifier the archive's URL is stored as a web page.
  site.set("/list", {200, "<title>Listing</title>"});
  const auto listing = run("http://arxiv.org:" + std::to_string(site.port()) + "/list");
  EXPECT_THAT(listing.second, ::testing::StartsWith("Saved arxiv: "));
  EXPECT_THAT(support::read_file_bytes(listing.first), HasSubstr("\ntype: webpage\ntitle: \"Listing\"\n"));
}

}  // namespace
}  // namespace kelvora::semantic

namespace kelvora::semantic {
namespace {

// A real documentation set, served locally: titles come from the title element and
// no script or style text reaches a document. Skipped when the pages are not installed.
TEST_F(Ingest, ServedDocumentationPages) {
  const std::string root = "/usr/share/doc/git/html/";
  if (!fs::is_directory(root)) GTEST_SKIP() << "git-doc is not installed";
  std::map<std::string, Site::Reply> routes;
  std::vector<std::string> pages;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().extension() != ".html" || !it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), root).string();
    routes["/" + rel] = {200, support::read_file_bytes(it->path().string())};
    pages.push_back(rel);
  }
  std::sort(pages.begin(), pages.end());
  ASSERT_GT(pages.size(), 200u);
  Site site(routes);
  static const support::Regex title_re(R"(<title[^>]*>(.*?)</title>)", support::Regex::ICASE | support::Regex::DOTALL);
  static const support::Regex hidden_re(R"(<(script|style)[^>]*>(.*?)</\1>)",
                                        support::Regex::ICASE | support::Regex::DOTALL);
  for (const auto& rel : pages) {
    const std::string html = routes["/" + rel].body;
    const std::string text = support::read_file_bytes(run(url(site, "pages.test", "/" + rel)).first);
    const auto m = title_re.search(html);
    ASSERT_TRUE(m) << rel;
    const std::string title = support::join(support::split_whitespace(m->group(1)), " ");
    EXPECT_THAT(text, HasSubstr("\n# " + title + "\n")) << rel;
    const std::string body = text.substr(text.find("\n---\n\n", text.find("Source: ")));
    for (const auto& hidden : hidden_re.find_all(html)) {
      for (const auto& line : support::splitlines(hidden.group(2))) {
        const std::string code = support::strip(line);
        if (code.size() >= 16) {
          EXPECT_THAT(body, Not(HasSubstr(code))) << rel;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelvora::semantic
