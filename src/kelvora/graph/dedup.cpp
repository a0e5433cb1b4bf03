/*
 * Collapses graph nodes that stand for the same entity and rewrites the edges and hyperedges that
 * refer to them. In deduplicate_entities, repeated ids are settled first, then nodes sharing a
 * normalised label, then near-equal labels found through MinHash, and last, on request, pairs a
 * language model is asked about. The label stages record their matches in one union-find, and a
 * winner per component is chosen only when they are done, so a later stage can still extend an
 * earlier group. build prepares raw extractions for that run and hands the result to
 * build_from_json, while deduplicate_by_label is a simpler variant that looks at labels alone.
 */
#include "kelvora/graph/dedup.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "kelvora/graph/build.hpp"
#include "kelvora/graph/identity.hpp"
#include "kelvora/graph/minhash.hpp"
#include "kelvora/graph/semantic_service.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/similarity.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::graph {

namespace {

// The pointer refers into `m`, so it lasts only as long as `m` is unchanged. A key that is present
// with a null value gives a non-null pointer; callers that treat null as absent must test for it.
const Json* field(const Json& m, std::string_view key) {
  if (!m.is_object()) return nullptr;
  const auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &*it;
}

// A field as text: absent and null give "", other non-texts their text form.
std::string text(const Json& m, std::string_view key) {
  const Json* v = field(m, key);
  if (!v || v->is_null()) return {};
  return v->is_string() ? v->get<std::string>() : support::text_form(*v);
}

// A node's id as a key: texts and numbers; "" for anything else.
std::string id_of(const Json& m) {
  // Node ids and edge ends both go through coerce_id, so a non-text id and an edge that refers to
  // it end up as the same key.
  const Json* v = field(m, "id");
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  const Json coerced = coerce_id(*v);
  return coerced.is_string() ? coerced.get<std::string>() : std::string();
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

std::size_t length(std::string_view s) { return support::utf8_length(s); }

// Walks back over the trailing digits, then looks at the two characters before them: "intro_c12"
// passes, while "intro_c" fails for want of a digit and "misc12" for want of the underscore.
bool ends_in_chunk_suffix(std::string_view id) {
  // "_c" and digits at the very end.
  std::size_t i = id.size();
  while (i > 0 && id[i - 1] >= '0' && id[i - 1] <= '9') --i;
  return i < id.size() && i >= 2 && id[i - 1] == 'c' && id[i - 2] == '_';
}

// Union-find over ids, entries created on first use.
class UnionFind {
 public:
  // An unknown id becomes its own root here, so even a lookup registers it and it later shows up
  // in components().
  std::string find(const std::string& x) {
    auto it = parent_.find(x);
    if (it == parent_.end()) {
      parent_.emplace(x, x);
      order_.push_back(x);
      return x;
    }
    std::string cur = x;
    while (parent_[cur] != cur) {
      std::string& p = parent_[cur];
      // Each visited entry is pointed at its grandparent, which shortens the chain for later
      // lookups. Both keys are in the map already, so nothing is inserted while the reference is
      // held.
      p = parent_[p];  // path halving
      cur = p;
    }
    return cur;
  }
  // The root of `x` stays the root, so callers pass the preferred id first. That choice does not
  // decide the surviving node, which is picked again from the whole component.
  void unite(const std::string& x, const std::string& y) {
    const std::string rx = find(x);
    const std::string ry = find(y);
    if (rx != ry) parent_[ry] = rx;
  }
  // Groups come in the order their first id was registered, and ids inside a group likewise. Ids
  // that were only looked up come back as groups of one, which the caller has to skip.
  std::vector<std::vector<std::string>> components() {
    std::vector<std::vector<std::string>> groups;
    std::unordered_map<std::string, std::size_t> slot;
    // Iterates over a copy because find can append to order_.
    const std::vector<std::string> ids = order_;
    for (const std::string& id : ids) {
      const std::string root = find(id);
      auto [it, fresh] = slot.emplace(root, groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(id);
    }
    return groups;
  }

 private:
  // A root is the entry that is its own parent.
  std::unordered_map<std::string, std::string> parent_;
  // Registration order, kept because iterating the hash map would give no dependable order.
  std::vector<std::string> order_;
};

std::vector<std::string> words(const std::string& s) { return support::split_whitespace(s); }

std::string strip_blanks(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

// Builds the sketch from overlapping runs of three code points with the blanks removed, so "data
// base" and "database" get the same sketch and word breaks cannot keep two spellings apart.
// "graph" yields "gra", "rap" and "aph".
MinHash label_sketch(const std::string& normalised) {
  MinHash sketch(detail::NUM_PERM);
  const std::u32string cps = support::utf8_decode(strip_blanks(normalised));
  if (cps.size() < 3) {
    // Too short for a run of three: the whole text, even an empty one, is the single item.
    sketch.update(support::utf8_encode(cps));
  } else {
    for (std::size_t i = 0; i + 3 <= cps.size(); ++i) sketch.update(support::utf8_encode(cps.substr(i, 3)));
  }
  return sketch;
}

struct Candidate {
  std::string id;
  std::string key;  // normalised label
  // Points into the node array being deduplicated, which must neither move nor change while
  // candidates are in use.
  const Json* node;
};

// One of the two unions joins the winner with itself and does nothing; calling both saves asking
// which side won.
void join_pair(UnionFind& uf, const Json& a, const Json& b) {
  const Json& winner = detail::pick_winner({&a, &b});
  const std::string w = id_of(winner);
  uf.unite(w, id_of(a));
  uf.unite(w, id_of(b));
}

// Score, vetoes and community boost of one candidate pair; nullopt when vetoed.
std::optional<double> judged_score(const Candidate& a, const Candidate& b, const NodeCommunities& communities) {
  // The vetoes see the plain score. The community boost comes afterwards, so it can lift a pair
  // over a merge threshold but cannot help a short label past its score check.
  double score = detail::pair_score(a.key, b.key, *a.node, *b.node);
  if (detail::vetoed(a.key, b.key, *a.node, *b.node, score)) return std::nullopt;
  const auto ca = communities.find(a.id);
  const auto cb = communities.find(b.id);
  // Both nodes need a known community, and the shorter label at least 12 code points, before
  // sharing a community counts as evidence.
  if (ca != communities.end() && cb != communities.end() && ca->second == cb->second &&
      std::min(length(a.key), length(b.key)) >= 12) {
    score += detail::COMMUNITY_BOOST;
  }
  return score;
}

// Asks the model about pairs whose score falls between the two LLM bounds. Unset service hooks end
// the step silently, and an unknown backend or an empty key ends it with a message. It compares
// the candidates pairwise without the MinHash filter, so the work grows with the square of their
// number.
void llm_tiebreak(const std::vector<Candidate>& candidates, UnionFind& uf, const NodeCommunities& communities,
                  const std::string& backend) {
  const SemanticService& service = semantic_service();
  if (!service.backend_known || !service.get_backend_api_key || !service.format_backend_env_keys) return;
  if (!service.backend_known(backend)) {
    support::out_line(fmt::format("[kelvora] --dedup-llm: unknown backend {}, skipping LLM tiebreaker.",
                                  support::quoted(backend)));
    return;
  }
  if (service.get_backend_api_key(backend).empty()) {
    support::out_line(fmt::format("[kelvora] --dedup-llm: {} not set, skipping LLM tiebreaker.",
                                  service.format_backend_env_keys(backend)));
    return;
  }
  std::vector<std::pair<const Candidate*, const Candidate*>> ambiguous;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      // Pairs already joined, directly or through a third node, need no question.
      if (uf.find(candidates[i].id) == uf.find(candidates[j].id)) continue;
      const std::optional<double> score = judged_score(candidates[i], candidates[j], communities);
      // The lower bound is included and the upper one is not.
      if (score && *score >= detail::LLM_LOW && *score < detail::LLM_HIGH) {
        ambiguous.emplace_back(&candidates[i], &candidates[j]);
      }
    }
  }
  if (ambiguous.empty()) return;
  // Tested only after ambiguous pairs were found, so a run with nothing to ask prints no message
  // about the missing back end.
  if (!service.call_llm) {
    support::out_line(
        "[kelvora] --dedup-llm: cannot import _call_llm (the model back ends are not available); skipping LLM "
        "tiebreaker.");
    return;
  }
  auto label_of = [](const Json& node) {
    return field(node, "label") ? text(node, "label") : id_of(node);
  };
  for (std::size_t start = 0; start < ambiguous.size(); start += detail::LLM_BATCH) {
    const std::size_t end = std::min(ambiguous.size(), start + detail::LLM_BATCH);
    std::vector<std::pair<std::string, std::string>> labels;
    for (std::size_t k = start; k < end; ++k) {
      labels.emplace_back(label_of(*ambiguous[k].first->node), label_of(*ambiguous[k].second->node));
    }
    // The try block covers one batch: a failed call is reported and the next batch still runs, and
    // joins already made are kept.
    try {
      const std::string reply = service.call_llm(detail::tiebreak_prompt(labels), backend, 200);
      for (std::size_t n : detail::tiebreak_yes(reply, end - start)) {
        // Answers are numbered from 1 within their batch. If a batch starts at index 30, answer 2
        // means pair 30 + 2 - 1 = 31.
        const auto& [a, b] = ambiguous[start + n - 1];
        join_pair(uf, *a->node, *b->node);
      }
    } catch (const std::exception& e) {
      support::out_line(fmt::format("[kelvora] --dedup-llm batch failed: {}", e.what()));
    }
  }
}

// Returns the distinct repo tags as one text when there are two or more, and "" otherwise. Nodes
// without a repo are ignored, so a mix of tagged and untagged nodes passes as long as one tag
// occurs. The set sorts the tags, which keeps the message independent of node order.
std::string repo_check_tags(const Json& nodes) {
  std::set<std::string> tags;
  for (const Json& node : nodes) {
    const std::string repo = text(node, "repo");
    if (!repo.empty()) tags.insert(repo);
  }
  if (tags.size() <= 1) return {};
  return support::list_form(std::vector<std::string>(tags.begin(), tags.end()));
}

// Ends of an edge: `source` else `from`, `target` else `to`.
const Json* edge_end(const Json& edge, std::string_view primary, std::string_view alias) {
  const Json* v = field(edge, primary);
  // A primary key that is present but null also falls back to the alias.
  if (!v || v->is_null()) v = field(edge, alias);
  return v && !v->is_null() ? v : nullptr;
}

// Unlike id_of, a value that cannot be coerced to an id keeps its text form instead of becoming
// "", so the edge still has a usable end.
std::string end_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  const Json coerced = coerce_id(v);
  return coerced.is_string() ? coerced.get<std::string>() : support::text_form(v);
}

}  // namespace

namespace detail {

// Folds the label and keeps runs of word characters joined by one space, with the underscore
// counted as a separator: "Foo_Bar--Baz " becomes "foo bar baz". A label of punctuation alone
// gives "", which the callers take as having no key.
std::string norm(const Json& label) {
  std::string raw;
  if (label.is_null()) {
    raw = "";
  } else if (label.is_string()) {
    raw = label.get<std::string>();
  } else {
    raw = support::text_form(label);
  }
  const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // For ASCII text NFKC changes nothing and case folding is lower-casing.
  const std::string folded = ascii ? support::ascii_lower(raw) : support::casefold(support::nfkc(support::utf8_sanitize(raw)));
  std::string out;
  bool pending = false;
  for (std::size_t i = 0; i < folded.size();) {
    const support::Utf8Step step = support::utf8_step(folded, i);
    if (step.cp != U'_' && support::is_word_char(step.cp)) {
      // The space is written only when another word character follows, so neither leading nor
      // trailing separators leave one behind.
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out.append(folded, i, step.len);
    } else {
      pending = true;
    }
    i += step.len;
  }
  return out;
}

// The id stands in only when the label is absent. A label that is present but null gives the empty
// key.
std::string node_key(const Json& node) {
  const Json* label = field(node, "label");
  return label ? norm(*label) : norm(Json(id_of(node)));
}

// Shannon entropy in bits per code point, spaces included. "aaaa" gives 0 and "aabb" gives 1, so
// short or repetitive labels score low and can be held back from merging.
double entropy(std::string_view normalised) {
  const std::u32string cps = support::utf8_decode(normalised);
  if (cps.empty()) return 0.0;
  std::map<char32_t, std::size_t> counts;
  for (char32_t c : cps) ++counts[c];
  double h = 0.0;
  const double n = static_cast<double>(cps.size());
  for (const auto& [c, k] : counts) {
    const double p = static_cast<double>(k) / n;
    h -= p * std::log2(p);
  }
  return h;
}

// Lists the id stems a source path can give, from the full path down to the file name.
// "src/api/User-Profile.ts" yields "src_api_user_profile", "api_user_profile" and "user_profile".
std::vector<std::string> id_prefixes(std::string_view source) {
  std::string path = support::to_slashes(source);
  const std::size_t dot = path.rfind('.');
  // The dot counts as an extension only when no slash follows it, so "v1.2/readme" keeps its
  // folder name whole. Only the last extension goes: "a.tar.gz" leaves "a.tar", which becomes
  // "a_tar".
  if (dot != std::string::npos && path.find('/', dot) == std::string::npos) path.erase(dot);
  std::vector<std::string> segments;
  for (const std::string& part : support::split(path, "/")) {
    const std::string folded = support::casefold(part);
    std::string seg;
    bool pending = false;
    for (char c : folded) {
      // Bytes outside a-z and 0-9 act as separators, those of non-ASCII letters included. A
      // segment with nothing else in it is dropped from the list.
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        if (pending && !seg.empty()) seg += '_';
        pending = false;
        seg += c;
      } else {
        pending = true;
      }
    }
    if (!seg.empty()) segments.push_back(std::move(seg));
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    out.push_back(support::join(std::vector<std::string>(segments.begin() + static_cast<std::ptrdiff_t>(i),
                                                         segments.end()),
                                "_"));
  }
  return out;
}

// True when the id is one of the path's stems or continues one after an underscore. For
// "src/api/user.py", "api_user_login" matches through "api_user", while "username" does not match
// "user" because the underscore is required.
bool defines_id(const Json& node) {
  const std::string id = id_of(node);
  const std::string source = text(node, "source_file");
  if (id.empty() || source.empty()) return false;
  for (const std::string& prefix : id_prefixes(source)) {
    if (id == prefix || support::starts_with(id, prefix + "_")) return true;
  }
  return false;
}

// True when the id is none of the path's own stems and the node kind is not a file-structure one.
// For "docs/guide.md", "guide" and "docs_guide" give false and "guide_setup" gives true. A node
// without an id or source gives false.
bool reads_as_file_entity(const Json& node) {
  const std::string id = id_of(node);
  const std::string source = text(node, "source_file");
  if (id.empty() || source.empty()) return false;
  if (one_of(text(node, "node_kind"), FILE_STRUCTURE_NODE_KINDS)) return false;
  const std::vector<std::string> prefixes = id_prefixes(source);
  return std::find(prefixes.begin(), prefixes.end(), id) == prefixes.end();
}

int lifecycle_penalty(std::string_view rank_path) {
  std::vector<std::string> segments;
  for (std::string& s : support::split(support::casefold(rank_path), "/")) {
    if (!s.empty()) segments.push_back(std::move(s));
  }
  // An active folder anywhere wins over an archived one.
  bool active = false;
  bool archived = false;
  // Stops before the last segment: only folders are judged, so a file that happens to be called
  // "archive" does not count.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    active = active || one_of(segments[i], ACTIVE_PATH_SEGMENTS);
    archived = archived || one_of(segments[i], ARCHIVED_PATH_SEGMENTS);
  }
  return active ? 0 : archived ? 2 : 1;
}

// Gives the path relative to the root when it lies under it. Without a root, for an empty path, or
// for a path outside the root, the slashed input comes back as it is.
std::string rank_path(std::string_view path, const std::optional<std::string>& root) {
  const std::string slashed = support::to_slashes(path);
  if (!root || slashed.empty()) return slashed;
  // Relative paths are anchored at the scan root, so the order never depends on
  // the working folder.
  const std::string anchored = support::is_posix_absolute(slashed) ? slashed : support::path_join(*root, slashed);
  std::string rel;
  if (support::relative_to(support::resolve_path(anchored), *root, rel)) return rel;
  return slashed;
}

// Builds the key by which exact_id_pass chooses between nodes with the same id; the smaller rank
// wins there.
CollisionRank collision_rank(const Json& node, const std::optional<std::string>& root) {
  CollisionRank rank;
  const std::string path = rank_path(text(node, "source_file"), root);
  rank.not_defining = !defines_id(node);
  rank.penalty = lifecycle_penalty(path);
  const std::string label = text(node, "label");
  rank.label = support::utf8_decode(label);
  rank.label_length = rank.label.size();
  for (std::string& seg : support::split(path, "/")) {
    if (!seg.empty() && seg != ".") rank.segments.push_back(std::move(seg));
  }
  // Reversed so the file name is compared before its folders: "docs/./api.md" is held as "api.md",
  // "docs".
  std::reverse(rank.segments.begin(), rank.segments.end());
  return rank;
}

// An empty source never matches, not even another empty one: two unknown origins are no proof of a
// shared one.
bool same_source_entity(const Json& survivor, const Json& duplicate) {
  const std::string source = text(survivor, "source_file");
  return !source.empty() && text(duplicate, "source_file") == source;
}

// Fills gaps in the survivor and never replaces a value it has. A null counts as a gap, but an
// empty text or list counts as a value and stays. `_origin` is not taken over, as it would
// describe the other node.
Json merge_missing_attributes(const Json& survivor, const Json& duplicate) {
  Json out = survivor;
  if (!duplicate.is_object() || !out.is_object()) return out;
  for (const auto& [key, value] : duplicate.items()) {
    if (key == "_origin" || value.is_null()) continue;
    const auto it = out.find(key);
    if (it == out.end() || it->is_null()) out[key] = value;
  }
  return out;
}

// Reports dropped nodes on the error stream. Within one file a message appears only when the
// normalised labels differ, so "User Login" against "user_login" stays quiet.
void report_id_collision(const std::string& id, const Json& survivor, const std::vector<Json>& losers) {
  const std::string kept_label = text(survivor, "label");
  const std::string kept_file = text(survivor, "source_file");
  const bool survivor_defines = defines_id(survivor);
  for (const Json& loser : losers) {
    const std::string dropped_label = text(loser, "label");
    const std::string dropped_file = text(loser, "source_file");
    if (dropped_file == kept_file) {
      if (norm(Json(kept_label)) != norm(Json(dropped_label))) {
        support::err_line(fmt::format(
            "[kelvora] note: node '{}' was extracted twice from '{}' under different labels \u2014 keeping '{}', "
            "dropping '{}'.",
            id, kept_file, kept_label, dropped_label));
      }
      continue;
    }
    // The survivor's path accounts for the id and the loser's does not, so the loser is taken as a
    // mere mention of the entity and no warning is due.
    if (survivor_defines && !defines_id(loser)) continue;
    support::err_line(fmt::format(
        "[kelvora] WARNING: node '{}' is minted by two different files \u2014 keeping '{}' from '{}', dropping '{}' "
        "from '{}'. An ID is derived from the source path plus the entity name, so this one does not identify a "
        "single entity and the dropped node is lost. To keep them distinct, run 'kelvora extract' per subfolder and "
        "merge with 'kelvora merge-graphs'.",
        id, kept_label, kept_file, dropped_label, dropped_file));
  }
}

// Leaves one node per id, at the position where that id first appeared, even if a later node
// replaces it. Nodes without a usable id are left out of the result.
Json exact_id_pass(const Json& nodes, const std::optional<std::string>& root) {
  struct Slot {
    Json survivor;
    std::optional<CollisionRank> rank;  // ranked only once the id repeats: ranking resolves paths
    std::vector<Json> losers;
  };
  std::vector<Slot> slots;
  std::unordered_map<std::string, std::size_t> where;
  std::vector<std::size_t> loser_order;  // slots in the order they first gained a loser
  for (const Json& node : nodes) {
    const std::string id = id_of(node);
    if (id.empty()) continue;
    auto [it, fresh] = where.emplace(id, slots.size());
    if (fresh) {
      slots.push_back(Slot{node, std::nullopt, {}});
      continue;
    }
    Slot& slot = slots[it->second];
    // Must come before the loser is added: an empty list is the sign that this slot repeats for
    // the first time, so each slot is listed once.
    if (slot.losers.empty()) loser_order.push_back(it->second);
    if (!slot.rank) slot.rank = collision_rank(slot.survivor, root);
    CollisionRank rank = collision_rank(node, root);
    // Strictly smaller, so on equal ranks the earlier node stays.
    if (rank < *slot.rank) {
      slot.losers.push_back(std::move(slot.survivor));
      slot.survivor = node;
      slot.rank = std::move(rank);
    } else {
      slot.losers.push_back(node);
    }
  }
  // Attributes are filled in only after the scan, when the survivor is final. Losers from its own
  // file contribute, others do not, since those may describe a different entity.
  for (std::size_t s : loser_order) {
    Slot& slot = slots[s];
    std::vector<std::pair<CollisionRank, const Json*>> same_file;
    for (const Json& loser : slot.losers) {
      if (same_source_entity(slot.survivor, loser)) same_file.emplace_back(collision_rank(loser, root), &loser);
    }
    // The best-ranked loser comes first because the first value to fill a gap stays. The sort is
    // stable, so equal ranks keep the order in which the nodes were displaced.
    std::stable_sort(same_file.begin(), same_file.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [rank, loser] : same_file) slot.survivor = merge_missing_attributes(slot.survivor, *loser);
  }
  // Reporting reads the survivors, so it has to happen before they are moved into the output.
  for (std::size_t s : loser_order) report_id_collision(id_of(slots[s].survivor), slots[s].survivor, slots[s].losers);
  Json out = Json::array();
  for (Slot& slot : slots) out.push_back(std::move(slot.survivor));
  return out;
}

// One point per filled field outside the ignored keys, plus one per entry of `attributes` and
// `_merged_from`. Only null, "", [] and {} are empty, so 0 and false still score.
std::size_t content_richness(const Json& node) {
  std::size_t points = 0;
  if (!node.is_object()) return 0;
  for (const auto& [key, value] : node.items()) {
    if (one_of(key, RICHNESS_IGNORED_KEYS)) continue;
    const bool empty = value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
                       (value.is_array() && value.empty()) || (value.is_object() && value.empty());
    if (!empty) ++points;
  }
  if (const Json* attrs = field(node, "attributes"); attrs && attrs->is_object()) points += attrs->size();
  if (const Json* merged = field(node, "_merged_from"); merged && merged->is_array()) points += merged->size();
  return points;
}

// Prefers an id without a chunk suffix, then the richer node, then the shorter id; on a full tie
// the earlier node in the list wins, so the order of `nodes` matters. The reference is to the node
// itself, not into the vector, so a temporary list is fine and callers may compare addresses.
const Json& pick_winner(const std::vector<const Json*>& nodes) {
  if (nodes.empty()) throw ValueError("Cannot pick winner from empty list");
  auto key = [](const Json& n) {
    const std::string id = id_of(n);
    // Richness is negated so that a smaller key is the better one in all three places.
    return std::make_tuple(ends_in_chunk_suffix(id) ? 1 : 0, -static_cast<long long>(content_richness(n)),
                           length(id));
  };
  const Json* best = nodes.front();
  auto best_key = key(*best);
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    auto k = key(*nodes[i]);
    if (k < best_key) {
      best = nodes[i];
      best_key = k;
    }
  }
  return *best;
}

namespace {

// The stem (group 1, as long as possible) and variant (group 2) of a label that
// is a stem ending in a-z followed by digits and letters, or by 2+ letters.
std::optional<std::pair<std::string, std::string>> variant_parts(const std::string& s) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Accepts digits with optional letters after them ("2", "2b"), or at least two letters. "b"
  // alone and "2b3" are refused.
  auto variant = [&](std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size() && digit(rest[i])) ++i;
    if (i > 0) {
      while (i < rest.size() && lower(rest[i])) ++i;
      if (i == rest.size()) return true;
    }
    if (rest.size() < 2) return false;
    return std::all_of(rest.begin(), rest.end(), lower);
  };
  // Tries the longest stem first. "handler2b" splits into "handler" and "2b". A plain word loses
  // its last two letters: "tables" fails with "s", which is too short, and splits into "tabl" and
  // "es".
  for (std::size_t k = s.size() - (s.empty() ? 0 : 1); k >= 1 && !s.empty(); --k) {
    if (s[k - 1] == '\n') return std::nullopt;  // the stem never spans a line break
    if (lower(s[k - 1]) && variant(std::string_view(s).substr(k))) return std::make_pair(s.substr(0, k), s.substr(k));
  }
  return std::nullopt;
}

// Collects the numbers in a label as texts without leading zeros, sorted so that their position
// does not matter: "page 007 of 10" gives "10", "7". A run of zeros keeps its last one.
std::vector<std::string> digit_runs(const std::string& s) {
  std::vector<std::string> runs;
  std::string cur;
  auto flush = [&] {
    if (cur.empty()) return;
    std::size_t i = 0;
    while (i + 1 < cur.size() && cur[i] == '0') ++i;
    runs.push_back(cur.substr(i));
    cur.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    const support::Utf8Step step = support::utf8_step(s, i);
    if (support::is_decimal_digit(step.cp)) {
      // Digits compare by value; other scripts' digits keep their own text.
      cur.append(s, i, step.len);
    } else {
      flush();
    }
    i += step.len;
  }
  flush();
  std::sort(runs.begin(), runs.end());
  return runs;
}

}  // namespace

// Short labels with one stem and different endings count as siblings, not spellings of one name:
// "tables" and "tabled" share "tabl" and differ in "es" and "ed".
bool is_variant_pair(const std::string& a, const std::string& b) {
  if (a == b || length(a) >= 12 || length(b) >= 12) return false;
  const auto pa = variant_parts(a);
  const auto pb = variant_parts(b);
  return pa && pb && pa->first == pb->first && pa->second != pb->second;
}

// When both labels are under 12 code points, one wrong letter can mean another thing, so they pass
// only with a score of at least 97, equal length and at most one edit. "color" and "colour" are
// blocked by length alone. One longer label is enough to lift this rule.
bool short_label_blocked(const std::string& a, const std::string& b, double score) {
  const std::size_t la = length(a);
  const std::size_t lb = length(b);
  if (std::max(la, lb) >= 12) return false;
  return !(score >= 97.0 && la == lb && support::damerau_levenshtein_distance(a, b) <= 1);
}

bool numeric_tokens_differ(const std::string& a, const std::string& b) {
  return a != b && digit_runs(a) != digit_runs(b);
}

// Two words count as the same when they have equal length and differ by one edit or less, or when
// both have six or more code points and score at least 92. Shorter words must meet the first test.
bool same_word_variant(const std::string& a, const std::string& b) {
  const std::size_t la = length(a);
  const std::size_t lb = length(b);
  if (la == lb && support::damerau_levenshtein_distance(a, b) <= 1) return true;
  return la >= 6 && lb >= 6 && support::jaro_winkler_similarity(a, b) >= 92.0;
}

// Compares the labels word by word at the same position and reports the first real difference.
// "user login page" against "user logout page" is a swap: the lengths differ and "login" is too
// short for the similarity test. Labels with different word counts are not judged here.
bool content_token_swap(const std::string& a, const std::string& b) {
  const std::vector<std::string> wa = words(a);
  const std::vector<std::string> wb = words(b);
  if (wa.size() != wb.size()) return false;
  for (std::size_t i = 0; i < wa.size(); ++i) {
    if (wa[i] == wb[i] || one_of(wa[i], STOPWORDS) || one_of(wb[i], STOPWORDS)) continue;
    if (!same_word_variant(wa[i], wb[i])) return true;
  }
  return false;
}

// One anchored side is enough. A missing source reads as "", which differs from any real path and
// so blocks the pair too.
bool crossfile_fileanchored_blocked(const Json& a, const Json& b) {
  const bool anchored = one_of(text(a, "file_type"), FILE_ANCHORED_NONCODE) ||
                        one_of(text(b, "file_type"), FILE_ANCHORED_NONCODE);
  return anchored && text(a, "source_file") != text(b, "source_file");
}

// Long labels from different files are scored by plain Jaro: Jaro-Winkler rewards a shared
// beginning, which would favour names that merely start alike.
double pair_score(const std::string& a, const std::string& b, const Json& node_a, const Json& node_b) {
  if (text(node_a, "source_file") != text(node_b, "source_file") && std::max(length(a), length(b)) >= 12) {
    return support::jaro_similarity(a, b);
  }
  return support::jaro_winkler_similarity(a, b);
}

// Any one rule rejects the pair, however high its score.
bool vetoed(const std::string& a, const std::string& b, const Json& node_a, const Json& node_b, double score) {
  if (is_variant_pair(a, b)) return true;
  if (short_label_blocked(a, b, score)) return true;
  const bool a_shorter = length(a) <= length(b);
  const std::string& shorter = a_shorter ? a : b;
  const std::string& longer = a_shorter ? b : a;
  // A label that extends the other is taken as a more specific thing: "user session" and "user
  // session store" stay apart. The strict size test lets equal labels through.
  if (shorter.size() < longer.size() && support::starts_with(longer, shorter)) return true;
  if (numeric_tokens_differ(a, b)) return true;
  if (content_token_swap(a, b)) return true;
  return crossfile_fileanchored_blocked(node_a, node_b);
}

std::string tiebreak_prompt(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string prompt = "For each pair below, answer only 'yes' or 'no': are they the same real-world concept?\n\n";
  // Pairs are numbered from 1, and tiebreak_yes reads the same numbers back from the reply.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    prompt += fmt::format("{}. \"{}\" vs \"{}\"\n", i + 1, pairs[i].first, pairs[i].second);
  }
  prompt += "\nReply with one line per pair: '1. yes', '2. no', etc.";
  return prompt;
}

// Returns the numbers of the lines that answer yes, in reply order. Lines without a dot, with a
// bad number or with a number outside the batch are skipped, so stray prose does no harm. "2. Yes,
// same" gives 2.
std::vector<std::size_t> tiebreak_yes(const std::string& reply, std::size_t batch_size) {
  std::vector<std::size_t> out;
  for (const std::string& raw : support::splitlines(support::strip(reply))) {
    const std::string line = support::strip(raw);
    if (line.empty()) continue;
    const std::size_t dot = line.find('.');
    if (dot == std::string::npos) continue;
    const std::string number = support::strip(line.substr(0, dot));
    // At most nine characters, so the value stays below a billion and the sum below cannot
    // overflow.
    if (number.empty() || number.size() > 9) continue;
    std::size_t n = 0;
    bool digits = true;
    // A leading "+" is accepted; "-" is skipped here so the digits can be checked, and the line is
    // refused afterwards.
    std::size_t start = (number[0] == '+' || number[0] == '-') ? 1 : 0;
    if (start == number.size()) continue;
    for (std::size_t i = start; i < number.size(); ++i) {
      if (number[i] < '0' || number[i] > '9') {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<std::size_t>(number[i] - '0');
    }
    if (!digits || number[0] == '-' || n < 1 || n > batch_size) continue;
    if (support::starts_with(support::to_lower(support::strip(line.substr(dot + 1))), "yes")) out.push_back(n);
  }
  return out;
}

// Renames members in place. With "b" mapped to "a", the list a, b, c becomes a, c.
void remap_hyperedge_members(Json& hyperedges, const std::unordered_map<std::string, std::string>& remap) {
  if (!hyperedges.is_array()) return;
  for (Json& he : hyperedges) {
    if (!he.is_object()) continue;
    auto it = he.find("nodes");
    if (it == he.end() || !it->is_array()) continue;
    Json members = Json::array();
    std::unordered_set<std::string> seen;
    for (const Json& member : *it) {
      std::optional<std::string> id;
      Json mapped = member;
      if (member.is_string()) {
        const auto r = remap.find(member.get<std::string>());
        if (r != remap.end()) mapped = r->second;
        id = mapped.get<std::string>();
      } else if (member.is_object() && field(member, "id") && (*field(member, "id")).is_string()) {
        const auto r = remap.find(member["id"].get<std::string>());
        if (r != remap.end()) mapped["id"] = r->second;
        id = mapped["id"].get<std::string>();
      }
      // Checked after renaming, since two members may have become one. Text and object members
      // share the set, and the first to appear stays. Members without a text id are kept without
      // this check.
      if (id && !seen.insert(*id).second) continue;
      members.push_back(std::move(mapped));
    }
    *it = std::move(members);
  }
}

}  // namespace detail

// Runs the stages in order and applies their merges at the end. Throws ValueError when the nodes
// carry more than one repo tag.
DedupResult deduplicate_entities(const Json& nodes, const Json& edges, const DedupOptions& options) {
  const Json empty = Json::array();
  const Json& node_list = nodes.is_array() ? nodes : empty;
  if (const std::string tags = repo_check_tags(node_list); !tags.empty()) {
    throw ValueError(fmt::format(
        "deduplicate_entities: nodes span multiple repos {}. Cross-project dedup is disabled \u2014 run dedup "
        "per-repo before merging.",
        tags));
  }
  // With at most one node there is nothing to merge, and both inputs go back as they came.
  if (node_list.size() <= 1) return {nodes, edges};
  std::optional<std::string> root;
  if (options.root) {
    try {
      root = support::resolve_path(*options.root);
    } catch (const std::exception&) {
      // An unresolvable root only means that paths are ranked as written; it does not stop the
      // run.
      root.reset();
    }
  }

  // Candidates, groups and members below hold pointers into this array, so it stays const until
  // the result is built.
  const Json after_ids = detail::exact_id_pass(node_list, root);
  if (after_ids.size() <= 1) return {after_ids, edges};

  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < after_ids.size(); ++i) position.emplace(id_of(after_ids[i]), i);

  UnionFind uf;
  std::size_t exact = 0;
  std::size_t fuzzy = 0;

  // Exact labels among non-code nodes.
  std::vector<std::string> group_order;
  std::unordered_map<std::string, std::vector<const Json*>> groups;
  std::vector<Candidate> candidates;
  std::unordered_set<std::string> seen_keys;
  for (const Json& node : after_ids) {
    // Code nodes merge by id alone: equal names in code often belong to different symbols.
    if (text(node, "file_type") == "code") continue;
    std::string key = detail::node_key(node);
    if (key.empty()) continue;
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) group_order.push_back(key);
    it->second.push_back(&node);
    // Only the first node of a label is compared fuzzily, as the exact stage deals with the
    // others. Low-entropy labels are left out because they resemble too much by chance.
    if (seen_keys.insert(key).second && detail::entropy(key) >= detail::ENTROPY_THRESHOLD) {
      candidates.push_back(Candidate{id_of(node), key, &node});
    }
  }
  for (const std::string& key : group_order) {
    const std::vector<const Json*>& members = groups[key];
    if (members.size() < 2) continue;
    std::vector<std::string> file_order;
    std::unordered_map<std::string, std::vector<const Json*>> by_file;
    for (const Json* m : members) {
      const std::string source = text(*m, "source_file");
      auto [it, fresh] = by_file.try_emplace(source);
      if (fresh) file_order.push_back(source);
      it->second.push_back(m);
    }
    // Within one file an equal label is enough to merge, whatever its type or entropy. Nodes
    // without a source are left to the next pass, which refuses them as well.
    for (const std::string& source : file_order) {
      const auto& group = by_file[source];
      if (source.empty() || group.size() < 2) continue;
      const std::string winner = id_of(detail::pick_winner(group));
      for (const Json* m : group) uf.unite(winner, id_of(*m));
      exact += group.size() - 1;
    }
    // Across files the bar is higher: a concept, or a document or rationale whose id is not just
    // its file's, with a known source and a label of enough entropy.
    std::vector<const Json*> mergeable;
    for (const Json* m : members) {
      const std::string type = text(*m, "file_type");
      const bool kind = type == "concept" || ((type == "document" || type == "rationale") &&
                                              detail::reads_as_file_entity(*m));
      if (kind && !text(*m, "source_file").empty() && detail::entropy(key) >= detail::ENTROPY_THRESHOLD) {
        mergeable.push_back(m);
      }
    }
    // Sorted by id so that a tie in pick_winner does not depend on input order.
    std::stable_sort(mergeable.begin(), mergeable.end(),
                     [](const Json* a, const Json* b) { return id_of(*a) < id_of(*b); });
    if (mergeable.size() >= 2) {
      const std::string winner = id_of(detail::pick_winner(mergeable));
      for (const Json* m : mergeable) {
        const std::string id = id_of(*m);
        // Skips the winner itself and nodes the same-file pass has already joined, so they are not
        // counted twice.
        if (uf.find(id) == uf.find(winner)) continue;
        uf.unite(winner, id);
        ++exact;
      }
    }
  }

  // Fuzzy labels, blocked by MinHash bands.
  if (candidates.size() >= 2) {
    MinHashLSH lsh(detail::LSH_THRESHOLD, detail::NUM_PERM);
    std::unordered_map<std::string, std::size_t> candidate_at;
    std::vector<MinHash> sketches;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      candidate_at.emplace(candidates[i].id, i);
      sketches.push_back(label_sketch(candidates[i].key));
      lsh.insert(candidates[i].id, sketches.back());
    }
    // The index proposes pairs and judged_score decides. A pair can turn up from both of its
    // sides; once joined, the union-find check passes over it.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Candidate& c = candidates[i];
      for (const std::string& other_id : lsh.query(sketches[i])) {
        if (other_id == c.id) continue;
        const auto other = candidate_at.find(other_id);
        if (other == candidate_at.end()) continue;
        if (uf.find(other_id) == uf.find(c.id)) continue;
        const Candidate& o = candidates[other->second];
        const std::optional<double> score = judged_score(c, o, options.communities);
        if (!score || *score < detail::MERGE_THRESHOLD) continue;
        join_pair(uf, *c.node, *o.node);
        ++fuzzy;
      }
    }
  }

  // Runs after the fuzzy stage, so the model is asked only about pairs that are still apart.
  if (options.dedup_llm_backend) llm_tiebreak(candidates, uf, options.communities, *options.dedup_llm_backend);

  std::unordered_map<std::string, std::string> remap;
  std::unordered_map<std::size_t, Json> enriched;
  for (std::vector<std::string>& component : uf.components()) {
    if (component.size() < 2) continue;
    std::vector<std::size_t> at;
    for (const std::string& id : component) {
      const auto p = position.find(id);
      if (p != position.end()) at.push_back(p->second);
    }
    // Back to input order, so that ties between winners and the order in which gaps are filled do
    // not depend on the order of the unions.
    std::sort(at.begin(), at.end());
    std::vector<const Json*> members;
    for (std::size_t p : at) members.push_back(&after_ids[p]);
    if (members.size() < 2) continue;
    // Chosen over the whole component, since the pairwise winners of the earlier stages need not
    // be the best of all its nodes.
    const Json& winner = detail::pick_winner(members);
    const std::string winner_id = id_of(winner);
    Json survivor = winner;
    for (const Json* m : members) {
      if (m == &winner) continue;
      survivor = detail::merge_missing_attributes(survivor, *m);
      // Each loser maps straight to the final winner, so one lookup is enough later and there are
      // no chains to follow.
      remap[id_of(*m)] = winner_id;
    }
    enriched[position[winner_id]] = std::move(survivor);
  }
  // Without a merge the edges go back untouched, `from` and `to` keys included. The rewriting
  // below happens only when something was merged.
  if (remap.empty()) return {after_ids, edges};

  std::vector<std::string> parts;
  if (exact) parts.push_back(fmt::format("{} exact", exact));
  if (fuzzy) parts.push_back(fmt::format("{} fuzzy", fuzzy));
  // Model merges have no count of their own, so the total can exceed the exact and fuzzy numbers
  // added together.
  support::out_line(fmt::format("[kelvora] Deduplicated {} node(s){}.", remap.size(),
                                parts.empty() ? std::string() : " (" + support::join(parts, ", ") + ")"));

  // Changes the caller's hyperedges through the pointer; they are not part of the returned result.
  if (options.hyperedges) detail::remap_hyperedge_members(*options.hyperedges, remap);

  DedupResult result{Json::array(), Json::array()};
  for (std::size_t i = 0; i < after_ids.size(); ++i) {
    if (remap.count(id_of(after_ids[i]))) continue;
    const auto e = enriched.find(i);
    result.nodes.push_back(e != enriched.end() ? e->second : after_ids[i]);
  }
  auto mapped = [&](const std::string& id) {
    const auto r = remap.find(id);
    return r == remap.end() ? id : r->second;
  };
  if (edges.is_array()) {
    for (const Json& edge : edges) {
      const Json* s = edge_end(edge, "source", "from");
      const Json* t = edge_end(edge, "target", "to");
      // An edge that lacks an end is dropped.
      if (!s || !t) continue;
      const std::string u = end_text(*s);
      const std::string v = end_text(*t);
      const std::string mu = mapped(u);
      const std::string mv = mapped(v);
      // An edge between two nodes that are now one would become a self-loop and goes; one that was
      // a loop from the start stays.
      if (mu == mv && u != v) continue;
      Json copy = edge;
      copy["source"] = mu;
      copy["target"] = mv;
      copy.erase("from");
      copy.erase("to");
      result.edges.push_back(std::move(copy));
    }
  }
  return result;
}

// Joins the records' lists in input order, deduplicates if asked, and builds the graph. Records or
// lists of the wrong shape are skipped.
KnowledgeGraph build(const Json& extractions, const BuildOptions& options) {
  Json combined = {{"nodes", Json::array()}, {"edges", Json::array()}, {"hyperedges", Json::array()}};
  if (extractions.is_array()) {
    for (const Json& record : extractions) {
      for (const char* key : {"nodes", "edges", "hyperedges"}) {
        const Json* list = field(record, key);
        if (!list || !list->is_array()) continue;
        for (const Json& item : *list) combined[key].push_back(item);
      }
    }
  }
  std::optional<std::string> root;
  // Not guarded, unlike in deduplicate_entities: an error in resolving the root leaves build.
  if (options.root) root = support::resolve_path(*options.root);
  if (options.dedup && !combined["nodes"].empty()) {
    // Ids, field names and source paths are brought into shape first, because deduplication reads
    // fixed keys and compares source files as plain text.
    coerce_non_string_ids(combined);
    for (Json& node : combined["nodes"]) {
      if (!node.is_object()) continue;
      fold_node_aliases(node);
      for (const char* key : {"source_file", "definition_file"}) {
        if (node.contains(key)) node[key] = norm_source_value(node[key], root);
      }
    }
    DedupOptions dedup;
    dedup.dedup_llm_backend = options.dedup_llm_backend;
    dedup.root = root;
    // Points into `combined`, so the hyperedges are already renamed when the graph is built from
    // it.
    dedup.hyperedges = &combined["hyperedges"];
    DedupResult result = deduplicate_entities(combined["nodes"], combined["edges"], dedup);
    combined["nodes"] = std::move(result.nodes);
    combined["edges"] = std::move(result.edges);
  }
  return build_from_json(std::move(combined), options.directed, root);
}

// Merges nodes with equal keys whatever their file or type, code included, with no entropy check.
// Dropped nodes pass nothing on: the canonical node is output as it was.
DedupResult deduplicate_by_label(const Json& nodes, const Json& edges) {
  const Json empty = Json::array();
  const Json& node_list = nodes.is_array() ? nodes : empty;
  struct Slot {
    std::size_t canonical;  // position in node_list
    std::vector<std::size_t> members;
  };
  std::vector<Slot> slots;  // keyed nodes by key, and each empty-key node alone
  std::unordered_map<std::string, std::size_t> slot_of;
  for (std::size_t i = 0; i < node_list.size(); ++i) {
    const std::string key = detail::node_key(node_list[i]);
    if (key.empty()) {
      // A node without a key gets a slot of its own and keeps its place in the output, but takes
      // part in no merge.
      slots.push_back(Slot{i, {i}});
      continue;
    }
    auto [it, fresh] = slot_of.emplace(key, slots.size());
    if (fresh) {
      slots.push_back(Slot{i, {i}});
      continue;
    }
    Slot& slot = slots[it->second];
    slot.members.push_back(i);
    const std::string current = id_of(node_list[slot.canonical]);
    const std::string newcomer = id_of(node_list[i]);
    const bool cur_chunk = ends_in_chunk_suffix(current);
    const bool new_chunk = ends_in_chunk_suffix(newcomer);
    // An id without a chunk suffix beats one with it even when longer: "user_profile" replaces
    // "user_c3". Otherwise the shorter id wins, and the earlier node on equal length.
    if ((cur_chunk && !new_chunk) || (cur_chunk == new_chunk && length(newcomer) < length(current))) {
      slot.canonical = i;
    }
  }
  std::unordered_map<std::string, std::string> remap;
  for (const Slot& slot : slots) {
    const std::string canonical = id_of(node_list[slot.canonical]);
    for (std::size_t m : slot.members) {
      if (m != slot.canonical) remap[id_of(node_list[m])] = canonical;
    }
  }
  if (remap.empty()) return {nodes, edges};
  support::err_line(fmt::format("[kelvora] Deduplicated {} duplicate node(s) by label.", remap.size()));
  DedupResult result{Json::array(), Json::array()};
  for (const Slot& slot : slots) result.nodes.push_back(node_list[slot.canonical]);
  auto mapped = [&](const std::string& id) {
    const auto r = remap.find(id);
    return r == remap.end() ? id : r->second;
  };
  if (edges.is_array()) {
    for (const Json& edge : edges) {
      Json copy = edge;
      const Json* s = field(edge, "source");
      const Json* t = field(edge, "target");
      // Unlike in deduplicate_entities, an edge without both `source` and `target` is kept as it
      // is, and the aliases are not consulted.
      if (s && t && !s->is_null() && !t->is_null()) {
        const std::string u = end_text(*s);
        const std::string v = end_text(*t);
        // Drops the self-loops that merging creates and keeps those that were there before.
        if (mapped(u) == mapped(v) && u != v) continue;
        copy["source"] = mapped(u);
        copy["target"] = mapped(v);
      }
      result.edges.push_back(std::move(copy));
    }
  }
  return result;
}

}  // namespace kelvora::graph
