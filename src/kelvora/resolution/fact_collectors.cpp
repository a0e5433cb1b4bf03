/*
 * Turns raw per-file symbol facts, stored as positional JSON arrays, into typed fact lists with
 * import targets resolved to paths. One generic walk picks the inputs of a language, finds or
 * reads their raw facts and passes them to that language's resolver. The resolver appends straight
 * to the shared lists under a guard that restores their lengths if it throws, and the walk then
 * swallows the exception, so a bad file costs only its own facts. Uses are gathered in separate
 * lists and merged after the walk, which fixes the output order. Module lookups are memoised for
 * the length of one collection.
 */
#include "kelvora/resolution/fact_collectors.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "kelvora/extraction/import_specifiers.hpp"
#include "kelvora/extraction/import_targets.hpp"
#include "kelvora/extraction/symbol_scan.hpp"
#include "kelvora/support/pathutil.hpp"

namespace kelvora::resolution {

namespace {

using extraction::FileRecord;

// The three readers check as they go: a missing position or a value of the wrong type throws. That
// exception is what makes a malformed file drop out as a whole, so callers do not test the layout
// first.
const std::string& text_at(const Json& array, std::size_t i) { return array.at(i).get_ref<const std::string&>(); }
int int_at(const Json& array, std::size_t i) { return array.at(i).get<int>(); }
// Null means absent and gives `nullopt`; a value that is neither null nor a string still throws.
std::optional<std::string> optional_text_at(const Json& array, std::size_t i) {
  const Json& v = array.at(i);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

template <class T>
void move_into(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Import targets of the JavaScript family, by folder and specifier.
class JsTargets {
 public:
  // The returned reference points into a `std::map`, whose entries stay put when others are added,
  // so a caller may hold it across later lookups. Failed lookups are remembered as empty too,
  // which spares repeated searches for packages that do not resolve.
  const std::optional<std::string>& operator()(const std::string& spec, const std::string& dir) {
    auto key = std::make_pair(dir, spec);
    auto it = memo_.find(key);
    if (it != memo_.end()) return it->second;
    std::optional<std::string> target;
    if (auto found = extraction::detail::resolve_js_module_path(spec, dir)) target = support::resolve_path(*found);
    return memo_.emplace(std::move(key), std::move(target)).first->second;
  }

 private:
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> memo_;
};

// One JavaScript-family file's facts, resolved; calls and class members are kept
// apart because every file's calls come before every file's members.
void resolve_js_facts(const std::string& path, const Json& raw, JsTargets& targets, SymbolResolutionFacts& facts,
                      std::vector<SymbolUseFact>& calls, std::vector<SymbolUseFact>& members) {
  const std::string dir = support::path_parent(path);
  for (const Json& d : raw.at("declarations")) facts.declarations.push_back({path, text_at(d, 0), int_at(d, 1)});
  // Each import is an array of line, specifier, flat name list and default name or null. An import
  // whose specifier does not resolve is dropped with all its names.
  for (const Json& imp : raw.at("imports")) {
    const auto& target = targets(text_at(imp, 1), dir);
    if (!target) continue;
    const int line = int_at(imp, 0);
    const Json& names = imp.at(2);
    // Names lie in pairs, imported then local: ["a", "b"] records local `b` for imported `a`.
    // Testing `k + 1` keeps an odd last element from being read past the end.
    for (std::size_t k = 0; k + 1 < names.size(); k += 2)
      facts.imports.push_back({path, text_at(names, k + 1), *target, text_at(names, k), line});
    // A default import is stored as an ordinary import whose imported name is "default", matching
    // the name under which default exports are recorded below.
    if (auto d = optional_text_at(imp, 3)) facts.imports.push_back({path, *d, *target, "default", line});
  }
  for (const Json& a : raw.at("aliases")) facts.aliases.push_back({path, text_at(a, 0), text_at(a, 1), int_at(a, 2)});
  // Positions are 0 line, 1 type-only flag, 2 specifier or null, 3 namespace name or null, 4 star
  // flag, 5 name pairs if an array, 6 declared names, 7 local name of the default or null.
  for (const Json& ex : raw.at("exports")) {
    const int line = int_at(ex, 0);
    const bool type_only = ex.at(1).get<bool>();
    const auto spec = optional_text_at(ex, 2);
    const Json& names = ex.at(5);
    // With a specifier the statement re-exports from another module, so its facts carry a target
    // path and no local name. Without one they carry a local name and no target.
    if (spec) {
      const auto& target = targets(*spec, dir);
      if (!target) continue;
      // The namespace name is tested before the star flag, so `export * as ns from` yields one
      // namespace export and not a plain star export as well.
      if (auto ns = optional_text_at(ex, 3)) {
        facts.namespace_exports.push_back({path, *ns, *target, line, type_only});
      } else if (ex.at(4).get<bool>()) {
        facts.star_exports.push_back({path, *target, line, type_only});
      }
      for (std::size_t k = 0; names.is_array() && k + 1 < names.size(); k += 2)
        facts.exports.push_back({path, text_at(names, k + 1), line, std::nullopt, *target, text_at(names, k), type_only});
    } else if (names.is_array()) {
      // Here the pair is local then exported: ["a", "b"] from `export { a as b }` records `b` with
      // local name `a`.
      for (std::size_t k = 0; k + 1 < names.size(); k += 2)
        facts.exports.push_back(
            {path, text_at(names, k + 1), line, text_at(names, k), std::nullopt, std::nullopt, type_only});
    } else {
      // A declaration is exported under its own name, so the same text fills both the exported and
      // the local field. A default export may come alongside and is added after these.
      for (const Json& name : ex.at(6)) {
        const std::string& n = name.get_ref<const std::string&>();
        facts.exports.push_back({path, n, line, n, std::nullopt, std::nullopt, type_only});
      }
      if (auto d = optional_text_at(ex, 7))
        facts.exports.push_back({path, "default", line, *d, std::nullopt, std::nullopt, type_only});
    }
  }
  for (const Json& c : raw.at("calls")) calls.push_back({path, text_at(c, 0), text_at(c, 1), "calls", "call", int_at(c, 2)});
  for (const Json& m : raw.at("members"))
    members.push_back({path, text_at(m, 0), text_at(m, 1), text_at(m, 2), text_at(m, 3), int_at(m, 4)});
}

// Where a `from` import leads: the module's file, and the package folder whose
// submodules its names may be. Both depend on the importing file's folder
// only, and a folder's files import the same modules again and again.
class PythonModuleTargets {
 public:
  // Keeps a reference to the root and no copy, so the string passed in must outlive this object.
  explicit PythonModuleTargets(const std::string& root) : root_(root) {}
  struct Target {
    std::optional<std::string> file;
    std::optional<std::string> package_dir;
  };
  // `dir` is the importing file's folder, which its caller reads once per file.
  const Target& of(const std::string& module_name, const std::string& importing, const std::string& dir, int level) {
    // The unit separator keeps the key's parts from running together: folder "pkg" with level 10
    // and folder "pkg1" with level 0 would otherwise both begin "pkg10".
    std::string key = dir;
    key += '\x1f';
    key += std::to_string(level);
    key += '\x1f';
    key += module_name;
    auto it = known_.find(key);
    if (it != known_.end()) return it->second;
    Target t;
    t.file = extraction::resolve_python_module_path(module_name, importing, root_, level);
    // Only an `__init__.py` gives a package folder here; a plain module file has no submodules, so
    // `package_dir` stays empty. Without a file the name may still be a namespace package, which
    // has a folder but nothing to import symbols from.
    if (t.file) {
      if (support::path_name(*t.file) == "__init__.py") t.package_dir = support::path_parent(*t.file);
    } else {
      t.package_dir = extraction::resolve_python_namespace_dir(module_name, importing, root_, level);
    }
    // References to `unordered_map` elements survive rehashing, so the result stays valid while
    // further modules are added.
    return known_.emplace(std::move(key), std::move(t)).first->second;
  }

 private:
  const std::string& root_;
  std::unordered_map<std::string, Target> known_;
};

// A text of facts the pass owns is moved out of them, one of a record it only reads is copied.
std::string text_out(Json& array, std::size_t i) { return std::move(array.at(i).get_ref<std::string&>()); }
std::string text_out(const Json& array, std::size_t i) { return text_at(array, i); }

// `Raw` is `Json` or `const Json`. The calls' texts are moved or copied accordingly through the
// `text_out` overloads, while the imports are read through a const reference and copied in both
// cases.
template <class Raw>
void resolve_python_facts(const std::string& path, Raw& raw, PythonModuleTargets& modules,
                          SymbolResolutionFacts& facts, std::vector<SymbolUseFact>& calls) {
  const bool is_init = support::path_name(path) == "__init__.py";
  const Json& from_imports = raw.at("from_imports");
  // The folder is needed only inside the import loop, so a file without `from` imports skips the
  // path work.
  const std::string dir = from_imports.empty() ? std::string() : support::path_parent(path);
  for (const Json& st : from_imports) {
    const int line = int_at(st, 0);
    const std::string& module_name = text_at(st, 1);
    const int level = int_at(st, 2);
    const Json& names = st.at(3);
    const PythonModuleTargets::Target& found = modules.of(module_name, path, dir, level);
    const std::optional<std::string>& target = found.file;
    const std::optional<std::string>& package_dir = found.package_dir;
    if (!target && !package_dir) continue;
    for (std::size_t k = 0; k + 1 < names.size(); k += 2) {
      const std::string& imported = text_at(names, k);
      const std::string& local = text_at(names, k + 1);
      if (package_dir) {
        // For `from pkg import util` this tries pkg/util.py and then pkg/util/__init__.py. If
        // either exists the name is recorded as a module import and not as a symbol, even when the
        // package file itself was found.
        std::string sub = support::path_join(*package_dir, imported + ".py");
        if (!extraction::detail::fs_is_file(sub)) sub = support::path_join(*package_dir, imported + "/__init__.py");
        if (extraction::detail::fs_is_file(sub)) {
          facts.module_imports.push_back({path, sub, line, local});
          continue;
        }
      }
      // A namespace package has no file that could define the name, so a name that is no submodule
      // either is dropped.
      if (!target) continue;
      facts.imports.push_back({path, local, *target, imported, line});
      // A name imported into an `__init__.py` can be imported from the package in turn, so it is
      // recorded as an export too, under its local name.
      if (is_init) facts.exports.push_back({path, local, line, std::nullopt, *target, imported, false});
    }
  }
  for (auto& c : raw.at("calls")) calls.push_back({path, text_out(c, 0), text_out(c, 1), "calls", "call", int_at(c, 2)});
}

// The lengths of every list, and the lists cut back to them: a file whose facts
// fail part way is appended in place and then leaves nothing behind.
using Lengths = std::array<std::size_t, 8>;
// The order of these lengths is a contract with `cut_back`, which reads them by index. A new fact
// list needs an entry in both, and in `merge`, with the array size raised.
Lengths lengths_of(const SymbolResolutionFacts& f) {
  return {f.declarations.size(), f.imports.size(), f.aliases.size(), f.exports.size(),
          f.star_exports.size(), f.namespace_exports.size(), f.uses.size(), f.module_imports.size()};
}
template <class T>
void cut(std::vector<T>& list, std::size_t n) {
  // Erasing the tail asks less of the fact types than `resize`, which would require them to be
  // default constructible. `n` must not exceed the present size.
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(n), list.end());
}
void cut_back(SymbolResolutionFacts& f, const Lengths& n) {
  cut(f.declarations, n[0]);
  cut(f.imports, n[1]);
  cut(f.aliases, n[2]);
  cut(f.exports, n[3]);
  cut(f.star_exports, n[4]);
  cut(f.namespace_exports, n[5]);
  cut(f.uses, n[6]);
  cut(f.module_imports, n[7]);
}

// `fill` run on the lists as they are, each cut back to its length before it
// when `fill` throws.
template <std::size_t N, class Fill>
void append_or_nothing(const std::array<SymbolResolutionFacts*, N>& lists, Fill fill) {
  // `lists` must name every object `fill` may append to, or facts of a failed file would remain in
  // the one left out. The lengths are a sufficient record because `fill` only appends and does not
  // alter earlier elements.
  std::array<Lengths, N> before;
  for (std::size_t i = 0; i < N; ++i) before[i] = lengths_of(*lists[i]);
  try {
    fill();
  } catch (...) {
    for (std::size_t i = 0; i < N; ++i) cut_back(*lists[i], before[i]);
    // Rethrown after the cut so that the walk over the inputs, not this guard, decides to go on
    // with the next file.
    throw;
  }
}

// Every list of `from` appended to `to`'s.
void merge(SymbolResolutionFacts& to, SymbolResolutionFacts& from) {
  move_into(to.declarations, from.declarations);
  move_into(to.imports, from.imports);
  move_into(to.aliases, from.aliases);
  move_into(to.exports, from.exports);
  move_into(to.star_exports, from.star_exports);
  move_into(to.namespace_exports, from.namespace_exports);
  move_into(to.uses, from.uses);
  move_into(to.module_imports, from.module_imports);
}

// `body` on the raw facts of each input that `is_input` selects, in input order:
// those its record carries, else those of the file read here (null when there
// are none). Records that are not const give their facts up as they are read,
// so the facts never stand in memory twice. A file whose facts cannot be read
// through contributes nothing: `body` leaves no fact of it behind when it throws.
template <class Records, class Body>
void each_input(const std::vector<std::string>& paths, Records* records, bool (*is_input)(const std::string&),
                Json (*read)(const std::string&), Body body) {
  // `records` is indexed with the position in `paths`, so a non-null vector must be parallel to
  // it. Null means the facts of each selected file are read from disk.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    if (!is_input(path)) continue;
    // The `try` sits inside the loop, so whatever is thrown while reading or resolving one file
    // ends that file alone.
    try {
      // Declared ahead of the branches because `raw` may point at it until `body` returns.
      Json taken;
      // Facts taken or read here are the pass's own: their texts may be moved out.
      std::conditional_t<std::is_const_v<Records>, const Json*, Json*> raw = nullptr;
      if (records) {
        auto& extra = (*records)[i].extra;
        auto it = extra.find(extraction::SYMBOL_FACTS_KEY);
        // Facts that are present but not an object count as absent, and the file is read instead.
        if (it != extra.end() && it->is_object()) {
          // Chosen at compile time, since moving from and erasing in a const record would not
          // compile.
          if constexpr (std::is_const_v<Records>) {
            raw = &*it;
          } else {
            taken = std::move(*it);
            // The entry goes before `body` runs, so the record no longer holds these facts even if
            // resolving them throws.
            extra.erase(it);
            raw = &taken;
          }
        }
      }
      if (raw == nullptr) {
        taken = read(path);
        raw = &taken;
      }
      if (raw->is_object()) body(path, *raw);
    } catch (...) {
    }
  }
}

// Every file's calls come before every file's class members, as four walks in order would give them.
template <class Records>
void collect_js(const std::vector<std::string>& paths, Records* records, SymbolResolutionFacts& facts) {
  JsTargets targets;
  // Two scratch fact sets, of which just the `uses` lists are filled. Whole sets are used so that
  // the same length guard can cover them together with `facts`.
  SymbolResolutionFacts calls, members;
  each_input(paths, records, extraction::is_js_fact_input, extraction::read_js_symbol_facts,
             [&](const std::string& path, const Json& raw) {
               append_or_nothing<3>({&facts, &calls, &members},
                                    [&] { resolve_js_facts(path, raw, targets, facts, calls.uses, members.uses); });
             });
  // Calls are merged before members; swapping these lines would change the order of uses that
  // readers of `facts` see.
  merge(facts, calls);
  merge(facts, members);
}

template <class Records>
void collect_python(const std::vector<std::string>& paths, Records* records, const std::string& root,
                    SymbolResolutionFacts& facts) {
  SymbolResolutionFacts calls;
  PythonModuleTargets modules(root);
  each_input(paths, records, extraction::is_python_fact_input, extraction::read_python_symbol_facts,
             [&](const std::string& path, auto& raw) {
               // The generic `raw` parameter keeps the constness of what the walk passes, and that
               // selects between moving and copying the call texts.
               append_or_nothing<2>({&facts, &calls}, [&] { resolve_python_facts(path, raw, modules, facts, calls.uses); });
             });
  merge(facts, calls);
}

}  // namespace

namespace detail {

std::string js_grammar_for(const std::string& path, const std::string& vue_lang) {
  return extraction::js_fact_grammar(path, vue_lang);
}

// The views refer to string literals, so they stay valid for the whole program. The word lists are
// static locals declared before `table`, whose initialiser reads them, and that order must be
// kept.
const std::vector<CollectorVocabulary>& collector_vocabulary() {
  static const std::vector<std::string_view> js_types = {
      "export_statement", "import_statement", "lexical_declaration", "variable_declaration", "variable_declarator",
      "import_specifier", "export_specifier", "export_clause", "namespace_export", "identifier", "import_clause",
      "string", "*", "default", "class_declaration", "function_declaration", "arrow_function", "call_expression",
      "class_heritage", "method_definition"};
  static const std::vector<std::string_view> ts_extra = {
      "abstract_class_declaration", "interface_declaration", "type_alias_declaration", "type_identifier",
      "type", "extends_clause", "implements_clause", "extends_type_clause", "generic_type", "nested_type_identifier",
      "type_arguments", "type_annotation", "method_signature", "abstract_method_signature", "required_parameter",
      "optional_parameter", "public_field_definition", "property_signature"};
  static const std::vector<std::string_view> js_fields = {"source", "name", "alias", "value", "declaration",
                                                          "body", "function"};
  static const std::vector<std::string_view> ts_fields = {"parameters", "return_type", "type"};
  static const std::vector<CollectorVocabulary> table = [] {
    // The two TypeScript grammars get the JavaScript words plus their own, so a word added to
    // `js_types` reaches all three entries.
    std::vector<std::string_view> ts_types = js_types;
    ts_types.insert(ts_types.end(), ts_extra.begin(), ts_extra.end());
    std::vector<std::string_view> all_fields = js_fields;
    all_fields.insert(all_fields.end(), ts_fields.begin(), ts_fields.end());
    return std::vector<CollectorVocabulary>{
        {"javascript", js_types, js_fields},
        {"typescript", ts_types, all_fields},
        {"tsx", ts_types, all_fields},
        {"python",
         {"import_from_statement", "relative_import", "dotted_name", "aliased_import", "import", "function_definition",
          "call", "identifier"},
         {"name", "alias", "body", "function"}},
    };
  }();
  return table;
}

}  // namespace detail

void collect_js_symbol_resolution_facts(const std::vector<std::string>& paths, SymbolResolutionFacts& facts) {
  // `nullptr` gives the compiler nothing to deduce `Records` from, hence the explicit type.
  collect_js<const std::vector<FileRecord>>(paths, nullptr, facts);
}

void collect_python_symbol_resolution_facts(const std::vector<std::string>& paths, const std::string& root,
                                            SymbolResolutionFacts& facts) {
  collect_python<const std::vector<FileRecord>>(paths, nullptr, root, facts);
}

void collect_symbol_resolution_facts(const std::vector<std::string>& paths, const std::vector<FileRecord>& records,
                                     const std::string& root, SymbolResolutionFacts& facts) {
  // Records that do not match the paths in number cannot be paired by index, so they are ignored
  // and every selected file is read.
  const std::vector<FileRecord>* by_input = records.size() == paths.size() ? &records : nullptr;
  collect_js(paths, by_input, facts);
  collect_python(paths, by_input, root, facts);
}

void take_symbol_resolution_facts(const std::vector<std::string>& paths, std::vector<FileRecord>& records,
                                  const std::string& root, SymbolResolutionFacts& facts) {
  // The pointer to a non-const vector is what selects the moving branch of the walk; the calls are
  // otherwise the same as in the copying function.
  std::vector<FileRecord>* by_input = records.size() == paths.size() ? &records : nullptr;
  collect_js(paths, by_input, facts);
  collect_python(paths, by_input, root, facts);
}

}  // namespace kelvora::resolution
