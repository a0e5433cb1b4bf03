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
  for (const char special : {'"', '\\', '\n', '\x01', '\x1f', '\x7f', '\x80'}) {
    for (std::size_t at = 0; at < 17; ++at) {
      std::string t(17, 'a');
      t[at] = special;
      texts.push_back(t);
    }
  }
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

}  // namespace
}  // namespace kelvora::support
