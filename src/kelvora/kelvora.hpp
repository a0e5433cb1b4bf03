#pragma once
// The package's public names: include this one header and call `kelvora::cluster`,
// `kelvora::to_json`, ... without knowing which module holds each. Every name is the
// module's own function (a using-declaration), so signatures and defaults are theirs.
// `kelvora::public_function` gives the same names when they arrive as text.
#include "kelvora/extraction/collect.hpp"
#include "kelvora/extraction/extract.hpp"
#include "kelvora/graph/analyze.hpp"
#include "kelvora/graph/build.hpp"
#include "kelvora/graph/cluster.hpp"
#include "kelvora/graph/export.hpp"
#include "kelvora/graph/exporters/html.hpp"
#include "kelvora/graph/exporters/obsidian.hpp"
#include "kelvora/graph/exporters/svg.hpp"
#include "kelvora/graph/graph.hpp"
#include "kelvora/graph/questions.hpp"
#include "kelvora/graph/report.hpp"
#include "kelvora/public_lookup.hpp"
#include "kelvora/semantic/memory.hpp"

namespace kelvora {

// extract
using extraction::collect_files;
using extraction::extract;
// build
using graph::build_from_json;
// cluster
using graph::cluster;
using graph::cohesion_score;
using graph::score_all;
// analyze
using graph::god_nodes;
using graph::suggest_questions;
using graph::surprising_connections;
// report
using graph::generate;
// export; `to_html` is the interactive page's exporter
using graph::to_json;
using graph::exporters::to_canvas;
using graph::exporters::to_html;
using graph::exporters::to_svg;
// reflect, ingest
using semantic::reflect;
using semantic::save_query_result;

}  // namespace kelvora
