/*
 * Turns paths, syntax nodes and line values into the stems, names and edge or stub records that
 * extraction produces. The edge builders share one path: edge_head writes source, target and
 * relation, then each builder appends its remaining fields in a fixed order, and add_weight closes
 * the record. Texts that repeat often are interned and passed as pointers, with per-thread slots
 * remembering the last relation and confidence. Overloads taking a path as a string intern it and
 * forward to the pointer versions, so a caller that makes many edges for one file can intern the
 * path once.
 */
#include "kelvora/extraction/base.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction {

std::string file_stem(std::string_view path) {
  // Lexical clean-up as the host's path type does it: repeated and trailing
  // separators and "." components go, a leading "/" stays.
  const bool absolute = !path.empty() && path.front() == '/';
  // The parts are views into path, so nothing is copied until the result is put together. For
  // "/a/./b//c.tar.gz" they are "a", "b" and "c.tar.gz", and the stem is "/a/b/c.tar": only the
  // last suffix goes. A ".." component is kept, not resolved.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  if (parts.empty()) return "";
  std::string_view name = parts.back();
  // A name that begins with its only dot, or ends in a dot, has no suffix.
  const size_t dot = name.rfind('.');
  // Both bounds matter: ".profile" has its dot at 0 and "name." has nothing after it, so each
  // stays whole.
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) name = name.substr(0, dot);
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    out.append(parts[k]);
    out.push_back('/');
  }
  out.append(name);
  return out;
}

namespace {

// ASCII letters, digits and underscore only, and no leading digit; the empty string fails, which
// objc_category_base_stem relies on for names such as "Foo+".
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  auto head = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!head(s[0])) return false;
  for (char c : s)
    if (!head(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

}  // namespace

std::string objc_category_base_stem(const std::string& stem) {
  const size_t slash = stem.rfind('/');
  const std::string head = slash == std::string::npos ? "" : stem.substr(0, slash + 1);
  const std::string last = slash == std::string::npos ? stem : stem.substr(slash + 1);
  const size_t plus_at = last.find('+');
  if (plus_at == std::string::npos) return stem;
  // The split is at the first plus, and both sides must be identifiers. "src/Foo+Bar" gives
  // "src/Foo", while "A+B+C" stays whole because "B+C" is not an identifier.
  if (is_identifier(last.substr(0, plus_at)) && is_identifier(last.substr(plus_at + 1)))
    return head + last.substr(0, plus_at);
  return stem;
}

std::string read_text(TSNode node, std::string_view source) {
  if (ts_node_is_null(node)) return "";
  // Both offsets are clamped to the source and end is never below start, so substr cannot throw
  // and the length cannot wrap, even when the tree and the text do not match.
  const size_t start = std::min<size_t>(ts_node_start_byte(node), source.size());
  const size_t end = std::clamp<size_t>(ts_node_end_byte(node), start, source.size());
  return support::utf8_sanitize(source.substr(start, end - start));
}

bool is_language_builtin_global(std::string_view name) {
  // Asked of nearly every call the walk meets: one hash, not eight compares.
  static const std::unordered_set<std::string_view> names(LANGUAGE_BUILTIN_GLOBALS.begin(),
                                                          LANGUAGE_BUILTIN_GLOBALS.end());
  return names.count(name) > 0;
}


namespace {
// A relation or confidence mostly repeats the last one this thread gave: the
// pooled copy is compared by its bytes, a cheaper test than hashing them again.
const std::string* pooled_repeat(const std::string*& last, std::string_view text) {
  // last refers to the caller's own slot, so a miss both interns the text and updates the slot;
  // null marks the first use on a thread. For "calls", "calls", "imports" the pool is asked twice,
  // not three times.
  if (last == nullptr || std::string_view(*last) != text) last = intern_record_text(text);
  return last;
}

// The ends and the relation every edge begins with, room made for all `fields`.
// A new record: each name is appended once, in order, with no lookup.
Record edge_head(const std::string& source, const std::string& target, const std::string& relation,
                 std::size_t fields) {
  // The slot belongs to the relation alone. Confidence has its own in edge_record, since sharing
  // one would make the two texts displace each other on every edge.
  thread_local const std::string* last_relation = nullptr;
  Record e;
  e.reserve(fields);
  e.add_absent("source", std::string_view(source));
  e.add_absent("target", std::string_view(target));
  e.add_absent(RecordField(record_keys::key_for("relation"), pooled_repeat(last_relation, relation)));
  return e;
}

// Nearly every edge weighs 1.0: its field is copied from one made once, not
// looked up in the scalar pool. Other weights (by their bits) go the long way.
void add_weight(Record& e, double weight) {
  static const RecordField one(record_keys::key_for("weight"), Json(1.0));
  static const std::uint64_t one_bits = [] {
    const double w = 1.0;
    std::uint64_t b;
    std::memcpy(&b, &w, sizeof b);
    return b;
  }();
  std::uint64_t bits;
  // memcpy reads the bit pattern without breaking the aliasing rules. A weight of 0.5 has other
  // bits and gets a freshly made field.
  std::memcpy(&bits, &weight, sizeof bits);
  if (bits == one_bits)
    e.add_absent(RecordField(one));
  else
    e.add_absent("weight", Json(weight));
}
}  // namespace

Record edge_record(const std::string& source, const std::string& target, const std::string& relation,
                   const std::string& confidence, const std::string* source_file, int line, double weight,
                   std::size_t more) {
  thread_local const std::string* last_confidence = nullptr;
  // Seven is the number of fields written here: three by edge_head, then confidence, source_file,
  // source_location and weight. Adding a field means raising it.
  Record e = edge_head(source, target, relation, 7 + more);
  e.add_absent(RecordField(record_keys::key_for("confidence"), pooled_repeat(last_confidence, confidence)));
  e.add_absent(RecordField(record_keys::key_for("source_file"), source_file));
  e.add_absent("source_location", "L" + std::to_string(line));
  add_weight(e, weight);
  return e;
}

Record edge_record(const std::string& source, const std::string& target, const std::string& relation,
                   const std::string& confidence, const std::string& source_file, int line, double weight,
                   std::size_t more) {
  return edge_record(source, target, relation, confidence, intern_record_text(source_file), line, weight, more);
}

bool is_go_predeclared_func(std::string_view name) {
  // Binary search finds names only while GO_PREDECLARED_FUNCS stays sorted by byte value, so a new
  // name must go in at its place.
  return std::binary_search(GO_PREDECLARED_FUNCS.begin(), GO_PREDECLARED_FUNCS.end(), name);
}

namespace {
// The null test must come first, so that ts_node_type is not asked about a null node.
bool node_is(TSNode n, std::string_view type) { return !ts_node_is_null(n) && type == ts_node_type(n); }
}  // namespace

std::optional<std::string> cpp_declarator_name(TSNode node, std::string_view source) {
  // Iterative: a declarator chain can be as deep as the file's nesting.
  while (!ts_node_is_null(node)) {
    // Each turn peels one wrapper. For `int *p = x` the walk goes from init_declarator to
    // pointer_declarator to the identifier, and gives "p".
    if (node_is(node, "identifier")) return read_text(node, source);
    if (!node_is(node, "pointer_declarator") && !node_is(node, "reference_declarator") &&
        !node_is(node, "init_declarator"))
      return std::nullopt;
    // The 10 is the length of "declarator", which the tree-sitter call takes separately.
    TSNode inner = ts_node_child_by_field_name(node, "declarator", 10);
    // Some wrappers hold their inner declarator as a plain child without that field name, so the
    // children are searched for the first usable one. If none fits, inner stays null, the loop
    // ends and the result is nothing.
    if (ts_node_is_null(inner)) {
      const uint32_t count = ts_node_child_count(node);
      for (uint32_t i = 0; i < count; ++i) {
        TSNode c = ts_node_child(node, i);
        if (node_is(c, "identifier") || node_is(c, "pointer_declarator") || node_is(c, "reference_declarator")) {
          inner = c;
          break;
        }
      }
    }
    node = inner;
  }
  return std::nullopt;
}

std::optional<std::string> resolve_c_include_path(std::string_view include, std::string_view including_file) {
  if (include.empty()) return std::nullopt;
  // The including file is resolved first, so the include is looked up beside the real file and not
  // beside a link to it.
  const std::string folder = support::path_parent(support::resolve_path(including_file));
  const std::string candidate = support::path_join(folder, include);
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted, while a directory of
  // that name is not.
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return support::resolve_path(candidate);
}

bool read_source_bytes(const std::string& path, std::string& out, std::string& error) {
  try {
    // If the read throws, the assignment never happens and out keeps its old content. Only OSError
    // becomes a false result; other exceptions pass through.
    out = support::read_file_bytes(path);
    return true;
  } catch (const OSError& e) {
    error = e.err_no ? fmt::format("[Errno {}] {}: {}", e.err_no, std::strerror(e.err_no), support::quoted(path))
                     : std::string(e.what());
    return false;
  }
}

Json source_location(const Json& line) {
  if (line.is_null()) return Json();
  if (line.is_string()) {
    const std::string& s = line.get_ref<const std::string&>();
    return support::starts_with(s, "L") ? s : "L" + s;
  }
  // Floats must be tested before is_number, which is true for them as well. Integers use dump, so
  // 12 gives "L12"; booleans give "LTrue" or "LFalse".
  if (line.is_number_float()) return "L" + support::format_double(line.get<double>());
  if (line.is_number()) return "L" + line.dump();
  if (line.is_boolean()) return std::string("L") + (line.get<bool>() ? "True" : "False");
  return "L" + line.dump();
}

Record semantic_reference_edge(const std::string& source, const std::string& target, const std::string& context,
                               const std::string* source_file, const Json& line) {
  // Checked before anything is built, so an unknown context leaves no half-made record.
  if (std::find(REFERENCE_CONTEXTS.begin(), REFERENCE_CONTEXTS.end(), context) == REFERENCE_CONTEXTS.end())
    throw ValueError("unknown reference context: " + context);
  static const std::string references = "references";
  return context_first_edge(source, target, references, context, source_file, line);
}

Record semantic_reference_edge(const std::string& source, const std::string& target, const std::string& context,
                               const std::string& source_file, const Json& line) {
  return semantic_reference_edge(source, target, context, intern_record_text(source_file), line);
}

Record context_first_edge(const std::string& source, const std::string& target, const std::string& relation,
                          const std::string& context, const std::string* source_file, const Json& line) {
  static const std::string* const extracted = intern_record_text(std::string_view("EXTRACTED"));
  // Eight fields: the seven of edge_record plus context. Confidence and weight are not parameters
  // here: such an edge is always "EXTRACTED" with weight 1.0.
  Record e = edge_head(source, target, relation, 8);
  e.add_absent("context", std::string_view(context));
  e.add_absent(RecordField(record_keys::key_for("confidence"), extracted));
  e.add_absent(RecordField(record_keys::key_for("source_file"), source_file));
  // A null line gives a null location here, whereas edge_record takes an int and always writes "L"
  // and a number.
  e.add_absent("source_location", source_location(line));
  add_weight(e, 1.0);
  return e;
}

Record context_first_edge(const std::string& source, const std::string& target, const std::string& relation,
                          const std::string& context, const std::string& source_file, const Json& line) {
  return context_first_edge(source, target, relation, context, intern_record_text(source_file), line);
}

Record stub_node_record(const std::string& id, const std::string& label) {
  static const std::string* const code = intern_record_text(std::string_view("code"));
  static const std::string* const empty = intern_record_text(std::string_view(""));
  Record n;
  // Five fields are added below, which leaves reserved room for one more.
  n.reserve(6);
  n.add_absent("id", std::string_view(id));
  n.add_absent("label", std::string_view(label));
  n.add_absent(RecordField(record_keys::key_for("file_type"), code));
  n.add_absent(RecordField(record_keys::key_for("source_file"), empty));
  n.add_absent(RecordField(record_keys::key_for("source_location"), empty));
  return n;
}

}  // namespace kelvora::extraction
