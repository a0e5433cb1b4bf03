#pragma once
// Ingestion: one URL into a corpus folder, as a downloaded file or a Markdown
// document with provenance front matter. Every fetch goes through the URL guard.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvora::semantic {

namespace detail {

inline constexpr size_t MAX_MARKDOWN_CHARS = 12'000;
inline constexpr size_t FALLBACK_TEXT_CHARS = 8'000;
inline constexpr size_t FILENAME_STEM_CHARS = 80;
inline constexpr int MAX_ALTERNATIVES = 999;

// The sites the kinds name; the endpoints are replaceable so tests can serve them locally.
struct IngestEndpoints {
  std::string oembed = "https://publish.twitter.com/oembed";
  std::string arxiv_abs = "https://export.arxiv.org/abs/";
};
IngestEndpoints& ingest_endpoints();

// "tweet", "arxiv", "github", "youtube", "pdf", "image" or "webpage".
std::string detect_url_type(const std::string& url);
// Network location (without a user part) and path as a file name with the suffix.
std::string safe_filename(const std::string& url, std::string_view suffix);
// The URL without its user part, for names, stored values and messages.
std::string redact_url(const std::string& url);
// Script and style elements removed, then Markdown (or the plain-text fallback).
std::string html_to_markdown_or_text(const std::string& html);

// (document text, file name)
std::pair<std::string, std::string> fetch_tweet(const std::string& url, const std::string& contributor);
std::pair<std::string, std::string> fetch_webpage(const std::string& url, const std::string& contributor);
std::pair<std::string, std::string> fetch_arxiv(const std::string& url, const std::string& contributor);

}  // namespace detail

// The audio downloader: URL and folder in, the stored file's path out.
using AudioDownloader = std::function<std::string(const std::string& url, const std::string& target_dir)>;
// The downloader the "youtube" kind uses; unset: the missing-component error.
void set_audio_downloader(AudioDownloader downloader);

// The stored file's path. Prints one line naming it.
std::string ingest(const std::string& url, const std::string& target_dir,
                   const std::optional<std::string>& author = std::nullopt,
                   const std::optional<std::string>& contributor = std::nullopt);

}  // namespace kelvora::semantic
