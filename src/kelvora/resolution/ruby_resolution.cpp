/*
 * Binds Ruby calls that extraction left open, in two rounds over the same raw calls: mixins become
 * "mixes_in" edges, then member calls become "calls" edges. The indexes are built before the first
 * edge is appended, so edges made here do not influence later lookups. A class lookup answers only
 * if exactly one class fits; otherwise it gives an empty text and the call is skipped. Both rounds
 * hand the same pair set to append_bound_call.
 */
#include "kelvora/resolution/ruby_resolution.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "kelvora/support/text.hpp"

namespace kelvora::resolution {

namespace {

using RubyIds = std::vector<std::string>;
using Segments = std::vector<std::string>;

// Goes by suffix and exact case; a file named Rakefile, which has none, is not counted.
bool ruby_file(const std::string& file) {
  return support::ends_with(file, ".rb") || support::ends_with(file, ".rake");
}

// Plain ranges instead of the locale's character tests, so bytes outside ASCII are simply no
// match.
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_word(char c) { return ascii_upper(c) || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// A label split at "::", each part trimmed and lower-cased, empty parts dropped.
Segments segments_of(std::string_view text) {
  // "::Billing::Invoice" gives {"billing", "invoice"}. The leading "::" leaves no trace in the
  // result, so callers that care about it must test the text themselves.
  Segments out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find("::", start);
    if (end == std::string_view::npos) end = text.size();
    std::string part = support::to_lower(support::strip(std::string(text.substr(start, end - start))));
    if (!part.empty()) out.push_back(std::move(part));
    start = end + 2;
  }
  return out;
}

// Keeps the case: "Billing::Invoice" gives "Invoice", and a label without "::" comes back whole.
std::string last_segment(const std::string& label) {
  const std::size_t at = label.rfind("::");
  return at == std::string::npos ? label : label.substr(at + 2);
}

// A method's name as calls write it: "(" and ")" stripped at both ends, then leading dots.
std::string method_name(const std::string& label) {
  // ".save()" becomes "save"; a label of nothing but parentheses or dots becomes empty.
  const std::size_t b = label.find_first_not_of("()");
  if (b == std::string::npos) return "";
  const std::string name = label.substr(b, label.find_last_not_of("()") - b + 1);
  const std::size_t first = name.find_first_not_of('.');
  return first == std::string::npos ? "" : name.substr(first);
}

// by_path is filled and searched through this one function, so its keys agree.
std::string join(const Segments& s) {
  std::string out;
  for (const auto& part : s) {
    if (!out.empty()) out += "::";
    out += part;
  }
  return out;
}

// Class names are looked up without regard to case, method names exactly. The lists hold every
// class that fits a key, and the lookups read their size as the number of candidates.
struct RubyIndexes {
  std::unordered_map<std::string, RubyIds> classes;  // name key to sorted unique ids
  std::unordered_map<std::string, std::string> methods;  // owner + "\x1f" + exact name to method id
  std::unordered_map<std::string, RubyIds> by_path;          // full lower-cased segment path to ids
  std::unordered_map<std::string, RubyIds> by_last;          // last segment to ids
  std::unordered_map<std::string, Segments> segments;    // id to its label's segments

  RubyIndexes(const RecordList& nodes, const RecordList& edges, const NodeMap& node_map) {
    std::map<std::string, std::string> labels;  // every class id, sorted, to its label
    auto add = [&](const std::string& id, const std::string& label) {
      labels.emplace(id, label);
      classes[name_key(label)].push_back(id);
      // A class Billing::Invoice is filed under its full label and under "Invoice", so that a bare
      // constant can find it too.
      if (label.find("::") != std::string::npos) classes[name_key(last_segment(label))].push_back(id);
    };
    // A node that owns a method counts as a class whatever its label looks like. The loop after
    // this one adds classes without methods, known by a constant as label in a Ruby file.
    for (const auto& p : edges) {
      if (str_field(*p, "relation") != "method") continue;
      const std::string& owner = str_field(*p, "source");
      if (const Record* node = find_node(node_map, owner)) add(owner, str_field(*node, "label"));
    }
    for (const auto& p : nodes) {
      const std::string& id = str_field(*p, "id");
      const std::string& label = str_field(*p, "label");
      if (!id.empty() && ruby_file(str_field(*p, "source_file")) && detail::matches_bare_constant(label)) add(id, label);
    }
    // A class with three methods was added three times above. Without removing repeats,
    // unique_class would take it for three classes.
    for (auto& [key, ids] : classes) {
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    // If one owner has two edges to methods of the same name, the later edge wins.
    for (const auto& p : edges) {
      if (str_field(*p, "relation") != "method") continue;
      const std::string& method = str_field(*p, "target");
      const Record* node = find_node(node_map, method);
      if (node) methods[str_field(*p, "source") + '\x1f' + method_name(str_field(*node, "label"))] = method;
    }
    // labels holds each id once and in order, so these lists need no sorting or removal of
    // repeats. The segments are moved last, after both keys were taken from them.
    for (const auto& [id, label] : labels) {
      Segments s = segments_of(label);
      if (s.empty()) continue;
      by_path[join(s)].push_back(id);
      by_last[s.back()].push_back(id);
      segments.emplace(id, std::move(s));
    }
  }

  // With Admin::User and Shop::User in the run, "User" has two ids and the answer is empty.
  std::string unique_class(std::string_view name) const {
    auto it = classes.find(name_key(name));
    return it != classes.end() && it->second.size() == 1 ? it->second.front() : "";
  }

  const RubyIds* path_ids(const Segments& s) const {
    auto it = by_path.find(join(s));
    return it == by_path.end() ? nullptr : &it->second;
  }

  // The one class a constant path names: whole when written with a leading "::",
  // else the one class whose path ends with the written segments.
  std::string constant_path_class(const std::string& receiver) const {
    const Segments want = segments_of(receiver);
    if (want.empty()) return "";
    if (support::starts_with(support::strip(receiver), "::")) {
      const RubyIds* ids = path_ids(want);
      return ids && ids->size() == 1 ? ids->front() : "";
    }
    auto last = by_last.find(want.back());
    if (last == by_last.end()) return "";
    std::set<std::string> found;
    // Compares from the last segment backwards: Billing::Invoice fits Acme::Billing::Invoice, but
    // not a plain Invoice. An exact match has no precedence, so if both longer classes exist the
    // answer is empty. The size test comes first, as the comparison would otherwise run past the
    // shorter path.
    for (const std::string& id : last->second) {
      const Segments& have = segments.at(id);
      if (have.size() >= want.size() && std::equal(want.rbegin(), want.rend(), have.rbegin())) found.insert(id);
    }
    return found.size() == 1 ? *found.begin() : "";
  }

  // The pointer leads into the index and is valid as long as the index lives; null means the class
  // itself has no such method.
  const std::string* method(const std::string& owner, const std::string& name) const {
    auto it = methods.find(owner + '\x1f' + name);
    return it == methods.end() ? nullptr : &it->second;
  }

  // The module a mixin names, from the caller's nesting outwards.
  std::string mixin_target(const Record* caller, const std::string& reference) const {
    const bool absolute = support::starts_with(reference, "::");
    const Segments ref = segments_of(reference);
    if (ref.empty()) return "";
    const Segments outer = absolute || !caller ? Segments{} : segments_of(str_field(*caller, "label"));
    // For a caller labelled Shop::Cart and the reference Taxable this tries shop::cart::taxable,
    // shop::taxable and taxable. The test runs before the decrement, so n goes from the full depth
    // down to 0 without wrapping. An absolute reference or a missing caller has no outer segments
    // and gets the last try only.
    for (std::size_t n = outer.size() + 1; n-- > 0;) {
      Segments path(outer.begin(), outer.begin() + static_cast<std::ptrdiff_t>(n));
      path.insert(path.end(), ref.begin(), ref.end());
      const RubyIds* ids = path_ids(path);
      if (!ids) continue;
      return ids->size() == 1 ? ids->front() : "";  // several at the nearest level end the search
    }
    // A single name that no level holds may still match the one class anywhere that ends in it.
    // Longer and absolute references state their path and get no such guess.
    if (ref.size() != 1 || absolute) return "";
    auto last = by_last.find(ref.front());
    return last != by_last.end() && last->second.size() == 1 ? last->second.front() : "";
  }
};

}  // namespace

namespace detail {

std::vector<const Record*> ruby_raw_calls(const std::vector<FileRecord>& per_file) {
  return collect_raw_calls_of_files(per_file, {".rb", ".rake"});
}

// Accepts "Invoice" and "Billing::V2". Rejects "billing", "Foo.bar", an empty label, and "Foo::",
// since every "::" must be followed by another capital letter.
bool matches_bare_constant(std::string_view label) {
  std::size_t i = 0;
  while (true) {
    if (i >= label.size() || !ascii_upper(label[i])) return false;
    ++i;
    while (i < label.size() && ascii_word(label[i])) ++i;
    if (i == label.size()) return true;
    if (label.compare(i, 2, "::") != 0) return false;
    i += 2;
  }
}

}  // namespace detail

void resolve_ruby_member_calls_impl(std::vector<FileRecord>& per_file, RecordList& nodes, RecordList& edges) {
  const auto calls = detail::ruby_raw_calls(per_file);
  if (calls.empty()) return;
  const NodeMap node_map = build_node_map(nodes);
  const RubyIndexes index(nodes, edges, node_map);
  PairSet pairs = existing_pairs(edges);
  // A flag that is absent or not a boolean counts as false.
  auto flag = [](const Record& call, RecordKey key) {
    auto it = call.find(key);
    return it != call.end() && it->is_boolean() && it->get<bool>();
  };

  for (const Record* call : calls) {
    if (!flag(*call, "is_mixin")) continue;
    const std::string& caller = str_field(*call, "caller_nid");
    const std::string& reference = str_field(*call, "callee");
    if (caller.empty() || reference.empty()) continue;
    // An unknown caller gives null, which mixin_target treats as no nesting.
    const std::string target = index.mixin_target(find_node(node_map, caller), reference);
    if (!target.empty()) append_bound_call(edges, pairs, *call, caller, target, "mixes_in", Binding::Named, "mixin");
  }

  for (const Record* call : calls) {
    if (!flag(*call, "is_member_call")) continue;
    const std::string& caller = str_field(*call, "caller_nid");
    const std::string& callee = str_field(*call, "callee");
    if (caller.empty() || callee.empty()) continue;
    const std::string& receiver = str_field(*call, "receiver");
    // For an empty receiver, or one of colons only, the search finds nothing and min turns that
    // into the full length, giving an empty text instead of an exception.
    const std::string constant = receiver.substr(std::min(receiver.size(), receiver.find_first_not_of(':')));
    std::string target;
    if (begins_upper_case(constant)) {
      const std::string cls = receiver.find("::") != std::string::npos ? index.constant_path_class(receiver)
                                                                       : index.unique_class(constant);
      if (cls.empty()) continue;
      // Invoice.find binds to the method if the class declares it, and to the class otherwise.
      // Invoice.new goes to the class without a lookup.
      const std::string* method = callee == "new" ? nullptr : index.method(cls, callee);
      target = method ? *method : cls;
    } else {
      // A variable as receiver needs a known type, and that class must declare the method. Here
      // the class is no fallback: without the method the call stays unbound.
      const std::string& type = str_field(*call, "receiver_type");
      const std::string cls = type.empty() ? "" : index.unique_class(type);
      const std::string* method = cls.empty() ? nullptr : index.method(cls, callee);
      if (!method) continue;
      target = *method;
    }
    append_bound_call(edges, pairs, *call, caller, target, "calls", Binding::Named);
  }
}

}  // namespace kelvora::resolution
