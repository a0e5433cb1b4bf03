#include "kelvora/support/record_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvora::support {
namespace {

TEST(RecordJsonWrite, TextsAsTheWriterWritesThem) {
  // Each byte that needs an escape, at every place within an eight-byte step.
  std::vector<std::string> texts = {"", "plain text of some length", "~ !", "caf\xc3\xa9", "\xf0\x9f\x98\x80",
                                    "bad \xff byte", std::string("nul\0byte", 8)};
  // Lengths on both sides of an eight- and a sixteen-byte step, with a tail.
  for (const char special : {'"', '\\', '\n', '\x01', '\x1f', '\x7f', '\x80', '\xff'}) {
    for (const std::size_t length : {7, 15, 17, 33}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string t(length, 'a');
        t[at] = special;
        texts.push_back(t);
      }
    }
  }
  for (const std::size_t length : {15, 16, 31, 32, 48}) texts.push_back(std::string(length, '~'));
  for (const std::string& t : texts) {
    std::string out = "x";
    append_json_text(out, t);
    EXPECT_EQ(out, "x" + dump_json(Json(t))) << t;
  }
}

TEST(RecordJsonWrite, RecordsAsTheirJson) {
  const std::vector<Json> objects = {
      Json::object(),
      {{"id", "a"}, {"line", 3}, {"neg", -4}, {"score", 0.5}, {"big", 1e300}, {"ok", true}, {"none", nullptr}},
      {{"meta", {{"k", {1, "two", {{"x", Json::array()}}}}}}, {"caf\xc3\xa9", "\"q\""}, {"empty", Json::object()}},
  };
  for (const Json& o : objects) {
    std::string out;
    append_record_json(out, Record(o), [](const RecordField&, std::string&) -> const std::string* { return nullptr; });
    EXPECT_EQ(out, dump_json(o));
  }
  // A rewritten field stands in place of its value, whatever its kind.
  std::string out;
  append_record_json(out, Record(Json{{"id", "a"}, {"n", 1}}), [](const RecordField& f, std::string& scratch) {
    scratch = "<" + f.key() + ">";
    return f.key() == "n" ? &scratch : nullptr;
  });
  EXPECT_EQ(out, R"({"id": "a", "n": "<n>"})");
}

TEST(RecordJsonWrite, OneWriterOverManyRecordsAsEachAlone) {
  // Texts repeated from one record to the next, changed, changed back, given
  // under another name, or as a value of another kind; a rewrite by text.
  const std::vector<Json> objects = {
      {{"id", "a"}, {"source_file", "f.py"}, {"relation", "calls"}, {"label", "x\"y"}, {"weight", 1.0}},
      {{"id", "b"}, {"source_file", "f.py"}, {"relation", "calls"}, {"label", "x\"y"}, {"weight", 1.0}},
      {{"source_file", "g.py"}, {"id", "b"}, {"relation", 3}, {"target", "calls"}, {"weight", 0.5}},
      {{"weight", "0.5"}, {"relation", "calls"}, {"source_file", "f.py"}, {"other", "f.py"}, {"id", "a"}},
      Json::object(),
      {{"source_file", "g.py"}, {"relation", "calls"}, {"weight", 0.0}, {"score", 1.0}},
      {{"weight", -0.0}, {"score", 1}},
  };
  const auto rewrite = [](const RecordField& f, std::string& scratch) -> const std::string* {
    if (!f.is_string() || f.key() != "source_file") return nullptr;
    scratch = "/root/" + f.text();
    return &scratch;
  };
  std::string together, alone;
  RecordJsonWriter writer(together);
  for (const Json& o : objects) {
    const Record record(o);
    writer.write(record, rewrite);
    together.append(", ");
    append_record_json(alone, record, rewrite);
    alone.append(", ");
  }
  EXPECT_EQ(together, alone);
  EXPECT_NE(together.find(R"({"weight": -0.0, "score": 1})"), std::string::npos) << together;
  EXPECT_NE(together.find(R"({"source_file": "/root/g.py", "id": "b", "relation": 3, "target": "calls", "weight": 0.5})"),
            std::string::npos)
      << together;
}

// Takes the members it is given names of when their value is a text.
class TakeTexts final : public MemberRead {
 public:
  explicit TakeTexts(std::vector<std::string> names) : names_(std::move(names)) {}
  bool reads(std::string_view key) const override {
    for (const std::string& n : names_)
      if (n == key) return true;
    return false;
  }
  bool read(std::string_view key, simdjson::dom::element value) override {
    offered.emplace_back(key);
    if (value.type() != simdjson::dom::element_type::STRING) return false;
    taken[std::string(key)] = std::string(value.get_string().value_unsafe());
    return true;
  }
  std::vector<std::string> offered;
  Json taken = Json::object();

 private:
  std::vector<std::string> names_;
};

// A member taken as it is read leaves `extra` as if erased from it afterwards;
// a member refused, repeated or in an object too wide to scan stays as it was.
TEST(RecordJsonRead, MembersTakenAsTheyAreRead) {
  std::string wide = R"({"a": "w")";
  for (int i = 0; i < 40; ++i) wide += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
  wide += "}";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> offered;
  };
  const std::vector<Case> cases = {
      {"taken and refused among others, lists never offered",
       R"({"k": 1, "a": "x", "nodes": [{"id": "n"}], "b": 2, "c": "y", "edges": [], "raw_calls": []})", {"a", "b"}},
      {"a repeated member, by either value", R"({"a": 1, "k": {}, "b": "y", "a": "x", "b": 3})", {}},
      {"a member only its reader knows", R"({"z": "q", "a": [], "z": 1})", {"a"}},
      {"too wide to scan", wide, {}},
      {"not an object", R"(["a", "x"])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonDom dom(c.text);
    ASSERT_TRUE(dom.fast());
    TakeTexts reader({"a", "b", "nodes"});
    const RecordLists plain = record_lists_from(dom.root());
    const RecordLists read = record_lists_from(dom.root(), nullptr, &reader);
    EXPECT_EQ(reader.offered, c.offered);
    Json left = plain.extra;
    for (auto it = reader.taken.begin(); it != reader.taken.end(); ++it) {
      EXPECT_EQ(plain.extra[it.key()], it.value()) << it.key();
      left.erase(it.key());
    }
    EXPECT_EQ(read.extra.dump(), left.dump());
    EXPECT_EQ(read.nodes.size(), plain.nodes.size());
  }
}

}  // namespace
}  // namespace kelvora::support
