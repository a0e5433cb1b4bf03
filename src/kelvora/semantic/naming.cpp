/*
 * Names the communities of a knowledge graph by asking a language model, with "Community N"
 * standing wherever no name arrives. Each community becomes one line of member names; the lines
 * are cut into batches, run on a work pool, and the parsed replies are laid over the placeholders.
 * A reply that cannot be parsed makes its batch split in two and ask again. Line i and id i must
 * describe the same community throughout, because batching and splitting cut both lists at the
 * same offsets. The outer entry point picks a backend and answers failures with placeholders,
 * while the inner one can throw.
 */
#include "kelvora/semantic/naming.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>

#include "kelvora/semantic/backends.hpp"
#include "kelvora/semantic/llm.hpp"
#include "kelvora/semantic/work_pool.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic {

namespace {

constexpr std::size_t MAX_NAME_CHARS = 60;

// The id stands in when the node has no data, no label or a null label. A label such as "parse()"
// comes out as "parse". An empty label, or one of parentheses alone, gives an empty string rather
// than the id, and community_label_lines skips it.
std::string member_name(const graph::KnowledgeGraph& G, const std::string& id) {
  const Record* data = G.node_data(id);
  std::string name = id;
  if (data && data->is_object()) {
    const auto it = data->find("label");
    if (it != data->end() && !it->is_null()) name = it->is_string() ? it->get<std::string>() : support::plain_text(*it);
  }
  return support::utf8_prefix(support::strip_chars(support::strip(name), "()"), MAX_NAME_CHARS);
}

// Shows at most five ids to keep log lines short: 1 to 7 gives "[1, 2, 3, 4, 5]...".
std::string ids_preview(const std::vector<int>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size() && i < 5; ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  out += "]";
  if (ids.size() > 5) out += "...";
  return out;
}

// An unset variable is false, " 1 " is true, and other values such as "true" are false.
bool env_is_one(const char* name) {
  const char* value = std::getenv(name);
  return value && support::strip(value) == "1";
}

// A missing or non-numeric count is taken as 0, so adding {"input": 10} to an empty object leaves
// input 10 and output 0. A total that is not already an object is left untouched, so the caller
// must pass one in to get counts.
void add_counts(Json* total, const Json& batch) {
  if (!total || !total->is_object()) return;
  for (const char* key : {"input", "output"}) {
    const auto count = [key](const Json& j) {
      const auto it = j.find(key);
      return it != j.end() && it->is_number() ? it->get<long long>() : 0LL;
    };
    (*total)[key] = count(*total) + (batch.is_object() ? count(batch) : 0LL);
  }
}

// Carries one batch from run_batch to merge. The exception is held as a pointer so that it can be
// rethrown with its own type after the pool is done.
struct BatchOutcome {
  std::size_t index = 0;
  std::map<int, std::string> names;
  std::exception_ptr error;
  std::string error_text;
  Json usage;
};

}  // namespace

namespace detail {

graph::CommunityLabels placeholder_community_labels(const graph::CommunityMap& communities) {
  graph::CommunityLabels labels;
  for (const auto& [cid, members] : communities) labels[cid] = "Community " + std::to_string(cid);
  return labels;
}

// Returns two parallel lists, the prompt lines and their community ids. Community 4 with members
// "Lexer" and "Parser" gives "4: Lexer, Parser" and 4. A community without a usable name is left
// out of both lists, so they stay aligned and may be shorter than the cap.
std::pair<std::vector<std::string>, std::vector<int>> community_label_lines(const graph::KnowledgeGraph& G,
                                                                            const graph::CommunityMap& communities,
                                                                            const std::vector<Json>& god_nodes,
                                                                            std::optional<std::size_t> cap,
                                                                            std::size_t names_per_line) {
  std::set<std::string> gods;
  for (const Json& g : god_nodes) {
    // A god node may be given as a bare id or as an object holding one under "id".
    const Json& id = g.is_object() ? g.value("id", Json(nullptr)) : g;
    gods.insert(id.is_string() ? id.get<std::string>() : support::plain_text(id));
  }
  std::vector<const graph::CommunityMap::value_type*> order;
  for (const auto& entry : communities) order.push_back(&entry);
  // Largest communities come first, so the cap below drops the smallest. Equal sizes keep the
  // map's iteration order.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->second.size() > b->second.size(); });
  if (cap && order.size() > *cap) order.resize(*cap);

  std::pair<std::vector<std::string>, std::vector<int>> out;
  for (const auto* entry : order) {
    std::vector<const std::string*> members;
    // God nodes go ahead of the other members, so they are the last to be lost to names_per_line.
    // Two passes keep the member order inside each group.
    for (const std::string& m : entry->second)
      if (gods.count(m)) members.push_back(&m);
    for (const std::string& m : entry->second)
      if (!gods.count(m)) members.push_back(&m);
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const std::string* m : members) {
      if (names.size() >= names_per_line) break;
      std::string name = member_name(G, *m);
      // Names differing only in case count once, and the first spelling wins: "Parser()" followed
      // by "parser" lists just "Parser".
      if (name.empty() || !seen.insert(support::to_lower(name)).second) continue;
      names.push_back(std::move(name));
    }
    if (names.empty()) continue;
    std::string line = std::to_string(entry->first) + ": ";
    for (std::size_t i = 0; i < names.size(); ++i) line += (i ? ", " : "") + names[i];
    out.first.push_back(std::move(line));
    out.second.push_back(entry->first);
  }
  return out;
}

// Tries the reply as JSON first and then salvages id and name pairs by pattern. Only requested ids
// are returned; an id that is missing, blank or not a string is simply absent. A valid object
// without any requested id therefore gives an empty map, not an error, and causes no retry.
std::map<int, std::string> parse_label_response(std::string_view reply, const std::vector<int>& ids) {
  static const support::Regex open_fence(R"(^```(?:json)?\s*)", support::Regex::ICASE);
  static const support::Regex close_fence(R"(\s*```$)");
  static const support::Regex pair(R"x("?(-?\d+)"?\s*:\s*"((?:[^"\\]|\\.)*)")x", support::Regex::DOTALL);
  std::string text = support::strip(reply);
  if (const auto m = open_fence.search(text)) text.erase(0, m->end());
  if (const auto m = close_fence.search(text)) text.erase(m->start());
  // Drops prose around the object: Sure: {"3": "Parsing"} done becomes {"3": "Parsing"}.
  if (text.empty() || text.front() != '{') {
    const std::size_t open = text.find('{');
    const std::size_t close = text.rfind('}');
    if (open != std::string::npos && close != std::string::npos && close > open)
      text = text.substr(open, close - open + 1);
  }
  Json answer;
  try {
    answer = support::parse_json(text);
  } catch (const ValueError&) {
    answer = nullptr;
  }
  if (!answer.is_object()) {
    answer = Json::object();
    // Rescues the complete pairs of a broken or truncated reply. From {"3": "Parsing", "4": "Ren
    // only 3 survives, as the second name has no closing quote. Passing the key through a number
    // makes "03" match id 3.
    for (const support::RegexMatch& m : pair.find_all(text)) {
      try {
        answer[std::to_string(std::stoll(m.group(1)))] = m.group(2);
      } catch (const std::out_of_range&) {
        continue;  // no batch id is that large
      }
    }
    // This error is what makes label_batch_with_retry split the batch.
    if (answer.empty())
      throw ValueError("label response is not parseable JSON: " + support::quoted(support::utf8_prefix(reply, 120)));
  }
  std::map<int, std::string> names;
  for (int cid : ids) {
    const auto it = answer.find(std::to_string(cid));
    if (it == answer.end() || !it->is_string()) continue;
    std::string name = support::strip(it->get<std::string>());
    if (!name.empty()) names[cid] = std::move(name);
  }
  return names;
}

// Needs ids and lines of equal length. If either half finally fails, the exception leaves the
// whole call and the names found by the other half are not returned.
std::map<int, std::string> label_batch_with_retry(const std::vector<int>& ids, const std::vector<std::string>& lines,
                                                  const std::string& backend,
                                                  const std::optional<std::string>& model, int depth, int max_depth,
                                                  Json* usage) {
  std::string prompt(LABEL_INSTRUCTION);
  for (std::size_t i = 0; i < lines.size(); ++i) prompt += (i ? "\n" : "") + lines[i];
  // The requested limit grows with the batch: 10 lines ask for 736, and from 166 lines on the 8192
  // ceiling applies.
  const long long limit =
      resolve_max_tokens(std::min<long long>(256 + 48 * static_cast<long long>(lines.size()), 8192));
  try {
    return parse_label_response(call_llm(prompt, backend, limit, model, usage), ids);
  } catch (const Error& e) {
    // Only value errors are worth a smaller batch; other kinds go up without further model calls.
    if (e.kind() != ErrorKind::Value) throw;
    // A single line cannot be split: one half would be empty and the other the same batch again.
    // With max_depth 3, a batch of 100 shrinks to 50, 25 and then 12 or 13 before giving up.
    if (lines.size() <= 1 || depth >= max_depth) {
      support::err_line("[kelvora label] batch of " + std::to_string(lines.size()) + " still unparseable at depth " +
                        std::to_string(depth) + " (cids=" + ids_preview(ids) + "): " + e.what());
      throw;
    }
  }
  const std::size_t half = lines.size() / 2;
  // The halves run one after the other, so both can add to the same usage object.
  std::map<int, std::string> names = label_batch_with_retry(
      std::vector<int>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(half)),
      std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(half)), backend, model,
      depth + 1, max_depth, usage);
  std::map<int, std::string> rest = label_batch_with_retry(
      std::vector<int>(ids.begin() + static_cast<std::ptrdiff_t>(half), ids.end()),
      std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(half), lines.end()), backend, model,
      depth + 1, max_depth, usage);
  names.merge(rest);
  return names;
}

}  // namespace detail

// Starts from placeholders, so a community that was capped, skipped, unanswered or in a failed
// batch keeps "Community N".
graph::CommunityLabels label_communities(const graph::KnowledgeGraph& G, const graph::CommunityMap& communities,
                                         const LabelOptions& options) {
  graph::CommunityLabels labels = detail::placeholder_community_labels(communities);
  // Named, not bound: the batch lambdas capture them.
  const auto label_lines =
      detail::community_label_lines(G, communities, options.god_nodes, options.cap, options.names_per_line);
  const auto& lines = label_lines.first;
  const auto& ids = label_lines.second;
  if (lines.empty()) return labels;
  const std::string backend = options.backend.value_or("");
  // A batch size of 0 would keep the loop below from advancing. With size 100, 250 lines give [0,
  // 100), [100, 200) and [200, 250).
  const std::size_t size = std::max<std::size_t>(options.batch_size, 1);
  std::vector<std::pair<std::size_t, std::size_t>> batches;  // [begin, end) of lines
  for (std::size_t b = 0; b < lines.size(); b += size) batches.emplace_back(b, std::min(lines.size(), b + size));

  // Clamped between 1 and the number of batches: concurrency 8 with 3 batches gives 3, and 0 gives
  // 1.
  std::size_t workers = static_cast<std::size_t>(std::max(
      1LL, std::min(options.concurrency, static_cast<long long>(batches.size()))));
  // These two backends get one batch at a time unless their variable is set to 1.
  if ((backend == "ollama" && !env_is_one("KELVORA_OLLAMA_PARALLEL")) ||
      (backend == "claude-cli" && !env_is_one("KELVORA_CLAUDE_CLI_PARALLEL")))
    workers = 1;

  // Turns every exception into data in the outcome, so one failed batch does not stop the others.
  // Each batch counts usage in its own object, leaving the shared total to merge.
  const auto run_batch = [&](std::size_t index) {
    BatchOutcome outcome;
    outcome.index = index;
    if (options.usage) outcome.usage = Json::object();
    const auto [begin, end] = batches[index];
    try {
      outcome.names = detail::label_batch_with_retry(
          std::vector<int>(ids.begin() + static_cast<std::ptrdiff_t>(begin),
                           ids.begin() + static_cast<std::ptrdiff_t>(end)),
          std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(begin),
                                   lines.begin() + static_cast<std::ptrdiff_t>(end)),
          backend, options.model, 0, 3, options.usage ? &outcome.usage : nullptr);
    } catch (const std::exception& e) {
      outcome.error = std::current_exception();
      outcome.error_text = e.what();
    } catch (...) {
      outcome.error = std::current_exception();
      outcome.error_text = "unknown error";
    }
    return outcome;
  };

  // Keyed by batch index, so the first entry is the lowest failed batch whatever order they finish
  // in.
  std::map<std::size_t, std::exception_ptr> errors;
  std::size_t written = 0;
  // Takes no lock while changing labels, errors and written, so it relies on being called for one
  // outcome at a time. Usage is added before the error check, so calls made by a failed batch
  // still count.
  const auto merge = [&](BatchOutcome& outcome) {
    if (options.usage) add_counts(options.usage, outcome.usage);
    const auto [begin, end] = batches[outcome.index];
    if (outcome.error) {
      errors[outcome.index] = outcome.error;
      support::err_line("[kelvora label] batch " + std::to_string(outcome.index + 1) + "/" +
                        std::to_string(batches.size()) + " (" + std::to_string(end - begin) +
                        " communities) failed: " + outcome.error_text);
      return;
    }
    for (auto& [cid, name] : outcome.names) {
      labels[cid] = std::move(name);
      ++written;
    }
  };

  detail::run_on_pool(batches.size(), workers, run_batch, merge);
  // A single written name is enough to return normally despite failed batches. With no names and
  // no errors, the placeholders are returned.
  if (written == 0 && !errors.empty()) std::rethrow_exception(errors.begin()->second);
  return labels;
}

// The second value tells where the labels came from. "llm" means the run did not throw; some
// communities may still carry placeholders.
std::pair<graph::CommunityLabels, std::string> generate_community_labels(const graph::KnowledgeGraph& G,
                                                                         const graph::CommunityMap& communities,
                                                                         const LabelOptions& options, bool quiet) {
  std::optional<std::string> backend = options.backend;
  if (!backend) {
    // A detection error counts as no backend, which leaves the claude-cli check below as the last
    // choice.
    try {
      backend = detect_backend();
    } catch (const std::exception&) {
      backend = std::nullopt;
    }
  }
  if (!backend && detail::claude_cli_available()) backend = "claude-cli";
  if (!backend) {
    if (!quiet)
      support::err_line(
          "[kelvora label] no LLM backend configured; keeping Community N placeholders. Set an API key (e.g. "
          "GOOGLE_API_KEY) or pass --backend.");
    return {detail::placeholder_community_labels(communities), "placeholder"};
  }
  try {
    LabelOptions run = options;
    run.backend = backend;
    // Overrides the caller's limits: every community is considered, with up to 12 names each.
    run.cap = std::nullopt;
    run.names_per_line = 12;
    return {label_communities(G, communities, run), "llm"};
  } catch (const std::exception& e) {
    if (!quiet)
      support::err_line(std::string("[kelvora label] warning: community labeling failed (") + e.what() +
                        "); using Community N placeholders.");
    return {detail::placeholder_community_labels(communities), "placeholder"};
  } catch (...) {
    if (!quiet)
      support::err_line("[kelvora label] warning: community labeling failed (unknown error); using Community N "
                        "placeholders.");
    return {detail::placeholder_community_labels(communities), "placeholder"};
  }
}

}  // namespace kelvora::semantic
