/*
 * Turns a grammar's node-type and field names into small integers once, then answers questions
 * about tree nodes with those integers. grammar_tables() builds one table per language on first
 * request and hands the same one to later callers; SymbolSet::add() and the Syntax methods read
 * from it. The child readers collect or search direct children only. They go through each_child or
 * first_child_where, which prefer a flat node array and fall back to a tree cursor.
 */
#include "kelvora/extraction/engine_syntax.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kelvora/extraction/base.hpp"

namespace kelvora::extraction::detail {

namespace {

// The empty entry holds the place of K::other, so a kind's number is its index here: K::ERROR is 1
// and finds "ERROR".
constexpr std::string_view KIND_NAMES[] = {
    "",
#define KELVORA_KIND_NAME(id, text) text,
    KELVORA_NODE_KINDS(KELVORA_KIND_NAME)
#undef KELVORA_KIND_NAME
};

constexpr std::string_view FIELD_NAMES[] = {
#define KELVORA_FIELD_NAME(id, text) text,
    KELVORA_FIELDS(KELVORA_FIELD_NAME)
#undef KELVORA_FIELD_NAME
};

const std::unordered_map<std::string_view, K>& kind_by_name() {
  static const std::unordered_map<std::string_view, K> table = [] {
    std::unordered_map<std::string_view, K> t;
    // Starting at 1 keeps the empty name out of the lookup. If two kinds shared a text, emplace
    // would keep the first.
    for (size_t i = 1; i < static_cast<size_t>(K::count_); ++i) t.emplace(KIND_NAMES[i], static_cast<K>(i));
    return t;
  }();
  return table;
}

std::unique_ptr<GrammarTables> build_tables(const TSLanguage* language) {
  auto g = std::make_unique<GrammarTables>();
  g->language = language;
  g->symbol_count = ts_language_symbol_count(language);
  g->kind_of_symbol.assign(g->symbol_count, K::other);
  const auto& by_name = kind_by_name();
  for (uint32_t s = 0; s < g->symbol_count; ++s) {
    const char* name = ts_language_symbol_name(language, static_cast<TSSymbol>(s));
    if (!name) continue;
    g->symbols_by_name[name].push_back(static_cast<TSSymbol>(s));
    auto it = by_name.find(name);
    if (it != by_name.end()) g->kind_of_symbol[s] = it->second;
  }
  // A name the grammar lacks gets id 0, which the field readers answer with no node.
  for (size_t f = 0; f < static_cast<size_t>(F::count_); ++f)
    g->field_ids[f] = ts_language_field_id_for_name(language, FIELD_NAMES[f].data(),
                                                    static_cast<uint32_t>(FIELD_NAMES[f].size()));
  return g;
}

}  // namespace

std::string_view kind_name(K kind) { return KIND_NAMES[static_cast<size_t>(kind)]; }
std::string_view field_name(F field) { return FIELD_NAMES[static_cast<size_t>(field)]; }

const GrammarTables& grammar_tables(const TSLanguage* language) {
  static std::mutex mutex;
  static std::map<const TSLanguage*, std::unique_ptr<GrammarTables>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  // The lock is held through the build, so a language is built once. The table sits behind a
  // pointer, so returned references survive later insertions.
  auto& slot = cache[language];
  if (!slot) slot = build_tables(language);
  return *slot;
}

const std::vector<TSSymbol>& GrammarTables::symbols_named(std::string_view name) const {
  static const std::vector<TSSymbol> none;
  auto it = symbols_by_name.find(std::string(name));
  return it == symbols_by_name.end() ? none : it->second;
}

void SymbolSet::add(const GrammarTables& g, std::string_view name) {
  // Set even when the grammar has no symbol of this name: empty means that no name was added.
  empty_ = false;
  if (bits_.size() < g.symbol_count) bits_.resize(g.symbol_count, false);
  // Error nodes carry symbol 65535, outside the table, so they need their own flag.
  if (name == "ERROR") error_ = true;
  for (TSSymbol s : g.symbols_named(name)) bits_[s] = true;
}

TSFieldId Syntax::field_id(std::string_view name) const {
  if (name.empty()) return 0;
  return ts_language_field_id_for_name(g_.language, name.data(), static_cast<uint32_t>(name.size()));
}

std::string Syntax::text(TSNode n) const { return read_text(n, source_); }

std::string_view Syntax::raw(TSNode n) const {
  if (ts_node_is_null(n)) return {};
  // Both ends are clamped to the source. With 10 bytes, a node at 8..14 yields 2 bytes and one at
  // 12..14 yields an empty view.
  const size_t start = std::min<size_t>(ts_node_start_byte(n), source_.size());
  const size_t end = std::max(start, std::min<size_t>(ts_node_end_byte(n), source_.size()));
  return source_.substr(start, end - start);
}

std::vector<TSNode> Syntax::children(TSNode n) const {
  std::vector<TSNode> out;
  if (ts_node_is_null(n)) return out;
  out.reserve(ts_node_child_count(n));
  each_child<false>(n, [&](TSNode c) { out.push_back(c); });
  return out;
}

std::vector<TSNode> Syntax::named_children(TSNode n) const {
  std::vector<TSNode> out;
  each_child<false>(n, [&](TSNode c) {
    if (ts_node_is_named(c)) out.push_back(c);
  });
  return out;
}

std::vector<TSNode> Syntax::field_children(TSNode n, F f) const {
  std::vector<TSNode> out;
  const TSFieldId id = g_.field_ids[static_cast<size_t>(f)];
  // The cursor also reports 0 for a child without a field, so going on would collect every such
  // child.
  if (id == 0) return out;
  each_child<true>(n, [&](TSNode c, TSFieldId fid) {
    if (fid == id) out.push_back(c);
  });
  return out;
}

namespace {
// The first child that `want` takes, from the node array where there is one.
template <class Want>
TSNode first_child_where(TSNode n, Want&& want) {
  if (ts_node_is_null(n)) return TSNode{};
  if (const FlatTree* flat = FlatTreeScope::for_walk(n)) {
    const FlatTree::Entries& e = flat->entries();
    const std::size_t i = flat->index_of(n);
    if (i < e.size()) {
      // An entry's end is the index just past its subtree. For a node at 4 ending at 9, with
      // children at 5 (end 7) and 7 (end 9), j takes 5 and 7, then stops.
      for (std::size_t j = i + 1; j < e[i].end; j = e[j].end)
        if (want(e[j].node)) return e[j].node;
      return TSNode{};
    }
  }
  TSNode found{};
  TSTreeCursor cursor = ts_tree_cursor_new(n);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode c = ts_tree_cursor_current_node(&cursor);
      if (want(c)) {
        found = c;
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}
}  // namespace

TSNode Syntax::first_child(TSNode n, K k) const {
  return first_child_where(n, [&](TSNode c) { return kind(c) == k; });
}

TSNode Syntax::first_child_in(TSNode n, const SymbolSet& set) const {
  if (set.empty()) return TSNode{};
  return first_child_where(n, [&](TSNode c) { return set.contains(c); });
}

}  // namespace kelvora::extraction::detail
