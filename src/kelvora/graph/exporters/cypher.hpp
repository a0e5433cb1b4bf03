#pragma once
// The Cypher import script and the names that Cypher statements give nodes and
// relations. Values go into quoted literals; labels and relation types, which
// the script cannot quote, are cut down to identifier characters.
#include <string>
#include <string_view>

#include "kelvora/graph/graph.hpp"

namespace kelvora::graph::exporters {

// Writes the script (lines joined by line feeds, no final one) in place.
void to_cypher(const KnowledgeGraph& G, const std::string& output_path);

// The script's text, as to_cypher writes it.
std::string cypher_script(const KnowledgeGraph& G);

namespace detail {

// The inside of a single-quoted literal: characters below U+0020 other than tab
// dropped, backslash doubled, single quote escaped.
std::string cypher_escape(std::string_view text);
// Only A-Z, a-z, 0-9 and "_" kept; `fallback` when that is empty or starts otherwise
// than with a letter.
std::string cypher_label(std::string_view raw, std::string_view fallback);
// First character upper-cased, the rest lower-cased.
std::string capitalize(std::string_view text);

}  // namespace detail

}  // namespace kelvora::graph::exporters
