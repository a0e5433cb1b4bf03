/*
 * Turns a knowledge graph into one HTML page that draws it with vis-network, beside a sidebar for
 * search, node details and community toggles. to_html compares the node count with a limit, builds
 * JSON records for nodes, edges and legend, and writes them as global variables ahead of the
 * scripts that read them. Above a limit given by the caller, aggregated_view builds a smaller
 * graph with one node per community and passes it back through to_html. Styles, markup and scripts
 * share element ids, and the records share field names with the scripts, so a rename must reach
 * all of them.
 */
#include "kelvora/graph/exporters/html.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "kelvora/foundation/paths.hpp"
#include "kelvora/foundation/security.hpp"
#include "kelvora/graph/exporters/base.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/graph/semantic_service.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::graph::exporters {

namespace fs = std::filesystem;

namespace detail {

// Reads the limit from the environment at each call. An unset variable or text that is no whole
// number gives MAX_NODES_FOR_VIZ instead of an error, so a typing mistake falls back silently.
long long viz_node_limit() {
  const char* raw = std::getenv("KELVORA_VIZ_NODE_LIMIT");
  if (!raw) return MAX_NODES_FOR_VIZ;
  const std::string text = support::strip(raw);
  // An optional sign, then digits with single underscores between them.
  std::size_t i = 0;
  // The sign is consumed here, so the loop below sees digits and underscores only. A "+" moves the
  // index on and leaves the value positive.
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Blank text or a lone sign has no digits to read and takes the default.
  if (i >= text.size()) return MAX_NODES_FOR_VIZ;
  long long value = 0;
  bool last_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (value > (1LL << 60)) return negative ? -(1LL << 60) : (1LL << 60);
      value = value * 10 + (c - '0');
      last_digit = true;
    } else if (c == '_' && last_digit && i + 1 < text.size()) {
      // An underscore needs a digit before it and some character after it: "5_000" reads as 5000,
      // while "_5", "5_" and "5__0" give the default.
      last_digit = false;
    } else {
      return MAX_NODES_FOR_VIZ;
    }
  }
  if (!last_digit) return MAX_NODES_FOR_VIZ;
  // A negative limit is returned as it is. to_html then finds even an empty graph above it, and 0
  // lets only an empty graph through.
  return negative ? -value : value;
}

// Picks a short label for the page title in three steps: the path from the output folder on, else
// the path relative to the working directory, else the last path part. For
// "/home/u/proj/kelvora-out/graph.html" the first step gives "kelvora-out/graph.html", so the
// folders above it stay out of the page.
std::string html_document_title(const std::string& output_path) {
  std::string path = support::replace_all(output_path, "\\", "/");
  const auto is_drive = [](std::string_view s) {
    return s.size() == 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
  };
  // Cuts a drive prefix, so "C:/a/b" goes on as "/a/b". The drive test wants exactly two
  // characters, a letter and a colon.
  if (path.size() >= 3 && is_drive(std::string_view(path).substr(0, 2)) && path[2] == '/') path = path.substr(2);
  std::vector<std::string> parts;
  for (const std::string& part : support::split(path, "/")) {
    if (!part.empty()) parts.push_back(part);
  }
  // Catches a drive that the cut above did not, as in "/C:/a", where the drive only shows as the
  // first part once the leading slash is gone.
  if (!parts.empty() && is_drive(parts[0])) parts.erase(parts.begin());
  std::string label;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The first match from the left wins, so an output folder nested in another keeps the outer
    // one in the label. The prefix test also accepts longer names such as "kelvora-out-old".
    if (parts[i] == foundation::KELVORA_OUT_NAME() || support::starts_with(parts[i], "kelvora-out")) {
      label = support::join(std::vector<std::string>(parts.begin() + static_cast<long>(i), parts.end()), "/");
      break;
    }
  }
  if (label.empty()) {
    std::error_code ec;
    const fs::path cwd = fs::canonical(fs::current_path(ec), ec);
    // The weak form resolves the part of the path that exists and keeps the rest as written, since
    // the page may not have been written yet. It starts from the path as given, not from the copy
    // with changed slashes.
    const fs::path resolved = fs::weakly_canonical(fs::absolute(output_path, ec), ec);
    if (!ec) {
      const fs::path rel = resolved.lexically_relative(cwd);
      // A relative path that begins with ".." lies outside the working directory, and "." is that
      // directory itself. Neither makes a useful label, so both fall through to the last path
      // part.
      if (!rel.empty() && *rel.begin() != ".." && rel != ".") label = rel.generic_string();
    }
  }
  if (label.empty()) label = parts.empty() ? "graph.html" : parts.back();
  // Escaped here because to_html puts the result straight between the title tags.
  return html_escape(foundation::sanitize_label(label));
}

// Keeps a "</script>" inside a label from ending the script element early. In JSON "</" can only
// occur within a string, where "\/" means a plain slash, so the script reads the same value as
// before.
std::string js_safe(const Json& value) { return support::replace_all(support::dump_json(value), "</", "<\\/"); }

// The search results start with display none and the script switches them on and off. The dimmed,
// legend-item, search-item and neighbor-link classes belong to elements that the script creates,
// so they do not appear in the markup of to_html.
std::string html_styles() {
  // A raw literal, so the quotes and the backslash of the check mark's content reach the page
  // unchanged.
  return R"CSS(<style>
* { box-sizing: border-box; margin: 0; padding: 0; }
html, body { height: 100%; overflow: hidden; }
body { background: #0f0f1a; color: #e0e0e0; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif; display: flex; }
#graph { flex: 1; height: 100vh; min-width: 0; }
#sidebar { width: 280px; height: 100vh; background: #1a1a2e; border-left: 1px solid #2a2a4e; display: flex; flex-direction: column; overflow: hidden; }
#search-wrap { padding: 12px; border-bottom: 1px solid #2a2a4e; position: relative; }
#search { width: 100%; background: #0f0f1a; border: 1px solid #3a3a5e; color: #e0e0e0; padding: 7px 10px; border-radius: 6px; font-size: 13px; outline: none; }
#search:focus { border-color: #4E79A7; }
#search-results { max-height: 140px; overflow-y: auto; display: none; margin-top: 6px; }
.search-item { font-size: 12px; padding: 4px 8px; cursor: pointer; border-left: 3px solid transparent; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.search-item:hover { background: #2a2a4e; }
#info-panel { padding: 12px; border-bottom: 1px solid #2a2a4e; min-height: 140px; }
#info-panel h3, #legend-wrap h3 { font-size: 13px; color: #aaa; text-transform: uppercase; letter-spacing: 0.05em; margin-bottom: 8px; }
#info-content { font-size: 13px; color: #ccc; line-height: 1.5; }
#info-content .empty { color: #555; font-style: italic; }
#info-content .node-title { font-weight: bold; color: #e0e0e0; margin-bottom: 4px; word-break: break-word; }
.neighbors-head { font-size: 11px; color: #aaa; margin-top: 8px; }
.neighbors { max-height: 160px; overflow-y: auto; margin-top: 4px; }
.neighbor-link { font-size: 12px; padding: 2px 6px; margin: 2px 0; border-left: 3px solid #555; cursor: pointer; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.neighbor-link:hover { background: #2a2a4e; }
#legend-wrap { padding: 12px; flex: 1; overflow-y: auto; }
#legend-controls { display: flex; align-items: center; gap: 6px; font-size: 12px; margin-bottom: 6px; cursor: pointer; }
.legend-item { display: flex; align-items: center; gap: 6px; padding: 3px 0; font-size: 12px; cursor: pointer; }
.legend-item.dimmed { opacity: 0.35; }
.legend-dot { width: 12px; height: 12px; border-radius: 50%; flex-shrink: 0; }
.legend-label { flex: 1; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.legend-count { font-size: 11px; color: #666; }
input[type=checkbox] { appearance: none; -webkit-appearance: none; width: 14px; height: 14px; border: 1px solid #3a3a5e; border-radius: 3px; background: #0f0f1a; position: relative; cursor: pointer; flex-shrink: 0; }
input[type=checkbox]:checked { background: #4E79A7; border-color: #4E79A7; }
input[type=checkbox]:checked::after { content: "\2713"; color: #ffffff; font-size: 11px; position: absolute; left: 2px; top: -1px; }
input[type=checkbox]:indeterminate { background: #4E79A7; border-color: #4E79A7; }
input[type=checkbox]:indeterminate::after { content: ""; position: absolute; left: 3px; top: 5px; width: 6px; height: 2px; background: #ffffff; }
#stats { padding: 8px 12px; border-top: 1px solid #2a2a4e; font-size: 11px; color: #555; }
</style>)CSS";
}

// Needs the vis library, the data variables and the sidebar elements to exist when it runs. Only
// the fields named in KEEP reach the vis data set, so a new field of node_records that the info
// panel should show must be added there too. Physics is switched off after the first layout, which
// then stays still. The network is published as window.kelvoraNetwork for hyperedge_script.
std::string html_script() {
  // Node labels arrive unescaped, so showNode escapes each value it puts into markup. Communities
  // are compared with strict equality, which works because nodes and legend rows both carry them
  // as numbers. The hidden set drives the Select All box: checked when it is empty, in between
  // when some rows are hidden, unchecked when all are.
  return R"JS(<script>
(function () {
  function esc(s) {
    return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#x27;');
  }
  var KEEP = ['id', 'label', 'color', 'size', 'font', 'title', 'borderWidth', 'shapeProperties',
              'community', 'community_name', 'source_file', 'file_type', 'degree'];
  var nodes = new vis.DataSet(RAW_NODES.map(function (n) {
    var o = {};
    KEEP.forEach(function (k) { if (n[k] !== undefined) o[k] = n[k]; });
    return o;
  }));
  var edges = new vis.DataSet(RAW_EDGES.map(function (e, i) {
    return { id: i, from: e.from, to: e.to, title: e.title, dashes: e.dashes, width: e.width, color: e.color,
             label: '', arrows: { to: { enabled: true, scaleFactor: 0.5 } } };
  }));
  var container = document.getElementById('graph');
  var network = new vis.Network(container, { nodes: nodes, edges: edges }, {
    physics: {
      enabled: true,
      solver: 'forceAtlas2Based',
      forceAtlas2Based: { gravitationalConstant: -60, centralGravity: 0.005, springLength: 120,
                          springConstant: 0.08, damping: 0.4, avoidOverlap: 0.8 },
      stabilization: { iterations: 200, fit: true }
    },
    interaction: { hover: true, tooltipDelay: 100, hideEdgesOnDrag: true, navigationButtons: false, keyboard: false },
    nodes: { shape: 'dot', borderWidth: 1.5 },
    edges: { smooth: { type: 'continuous', roundness: 0.2 }, selectionWidth: 3 }
  });
  window.kelvoraNetwork = network;
  network.once('stabilizationIterationsDone', function () { network.setOptions({ physics: { enabled: false } }); });

  var info = document.getElementById('info-content');
  function resetPanel() { info.innerHTML = '<span class="empty">Click a node to inspect it</span>'; }
  function showNode(id) {
    var n = nodes.get(id);
    if (!n) return;
    var html = '<div class="node-title">' + esc(n.label) + '</div>' +
      '<div>Type: ' + esc(n.file_type || 'unknown') + '</div>' +
      '<div>Community: ' + esc(n.community_name) + '</div>' +
      '<div>Source: ' + esc(n.source_file || '-') + '</div>' +
      '<div>Degree: ' + esc(n.degree) + '</div>';
    var neighbours = network.getConnectedNodes(id);
    if (neighbours.length) {
      html += '<div class="neighbors-head">Neighbors (' + neighbours.length + ')</div><div class="neighbors">';
      neighbours.forEach(function (nid) {
        var nb = nodes.get(nid);
        var color = nb && nb.color && nb.color.background ? nb.color.background : '#555';
        html += '<div class="neighbor-link" data-node-id="' + esc(nid) + '" style="border-left-color: ' +
          esc(color) + '">' + esc(nb ? nb.label : nid) + '</div>';
      });
      html += '</div>';
    }
    info.innerHTML = html;
  }
  function focusNode(id) {
    network.focus(id, { scale: 1.4, animation: true });
    network.selectNodes([id]);
    showNode(id);
  }
  document.addEventListener('click', function (e) {
    var link = e.target.closest ? e.target.closest('[data-node-id]') : null;
    if (link) focusNode(link.getAttribute('data-node-id'));
  });

  var hovered = null;
  network.on('hoverNode', function (p) { hovered = p.node; container.style.cursor = 'pointer'; });
  network.on('blurNode', function () { hovered = null; container.style.cursor = 'default'; });
  container.addEventListener('click', function () {
    if (hovered !== null) { network.selectNodes([hovered]); showNode(hovered); }
  });
  network.on('click', function (p) {
    if (p.nodes.length) showNode(p.nodes[0]);
    else if (hovered === null) resetPanel();
  });

  var search = document.getElementById('search');
  var results = document.getElementById('search-results');
  function hideResults() { results.style.display = 'none'; }
  search.addEventListener('input', function () {
    var q = search.value.trim().toLowerCase();
    results.innerHTML = '';
    if (!q) { hideResults(); return; }
    var matches = RAW_NODES.filter(function (n) { return String(n.label).toLowerCase().indexOf(q) !== -1; }).slice(0, 20);
    if (!matches.length) { hideResults(); return; }
    matches.forEach(function (n) {
      var row = document.createElement('div');
      row.className = 'search-item';
      // The label is only sanitised: it must arrive as text, never as markup.
      row.textContent = n.label;
      row.style.borderLeftColor = n.color.background;
      row.addEventListener('click', function () {
        network.focus(n.id, { scale: 1.5, animation: true });
        network.selectNodes([n.id]);
        showNode(n.id);
        hideResults();
        search.value = '';
      });
      results.appendChild(row);
    });
    results.style.display = 'block';
  });
  document.addEventListener('click', function (e) {
    if (!results.contains(e.target) && e.target !== search) hideResults();
  });

  var legend = document.getElementById('legend');
  var selectAll = document.getElementById('select-all-cb');
  var rows = new Map();
  var hidden = new Set();
  function showCommunity(cid, visible) {
    nodes.update(RAW_NODES.filter(function (n) { return n.community === cid; })
      .map(function (n) { return { id: n.id, hidden: !visible }; }));
  }
  function syncSelectAll() {
    selectAll.checked = hidden.size === 0;
    selectAll.indeterminate = hidden.size > 0 && hidden.size < rows.size;
  }
  function setCommunity(cid, visible) {
    var r = rows.get(cid);
    r.cb.checked = visible;
    r.row.classList.toggle('dimmed', !visible);
    if (visible) hidden.delete(cid); else hidden.add(cid);
    showCommunity(cid, visible);
    syncSelectAll();
  }
  LEGEND.forEach(function (c) {
    var row = document.createElement('div');
    row.className = 'legend-item';
    row.setAttribute('data-cid', c.cid);
    // The legend label arrives escaped.
    row.innerHTML = '<input type="checkbox" checked><span class="legend-dot" style="background: ' + c.color +
      '"></span><span class="legend-label">' + c.label + '</span><span class="legend-count">' + c.count + '</span>';
    var cb = row.querySelector('input');
    rows.set(c.cid, { row: row, cb: cb });
    cb.addEventListener('change', function () { setCommunity(c.cid, cb.checked); });
    row.addEventListener('click', function (e) {
      if (e.target === cb) return;
      setCommunity(c.cid, !cb.checked);
    });
    legend.appendChild(row);
  });
  selectAll.addEventListener('change', function () {
    var visible = selectAll.checked;
    nodes.update(RAW_NODES.map(function (n) { return { id: n.id, hidden: !visible }; }));
    rows.forEach(function (r, cid) {
      r.cb.checked = visible;
      r.row.classList.toggle('dimmed', !visible);
      if (visible) hidden.delete(cid); else hidden.add(cid);
    });
    syncSelectAll();
  });
})();
</script>)JS";
}

// Must come after html_script, whose network it picks up; without a network or any groups it does
// nothing. The shapes are redrawn after each drawing of the network, so they follow nodes that
// move. Member ids that the network does not hold are dropped, and a group with fewer than two
// left is not drawn.
std::string hyperedge_script() {
  // The hull sorts the distinct points and builds a lower and an upper chain, dropping points that
  // make no left turn. Two points, or points on one line, come back as they are and give a flat
  // shape. Corners are then pushed out from the mean of the members by 1.15: with the mean at x
  // 100, a corner at 200 moves to 215. Saving and restoring the context keeps colours and opacity
  // from leaking into later drawing.
  return R"JS(<script>
(function () {
  var network = window.kelvoraNetwork;
  if (!network || !HYPEREDGES.length) return;
  function cross(o, a, b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }
  function hull(points) {
    var pts = points.slice().sort(function (a, b) { return a.x - b.x || a.y - b.y; });
    pts = pts.filter(function (p, i) { return i === 0 || p.x !== pts[i - 1].x || p.y !== pts[i - 1].y; });
    if (pts.length < 3) return pts;
    var lower = [], upper = [];
    pts.forEach(function (p) {
      while (lower.length >= 2 && cross(lower[lower.length - 2], lower[lower.length - 1], p) <= 0) lower.pop();
      lower.push(p);
    });
    for (var i = pts.length - 1; i >= 0; i--) {
      var p = pts[i];
      while (upper.length >= 2 && cross(upper[upper.length - 2], upper[upper.length - 1], p) <= 0) upper.pop();
      upper.push(p);
    }
    var h = lower.slice(0, -1).concat(upper.slice(0, -1));
    return h.length < 3 ? pts : h;
  }
  network.on('afterDrawing', function (ctx) {
    HYPEREDGES.forEach(function (h) {
      var ids = Array.isArray(h.nodes) ? h.nodes : [];
      var positions = network.getPositions(ids.filter(function (id) { return network.body.data.nodes.get(id); }));
      var points = Object.keys(positions).map(function (k) { return positions[k]; });
      if (points.length < 2) return;
      var cx = 0, cy = 0;
      points.forEach(function (p) { cx += p.x; cy += p.y; });
      cx /= points.length; cy /= points.length;
      var poly = hull(points).map(function (p) { return { x: cx + (p.x - cx) * 1.15, y: cy + (p.y - cy) * 1.15 }; });
      ctx.save();
      ctx.beginPath();
      poly.forEach(function (p, i) { if (i === 0) ctx.moveTo(p.x, p.y); else ctx.lineTo(p.x, p.y); });
      ctx.closePath();
      ctx.globalAlpha = 0.12;
      ctx.fillStyle = '#6366f1';
      ctx.fill();
      ctx.globalAlpha = 0.4;
      ctx.strokeStyle = '#6366f1';
      ctx.lineWidth = 2;
      ctx.stroke();
      ctx.globalAlpha = 0.8;
      ctx.fillStyle = '#4f46e5';
      ctx.font = 'bold 11px sans-serif';
      ctx.textAlign = 'center';
      ctx.fillText(String(h.label || ''), cx, cy - 5);
      ctx.restore();
    });
  });
})();
</script>)JS";
}

}  // namespace detail

namespace {

// Gives 1 for a graph without edges, because node_records divides by it.
std::size_t max_degree(const KnowledgeGraph& G) {
  std::size_t best = 0;
  for (NodeIndex n = 0; n < G.number_of_nodes(); ++n) best = std::max(best, G.degree(n));
  return best == 0 ? 1 : best;
}

// Goes through text so that the number nearest to one decimal is stored and the page stays short:
// 18.5714 becomes 18.6.
double round1(double value) { return std::strtod(fmt::format("{:.1f}", value).c_str(), nullptr); }
// A missing entry or one that is not a number reads "0", so a lesson line can be built from an
// incomplete record. Floats take the project's own formatting, integers their JSON text.
template <class Attrs>

std::string number_text(const Attrs& entry, std::string_view key) {
  const auto it = entry.find(std::string(key));
  if (it == entry.end() || !it->is_number()) return "0";
  if (it->is_number_float()) return support::format_double(it->template get<double>());
  return it->dump();
}
// Absent, null, zero, false and empty values count as false. Text is judged by its length alone,
// so the text "false" counts as true.
template <class Attrs>

bool truthy(const Attrs& entry, std::string_view key) {
  const auto it = entry.find(std::string(key));
  if (it == entry.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->template get<bool>();
  if (it->is_number()) return it->template get<double>() != 0;
  if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
  return false;
}

// The status picks the wording, and each wording reads only the counters it shows. The result is
// plain text; node_records sanitises and escapes it before it goes into the tooltip.
std::string lesson_line(const Json& entry, const std::string& status, bool stale) {
  std::string line;
  if (status == "contested") {
    line = fmt::format("Lesson: contested (useful {} / dead-end {})", number_text(entry, "uses"), number_text(entry, "neg"));
  } else if (status == "preferred") {
    line = fmt::format("Lesson: preferred source ({} useful, score={})", number_text(entry, "uses"),
                       number_text(entry, "score"));
  } else {
    // Any other status, even an empty one, is named as it stands: "tentative" with 2 uses gives
    // "Lesson: tentative (2 useful)".
    line = fmt::format("Lesson: {} ({} useful)", status, number_text(entry, "uses"));
  }
  if (stale) line += " [code changed \xe2\x80\x94 re-verify]";
  return line;
}

// Makes one record per node in index order. Sizes run from 10 to 40 and follow the degree, or the
// community's member count when the options carry such counts, as they do for the aggregated view.
Json node_records(const KnowledgeGraph& G, const NodeCommunity& community, const HtmlOptions& options,
                  const Json& overlay) {
  const std::size_t top = max_degree(G);
  // Starts at 1 so that the division below holds when there are no counts or all are zero.
  long long largest = 1;
  if (options.member_counts) {
    for (const auto& [cid, count] : *options.member_counts) largest = std::max(largest, count);
  }
  Json out = Json::array();
  for (NodeIndex n = 0; n < G.number_of_nodes(); ++n) {
    const std::string& id = G.node_id(n);
    const Record& attrs = G.node_attrs(n);
    const auto c = community.find(id);
    // A node in no community is shown as part of community 0: it takes that colour and is hidden
    // and shown with that legend row.
    const int cid = c == community.end() ? 0 : c->second;
    const std::string color(community_color(cid));
    const std::size_t degree = G.degree(n);
    // Sanitised but not escaped, since the search box matches against it and the script escapes it
    // when building markup.
    const std::string label = foundation::sanitize_label(node_label(G, n));
    double size = 10 + 30.0 * static_cast<double>(degree) / static_cast<double>(top);
    // Nodes below 15 percent of the highest degree get font size 0, which keeps their labels from
    // crowding the picture. With a highest degree of 20, a node of degree 5 has size 17.5 and a
    // label, and one of degree 2 has size 13 and none.
    int font = static_cast<double>(degree) >= 0.15 * static_cast<double>(top) ? 12 : 0;
    if (options.member_counts) {
      const auto m = options.member_counts->find(cid);
      const long long members = m == options.member_counts->end() ? 0 : m->second;
      // A community with 50 members, where the largest has 200, gets size 17.5. Here each label is
      // shown, whatever the degree.
      size = 10 + 30.0 * static_cast<double>(members) / static_cast<double>(largest);
      font = 12;
    }
    // Built apart from the record, whose title stays empty until a possible lesson line has been
    // added.
    std::string title = html_escape(label);
    Json record = {{"id", id},
                   {"label", label},
                   {"color", {{"background", color}, {"border", color}, {"highlight", {{"background", "#ffffff"}, {"border", color}}}}},
                   {"size", round1(size)},
                   {"font", {{"size", font}, {"color", "#ffffff"}}},
                   {"title", ""},
                   {"community", cid},
                   {"community_name", foundation::sanitize_label(community_name(options.community_labels, cid))},
                   {"source_file", foundation::sanitize_label(text_of(attrs, "source_file"))},
                   {"file_type", text_of(attrs, "file_type")},
                   {"degree", degree}};
    const auto lesson = overlay.is_object() ? overlay.find(id) : overlay.end();
    // Lessons are looked up by node id. An overlay that is no object, or an entry that is none,
    // leaves the node as it was.
    if (overlay.is_object() && lesson != overlay.end() && lesson->is_object()) {
      const std::string status = foundation::sanitize_label(text_of(*lesson, "status"));
      const bool stale = truthy(*lesson, "stale");
      record["learning_status"] = status;
      record["learning_stale"] = stale;
      // Only these two statuses change the outline. Others still get the two learning fields and
      // the tooltip line.
      if (status == "preferred" || status == "contested") {
        // Staleness wins over the status: a stale preferred node gets the grey ring, not the green
        // one.
        const std::string ring = stale ? "#9ca3af" : status == "preferred" ? "#22c55e" : "#f59e0b";
        record["color"]["border"] = ring;
        // The highlight colour is set as well, or the ring would turn back to the community colour
        // when the node is selected.
        record["color"]["highlight"]["border"] = ring;
        // Overrides the border width of 1.5 that the script sets for nodes in general.
        record["borderWidth"] = 3;
        if (stale) record["shapeProperties"] = {{"borderDashes", Json::array({4, 4})}};
      }
      title += "\n" + html_escape(foundation::sanitize_label(lesson_line(*lesson, status, stale)));
    }
    record["title"] = title;
    out.push_back(std::move(record));
  }
  return out;
}

// An edge whose confidence is missing or empty counts as "EXTRACTED" and is drawn solid, wider and
// stronger. Any other value, including the "AGGREGATED" of the community view, gives a thin,
// fainter, dashed line.
Json edge_records(const KnowledgeGraph& G) {
  Json out = Json::array();
  for (const EdgeRef& ref : G.edges()) {
    const Record& attrs = G.edge_attrs(ref.edge);
    const std::string relation = text_of(attrs, "relation");
    const std::string confidence = text_or(attrs, "confidence", "EXTRACTED");
    const bool extracted = confidence == "EXTRACTED";
    // The true direction is taken from the "_src" and "_tgt" attributes, since the stored order of
    // the ends need not match it. Each end falls back on its own to the stored node when its
    // attribute is absent or not text.
    const auto end = [&](const char* key, NodeIndex fallback) {
      const auto it = attrs.find(key);
      return it != attrs.end() && it->is_string() ? it->get<std::string>() : G.node_id(fallback);
    };
    // The script draws edges without a label, so the relation is seen in the tooltip, for example
    // "calls [INFERRED]".
    out.push_back({{"from", end("_src", ref.u)},
                   {"to", end("_tgt", ref.v)},
                   {"label", relation},
                   {"title", html_escape(relation + " [" + confidence + "]")},
                   {"dashes", !extracted},
                   {"width", extracted ? 2 : 1},
                   {"color", {{"opacity", extracted ? 0.7 : 0.35}}},
                   {"confidence", confidence}});
  }
  return out;
}

// Rows follow the label map, not the communities: without labels the legend is empty, a community
// without a label gets no row, and a label without a community shows a count of 0.
Json legend_records(const CommunityMap& communities, const HtmlOptions& options) {
  Json out = Json::array();
  if (!options.community_labels) return out;
  for (const auto& [cid, label] : *options.community_labels) {
    long long count = 0;
    // Given counts go first because in the aggregated view each community holds a single node, and
    // its size would read 1.
    if (options.member_counts) {
      const auto m = options.member_counts->find(cid);
      if (m != options.member_counts->end()) count = m->second;
    } else if (const auto it = communities.find(cid); it != communities.end()) {
      count = static_cast<long long>(it->second.size());
    }
    // This label is escaped here, unlike those of the nodes, because the script inserts it as
    // markup.
    out.push_back({{"cid", cid},
                   {"color", std::string(community_color(cid))},
                   {"label", html_escape(foundation::sanitize_label(label))},
                   {"count", count}});
  }
  return out;
}

// Returns false, with no page written, when there are fewer than two communities. Otherwise the
// nested to_html call writes the page, and its counts refer to communities and the links between
// them.
bool aggregated_view(const KnowledgeGraph& G, const CommunityMap& communities, const std::string& output_path,
                     const HtmlOptions& options, long long limit) {
  support::out_line(fmt::format("Graph has {} nodes (above {} limit). Building aggregated community view...",
                                G.number_of_nodes(), limit));
  KnowledgeGraph meta;
  for (const auto& [cid, members] : communities) {
    // The community id in decimal becomes the node id. The edges, groups and single-member
    // communities below rely on the same text form.
    meta.add_node(std::to_string(cid), Json{{"label", community_name(options.community_labels, cid)}});
  }
  const NodeCommunity community = node_communities(communities);
  // The vector keeps the pairs in the order they first occur, and the map finds a pair's place in
  // it. Edges between communities 2 and 5, 5 and 2, then 1 and 2 give (2,5) with 2 and (1,2) with
  // 1.
  std::vector<std::pair<std::pair<int, int>, long long>> pairs;
  std::map<std::pair<int, int>, std::size_t> pair_index;
  for (const EdgeRef& ref : G.edges()) {
    const auto cu = community.find(G.node_id(ref.u));
    const auto cv = community.find(G.node_id(ref.v));
    // Edges inside one community, or with an end in none, are left out of the counts.
    if (cu == community.end() || cv == community.end() || cu->second == cv->second) continue;
    // Puts the smaller id first, so that both directions add to the same pair.
    const std::pair<int, int> key = std::minmax(cu->second, cv->second);
    // For a new pair the size of the vector is the index that the next push fills, so the
    // insertion must come before it.
    const auto [it, fresh] = pair_index.emplace(key, pairs.size());
    if (fresh) pairs.push_back({key, 0});
    ++pairs[it->second].second;
  }
  for (const auto& [key, count] : pairs) {
    meta.add_edge(std::to_string(key.first), std::to_string(key.second),
                  {{"weight", count}, {"relation", fmt::format("{} cross-community edges", count)},
                   {"confidence", "AGGREGATED"}});
  }
  if (meta.number_of_nodes() <= 1) {
    support::out_line("Single community - aggregated view not useful. Skipping graph.html.");
    return false;
  }
  // Groups of nodes become groups of communities, so that the overlay script can still draw them
  // on the smaller graph.
  if (const auto h = G.graph_attrs().find("hyperedges"); h != G.graph_attrs().end() && h->is_array()) {
    Json groups = Json::array();
    for (const Json& edge : *h) {
      if (!edge.is_object()) continue;
      std::vector<std::string> members;
      if (const auto nodes = edge.find("nodes"); nodes != edge.end() && nodes->is_array()) {
        for (const Json& m : *nodes) {
          // Members that are not text are looked up by their JSON text, so the number 7 finds the
          // node "7". Unknown members are skipped.
          const auto c = community.find(m.is_string() ? m.get<std::string>() : m.dump());
          if (c == community.end()) continue;
          const std::string text = std::to_string(c->second);
          // Several members in one community count once, in the order first met.
          if (std::find(members.begin(), members.end(), text) == members.end()) members.push_back(text);
        }
      }
      // A group that lies within one community has no second point to span and is dropped.
      if (members.size() < 2) continue;
      std::string label = text_of(edge, "label");
      // Without a label the relation serves, with "shares_data" shown as "shares data".
      if (label.empty()) label = support::replace_all(text_of(edge, "relation"), "_", " ");
      groups.push_back({{"id", text_of(edge, "id")}, {"label", label}, {"nodes", members}});
    }
    meta.graph_attrs()["hyperedges"] = groups;
  }
  // Each community node is filed under its own community id, so it keeps the colour and legend row
  // that id has in the full view.
  CommunityMap singletons;
  std::map<int, long long> counts;
  for (const auto& [cid, members] : communities) {
    singletons[cid] = {std::to_string(cid)};
    // The real sizes travel separately, as the single-member lists no longer hold them. They set
    // node sizes and legend counts.
    counts[cid] = static_cast<long long>(members.size());
  }
  // The caller's node limit is not carried over. The counts are handed over by address, so they
  // have to live until the nested call returns.
  HtmlOptions inner;
  inner.community_labels = options.community_labels;
  inner.member_counts = &counts;
  if (!to_html(meta, singletons, output_path, inner)) return false;
  support::out_line(fmt::format("graph.html written (aggregated: {} community nodes, {} cross-community edges)",
                                meta.number_of_nodes(), meta.number_of_edges()));
  support::out_line("Tip: run with --obsidian for full node-level detail.");
  return true;
}

}  // namespace

// Returns true once a page is written, and false only when the aggregated view was skipped. A
// graph with exactly as many nodes as the limit is still drawn in full.
bool to_html(const KnowledgeGraph& G, const CommunityMap& communities, const std::string& output_path,
             const HtmlOptions& options) {
  const long long limit = options.node_limit ? *options.node_limit : detail::viz_node_limit();
  if (static_cast<long long>(G.number_of_nodes()) > limit) {
    // A limit passed by the caller asks for aggregation above it. A limit from the environment or
    // the default raises an error instead.
    if (!options.node_limit) {
      throw ValueError(fmt::format(
          "Graph has {} nodes - too large for HTML viz (limit: {}). Use --no-viz, raise KELVORA_VIZ_NODE_LIMIT, or "
          "reduce input size.",
          G.number_of_nodes(), limit));
    }
    return aggregated_view(G, communities, output_path, options, limit);
  }
  Json overlay = Json::object();
  // An overlay from the caller is used without calling the loader.
  if (options.learning_overlay) {
    overlay = *options.learning_overlay;
  } else {
    try {
      const auto& load = semantic_service().load_learning_overlay;
      // Lessons are an extra: with no loader set, a result that is no object, or a standard
      // exception from the loader, the page is built without them.
      if (load) overlay = load(output_path);
      if (!overlay.is_object()) overlay = Json::object();
    } catch (const std::exception&) {
      overlay = Json::object();
    }
  }
  const NodeCommunity community = node_communities(communities);
  const Json nodes = node_records(G, community, options, overlay);
  const Json edges = edge_records(G);
  const Json legend = legend_records(communities, options);
  Json hyperedges = Json::array();
  // A null attribute is left as the empty array, because the overlay script reads the length of
  // this value.
  if (const auto h = G.graph_attrs().find("hyperedges"); h != G.graph_attrs().end() && !h->is_null()) hyperedges = *h;

  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<title>kelvora - " + detail::html_document_title(output_path) + "</title>\n";
  // The library loads in the head, before the scripts in the body use it. The browser refuses a
  // file that does not match the integrity hash, so address and hash have to change together.
  page += fmt::format("<script src=\"{}{}\" integrity=\"{}\" crossorigin=\"anonymous\"></script>\n",
                      detail::VIS_NETWORK_CDN, detail::VIS_NETWORK_PATH, detail::VIS_NETWORK_SRI);
  page += detail::html_styles() + "\n</head>\n<body>\n";
  page += "<div id=\"graph\"></div>\n<div id=\"sidebar\">\n";
  page += "<div id=\"search-wrap\"><input id=\"search\" type=\"text\" placeholder=\"Search nodes...\" "
          "autocomplete=\"off\"><div id=\"search-results\"></div></div>\n";
  // The placeholder is repeated in the script's resetPanel, which restores it after a click on
  // empty space.
  page += "<div id=\"info-panel\"><h3>Node Info</h3><div id=\"info-content\"><span class=\"empty\">Click a node to "
          "inspect it</span></div></div>\n";
  page += "<div id=\"legend-wrap\"><h3>Communities</h3><label id=\"legend-controls\"><input type=\"checkbox\" "
          "id=\"select-all-cb\" checked> Select All</label><div id=\"legend\"></div></div>\n";
  page += fmt::format("<div id=\"stats\">{} nodes &middot; {} edges &middot; {} communities</div>\n</div>\n",
                      G.number_of_nodes(), G.number_of_edges(), communities.size());
  // Plain var declarations make these four globals, which the functions in the following script
  // blocks read. This block therefore has to stand before them.
  page += "<script>\nvar RAW_NODES = " + detail::js_safe(nodes) + ";\nvar RAW_EDGES = " + detail::js_safe(edges) +
          ";\nvar LEGEND = " + detail::js_safe(legend) + ";\nvar HYPEREDGES = " + detail::js_safe(hyperedges) +
          ";\n</script>\n";
  // The main script goes first because the group overlay needs the network it publishes.
  page += detail::html_script() + "\n" + detail::hyperedge_script() + "\n</body>\n</html>\n";
  // Written in one atomic step once the whole page exists, so an error while building it leaves an
  // earlier page in place.
  foundation::write_text_atomic(output_path, page);
  return true;
}

}  // namespace kelvora::graph::exporters
