#pragma once
// C# type names resolved the way the compiler scopes them: the referencing
// node's own namespace, the global namespace, the `using` directives in lexical
// scope and the file's `using` aliases. One simple name may live in many
// namespaces, so a name binds only when these scopes leave exactly one
// definition. Everything is read from facts stamped on the graph (node
// metadata `namespace` and `scope_chain`, `using` edges' metadata).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvora/resolution/common.hpp"

namespace kelvora::resolution {

// One `using` directive as the resolver keeps it: its target as stored, and the
// scope it was written in ("file", or "namespace" with the block's scope id).
struct CsharpUsing {
  std::string target;
  std::string scope_kind;
  std::string scope_id;
  bool operator==(const CsharpUsing& o) const {
    return target == o.target && scope_kind == o.scope_kind && scope_id == o.scope_id;
  }
};

// (namespace, simple name) -> definition id.
using CsharpTypeDefIndex = std::map<std::pair<std::string, std::string>, std::string>;

// A name looked up: the definition, and whether the answer is final. A
// non-decisive miss lets a caller try a looser match; a decisive one (an
// alias that resolves to nothing, two in-scope definitions) must not.
struct CsharpTypeResolution {
  std::optional<std::string> id;
  bool decisive = false;
};

class CsharpNameResolver {
 public:
  using NodeMap = std::unordered_map<std::string, RecordPtr>;
  // Alias name -> its directives, in the order the file declares the names.
  using AliasEntries = std::vector<std::pair<std::string, std::vector<CsharpUsing>>>;

  CsharpNameResolver(const RecordList& nodes, const RecordList& edges);

  CsharpTypeResolution resolve_type_name(std::string_view name, const Record& node,
                                         const std::string& source_file) const;
  std::optional<std::string> resolve_label(std::string_view name, const Record& node,
                                           const std::string& source_file) const;
  // `qualifier` is the text before the last "." of a qualified reference; "" gives none.
  std::optional<std::string> resolve_qualified(std::string_view name, std::string_view qualifier, const Record& node,
                                               const std::string& source_file) const;

  // Nodes by id (text, non-empty ids; a later node of one id wins).
  const NodeMap& node_map() const { return node_map_; }
  const RecordPtr* find_node(const std::string& id) const;
  // A node appended to the run after construction (a placeholder) becomes known.
  void add_node(const RecordPtr& node);
  const CsharpTypeDefIndex& type_def_index() const { return index_; }
  bool is_known_namespace(std::string_view name) const;
  // The aliases of a file; empty for a file without any.
  const AliasEntries& aliases_of(const std::string& source_file) const;
  const std::vector<CsharpUsing>& namespace_usings_of(const std::string& source_file) const;

  // Namespaces searched for a simple name from `node`, in order, without repeats.
  std::vector<std::string> search_scopes(const Record& node, const std::string& source_file) const;

 private:
  std::optional<std::string> resolve_alias(std::string_view name, const Record& node,
                                           const std::string& source_file) const;
  const std::vector<CsharpUsing>* alias_entries(const std::string& source_file, std::string_view alias) const;

  NodeMap node_map_;
  CsharpTypeDefIndex index_;
  std::vector<std::string> known_namespaces_;  // sorted
  std::unordered_map<std::string, std::vector<CsharpUsing>> namespace_usings_;
  std::unordered_map<std::string, AliasEntries> aliases_;
};

namespace detail {

// The (namespace, simple name) index over the top-level C# type definitions;
// among nodes of one key the first by (source_file, source_location, id) as text.
CsharpTypeDefIndex build_csharp_type_def_index(const RecordList& nodes);
// The same without the members that `edges` attach to a type ("defines",
// "method" and "case_of" targets): a property or enum member named like a type
// is no type.
CsharpTypeDefIndex build_csharp_type_def_index(const RecordList& nodes, const RecordList& edges);

// "Ns.List<int>" -> "Ns.List"; text whose brackets never balance comes back trimmed.
std::string strip_trailing_csharp_generic_args(std::string_view text);

// HTML character references ("&lt;", "&#60;", "&#x3c;", ...) replaced by their characters.
std::string html_unescape(std::string_view text);

// An alias target made usable: unescaped, generic arguments stripped, split at
// the last "." into (namespace, name); no "." gives the global namespace.
std::pair<std::string, std::string> split_csharp_alias_target(std::string_view stored_target);

// The node's metadata `namespace` ("" when absent or not text) and `scope_chain`
// (its text entries).
std::string csharp_node_namespace(const Record& node);
std::vector<std::string> csharp_scope_chain(const Record& node);
bool csharp_using_in_scope(const CsharpUsing& entry, const std::vector<std::string>& scope_chain);

// ".cs", ".razor" or ".cshtml", compared as written.
bool has_csharp_source_ending(std::string_view text);

}  // namespace detail

}  // namespace kelvora::resolution
