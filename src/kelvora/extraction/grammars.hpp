#pragma once
// The one place that names a grammar: language name to its tree-sitter language.
#include <string>
#include <string_view>
#include <vector>

struct TSLanguage;

namespace kelvora::extraction {

struct GrammarInfo {
  std::string_view name;  // registry key, e.g. "python", "tsx", "ocaml_interface"
  const TSLanguage* (*entry)();
  bool optional;          // an optional language may be absent without harm
};

// Every grammar linked into this build, in a fixed order.
const std::vector<GrammarInfo>& grammar_table();
// The language for a registry name, or nullptr when no such grammar is linked.
const TSLanguage* grammar(std::string_view name);
bool has_grammar(std::string_view name);

// Tests: make a linked grammar answer as not linked (absent = true) or restore it.
void set_grammar_absent_for_tests(std::string_view name, bool absent);
// Tests: make the runtime refuse a grammar as if its version did not fit.
// Extractors that load grammars themselves ask this before setting the language.
void set_grammar_refused_for_tests(std::string_view name, bool refused);
bool grammar_refused_for_tests(std::string_view name);

// Oldest language interface version extraction accepts.
inline constexpr unsigned MIN_LANGUAGE_VERSION = 14;

}  // namespace kelvora::extraction
