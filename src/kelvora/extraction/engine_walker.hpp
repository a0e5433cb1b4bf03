#pragma once
// The state and the passes of one run of the generic walker. Private to the
// engine_*.cpp files: the public entry is extract_generic (engine.hpp).
#include <tree_sitter/api.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvora/extraction/engine.hpp"
#include "kelvora/extraction/engine_syntax.hpp"
#include "kelvora/extraction/engine_traversal.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/extraction/records.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::extraction::detail {

// The language whose per-language rules apply, chosen by the grammar module name.
enum class Lang { Python, JavaScript, TypeScript, Java, Groovy, C, Cpp, Ruby, CSharp, Kotlin, Scala, PHP, Lua, Swift, Other };
Lang lang_of_module(std::string_view ts_module);

// One type name found by a type-reference collector. `generic`: the name sits
// inside type arguments. The C# collector also tells whether the name was
// written with a dotted qualifier, and the qualifier.
struct TypeRef {
  std::string name;
  bool generic = false;
  bool qualified = false;
  std::string qualifier;
};
using TypeRefs = std::vector<TypeRef>;

// A configuration's node-type sets and fields, interned for one grammar.
struct CompiledConfig {
  const LanguageConfig& cfg;
  SymbolSet class_types, function_types, import_types, call_types, static_prop_types, call_accessor_node_types,
      function_boundary_types, name_fallback, body_fallback;
  // Python: the node types the call pass acts on (see python_call_pass_acts_on).
  SymbolSet python_call_acts;
  TSFieldId name_field = 0, body_field = 0;
  CompiledConfig(const LanguageConfig& c, const GrammarTables& g);
};

struct NodeKey {
  const void* id;
  bool operator==(const NodeKey& o) const { return id == o.id; }
};
struct NodeKeyHash {
  size_t operator()(const NodeKey& k) const { return std::hash<const void*>()(k.id); }
};
inline NodeKey key_of(TSNode n) { return NodeKey{n.id}; }

// The call pass's own state for one file (engine_calls.cpp).
struct CallPassState;

class Walker {
 public:
  Walker(const LanguageConfig& cfg, const GrammarTables& g, std::string path, std::string_view source);

  // The whole run after parsing (steps 3 to 13).
  FileRecord run(TSNode root);

  // ---- emission primitives ----
  void add_node(const std::string& nid, const std::string& label, int line,
                const std::optional<std::string>& node_type = std::nullopt, const Json& metadata = Json());
  void add_edge(const std::string& src, const std::string& tgt, const std::string& relation, int line,
                const std::string& confidence = "EXTRACTED", double weight = 1.0, const std::string& context = "",
                const Json& metadata = Json());
  std::string ensure_named_node(const std::string& name, int line);
  // The class-head base lookup: like ensure_named_node, but its stubs carry no origin_file.
  std::string base_named_node(const std::string& name);
  // The reference step: one "references" edge per collected name that is not the owner.
  void reference_step(const std::string& owner, const TypeRefs& refs, const std::string& default_context, int line,
                      bool csharp_metadata = false);

  // ---- the structure pass ----
  // Walks a subtree; `cls` is the enclosing class id. Every branch of this
  // file schedules its subtrees on an explicit stack; only a caller that
  // walks a subtree itself (the extra walks) recurses, and that is depth-guarded.
  void walk(TSNode node, const std::optional<std::string>& cls);

  // ---- accessors for the branches and the hooks ----
  const Syntax& syntax() const { return sx_; }
  const CompiledConfig& compiled() const { return cc_; }
  const LanguageConfig& config() const { return cfg_; }
  Lang lang() const { return lang_; }
  bool is_js() const { return lang_ == Lang::JavaScript || lang_ == Lang::TypeScript; }
  bool seen(const std::string& id) const { return seen_.count(id) > 0; }
  // The most items the structure walk's stack held at once: bounded by depth,
  // not by the number of siblings.
  size_t peak_walk_stack() const { return peak_walk_stack_; }
  std::string namespace_path() const;
  TSNode find_body(TSNode node) const;
  TSNode find_name(TSNode node) const;

  // ---- state of the run (every item starts empty) ----
  std::string path, stem, file_nid;
  std::unordered_set<std::string> seen_;
  RecordList nodes, edges;
  std::vector<std::string> namespace_stack, scope_stack, ruby_namespace;
  std::vector<std::pair<std::string, TSNode>> function_bodies;
  std::vector<std::pair<std::string, TSNode>> initializer_nodes;
  // Python: per function body, in walk order, the nodes the call pass acts on
  // when it walks that body (gathered by the walk that finds nested functions).
  // Each with its index in the file's node array, a guess the array checks:
  // the pass then reads the node's fields without searching for it.
  struct ListedNode {
    TSNode node;
    std::size_t at;
    operator TSNode() const { return node; }
  };
  std::unordered_map<NodeKey, std::vector<ListedNode>, NodeKeyHash> python_call_nodes;
  bool use_python_call_nodes = true;  // false: the call pass walks each body itself (tests compare both)
  std::unordered_set<std::string> callable_defs, callable_classes;
  std::unordered_map<std::string, std::set<std::string>> local_bound_names;
  std::unordered_map<std::string, std::string> scope_parents;
  std::unordered_map<std::string, std::map<std::string, std::string>> lexical_ids;
  std::unordered_map<NodeKey, std::set<std::string>, NodeKeyHash> closure_locals;
  struct PendingListen {
    std::string event, listener;
    int line;
  };
  std::vector<PendingListen> pending_listens;
  Json swift_extensions = Json::array();
  RecordList ruby_mixin_calls;
  Json type_table = Json::object();       // receiver name -> type name
  Json swift_factory = Json::object();    // property name -> [factory type, method name]
  Json java_field_types = Json::object(); // class id -> {field -> type}
  Json csharp_field_types = Json::object();
  struct MethodScope {
    TSNode body, decl;
    std::string class_id;
  };
  std::vector<MethodScope> java_method_scopes, csharp_method_scopes;
  // Java: the declarations that may open type parameters, the nodes the
  // receiver tables read and those the call pass acts on, marked in one walk
  // over the file's node array (none, and the passes walk, without one).
  struct JavaMarks {
    const FlatTree* flat = nullptr;
    Marks scopes, receivers, calls;
  };
  JavaMarks java_marks;
  // Receiver tables the call pass reads, built once the label index exists.
  // Java: per method body, receiver name (and "this." + field) to type name.
  struct JavaReceiverTable {
    using Names = std::map<std::string, std::string, std::less<>>;
    // The fields of the method's class and of its in-file bases, shared by the
    // class's methods.
    std::shared_ptr<const Names> fields;
    // Parameters and locals of one type; the names of several types or of
    // none, which hide a field of the name.
    Names bound;
    std::set<std::string, std::less<>> ambiguous;
    // The type of a receiver, or null.
    const std::string* find(std::string_view receiver) const;
    // The whole table: the fields, the bound names over them, and the fields through "this.".
    std::map<std::string, std::string> entries() const;
  };
  std::unordered_map<NodeKey, JavaReceiverTable, NodeKeyHash> java_receiver_tables;
  // C#: per method body, the scoped bindings of each name and the class's fields.
  struct CsharpBinding {
    uint32_t start, end;  // the scope's byte range, end exclusive
    std::optional<std::string> type;
  };
  struct CsharpReceiverTable {
    std::map<std::string, std::vector<CsharpBinding>> bindings;
    std::map<std::string, std::string> base_scope;
  };
  std::unordered_map<NodeKey, CsharpReceiverTable, NodeKeyHash> csharp_receiver_tables;
  // JavaScript: the parents of the children of the program, of export
  // statements and of enum bodies, found in one scan when first asked for
  // (asking the syntax tree for a parent walks down from the root each time).
  std::unordered_map<NodeKey, TSNode, NodeKeyHash> js_parents;
  bool js_parents_built = false;
  // Ruby: per caller id, local variable to class name (nothing when ambiguous).
  std::unordered_map<std::string, std::map<std::string, std::optional<std::string>>> ruby_class_bindings;
  // Pre-scan results.
  std::set<std::string> csharp_interfaces, swift_protocols, swift_class_names, js_external_names;
  std::map<std::string, std::set<std::string>> python_underscore_groups;
  // Label index (after the structure pass).
  std::unordered_map<std::string, std::string> label_to_id, label_lower_to_id, id_to_file;
  RecordList raw_calls;
  std::shared_ptr<CallPassState> call_state;  // made by prepare_call_pass

 private:
  struct WalkItem;
  using WalkStack = std::vector<WalkItem>;
  struct WalkItem {
    TSNode node;
    std::optional<std::string> cls;
    size_t pop_ruby = 0;  // marker: take this many Ruby name segments off
    // The rest of a branch that must run once the subtrees pushed above it are done.
    std::function<void(WalkStack&)> then;
    // A child list read lazily: the next child to visit, each with `cls`.
    ChildList siblings;
  };
  void visit(TSNode node, const std::optional<std::string>& cls, WalkStack& stack);
  static void push_children(WalkStack& stack, const std::vector<TSNode>& kids,
                            const std::optional<std::string>& cls);
  // Every child of `parent`, as push_children would push them, in one item.
  static void push_child_list(WalkStack& stack, TSNode parent, const std::optional<std::string>& cls);

  // Branches (each in its own file).
  void import_branch(TSNode node, const std::optional<std::string>& cls, WalkStack& stack);
  void class_branch(TSNode node, const std::optional<std::string>& cls, WalkStack& stack);
  void class_bases(TSNode node, const std::string& class_id, int line);
  bool php_listen_arrays(TSNode node);
  void csharp_field(TSNode node, const std::string& cls);
  void csharp_property(TSNode node, const std::string& cls);
  void java_field(TSNode node, const std::string& cls);
  void java_annotation_element(TSNode node, const std::string& cls);
  void php_property(TSNode node, const std::string& cls);
  void kotlin_property(TSNode node, const std::optional<std::string>& cls);
  void swift_property(TSNode node, const std::string& cls);
  void scala_member(TSNode node, const std::string& cls);
  void scala_self_type(TSNode node, const std::string& cls);
  void cpp_member(TSNode node, const std::string& cls, WalkStack& stack);
  void function_branch(TSNode node, const std::optional<std::string>& cls, WalkStack& stack);
  void signature_refs(TSNode node, const std::string& fid, const std::optional<std::string>& cls,
                      const std::string& raw_name, int line);
  void kotlin_object_literals(TSNode body, const std::string& fid, WalkStack& stack);
  void emit_kotlin_object_literal(TSNode literal, const std::string& fid, WalkStack& stack);
  void decorated_definition(TSNode node, const std::optional<std::string>& cls, WalkStack& stack);

  // Steps after the structure pass.
  void build_label_index();
  void emit_listened_by();
  void cleanup_edges();
  FileRecord assemble(TSNode root);

  const LanguageConfig& cfg_;
  Lang lang_;
  Syntax sx_;
  CompiledConfig cc_;
  int depth_ = 0;
  size_t peak_walk_stack_ = 0;
  const std::string* pooled_path_ = nullptr;  // the pool's copy of `path`, once a record needs it
  // Every node and edge of the file names its path: pooled once, not per record.
  const std::string* pooled_path() {
    if (pooled_path_ == nullptr) pooled_path_ = intern_record_text(path);
    return pooled_path_;
  }
};

// ---- Python and JavaScript helpers of the structure pass ----
std::map<std::string, std::set<std::string>> python_pre_scan_underscore_collisions(const Syntax& sx, TSNode root,
                                                                                   const std::string& stem);
std::string python_underscore_salted_nid(const std::string& plain_id, const std::string& name,
                                         const std::map<std::string, std::set<std::string>>& groups);
std::set<std::string> python_param_names(const Syntax& sx, TSNode params);
void python_collect_assignment_targets(const Syntax& sx, TSNode node, std::set<std::string>& out);
// The names node `n` (of kind `k`) binds in its scope: assignment and loop
// targets, walrus names, and with-item targets when `with_rule`.
void python_node_binds(const Syntax& sx, TSNode n, K k, bool with_rule, std::set<std::string>& out);
std::set<std::string> python_local_bound_names(const Syntax& sx, TSNode function_def);
// The names bound at module level, outside functions, classes and lambdas. With
// `acts`, also the collections, assignments and calls outside functions and
// classes, in walk order: what the module dispatch scan acts on.
std::set<std::string> python_module_bound_names(const Syntax& sx, TSNode root, std::vector<TSNode>* acts = nullptr);
void js_collect_pattern_idents(const Syntax& sx, TSNode node, std::set<std::string>& out);
std::set<std::string> js_local_bound_names(const Syntax& sx, TSNode function_node);
std::set<std::string> js_module_bound_names(const Syntax& sx, TSNode root);
bool js_import_binds_external(const std::string& specifier, const std::string& path);
std::set<std::string> js_external_import_names(const Syntax& sx, TSNode root, const std::string& path);
std::vector<TSNode> js_dispatch_value_idents(const Syntax& sx, TSNode collection);
void scan_js_nested_function_declarations(Walker& w, TSNode container, const std::string& parent_id);
// A Python function's bound names (parameters and names bound in its body) and
// the functions nested in it, with theirs, in one walk of the body.
void scan_python_function(Walker& w, TSNode function_def, const std::string& fid, TSNode body);

bool is_js_function_value(K k);
bool is_js_scope_boundary(K k);

}  // namespace kelvora::extraction::detail
