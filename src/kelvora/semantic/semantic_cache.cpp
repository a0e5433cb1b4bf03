/*
 * Stores extraction results per source file, replays them on a later run, limits a result to the
 * files that were asked for, and deletes stale entries. Saving groups nodes, edges and hyperedges
 * by their source_file, drops groups out of scope along with the links into them, and writes one
 * entry per remaining group; checking appends the lists of each hit to one combined result. Both
 * build their cache options in the same way, so that they address the same entries. SourceMatcher
 * supplies two forms of a path: a portable one to store and an identity to compare.
 */
#include "kelvora/semantic/semantic_cache.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "kelvora/foundation/cache.hpp"
#include "kelvora/foundation/paths.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic {

namespace fs = std::filesystem;

namespace {

// A missing mode and an empty one mean the same. The mode "deep" gives "semantic-deep";
// prune_semantic_cache lists the kinds it sweeps by name, so a new mode has to be added there to
// be pruned.
std::string kind_of(const std::optional<std::string>& mode) {
  return mode && !mode->empty() ? "semantic-" + *mode : "semantic";
}

foundation::CacheOptions cache_options(const SemanticCacheOptions& options) {
  foundation::CacheOptions out;
  out.root = options.root;
  out.kind = kind_of(options.mode);
  out.cache_root = options.cache_root;
  out.prompt = options.prompt;
  out.prompt_file = options.prompt_file;
  return out;
}

std::string root_of(const SemanticCacheOptions& options) {
  return options.root ? *options.root : support::current_dir();
}

// Tests for the whole ".." step, because a file named "..notes" begins with two dots and is still
// inside.
bool climbs(const std::string& relative) { return relative == ".." || relative.rfind("../", 0) == 0; }

std::string entry_word(std::int64_t n) { return n == 1 ? "entry" : "entries"; }

// The pointer refers into the item itself, so it must not be used after the item has been moved or
// changed.
const std::string* source_file_of(const Json& item) {
  if (!item.is_object()) return nullptr;
  const auto it = item.find("source_file");
  if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool is_regular_file(const std::string& path) {
  // The error_code overload makes a missing or inaccessible path count as not a file instead of
  // throwing.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Node ids as texts (ids that are none or not scalar are ignored).
std::optional<std::string> id_key(const Json& node) {
  if (!node.is_object()) return std::nullopt;
  const auto it = node.find("id");
  if (it == node.end() || it->is_null() || it->is_structured()) return std::nullopt;
  // The JSON text keeps the types apart: the number 1 and the string "1" give different keys.
  // names_any has to build its keys in the same way or no edge would match.
  return it->dump();
}

// One future cache entry: `identity` is the absolute path it is saved under, and `record` starts
// with all three lists present so that later steps can append without checking.
struct Group {
  std::string value;  // portable value
  std::string identity;
  Json record = Json{{"nodes", Json::array()}, {"edges", Json::array()}, {"hyperedges", Json::array()}};
};

}  // namespace

namespace detail {
bool names_any(const Json& value, const std::set<std::string>& ids) {
  return !value.is_null() && !value.is_structured() && ids.count(value.dump()) > 0;
}

// An edge goes when either end is in `ids`, and a hyperedge goes whole as soon as one member is;
// it is not shortened to the remaining members. Entries that are not objects stay.
void drop_dangling(Json& edges, Json& hyperedges, const std::set<std::string>& ids) {
  Json kept_edges = Json::array();
  for (const Json& edge : edges) {
    const bool dangling = edge.is_object() && ((edge.contains("source") && names_any(edge["source"], ids)) ||
                                               (edge.contains("target") && names_any(edge["target"], ids)));
    if (!dangling) kept_edges.push_back(edge);
  }
  edges = std::move(kept_edges);
  Json kept_hyper = Json::array();
  for (const Json& hyper : hyperedges) {
    bool dangling = false;
    if (hyper.is_object() && hyper.contains("nodes") && hyper["nodes"].is_array()) {
      for (const Json& member : hyper["nodes"]) dangling = dangling || names_any(member, ids);
    }
    if (!dangling) kept_hyper.push_back(hyper);
  }
  hyperedges = std::move(kept_hyper);
}

}  // namespace detail

// Two forms of the root are kept: `walked_` as given, with links left in, and `resolved_` with
// links followed. They differ only when the root is reached through a link, and a model or caller
// may use either.
SourceMatcher::SourceMatcher(const std::string& root)
    : walked_(support::normalize_path(support::absolute_path(root))), resolved_(support::resolve_path(root)) {}

// Suppose the root /link/proj leads to /data/proj. The value /data/proj/src/a.py climbs out of the
// first form but gives src/a.py against the second. A path outside both stays absolute, and a
// relative one only has its slashes changed.
std::string SourceMatcher::portable(const std::string& value) const {
  std::string v = support::to_slashes(value);
  if (!support::is_posix_absolute(v)) return v;
  for (const std::string* base : {&walked_, &resolved_}) {
    if (base == &resolved_ && resolved_ == walked_) break;
    const std::string rel = support::relative_path(v, *base);
    if (!climbs(rel)) return rel;
  }
  return v;
}

// Maps the spellings of a path to one absolute form under `walked_`. With the root /link/proj
// leading to /data/proj, both src/a.py and /data/proj/src/a.py become /link/proj/src/a.py. Links
// below the root are not followed.
std::string SourceMatcher::identity(const std::string& value) const {
  const std::string v = support::to_slashes(value);
  if (!support::is_posix_absolute(v)) return support::normalize_path(support::path_join(walked_, v));
  std::string inside;
  if (resolved_ != walked_ && support::relative_to(support::normalize_path(v), resolved_, inside))
    return support::normalize_path(support::path_join(walked_, inside));
  return support::normalize_path(v);
}

// Looks for "_partial" on single items, which is not the same key as the "partial" flag that
// save_semantic_cache sets on a whole record. Only a boolean true counts.
bool group_has_partial_marker(const Json& group) {
  for (const char* bucket : RESULT_BUCKETS) {
    const auto it = group.find(bucket);
    if (it == group.end() || !it->is_array()) continue;
    for (const Json& item : *it) {
      if (!item.is_object()) continue;
      const auto mark = item.find("_partial");
      if (mark != item.end() && mark->is_boolean() && mark->get<bool>()) return true;
    }
  }
  return false;
}

SemanticCacheCheck check_semantic_cache(const std::vector<std::string>& files, const SemanticCacheOptions& options) {
  const foundation::CacheOptions cache = cache_options(options);
  const std::string root = root_of(options);
  // Both counters are running totals, so they are read before the loop and only the increase is
  // reported below.
  const std::int64_t legacy_before = foundation::detail::legacy_semantic_hits();
  const std::int64_t corrupt_before = foundation::detail::corrupt_cache_entries();
  SemanticCacheCheck out;
  for (const std::string& file : files) {
    const std::string path = support::is_posix_absolute(file) ? file : support::path_join(root, file);
    const std::optional<Json> hit = foundation::load_cached(path, cache);
    if (!hit) {
      // The file is returned as the caller spelled it, not as the joined path used for the lookup.
      out.uncached.push_back(file);
      continue;
    }
    for (const char* bucket : RESULT_BUCKETS) {
      const auto it = hit->find(bucket);
      if (it == hit->end() || !it->is_array()) continue;
      // The first letter is enough to tell the three lists apart: n, e, and h for the rest.
      Json& into = bucket[0] == 'n' ? out.nodes : bucket[0] == 'e' ? out.edges : out.hyperedges;
      for (const Json& item : *it) into.push_back(item);
    }
  }
  if (const std::int64_t n = foundation::detail::legacy_semantic_hits() - legacy_before; n > 0)
    support::warn(std::to_string(n) + " semantic cache " + entry_word(n) +
                  " predate extraction-prompt fingerprinting and were written by an unknown prompt version; they "
                  "were replayed as-is, so this graph may mix extraction vintages. Re-run with --force (or "
                  "KELVORA_FORCE=1) to re-extract them with the current prompt (#1939).");
  if (const std::int64_t n = foundation::detail::corrupt_cache_entries() - corrupt_before; n > 0)
    support::warn(std::to_string(n) + " semantic cache " + entry_word(n) +
                  " could not be parsed as JSON and were treated as misses, so those files were re-extracted. A "
                  "corrupt entry stays on disk and fails again every run; run with --force (or KELVORA_FORCE=1) to "
                  "rewrite them, or clear the cache to stop paying for the re-extraction (#2405).");
  return out;
}

// Works in passes: group the items, add groups for partial files, remove links to nodes that will
// not be stored, then write. The scope has to be settled before the first write, because an edge
// in one group may point to a node in another. Returns the number of entries written.
int save_semantic_cache(const Json& nodes, const Json& edges, const Json& hyperedges,
                        const SemanticCacheOptions& options, bool merge_existing,
                        const std::optional<std::vector<std::string>>& allowed_source_files,
                        const std::optional<std::vector<std::string>>& partial_source_files) {
  const SourceMatcher matcher(root_of(options));
  std::vector<Group> groups;
  std::map<std::string, std::size_t> by_value;
  // Must be in the same order as RESULT_BUCKETS, since one index selects both the input list and
  // the name it is stored under.
  const Json* buckets[] = {&nodes, &edges, &hyperedges};
  for (std::size_t b = 0; b < 3; ++b) {
    if (buckets[b]->is_null() || !buckets[b]->is_array()) continue;
    for (const Json& item : *buckets[b]) {
      const std::string* source = source_file_of(item);
      if (source == nullptr) continue;  // not cached
      Json copy = item;
      const std::string value = matcher.portable(*source);
      copy["source_file"] = value;
      // The map holds positions and not references, because the vector may move its groups as it
      // grows. If a.py came first and b.py second, another item of a.py finds position 0 again.
      auto [it, fresh] = by_value.emplace(value, groups.size());
      if (fresh) groups.push_back(Group{value, matcher.identity(value)});
      groups[it->second].record[RESULT_BUCKETS[b]].push_back(std::move(copy));
    }
  }
  // No list means no limit, while an empty list allows nothing. scope_semantic_result differs:
  // there an empty list also means no limit.
  std::optional<std::set<std::string>> allowed;
  if (allowed_source_files) {
    allowed.emplace();
    for (const std::string& f : *allowed_source_files) allowed->insert(matcher.identity(f));
  }
  std::set<std::string> partial;
  if (partial_source_files) {
    for (const std::string& f : *partial_source_files) partial.insert(matcher.identity(f));
  }
  for (const std::string& id : partial) {
    bool has = false;
    for (const Group& g : groups) has = has || g.identity == id;
    if (!has) groups.push_back(Group{id, id});  // an extraction that parsed to nothing still stamps its file
  }
  const auto skipped = [&](const Group& g) {
    return !is_regular_file(g.identity) || (allowed && allowed->count(g.identity) == 0);
  };
  if (allowed) {
    std::set<std::string> skipped_ids, written_ids;
    for (const Group& g : groups) {
      for (const Json& node : g.record["nodes"]) {
        if (const auto id = id_key(node)) (skipped(g) ? skipped_ids : written_ids).insert(*id);
      }
    }
    // An id that some written group also defines is still valid, so edges to it stay. Only ids
    // found solely in skipped groups count as dangling.
    for (const std::string& id : written_ids) skipped_ids.erase(id);
    if (!skipped_ids.empty()) {
      for (Group& g : groups) {
        if (!skipped(g)) detail::drop_dangling(g.record["edges"], g.record["hyperedges"], skipped_ids);
      }
    }
  }
  foundation::CacheOptions cache = cache_options(options);
  int written = 0;
  std::size_t not_files = 0;
  for (Group& g : groups) {
    if (!is_regular_file(g.identity)) {
      ++not_files;
      continue;
    }
    if (allowed && allowed->count(g.identity) == 0) {
      support::warn("semantic cache skipped out-of-scope source_file '" + g.value +
                    "'; the file was not dispatched for extraction");
      continue;
    }
    bool merged_partial = false;
    if (merge_existing) {
      foundation::CacheOptions read = cache;
      // Entries from an unknown prompt version are not merged, as the result is saved under the
      // current prompt. Partial ones must be allowed, or the results of earlier slices would be
      // overwritten instead of extended.
      read.allow_legacy = false;
      read.allow_partial = true;
      if (std::optional<Json> existing = foundation::load_cached(g.identity, read)) {
        Json record{{"nodes", Json::array()}, {"edges", Json::array()}, {"hyperedges", Json::array()}};
        for (const char* bucket : RESULT_BUCKETS) {
          if (const auto it = existing->find(bucket); it != existing->end() && it->is_array())
            for (const Json& item : *it) record[bucket].push_back(item);
          // Stored items come first and the new ones follow, without removing duplicates: two
          // stored nodes and three new ones give five.
          for (const Json& item : g.record[bucket]) record[bucket].push_back(item);
        }
        // The merged record is built from the three lists alone, so the flag of the old entry
        // would be lost if it were not carried over here.
        const auto mark = existing->find("partial");
        merged_partial = mark != existing->end() && mark->is_boolean() && mark->get<bool>();
        g.record = std::move(record);
      }
    }
    const bool is_partial = partial.count(g.identity) > 0 || group_has_partial_marker(g.record) || merged_partial;
    if (is_partial) g.record["partial"] = true;
    // A complete result with neither nodes nor hyperedges is not saved, even if it has edges, and
    // whatever is already stored stays in place. A partial one is written even when empty, so that
    // its mark is kept.
    if (!is_partial && g.record["nodes"].empty() && g.record["hyperedges"].empty()) continue;
    foundation::save_cached(g.identity, std::move(g.record), cache);
    ++written;
  }
  // Reported only when every group failed, as a few missing files are normal but a total miss
  // points to the root. The test for empty keeps a run without groups from matching as zero out of
  // zero.
  if (!groups.empty() && not_files == groups.size())
    support::warn("save_semantic_cache: all " + std::to_string(not_files) +
                  " source_file group(s) were skipped because their paths do not resolve to real files. This "
                  "usually means ``root`` is anchored to the wrong directory (e.g. the --out directory instead of "
                  "the corpus root). Pass the corpus directory as ``root`` and the output directory as "
                  "``cache_root`` (#1991).");
  return written;
}

// Filters the result in place and returns the portable paths that were dropped with the number of
// items removed for their own source_file. Edges removed afterwards because an end is gone are not
// in that number. Items without a source_file are kept.
std::pair<std::set<std::string>, int> scope_semantic_result(
    Json& result, const std::optional<std::string>& root,
    const std::optional<std::vector<std::string>>& allowed_source_files) {
  std::set<std::string> dropped_files;
  if (!allowed_source_files || allowed_source_files->empty() || !result.is_object()) return {dropped_files, 0};
  const SourceMatcher matcher(root ? *root : support::current_dir());
  std::set<std::string> allowed;
  for (const std::string& f : *allowed_source_files) allowed.insert(matcher.identity(f));
  std::set<std::string> dropped_ids, kept_ids;
  int dropped = 0;
  for (const char* bucket : RESULT_BUCKETS) {
    Json kept = Json::array();
    if (const auto it = result.find(bucket); it != result.end() && it->is_array()) {
      for (Json& item : *it) {
        const std::string* source = source_file_of(item);
        const bool is_node = bucket[0] == 'n';
        if (source != nullptr) {
          const std::string value = matcher.portable(*source);
          if (allowed.count(matcher.identity(value)) == 0) {
            dropped_files.insert(value);
            ++dropped;
            if (const auto id = id_key(item); is_node && id) dropped_ids.insert(*id);
            continue;
          }
        }
        // The id is taken before the item is moved into `kept`, as the moved-from item no longer
        // holds it.
        if (const auto id = id_key(item); is_node && id) kept_ids.insert(*id);
        kept.push_back(std::move(item));
      }
    }
    // Written even when the list was missing or not an array, so all three are arrays by the time
    // drop_dangling walks them.
    result[bucket] = std::move(kept);
  }
  for (const std::string& id : kept_ids) dropped_ids.erase(id);
  if (!dropped_ids.empty()) detail::drop_dangling(result["edges"], result["hyperedges"], dropped_ids);
  return {dropped_files, dropped};
}

// `live_hashes` must hold file names without the .json ending, as that is what each entry is
// compared by. An empty set therefore deletes every .json entry of the two kinds.
int prune_semantic_cache(const std::string& root, const std::set<std::string>& live_hashes) {
  const std::string& out = foundation::KELVORA_OUT();
  const std::string base = support::is_posix_absolute(out) ? out : support::path_join(support::resolve_path(root), out);
  int deleted = 0;
  for (const char* kind : {"semantic", "semantic-deep"}) {
    const std::string folder = support::path_join(support::path_join(base, "cache"), kind);
    std::error_code ec;
    // Paths are collected first and deleted after the walk, so the directory does not change under
    // the iterator. If the folder is missing the loop does not run, and an error on the way ends
    // the walk with what was found so far.
    std::vector<fs::path> doomed;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec) || it->path().extension() != ".json") continue;
      if (live_hashes.count(it->path().stem().string()) == 0) doomed.push_back(it->path());
    }
    std::sort(doomed.begin(), doomed.end());
    for (const fs::path& path : doomed) {
      std::error_code rm_ec;
      if (fs::remove(path, rm_ec)) ++deleted;  // a failed deletion is ignored
    }
  }
  return deleted;
}

}  // namespace kelvora::semantic
