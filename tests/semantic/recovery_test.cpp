// Reply recovery: which part of a reply becomes the fragment, the shape forced on
// it, the response-text readers and hollow marking.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvora/semantic/recovery.hpp"
#include "common/line_capture.hpp"

namespace kelvora::semantic::detail {
namespace {

using Lines = testing::LineCapture;

TEST(ReplyRecovery, PicksTheAnswerOutOfTheReply) {
  struct Case {
    const char* what;
    std::string reply;
    Json expected;
  };
  // Nested braces holding key and value pairs become JSON objects, so lists are spelled with
  // Json::array to keep them arrays.
  const Json answer = {{"nodes", Json::array({{{"id", "a"}}})}, {"edges", Json::array()}};
  // The cases fix an order of preference. Closed reasoning blocks are removed whatever the case of
  // their tags, a json fence beats a text fence, an object with nodes or edges beats one without,
  // and filled lists beat empty ones. An object with neither key is still returned when nothing
  // better is found, with no lists added to it.
  const std::vector<Case> cases = {
      {"bare object", R"({"nodes": [{"id": "a"}], "edges": []})", answer},
      {"reasoning sketch then answer",
       "<think>{\"nodes\": [{\"id\": \"sketch\"}]}</THINK>\n{\"nodes\": [{\"id\": \"a\"}], \"edges\": []}", answer},
      {"prose with braces then json fence",
       "Here {is} some {prose}.\n```json\n{\"nodes\": [{\"id\": \"a\"}], \"edges\": []}\n```", answer},
      {"text fence before json fence",
       "```text\n{\"nodes\": [{\"id\": \"wrong\"}]}\n```\n```JSON \r\n{\"nodes\": [{\"id\": \"a\"}], \"edges\": []}```",
       answer},
      {"schema restated then answer",
       "Schema: {\"type\": \"object\"} Answer: {\"nodes\": [{\"id\": \"a\"}], \"edges\": []}", answer},
      {"only the restated schema", "Schema: {\"type\": \"object\"} done", {{"type", "object"}}},
      {"empty lists then content",
       "{\"nodes\": [], \"edges\": []} and {\"nodes\": [{\"id\": \"a\"}], \"edges\": []}", answer},
      {"an array holding the object", R"([{"nodes": [{"id": "a"}], "edges": []}])", answer},
      {"whole object without keys", R"({"answer": 42})", {{"answer", 42}}},
      {"escaped quotes and braces inside strings",
       R"(x {"nodes": [{"id": "a", "label": "{\"}"}], "edges": []} y)",
       {{"nodes", Json::array({{{"id", "a"}, {"label", "{\"}"}}})}, {"edges", Json::array()}}},
      {"unclosed reasoning tag stays and the object after it is found",
       "<think> still {\"nodes\": [{\"id\": \"a\"}], \"edges\": []}", answer},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps log lines of one reply apart from the next; they are not
    // checked here.
    Lines lines;
    EXPECT_EQ(parse_llm_json(c.reply), c.expected) << c.what;
  }
}

TEST(ReplyRecovery, ForcesTheListsIntoShape) {
  // Entries that are not objects are dropped from edges and hyperedges. Hyperedge members are
  // reduced to ids as text without duplicates, so 7 and "7" merge into "7", and the object with id
  // "b" merges with the plain "b".
  const Json got = parse_llm_json(R"({"nodes": null, "edges": [{"source": "a"}, [1, 2], 3], "hyperedges": [
      {"id": "h", "nodes": [{"id": 7}, {"id": "7"}, {"id": "b"}, "b"]}, "junk"]})");
  // A null list is left null, whereas a value of the wrong type, such as the string "none" below,
  // becomes an empty array.
  EXPECT_TRUE(got["nodes"].is_null());
  EXPECT_EQ(got["edges"], Json::array({{{"source", "a"}}}));
  EXPECT_EQ(got["hyperedges"], Json::array({{{"id", "h"}, {"nodes", Json::array({"7", "b"})}}}));
  EXPECT_EQ(parse_llm_json(R"({"edges": "none"})")["edges"], Json::array());
}

TEST(ReplyRecovery, UnusableAndOversizedReplies) {
  {
    Lines lines;
    // A reply without a brace gives the empty fragment instead of an exception. The log shows the
    // tab as a backslash and a t, which keeps the message on one line.
    EXPECT_EQ(parse_llm_json("no json\there"), empty_fragment());
    EXPECT_EQ(lines.lines, (std::vector<std::string>{
                               "[kelvora] LLM returned invalid JSON, skipping chunk (first 200 chars: 'no json\\there')"}));
  }
  for (const char* bad : {R"({"nodes": [NaN]})", R"({"nodes": ["\ud800"]})"}) {
    Lines lines;
    EXPECT_EQ(parse_llm_json(bad), empty_fragment()) << bad;
  }
  std::string at_cap = R"({"nodes": [], "pad": ")";
  // The 2 leaves room for the closing quote and brace, so the finished text is exactly
  // MAX_REPLY_BYTES long and still a valid object.
  at_cap += std::string(MAX_REPLY_BYTES - at_cap.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_cap.size(), MAX_REPLY_BYTES);
  {
    Lines lines;
    EXPECT_EQ(parse_llm_json(at_cap)["nodes"], Json::array());
    EXPECT_TRUE(lines.lines.empty());
  }
  Lines lines;
  // The limit is inclusive, and one more byte is refused. The extra space lies outside the object,
  // so it is the length of the whole reply that counts, not that of the JSON in it.
  EXPECT_EQ(parse_llm_json(at_cap + " "), empty_fragment());
  EXPECT_EQ(lines.lines, (std::vector<std::string>{"[kelvora] LLM response exceeds 10485760 bytes (10485761 bytes); "
                                                   "refusing to parse and dropping chunk."}));
}

TEST(ReplyRecovery, CandidateStartsAreBoundedAndPreferKeyedObjects) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "{x} ";
  // The gap of 250 spaces is wider than the 200-character window, so none of the earlier braces
  // can see the "edges" key and be preferred because of it.
  text += std::string(250, ' ');
  const std::size_t keyed = text.size();
  text += R"({"edges": []} )";
  // A long run of unclosed braces is the costly input: scanning from each of them to the end would
  // take quadratic time, which the bound on candidates prevents.
  for (int i = 0; i < 100000; ++i) text += "{";
  const std::vector<std::size_t> starts = json_object_candidates(text);
  ASSERT_EQ(starts.size(), 65u);  // one preferred, 64 others
  // The keyed brace at offset 650 moves ahead of the earlier ones; the others follow in text
  // order, starting with the brace at 0.
  EXPECT_EQ(starts[0], keyed);
  EXPECT_EQ(starts[1], 0u);
  // the window is 200 characters from the brace on, a multi-byte character counting once
  const auto first_is_preferred = [](const std::string& filler) {
    // The second brace has its key right behind it and so is preferred in any case. Offset 0 can
    // therefore come first only if its own window reaches the whole key: 1 brace + 192 filler + 7
    // for the quoted key = 200, and one more filler character pushes the last quote out.
    const std::string text = "{" + filler + "\"nodes\"{\"nodes\"";
    return json_object_candidates(text).at(0) == 0;
  };
  EXPECT_TRUE(first_is_preferred(std::string(192, 'x')));
  EXPECT_FALSE(first_is_preferred(std::string(193, 'x')));
  std::string wide;
  // This character takes two bytes in UTF-8, so 192 of them are 384 bytes. A window counted in
  // bytes would miss the key.
  for (int i = 0; i < 192; ++i) wide += "\xc3\xa9";
  EXPECT_TRUE(first_is_preferred(wide));
  EXPECT_FALSE(first_is_preferred(wide + "\xc3\xa9"));
  // An object that is not closed before the text ends yields no value. In the next check the brace
  // inside the string does not end the object.
  EXPECT_FALSE(balanced_object("{\"a\": {", 0));
  EXPECT_EQ(balanced_object("x{\"}\"}y", 1), "{\"}\"}");
}

TEST(ReplyText, ServicesResponseShapes) {
  const Json anthropic = Json::array({{{"type", "thinking"}, {"thinking", "hmm"}},
                                      {{"type", "text"}, {"text", "  "}},
                                      {{"type", "text"}, {"text", " answer "}}});
  // Thinking blocks and blank text are passed over, and the chosen text keeps its surrounding
  // spaces. A block without a type still counts if it has text.
  EXPECT_EQ(anthropic_response_text(anthropic), " answer ");
  EXPECT_EQ(anthropic_response_text(Json::array({{{"text", "untyped"}}})), "untyped");
  EXPECT_EQ(anthropic_response_text(Json::array(), "d"), "d");
  EXPECT_EQ(anthropic_response_text(Json::array()), std::nullopt);

  Json converse = Json::object();
  // Indexing with operator[] creates the missing levels of the nested object on the way.
  converse["output"]["message"]["content"] =
      Json::array({{{"reasoningContent", {{"text", "x"}}}}, {{"text", "first"}}, {{"text", "second"}}});
  // The first text block is returned alone, not joined with the second. Content that is not a list
  // falls back to the given default, and without one the result is an empty string, not nullopt as
  // in the reader above.
  EXPECT_EQ(bedrock_response_text(converse), "first");
  converse["output"]["message"]["content"] = "x";
  EXPECT_EQ(bedrock_response_text(converse, "d"), "d");
  EXPECT_EQ(bedrock_response_text(Json::object()), "");
}

TEST(HollowReplies, MarkedUnlessTruncated) {
  struct Case {
    std::optional<std::string> text;
    Json fragment;
    std::string reason_after;
    std::string line;
  };
  // Blank or absent text is hollow even when the fragment has nodes, and so is text whose fragment
  // has neither nodes nor edges. The finish reason "length" is left alone and logs nothing, since
  // a truncated reply is a size problem. A missing output_tokens is reported as 0.
  const std::vector<Case> cases = {
      {"  ", {{"finish_reason", "stop"}, {"output_tokens", 3}}, "hollow",
       "[kelvora] claude returned a hollow response (content=empty, output_tokens=3); will retry the same chunk (a "
       "hollow response is not a size problem, so the chunk is not bisected)."},
      {"  ", {{"finish_reason", "length"}}, "length", ""},
      {"{\"type\": 1}", {{"type", 1}, {"finish_reason", "stop"}}, "hollow",
       "[kelvora] claude returned a hollow response (content=no nodes/edges, output_tokens=0); will retry the same "
       "chunk (a hollow response is not a size problem, so the chunk is not bisected)."},
      {"x", {{"nodes", Json::array({{{"id", "a"}}})}, {"finish_reason", "stop"}}, "stop", ""},
      {std::nullopt, {{"nodes", Json::array({{{"id", "a"}}})}, {"finish_reason", "stop"}}, "hollow",
       "[kelvora] claude returned a hollow response (content=empty, output_tokens=0); will retry the same chunk (a "
       "hollow response is not a size problem, so the chunk is not bisected)."},
  };
  for (const Case& c : cases) {
    Lines lines;
    // mark_hollow changes its argument in place, so it works on a copy of the const case.
    Json fragment = c.fragment;
    mark_hollow(fragment, c.text, std::string("claude"));
    EXPECT_EQ(fragment["finish_reason"], c.reason_after);
    // An empty expected line stands for no output at all, not for one blank line.
    EXPECT_EQ(lines.lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
  Lines lines;
  Json fragment = Json::object();
  // Without a name the message says "backend", and a fragment with no finish reason is also
  // reported as hollow.
  mark_hollow(fragment, std::string(""));
  EXPECT_EQ(lines.lines.at(0).rfind("[kelvora] backend returned a hollow response", 0), 0u);
}

}  // namespace
}  // namespace kelvora::semantic::detail
