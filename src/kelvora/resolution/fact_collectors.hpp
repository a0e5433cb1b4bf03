#pragma once
// The collectors of symbol-resolution facts. Each JavaScript-family and Python
// input's facts come from its per-file record, where its extractor left them
// (extraction/symbol_scan.hpp), or, for a record without them, from the file
// read and parsed here. Module specifiers and module names are resolved against
// the files as they are now. A file that cannot be read or parsed contributes
// nothing and raises nothing.
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/extraction/records.hpp"
#include "kelvora/resolution/symbol_facts.hpp"

namespace kelvora::resolution {

// Inputs whose suffix is one of the ten JavaScript-family suffixes, in input order.
void collect_js_symbol_resolution_facts(const std::vector<std::string>& paths, SymbolResolutionFacts& facts);
// Inputs with the suffix ".py", in input order.
void collect_python_symbol_resolution_facts(const std::vector<std::string>& paths, const std::string& root,
                                            SymbolResolutionFacts& facts);
// Both, in that order, each input's facts taken from `records` (parallel to
// `paths`) when its record carries them.
void collect_symbol_resolution_facts(const std::vector<std::string>& paths,
                                     const std::vector<extraction::FileRecord>& records, const std::string& root,
                                     SymbolResolutionFacts& facts);
// The same, moving each record's facts out of it as they are read: the records
// hold none afterwards, and the facts never stand in memory twice.
void take_symbol_resolution_facts(const std::vector<std::string>& paths,
                                  std::vector<extraction::FileRecord>& records, const std::string& root,
                                  SymbolResolutionFacts& facts);

namespace detail {
// The grammar a JavaScript-family file is parsed with ("tsx", "typescript" or
// "javascript"); a Vue component's declared script language decides for ".vue".
std::string js_grammar_for(const std::string& path, const std::string& vue_lang);

// Node types and fields the collectors read, per grammar, for the grammar check.
struct CollectorVocabulary {
  std::string_view grammar;
  std::vector<std::string_view> types;
  std::vector<std::string_view> fields;
};
const std::vector<CollectorVocabulary>& collector_vocabulary();
}  // namespace detail

}  // namespace kelvora::resolution
