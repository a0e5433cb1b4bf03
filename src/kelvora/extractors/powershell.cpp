/*
 * Turns a PowerShell syntax tree into a record of nodes and edges. For a script, a first walk adds
 * the declarations and imports and sets function and method bodies aside; only then are the labels
 * indexed and the bodies searched for calls, so a call can resolve to a function declared further
 * down. Both steps share one record builder and the file's node id, which must exist first because
 * containment and import edges start from it. For a manifest, a single walk reads the outermost
 * hash entries and turns the strings under a few keys into import edges.
 */
#include "kelvora/extractors/powershell.hpp"

#include <algorithm>
#include <unordered_map>

#include "kelvora/extraction/base.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace {

// One list feeds both the Kind enum and the vocabulary defined near the end of the file, which
// keeps enumerators and grammar names in step. A node type must be listed here before the code can
// test for it.
#define PS_TYPES(X)                                             \
  X(function_statement, "function_statement")                   \
  X(function_name, "function_name")                             \
  X(script_block, "script_block")                               \
  X(script_block_body, "script_block_body")                     \
  X(enum_statement, "enum_statement")                           \
  X(enum_member, "enum_member")                                 \
  X(simple_name, "simple_name")                                 \
  X(class_statement, "class_statement")                         \
  X(colon, ":")                                                 \
  X(class_property_definition, "class_property_definition")     \
  X(class_method_definition, "class_method_definition")         \
  X(class_method_parameter_list, "class_method_parameter_list") \
  X(class_method_parameter, "class_method_parameter")           \
  X(type_literal, "type_literal")                               \
  X(attribute, "attribute")                                     \
  X(type_spec, "type_spec")                                     \
  X(type_name, "type_name")                                     \
  X(type_identifier, "type_identifier")                         \
  X(command, "command")                                         \
  X(command_name, "command_name")                               \
  X(command_name_expr, "command_name_expr")                     \
  X(command_invokation_operator, "command_invokation_operator") \
  X(command_elements, "command_elements")                       \
  X(command_parameter, "command_parameter")                     \
  X(generic_token, "generic_token")                             \
  X(hash_entry, "hash_entry")                                   \
  X(key_expression, "key_expression")                           \
  X(pipeline, "pipeline")                                       \
  X(string_literal, "string_literal")

// Empty because children are found by node type here, not by grammar field.
#define PS_FIELDS(X)

enum Kind { PS_TYPES(KELVORA_VOCAB_ENUM) };

const GrammarChoice PS_GRAMMAR{"powershell", "tree_sitter_powershell", "tree_sitter_powershell not installed"};

// The comparison is exact and PS_SKIP holds lower case words, so the caller must lower the text
// first.
bool in_skip(const std::string& lower) {
  return std::find(PS_SKIP.begin(), PS_SKIP.end(), lower) != PS_SKIP.end();
}

// The final "." and the non-dot characters after it removed.
std::string drop_extension(const std::string& text) {
  // Only the last dot counts and something must follow it: "Foo.Bar.psm1" gives "Foo.Bar", while
  // "name." stays whole.
  static const support::Regex rx(R"(\.[^.]+$)");
  return rx.sub(text, "");
}

// Without a separator the whole text comes back; with one at the very end the result is empty.
std::string last_segment(const std::string& text, char sep) {
  const size_t at = text.rfind(sep);
  return at == std::string::npos ? text : text.substr(at + 1);
}

class PowerShellScript {
 public:
  PowerShellScript(const ParsedFile& file, const std::string& path)
      : sx_(file.language(), powershell_vocabulary(), file.source()), rb_(path) {}

  FileRecord run(TSNode root) {
    file_id_ = rb_.add_file_node();
    structure(root);
    const auto labels = rb_.label_index(lower_label_key);
    for (const auto& [caller, body] : bodies_) calls(caller, body, labels);
    // import adds no node for the module it points to, so such edges can end outside this record.
    rb_.filter_dangling({"imports_from", "imports"});
    return rb_.finish(true);
  }

 private:
  // The id is built as in declare, so a type named in a signature and a class of that name
  // declared in this file share one id.
  std::string named(const std::string& name) { return rb_.ensure_named_node(make_id(rb_.stem(), name), name); }

  // The type name of a type literal: type_spec > type_name > type_identifier.
  std::string type_name_of(TSNode literal) const {
    // Null is tested once, at the end, so the chain relies on first_child passing a null node
    // through. No literal, or one of another shape, gives an empty name, which reference ignores.
    TSNode spec = sx_.first_child(literal, type_spec);
    TSNode name = sx_.first_child(spec, type_name);
    TSNode id = sx_.first_child(name, type_identifier);
    return ts_node_is_null(id) ? "" : sx_.text(id);
  }

  TSNode body_of(TSNode n) const {
    // The inner body is preferred and the block itself is the fallback. The result is null when
    // there is no block, so callers test it before use.
    TSNode block = sx_.first_child(n, script_block);
    if (ts_node_is_null(block)) return block;
    TSNode inner = sx_.first_child(block, script_block_body);
    return ts_node_is_null(inner) ? block : inner;
  }

  void reference(const std::string& owner, const std::string& type, const char* context, int line) {
    if (type.empty()) return;
    // The type's node is ensured before the owner is compared, so a class with a property of its
    // own type keeps its node but gets no edge to itself.
    const std::string target = named(type);
    if (target != owner) rb_.add_edge(owner, target, "references", line, context);
  }

  // A declaration named by `name`: its node, labelled with the name and
  // `suffix`, and the file's "contains" edge.
  std::string declare(TSNode name, const char* suffix, int line) {
    const std::string text = sx_.text(name);
    // The suffix goes into the label only. The id comes from the bare name, which lets named reach
    // the same node.
    const std::string id = make_id(rb_.stem(), text);
    rb_.add_node(id, text + suffix, line);
    rb_.add_edge(file_id_, id, "contains", line);
    return id;
  }

  void structure(TSNode root) {
    ContextWalk<std::string> walk;
    // cls is the id of the enclosing class, empty outside one. A case that returns without calling
    // descend ends the walk at that node.
    walk.run(root, "", [&](TSNode n, const std::string& cls) {
      const int line = Syntax::line(n);
      switch (sx_.kind(n)) {
        case function_statement: {
          TSNode name = sx_.first_child(n, function_name);
          if (ts_node_is_null(name)) return;
          const std::string id = declare(name, "()", line);
          TSNode body = body_of(n);
          if (ts_node_is_null(body)) return;
          // The body is used twice: calls reads it later for commands, and the walk goes on into
          // it now to find nested functions and imports.
          bodies_.emplace_back(id, body);
          walk.descend(body, cls);
          return;
        }
        case enum_statement: {
          TSNode name = sx_.first_child(n, simple_name);
          if (ts_node_is_null(name)) return;
          const std::string id = declare(name, "", line);
          for (TSNode m : sx_.children(n)) {
            if (!sx_.is(m, enum_member)) continue;
            TSNode mname = sx_.first_child(m, simple_name);
            if (ts_node_is_null(mname)) continue;
            // The member id is built on the enum's id, not on the file stem, so two enums can both
            // have a member of the same name.
            const std::string mid = make_id(id, sx_.text(mname));
            rb_.add_node(mid, sx_.text(mname), Syntax::line(m));
            rb_.add_edge(id, mid, "contains", Syntax::line(m));
          }
          return;
        }
        case class_statement: {
          TSNode name = sx_.first_child(n, simple_name);
          if (ts_node_is_null(name)) return;
          const std::string id = declare(name, "", line);
          // The class's own name is a simple_name too, so names count as bases only after the
          // colon. In "class A : B, C", A is passed over, B at index 0 gives "inherits" and C at
          // index 1 gives "implements".
          bool after_colon = false;
          int index = 0;
          for (TSNode c : sx_.children(n)) {
            if (sx_.is(c, colon)) after_colon = true;
            if (!after_colon || !sx_.is(c, simple_name)) continue;
            const std::string base = named(sx_.text(c));
            if (base != id) rb_.add_edge(id, base, index == 0 ? "inherits" : "implements", line);
            ++index;
          }
          // From here down cls is this class, which is how its properties and methods find their
          // owner.
          walk.descend(n, id);
          return;
        }
        case class_property_definition:
          // A property gets no node of its own; only its type is recorded, as a reference from the
          // class.
          if (!cls.empty()) reference(cls, type_name_of(sx_.first_child(n, type_literal)), "field", line);
          return;
        case class_method_definition:
          method(n, cls, line);
          return;
        case command:
          command_node(n, line);
          return;
        default:
          walk.descend(n, cls);
      }
    });
  }

  void method(TSNode n, const std::string& cls, int line) {
    TSNode name = sx_.first_child(n, simple_name);
    if (ts_node_is_null(name)) return;
    const std::string text = sx_.text(name);
    std::string id;
    if (!cls.empty()) {
      // Building on the class id keeps methods of the same name in two classes apart. Run in a
      // class is labelled ".Run()", and without a class "Run()".
      id = make_id(cls, text);
      rb_.add_node(id, "." + text + "()", line);
      rb_.add_edge(cls, id, "method", line);
    } else {
      id = make_id(rb_.stem(), text);
      rb_.add_node(id, text + "()", line);
      rb_.add_edge(file_id_, id, "contains", line);
    }
    // The grammar reads a result type at the start of a class body as an attribute.
    TSNode result = sx_.first_child(n, type_literal);
    if (ts_node_is_null(result)) result = sx_.first_child(sx_.first_child(n, attribute), type_literal);
    reference(id, type_name_of(result), "return_type", line);
    for (TSNode p : sx_.children(sx_.first_child(n, class_method_parameter_list)))
      if (sx_.is(p, class_method_parameter))
        reference(id, type_name_of(sx_.first_child(p, type_literal)), "parameter_type", Syntax::line(p));
    // The body is only queued for calls; unlike a function's body, it is not walked for
    // declarations or imports.
    TSNode body = body_of(n);
    if (!ts_node_is_null(body)) bodies_.emplace_back(id, body);
  }

  void import(const std::string& module, int line) {
    // An import without a readable name, such as a command with no plain token, arrives here empty
    // and is dropped.
    if (!module.empty()) rb_.add_edge(file_id_, make_id(module), "imports_from", line);
  }

  // Three forms give an import edge: dot-sourcing, using and Import-Module. Other commands add
  // nothing here and matter only to calls.
  void command_node(TSNode n, int line) {
    TSNode op = sx_.first_child(n, command_invokation_operator);
    // An operator other than "." falls through to the word tests below.
    if (!ts_node_is_null(op) && support::strip(sx_.text(op)) == ".") {
      std::string script = sx_.text(sx_.first_child(sx_.first_child(n, command_name_expr), command_name));
      // Leading dots and slashes must go before the extension does, or "./tool" would lose
      // everything from its dot on. For "./lib/Utils.ps1" the steps give "lib/Utils.ps1",
      // "lib/Utils" and then "Utils".
      size_t b = 0;
      while (b < script.size() && (script[b] == '.' || script[b] == '/' || script[b] == '\\')) ++b;
      std::string module = support::replace_all(drop_extension(script.substr(b)), "\\", "/");
      import(last_segment(module, '/'), line);
      return;
    }
    const std::string word = support::to_lower(sx_.text(sx_.first_child(n, command_name)));
    std::vector<TSNode> elements;
    for (TSNode c : sx_.children(n))
      if (sx_.is(c, command_elements))
        for (TSNode e : sx_.children(c)) elements.push_back(e);
    // The kind keyword is skipped and the last other token wins. "using namespace System.Text"
    // leaves "System.Text", which has no slash and is imported as "Text"; "./lib/Tools.psm1" takes
    // the path branch and becomes "Tools".
    if (word == "using") {
      std::string last;
      for (TSNode e : elements) {
        if (!sx_.is(e, generic_token)) continue;
        const std::string token = sx_.text(e);
        const std::string lower = support::to_lower(token);
        if (lower == "namespace" || lower == "module" || lower == "assembly") continue;
        last = token;
      }
      if (last.empty()) return;
      // A module named by its file path is named like an imported module file.
      if (last.find('/') != std::string::npos || last.find('\\') != std::string::npos)
        import(last_segment(last_segment(drop_extension(last), '/'), '\\'), line);
      else
        import(last_segment(last, '.'), line);
    } else if (word == "import-module") {
      std::string token;
      // The first plain token counts as the module unless a name parameter comes later. In "-Scope
      // Global -Name Foo", Global is taken first, then -Name sets the flag and Foo replaces it.
      bool name_pending = false;
      for (TSNode e : elements) {
        if (sx_.is(e, command_parameter)) {
          std::string p = sx_.text(e);
          // Text made only of dashes has no other character to find, so it is erased whole.
          p.erase(0, p.find_first_not_of('-') == std::string::npos ? p.size() : p.find_first_not_of('-'));
          const std::string lower = support::to_lower(p);
          // Any other parameter clears the flag, so its value cannot replace a token already
          // taken.
          name_pending = lower == "name" || lower == "n";
        } else if (sx_.is(e, generic_token)) {
          if (token.empty() || name_pending) token = sx_.text(e);
          name_pending = false;
        }
      }
      import(last_segment(last_segment(drop_extension(token), '/'), '\\'), line);
    }
  }

  void calls(const std::string& caller, TSNode body, const std::unordered_map<std::string, std::string>& labels) {
    preorder(body, [&](TSNode n) {
      // Function and method bodies inside this one were queued under their own ids; entering them
      // would credit their calls to this caller as well.
      if (sx_.is(n, function_statement) || sx_.is(n, class_statement)) return false;
      if (!sx_.is(n, command)) return true;
      TSNode name = sx_.first_child(n, command_name);
      if (ts_node_is_null(name)) return true;
      const std::string callee = sx_.text(name);
      const std::string lower = support::to_lower(callee);
      if (in_skip(lower)) return true;
      const int line = Syntax::line(n);
      // The lookup uses the lower case word because PowerShell command names ignore case. A name
      // without a label, or one that leads back to the caller, goes to the raw calls with its
      // spelling kept.
      if (auto it = labels.find(lower); it != labels.end() && it->second != caller) {
        // A pair that first_call_pair turns down adds nothing, not even a raw call.
        if (rb_.first_call_pair(caller, it->second)) rb_.add_edge(caller, it->second, "calls", line);
      } else if (!callee.empty()) {
        rb_.raw_calls().push_back(extraction::make_record(plain_raw_call(caller, callee, false, rb_.path(), line)));
      }
      // The walk goes on below a command, so a command nested in another's arguments is seen too.
      return true;
    });
  }

  Syntax sx_;
  RecordBuilder rb_;
  std::string file_id_;
  // Pairs of caller id and body, filled by structure and method and read by calls. A TSNode only
  // points into the syntax tree, so the pairs may be used only while that tree lives.
  std::vector<std::pair<std::string, TSNode>> bodies_;
};

class PowerShellManifest {
 public:
  PowerShellManifest(const ParsedFile& file, const std::string& path)
      : sx_(file.language(), powershell_vocabulary(), file.source()), rb_(path) {}

  FileRecord run(TSNode root) {
    file_id_ = rb_.add_file_node();
    preorder(root, [&](TSNode n) {
      if (!sx_.is(n, hash_entry)) return true;
      entry(n);
      // Stopping here keeps nested tables away from this walk; entry searches them itself where
      // their keys matter.
      return false;
    });
    FileRecord record = rb_.finish(true);
    // Replaces whatever finish left there with an empty list, as a manifest is not searched for
    // calls.
    record.raw_calls = RecordList{};
    return record;
  }

 private:
  std::string key_of(TSNode entry) const { return support::strip(sx_.text(sx_.first_child(entry, key_expression))); }

  // Appends to out in document order and does not look inside a literal once it is found.
  void strings(TSNode n, std::vector<TSNode>& out) const {
    preorder(n, [&](TSNode c) {
      if (!sx_.is(c, string_literal)) return true;
      out.push_back(c);
      return false;
    });
  }

  void edge(TSNode literal, int line) {
    // Quotes are stripped before the name is cut down, so a value of '' ends up empty and adds no
    // edge.
    const std::string name = psd1_module_name(support::strip_chars(sx_.text(literal), "'\""));
    if (!name.empty()) rb_.add_edge(file_id_, make_id(name), "imports_from", line, "import");
  }

  void entry(TSNode n) {
    const std::string key = key_of(n);
    // The key must match in exact case, and other entries are left without a look at their values.
    if (std::find(PSD1_IMPORT_KEYS.begin(), PSD1_IMPORT_KEYS.end(), key) == PSD1_IMPORT_KEYS.end()) return;
    TSNode value = sx_.first_child(n, pipeline);
    if (ts_node_is_null(value)) return;
    // Edges carry the line where the entry starts, even for names further down a list that spans
    // lines.
    const int line = Syntax::line(n);
    std::vector<TSNode> all;
    strings(value, all);
    if (key != "RequiredModules") {
      for (TSNode s : all) edge(s, line);
      return;
    }
    // RequiredModules may mix plain names with tables. For 'A', @{ModuleName='B';
    // ModuleVersion='1.0'} the strings are A, B and 1.0; B and 1.0 are set aside, B is also kept
    // as a name, and the edges go to A and then B.
    std::vector<TSNode> set_aside;
    std::vector<TSNode> names;
    preorder(value, [&](TSNode c) {
      if (!sx_.is(c, hash_entry)) return true;
      for (TSNode p : sx_.children(c))
        if (sx_.is(p, pipeline)) {
          std::vector<TSNode> inner;
          strings(p, inner);
          set_aside.insert(set_aside.end(), inner.begin(), inner.end());
          if (key_of(c) == "ModuleName") names.insert(names.end(), inner.begin(), inner.end());
        }
      return true;
    });
    for (TSNode s : all)
      if (std::none_of(set_aside.begin(), set_aside.end(), [&](TSNode a) { return ts_node_eq(a, s); })) edge(s, line);
    for (TSNode s : names) edge(s, line);
  }

  Syntax sx_;
  RecordBuilder rb_;
  std::string file_id_;
};

}  // namespace

KELVORA_DEFINE_VOCABULARY(powershell_vocabulary, PS_TYPES, PS_FIELDS)

std::string psd1_module_name(const std::string& raw) {
  // The folder is cut off before the extension, because a dot in a folder name would mislead the
  // other order: "v1.0\Tools" gives "Tools", not "v1".
  const std::string slashed = support::replace_all(raw, "\\", "/");
  return support::strip(drop_extension(last_segment(slashed, '/')));
}

FileRecord extract_powershell(const std::string& path) { return run_extractor<PowerShellScript>(path, PS_GRAMMAR); }

FileRecord extract_powershell_manifest(const std::string& path) {
  return run_extractor<PowerShellManifest>(path, PS_GRAMMAR);
}

}  // namespace kelvora::extractors
