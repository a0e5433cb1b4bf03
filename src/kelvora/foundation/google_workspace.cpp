/*
 * Turns a small JSON shortcut into a Markdown copy of the Drive document it names. The conversion
 * reads the shortcut for an id, makes the converted folder, has the gws program export into a
 * temporary file there, then wraps the resulting text in front matter and writes the copy. Sheets
 * take one extra step through a renderer supplied by the caller, because their export is a
 * workbook and not text. No state is kept between calls; two environment variables supply the
 * on/off switch and the time limit.
 */
#include "kelvora/foundation/google_workspace.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "kelvora/foundation/documents.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/process.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::foundation {

namespace sup = kelvora::support;

namespace {

// Counted in characters, not bytes, so cutting a long gws message cannot split a multi-byte
// character.
constexpr std::size_t GWS_ERROR_MAX_CHARS = 1200;
constexpr const char* DEFAULT_TIMEOUT = "120";

// The suffix is held in lower case and compared exactly, so callers lower-case theirs first. The
// temporary suffix becomes the ending of the file gws writes.
struct ExportFormat {
  std::string_view suffix;
  std::string_view mime_type;
  std::string_view temp_suffix;
};

constexpr ExportFormat EXPORT_FORMATS[] = {
    {".gdoc", "text/markdown", ".md"},
    {".gslides", "text/plain", ".txt"},
    {".gsheet", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
};

// A suffix must be in the shared extension table as well as in EXPORT_FORMATS; missing from
// either, it gives nullptr. The pointer refers to a static array, so it stays valid after the
// call.
const ExportFormat* export_format(const std::string& suffix) {
  if (!table_contains(GOOGLE_WORKSPACE_EXTENSIONS, suffix)) return nullptr;
  for (const ExportFormat& f : EXPORT_FORMATS)
    if (f.suffix == suffix) return &f;
  return nullptr;
}

// Null, "", false, zero and empty arrays or objects count as absent, which lets a blank key fall
// through to the next candidate. The string "0" is not empty and so counts as present.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  return !v.empty();
}

// A JSON value as text: strings as they are, numbers in their plain form.
std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return sup::format_double(v.get<double>());
  return sup::dump_json(v, sup::JsonStyle{.indent = std::nullopt, .compact = false, .ensure_ascii = false});
}

// Gives -1 for a character that is no hex digit; unquote_plus relies on this to leave a malformed
// escape as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: "+" is a blank, %XX a byte; bad UTF-8 becomes U+FFFD.
std::string unquote_plus(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // For example, "%2F" gives 2 * 16 + 15 = 47, which is "/", while "%zz" or a "%" with fewer
      // than two characters after it is copied literally.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  // Repair has to wait until all bytes are decoded, since one character can span several escapes:
  // "%C3%A9" is a single letter.
  return sup::utf8_sanitize(out);
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

std::string read_bytes(const std::string& path, std::uint64_t cap) {
  return sup::read_file_bytes(detail::os_path(path), cap);
}

void make_folder(const std::string& folder) {
  std::error_code ec;
  // A folder that already exists is not an error here, so repeated conversions can call this
  // freely.
  std::filesystem::create_directories(detail::os_path(folder), ec);
  if (ec) throw OSError(fmt::format("could not create {}: {}", folder, ec.message()));
}

// Python-style whole number: blanks around it, a sign, digits with single "_" between them.
std::optional<double> parse_whole_number(const std::string& raw) {
  // " 1_000 " gives 1000 and "-5" gives -5, while "", "+", "_5", "5_", "1__0" and "1.5" give no
  // value.
  std::string s = sup::strip(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  // Accumulating in a double means a very long run of digits loses precision instead of
  // overflowing an integer.
  double value = 0;
  bool last_digit = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      last_digit = true;
    } else if (c == '_' && last_digit && i + 1 < s.size()) {
      last_digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (!last_digit) return std::nullopt;
  return negative ? -value : value;
}

// Removes the temporary export file however the conversion ends.
struct TempFile {
  std::string path;
  // An empty path means there is nothing to remove, either because no file was created yet or
  // because the conversion has already deleted it.
  ~TempFile() {
    if (!path.empty()) ::unlink(detail::os_path(path).c_str());
  }
};

}  // namespace

bool google_workspace_enabled(const std::optional<std::string>& value) {
  std::string raw;
  // A given value wins even when it is empty; the environment is consulted only when there is
  // none.
  if (value) {
    raw = *value;
  } else {
    const char* env = std::getenv("KELVORA_GOOGLE_WORKSPACE");
    if (!env) return false;
    raw = env;
  }
  std::string v = sup::to_lower(sup::strip(raw));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

GoogleShortcut read_google_shortcut(const std::string& path) {
  Json data;
  // Failures to read, to validate or to parse all leave as one RuntimeError that names the
  // shortcut and keeps the cause.
  try {
    // Shortcuts are a few hundred bytes; the cap keeps a stray huge file out of memory.
    std::string bytes = read_bytes(path, detail::OFFICE_MAX_RAW_BYTES);
    if (!sup::is_valid_utf8(bytes)) throw ValueError("the file is not valid UTF-8");
    data = sup::parse_json(bytes);
  } catch (const std::exception& e) {
    throw RuntimeError(fmt::format("could not read Google Workspace shortcut {}: {}", path, e.what()));
  }
  if (!data.is_object()) throw RuntimeError(fmt::format("Google Workspace shortcut {} is not a JSON object", path));

  // The pointer refers into `data`, so it holds only while `data` is alive and unchanged.
  auto get = [&](const char* key) -> const Json* {
    auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
  };
  std::string url;
  if (const Json* u = get("url"); u && truthy(*u)) url = value_text(*u);

  std::optional<std::string> file_id;
  // The first key with a usable value wins, in this order: {"doc_id": "", "id": "abc"} gives
  // "abc".
  for (const char* key : {"doc_id", "file_id", "fileId", "id"}) {
    const Json* v = get(key);
    if (v && truthy(*v)) {
      file_id = value_text(*v);
      break;
    }
  }
  if (!file_id) file_id = detail::extract_file_id_from_url(url);
  if (!file_id) {
    const Json* rid = get("resource_id");
    if (rid && rid->is_string()) {
      const std::string& r = rid->get_ref<const std::string&>();
      auto colon = r.find(':');
      // "document:abc" gives "abc". A text ending in its first colon gives an empty id, which the
      // check below rejects.
      if (colon != std::string::npos) file_id = r.substr(colon + 1);
    }
  }
  if (!file_id || file_id->empty())
    throw RuntimeError(fmt::format("Google Workspace shortcut {} does not include a Drive file ID", path));

  GoogleShortcut out;
  out.file_id = *file_id;
  if (!url.empty()) out.url = url;
  if (const Json* e = get("email"); e && truthy(*e)) out.account = value_text(*e);
  return out;
}

std::optional<std::string> convert_google_workspace_file(const std::string& path, const std::string& converted_dir,
                                                         const GoogleConvertOptions& options) {
  std::string suffix = sup::to_lower(sup::path_suffix(path));
  const ExportFormat* format = export_format(suffix);
  // Tested before any reading, so files of other kinds cost nothing and cause no errors.
  if (!format) return std::nullopt;

  GoogleShortcut shortcut = read_google_shortcut(path);
  make_folder(converted_dir);
  std::string copy = detail::sidecar_path(path, converted_dir, options.root);
  bool sheet = suffix == ".gsheet";
  // Checked before the export, so a missing renderer does not cost a run of gws.
  if (sheet && !options.xlsx_to_markdown)
    throw RuntimeError(
        "Google Sheets export requires the office extra: build with the office-document readers "
        "and install the gws tool to export Google Sheets.");

  // Declared ahead of the file's creation so that an exception in the export, the rendering or the
  // reading still removes the file.
  TempFile temp;
  {
    std::string pattern = sup::path_join(converted_dir, fmt::format("tmpXXXXXX{}", format->temp_suffix));
    // mkstemps overwrites the six X's in place, so it needs a writable, null-terminated buffer. It
    // is also told the length of the suffix behind them, 3 for ".md".
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = ::mkstemps(buf.data(), static_cast<int>(format->temp_suffix.size()));
    if (fd < 0) throw_os_error(errno, pattern);
    ::close(fd);
    temp.path = buf.data();
  }

  detail::run_gws_export(shortcut.file_id, std::string(format->mime_type), temp.path);
  std::string body;
  if (sheet) {
    body = options.xlsx_to_markdown(temp.path);
  } else {
    try {
      body = sup::utf8_sanitize(read_bytes(temp.path, UINT64_MAX));
    } catch (const std::exception& e) {
      throw OSError(fmt::format("could not read the export of {}: {}", shortcut.file_id, e.what()));
    }
  }
  ::unlink(detail::os_path(temp.path).c_str());
  // Disarms the destructor, which would otherwise unlink the same name a second time on return.
  temp.path.clear();

  // Returning before the copy is opened leaves a copy from an earlier run untouched.
  if (sup::strip(body).empty()) return std::nullopt;
  std::string text = detail::with_frontmatter(path, shortcut, std::string(format->mime_type), body);
  std::ofstream out(detail::os_path(copy), std::ios::binary | std::ios::trunc);
  if (out) out << text;
  // Closing flushes the buffer, so an error that shows only then, such as a full disk, is still
  // caught by the test below.
  if (out) out.close();
  if (!out) throw OSError(fmt::format("could not write {}: {}", copy, std::strerror(errno)));
  return copy;
}

namespace detail {

void run_gws_export(const std::string& file_id, const std::string& mime_type, const std::string& output_path) {
  std::string gws = sup::which("gws");
  if (gws.empty())
    throw RuntimeError(
        "gws is required for Google Workspace export. Install it from https://github.com/googleworkspace/cli "
        "and run `gws auth login -s drive`.");

  // Building the parameters as JSON escapes quotes or backslashes in the id, which comes from the
  // shortcut's content.
  Json params = Json::object();
  params["fileId"] = file_id;
  params["mimeType"] = mime_type;
  std::string params_text = sup::dump_json(params);

  // Resolved first because gws runs inside the output folder and gets only the bare file name
  // after "-o". The working directory and that argument must change together, or the export lands
  // elsewhere.
  std::string out = sup::resolve_path(output_path);
  std::string folder = sup::path_parent(out);
  make_folder(folder);

  const char* env = std::getenv("KELVORA_GOOGLE_WORKSPACE_TIMEOUT");
  // The default applies only when the variable is unset; one set to an empty text fails to parse
  // and raises the ValueError.
  std::string raw = env ? env : DEFAULT_TIMEOUT;
  std::optional<double> timeout = parse_whole_number(raw);
  if (!timeout)
    throw ValueError(fmt::format("KELVORA_GOOGLE_WORKSPACE_TIMEOUT must be a whole number of seconds, got {}",
                                 sup::strip(raw).empty() ? "an empty value" : "'" + raw + "'"));
  // A limit of zero or less has run out before the export could start.
  if (*timeout <= 0)
    throw TimeoutError(fmt::format("gws export of {} timed out after {} seconds", file_id, sup::strip(raw)));

  sup::ProcessOptions opts;
  opts.argv = {gws, "drive", "files", "export", "--params", params_text, "-o", sup::path_name(out)};
  opts.cwd = folder;
  opts.timeout_seconds = *timeout;
  sup::ProcessResult r = sup::run_process(opts);
  // Start and timeout are checked first, because the exit code matters only for a process that ran
  // to its end.
  if (!r.started) throw RuntimeError(fmt::format("could not run gws: {}", r.error));
  if (r.timed_out)
    throw TimeoutError(fmt::format("gws export of {} timed out after {} seconds", file_id, sup::strip(raw)));
  if (r.exit_code != 0) {
    std::string detail = sup::strip(sup::utf8_sanitize(r.err));
    // Standard output stands in when standard error is blank, so the message still carries what
    // gws printed.
    if (detail.empty()) detail = sup::strip(sup::utf8_sanitize(r.out));
    if (sup::utf8_length(detail) > GWS_ERROR_MAX_CHARS) detail = sup::utf8_prefix(detail, GWS_ERROR_MAX_CHARS) + "...";
    throw RuntimeError(fmt::format("gws export failed for {}: {}", file_id, detail));
  }
}

// Peels the address from the left, then looks in the query before the path:
// "/document/d/abc/edit?id=xyz" gives "xyz", and without the query "abc".
std::optional<std::string> extract_file_id_from_url(const std::string& url) {
  if (url.empty()) return std::nullopt;
  std::string_view rest = url;
  // scheme ":" , then "//" netloc, then path, "?" query, "#" fragment
  auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    bool scheme = true;
    // One character outside the scheme set means the colon belongs to the path, as in "a/b:c", and
    // nothing is removed.
    for (std::size_t i = 0; i < colon; ++i) scheme = scheme && is_scheme_char(rest[i]);
    if (scheme) rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    auto end = rest.find_first_of("/?#", 2);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // The fragment goes before the query is sought, since a "?" behind "#" is part of the fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  for (const std::string& pair : sup::split(query, "&")) {
    // Split on the raw "=" before decoding, so an escaped "%3D" stays inside its key or value.
    auto eq = pair.find('=');
    if (eq == std::string::npos || eq + 1 == pair.size()) continue;  // blank values count as absent
    if (unquote_plus(std::string_view(pair).substr(0, eq)) == "id")
      return unquote_plus(std::string_view(pair).substr(eq + 1));
  }
  std::string_view path = rest;
  // Every slash is tried as a starting point, so leading segments do not matter: "/a/file/d/abc"
  // still gives "abc".
  for (std::size_t pos = path.find('/'); pos != std::string_view::npos; pos = path.find('/', pos + 1)) {
    for (std::string_view kind : {"document", "spreadsheets", "presentation", "file"}) {
      std::size_t at = pos + 1;
      // The order of the two tests matters: substr throws when its start lies past the end, and
      // the first match guarantees that `at + kind.size()` does not.
      if (path.substr(at, kind.size()) != kind || path.substr(at + kind.size(), 3) != "/d/") continue;
      std::size_t start = at + kind.size() + 3;
      std::size_t end = path.find_first_of("/?#", start);
      std::string_view id = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // An empty id, as in "/file/d//x", lets the search go on.
      if (!id.empty()) return std::string(id);
    }
  }
  return std::nullopt;
}

std::string sidecar_path(const std::string& path, const std::string& converted_dir,
                         const std::optional<std::string>& root) {
  return converted_copy_path(path, converted_dir, root);
}

std::string with_frontmatter(const std::string& path, const GoogleShortcut& shortcut, const std::string& mime_type,
                             const std::string& body) {
  // Quotes and escaping belong together: safe_yaml_str escapes for a double-quoted YAML value and
  // adds no quotes itself.
  auto quoted = [](std::string_view v) { return "\"" + safe_yaml_str(v) + "\""; };
  std::vector<std::string> lines = {
      "---",
      "source_file: " + quoted(sup::utf8_sanitize(path)),
      "source_type: " + quoted("google_workspace"),
      "google_file_id: " + quoted(shortcut.file_id),
      "google_export_mime_type: " + quoted(mime_type),
      "source_url: " + quoted(shortcut.url.value_or("")),
  };
  // Only a digest of the account: the address itself stays out of the corpus.
  if (shortcut.account)
    lines.push_back("google_account_hash: " + quoted(sup::sha256_hex(*shortcut.account).substr(0, 12)));
  lines.push_back("---");
  lines.push_back("");
  lines.push_back("<!-- converted from Google Workspace shortcut: " + sup::utf8_sanitize(sup::path_name(path)) + " -->");
  lines.push_back("");
  // Trimming the body leaves exactly one blank line above it, whatever blank lines the export
  // began with.
  lines.push_back(sup::strip(body));
  return sup::join(lines, "\n") + "\n";
}

std::string safe_yaml_str(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Working byte by byte is sound for UTF-8, whose multi-byte characters contain no ASCII bytes. A
  // carriage return and line feed pair becomes two blanks.
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n' || c == '\r') out += ' ';
    else out += c;
  }
  return out;
}

}  // namespace detail

}  // namespace kelvora::foundation
