/*
 * Keeps the table of public names as compile-time data and answers exact-name lookups in it by
 * binary search. Both accessors hand out views of the same constant array, so results stay valid
 * for the whole run and need no lock or set-up.
 */
#include "kelvora/foundation/public_names.hpp"

#include <algorithm>

namespace kelvora::foundation {

namespace {

// Sorted by name. `to_wiki` stays: asking for it must fail as a missing module.
constexpr PublicName PUBLIC_NAMES[] = {
    {"build_from_json", "build", "graph::build_from_json"},
    {"cluster", "cluster", "graph::cluster"},
    {"cohesion_score", "cluster", "graph::cohesion_score"},
    {"collect_files", "extract", "extraction::collect_files"},
    {"extract", "extract", "extraction::extract"},
    {"generate", "report", "graph::generate"},
    {"god_nodes", "analyze", "graph::god_nodes"},
    {"reflect", "reflect", "semantic::reflect"},
    {"save_query_result", "ingest", "semantic::save_query_result"},
    {"score_all", "cluster", "graph::score_all"},
    {"suggest_questions", "analyze", "graph::suggest_questions"},
    {"surprising_connections", "analyze", "graph::surprising_connections"},
    {"to_canvas", "export", "graph::exporters::to_canvas"},
    {"to_html", "export", "graph::exporters::to_html"},
    {"to_json", "export", "graph::to_json"},
    {"to_svg", "export", "graph::exporters::to_svg"},
    {"to_wiki", "wiki", ""},
};

}  // namespace

std::span<const PublicName> public_names() { return PUBLIC_NAMES; }

const PublicName* find_public_name(std::string_view name) {
  // The search relies on the table being sorted: an entry out of order could be missed although it
  // is there. For "extra" it stops at "extract", so the name is compared once more below; for
  // "to_xml" it runs to the end.
  const auto it = std::lower_bound(std::begin(PUBLIC_NAMES), std::end(PUBLIC_NAMES), name,
                                   [](const PublicName& e, std::string_view n) { return e.name < n; });
  return it != std::end(PUBLIC_NAMES) && it->name == name ? &*it : nullptr;
}

}  // namespace kelvora::foundation
