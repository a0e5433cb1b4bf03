#pragma once
// GraphML for graph editors and network-analysis tools: each node carries its
// community; private "_" attributes stay behind; every text is made XML-safe.
#include <string>
#include <string_view>

#include "kelvora/graph/cluster.hpp"
#include "kelvora/graph/graph.hpp"

namespace kelvora::graph::exporters {

// Writes "{output_path}.tmp" beside the target and renames it over the target;
// on failure the temporary file is removed and the error passed on.
void to_graphml(const KnowledgeGraph& G, const CommunityMap& communities, const std::string& output_path);

namespace detail {

// Removes U+0000-U+0008, U+000B, U+000C and U+000E-U+001F.
std::string strip_xml_illegal(std::string_view text);

}  // namespace detail

}  // namespace kelvora::graph::exporters
