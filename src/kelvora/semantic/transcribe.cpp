/*
 * Turns local media or web addresses into plain-text transcripts by running two external programs,
 * a downloader and a speech-to-text engine. transcribe() fetches the audio if needed, picks a
 * transcript name, and returns an existing transcript unless forced; otherwise the engine writes
 * JSON to a temporary folder and its segments are joined into the final text. An owner index kept
 * as JSON beside the transcripts ties each name to one media path across runs. transcribe_all()
 * repeats this for a list and turns failures into warnings.
 */
#include "kelvora/semantic/transcribe.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "kelvora/foundation/paths.hpp"
#include "kelvora/foundation/security.hpp"
#include "kelvora/semantic/errors.hpp"
#include "kelvora/semantic/ingest.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/process.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic {

namespace fs = std::filesystem;

namespace {

// Extensions tried in this order when looking for an earlier download; the first that exists wins,
// so `.m4a` comes before `.webm`.
constexpr std::array<std::string_view, 6> REUSED_SUFFIXES{".m4a", ".opus", ".mp3", ".ogg", ".wav", ".webm"};
// Which media owns each transcript name, so two media of one stem keep their own text.
constexpr std::string_view OWNER_INDEX = ".transcript_owners.json";
// Long media take long; the limits only stop a child that never ends.
constexpr double DOWNLOAD_TIMEOUT_SECONDS = 2 * 3600;
constexpr double ENGINE_TIMEOUT_SECONDS = 12 * 3600;

const std::string& transcript_folder() {
  static const std::string folder = foundation::out_path({"transcripts"});
  return folder;
}

std::string whisper_model() {
  const char* value = std::getenv("KELVORA_WHISPER_MODEL");
  return value ? std::string(value) : std::string("base");
}

// Picks the most telling message at hand: the start error if the program never ran, else the last
// non-blank end of its stderr, where tools usually put the cause. Only a silent child is described
// by its timeout or exit status.
std::string last_error_line(const support::ProcessResult& r) {
  if (!r.started) return r.error;
  const std::vector<std::string> lines = support::splitlines(support::strip(r.err));
  if (!lines.empty()) return lines.back();
  return r.timed_out ? "timed out" : "exit status " + std::to_string(r.exit_code);
}

// A media path the engine cannot take for an option.
std::string as_operand(const std::string& path) { return !path.empty() && path[0] == '-' ? "./" + path : path; }

// A missing, unreadable or malformed index reads as an empty one, so a bad index file does not
// stop a transcription.
Json read_owner_index(const fs::path& folder) {
  try {
    Json index = support::parse_json(support::read_file_bytes((folder / OWNER_INDEX).string()));
    if (index.is_object()) return index;
  } catch (const std::exception&) {
  }
  return Json::object();
}

// Resolves symbolic links and dots so that different spellings of one file count as the same
// owner. When that fails, the absolute path is only tidied as text.
std::string resolved_path(const std::string& media) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(media, ec), ec);
  return ec ? fs::absolute(media).lexically_normal().string() : p.string();
}

// `<stem>.txt` for the first media that claims it, `<stem>_<8 hex>.txt` for the others.
std::string transcript_name(const Json& index, const std::string& stem, const std::string& owner) {
  const std::string plain = stem + ".txt";
  const auto it = index.find(plain);
  // An entry that is not a string counts as owned by another media. For `a/talk.mp3` and
  // `b/talk.mp4`, the first to claim it keeps `talk.txt` and the second gets the hashed name.
  if (it == index.end() || (it->is_string() && it->get<std::string>() == owner)) return plain;
  // The suffix comes from the owner's path rather than a counter, so the same media finds its own
  // transcript again on later runs.
  return stem + "_" + support::sha256_hex(owner).substr(0, 8) + ".txt";
}

// Records the owner in its own copy of the index, and leaves the file untouched when the entry is
// already right.
void claim(const fs::path& folder, Json index, const std::string& name, const std::string& owner) {
  const auto it = index.find(name);
  if (it != index.end() && it->is_string() && it->get<std::string>() == owner) return;
  index[name] = owner;
  foundation::write_json_atomic((folder / OWNER_INDEX).string(), index, 2);
}

// Owns a fresh private folder for the engine's output and deletes it with its contents on scope
// exit, also when an exception passes through. Copying is disabled because two owners would delete
// the same folder.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "kelvora-whisper-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `tmpl` holds
    // the real path afterwards.
    if (!::mkdtemp(tmpl.data())) throw OSError("cannot create a temporary folder for the transcript");
    path_ = tmpl;
  }
  ~TempFolder() {
    // The error-code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// Prefixes are matched case-sensitively; text that has none of them is treated as a local path by
// transcribe().
bool is_url(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://") || text.starts_with("www.");
}

std::string download_audio(const std::string& url, const std::string& output_dir) {
  foundation::validate_url(url);
  const std::string downloader = support::which("yt-dlp");
  if (downloader.empty())
    throw MissingComponentError("URL download requires the audio downloader yt-dlp. Install it with: apt install yt-dlp");
  fs::create_directories(output_dir);
  // The name depends on the address alone, so a second request for the same address finds the
  // earlier file in the loop below and skips the download.
  const std::string name = "yt_" + support::sha1_hex(url).substr(0, 12);
  const fs::path base = fs::path(output_dir) / name;
  for (std::string_view suffix : REUSED_SUFFIXES) {
    const fs::path cached = base.string() + std::string(suffix);
    if (fs::exists(cached)) {
      support::out_line("  cached audio: " + cached.filename().string());
      return cached.string();
    }
  }
  support::out_line("  downloading audio: " + support::utf8_prefix(detail::redact_url(url), 80) + " ...");
  support::ProcessOptions options;
  // The extension is left to the downloader through `%(ext)s`, as it depends on the format chosen;
  // the `--print` option reports the final one on stdout, where it is read back below.
  options.argv = {downloader,      "--no-playlist", "--quiet",
                  "--no-warnings", "-f",            "bestaudio[ext=m4a]/bestaudio/best",
                  "-o",            base.string() + ".%(ext)s",
                  "--print",       "after_move:ext", url};
  options.timeout_seconds = DOWNLOAD_TIMEOUT_SECONDS;
  const support::ProcessResult r = support::run_process(options);
  if (!r.ok()) throw RuntimeError("audio download failed: " + last_error_line(r));
  const std::vector<std::string> printed = support::splitlines(support::strip(r.out));
  // Only the last printed line counts; with no output the preferred format, m4a, is assumed.
  const std::string suffix = printed.empty() || support::strip(printed.back()).empty()
                                 ? std::string("m4a")
                                 : support::strip(printed.back());
  const fs::path reported = base.string() + "." + suffix;
  if (fs::exists(reported)) return reported.string();
  // Sorted so the choice does not hang on the folder's listing order.
  std::vector<fs::path> candidates;
  // Reached when the reported extension names no existing file. The dot after the name keeps out
  // files whose longer names merely begin the same way.
  for (const fs::directory_entry& entry : fs::directory_iterator(output_dir))
    if (entry.path().filename().string().starts_with(name + ".")) candidates.push_back(entry.path());
  std::sort(candidates.begin(), candidates.end());
  return candidates.empty() ? reported.string() : candidates.front().string();
}

std::string build_whisper_prompt(const std::vector<Json>& god_nodes) {
  if (god_nodes.empty()) return std::string(WHISPER_FALLBACK_PROMPT);
  if (const char* custom = std::getenv("KELVORA_WHISPER_PROMPT"); custom && *custom) return custom;
  std::vector<std::string> labels;
  // Looks at the first 10 nodes but uses at most 5 labels, which leaves spares for nodes without a
  // usable label. Labels `Parser` and `Cache` give `Technical discussion about Parser, Cache. `
  // followed by the fallback prompt.
  for (std::size_t i = 0; i < god_nodes.size() && i < 10; ++i) {
    const Json& g = god_nodes[i];
    if (!g.is_object()) continue;
    const auto it = g.find("label");
    if (it != g.end() && it->is_string() && !it->get<std::string>().empty()) labels.push_back(it->get<std::string>());
  }
  if (labels.empty()) return std::string(WHISPER_FALLBACK_PROMPT);
  std::string hint = "Technical discussion about ";
  for (std::size_t i = 0; i < labels.size() && i < 5; ++i) hint += (i ? ", " : "") + labels[i];
  return hint + ". " + std::string(WHISPER_FALLBACK_PROMPT);
}

std::string transcribe(const std::string& path, const std::optional<std::string>& output_dir,
                       const std::optional<std::string>& hint, bool force) {
  const fs::path folder = output_dir ? *output_dir : transcript_folder();
  fs::create_directories(folder);
  const std::string media = is_url(path) ? download_audio(path, (folder / "downloads").string()) : path;
  const fs::path media_path(media);
  const std::string owner = resolved_path(media);
  const Json index = read_owner_index(folder);
  const std::string name = transcript_name(index, media_path.stem().string(), owner);
  const fs::path transcript = folder / name;
  // This check comes before the engine lookup, so an existing transcript can be returned on a
  // machine without the engine. Claiming it here also records an owner for a transcript that had
  // no index entry.
  if (fs::exists(transcript) && !force) {
    claim(folder, index, name, owner);
    return transcript.string();
  }

  const std::string engine = support::which("whisper-ctranslate2");
  if (engine.empty())
    throw MissingComponentError(
        "Video transcription requires the speech-to-text engine whisper-ctranslate2. Install it with: pip install "
        "whisper-ctranslate2");
  const std::string model = whisper_model();
  const std::string prompt = hint && !hint->empty() ? *hint : std::string(WHISPER_FALLBACK_PROMPT);
  support::out_line("  transcribing " + media_path.filename().string() + " (model=" + model + ") ...");

  // Must stay alive until the JSON has been read back; the parsed result no longer needs the
  // folder.
  TempFolder tmp;
  support::ProcessOptions options;
  options.argv = {engine,          as_operand(media), "--model",   model,  "--device",
                  "cpu",           "--compute_type",  "int8",      "--beam_size",
                  "5",             "--initial_prompt", prompt,     "--output_format",
                  "json",          "--output_dir",    tmp.path().string()};
  options.timeout_seconds = ENGINE_TIMEOUT_SECONDS;
  const support::ProcessResult r = support::run_process(options);
  if (!r.ok()) throw RuntimeError("speech-to-text engine failed: " + last_error_line(r));
  // The engine names its output after the stem of the media file, so `talk.mp3` is read back from
  // `talk.json`.
  const Json result =
      support::parse_json(support::read_file_bytes((tmp.path() / (media_path.stem().string() + ".json")).string()));

  std::string text;
  std::size_t count = 0;
  const Json segments = result.is_object() ? result.value("segments", Json::array()) : Json::array();
  for (const Json& segment : segments) {
    if (!segment.is_object()) continue;
    const auto it = segment.find("text");
    if (it == segment.end() || !it->is_string()) continue;
    const std::string line = support::strip(it->get<std::string>());
    if (line.empty()) continue;
    // The line break goes before each kept line but the first, so the text has none at its end: `
    // Hello `, an empty segment and `world` give two lines and a count of 2.
    text += (count++ ? "\n" : "") + line;
  }
  // The text is written before the claim, so a failed write leaves no new index entry behind.
  foundation::write_text_atomic(transcript.string(), text);
  claim(folder, index, name, owner);
  const Json language = result.is_object() ? result.value("language", Json(nullptr)) : Json(nullptr);
  const std::string lang = language.is_string() && !language.get<std::string>().empty() ? language.get<std::string>()
                                                                                          : std::string("unknown");
  support::out_line("  transcript saved -> " + transcript.string() + " (lang=" + lang + ", " + std::to_string(count) +
                    " segments)");
  return transcript.string();
}

// Items that fail are reported and left out, so the result can be shorter than `paths` and its
// positions need not match. Existing transcripts are reused, as force is false.
std::vector<std::string> transcribe_all(const std::vector<std::string>& paths,
                                        const std::optional<std::string>& output_dir,
                                        const std::optional<std::string>& hint) {
  std::vector<std::string> out;
  for (const std::string& item : paths) {
    try {
      out.push_back(transcribe(item, output_dir, hint, false));
    } catch (const std::exception& e) {
      support::out_line("  warning: could not transcribe " + (is_url(item) ? detail::redact_url(item) : item) + ": " +
                        e.what());
    }
  }
  return out;
}

}  // namespace kelvora::semantic
