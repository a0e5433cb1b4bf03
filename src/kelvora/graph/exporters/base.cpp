/*
 * Supplies the small pieces an exporter puts into its output: palette colours, community names,
 * attribute texts, node labels, escaped HTML and the final file write. Json and Record attributes
 * go through one template, so text_of and text_or treat both alike. No function here keeps state
 * between calls, so they can be used in any order.
 */
#include "kelvora/graph/exporters/base.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>

#include "kelvora/graph/analyze.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::graph::exporters {

std::string_view community_color(long long community) {
  const long long n = static_cast<long long>(COMMUNITY_COLORS.size());
  // A negative id leaves a negative remainder in C++, so n is added before the second modulo: -3
  // gives -3, then 7, and 13 gives 3, then 13, then 3.
  return COMMUNITY_COLORS[static_cast<std::size_t>(((community % n) + n) % n)];
}

NodeCommunity node_communities(const CommunityMap& communities) { return detail::node_community_map(communities); }

namespace {

template <class Attrs>
std::string text_in(const Attrs& attrs, std::string_view key) {
  if (!attrs.is_object()) return "";
  const auto it = attrs.find(std::string(key));
  if (it == attrs.end() || it->is_null()) return "";
  if (it->is_string()) return it->template get<std::string>();
  return support::dump_json(*it);
}

}  // namespace

std::string text_of(const Json& attrs, std::string_view key) { return text_in(attrs, key); }
std::string text_of(const Record& attrs, std::string_view key) { return text_in(attrs, key); }

std::string text_or(const Json& attrs, std::string_view key, std::string_view fallback) {
  std::string value = text_of(attrs, key);
  // An empty text counts as missing, but a number does not: 0 becomes the text "0" and wins over
  // the fallback.
  return value.empty() ? std::string(fallback) : value;
}
std::string text_or(const Record& attrs, std::string_view key, std::string_view fallback) {
  std::string value = text_of(attrs, key);
  return value.empty() ? std::string(fallback) : value;
}

std::string node_label(const KnowledgeGraph& G, NodeIndex n) {
  const Record& attrs = G.node_attrs(n);
  const auto it = attrs.find("label");
  // An empty label is returned as it is; only a missing or null one gives way to the id.
  if (it == attrs.end() || it->is_null()) return G.node_id(n);
  return it->is_string() ? it->get<std::string>() : support::dump_json(*it);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

void write_text_in_place(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw_os_error(errno ? errno : EIO, fmt::format("cannot write '{}'", path));
  out << text;
  // Closing flushes what is still buffered, so a late failure such as a full disk shows in the
  // check below.
  out.close();
  if (!out) throw_os_error(errno ? errno : EIO, fmt::format("cannot write '{}'", path));
}

std::string community_name(const CommunityLabels* labels, int community) {
  if (labels) {
    const auto it = labels->find(community);
    if (it != labels->end()) return it->second;
  }
  return community_placeholder(community);
}

}  // namespace kelvora::graph::exporters
