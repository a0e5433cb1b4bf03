/*
 * Maps a registry name to a tree-sitter language through one fixed table of names, entry functions
 * and optional flags. A lookup first asks the set of names that tests have marked absent, then
 * scans the table and calls the entry function of the match, so a language is fetched on request
 * and not when the table is built. A second set, of names marked refused, does not change a
 * lookup; it is there to be asked separately. Both sets last for the whole process, each behind
 * its own mutex.
 */
#include "kelvora/extraction/grammars.hpp"

#include <tree_sitter/api.h>

#include <mutex>
#include <set>
#include <string>

extern "C" {
// C linkage keeps these names unmangled, so that the linker finds the entry functions under
// exactly these symbols.
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_kotlin(void);
const TSLanguage* tree_sitter_scala(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_php_only(void);
const TSLanguage* tree_sitter_lua(void);
const TSLanguage* tree_sitter_swift(void);
const TSLanguage* tree_sitter_bash(void);
const TSLanguage* tree_sitter_elixir(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_json(void);
const TSLanguage* tree_sitter_julia(void);
const TSLanguage* tree_sitter_objc(void);
const TSLanguage* tree_sitter_powershell(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_verilog(void);
const TSLanguage* tree_sitter_zig(void);
const TSLanguage* tree_sitter_groovy(void);
const TSLanguage* tree_sitter_commonlisp(void);
const TSLanguage* tree_sitter_ocaml(void);
const TSLanguage* tree_sitter_ocaml_interface(void);
const TSLanguage* tree_sitter_pascal(void);
const TSLanguage* tree_sitter_sql(void);
const TSLanguage* tree_sitter_hcl(void);
}

namespace kelvora::extraction {

const std::vector<GrammarInfo>& grammar_table() {
  // Built once, on first use, and never changed, so the returned reference stays valid and can be
  // read without a lock. A new grammar needs a declaration above and a row here.
  static const std::vector<GrammarInfo> table = {
      {"python", tree_sitter_python, false},
      {"javascript", tree_sitter_javascript, false},
      {"typescript", tree_sitter_typescript, false},
      {"tsx", tree_sitter_tsx, false},
      {"java", tree_sitter_java, false},
      {"c", tree_sitter_c, false},
      {"cpp", tree_sitter_cpp, false},
      {"ruby", tree_sitter_ruby, false},
      {"c_sharp", tree_sitter_c_sharp, false},
      {"kotlin", tree_sitter_kotlin, false},
      {"scala", tree_sitter_scala, false},
      {"php", tree_sitter_php, false},
      {"php_only", tree_sitter_php_only, false},
      {"lua", tree_sitter_lua, false},
      {"swift", tree_sitter_swift, false},
      {"bash", tree_sitter_bash, false},
      {"elixir", tree_sitter_elixir, false},
      {"go", tree_sitter_go, false},
      {"json", tree_sitter_json, false},
      {"julia", tree_sitter_julia, false},
      {"objc", tree_sitter_objc, false},
      {"powershell", tree_sitter_powershell, false},
      {"rust", tree_sitter_rust, false},
      {"verilog", tree_sitter_verilog, false},
      {"zig", tree_sitter_zig, false},
      {"groovy", tree_sitter_groovy, true},
      {"commonlisp", tree_sitter_commonlisp, true},
      {"ocaml", tree_sitter_ocaml, true},
      {"ocaml_interface", tree_sitter_ocaml_interface, true},
      {"pascal", tree_sitter_pascal, true},
      {"sql", tree_sitter_sql, true},
      {"hcl", tree_sitter_hcl, true},
  };
  return table;
}

namespace {
// Grammar names a test has switched, one set per switch.
class NamesForTests {
 public:
  // Repeating a switch does no harm: emplace ignores a name already in the set, and switching off
  // a name that is not there skips the erase. One "off" therefore undoes several "on".
  void set(std::string_view name, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on)
      names_.emplace(name);
    else if (auto it = names_.find(name); it != names_.end())
      names_.erase(it);
  }
  bool has(std::string_view name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return !names_.empty() && names_.count(name) > 0;
  }

 private:
  std::mutex mutex_;
  // The transparent std::less<> lets find and count compare a string_view directly, without
  // building a std::string.
  std::set<std::string, std::less<>> names_;
};
NamesForTests& absent_for_tests() {
  static NamesForTests names;
  return names;
}
NamesForTests& refused_for_tests() {
  static NamesForTests names;
  return names;
}
}  // namespace

void set_grammar_absent_for_tests(std::string_view name, bool absent) { absent_for_tests().set(name, absent); }
void set_grammar_refused_for_tests(std::string_view name, bool refused) { refused_for_tests().set(name, refused); }
bool grammar_refused_for_tests(std::string_view name) { return refused_for_tests().has(name); }

const TSLanguage* grammar(std::string_view name) {
  // Asked before the table, so has_grammar, which comes through here, reports the name as missing
  // too, while grammar_table still lists it.
  if (absent_for_tests().has(name)) return nullptr;
  for (const auto& g : grammar_table()) {
    if (g.name == name) return g.entry();
  }
  return nullptr;
}

bool has_grammar(std::string_view name) { return grammar(name) != nullptr; }

}  // namespace kelvora::extraction
