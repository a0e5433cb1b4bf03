// Community naming against a fake OpenAI-compatible service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/chat_reply.hpp"
#include "common/backend_env.hpp"
#include "common/http_fake.hpp"
#include "kelvora/calls.hpp"
#include "kelvora/semantic/naming.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::semantic {
namespace {

using testing::chat_reply;
using testing::FakeHttpService;
using testing::FakeReply;
using testing::FakeRequest;

// The lines a request described (the prompt after the instruction).
std::vector<std::string> request_lines(const FakeRequest& r) {
  const std::string prompt = support::parse_json(r.body)["messages"][0]["content"].get<std::string>();
  // With a start position of 0, rfind can match at index 0 and nowhere else, so this is a
  // starts-with test. The substr below drops the same number of characters, so the returned lines
  // mean something only when the prefix matches.
  EXPECT_EQ(prompt.rfind(std::string(detail::LABEL_INSTRUCTION), 0), 0u);
  std::vector<std::string> lines;
  std::string rest = prompt.substr(detail::LABEL_INSTRUCTION.size());
  // Splits on newlines and keeps the last piece, which has no newline after it. A prompt ending in
  // a newline would therefore add an empty entry, and the tests that count entries as communities
  // rely on there being none.
  for (std::size_t pos = 0;;) {
    const std::size_t nl = rest.find('\n', pos);
    lines.push_back(rest.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// n one-member communities, node "n<i>" labelled "Thing <i>".
graph::KnowledgeGraph numbered_graph(int n, graph::CommunityMap& communities) {
  graph::KnowledgeGraph G;
  for (int i = 0; i < n; ++i) {
    G.add_node("n" + std::to_string(i), Json{{"label", "Thing " + std::to_string(i)}});
    // Ids run from 0 to n-1 and go into the caller's map, which is filled here rather than
    // returned. Equal sizes of one member leave no community larger than another.
    communities[i] = {"n" + std::to_string(i)};
  }
  return G;
}

// Tests that need a service call use() first, then label. The captured log lines in lines_ and the
// directory home_ come from the base fixture and are shared by the steps of one test.
class NamingTest : public testing::BackendEnv {
 protected:
  // The kimi back end pointed at the fake.
  void use(const FakeHttpService& fake) {
    set({{"KIMI_BASE_URL", fake.url("/v1").c_str()}, {"MOONSHOT_API_KEY", "mk"}, {"PATH", home_.path("home").c_str()}});
    reload();
  }
};

// Covers which names reach the prompt and in what order. Cleaned names are compared without case,
// so "parse()" and "Parse" give one entry, while labels that clean to nothing, such as "()" or
// blanks, are dropped.
TEST_F(NamingTest, LabelLinesCleanOrderAndDeduplicateNames) {
  graph::KnowledgeGraph G;
  G.add_node("a", Json{{"label", "parse()"}});
  G.add_node("b", Json{{"label", "Parse"}});
  G.add_node("c", Json{{"label", "(anonymous)"}});
  G.add_node("d", Json{{"label", "  "}});
  G.add_node("e", Json{{"label", "()"}});
  G.add_node("f");  // no label: its id
  G.add_node("hub", Json{{"label", "Hub"}});
  G.add_node("long", Json{{"label", std::string(70, 'x')}});
  graph::CommunityMap communities{{0, {"a", "b", "c", "d", "e", "f", "ghost", "hub"}}, {1, {"d", "e"}},
                                  {2, {"long"}}, {3, {"x1", "x2"}}};
  // The hub is listed last in community 0 but comes first in the line because it is passed as an
  // important node. "ghost", "x1" and "x2" are not in the graph and appear under their ids.
  // Community 3, with two members, precedes community 2, with one, so lines do not follow id
  // order.
  const auto [lines, ids] = detail::community_label_lines(G, communities, {Json{{"id", "hub"}, {"degree", 9}}});
  EXPECT_EQ(lines, (std::vector<std::string>{"0: Hub, parse, anonymous, f, ghost", "3: x1, x2",
                                             "2: " + std::string(60, 'x')}));
  EXPECT_EQ(ids, (std::vector<int>{0, 3, 2}));  // community 1 names nothing

  // The hub may also be given as a plain string instead of an object. The last two arguments limit
  // the result to one community and two names in its line.
  const auto capped = detail::community_label_lines(G, communities, {Json("hub")}, 1, 2);
  EXPECT_EQ(capped.first, (std::vector<std::string>{"0: Hub, parse"}));
}

TEST_F(NamingTest, RepliesAreReadInEveryShape) {
  struct Case {
    const char* reply;
    std::map<int, std::string> names;
  };
  // The braceless case is read pair by pair: the later value for id 1 wins, and the backslashes in
  // the name stay as they were. Ids that were not asked for and blank names are dropped. A number
  // as the name gives an empty map, not an error, because the reply itself could be read.
  const Case cases[] = {
      {"```json\n{\"1\": \"Auth Flow\", \"2\": \" Storage \"}\n```", {{1, "Auth Flow"}, {2, "Storage"}}},
      {"```JSON {\"1\": \"Auth\"} ```", {{1, "Auth"}}},
      {"Sure! Here you go: {\"1\": \"Auth\", \"2\": \"Db\"} Hope that helps.", {{1, "Auth"}, {2, "Db"}}},
      {"1: \"Auth\", \"2\": \"Db \\\"x\\\"\", 1: \"Login\"", {{1, "Login"}, {2, "Db \\\"x\\\""}}},
      {"{\"1\": \"Auth\", \"7\": \"Outside\", \"2\": \"   \"}", {{1, "Auth"}}},
      {"{\"1\": 5}", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::parse_label_response(c.reply, {1, 2}), c.names) << c.reply;
  // Text with no pairs at all throws instead of returning an empty map; this is the error that
  // makes the caller split a batch in the tests below.
  try {
    detail::parse_label_response("I cannot name these.", {1});
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "label response is not parseable JSON: 'I cannot name these.'");
  }
}

TEST_F(NamingTest, BatchesHaveTheirOutputLimitsAndCountUsage) {
  // One scripted reply answers all three requests. Its ids 0 and 249 fall in the first and last
  // batch, and the middle batch gets a readable reply that names none of its communities.
  FakeHttpService fake({FakeReply::json(chat_reply("{\"0\": \"First\", \"249\": \"Last\"}"))});
  use(fake);
  graph::CommunityMap communities;
  const graph::KnowledgeGraph G = numbered_graph(250, communities);
  Json usage = Json::object();
  LabelOptions options;
  options.backend = "kimi";
  // One request at a time keeps the arrival order equal to the batch order, which the index-based
  // checks below need.
  options.concurrency = 1;
  options.usage = &usage;
  const graph::CommunityLabels labels = label_communities(G, communities, options);
  const std::vector<FakeRequest> requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<long long> limits;
  std::vector<std::size_t> sizes;
  for (const FakeRequest& r : requests) {
    limits.push_back(support::parse_json(r.body)["max_completion_tokens"].get<long long>());
    sizes.push_back(request_lines(r).size());
  }
  // The limits fit 256 plus 48 per community: 100 communities give 256 + 4800 = 5056, and 50 give
  // 256 + 2400 = 2656.
  EXPECT_EQ(limits, (std::vector<long long>{5056, 5056, 2656}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(request_lines(requests[0])[0], "0: Thing 0");
  EXPECT_EQ(labels.at(0), "First");
  EXPECT_EQ(labels.at(249), "Last");
  // An id the reply leaves out keeps its placeholder without failing the batch.
  EXPECT_EQ(labels.at(1), "Community 1");
  // Usage is summed over the three replies, at 11 input and 7 output tokens apiece.
  EXPECT_EQ(usage, (Json{{"input", 33}, {"output", 21}}));
}

TEST_F(NamingTest, UnreadableBatchHalvesThreeTimesThenKeepsPlaceholders) {
  FakeHttpService fake({FakeReply::json(chat_reply("I would rather not."))});
  use(fake);
  graph::CommunityMap communities;
  const graph::KnowledgeGraph G = numbered_graph(100, communities);
  LabelOptions options;
  options.backend = "kimi";
  // With a single batch, its failure means nothing was named, so the error reaches the caller.
  EXPECT_THROW(label_communities(G, communities, options), ValueError);
  std::vector<std::size_t> sizes;
  for (const FakeRequest& r : fake.requests()) sizes.push_back(request_lines(r).size());
  // Four requests, not a full tree of halves: the first half is asked before the second, and the
  // failure at depth 3 ends the batch before a second half is sent. 25 halves to 12 by integer
  // division.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 50, 25, 12}));
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0],
            "[kelvora label] batch of 12 still unparseable at depth 3 (cids=[0, 1, 2, 3, 4]...): label response is "
            "not parseable JSON: 'I would rather not.'");
  EXPECT_EQ(lines_[1].rfind("[kelvora label] batch 1/1 (100 communities) failed: ", 0), 0u);

  lines_.clear();
  // The same failure does not escape from this wrapper: it returns placeholders for the
  // communities and logs its warning after the batch lines, hence back().
  const auto [labels, source] = generate_community_labels(G, communities, options);
  EXPECT_EQ(source, "placeholder");
  EXPECT_EQ(labels.at(42), "Community 42");
  EXPECT_EQ(lines_.back(),
            "[kelvora label] warning: community labeling failed (label response is not parseable JSON: 'I would "
            "rather not.'); using Community N placeholders.");
}

TEST_F(NamingTest, MissingKeySplitsWithoutReachingAnyService) {
  set({{"PATH", home_.path("home").c_str()}});
  reload();
  graph::CommunityMap communities;
  const graph::KnowledgeGraph G = numbered_graph(100, communities);
  LabelOptions options;
  // The backend is named explicitly, so labelling starts, and the missing key surfaces as a
  // ValueError inside the batch. It is handled like an unreadable reply, halving down to depth 3.
  options.backend = "gemini";
  EXPECT_THROW(label_communities(G, communities, options), ValueError);
  EXPECT_NE(lines_[0].find(" still unparseable at depth 3 "), std::string::npos);
}

TEST_F(NamingTest, WithoutBackendEveryCommunityIsAPlaceholder) {
  set({{"PATH", home_.path("home").c_str()}});
  reload();
  graph::CommunityMap communities;
  const graph::KnowledgeGraph G = numbered_graph(3, communities);
  // Default options name no backend, and the wrapper reports this through its source value and a
  // hint instead of throwing.
  const auto [labels, source] = generate_community_labels(G, communities, {});
  EXPECT_EQ(source, "placeholder");
  EXPECT_EQ(labels, (graph::CommunityLabels{{0, "Community 0"}, {1, "Community 1"}, {2, "Community 2"}}));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "[kelvora label] no LLM backend configured; keeping Community N placeholders. Set an API "
                        "key (e.g. GOOGLE_API_KEY) or pass --backend."}));
  lines_.clear();
  // The final argument silences the hint. Clearing lines_ beforehand makes the emptiness check
  // apply to this call alone.
  generate_community_labels(G, communities, {}, true);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(NamingTest, ThroughTheCallTableInParallel) {
  // The reply names all three ids whichever batch receives it, so the result does not depend on
  // the order in which requests arrive. A batch takes just the id it asked about.
  FakeHttpService fake({FakeReply::json(chat_reply("{\"0\": \"Zero\", \"1\": \"One\", \"2\": \"Two\"}"))});
  use(fake);
  // JSON object keys are strings, so community ids arrive as "0", "1" and "2" here. A batch size
  // of 1 turns three communities into three requests.
  const Json args{{"G", {{"nodes", Json::array({Json{{"id", "a"}, {"label", "Alpha"}}, Json{{"id", "b"}},
                                               Json{{"id", "c"}, {"label", "Gamma"}}})},
                         {"links", Json::array()}}},
                  {"communities", {{"0", {"a"}}, {"1", {"b"}}, {"2", {"c"}}}},
                  {"backend", "kimi"},
                  {"batch_size", 1},
                  {"usage", Json::object()}};
  const calls::CallEntry* entry = calls::find_call("generate_community_labels");
  ASSERT_NE(entry, nullptr);
  const Json out = entry->fn(args).value;
  EXPECT_EQ(out["result"], Json::array({Json{{"0", "Zero"}, {"1", "One"}, {"2", "Two"}}, "llm"}));
  // The arguments are const, so the totals come back in the output beside the result instead of
  // through a pointer as in LabelOptions.
  EXPECT_EQ(out["usage"], (Json{{"input", 33}, {"output", 21}}));
  EXPECT_EQ(fake.requests().size(), 3u);
}

}  // namespace
}  // namespace kelvora::semantic
