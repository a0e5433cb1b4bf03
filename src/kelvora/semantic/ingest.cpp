/*
 * Turns one URL into one stored file in a target folder. ingest classifies the URL by host and
 * path, has it validated, and then takes one of three roads: PDFs and images are downloaded as
 * they are, YouTube links go to the installed audio downloader, and the rest becomes Markdown
 * built by a fetch function that returns the text and a file name. Such documents are saved under
 * the first free name. redact_url and redact_text keep the URL's user part out of document text
 * and fetch errors.
 */
#include "kelvora/semantic/ingest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include "kelvora/support/diagnostics.hpp"

#include <fmt/format.h>

#include "kelvora/foundation/security.hpp"
#include "kelvora/foundation/url.hpp"
#include "kelvora/semantic/html_markdown.hpp"
#include "kelvora/semantic/memory.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TWEET_HOSTS[] = {"twitter.com", "x.com"};
constexpr std::string_view ARXIV_HOST = "arxiv.org";
constexpr std::string_view GITHUB_HOST = "github.com";
constexpr std::string_view YOUTUBE_HOSTS[] = {"youtube.com", "youtu.be"};

// The one process-wide downloader, handed out by reference so that set_audio_downloader can
// replace it. It is an empty function until then, which ingest tests for.
AudioDownloader& audio_downloader() {
  static AudioDownloader downloader;
  return downloader;
}

bool host_matches(const std::string& host, std::string_view name) {
  // The added dot makes the suffix test stop at a label boundary: "mobile.twitter.com" matches
  // "twitter.com", while "nottwitter.com" does not.
  return host == name || support::ends_with(host, "." + std::string(name));
}

// The user part of a URL ("u:tok"), empty when there is none.
std::string user_part(const std::string& url) {
  try {
    const std::string netloc = foundation::split_url(url).netloc;
    // Searching from the right keeps an "@" inside the user part from cutting it short.
    const size_t at = netloc.rfind('@');
    return at == std::string::npos ? std::string() : netloc.substr(0, at);
  } catch (const std::exception&) {
    // A URL that cannot be split yields no user part instead of an error, so the redaction helpers
    // can run while another failure is being reported.
    return "";
  }
}

// A message with the URL's user part taken out wherever it was quoted.
std::string redact_text(const std::string& text, const std::string& url) {
  const std::string user = user_part(url);
  // Without the empty check the search text would be a bare "@", and every "@" in the message
  // would be removed.
  return user.empty() ? text : support::replace_all(text, user + "@", "");
}

std::string percent_encode(std::string_view text) {
  std::string out;
  // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. The unsigned type
  // keeps bytes above 127 in the range std::isalnum accepts. "a:b/c" becomes "a%3Ab/c", as the
  // slash is kept.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string strip_tags(const std::string& html, const char* replacement) {
  // At least one character is needed between the brackets, so "<>" stays in the text. Callers pass
  // a blank as replacement where words on both sides of a tag must stay apart.
  static const support::Regex tag("<[^>]+>");
  return tag.sub(html, replacement);
}

std::string collapse_blanks(const std::string& text) { return support::join(support::split_whitespace(text), " "); }

std::string contributor_of(const std::optional<std::string>& author, const std::optional<std::string>& contributor) {
  // The contributor wins over the author, and an empty string counts as not given.
  if (contributor && !contributor->empty()) return *contributor;
  if (author && !author->empty()) return *author;
  return "unknown";
}

std::string captured_at() { return Timestamp::now_utc().isoformat(); }

// Creates the file only when no file of the name exists.
bool write_new_file(const std::string& path, const std::string& text) {
  // O_EXCL makes the existence check and the creation one step, so two runs that pick the same
  // name cannot both get it. A taken name is an ordinary false; any other failure throws.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw_os_error(errno, path);
  }
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where the last call stopped.
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      throw_os_error(err, path);
    }
    done += static_cast<size_t>(w);
  }
  // Some file systems report a failed write only at close, so its result decides success too.
  if (::close(fd) != 0) throw_os_error(errno, path);
  return true;
}

bool is_fetch_failure(const Error& e) {
  // These kinds are reworded as a fetch failure naming the redacted URL; ingest and download let
  // other errors through unchanged.
  return e.kind() == ErrorKind::Http || e.kind() == ErrorKind::Url || e.kind() == ErrorKind::Timeout || e.is_os();
}

[[noreturn]] void fetch_failed(const std::string& url, const std::string& what) {
  throw RuntimeError("ingest: failed to fetch '" + detail::redact_url(url) + "': " + redact_text(what, url));
}

}  // namespace

namespace detail {

// Returns a mutable reference to shared state, so a change of endpoint affects later fetches in
// the whole process.
IngestEndpoints& ingest_endpoints() {
  static IngestEndpoints endpoints;
  return endpoints;
}

std::string detect_url_type(const std::string& url) {
  foundation::SplitUrl parts;
  try {
    parts = foundation::split_url(url);
  } catch (const std::exception&) {
    // A URL that cannot be split still gets a kind; ingest's validation comes after this and is
    // where a bad URL is rejected.
    return "webpage";
  }
  // The host decides before the extension does, so a ".pdf" path on arxiv.org is "arxiv" and not
  // "pdf".
  const std::string host = support::ascii_lower(foundation::host_info(parts.netloc).hostname.value_or(""));
  for (auto name : TWEET_HOSTS) {
    if (host_matches(host, name)) return "tweet";
  }
  if (host_matches(host, ARXIV_HOST)) return "arxiv";
  if (host_matches(host, GITHUB_HOST)) return "github";
  for (auto name : YOUTUBE_HOSTS) {
    if (host_matches(host, name)) return "youtube";
  }
  // Only the path is tested, so an extension that appears in the query does not count.
  const std::string path = support::ascii_lower(parts.path);
  if (support::ends_with(path, ".pdf")) return "pdf";
  for (const char* ext : {".png", ".jpg", ".jpeg", ".webp", ".gif"}) {
    if (support::ends_with(path, ext)) return "image";
  }
  return "webpage";
}

std::string redact_url(const std::string& url) {
  const std::string user = user_part(url);
  return user.empty() ? url : support::replace_all(url, user + "@", "");
}

namespace {

std::string filename_stem(const std::string& url) {
  foundation::SplitUrl parts = foundation::split_url(url);
  const size_t at = parts.netloc.rfind('@');
  // The user part goes before the name is built, so it cannot end up in a file name.
  if (at != std::string::npos) parts.netloc.erase(0, at + 1);
  std::string out;
  // Works on code points, so non-ASCII letters survive whole. "example.com/a/b.html" becomes
  // "example_com_a_b_html". The query is not part of the name, so URLs that differ only there
  // share a stem.
  for (char32_t cp : support::utf8_decode(parts.netloc + parts.path)) {
    if (support::is_word_char(cp) || cp == '-') {
      support::utf8_append(out, cp);
    } else {
      out += '_';
    }
  }
  out = support::strip_chars(out, "_");
  static const support::Regex runs("_+");
  // Runs are collapsed before the cut, so repeated underscores do not use up the 80 characters.
  return support::utf8_prefix(runs.sub(out, "_"), FILENAME_STEM_CHARS);
}

}  // namespace

std::string safe_filename(const std::string& url, std::string_view suffix) {
  return filename_stem(url) + std::string(suffix);
}

std::string html_to_markdown_or_text(const std::string& html) {
  // The lazy ".*?" ends at the nearest closing tag, which keeps the text between two scripts.
  // DOTALL lets a script span several lines.
  static const support::Regex scripts(R"(<script[^>]*>.*?</script>)", support::Regex::ICASE | support::Regex::DOTALL);
  static const support::Regex styles(R"(<style[^>]*>.*?</style>)", support::Regex::ICASE | support::Regex::DOTALL);
  const std::string bare = styles.sub(scripts.sub(html, ""), "");
  if (auto md = html_to_markdown(bare)) return *md;
  // Reached when the converter returns nothing. Tags become blanks so that neighbouring words stay
  // apart, and then each run of white space shrinks to one blank.
  return support::utf8_prefix(support::strip(collapse_blanks(strip_tags(bare, " "))), FALLBACK_TEXT_CHARS);
}

std::pair<std::string, std::string> fetch_tweet(const std::string& url, const std::string& contributor) {
  // Ask about the post under the site's first host name.
  const std::string plain = redact_url(url);
  // Subdomains are kept, and the look-ahead demands the end of the host name: "x.com/a" is
  // rewritten, while "x.company/a" and "netflix.com/a" are not.
  static const support::Regex second_host(R"(^(https?://(?:[^/]*\.)?)x\.com(?=[:/]|$))", support::Regex::ICASE);
  const std::string rewritten = second_host.sub(plain, "${1}twitter.com");
  std::string text, author = "unknown";
  try {
    const std::string reply = foundation::safe_fetch_text(ingest_endpoints().oembed + "?url=" +
                                                          percent_encode(rewritten) + "&omit_script=true");
    const Json data = support::parse_json(reply);
    // A reply without a string under "html" throws here and lands in the handler below, just like
    // a failed fetch.
    text = support::strip(strip_tags(data.at("html").get<std::string>(), ""));
    if (auto a = data.find("author_name"); a != data.end() && a->is_string()) author = a->get<std::string>();
  } catch (const std::exception&) {
    // A post that cannot be fetched still gives a document with a placeholder text, so no fetch
    // error leaves this function. The author is reset because it may already have been read.
    text = "Tweet at " + plain + " (could not fetch content)";
    author = "unknown";
  }
  const std::vector<std::string> lines{
      "---", "source_url: " + detail::yaml_quoted(plain), "type: tweet", "author: " + detail::yaml_quoted(author), "captured_at: " + captured_at(),
      "contributor: " + detail::yaml_quoted(contributor), "---", "", "# Tweet by @" + author, "", text, "", "Source: " + plain};
  return {support::join(lines, "\n") + "\n", safe_filename(url, ".md")};
}

std::pair<std::string, std::string> fetch_webpage(const std::string& url, const std::string& contributor) {
  const std::string plain = redact_url(url);
  // The fetch gets the URL as given, user part included; the document holds only the redacted
  // form.
  const std::string html = foundation::safe_fetch_text(url);
  static const support::Regex title_re(R"(<title[^>]*>(.*?)</title>)", support::Regex::ICASE | support::Regex::DOTALL);
  const auto m = title_re.search(html);
  // A page without a title element is titled with its redacted URL.
  const std::string title = m ? support::strip(collapse_blanks(m->group(1))) : plain;
  const std::string markdown = support::utf8_prefix(html_to_markdown_or_text(html), MAX_MARKDOWN_CHARS);
  const std::vector<std::string> lines{"---",
                                       "source_url: " + detail::yaml_quoted(plain),
                                       "type: webpage",
                                       "title: " + detail::yaml_quoted(title),
                                       "captured_at: " + captured_at(),
                                       "contributor: " + detail::yaml_quoted(contributor),
                                       "---",
                                       "",
                                       "# " + title,
                                       "",
                                       "Source: " + plain,
                                       "",
                                       "---",
                                       "",
                                       markdown};
  return {support::join(lines, "\n") + "\n", safe_filename(url, ".md")};
}

std::pair<std::string, std::string> fetch_arxiv(const std::string& url, const std::string& contributor) {
  // Four digits, a dot and four or five digits: "2401.01234v2" yields "2401.01234", without the
  // version. A URL with no such id is handled as a plain web page.
  static const support::Regex id_re(R"(\d{4}\.\d{4,5})");
  const auto id_match = id_re.search(url);
  if (!id_match) return fetch_webpage(url, contributor);
  const std::string id = id_match->group(0);
  const std::string plain = redact_url(url);
  // The id is the title until the page supplies one, and a section that is not found leaves its
  // default in place.
  std::string title = id, abstract, authors;
  try {
    const std::string page = foundation::safe_fetch_text(ingest_endpoints().arxiv_abs + id);
    constexpr unsigned F = support::Regex::ICASE | support::Regex::DOTALL;
    static const support::Regex abstract_re(R"re(class="abstract[^"]*"[^>]*>(.*?)</blockquote>)re", F);
    static const support::Regex title_re(R"re(class="title[^"]*"[^>]*>(.*?)</h1>)re", F);
    static const support::Regex authors_re(R"re(class="authors"[^>]*>(.*?)</div>)re", F);
    if (auto m = abstract_re.search(page)) abstract = support::strip(strip_tags(m->group(1), ""));
    if (auto m = title_re.search(page)) title = support::strip(strip_tags(m->group(1), " "));
    if (auto m = authors_re.search(page)) authors = support::strip(strip_tags(m->group(1), ""));
  } catch (const std::exception&) {
    // The throw may come after some fields were filled, so all three return to their defaults
    // together.
    title = id;
    abstract.clear();
    authors.clear();
  }
  const std::vector<std::string> lines{"---",
                                       "source_url: " + detail::yaml_quoted(plain),
                                       "arxiv_id: " + detail::yaml_quoted(id),
                                       "type: paper",
                                       "title: " + detail::yaml_quoted(title),
                                       "paper_authors: " + detail::yaml_quoted(authors),
                                       "captured_at: " + captured_at(),
                                       "contributor: " + detail::yaml_quoted(contributor),
                                       "---",
                                       "",
                                       "# " + title,
                                       "",
                                       "**Authors:** " + authors,
                                       "**arXiv:** " + id,
                                       "",
                                       "## Abstract",
                                       "",
                                       abstract,
                                       "",
                                       "Source: " + plain};
  // The name comes from the id, not the URL: the abstract and PDF links of 2401.01234 both give
  // "arxiv_2401_01234.md", and ingest numbers the second one.
  return {support::join(lines, "\n") + "\n", "arxiv_" + support::replace_all(id, ".", "_") + ".md"};
}

}  // namespace detail

void set_audio_downloader(AudioDownloader downloader) { audio_downloader() = std::move(downloader); }

namespace {

void say(const std::string& line) { support::out_line(line); }

// A download's name: the URL's name, and a digest of the query when there is one,
// so `get.pdf?id=1` and `get.pdf?id=2` do not share a file.
std::string download_name(const std::string& url, const std::string& suffix) {
  const std::string query = foundation::split_url(url).query;
  if (query.empty()) return detail::safe_filename(url, suffix);
  // Eight hex digits of the hash tell the queries apart. The stem is made without a suffix first,
  // so that the extension stays at the very end.
  return detail::safe_filename(url, "") + "_" + support::sha256_hex(query).substr(0, 8) + suffix;
}

std::string download(const std::string& url, const std::string& target_dir, const std::string& name) {
  const std::string path = support::path_join(target_dir, name);
  try {
    const std::string bytes = foundation::safe_fetch(url);
    detail::write_text_file(path, bytes);
  } catch (const Error& e) {
    if (!is_fetch_failure(e)) throw;
    fetch_failed(url, e.what());
  }
  return path;
}

}  // namespace

std::string ingest(const std::string& url, const std::string& target_dir, const std::optional<std::string>& author,
                   const std::optional<std::string>& contributor) {
  fs::create_directories(target_dir);
  const std::string kind = detail::detect_url_type(url);
  try {
    foundation::validate_url(url);
  } catch (const Error& e) {
    // Only a value error gets the prefix and the redacted text; other kinds pass through
    // untouched.
    if (e.kind() != ErrorKind::Value) throw;
    throw ValueError("ingest: " + redact_text(e.what(), url));
  }
  if (kind == "pdf") {
    const std::string name = download_name(url, ".pdf");
    const std::string path = download(url, target_dir, name);
    say("Downloaded PDF: " + name);
    return path;
  }
  if (kind == "image") {
    std::string suffix = support::path_suffix(foundation::split_url(url).path);
    if (suffix.empty()) suffix = ".jpg";
    const std::string name = download_name(url, suffix);
    const std::string path = download(url, target_dir, name);
    say("Downloaded image: " + name);
    return path;
  }
  if (kind == "youtube") {
    // Checked before the call because invoking an empty std::function would throw
    // std::bad_function_call.
    if (!audio_downloader()) throw RuntimeError("ingest: no audio downloader is available");
    const std::string path = audio_downloader()(url, target_dir);
    say("Downloaded audio: " + support::path_name(path));
    return path;
  }
  const std::string who = contributor_of(author, contributor);
  std::pair<std::string, std::string> doc;
  try {
    // "github" has no fetcher of its own and is stored as a web page.
    doc = kind == "tweet"   ? detail::fetch_tweet(url, who)
          : kind == "arxiv" ? detail::fetch_arxiv(url, who)
                            : detail::fetch_webpage(url, who);
  } catch (const Error& e) {
    if (!is_fetch_failure(e)) throw;
    fetch_failed(url, e.what());
  }
  const auto& [text, name] = doc;
  const std::string stem = support::path_stem(name);
  // Tries "name.md", then "name_1.md" up to "name_999.md", a thousand names in all. Since
  // write_new_file refuses an existing file, an earlier document is kept and the same URL can be
  // stored again.
  for (int n = 0; n <= detail::MAX_ALTERNATIVES; ++n) {
    const std::string candidate = n == 0 ? name : stem + "_" + std::to_string(n) + ".md";
    const std::string path = support::path_join(target_dir, candidate);
    if (write_new_file(path, text)) {
      say("Saved " + kind + ": " + candidate);
      return path;
    }
  }
  throw OSError("ingest: every name for " + name + " is taken in " + target_dir, ErrorKind::OS, EEXIST);
}

}  // namespace kelvora::semantic
