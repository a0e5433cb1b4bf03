/*
 * Stores answered questions as Markdown documents and condenses them into a lessons text.
 * save_query_result writes a document whose quoted, one-line front matter is what parse_memory_doc
 * later reads; the body below it is for people. reflect drives the other direction: it loads the
 * documents in date order, reads optional community and node names from the graph files, has
 * aggregate_lessons score source nodes by signed, time-decayed outcomes, and renders the result.
 * The aggregate is plain JSON, so its key names are a contract between aggregation and rendering.
 * Unreadable documents and graph inputs are skipped or treated as absent, while failures to write
 * a document or the lessons are thrown.
 */
#include "kelvora/semantic/memory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "kelvora/foundation/paths.hpp"
#include "kelvora/graph/exporters/obsidian.hpp"
#include "kelvora/semantic/overlay.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  y -= m <= 2;
  // An era is 400 years. The 399 makes the truncating division round down for negative years,
  // which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year. March becomes month 0 (the unsigned sum wraps back to it) and
  // January month 10, so 1 January gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years; 719468 moves day zero from 0000-03-01 to
  // 1970-01-01. For 1970-01-01 itself, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil, using the same March-based years and 400-year eras. Any change to
// the shift or the era arithmetic must be made in both.
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, so the last day of a leap year does not spill
  // into the next. For doe 135080: (135080 - 92 + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the following calendar year, undoing the shift: day 0 has yoe
  // 369 in era 4 and month 1, giving 369 + 1600 + 1 = 1970.
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// C++ division truncates toward zero; this rounds down, so remainders computed from it are not
// negative for a positive divisor. floor_div(-1, 1000000) is -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool days_in_month_ok(int y, unsigned m, unsigned d) {
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes DAYS.
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= DAYS[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Strings come back without quotes, and null and booleans are spelled the Python way. Node ids,
// labels and community members all go through here, so a numeric id 7 in one file matches the
// string "7" in another.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return support::format_double(v.get<double>());
  return v.dump();
}

// A missing key and a value that is not a string both read as empty, so callers cannot tell the
// two apart.
std::string str_field(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A failed read and malformed JSON give the same empty answer; callers treat the file as absent.
std::optional<Json> read_json_file(const std::string& path) {
  try {
    return support::parse_json_fast(support::read_regular_file_bytes(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The error_code overload turns a failed lookup into false instead of an exception.
bool is_file(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The question slug of a document name.
std::string slug_of(const std::string& question) {
  std::string out;
  // Each character that is not a word character becomes its own underscore, so runs are not
  // merged: "What's up?" turns into "what_s_up_" before stripping.
  for (char32_t cp : support::utf8_decode(support::to_lower(question))) {
    if (support::is_word_char(cp)) {
      support::utf8_append(out, cp);
    } else {
      out += '_';
    }
  }
  // Stripping comes after the cut, so an underscore left at the end by the cut goes too. A
  // question without word characters gives an empty slug.
  return support::strip_chars(support::utf8_prefix(out, 50), "_");
}

}  // namespace

Timestamp Timestamp::now_utc() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return {std::chrono::duration_cast<std::chrono::microseconds>(since).count(), 0};
}

// micros counts from the epoch in UTC and offset_seconds only says how to display it, so the
// offset is added before splitting into fields. The fraction is written only when it is not zero,
// and the offset's seconds likewise.
std::string Timestamp::isoformat() const {
  const std::int64_t local = micros + static_cast<std::int64_t>(offset_seconds) * MICROS_PER_SECOND;
  // Rounding down matters for moments before 1970: micros -1 at offset 0 gives secs -1 and frac
  // 999999, printed as 1969-12-31T23:59:59.999999+00:00.
  const std::int64_t secs = floor_div(local, MICROS_PER_SECOND);
  const std::int64_t frac = local - secs * MICROS_PER_SECOND;
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t sod = secs - days * 86400;
  int y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, sod / 3600, sod / 60 % 60, sod % 60);
  if (frac != 0) out += fmt::format(".{:06d}", frac);
  const int off = std::abs(offset_seconds);
  out += fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  if (off % 60 != 0) out += fmt::format(":{:02d}", off % 60);
  return out;
}

namespace detail {

// The note vault writes its front matter with the same escaping.
std::string yaml_str(std::string_view value) { return graph::exporters::detail::yaml_str(std::string(value)); }

namespace {

// Reads hex digits of either case; OR with 0x20 lowers a letter, so 'B' becomes 'b' and then 11.
// One bad character rejects the whole run. The caller passes two or four digits, which cannot
// overflow the result.
std::optional<char32_t> hex_value(std::string_view digits) {
  char32_t v = 0;
  for (char c : digits) {
    const int h = std::isxdigit(static_cast<unsigned char>(c)) ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10) : -1;
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(h);
  }
  return v;
}

}  // namespace

std::string yaml_quoted(std::string_view value) { return "\"" + yaml_str(value) + "\""; }

// Decodes the escapes of a double-quoted front matter value in one pass from left to right, so an
// escaped backslash is consumed as a pair and cannot start another escape. Unknown or incomplete
// escapes are kept as written rather than rejected.
std::string yaml_unescape(std::string_view value) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    // A backslash at the very end has nothing to escape and is copied like an ordinary character.
    if (value[i] != '\\' || i + 1 >= value.size()) {
      out += value[i++];
      continue;
    }
    const char next = value[i + 1];
    const char* simple = nullptr;
    switch (next) {
      case 'n': simple = "\n"; break;
      case 'r': simple = "\r"; break;
      case 't': simple = "\t"; break;
      case '"': simple = "\""; break;
      case '\\': simple = "\\"; break;
      case 'L': simple = "\xE2\x80\xA8"; break;
      case 'P': simple = "\xE2\x80\xA9"; break;
      default: break;
    }
    // Handled apart from the table because appending a C string holding a zero byte would append
    // nothing.
    if (next == '0') {
      out += '\0';
      i += 2;
      continue;
    }
    if (simple) {
      out += simple;
      i += 2;
      continue;
    }
    const size_t width = next == 'x' ? 2 : next == 'u' ? 4 : 0;
    if (width && i + 2 + width <= value.size()) {
      if (const auto cp = hex_value(value.substr(i + 2, width))) {
        support::utf8_append(out, *cp);
        i += 2 + width;
        continue;
      }
    }
    out += value[i++];  // a plain backslash; the next character reads normally
  }
  return out;
}

// Parses an ISO-style date with an optional time, which may stop after the hour or minute, and an
// optional zone that is allowed only after a time. Text without a zone is taken as UTC. Malformed
// text and out-of-range fields give nullopt rather than an exception.
std::optional<Timestamp> parse_dt(std::string_view text) {
  static const support::Regex form(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2})(?::(\d{2})(?::(\d{2})(?:[.,](\d{1,6})\d*)?)?)?)"
      R"((Z|[+-]\d{2}(?::?\d{2}(?::?\d{2}(?:\.\d{1,6})?)?)?)?)?\z)",
      support::Regex::BYTES);
  const auto m = form.match(text);
  if (!m) return std::nullopt;
  // Groups that did not take part in the match count as zero, so a bare date means midnight.
  const auto num = [&](size_t g) { return m->matched(g) ? std::atoi(m->group(g).c_str()) : 0; };
  const int y = num(1);
  const unsigned mo = static_cast<unsigned>(num(2)), d = static_cast<unsigned>(num(3));
  if (!days_in_month_ok(y, mo, d) || y < 1) return std::nullopt;
  const int hh = num(4), mi = num(5), ss = num(6);
  if (hh > 23 || mi > 59 || ss > 59) return std::nullopt;
  std::int64_t frac = 0;
  if (m->matched(7)) {
    std::string f = m->group(7);
    // Pads on the right, because these are decimal places: ".5" becomes "500000" microseconds. The
    // pattern captures at most six digits and drops further ones.
    f.resize(6, '0');
    frac = std::atoll(f.c_str());
  }
  int offset = 0;
  if (m->matched(8) && m->group(8) != "Z") {
    std::string o = m->group(8);
    const int sign = o[0] == '-' ? -1 : 1;
    // Colons are dropped so that "+05:30" and "+0530" read alike, and a fraction of an offset
    // second is ignored. Both give digits "0530" and an offset of 5 * 3600 + 30 * 60 = 19800.
    std::string digits;
    for (char c : o.substr(1)) {
      if (c == '.') break;
      if (c != ':') digits += c;
    }
    const int oh = std::atoi(digits.substr(0, 2).c_str());
    const int om = digits.size() >= 4 ? std::atoi(digits.substr(2, 2).c_str()) : 0;
    const int os = digits.size() >= 6 ? std::atoi(digits.substr(4, 2).c_str()) : 0;
    if (oh > 23 || om > 59 || os > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  const std::int64_t local_secs = days_from_civil(y, mo, d) * 86400 + hh * 3600 + mi * 60 + ss;
  // Subtracting the offset turns local time into UTC: 09:30:05+02:00 is stored as 07:30:05 with
  // offset 7200.
  return Timestamp{(local_secs - offset) * MICROS_PER_SECOND + frac, offset};
}

// Replaces the file's content, since "wb" truncates an existing file on opening. An open, write or
// close failure is thrown as an OS error carrying the path.
void write_text_file(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw_os_error(errno, path);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Saved before fclose, which may overwrite errno. The close result is checked too, because
  // buffered data may only be written out then.
  const int err = errno;
  if (std::fclose(f) != 0 || !ok) throw_os_error(ok ? errno : err, path);
}

// Weight of a signal by its age, halving every half_life_days: with a half-life of 30 days, 60
// days gives 0.25. An empty or unreadable date, or a half-life of zero or less, gives full weight.
// A date later than now counts as age zero.
double decay(std::string_view date, const Timestamp& now, double half_life_days) {
  if (date.empty() || half_life_days <= 0) return 1.0;
  const auto when = parse_dt(date);
  if (!when) return 1.0;
  const double age_days =
      std::max(0.0, static_cast<double>(now.micros - when->micros) / static_cast<double>(MICROS_PER_SECOND) / 86400.0);
  return std::pow(0.5, age_days / half_life_days);
}

// Rounds through decimal text to SCORE_NDIGITS places, so tiny floating-point differences do not
// decide an order or a verdict. Signals that cancel to within the rounding come out as exactly
// zero, which finalize_sources reports as "even".
double quantise_score(double score) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", SCORE_NDIGITS, score);
  const double out = std::strtod(buf, nullptr);
  return out == 0.0 ? 0.0 : out;  // no negative zero
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Documents

std::string save_query_result(const std::string& question, const std::string& answer, const std::string& memory_dir,
                              const std::string& query_type, const std::vector<std::string>& source_nodes,
                              const std::optional<std::string>& outcome, const std::optional<std::string>& correction) {
  // Checked before the folder is created, so a bad outcome leaves nothing behind on disk.
  if (outcome && std::find(OUTCOMES.begin(), OUTCOMES.end(), *outcome) == OUTCOMES.end()) {
    throw ValueError("outcome must be one of ('useful', 'dead_end', 'corrected'), got '" + *outcome + "'");
  }
  fs::create_directories(memory_dir);
  const Timestamp now = Timestamp::now_utc();
  const std::string iso = now.isoformat();
  // 2025-03-14T09:30:05... -> 20250314_093005
  const std::string stamp = iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + "_" + iso.substr(11, 2) +
                            iso.substr(14, 2) + iso.substr(17, 2);
  // The random part keeps apart two saves of the same question within one second.
  std::random_device rd;
  const std::string uid = fmt::format("{:08x}", static_cast<std::uint32_t>(rd()));
  const std::string name = "query_" + stamp + "_" + uid + "_" + slug_of(question) + ".md";

  // An empty correction is treated as none, in the front matter and the body alike.
  const bool has_correction = correction && !correction->empty();
  std::vector<std::string> lines{"---", "type: " + detail::yaml_quoted(query_type), "date: " + detail::yaml_quoted(iso),
                                 "question: " + detail::yaml_quoted(question), "contributor: \"kelvora\""};
  if (outcome) lines.push_back("outcome: " + detail::yaml_quoted(*outcome));
  if (has_correction) lines.push_back("correction: " + detail::yaml_quoted(*correction));
  if (!source_nodes.empty()) {
    std::vector<std::string> first;
    // The front matter names at most ten nodes while the body lists them all. parse_memory_doc
    // reads only the front matter, so nodes after the tenth do not take part in scoring.
    for (size_t i = 0; i < source_nodes.size() && i < 10; ++i) first.push_back(detail::yaml_quoted(source_nodes[i]));
    lines.push_back("source_nodes: [" + support::join(first, ", ") + "]");
  }
  // From here on text is written unescaped; that does not disturb reading back, because the parser
  // stops at this closing "---".
  lines.insert(lines.end(), {"---", "", "# Q: " + question, "", "## Answer", "", answer});
  if (outcome || has_correction) {
    lines.insert(lines.end(), {"", "## Outcome", ""});
    if (outcome) lines.push_back("- Signal: " + *outcome);
    if (has_correction) lines.push_back("- Correction: " + *correction);
  }
  if (!source_nodes.empty()) {
    lines.insert(lines.end(), {"", "## Source Nodes", ""});
    for (const auto& n : source_nodes) lines.push_back("- " + n);
  }
  const std::string path = support::path_join(memory_dir, name);
  detail::write_text_file(path, support::join(lines, "\n"));
  return path;
}

// Reads just the front matter, line by line, in the narrow form that save_query_result writes:
// double-quoted scalars and one list of quoted strings. It is not a general YAML reader, and lines
// in other forms are ignored. Text whose first line is not "---" gives nullopt.
std::optional<Json> parse_memory_doc(std::string_view text) {
  if (!support::starts_with(text, "---")) return std::nullopt;
  const std::vector<std::string> lines = support::split(text, "\n");
  if (support::strip(lines[0]) != "---") return std::nullopt;
  static const support::Regex list_form(R"(^((?!\d)[\w][\w-]*):\s*\[(.*)\]\s*$)");
  // The greedy group runs to the last quote on the line, so escaped quotes inside stay part of the
  // value until yaml_unescape decodes them.
  static const support::Regex scalar_form(R"re(^((?!\d)[\w][\w-]*):\s*"(.*)"\s*$)re");
  // Consumes a backslash together with the character after it, so an escaped quote does not end an
  // item, and commas inside quotes do not split one: "a, b", "c\"d" yields two items.
  static const support::Regex item(R"re("((?:[^"\\]|\\.)*)")re", support::Regex::DOTALL);
  static constexpr std::array<std::string_view, 6> KEYS{"type", "date", "question", "outcome", "correction",
                                                        "contributor"};
  Json doc = Json::object();
  Json nodes = Json::array();
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (support::strip(line) == "---") break;
    if (const auto m = list_form.match(line); m && m->group(1) == "source_nodes") {
      // Starts afresh, so a repeated source_nodes line replaces the earlier one instead of adding
      // to it.
      nodes = Json::array();
      const std::string inside = m->group(2);  // the matches below point into it
      for (const auto& it : item.find_all(inside)) nodes.push_back(detail::yaml_unescape(it.group(1)));
      continue;
    }
    if (const auto m = scalar_form.match(line)) {
      const std::string key = m->group(1);
      // Keys outside KEYS are dropped; when a key is repeated, the last value wins.
      if (std::find(KEYS.begin(), KEYS.end(), key) != KEYS.end()) doc[key] = detail::yaml_unescape(m->group(2));
    }
  }
  // Set even when no list was found, so a parsed document has this array, possibly empty.
  doc["source_nodes"] = std::move(nodes);
  return doc;
}

// Loads the .md files directly inside the folder, without descending into subfolders. A missing
// folder gives an empty list, and a file that cannot be read, is not valid UTF-8 or has no front
// matter is left out without stopping the rest.
std::vector<Json> load_memory_docs(const std::string& memory_dir) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (fs::directory_iterator it(memory_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string p = it->path().string();
    if (support::path_suffix(p) == ".md" && it->is_regular_file(ec)) paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Json> docs;
  for (const auto& p : paths) {
    try {
      const std::string text = support::read_regular_file_bytes(p);
      if (!support::is_valid_utf8(text)) continue;
      auto doc = parse_memory_doc(text);
      if (!doc) continue;
      (*doc)["_path"] = support::path_name(p);
      docs.push_back(std::move(*doc));
    } catch (const std::exception&) {
    }
  }
  // Orders by the date's text, then by file name, so the result does not depend on the directory
  // listing. Later steps rely on this order: dedupe_by_question keeps the last entry it meets for
  // a question.
  std::stable_sort(docs.begin(), docs.end(), [](const Json& a, const Json& b) {
    return std::make_pair(str_field(a, "date"), str_field(a, "_path")) <
           std::make_pair(str_field(b, "date"), str_field(b, "_path"));
  });
  return docs;
}

// ---------------------------------------------------------------------------
// Graph inputs

std::optional<NodeCommunity> load_node_community(const std::string& graph_path, const std::string& analysis_path,
                                                 const std::string& labels_path) {
  // The graph and the analysis must both exist, but the labels are optional: communities without
  // one are called "Community" plus their id.
  if (!is_file(graph_path) || !is_file(analysis_path)) return std::nullopt;
  const auto analysis = read_json_file(analysis_path);
  if (!analysis || !analysis->is_object()) return std::nullopt;
  const auto comms = analysis->find("communities");
  if (comms == analysis->end() || !comms->is_object() || comms->empty()) return std::nullopt;
  Json names = Json::object();
  if (is_file(labels_path)) {
    if (auto l = read_json_file(labels_path); l && l->is_object()) names = std::move(*l);
  }
  std::map<std::string, std::string> label_of;
  // Labels are an addition here. If the graph does not parse, the map still works by node id
  // alone.
  if (auto g = read_json_file(graph_path); g && g->is_object()) {
    if (auto nodes = g->find("nodes"); nodes != g->end() && nodes->is_array()) {
      for (const auto& n : *nodes) {
        if (!n.is_object() || !n.contains("id") || !n.contains("label")) continue;
        if (n["id"].is_null() || n["label"].is_null()) continue;
        label_of.emplace(text_of(n["id"]), text_of(n["label"]));
      }
    }
  }
  std::vector<std::string> ids;
  for (const auto& [cid, _] : comms->items()) ids.push_back(cid);
  // Fixes which community wins when a name occurs in several, since emplace below keeps the first.
  // The order is by text, so "10" comes before "2".
  std::sort(ids.begin(), ids.end());
  NodeCommunity out;
  for (const auto& cid : ids) {
    const auto named = names.find(cid);
    const std::string name = named != names.end() ? text_of(*named) : "Community " + cid;
    const Json& members = (*comms)[cid];
    if (!members.is_array()) continue;
    for (const auto& member : members) {
      const std::string mid = text_of(member);
      // Both the id and the label lead to the community, because a document may cite a node by
      // either. A label shared by several nodes stays with the community that entered it first.
      out.emplace(mid, name);
      if (auto l = label_of.find(mid); l != label_of.end()) out.emplace(l->second, name);
    }
  }
  return out;
}

// Collects ids and labels together, so a citation by either is recognised.
std::optional<std::set<std::string>> load_known_nodes(const std::string& graph_path) {
  const auto g = read_json_file(graph_path);
  if (!g || !g->is_object()) return std::nullopt;
  const auto nodes = g->find("nodes");
  if (nodes == g->end() || !nodes->is_array()) return std::nullopt;
  std::set<std::string> known;
  for (const auto& n : *nodes) {
    if (!n.is_object()) continue;
    for (const char* key : {"id", "label"}) {
      if (auto v = n.find(key); v != n.end() && !v->is_null()) known.insert(text_of(*v));
    }
  }
  // nullopt, not an empty set: aggregate_lessons filters by any set it is given, so an empty one
  // would discard every cited node.
  if (known.empty()) return std::nullopt;
  return known;
}

// ---------------------------------------------------------------------------
// Aggregation

namespace {

// Running totals for one group of documents, used for the overall result and for each community.
// pos and neg count uses regardless of age, while score is their signed, decayed sum, so the two
// can point in different directions.
struct Bucket {
  // All four keys are present from the start; counts_json reads them with at(), which throws on a
  // missing key.
  std::map<std::string, int> counts{{"useful", 0}, {"dead_end", 0}, {"corrected", 0}, {"unmarked", 0}};
  std::map<std::string, double> score;
  std::map<std::string, int> pos, neg;
  std::map<std::string, std::string> last;
  std::vector<Json> dead_ends, corrections;
};

Json counts_json(const Bucket& b) {
  Json c = Json::object();
  for (const char* k : {"useful", "dead_end", "corrected", "unmarked"}) c[k] = b.counts.at(k);
  return c;
}

// Picks the community that most of the document's nodes belong to. Nodes without a community do
// not vote: two nodes in "Parser", one in "Cli" and three unknown give "Parser". With no votes or
// no lookup the document is uncategorised.
std::string doc_community(const std::vector<std::string>& nodes, const std::optional<NodeCommunity>& lookup) {
  if (!lookup) return std::string(detail::UNCATEGORIZED);
  std::map<std::string, int> seen;
  for (const auto& n : nodes) {
    if (auto it = lookup->find(n); it != lookup->end()) ++seen[it->second];
  }
  if (seen.empty()) return std::string(detail::UNCATEGORIZED);
  std::string best;
  int best_n = 0;
  for (const auto& [name, n] : seen) {  // in text order: ties keep the smallest
    if (n > best_n) best = name, best_n = n;
  }
  return best;
}

struct Sources {
  Json preferred = Json::array(), tentative = Json::array(), contested = Json::array();
};

// Sorts nodes by the kind of evidence, not by score. With min_corroboration 2, three useful uses
// make a node preferred, one makes it tentative, and three useful plus one negative make it
// contested. Nodes with only negative uses go into none of the lists.
Sources finalize_sources(const Bucket& b, int min_corroboration) {
  struct Scored {
    std::string node;
    double score;
  };
  std::vector<Scored> pref, tent, cont;
  for (const auto& [node, raw] : b.score) {
    // Rounded before sorting and judging, so equal-looking scores tie and fall back to name order.
    const double s = detail::quantise_score(raw);
    const int p = b.pos.count(node) ? b.pos.at(node) : 0;
    const int n = b.neg.count(node) ? b.neg.at(node) : 0;
    if (p && n) {
      cont.push_back({node, s});
    } else if (p) {
      (p >= min_corroboration ? pref : tent).push_back({node, s});
    }
  }
  const auto order = [](const Scored& a, const Scored& c) {
    return a.score != c.score ? a.score > c.score : a.node < c.node;
  };
  Sources out;
  for (auto* list : {&pref, &tent, &cont}) std::sort(list->begin(), list->end(), order);
  for (const auto& [list, json] : {std::pair{&pref, &out.preferred}, std::pair{&tent, &out.tentative}}) {
    for (const auto& e : *list) json->push_back({{"node", e.node}, {"n", b.pos.at(e.node)}, {"score", e.score}});
  }
  for (const auto& e : cont) {
    // The sign of the decayed sum decides, not the counts: one useful result today (+1) against
    // one dead end a half-life ago (-0.5) leaves 0.5, hence "useful".
    const char* verdict = e.score > 0 ? "useful" : e.score < 0 ? "dead end" : "even";
    const auto l = b.last.find(e.node);
    out.contested.push_back({{"node", e.node},
                             {"pos", b.pos.at(e.node)},
                             {"neg", b.neg.at(e.node)},
                             {"score", e.score},
                             {"verdict", verdict},
                             {"last", l != b.last.end() ? l->second : std::string()}});
  }
  return out;
}

// Keeps one entry per question, the last in input order, which is the newest when the documents
// come from load_memory_docs. The map loses the date order, so the survivors are sorted again.
Json dedupe_by_question(const std::vector<Json>& entries) {
  std::map<std::string, Json> latest;
  for (const auto& e : entries) latest[e["question"].get<std::string>()] = e;
  std::vector<Json> out;
  for (auto& [_, e] : latest) out.push_back(std::move(e));
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return std::make_pair(a["date"].get<std::string>(), a["question"].get<std::string>()) <
           std::make_pair(b["date"].get<std::string>(), b["question"].get<std::string>());
  });
  return Json(out);
}

// Gives the overall result and each community the same shape, which is why render_bucket can draw
// both. `into` may be null, as a fresh groups[name] is; the first assignment makes it an object.
void fill_bucket(Json& into, const Bucket& b, int k) {
  Sources s = finalize_sources(b, k);
  into["counts"] = counts_json(b);
  into["preferred"] = std::move(s.preferred);
  into["tentative"] = std::move(s.tentative);
  into["contested"] = std::move(s.contested);
  into["dead_ends"] = dedupe_by_question(b.dead_ends);
  into["corrections"] = dedupe_by_question(b.corrections);
}

}  // namespace

// Folds the documents into one overall bucket and one bucket per community, then turns them into
// JSON. The moment used for decay comes from options.now when set, which makes the result
// repeatable.
Json aggregate_lessons(const std::vector<Json>& docs, const std::optional<NodeCommunity>& node_community,
                       const LessonOptions& options) {
  const Timestamp now = options.now ? *options.now : Timestamp::now_utc();
  Bucket overall;
  std::map<std::string, Bucket> by_community;
  Json provenance = Json::object();
  for (const auto& doc : docs) {
    const std::string outcome = str_field(doc, "outcome");
    const std::string date = str_field(doc, "date");
    const std::string question = str_field(doc, "question");
    std::vector<std::string> nodes;
    if (auto sn = doc.find("source_nodes"); sn != doc.end() && sn->is_array()) {
      for (const auto& n : *sn) {
        const std::string t = text_of(n);
        // Only the node is dropped. The document still counts, and if none of its nodes remain it
        // lands in the uncategorised group.
        if (options.known_nodes && !options.known_nodes->count(t)) continue;
        // A node cited twice in one document is kept once, so a single document cannot corroborate
        // itself.
        if (std::find(nodes.begin(), nodes.end(), t) == nodes.end()) nodes.push_back(t);
      }
    }
    const std::string community = doc_community(nodes, node_community);
    // A corrected answer weighs against its sources just as a dead end does; anything else
    // unmarked or unknown leaves the scores alone.
    const int sign = outcome == "useful" ? 1 : (outcome == "dead_end" || outcome == "corrected") ? -1 : 0;
    // With a half-life of 30 days, a useful result 30 days old adds 0.5 and a dead end from today
    // takes away 1, leaving -0.5 although the counts are one each.
    const double weight = sign ? detail::decay(date, now, options.half_life_days) : 0.0;
    // An unrecognised outcome is counted as unmarked, so the bucket's counts never gain a fifth
    // key.
    const bool marked = std::find(OUTCOMES.begin(), OUTCOMES.end(), outcome) != OUTCOMES.end() && doc.contains("outcome");
    // Indexing creates the community's bucket on first use, even for an unmarked document. Map
    // elements do not move, so the pointer stays valid through the loop.
    for (Bucket* b : {&overall, &by_community[community]}) {
      ++b->counts[marked ? outcome : "unmarked"];
      if (sign) {
        for (const auto& n : nodes) {
          b->score[n] += sign * weight;
          ++(sign > 0 ? b->pos : b->neg)[n];
          if (date > b->last[n]) b->last[n] = date;
        }
      }
      if (outcome == "dead_end") b->dead_ends.push_back({{"question", question}, {"nodes", nodes}, {"date", date}});
      if (outcome == "corrected") {
        b->corrections.push_back(
            {{"question", question}, {"correction", str_field(doc, "correction")}, {"date", date}});
      }
    }
    // Records for each node the documents that were useful or corrected, in input order; dead ends
    // are left out here and appear only in the buckets.
    if (outcome == "useful" || outcome == "corrected") {
      for (const auto& n : nodes) provenance[n].push_back(Json::array({date, question, outcome}));
    }
  }
  Json agg = Json::object();
  agg["total"] = docs.size();
  Json overall_json = Json::object();
  fill_bucket(overall_json, overall, options.min_corroboration);
  agg["counts"] = overall_json["counts"];
  agg["min_corroboration"] = options.min_corroboration;
  for (const char* k : {"preferred", "tentative", "contested", "dead_ends", "corrections"}) agg[k] = overall_json[k];
  Json groups = Json::object();
  // Without community data every document would be uncategorised, and a breakdown would merely
  // repeat the overall lists.
  if (node_community && !node_community->empty()) {
    std::vector<std::string> names;
    for (const auto& [name, _] : by_community) {
      if (name != detail::UNCATEGORIZED) names.push_back(name);
    }
    if (by_community.count(std::string(detail::UNCATEGORIZED))) names.emplace_back(detail::UNCATEGORIZED);
    for (const auto& name : names) fill_bucket(groups[name], by_community[name], options.min_corroboration);
  }
  agg["by_community"] = std::move(groups);
  agg["_node_provenance"] = std::move(provenance);
  return agg;
}

// ---------------------------------------------------------------------------
// Rendering

namespace {

std::string ticked(const Json& v) { return "`" + text_of(v) + "`"; }

// Draws the five lists of either the whole aggregate or one community. Empty or missing lists are
// left out with their titles, and if none has entries a placeholder line stands in. Each block
// ends with a blank line, which separates it from whatever follows.
void render_bucket(std::vector<std::string>& out, const Json& b, int k) {
  const auto list = [&](const char* key) -> const Json& {
    // Static because the lambda returns a reference, which must outlive the call when the key is
    // missing.
    static const Json empty = Json::array();
    const auto it = b.find(key);
    return it != b.end() && it->is_array() ? *it : empty;
  };
  bool any = false;
  const auto section = [&](const char* key, const std::string& title, auto&& line) {
    const Json& entries = list(key);
    if (entries.empty()) return;
    any = true;
    out.push_back(title);
    out.emplace_back();
    for (const auto& e : entries) out.push_back(line(e));
    out.emplace_back();
  };
  const auto uses = [](const Json& e) { return "- " + ticked(e["node"]) + " (" + text_of(e["n"]) + "× useful)"; };
  section("preferred", fmt::format("**Preferred sources** — corroborated by ≥{} useful results; start here.", k), uses);
  section("tentative", fmt::format("**Tentative** — useful in fewer than {} results; verify before relying.", k), uses);
  section("contested", "**Contested** — mixed signals; recency decides.", [](const Json& e) {
    const std::string verdict = e.value("verdict", std::string("even"));
    std::string line = "- " + ticked(e["node"]) + " — " + text_of(e["pos"]) + "× useful, " + text_of(e["neg"]) +
                       "× dead end/corrected → " +
                       (verdict == "even" ? std::string("evenly split") : "recency leans **" + verdict + "**");
    const std::string last = e.value("last", std::string());
    // The first ten characters of an ISO date are the day, as in 2025-03-14.
    if (!last.empty()) line += " (latest " + support::utf8_prefix(last, 10) + ")";
    return line;
  });
  section("dead_ends", "**Known dead ends** — led nowhere; don't re-derive.", [](const Json& e) {
    std::string line = "- \"" + text_of(e["question"]) + "\"";
    std::vector<std::string> nodes;
    for (const auto& n : e["nodes"]) nodes.push_back(ticked(n));
    if (!nodes.empty()) line += " — " + support::join(nodes, ", ");
    return line;
  });
  section("corrections", "**Corrections** — do these differently.", [](const Json& e) {
    return "- \"" + text_of(e["question"]) + "\" → " + text_of(e["correction"]);
  });
  if (!any) {
    out.emplace_back("_No marked outcomes yet._");
    out.emplace_back();
  }
}

}  // namespace

// Turns the aggregate into the final Markdown. It takes no time or outside state, so equal
// aggregates give equal text. Missing top-level counts and settings fall back to defaults.
std::string render_lessons_md(const Json& agg) {
  const long long total = agg.value("total", 0LL);
  const int k = agg.value("min_corroboration", detail::DEFAULT_MIN_CORROBORATION);
  const Json counts = agg.value("counts", Json::object());
  const auto count = [&](const char* key) { return counts.value(key, 0LL); };
  std::vector<std::string> out{
      "# Lessons", "",
      fmt::format("_Auto-generated by `kelvora reflect` from {} session {} in kelvora-out/memory/. Deterministic; "
                  "no LLM. Use for orientation — verify before relying, and revisit dead ends if the code has "
                  "changed since._",
                  total, total == 1 ? "memory" : "memories"),
      "", "## Summary", "",
      fmt::format("- {} useful · {} dead ends · {} corrected · {} unmarked", count("useful"), count("dead_end"),
                  count("corrected"), count("unmarked")),
      "", "## Lessons", ""};
  render_bucket(out, agg, k);
  const Json groups = agg.value("by_community", Json::object());
  if (groups.is_object() && !groups.empty()) {
    out.emplace_back("## By topic");
    out.emplace_back();
    std::vector<std::string> names;
    for (const auto& [name, _] : groups.items()) {
      if (name != detail::UNCATEGORIZED) names.push_back(name);
    }
    // Topics go in name order, with the uncategorised group added last whatever its name would
    // sort as.
    std::sort(names.begin(), names.end());
    if (groups.contains(std::string(detail::UNCATEGORIZED))) names.emplace_back(detail::UNCATEGORIZED);
    for (const auto& name : names) {
      out.push_back("### " + name);
      out.emplace_back();
      render_bucket(out, groups[name], k);
    }
  }
  // The blocks leave blank lines at the end; they are trimmed so the text ends in exactly one
  // newline.
  std::string text = support::join(out, "\n");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + "\n";
}

// ---------------------------------------------------------------------------
// Freshness and reflection

namespace {

// Seconds and nanoseconds as a pair, which compares seconds first. A path that cannot be examined
// gives nullopt.
std::optional<std::pair<std::int64_t, long>> mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::int64_t, long>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace

// Tells whether the lessons are at least as new as every input that can be examined. Missing
// lessons are never fresh, whereas missing inputs are ignored. Equal times count as fresh, and
// with no inputs at all existing lessons are fresh.
bool lessons_fresh(const std::string& lessons_path, const std::string& memory_dir,
                   const std::optional<std::string>& graph_path, const std::optional<std::string>& analysis_path,
                   const std::optional<std::string>& labels_path) {
  const auto own = mtime_of(lessons_path);
  if (!own) return false;
  std::pair<std::int64_t, long> newest{0, 0};
  std::vector<std::string> inputs;
  std::error_code ec;
  if (fs::is_directory(memory_dir, ec)) {
    for (fs::directory_iterator it(memory_dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (support::path_suffix(it->path().string()) == ".md") inputs.push_back(it->path().string());
    }
  }
  for (const auto* p : {&graph_path, &analysis_path, &labels_path}) {
    if (*p) inputs.push_back(**p);
  }
  for (const auto& p : inputs) {
    if (auto t = mtime_of(p)) newest = std::max(newest, *t);
  }
  return *own >= newest;
}

// Runs the whole pass and returns the output path with the aggregate. Without a graph path there
// is no topic breakdown, no filtering of cited nodes and no sidecar.
std::pair<std::string, Json> reflect(const std::string& memory_dir, const std::string& out_path,
                                     const ReflectOptions& options) {
  const std::vector<Json> docs = load_memory_docs(memory_dir);
  std::optional<NodeCommunity> lookup;
  LessonOptions lo;
  if (options.graph_path) {
    const std::string folder = support::path_parent(*options.graph_path);
    // Unless given explicitly, the analysis and labels are looked for beside the graph file.
    const std::string analysis = options.analysis_path.value_or(support::path_join(folder, ".kelvora_analysis.json"));
    const std::string labels = options.labels_path.value_or(support::path_join(folder, ".kelvora_labels.json"));
    lookup = load_node_community(*options.graph_path, analysis, labels);
    lo.known_nodes = load_known_nodes(*options.graph_path);
  }
  // Fixed once, so the decay and the sidecar work from the same moment.
  lo.now = options.now ? *options.now : Timestamp::now_utc();
  lo.half_life_days = options.half_life_days;
  lo.min_corroboration = options.min_corroboration;
  Json agg = aggregate_lessons(docs, lookup, lo);
  const std::string parent = support::path_parent(out_path);
  if (!parent.empty()) fs::create_directories(parent);
  // Written before the sidecar, so a sidecar failure cannot cost the caller the lessons; a failure
  // here does reach the caller.
  detail::write_text_file(out_path, render_lessons_md(agg));
  if (options.graph_path) {
    try {
      write_learning_sidecar(agg, *options.graph_path, lo.now);
    } catch (const std::exception&) {
      // The overlay is a hint for tools; the lessons file is what was asked for.
    }
  }
  return {out_path, std::move(agg)};
}

}  // namespace kelvora::semantic
