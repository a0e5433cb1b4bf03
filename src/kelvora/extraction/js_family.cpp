#include "kelvora/extraction/js_family.hpp"

#include <utility>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/engine.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/extraction/rationale.hpp"
#include "kelvora/extraction/symbol_scan.hpp"
#include "kelvora/extraction/ts_normalize.hpp"
#include "kelvora/extraction/vue_mask.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction {

namespace detail {

namespace {

constexpr size_t NPOS = std::string_view::npos;

// What every import pass of one file starts from.
struct ImportContext {
  std::string path;
  std::string file_nid;
  std::set<std::string> node_ids;
  AliasMap aliases;
  std::optional<std::string> base_url;

  ImportContext(const std::string& p, const FileRecord& record) : path(p), file_nid(make_id(p)) {
    for (const auto& n : record.nodes) node_ids.insert(str_field(*n, "id"));
    const std::string dir = support::path_parent(p);
    aliases = load_tsconfig_aliases(dir);
    base_url = load_tsconfig_base_url(dir);
  }
};

// The file as text, undecodable bytes replaced.
std::string read_text_file(const std::string& path) { return support::utf8_sanitize(support::read_file_bytes(path)); }

void emit_resolved(FileRecord& record, std::set<std::string>& node_ids, const std::string& file_nid,
                   const std::string& path, const std::string& specifier, const std::string& relation,
                   const RescuedSpecifier& target) {
  Json edge = Json::object();
  edge["source"] = file_nid;
  edge["target"] = target.target_id;
  edge["relation"] = relation;
  edge["confidence"] = "EXTRACTED";
  edge["source_file"] = path;
  if (target.file) {
    // The driver points the edge at the file's own node later.
    edge["target_file"] = *target.file;
  } else if (node_ids.insert(target.target_id).second) {
    Json stub = Json::object();
    stub["id"] = target.target_id;
    stub["label"] = specifier;
    stub["file_type"] = "code";
    stub["source_file"] = target.stub_source;
    stub["confidence"] = "EXTRACTED";
    record.nodes.push_back(make_record(std::move(stub)));
  }
  record.edges.push_back(make_record(std::move(edge)));
}

void emit(FileRecord& record, ImportContext& ctx, const std::string& specifier, const std::string& relation) {
  emit_rescued_import(record, ctx.node_ids, ctx.file_nid, ctx.path, specifier, relation, ctx.aliases, ctx.base_url);
}

// ---- markup files ----

// The length of the white-space character at `i`, 0 when there is none.
size_t space_at(std::string_view t, size_t i) {
  if (i >= t.size()) return 0;
  const auto step = support::utf8_step(t, i);
  return step.ok && support::is_unicode_space(step.cp) ? step.len : 0;
}

// The start of the white-space character that ends at `i`, or NPOS.
size_t space_before(std::string_view t, size_t i) {
  for (size_t len = 1; len <= 4 && len <= i; ++len) {
    const size_t s = i - len;
    if ((static_cast<unsigned char>(t[s]) & 0xC0) == 0x80) continue;  // inside a character
    return space_at(t, s) == len ? s : NPOS;
  }
  return NPOS;
}

// The static imports of one script region: "import", white space, optionally a
// clause without quotes, backticks or ";" (as short as possible) and "from"
// between white space, then a quoted specifier. Scanned by hand with what each
// look-up found kept for the next, since the backtracking of that pattern is
// quadratic on long runs without a quote.
class StaticImportScanner {
 public:
  explicit StaticImportScanner(std::string_view r) : r_(r) {}

  std::vector<std::string> specifiers() {
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = r_.find("import", pos)) != NPOS) {
      size_t q = pos + 6, blanks = 0;
      for (size_t n; (n = space_at(r_, q)) > 0; q += n) ++blanks;
      std::optional<std::pair<size_t, size_t>> spec;
      if (blanks > 0) {
        spec = with_clause(q, blanks);
        if (!spec) spec = quoted_at(q);
      }
      if (!spec) {
        ++pos;
        continue;
      }
      out.emplace_back(r_.substr(spec->first, spec->second - spec->first));
      pos = spec->second + 1;
    }
    return out;
  }

 private:
  // A clause can hold no quote, so the quote after "from" must be the first
  // quote, backtick or ";" at or after `q`, the first character past the blanks.
  std::optional<std::pair<size_t, size_t>> with_clause(size_t q, size_t blanks) {
    const size_t f = first_stop(q);
    if (f == NPOS || r_[f] == '`' || r_[f] == ';') return std::nullopt;
    const size_t k = blanks_before(f);
    if (k == f || k < q + 4 || r_.substr(k - 4, 4) != "from") return std::nullopt;
    const size_t from = k - 4;
    // The clause is text before "from" and its blank, or (for a "from" right
    // after the blanks) blanks taken from those after "import".
    const bool clause = from > q ? space_before(r_, from) != NPOS : blanks >= 3;
    return clause ? quoted_at(f) : std::nullopt;
  }

  // The first quote, backtick or ";" at or after `q`; `q` never decreases.
  size_t first_stop(size_t q) {
    if (stop_from_ == NPOS || (stop_ != NPOS && q > stop_)) {
      stop_from_ = q;
      stop_ = r_.find_first_of("'\"`;", q);
    }
    return stop_;
  }

  // The start of the run of white space that ends at `f`.
  size_t blanks_before(size_t f) {
    if (blanks_for_ != f) {
      blanks_for_ = f;
      blanks_start_ = f;
      for (size_t b; (b = space_before(r_, blanks_start_)) != NPOS;) blanks_start_ = b;
    }
    return blanks_start_;
  }

  // The quoted specifier whose opening quote is at `quote`: [start, end), or none.
  std::optional<std::pair<size_t, size_t>> quoted_at(size_t quote) {
    if (quote >= r_.size() || (r_[quote] != '\'' && r_[quote] != '"')) return std::nullopt;
    if (quoted_for_ != quote) {
      quoted_for_ = quote;
      quoted_end_ = r_.find_first_of("'\"", quote + 1);
    }
    if (quoted_end_ == NPOS || quoted_end_ == quote + 1) return std::nullopt;
    return std::make_pair(quote + 1, quoted_end_);
  }

  std::string_view r_;
  size_t stop_from_ = NPOS, stop_ = NPOS;
  size_t blanks_for_ = NPOS, blanks_start_ = NPOS;
  size_t quoted_for_ = NPOS, quoted_end_ = NPOS;
};

// The front matter of an Astro file: the body between a leading "---" line and
// the next line that is "---".
std::optional<std::string_view> astro_front_matter(std::string_view text) {
  static const support::Regex front(R"(\A\s*---[ \t]*\r?\n(.*?)^---[ \t]*\r?$)",
                                    support::Regex::DOTALL | support::Regex::MULTILINE);
  const auto m = front.search(text);
  if (!m) return std::nullopt;
  return text.substr(m->start(1), m->end(1) - m->start(1));
}

// import("...") anywhere in the text, the markup included, as "dynamic_import"
// edges; every match gives an edge.
void markup_dynamic_imports(FileRecord& record, ImportContext& ctx, std::string_view text) {
  static const support::Regex dynamic(R"(import\(\s*['"]([^'"]+)['"]\s*\))");
  for (const auto& m : dynamic.find_all(text)) emit(record, ctx, m.group(1), "dynamic_import");
}

// The pattern passes of Svelte and Astro files over the walker's record.
void markup_imports(const std::string& path, FileRecord& record, bool astro) {
  try {
    const std::string text = read_text_file(path);
    ImportContext ctx(path, record);
    markup_dynamic_imports(record, ctx, text);
    std::vector<std::string_view> regions;
    if (astro)
      if (auto front = astro_front_matter(text)) regions.push_back(*front);
    for (const ScriptBlock& b : find_script_blocks(text, false))
      regions.push_back(std::string_view(text).substr(b.body_start, b.body_end - b.body_start));
    for (std::string_view region : regions)
      for (const std::string& spec : StaticImportScanner(region).specifiers()) emit(record, ctx, spec, "imports_from");
  } catch (...) {
    // The walker's record stands with what was added so far.
  }
}

const LanguageConfig& config_for_suffix(const std::string& lower_suffix) {
  if (lower_suffix == ".tsx") return TSX_CONFIG();
  if (lower_suffix == ".ts" || lower_suffix == ".mts" || lower_suffix == ".cts") return TS_CONFIG();
  return JS_CONFIG();
}

}  // namespace

void emit_rescued_import(FileRecord& record, std::set<std::string>& node_ids, const std::string& file_nid,
                         const std::string& path, const std::string& specifier, const std::string& relation,
                         const AliasMap& aliases, const std::optional<std::string>& base_url) {
  const auto target = resolve_rescued_specifier(path, specifier, aliases, base_url);
  if (target) emit_resolved(record, node_ids, file_nid, path, specifier, relation, *target);
}

void rescue_js_dynamic_imports(const std::string& path, FileRecord& record) {
  try {
    const std::string text = read_text_file(path);
    static const support::Regex any_call(R"((?<!\w)import\s*\()");
    if (!any_call.search(text)) return;
    ImportContext ctx(path, record);

    // What the call pass bound at file level already.
    std::set<std::string> deferred_targets, deferred_files;
    for (const auto& e : record.edges) {
      const Record& edge = *e;
      const auto deferred = edge.find("deferred");
      if (deferred == edge.end() || *deferred != true || str_field(edge, "relation") != "imports_from" ||
          str_field(edge, "source") != ctx.file_nid)
        continue;
      deferred_targets.insert(str_field(edge, "target"));
      if (const std::string& file = str_field(edge, "target_file"); !file.empty())
        deferred_files.insert(support::resolve_path(file));
    }

    static const support::Regex call(
        R"re((?<!\w)import\s*\(\s*(?:'([^'\r\n]+)'|"([^"\r\n]+)"|`([^`\r\n$]+)`)\s*\))re");
    std::set<std::string> emitted;
    // Whether the current line has "//" before the match, kept as the text is
    // passed once from left to right.
    size_t scanned = 0;
    bool slashes = false;
    char previous = '\n';
    for (const auto& m : call.find_all(text)) {
      for (; scanned < m.start(); ++scanned) {
        const char c = text[scanned];
        if (c == '\n') slashes = false;
        if (c == '/' && previous == '/') slashes = true;
        previous = c;
      }
      if (slashes) continue;
      std::string specifier;
      for (size_t g = 1; g <= 3; ++g)
        if (m.matched(g)) specifier = m.group(g);
      const auto target = resolve_rescued_specifier(path, specifier, ctx.aliases, ctx.base_url);
      if (!target) continue;
      if (deferred_targets.count(target->target_id) || deferred_targets.count(make_id("ref", specifier))) continue;
      const std::optional<std::string> real =
          target->file ? std::optional<std::string>(support::resolve_path(*target->file)) : std::nullopt;
      if (real && deferred_files.count(*real)) continue;
      if (!emitted.insert(real ? *real : specifier).second) continue;
      emit_resolved(record, ctx.node_ids, ctx.file_nid, path, specifier, "dynamic_import", *target);
    }
  } catch (...) {
    // The walker's record stands with what was added so far.
  }
}

}  // namespace detail

FileRecord extract_js(const std::string& path) {
  const std::string suffix = support::to_lower(support::path_suffix(path));
  const LanguageConfig& config = detail::config_for_suffix(suffix);
  std::optional<std::string> source;
  bool as_written = true;
  if (&config != &JS_CONFIG()) {
    // Read once; a read failure is the walker's to report.
    std::string bytes, error;
    if (read_source_bytes(path, bytes, error)) {
      auto rewritten = detail::normalize_ts_import_types(bytes, &config == &TSX_CONFIG());
      as_written = !rewritten;
      source = rewritten ? std::move(*rewritten) : std::move(bytes);
    }
  }
  // A rewritten text is not what the symbol-fact pass reads: it reads the file itself.
  const TreePass facts = [&](TSNode root, std::string_view text, FileRecord& r) { add_symbol_facts(path, root, text, r); };
  FileRecord record = extract_generic(path, config, source, as_written ? facts : TreePass());
  if (!record.extra.contains("error")) {
    detail::extract_js_rationale(path, record);
    detail::rescue_js_dynamic_imports(path, record);
  }
  return record;
}

FileRecord extract_svelte(const std::string& path) {
  FileRecord record = extract_generic(path, JS_CONFIG(), std::nullopt,
                                     [&](TSNode root, std::string_view text, FileRecord& r) {
                                       add_symbol_facts(path, root, text, r);
                                     });
  detail::markup_imports(path, record, false);
  return record;
}

FileRecord extract_astro(const std::string& path) {
  FileRecord record = extract_generic(path, JS_CONFIG());
  detail::markup_imports(path, record, true);
  return record;
}

FileRecord extract_vue(const std::string& path) {
  std::string text;
  try {
    text = detail::read_text_file(path);
  } catch (...) {
    return FileRecord();  // no error: the zero-nodes warning names the file
  }
  detail::VueMask mask = detail::vue_mask_non_script(text);
  const LanguageConfig* config = &TS_CONFIG();
  if (mask.lang == "tsx")
    config = &TSX_CONFIG();
  else if (mask.lang == "js" || mask.lang == "jsx")
    config = &JS_CONFIG();
  std::string source = std::move(mask.text);
  if (config != &JS_CONFIG())
    if (auto rewritten = detail::normalize_ts_import_types(source, config == &TSX_CONFIG()))
      source = std::move(*rewritten);
  FileRecord record = extract_generic(path, *config, std::optional<std::string>(std::move(source)));
  try {
    detail::ImportContext ctx(path, record);
    detail::markup_dynamic_imports(record, ctx, text);
  } catch (...) {
    // As for Svelte: the walker's record stands.
  }
  return record;
}

}  // namespace kelvora::extraction
