#include "kelvora/extraction/python_use_scan.hpp"
#include "kelvora/extraction/python_use_read.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/parse.hpp"
#include "kelvora/extraction/tree_facts.hpp"
#include "kelvora/extraction/tree_reader.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extraction {

namespace {

using detail::FlatTree;
using detail::FlatTreeScope;
using tree::Reader;

enum Kind : unsigned char { OTHER, IMPORT_FROM, DEFINITION, IDENTIFIER, HOLDS_NO_STATEMENT };

// Simple statements and expression parts: without a syntax error, no statement lies inside them.
constexpr std::string_view NO_STATEMENT_INSIDE[] = {
    "expression_statement", "return_statement", "decorator",          "parameters",
    "argument_list",        "assert_statement", "raise_statement",    "delete_statement",
    "global_statement",     "nonlocal_statement", "import_statement", "string",
};

// The kind of every symbol of the tree's grammar, by name as the node types read.
std::vector<Kind> read_kinds(const TSLanguage* language) {
  std::vector<Kind> kinds(ts_language_symbol_count(language), OTHER);
  for (TSSymbol s = 0; s < kinds.size(); ++s) {
    const char* name = ts_language_symbol_name(language, s);
    if (!name) continue;
    const std::string_view n(name);
    if (n == "import_from_statement") kinds[s] = IMPORT_FROM;
    else if (n == "class_definition" || n == "function_definition") kinds[s] = DEFINITION;
    else if (n == "identifier") kinds[s] = IDENTIFIER;
    else if (std::find(std::begin(NO_STATEMENT_INSIDE), std::end(NO_STATEMENT_INSIDE), n) != std::end(NO_STATEMENT_INSIDE))
      kinds[s] = HOLDS_NO_STATEMENT;
  }
  return kinds;
}

// The same, read once per grammar: every file of a run asks for it.
const std::vector<Kind>& kinds_of(const TSLanguage* language) {
  thread_local const TSLanguage* read_for = nullptr;
  thread_local std::vector<Kind> kinds;
  if (language != read_for) {
    kinds = read_kinds(language);
    read_for = language;
  }
  return kinds;
}

std::vector<std::string> identifier_parts(const Reader& rd, TSNode dotted) {
  std::vector<std::string> parts;
  for (TSNode c : Reader::children(dotted, true))
    if (Reader::type(c) == "identifier") parts.push_back(rd.text(c));
  return parts;
}

// The statement's module and names; nothing for a statement that can bind no name.
std::optional<PythonUseFacts::FromImport> from_import(const Reader& rd, TSNode stmt) {
  TSNode module{};
  bool found_module = false, after_import = false;
  std::vector<TSNode> names;
  for (TSNode c : Reader::children(stmt)) {
    const std::string_view t = Reader::type(c);
    if (t == "import" && !ts_node_is_named(c)) {
      after_import = true;
    } else if (!after_import && !found_module && (t == "relative_import" || t == "dotted_name")) {
      module = c;
      found_module = true;
    } else if (after_import && (t == "dotted_name" || t == "aliased_import")) {
      names.push_back(c);
    }
  }
  if (!found_module) return std::nullopt;
  PythonUseFacts::FromImport out;
  if (Reader::type(module) == "relative_import") {
    const std::string prefix = rd.text(Reader::first_child_of(module, "import_prefix"));
    out.level = static_cast<long>(std::count(prefix.begin(), prefix.end(), '.'));
    if (out.level == 0) out.level = 1;
    const TSNode dotted = Reader::first_child_of(module, "dotted_name");
    out.has_parts = !ts_node_is_null(dotted);
    if (out.has_parts) out.parts = identifier_parts(rd, dotted);
  } else {
    out.parts = identifier_parts(rd, module);
    out.has_parts = true;
    if (out.parts.empty()) return std::nullopt;  // names no module
  }
  for (TSNode name : names) {
    std::string imported, local;
    if (Reader::type(name) == "aliased_import") {
      imported = rd.text(Reader::field(name, "name"));
      const TSNode alias = Reader::field(name, "alias");
      local = ts_node_is_null(alias) ? imported : rd.text(alias);
    } else {
      imported = local = rd.text(name);
    }
    out.names.emplace_back(std::move(imported), std::move(local));
  }
  return out;
}

}  // namespace

namespace detail {

PythonUseFacts scan_python_use_facts_by_walk(TSNode root, std::string_view source) {
  PythonUseFacts facts;
  if (ts_node_is_null(root)) return facts;
  const std::vector<Kind>& kinds = kinds_of(ts_node_language(root));
  const Reader rd(source);
  // Every definition and identifier in walk order; identifiers are filtered once
  // every from-import's local names are known.
  struct Raw {
    uint32_t start = 0, end = 0;  // an identifier's bytes
    int value = 0;
    int definition = -1;  // a definition's index in `names`
  };
  std::vector<Raw> raw;
  std::vector<std::string> names;
  struct Open {
    size_t index;
    unsigned depth;
  };
  std::vector<Open> open;
  const TSFieldId name_field = Reader::field_id(root, "name");
  tree::walk_pruned(root, [&](TSNode n, unsigned depth) {
    while (!open.empty() && open.back().depth >= depth) {
      raw[open.back().index].value = static_cast<int>(raw.size());
      open.pop_back();
    }
    const TSSymbol symbol = ts_node_symbol(n);
    const Kind kind = symbol < kinds.size() ? kinds[symbol] : OTHER;
    if (kind == IMPORT_FROM) {
      if (auto imp = from_import(rd, n)) facts.imports.push_back(std::move(*imp));
      return false;
    }
    if (kind == DEFINITION) {
      open.push_back({raw.size(), depth});
      raw.push_back({0, 0, 0, static_cast<int>(names.size())});
      names.push_back(rd.text(Reader::field(n, name_field)));
    } else if (kind == IDENTIFIER) {
      raw.push_back({ts_node_start_byte(n), ts_node_end_byte(n), Reader::line(n), -1});
    }
    return true;
  });
  for (const Open& o : open) raw[o.index].value = static_cast<int>(raw.size());

  std::unordered_set<std::string_view> locals;
  for (const auto& imp : facts.imports)
    for (const auto& name : imp.names) locals.insert(name.second);
  // kept[i]: how many events before raw event i are kept, so ends can be renumbered.
  std::vector<uint32_t> kept(raw.size() + 1, 0);
  std::vector<std::pair<size_t, std::string>> mentions;  // raw index, text
  for (size_t i = 0; i < raw.size(); ++i) {
    bool keep = raw[i].definition >= 0;
    if (!keep && !locals.empty()) {
      const size_t start = std::min<size_t>(raw[i].start, source.size());
      const size_t end = std::clamp<size_t>(raw[i].end, start, source.size());
      const std::string_view bytes = source.substr(start, end - start);
      std::string text = support::is_valid_utf8(bytes) ? std::string() : support::utf8_sanitize(bytes);
      const std::string_view name = text.empty() ? bytes : std::string_view(text);
      if (locals.count(name)) {
        keep = true;
        mentions.emplace_back(i, std::string(name));
      }
    }
    kept[i + 1] = kept[i] + (keep ? 1 : 0);
  }
  facts.events.reserve(kept.back());
  auto mention = mentions.begin();
  for (size_t i = 0; i < raw.size(); ++i) {
    const Raw& r = raw[i];
    if (r.definition >= 0) {
      facts.events.push_back(
          {std::move(names[static_cast<size_t>(r.definition)]), static_cast<int>(kept[static_cast<size_t>(r.value)]), true});
    } else if (mention != mentions.end() && mention->first == i) {
      facts.events.push_back({std::move(mention->second), r.value, false});
      ++mention;
    }
  }
  return facts;
}

// The same facts without visiting every node of a well-formed tree: definitions
// and from-imports are statements, found by a walk that skips what holds none,
// and the identifiers that matter are found where their names occur in the text.
std::optional<PythonUseFacts> scan_python_use_facts_by_names(TSNode root, std::string_view source,
                                                             std::optional<bool> valid_utf8) {
  if (ts_node_is_null(root) || ts_node_has_error(root)) return std::nullopt;
  if (!(valid_utf8 ? *valid_utf8 : support::is_valid_utf8(source))) return std::nullopt;
  // The node at a byte is looked up in the file's node array; a caller without
  // one (a test, the pass's fallback) gets one here.
  std::optional<FlatTreeScope> own_array;
  if (FlatTreeScope::for_walk(root) == nullptr) own_array.emplace(root);
  const FlatTree* flat = FlatTreeScope::for_walk(root);
  if (flat == nullptr || flat->index_of(root) != 0) return std::nullopt;
  PythonUseFacts facts;
  const std::vector<Kind>& kinds = kinds_of(ts_node_language(root));
  const auto kind_of = [&](TSNode n) {
    const TSSymbol symbol = ts_node_symbol(n);
    return symbol < kinds.size() ? kinds[symbol] : OTHER;
  };
  const Reader rd(source);
  struct Item {
    uint32_t start, end;
    int line;
    int definition;  // index in `names`, or -1 for a mention
  };
  std::vector<Item> items;
  std::vector<std::string> names;
  std::vector<std::pair<uint32_t, uint32_t>> import_spans;  // every from-import's bytes, in text order
  const TSFieldId name_field = Reader::field_id(root, "name");
  each_python_inner_node(root, [&](TSNode n, unsigned) {
    const Kind kind = kind_of(n);
    if (kind == IMPORT_FROM) {
      import_spans.emplace_back(ts_node_start_byte(n), ts_node_end_byte(n));
      if (auto imp = from_import(rd, n)) facts.imports.push_back(std::move(*imp));
      return false;
    }
    if (kind == DEFINITION) {
      items.push_back({ts_node_start_byte(n), ts_node_end_byte(n), 0, static_cast<int>(names.size())});
      names.push_back(rd.text(Reader::field(n, name_field)));
    }
    return kind != HOLDS_NO_STATEMENT;
  });
  std::vector<std::string_view> locals;
  for (const auto& imp : facts.imports)
    for (const auto& name : imp.names) {
      if (name.second.empty()) return std::nullopt;  // an empty name occurs everywhere
      locals.push_back(name.second);
    }
  std::sort(locals.begin(), locals.end());
  locals.erase(std::unique(locals.begin(), locals.end()), locals.end());
  const size_t definitions = items.size();
  // The first two bytes of every name, as bits: most places where a name's
  // first byte occurs begin no name.
  std::vector<uint64_t> two_bytes(65536 / 64, 0);
  const auto mark = [&](unsigned key) { two_bytes[key >> 6] |= uint64_t{1} << (key & 63); };
  for (const std::string_view local : locals) {
    const unsigned first = static_cast<unsigned char>(local[0]);
    if (local.size() > 1) {
      mark(first | static_cast<unsigned>(static_cast<unsigned char>(local[1])) << 8);
    } else {
      for (unsigned next = 0; next < 256; ++next) mark(first | next << 8);
    }
  }
  // A name is mentioned where an identifier outside every from-import starts
  // at one of its occurrences and ends with it. In an error-free tree no node
  // that follows an identifier in the array starts where it starts, so the
  // identifier at a byte is the last node starting at or before it. Sorted
  // names sharing a first byte are neighbours: each such run is looked for
  // where its byte occurs, in text order (the events are sorted below).
  const FlatTree::Entries& entries = flat->entries();
  std::vector<std::string_view> mention_names;
  const size_t size = source.size();
  const char* const text = source.data();
  for (size_t run = 0; run < locals.size();) {
    const char first = locals[run][0];
    size_t run_end = run + 1;
    while (run_end < locals.size() && locals[run_end][0] == first) ++run_end;
    auto from = entries.begin();
    auto span = import_spans.begin();
    for (const void* hit = std::memchr(text, first, size); hit != nullptr;) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text);
      hit = at + 1 < size ? std::memchr(text + at + 1, first, size - at - 1) : nullptr;
      const unsigned key = static_cast<unsigned char>(first) |
                           (at + 1 < size ? static_cast<unsigned>(static_cast<unsigned char>(text[at + 1])) << 8 : 0u);
      if ((two_bytes[key >> 6] >> (key & 63) & 1) == 0) continue;
      for (size_t k = run; k < run_end; ++k) {
        const std::string_view local = locals[k];
        if (source.compare(at, local.size(), local) != 0) continue;
        from = std::upper_bound(from, entries.end(), at, [](size_t byte, const FlatTree::Entry& e) {
          return byte < ts_node_start_byte(e.node);
        });
        if (from == entries.begin()) continue;
        const TSNode leaf = std::prev(from)->node;
        if (kind_of(leaf) != IDENTIFIER || ts_node_start_byte(leaf) != at ||
            ts_node_end_byte(leaf) != at + local.size())
          continue;
        while (span != import_spans.end() && span->second <= at) ++span;
        if (span != import_spans.end() && span->first <= at) continue;
        items.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(at + local.size()), Reader::line(leaf), -1});
        mention_names.push_back(local);
      }
    }
    run = run_end;
  }
  // Walk order: by start, a definition before what begins inside it.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (items[a].start != items[b].start) return items[a].start < items[b].start;
    return items[a].end > items[b].end;
  });
  std::vector<uint32_t> starts;
  starts.reserve(order.size());
  for (size_t i : order) starts.push_back(items[i].start);
  facts.events.reserve(order.size());
  for (size_t i : order) {
    const Item& item = items[i];
    if (item.definition >= 0) {
      // The first event after the definition is the first to start at or past its end.
      const auto end = std::lower_bound(starts.begin(), starts.end(), item.end) - starts.begin();
      facts.events.push_back({std::move(names[static_cast<size_t>(item.definition)]), static_cast<int>(end), true});
    } else {
      facts.events.push_back({std::string(mention_names[i - definitions]), item.line, false});
    }
  }
  return facts;
}

}  // namespace detail

PythonUseFacts scan_python_use_facts(TSNode root, std::string_view source, std::optional<bool> valid_utf8) {
  if (auto facts = detail::scan_python_use_facts_by_names(root, source, valid_utf8)) return std::move(*facts);
  return detail::scan_python_use_facts_by_walk(root, source);
}

Json PythonUseFacts::to_json() const {
  Json out = Json::object();
  Json imps = Json::array();
  for (const auto& imp : imports) {
    Json parts = imp.has_parts ? Json(imp.parts) : Json();
    Json names_flat = Json::array();
    for (const auto& [imported, local] : imp.names) {
      names_flat.push_back(imported);
      names_flat.push_back(local);
    }
    imps.push_back(Json::array({imp.level, std::move(parts), std::move(names_flat)}));
  }
  out["imports"] = std::move(imps);
  Json evs = Json::array();
  for (const auto& e : events) evs.push_back(Json::array({e.name, e.value, e.definition ? 1 : 0}));
  out["events"] = std::move(evs);
  return out;
}

namespace {

// The facts' form, read through `In`, which answers alike for a Json value and
// for the element it was read from: one reading serves both.
template <class In>
std::optional<PythonUseFacts> facts_from(typename In::Value value) {
  using Value = typename In::Value;
  Value imps{}, evs{};
  if (!In::member(value, "imports", imps) || !In::member(value, "events", evs) || !In::is_array(imps) ||
      !In::is_array(evs))
    return std::nullopt;
  PythonUseFacts facts;
  facts.imports.reserve(In::size(imps));
  facts.events.reserve(In::size(evs));
  const bool imports_read = In::each(imps, [&](Value item) {
    Value level{}, parts{}, names{};
    if (!In::triple(item, level, parts, names) || !In::is_integer(level) || !In::is_array(names)) return false;
    const std::size_t name_count = In::size(names);
    if (name_count % 2 != 0) return false;
    PythonUseFacts::FromImport imp;
    imp.level = In::template as<long>(level);
    if (In::is_array(parts)) {
      imp.has_parts = true;
      imp.parts.reserve(In::size(parts));
      const bool parts_read = In::each(parts, [&](Value p) {
        if (!In::is_string(p)) return false;
        imp.parts.emplace_back(In::text(p));
        return true;
      });
      if (!parts_read) return false;
    } else if (!In::is_null(parts)) {
      return false;
    }
    imp.names.reserve(name_count / 2);
    Value imported{};
    bool paired = true;
    const bool names_read = In::each(names, [&](Value n) {
      if (!In::is_string(n)) return false;
      paired = !paired;
      if (paired)
        imp.names.emplace_back(In::text(imported), In::text(n));
      else
        imported = n;
      return true;
    });
    if (!names_read) return false;
    facts.imports.push_back(std::move(imp));
    return true;
  });
  if (!imports_read) return std::nullopt;
  const bool events_read = In::each(evs, [&](Value item) {
    Value name{}, at{}, kind{};
    if (!In::triple(item, name, at, kind) || !In::is_string(name) || !In::is_integer(at) || !In::is_integer(kind))
      return false;
    facts.events.push_back({std::string(In::text(name)), In::template as<int>(at), In::template as<int>(kind) != 0});
    return true;
  });
  if (!events_read) return std::nullopt;
  return facts;
}

struct JsonIn {
  using Value = const Json*;
  static bool member(Value v, const char* key, Value& out) {
    if (!v->is_object()) return false;
    const auto it = v->find(key);
    if (it == v->end()) return false;
    out = &*it;
    return true;
  }
  static bool is_array(Value v) { return v->is_array(); }
  static bool is_string(Value v) { return v->is_string(); }
  static bool is_null(Value v) { return v->is_null(); }
  static bool is_integer(Value v) { return v->is_number_integer(); }
  static std::size_t size(Value v) { return v->size(); }
  static std::string_view text(Value v) { return v->get_ref<const std::string&>(); }
  template <class T>
  static T as(Value v) {
    return v->get<T>();
  }
  template <class Fn>
  static bool each(Value v, Fn&& fn) {
    for (const Json& item : *v)
      if (!fn(&item)) return false;
    return true;
  }
  static bool triple(Value v, Value& a, Value& b, Value& c) {
    if (!v->is_array() || v->size() != 3) return false;
    a = &(*v)[0];
    b = &(*v)[1];
    c = &(*v)[2];
    return true;
  }
};

// An element, answering as its Json (json_from_element) would: a repeated member
// the later one, a number the value it converts to.
struct ElementIn {
  using Value = simdjson::dom::element;
  using Type = simdjson::dom::element_type;
  static bool member(Value v, const char* key, Value& out) {
    simdjson::dom::object object;
    return v.get(object) == simdjson::SUCCESS && support::last_member(object, key, out);
  }
  static bool is_array(Value v) { return v.type() == Type::ARRAY; }
  static bool is_string(Value v) { return v.type() == Type::STRING; }
  static bool is_null(Value v) { return v.type() == Type::NULL_VALUE; }
  static bool is_integer(Value v) { return v.type() == Type::INT64 || v.type() == Type::UINT64; }
  static std::size_t size(Value v) {
    simdjson::dom::array list;
    if (v.get(list) != simdjson::SUCCESS) return 0;
    const std::size_t n = list.size();
    // The count the reader keeps stops at 2^24 - 1: a list that long is counted.
    if (n < 0xFFFFFF) return n;
    std::size_t counted = 0;
    for (auto item : list) {
      (void)item;
      ++counted;
    }
    return counted;
  }
  static std::string_view text(Value v) { return v.get_string().value_unsafe(); }
  template <class T>
  static T as(Value v) {
    // As Json's get converts the number it holds.
    return v.type() == Type::UINT64 ? static_cast<T>(v.get_uint64().value_unsafe())
                                    : static_cast<T>(v.get_int64().value_unsafe());
  }
  template <class Fn>
  static bool each(Value v, Fn&& fn) {
    simdjson::dom::array list;
    if (v.get(list) != simdjson::SUCCESS) return false;
    for (simdjson::dom::element item : list)
      if (!fn(item)) return false;
    return true;
  }
  static bool triple(Value v, Value& a, Value& b, Value& c) {
    simdjson::dom::array list;
    if (v.get(list) != simdjson::SUCCESS) return false;
    Value* slots[] = {&a, &b, &c};
    std::size_t n = 0;
    for (simdjson::dom::element item : list) {
      if (n == 3) return false;
      *slots[n++] = item;
    }
    return n == 3;
  }
};

}  // namespace

std::optional<PythonUseFacts> PythonUseFacts::from_json(const Json& value) { return facts_from<JsonIn>(&value); }

std::optional<PythonUseFacts> python_use_facts_from(simdjson::dom::element value) {
  return facts_from<ElementIn>(value);
}

bool PythonUseFactsRead::reads(std::string_view key) const { return key == PYTHON_USE_FACTS_KEY; }

bool PythonUseFactsRead::read(std::string_view key, simdjson::dom::element value) {
  (void)key;
  try {
    auto facts = python_use_facts_from(value);
    if (!facts) return false;
    facts_ = std::make_shared<const PythonUseFacts>(std::move(*facts));
    return true;
  } catch (...) {
    // Left to the Json path, which meets the same failure as it always has.
    return false;
  }
}

std::optional<PythonUseFacts> read_python_use_facts(const std::string& path) {
  try {
    std::string source, error;
    if (!read_source_bytes(path, source, error)) return std::nullopt;
    const TSLanguage* language = grammar("python");
    if (!language || source.size() > 0xFFFFFFFFull) return std::nullopt;
    ParserPtr parser(ts_parser_new());
    if (!ts_parser_set_language(parser.get(), language)) return std::nullopt;
    const TreePtr tree = parse_source(parser.get(), source, path);
    if (!tree) return std::nullopt;
    return scan_python_use_facts(ts_tree_root_node(tree.get()), source);
  } catch (...) {
    return std::nullopt;
  }
}

void add_python_use_facts(const std::string& path, TSNode root, std::string_view source, FileRecord& record,
                          std::optional<bool> valid_utf8) {
  // Only a tree of the grammar the pass itself would parse with gives the same facts.
  if (support::path_suffix(path) != ".py") return;
  // The typed facts are kept too, for this process's pass once the cache entry is written.
  std::shared_ptr<const PythonUseFacts> typed;
  keep_tree_facts(root, "python", PYTHON_USE_FACTS_KEY, record, [&] {
    auto facts = std::make_shared<const PythonUseFacts>(scan_python_use_facts(root, source, valid_utf8));
    Json value = facts->to_json();
    typed = std::move(facts);
    return value;
  });
  record.python_use_facts = record.extra.contains(PYTHON_USE_FACTS_KEY) ? std::move(typed) : nullptr;
}

void keep_python_use_facts_typed(FileRecord& record) {
  auto it = record.extra.find(PYTHON_USE_FACTS_KEY);
  if (it == record.extra.end()) return;
  if (record.python_use_facts) {  // read with the stored ones: those go
    record.extra.erase(PYTHON_USE_FACTS_KEY);
    return;
  }
  try {
    auto facts = PythonUseFacts::from_json(*it);
    if (!facts) return;  // kept as it is: the pass then reads the file itself
    record.python_use_facts = std::make_shared<const PythonUseFacts>(std::move(*facts));
    record.extra.erase(PYTHON_USE_FACTS_KEY);
  } catch (...) {
    record.python_use_facts.reset();
  }
}

std::shared_ptr<const PythonUseFacts> python_use_facts_of(const FileRecord& record) {
  if (record.python_use_facts) return record.python_use_facts;
  // A value not of the facts' form throws here, and the record counts as without facts.
  auto facts = record_facts(record, PYTHON_USE_FACTS_KEY, [](const Json& value) {
    return PythonUseFacts::from_json(value).value();
  });
  return facts ? std::make_shared<const PythonUseFacts>(std::move(*facts)) : nullptr;
}

void drop_python_use_facts(FileRecord& record) {
  record.python_use_facts.reset();
  if (record.extra.is_object()) record.extra.erase(PYTHON_USE_FACTS_KEY);
}

}  // namespace kelvora::extraction
