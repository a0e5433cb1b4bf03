#include "kelvora/graph/node_link.hpp"
#include "kelvora/graph/identity.hpp"

#include <type_traits>
#include "kelvora/support/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "kelvora/foundation/security.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/record_json.hpp"

namespace kelvora::graph {

namespace {

// The node key of an id value; nullopt for values that cannot be keys.
std::optional<std::string> key_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return support::format_double(v.get<double>());
    default:
      return std::nullopt;
  }
}

std::string end_key(const Json& link, const char* member, std::size_t index) {
  auto it = link.find(member);
  if (it == link.end()) {
    throw ValueError("link " + std::to_string(index) + " has no '" + member + "'");
  }
  auto key = key_of(*it);
  if (!key) {
    throw ValueError("link " + std::to_string(index) + " has a '" + member +
                     "' that is neither a string nor a number");
  }
  return *key;
}

}  // namespace

namespace {

// Attributes added the way the graph merges them (later wins, new keys last).
template <class Attrs>
void merge_moved(Attrs& into, Json&& from) {
  if (into.empty()) {
    into = Attrs(std::move(from));
    return;
  }
  for (auto m = from.begin(); m != from.end(); ++m) into[m.key()] = std::move(m.value());
}

// Json: the data is spent and its attributes move into the graph; const Json: copied.
template <typename J>
KnowledgeGraph assemble_node_link(J& data, std::string_view link) {
  constexpr bool take = !std::is_const_v<J>;
  if (!data.is_object()) {
    throw ValueError("node-link data must be a JSON object");
  }
  bool directed = false;
  bool multigraph = false;
  if (auto it = data.find("directed"); it != data.end()) {
    directed = !detail::is_falsy(*it);
  }
  if (auto it = data.find("multigraph"); it != data.end()) {
    multigraph = !detail::is_falsy(*it);
  }
  KnowledgeGraph g(directed);

  if (auto it = data.find("graph"); it != data.end() && !it->is_null()) {
    if (!it->is_object()) {
      throw ValueError("node-link data has a 'graph' member that is not an object");
    }
    g.graph_attrs() = *it;
  }

  auto nodes = data.find("nodes");
  if (nodes == data.end()) {
    throw ValueError("node-link data has no 'nodes' list");
  }
  if (!nodes->is_array()) {
    throw ValueError("node-link data has a 'nodes' member that is not a list");
  }
  const std::string link_key(link);
  auto links = data.find(link_key);
  if (links == data.end()) {
    throw ValueError("node-link data has no '" + link_key + "' list");
  }
  if (!links->is_array()) {
    throw ValueError("node-link data has a '" + link_key + "' member that is not a list");
  }

  g.reserve(nodes->size(), links->size());
  std::size_t index = 0;
  for (auto& node : *nodes) {
    if (!node.is_object()) {
      throw ValueError("node " + std::to_string(index) + " is not an object");
    }
    auto id = node.find("id");
    if (id == node.end()) {
      throw ValueError("node " + std::to_string(index) + " has no 'id'");
    }
    auto key = key_of(*id);
    if (!key) {
      throw ValueError("node " + std::to_string(index) + " has an 'id' that is neither a string nor a number");
    }
    Json attrs = Json::object();
    if constexpr (take) {
      attrs = std::move(node);
      attrs.erase("id");
    } else {
      for (auto m = node.begin(); m != node.end(); ++m) {
        if (m.key() != "id") {
          attrs[m.key()] = m.value();
        }
      }
    }
    merge_moved(g.node_attrs(g.add_node(*key)), std::move(attrs));
    ++index;
  }

  index = 0;
  for (auto& l : *links) {
    if (!l.is_object()) {
      throw ValueError("link " + std::to_string(index) + " is not an object");
    }
    std::string source = end_key(l, "source", index);
    std::string target = end_key(l, "target", index);
    Json attrs = Json::object();
    if constexpr (take) {
      attrs = std::move(l);
      attrs.erase("source");
      attrs.erase("target");
      if (multigraph) attrs.erase("key");
    } else {
      for (auto m = l.begin(); m != l.end(); ++m) {
        const std::string& k = m.key();
        if (k == "source" || k == "target" || (multigraph && k == "key")) {
          continue;
        }
        attrs[k] = m.value();
      }
    }
    const auto end_node = [&](const std::string& id) {
      const auto n = g.index_of(id);
      return n ? *n : g.add_node(id);
    };
    const NodeIndex u = end_node(source);
    merge_moved(g.edge_attrs(g.add_edge(u, end_node(target))), std::move(attrs));
    ++index;
  }
  return g;
}

}  // namespace

// Links are added a few behind the one whose ends are first looked at: their
// table slots, and then the nodes and the edge slot those name, are brought
// near in the meantime, as most of a link's cost is waiting for them. Only a
// hint: what the hints find is checked again when the link is added.
class LinkEndsAhead {
 public:
  explicit LinkEndsAhead(const KnowledgeGraph& g) : g_(g) {}

  struct Ends {
    std::string_view text[2];
    std::uint64_t hash[2] = {0, 0};
    bool known[2] = {false, false};
    std::uint64_t guess[2] = {0, 0};  // index + 1 of the node a slot names, or 0
  };

  // The ends as the link's first members name them, hashed, their slots
  // brought near. `before`: the link started last, whose source mostly recurs.
  void start(simdjson::dom::element l, Ends& ends, const Ends& before) const {
    ends = Ends{};
    simdjson::dom::object object;
    if (l.get(object) != simdjson::SUCCESS) return;
    int left = 4;
    for (const auto field : object) {
      if (--left < 0) break;
      const int k = field.key == "source" ? 0 : field.key == "target" ? 1 : -1;
      if (k < 0 || ends.known[k] || field.value.type() != simdjson::dom::element_type::STRING) continue;
      ends.text[k] = field.value.get_string().value_unsafe();
      ends.known[k] = true;
      if (k == 0 && before.known[0] && before.text[0] == ends.text[0]) {
        ends.hash[0] = before.hash[0];
        continue;
      }
      ends.hash[k] = KnowledgeGraph::IdTable::hash(ends.text[k]);
      g_.index_.prefetch(ends.hash[k]);
      if (ends.known[0] && ends.known[1]) break;
    }
  }

  // The nodes the slots name, and the edge slot of the pair, brought near.
  void follow(Ends& ends) const {
    for (int k = 0; k < 2; ++k) {
      ends.guess[k] = ends.known[k] ? g_.index_.guess(ends.hash[k]) : 0;
      if (ends.guess[k] != 0) __builtin_prefetch(&g_.ids_[ends.guess[k] - 1]);
    }
    if (ends.guess[0] != 0 && ends.guess[1] != 0) {
      g_.edge_index_.prefetch(
          g_.edge_key(static_cast<NodeIndex>(ends.guess[0] - 1), static_cast<NodeIndex>(ends.guess[1] - 1)));
    }
  }

  // The texts of the nodes guessed brought near, for the compare that checks them.
  void touch(const Ends& ends) const {
    for (int k = 0; k < 2; ++k) {
      if (ends.guess[k] != 0) __builtin_prefetch(g_.ids_[ends.guess[k] - 1].data());
    }
  }

  // The node of an id whose hash is known; nullopt when there is none.
  std::optional<NodeIndex> find(std::string_view id, std::uint64_t hash) const {
    return g_.index_.find(id, hash, g_.ids_);
  }

 private:
  const KnowledgeGraph& g_;
};

namespace {

// ---- straight from the fast reader's elements: each node and link object
// becomes a record with no Json in between. The checks, their order and their
// texts are assemble_node_link's.

using DomElement = simdjson::dom::element;
using DomElementType = simdjson::dom::element_type;

// Members nested in a node or link object stand this deep.
constexpr int ITEM_MEMBER_DEPTH = 3;

std::optional<std::string> key_of(DomElement e) {
  switch (e.type()) {
    case DomElementType::STRING: return std::string(e.get_string().value_unsafe());
    case DomElementType::INT64: return std::to_string(e.get_int64().value_unsafe());
    case DomElementType::UINT64: return std::to_string(e.get_uint64().value_unsafe());
    case DomElementType::DOUBLE: return support::format_double(e.get_double().value_unsafe());
    default: return std::nullopt;
  }
}

// The node and link objects of one graph, taken one by one in file order,
// whichever reader found them.
class ElementAssembly {
 public:
  ElementAssembly(bool directed, bool multigraph) : g_(directed), multigraph_(multigraph), ahead_(g_) {}

  KnowledgeGraph& graph() { return g_; }

  void node(DomElement node) {
    if (node.type() != DomElementType::OBJECT) throw ValueError("node " + std::to_string(nodes_) + " is not an object");
    static constexpr std::string_view ID[] = {"id"};
    std::optional<DomElement> id;
    Record attrs = node_attrs_.read(node, ITEM_MEMBER_DEPTH - 1, ID, 1, &id);
    if (!id) throw ValueError("node " + std::to_string(nodes_) + " has no 'id'");
    auto key = key_of(*id);
    if (!key) throw ValueError("node " + std::to_string(nodes_) + " has an 'id' that is neither a string nor a number");
    g_.add_node(std::move(*key), std::move(attrs));
    ++nodes_;
  }

  // `ends_ahead`: what a look ahead found of its ends, if one was made.
  void link(DomElement l, const LinkEndsAhead::Ends* ends_ahead = nullptr) {
    const std::size_t index = links_;
    if (l.type() != DomElementType::OBJECT) throw ValueError("link " + std::to_string(index) + " is not an object");
    // A multigraph link's key is its identity, not an attribute.
    static constexpr std::string_view ENDS[] = {"source", "target", "key"};
    std::optional<DomElement> ends[3];
    Record attrs = link_attrs_.read(l, ITEM_MEMBER_DEPTH - 1, ENDS, multigraph_ ? 3 : 2, ends);
    // An end's text is read where it lies; a number's is made in its own room.
    std::string_view keys[2];
    std::string numbers[2];
    const char* members[2] = {"source", "target"};
    for (int k = 0; k < 2; ++k) {
      if (!ends[k]) throw ValueError("link " + std::to_string(index) + " has no '" + members[k] + "'");
      if (ends[k]->type() == DomElementType::STRING) {
        keys[k] = ends[k]->get_string().value_unsafe();
        continue;
      }
      auto end = key_of(*ends[k]);
      if (!end) {
        throw ValueError("link " + std::to_string(index) + " has a '" + members[k] +
                         "' that is neither a string nor a number");
      }
      numbers[k] = std::move(*end);
      keys[k] = numbers[k];
    }
    const auto end_node = [&](int k) {
      // The hint's hash stands for the text it was worked out from.
      const bool hinted = ends_ahead != nullptr && ends_ahead->known[k] && ends_ahead->text[k].data() == keys[k].data() &&
                          ends_ahead->text[k].size() == keys[k].size();
      const auto n = hinted ? ahead_.find(keys[k], ends_ahead->hash[k]) : g_.index_of(keys[k]);
      return n ? *n : g_.add_node(std::string(keys[k]));
    };
    // Links mostly come grouped by their source: its node is found once a run
    // (the node's id is the text that found it).
    const NodeIndex u = last_u_ && keys[0] == g_.node_id(*last_u_) ? *last_u_ : end_node(0);
    last_u_ = u;
    g_.add_edge(u, end_node(1), std::move(attrs));
    ++links_;
  }

  // Room for this many links more than the graph holds.
  void reserve_links(std::uint64_t more) {
    const std::uint64_t room = g_.number_of_edges() + more;
    if (room < std::numeric_limits<EdgeIndex>::max()) g_.reserve(g_.number_of_nodes(), room);
  }

  // A list of links, each added as link() adds it, their ends looked up ahead
  // in three steps a few links apart.
  void links(simdjson::dom::array list) {
    constexpr std::size_t STEP = 4, RING = 16;
    static_assert(RING > 3 * STEP);
    LinkEndsAhead::Ends ring[RING];  // the first link's `before` is an empty one
    auto head = list.begin(), tail = list.begin();
    const auto end = list.end();
    std::size_t started = 0;
    for (std::size_t i = 0;; ++i) {
      if (head != end) {
        ahead_.start(*head, ring[i % RING], ring[(i + RING - 1) % RING]);
        ++head;
        ++started;
      }
      if (i >= STEP && i - STEP < started) ahead_.follow(ring[(i - STEP) % RING]);
      if (i >= 2 * STEP && i - 2 * STEP < started) ahead_.touch(ring[(i - 2 * STEP) % RING]);
      if (i >= 3 * STEP) {
        if (i - 3 * STEP >= started) break;
        link(*tail, &ring[(i - 3 * STEP) % RING]);
        ++tail;
      }
    }
  }

 private:
  KnowledgeGraph g_;
  const bool multigraph_;
  // One reader a list: its objects repeat their names and many of their values.
  support::ObjectReader node_attrs_, link_attrs_;
  std::size_t nodes_ = 0, links_ = 0;
  std::optional<NodeIndex> last_u_;
  LinkEndsAhead ahead_;
};

KnowledgeGraph assemble_elements(DomElement data, std::string_view link) {
  simdjson::dom::object top;
  if (data.get(top) != simdjson::SUCCESS) throw ValueError("node-link data must be a JSON object");
  DomElement e;
  const bool directed = support::last_member(top, "directed", e) && !detail::is_falsy(support::json_from_element(e, 1));
  const bool multigraph = support::last_member(top, "multigraph", e) && !detail::is_falsy(support::json_from_element(e, 1));
  ElementAssembly assembly(directed, multigraph);
  KnowledgeGraph& g = assembly.graph();

  if (support::last_member(top, "graph", e) && e.type() != DomElementType::NULL_VALUE) {
    if (e.type() != DomElementType::OBJECT) throw ValueError("node-link data has a 'graph' member that is not an object");
    g.graph_attrs() = support::json_from_element(e, 1);
  }

  DomElement nodes_e, links_e;
  if (!support::last_member(top, "nodes", nodes_e)) throw ValueError("node-link data has no 'nodes' list");
  if (nodes_e.type() != DomElementType::ARRAY) throw ValueError("node-link data has a 'nodes' member that is not a list");
  const std::string link_key(link);
  if (!support::last_member(top, link_key, links_e)) throw ValueError("node-link data has no '" + link_key + "' list");
  if (links_e.type() != DomElementType::ARRAY)
    throw ValueError("node-link data has a '" + link_key + "' member that is not a list");
  const simdjson::dom::array nodes = nodes_e.get_array().value_unsafe();
  const simdjson::dom::array links = links_e.get_array().value_unsafe();

  g.reserve(nodes.size(), links.size());
  for (DomElement node : nodes) assembly.node(node);
  assembly.links(links);
  return std::move(g);
}

// ---- a graph file a piece at a time: a strict scan finds the top-level members,
// each parsed alone, and the objects of the two lists, parsed a stretch at a
// time (PieceScan::items), so neither the whole text nor its parse ever stands
// in memory. It takes only what it can
// plainly take (the lists under "nodes" then "links", no repeated top-level
// member that shapes the graph, plain top-level names); for anything else it
// gives up, and the whole-text reader reads the file and names its fault.

struct GiveUp {};

class PieceScan {
 public:
  // `size`: the file's size when it was opened, for guessing what is left of it.
  PieceScan(int fd, std::uint64_t cap, std::uint64_t size) : fd_(fd), cap_(cap), size_(size) {
    resize(std::size_t{1} << 20);
  }

  // Bytes of the file past the one at hand, as far as its size then tells.
  std::uint64_t left() const {
    const std::uint64_t done = read_ - (end_ - at_);
    return size_ > done ? size_ - done : 0;
  }

  // Skips JSON white space; the next byte, or -1 at the end of the text.
  int next() {
    for (;;) {
      while (at_ < end_) {
        const char c = data_[at_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return static_cast<unsigned char>(c);
        ++at_;
      }
      if (!more(at_)) return -1;
    }
  }
  void take(char c) {
    if (next() != static_cast<unsigned char>(c)) throw GiveUp{};
    ++at_;
  }
  // A top-level name: plain printable ASCII, no escape.
  std::string name() {
    take('"');
    std::string out;
    for (;;) {
      if (at_ == end_ && !more(at_)) throw GiveUp{};
      const char c = data_[at_++];
      if (c == '"') return out;
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) throw GiveUp{};
      out.push_back(c);
    }
  }
  // The next value, whole and parsed on its own; the scan moves past it.
  DomElement value(int depth) {
    next();
    const std::size_t length = extent();
    DomElement out;
    // Nested as deep as it stands in the file, and no deeper.
    if (!support::parse_padded_fast(parser_, std::string_view(data_.get() + at_, length),
                                    static_cast<std::size_t>(support::JSON_MAX_DEPTH - depth), out))
      throw GiveUp{};
    at_ += length;
    return out;
  }
  // A list begins: its items may come in stretches.
  void begin_list() { stretches_ = true; }

  // Whether the text holds nothing more.
  bool ended() { return next() == -1; }

  // The items of a list from the one at hand on, as many as end within the
  // next stretch of text, parsed together as one list and handed to `item`;
  // false when none are, and the items are to be read one by one. An object
  // laid out as the writer lays it out ends with a line of its own indentation
  // and its closing brace; a line break stands only between tokens. A stretch
  // cut at a wrong place does not parse as a list; nothing is taken then, and
  // no stretch is tried again in this list.
  template <class Items>
  bool items(Items& items) {
    if (!stretches_ || next() != '{') return false;
    std::size_t indent = 0;
    while (indent < at_ && data_[at_ - 1 - indent] == ' ') ++indent;
    if (indent == at_ || data_[at_ - 1 - indent] != '\n') return false;
    // The byte before the item stays in the buffer: it stands in for a bracket.
    for (std::size_t keep = at_ - 1; end_ - at_ < STRETCH && more(keep);) {
    }
    // A stretch that runs past its list into the next one does not parse: a
    // shorter one then ends before the list does.
    std::size_t limit = std::min(end_, at_ + STRETCH);
    for (int tries = 0; tries < 5; ++tries, limit = at_ + (limit - at_) / 2) {
      const std::size_t close = last_close(indent, limit);
      if (close == 0) break;
      // Bracketed where it lies: the white space before it and the byte after
      // it stand in for the brackets while it is parsed (the parse keeps no
      // view of the text).
      char* const open = data_.get() + at_ - 1;
      char* const after = data_.get() + close + 1;
      const char was_open = *open, was_after = *after;
      *open = '[';
      *after = ']';
      DomElement list;
      // The list stands where the file's list does.
      const bool parsed_ok = support::parse_padded_fast(parser_, std::string_view(open, close + 3 - at_),
                                                        static_cast<std::size_t>(support::JSON_MAX_DEPTH - 1), list);
      *open = was_open;
      *after = was_after;
      if (!parsed_ok) continue;
      items(list.get_array().value_unsafe(), close + 1 - at_);
      at_ = close + 1;
      return true;
    }
    stretches_ = false;
    return false;
  }

 private:
  static constexpr std::size_t PAD = simdjson::SIMDJSON_PADDING;
  // Items parsed together: enough to spare the parser's cost per call, and a
  // small part of the buffer.
  static constexpr std::size_t STRETCH = std::size_t{1} << 18;

  // Past the room, the parser's pad, and a byte more: a stretch's closing
  // bracket may stand at the room's end.
  void resize(std::size_t room) {
    auto wider = std::make_unique<char[]>(room + PAD + 1);
    if (data_) std::memcpy(wider.get(), data_.get(), end_);
    std::memset(wider.get() + end_, 0, room + PAD + 1 - end_);
    data_ = std::move(wider);
    room_ = room;
  }

  // The last closing brace before `limit` that stands alone on its line after
  // `indent` spaces, past at_; 0 when there is none.
  std::size_t last_close(std::size_t indent, std::size_t limit) const {
    for (std::size_t q = limit; q > at_;) {
      const void* line = ::memrchr(data_.get() + at_, '\n', q - at_);
      if (line == nullptr) return 0;
      const auto n = static_cast<std::size_t>(static_cast<const char*>(line) - data_.get());
      const std::size_t brace = n + 1 + indent;
      if (brace < limit && data_[brace] == '}' &&
          std::all_of(data_.get() + n + 1, data_.get() + brace, [](char c) { return c == ' '; }))
        return brace;
      q = n;
    }
    return 0;
  }

  // More text, the bytes from `keep` on moved to the front; false at the end.
  bool more(std::size_t& keep) {
    if (eof_) return false;
    if (keep > 0) {
      std::memmove(data_.get(), data_.get() + keep, end_ - keep);
      end_ -= keep;
      at_ -= std::min(at_, keep);
      keep = 0;
    }
    if (end_ == room_) resize(room_ * 2);
    for (;;) {
      const ssize_t n = ::read(fd_, data_.get() + end_, room_ - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw GiveUp{};
      if (n == 0) {
        eof_ = true;
        return false;
      }
      read_ += static_cast<std::uint64_t>(n);
      if (read_ > cap_) throw GiveUp{};
      end_ += static_cast<std::size_t>(n);
      return true;
    }
  }

  // The length of the value that starts at at_, all of it brought into the
  // buffer: a container to its closing bracket, a text to its closing quote,
  // anything else to the next delimiter.
  std::size_t extent() {
    std::size_t start = at_;
    std::size_t p = at_;
    const auto need = [&](std::size_t upto) {
      while (upto >= end_) {
        const std::size_t shift = start;
        if (!more(start)) return false;
        p -= shift;
        upto -= shift;
      }
      return true;
    };
    if (!need(p)) throw GiveUp{};
    const char first = data_[p];
    if (first != '{' && first != '[' && first != '"') {
      for (;; ++p) {
        if (!need(p)) throw GiveUp{};
        const char c = data_[p];
        if (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\n' || c == '\r' || c == '\t') break;
      }
      at_ = start;
      return p - start;
    }
    std::size_t depth = 0;
    bool text = false;
    for (;;) {
      if (!need(p)) throw GiveUp{};
      p = next_mark(p);
      if (p == end_) continue;
      const char c = data_[p];
      if (text) {
        if (c == '\\') {
          p += 2;  // the escaped byte, whatever it is
          continue;
        }
        if (c == '"') {
          text = false;
          if (depth == 0) break;
        }
      } else if (c == '"') {
        text = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) throw GiveUp{};
        if (--depth == 0) break;
      }
      ++p;
    }
    at_ = start;
    return p + 1 - start;
  }

  // The first byte from `p` on that is a quote, a backslash or a bracket; end_ when none is.
  std::size_t next_mark(std::size_t p) const {
    const char* const base = data_.get();
#if defined(__SSE2__)
    while (p < end_) {
      // The pad past the room makes every load readable; bytes past end_ are masked off.
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + p));
      const __m128i brace = _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), _mm_set1_epi8('{'));
      const __m128i close = _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), _mm_set1_epi8('}'));
      const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
      const __m128i slash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
      unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(brace, close), _mm_or_si128(quote, slash))));
      if (end_ - p < 16) marks &= (1u << (end_ - p)) - 1;
      if (marks != 0) return p + static_cast<std::size_t>(__builtin_ctz(marks));
      p += 16;
    }
    return end_;
#else
    for (; p < end_; ++p) {
      const char c = base[p];
      if (c == '"' || c == '\\' || c == '{' || c == '}' || c == '[' || c == ']') return p;
    }
    return end_;
#endif
  }

  const int fd_;
  const std::uint64_t cap_, size_;
  std::unique_ptr<char[]> data_;
  std::size_t room_ = 0, at_ = 0, end_ = 0;
  std::uint64_t read_ = 0;
  bool eof_ = false;
  bool stretches_ = true;
  simdjson::dom::parser parser_;
};

// Moves past the items of a list, each parsed alone and handed to `item`, or
// a stretch of them parsed together and handed to `items` as a list.
template <class Item, class Items>
void each_item(PieceScan& scan, Item item, Items items) {
  scan.take('[');
  scan.begin_list();
  if (scan.next() == ']') {
    scan.take(']');
    return;
  }
  for (;;) {
    if (!scan.items(items)) item(scan.value(2));
    const int c = scan.next();
    scan.take(c == ',' ? ',' : ']');
    if (c != ',') return;
  }
}

std::optional<KnowledgeGraph> assemble_pieces(PieceScan& scan) {
  bool directed = false, multigraph = false;
  bool seen_directed = false, seen_multigraph = false, seen_graph = false;
  std::optional<Json> graph_attrs;
  std::optional<ElementAssembly> assembly;
  bool links_done = false, sized = false;
  scan.take('{');
  if (scan.next() == '}') return std::nullopt;
  for (;;) {
    const std::string name = scan.name();
    scan.take(':');
    const auto once = [](bool& seen) {
      if (seen) throw GiveUp{};
      seen = true;
    };
    if (name == "nodes") {
      if (assembly) throw GiveUp{};
      assembly.emplace(directed, multigraph);
      each_item(
          scan, [&](DomElement node) { assembly->node(node); },
          [&](simdjson::dom::array list, std::size_t) {
            for (DomElement node : list) assembly->node(node);
          });
    } else if (name == "links") {
      if (!assembly || links_done) throw GiveUp{};
      links_done = true;
      each_item(
          scan, [&](DomElement l) { assembly->link(l); },
          [&](simdjson::dom::array list, std::size_t bytes) {
            // The first stretch tells how many links the rest of the file
            // holds, near enough to size the graph's tables once.
            if (!sized) {
              sized = true;
              const std::uint64_t count = list.size();
              assembly->reserve_links(count + count * scan.left() / std::max<std::size_t>(bytes, 1));
            }
            assembly->links(list);
          });
    } else {
      const DomElement value = scan.value(1);
      if (name == "directed" || name == "multigraph") {
        // They shape the graph its lists fill.
        if (assembly) throw GiveUp{};
        once(name == "directed" ? seen_directed : seen_multigraph);
        (name == "directed" ? directed : multigraph) = !detail::is_falsy(support::json_from_element(value, 1));
      } else if (name == "graph") {
        once(seen_graph);
        if (value.type() != DomElementType::NULL_VALUE) {
          if (value.type() != DomElementType::OBJECT) throw GiveUp{};
          graph_attrs = support::json_from_element(value, 1);
        }
      }
    }
    const int c = scan.next();
    scan.take(c == ',' ? ',' : '}');
    if (c != ',') break;
  }
  if (!scan.ended() || !links_done) return std::nullopt;
  KnowledgeGraph& g = assembly->graph();
  if (graph_attrs) g.graph_attrs() = std::move(*graph_attrs);
  return std::move(g);
}

// Graph files written without community data keep their edges under "edges".
const char* link_list_of(const Json& data) {
  return data.is_object() && !data.contains("links") && data.contains("edges") ? "edges" : "links";
}

const char* link_list_of(support::JsonDom& doc) {
  if (!doc.fast()) return link_list_of(doc.json());
  simdjson::dom::object top;
  DomElement e;
  if (doc.root().get(top) != simdjson::SUCCESS || support::last_member(top, "links", e)) return "links";
  return support::last_member(top, "edges", e) ? "edges" : "links";
}

}  // namespace

KnowledgeGraph node_link_graph(const Json& data, std::string_view link) { return assemble_node_link(data, link); }
KnowledgeGraph node_link_graph(Json&& data, std::string_view link) { return assemble_node_link(data, link); }

KnowledgeGraph node_link_graph(support::JsonDom&& doc, std::string_view link) {
  if (!doc.fast()) return node_link_graph(std::move(doc.json()), link);
  try {
    return assemble_elements(doc.root(), link);
  } catch (const support::FastReadRefused&) {
    // A fast document holds nothing too deep to convert; should one, it reads as parse_json would refuse it.
    throw ValueError(fmt::format("JSON text nested deeper than {} levels", support::JSON_MAX_DEPTH));
  }
}

std::optional<KnowledgeGraph> read_node_link_file(const std::string& path, std::uint64_t cap) {
  int fd;
  do {
    // Not blocked by a pipe or device named as the file: only a regular one is read.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::optional<KnowledgeGraph> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    try {
      PieceScan scan(fd, cap, static_cast<std::uint64_t>(st.st_size));
      out = assemble_pieces(scan);
    } catch (...) {
      // Whatever stopped it, the whole-text reader decides.
      out.reset();
    }
  }
  ::close(fd);
  return out;
}

KnowledgeGraph read_node_link_text(std::string_view text) {
  return node_link_graph(support::JsonDom(std::string(text)), "links");
}

KnowledgeGraph load_node_link_graph(const std::string& path) {
  // Refuse an oversized file before it fills memory.
  foundation::check_graph_file_size_cap(path);
  if (auto g = read_node_link_file(path, foundation::detail::max_graph_file_bytes())) return std::move(*g);
  // The cap holds for the read too, should the file grow after the check.
  support::FileBytes text =
      support::read_regular_file_with_room(path, simdjson::SIMDJSON_PADDING, foundation::detail::max_graph_file_bytes());
  support::JsonDom doc(text.view(), support::JsonDom::Padded{});
  text.reset();
  const char* link = link_list_of(doc);
  return node_link_graph(std::move(doc), link);
}

KnowledgeGraph load_node_link_graph(std::string_view path) { return load_node_link_graph(std::string(path)); }

KnowledgeGraph load_node_link_graph(const char* path) { return load_node_link_graph(std::string(path)); }

KnowledgeGraph load_node_link_graph(const Json& data) { return node_link_graph(data, link_list_of(data)); }

}  // namespace kelvora::graph
