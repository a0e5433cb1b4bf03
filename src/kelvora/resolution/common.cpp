#include "kelvora/resolution/common.hpp"

#include "kelvora/extraction/base.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string alnum_key(std::string_view text, bool fold) {
  std::string out;
  for (char c : text) {
    if (!is_ascii_alnum(c)) continue;
    out += (fold && c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace

bool is_type_like_definition(const Json& node) {
  if (str_field(node, "type") == "namespace" || str_field(node, "file_type") != "code") return false;
  const std::string label = support::strip(str_field(node, "label"));
  return !label.empty() && label.back() != ')' && label.front() != '.' && label.find('.') == std::string::npos;
}

std::string node_label_key(const Json& node, bool fold) {
  return alnum_key(support::strip(str_field(node, "label")), fold);
}

std::string name_key(std::string_view label) { return alnum_key(label, true); }

bool text_order_less(const Json& a, const Json& b) {
  for (const char* field : {"source_file", "source_location", "id"}) {
    const std::string& x = str_field(a, field);
    const std::string& y = str_field(b, field);
    if (x != y) return x < y;
  }
  return false;
}

Json external_stub(const std::string& id, const std::string& label) { return extraction::stub_node_record(id, label); }

std::string lenient_resolve(const std::string& path, const std::string& root) {
  if (path.empty()) return path;
  const std::string joined = support::is_posix_absolute(path) ? path : support::path_join(root, path);
  return support::resolve_path(joined);
}

void erase_marked(RecordList& list, const std::vector<bool>& marked) {
  size_t out = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i < marked.size() && marked[i]) continue;
    if (out != i) list[out] = std::move(list[i]);
    ++out;
  }
  list.resize(out);
}

}  // namespace kelvora::resolution
