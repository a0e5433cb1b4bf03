/*
 * Holds the record writers and readers to slower or simpler references that must give the same
 * result. On the writing side, appended text is compared with dump_json, and one writer kept over
 * many records with a new write for each. On the reading side, lists read with hooks are compared
 * with a plain read changed afterwards, and lists read straight from text with those read from the
 * parsed document. TakeTexts and MarkByKind are the hooks: the first takes members out of the
 * result, the second changes texts on the way in. Most comparisons are made on dumped JSON, so a
 * difference in number kind counts as well.
 */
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
    // 7 is less than one eight-byte step, 15 is one step and a tail of 7, 17 is two steps and 1,
    // and 33 is four steps and 1. A tail handled differently from the full steps is thus tried at
    // each of its places.
    for (const std::size_t length : {7, 15, 17, 33}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string t(length, 'a');
        t[at] = special;
        texts.push_back(t);
      }
    }
  }
  // The tilde is 0x7e, the last printable ASCII character, right below the 0x7f tried above. 16,
  // 32 and 48 leave no tail after sixteen-byte steps; 15 and 31 are one byte short.
  for (const std::size_t length : {15, 16, 31, 32, 48}) texts.push_back(std::string(length, '~'));
  for (const std::string& t : texts) {
    // The text already in the string must stay, since the function appends and does not replace.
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
    // A null result from the callback means the field is written from its own value, so this run
    // has to equal the plain dump.
    append_record_json(out, Record(o), [](const RecordField&, std::string&) -> const std::string* { return nullptr; });
    EXPECT_EQ(out, dump_json(o));
  }
  // A rewritten field stands in place of its value, whatever its kind.
  std::string out;
  // The returned pointer decides, not the buffer: scratch is filled for id as well, but null is
  // returned, so id keeps its value. The number 1 of n is replaced by a text and written in
  // quotes.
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
    // The kind is tested first because only a text field may be asked for its text; source_file
    // could hold something else.
    if (!f.is_string() || f.key() != "source_file") return nullptr;
    scratch = "/root/" + f.text();
    return &scratch;
  };
  std::string together, alone;
  // One writer serves all the records, so whatever it keeps from one to the next must not show in
  // the output. The separators are appended to its string from outside between writes, and it has
  // to go on correctly after them.
  RecordJsonWriter writer(together);
  for (const Json& o : objects) {
    const Record record(o);
    writer.write(record, rewrite);
    together.append(", ");
    append_record_json(alone, record, rewrite);
    alone.append(", ");
  }
  EXPECT_EQ(together, alone);
  // 0.0 and -0.0 compare equal, as do 1.0 and 1, and the record before this one has the first of
  // each pair. Text reused on numeric equality alone would print the wrong form. The fixed text
  // also catches a mistake that both ways of writing share.
  EXPECT_NE(together.find(R"({"weight": -0.0, "score": 1})"), std::string::npos) << together;
  // Here relation is the number 3 after being "calls" twice, and "calls" now stands under target,
  // so neither the name nor the text alone may decide what is reused.
  EXPECT_NE(together.find(R"({"source_file": "/root/g.py", "id": "b", "relation": 3, "target": "calls", "weight": 0.5})"),
            std::string::npos)
      << together;
}

// Takes the members it is given names of when their value is a text.
class TakeTexts final : public MemberRead {
 public:
  explicit TakeTexts(std::vector<std::string> names) : names_(std::move(names)) {}
  // Answers by name alone, before a value is seen. A true here does not promise that read will
  // take the member.
  bool reads(std::string_view key) const override {
    for (const std::string& n : names_)
      if (n == key) return true;
    return false;
  }
  bool read(std::string_view key, simdjson::dom::element value) override {
    // Each offer is noted before the decision, so refused members appear here too and the tests
    // can check the order of offers.
    offered.emplace_back(key);
    // Returning false leaves the member to the reader, which must then keep it in extra.
    if (value.type() != simdjson::dom::element_type::STRING) return false;
    // value_unsafe skips simdjson's error check, which is sound only because the type was tested
    // just above. Name and text are copied, so they do not depend on the document staying alive.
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
  // Together with "a" this makes 41 members, more than the reader scans for repeats, so "a" must
  // not be offered at all.
  for (int i = 0; i < 40; ++i) wide += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
  wide += "}";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> offered;
  };
  // In the first row "a" is taken, "b" is offered but refused as a number, and "nodes" is never
  // offered though the hook names it. A repeated name the hook wants is not offered with either
  // value, while a repeated "z" it does not want has no effect on "a".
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
    // The expected rest is the plain read with the taken members erased, after each taken value
    // has been compared with the one the plain read holds.
    Json left = plain.extra;
    for (auto it = reader.taken.begin(); it != reader.taken.end(); ++it) {
      EXPECT_EQ(plain.extra[it.key()], it.value()) << it.key();
      left.erase(it.key());
    }
    EXPECT_EQ(read.extra.dump(), left.dump());
    EXPECT_EQ(read.nodes.size(), plain.nodes.size());
  }
}


// Rewrites ids and paths by kind, each kind its own way; a text beginning
// "keep" stays as it is, and a label is rewritten with no kind of its own.
class MarkByKind final : public ListTextRewrite {
 public:
  // Lists are numbered 0 for nodes, 1 for edges and 2 for raw_calls, so caller_nid counts as an id
  // in raw_calls only. An empty result means the field is never rewritten.
  static std::string_view kind_name(std::size_t list, std::string_view key) {
    if (key == "id" || key == "source" || key == "target" || (list == 2 && key == "caller_nid")) return "id";
    if (key == "source_file" || key == "origin_file") return "path";
    if (key == "label") return "label";
    return {};
  }
  // Static, so a test can work out the expected text without a reader. The text "a" becomes "id:a"
  // under source and "path:a" under source_file. substr stops at the end of a shorter text, so
  // short and empty ones are fine.
  static bool mark(std::size_t list, std::string_view key, std::string_view text, std::string& out) {
    const std::string_view kind = kind_name(list, key);
    if (kind.empty() || text.substr(0, 4) == "keep") return false;
    out = std::string(kind) + ":" + std::string(text);
    return true;
  }
  bool rewrite(std::size_t list, RecordKeyId key, std::string_view text, std::string& out) override {
    return mark(list, record_key_name(key), text, out);
  }
  // Judged by the field's name, so it is also true for texts beginning "keep", which rewrite then
  // declines.
  bool rewrites(std::size_t list, RecordKeyId key) const override { return !kind_name(list, record_key_name(key)).empty(); }
  // Fields that share a number must turn equal texts into equal results, because a result for one
  // may serve the others: "a" gives "id:a" under id, source and target alike. A label is rewritten
  // but gets NO_KIND, so its results belong to no shared kind.
  std::size_t rewrite_kind(std::size_t list, RecordKeyId key) const override {
    const std::string_view kind = kind_name(list, record_key_name(key));
    return kind == "id" ? 0 : kind == "path" ? 1 : NO_KIND;
  }
};

// Each text read through the rewrite is the rewrite of that field alone, however
// often the same text stands in fields of the same kind, of another kind, or of
// none, in one list or across them.
TEST(RecordJsonRead, RewrittenAsEachFieldAlone) {
  // In the second case one node holds "f" four times and must come out as "id:f", "path:f",
  // "label:f" and plain "f". A result remembered by text alone, without the kind, would fail
  // there. The last case needs the list as well: caller_nid stays "c" in nodes and becomes "id:c"
  // in raw_calls.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"an id named across the lists",
       R"({"nodes": [{"id": "a"}, {"id": "b"}], "edges": [{"source": "b", "target": "a"}, {"source": "a", "target": "b"}],
          "raw_calls": [{"caller_nid": "a", "callee": "a"}]})"},
      {"one text as an id, a path, a label and a plain field",
       R"({"nodes": [{"id": "f", "source_file": "f", "label": "f", "name": "f"}, {"id": "g", "source_file": "f"}],
          "edges": [{"source": "f", "target": "g", "source_file": "f", "relation": "f"}]})"},
      {"a field kept by one text and not by another",
       R"({"nodes": [{"id": "keep1"}, {"id": "x"}, {"id": "keep1"}], "edges": [{"source": "x", "target": "keep1"}]})"},
      {"a name given twice",
       R"({"nodes": [{"id": "p", "id": "q"}, {"id": "q", "label": "p", "label": "q"}], "edges": [{"target": "p"}]})"},
      {"the same name an id in one list only",
       R"({"nodes": [{"caller_nid": "c", "id": "c"}], "raw_calls": [{"caller_nid": "c"}]})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    JsonDom dom(text);
    ASSERT_TRUE(dom.fast());
    MarkByKind rewrite;
    const RecordLists plain = record_lists_from(dom.root());
    const RecordLists read = record_lists_from(dom.root(), &rewrite);
    // The order of these pointers must match the list numbers kind_name uses, since the index is
    // passed on to mark. raw_calls is optional, and null stands for its absence.
    const RecordPtrs* plain_lists[] = {&plain.nodes, &plain.edges, plain.raw_calls ? &*plain.raw_calls : nullptr};
    const RecordPtrs* read_lists[] = {&read.nodes, &read.edges, read.raw_calls ? &*read.raw_calls : nullptr};
    for (std::size_t l = 0; l < 3; ++l) {
      // Both reads must agree on whether a list is there before a missing one is skipped.
      ASSERT_EQ(plain_lists[l] == nullptr, read_lists[l] == nullptr);
      if (plain_lists[l] == nullptr) continue;
      ASSERT_EQ(plain_lists[l]->size(), read_lists[l]->size());
      for (std::size_t i = 0; i < plain_lists[l]->size(); ++i) {
        // The plain record is copied so that the expected changes do not touch the lists they are
        // derived from.
        Record wanted = *(*plain_lists[l])[i];
        for (RecordField& f : wanted) {
          std::string out;
          if (f.is_string() && MarkByKind::mark(l, f.key(), f.text(), out)) f = std::move(out);
        }
        EXPECT_EQ(read_lists[l]->at(i)->to_json().dump(), wanted.to_json().dump()) << "list " << l << " item " << i;
      }
    }
  }
}


// Reads a text with its room past the end, as a cache entry is read.
bool lists_from_text(const std::string& text, RecordLists& out, ListTextRewrite* rewrite = nullptr,
                     MemberRead* members = nullptr) {
  std::string padded = text;
  // The view returned to covers the text alone; the padding behind it is readable memory that is
  // not part of the JSON. The padded copy is gone on return, so the lists must not point into it.
  padded.append(simdjson::SIMDJSON_PADDING, ' ');
  return record_lists_from_text(std::string_view(padded.data(), text.size()), out, rewrite, members);
}

std::string dumped(const RecordLists& lists) {
  Json out = Json::object();
  const auto list = [](const RecordPtrs& items) {
    Json a = Json::array();
    for (const auto& item : items) a.push_back(item->to_json());
    return a;
  };
  out["nodes"] = list(lists.nodes);
  out["edges"] = list(lists.edges);
  // A missing raw_calls is dumped as the text "absent" and an empty one as [], so the two cannot
  // pass for each other.
  out["raw_calls"] = lists.raw_calls ? list(*lists.raw_calls) : Json("absent");
  out["extra"] = lists.extra;
  return out.dump();
}

// The text reader gives what the document reader gives, number kinds, escapes
// and repeated names included, or leaves the text to it, having offered nothing.
TEST(RecordJsonRead, FromTextAsFromItsDocument) {
  std::string wide_record = R"({"nodes": [{"k0": 0)";
  // With k0 this gives one record of 33 fields, which the text reader must leave to the document
  // reader.
  for (int i = 1; i < 33; ++i) wide_record += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
  wide_record += "}]}";
  struct Case {
    const char* name;
    std::string text;
    // False means the text reader declines, which covers valid JSON it does not handle as well as
    // broken text.
    bool read;
  };
  // The limits are set by neighbours: 18446744073709551615 is the largest unsigned 64-bit value
  // and is read, one more is declined. -0.0 is read as a floating number, but -0 is declined
  // because an integer cannot keep the sign. The long case repeats values and then varies them,
  // weight 1 followed by 10, 1.5 and 1e0, so a match with the record before must also check where
  // the value ends. "truex" tests the same for bad text.
  const std::vector<Case> cases = {
      {"as its writer lays it out",
       R"({"nodes": [{"id": "a", "label": "A", "source_location": "L1"}, {"id": "b", "label": "B"}], "edges": [{"source": "a", "target": "b", "weight": 1.0, "confidence_score": 0.85}], "raw_calls": [], "a": "x"})",
       true},
      {"other spacing, empty objects and lists", "\n{ \"nodes\":[ {} ,{ \"id\" :\"a\"}\t] ,\"edges\" : [ ] }\r\n", true},
      {"numbers of every kind",
       R"({"nodes": [{"i": 0, "n": -7, "u": 18446744073709551615, "m": -9223372036854775808, "d": 2.5e-3, "e": 1E+2, "z": -0.0, "t": true, "f": false, "x": null}]})",
       true},
      {"escapes in names and texts",
       R"({"nodes": [{"id": "a\"b\\c\/d\n\t\u00e9\ud83d\ude00", "la\u0062el": "q"}], "k\u0065y": 1})", true},
      {"a name given twice, and one no record has in common",
       R"({"nodes": [{"id": "a", "label": "x", "id": "b", "odd name": 1, "odd name": "y"}]})", true},
      {"nested values in a record and beside the lists",
       R"({"nodes": [{"id": "a", "metadata": {"k": [1, {"x": "}"}]}, "tags": ["a]"]}], "symbol_facts": {"calls": [["a", "b", 3]]}, "partial": false})",
       true},
      {"names, texts and scalars as the record before gave them, then written otherwise or only begun alike",
       R"({"nodes": [{"id": "ab", "label": "a\/b", "weight": 1, "_callable": true, "relation": "x"}, {"id": "ab", "label": "a/b", "weight": 1, "_callable": true, "relation": "x"},)"
       R"( {"id": "abc", "label": "a/b", "weight": 10, "_callable": false, "relation": "x\"y"}, {"id": "ab", "label": "a\/b", "weight": 1.5, "_callable": true, "relation": "x"},)"
       R"( {"i\u0064": "ab", "label":"a/b", "weight":1, "_callable": true, "relation": "x"}, {"id": "ab", "idx": "q", "weight": 1 , "_callable": null, "relation": ""},)"
       R"( {"id": "ab", "weight": 1e0, "relation": "", "label": "a/b"}], "edges": [{"source": "ab", "target": "ab"}, {"source": "ab", "target": "abc"}]})",
       true},
      {"long runs between the brackets of nested values",
       R"({"nodes": [{"id": "a", "m": [[1234567890, 1234567890, 1234567890], {"k": [true, false, null, -1.5e10]}]}], "symbol_facts": {"calls": [["a", "b]}", 1234567890123456, 1234567890123456]], "members": []}})",
       true},
      {"a nested value cut short", R"({"a": [[1234567890, 1234567890, 1234567890], [1)", false},
      {"no lists at all", R"({"a": 1})", true},
      {"a negative zero integer", R"({"nodes": [{"line": -0}]})", false},
      {"a negative zero integer beside the lists", R"({"a": [1, -0]})", false},
      {"a whole number past 64 bits", R"({"nodes": [{"line": 18446744073709551616}]})", false},
      {"a non-ASCII byte", "{\"nodes\": [{\"label\": \"\xc3\xa9\"}]}", false},
      {"a lone surrogate", R"({"nodes": [{"label": "\ud800"}]})", false},
      {"a list member given twice", R"({"nodes": [], "nodes": []})", false},
      {"another member given twice", R"({"a": 1, "a": 2})", false},
      {"a list item that is no object", R"({"nodes": [1, {"id": "a"}]})", false},
      {"a list that is no list", R"({"nodes": {"id": "a"}})", false},
      {"a record too wide to scan", wide_record, false},
      {"not an object", R"([{"nodes": []}])", false},
      {"bad text", R"({"nodes": [{"id": "a"}])", false},
      {"text after the object", R"({"nodes": []} x)", false},
      {"a bad number", R"({"nodes": [{"w": 01}]})", false},
      {"a scalar as the one before, run on", R"({"nodes": [{"_callable": true}, {"_callable": truex}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "key" is spelled with an escape in one case, so it is found only if names are compared after
    // decoding. Its value there is 1, so it is offered and refused.
    TakeTexts members({"a", "key"});
    RecordLists from_text;
    ASSERT_EQ(lists_from_text(c.text, from_text, nullptr, &members), c.read);
    if (!c.read) {
      // A caller turns to the document reader after a refusal, and a member offered before it
      // would then be offered twice.
      EXPECT_TRUE(members.offered.empty());
      continue;
    }
    JsonDom dom(c.text);
    ASSERT_TRUE(dom.fast());
    // Each reader gets its own hook, so that both the order of offers and the texts taken can be
    // compared.
    TakeTexts dom_members({"a", "key"});
    EXPECT_EQ(dumped(from_text), dumped(record_lists_from(dom.root(), nullptr, &dom_members)));
    EXPECT_EQ(members.offered, dom_members.offered);
    EXPECT_EQ(members.taken.dump(), dom_members.taken.dump());
    // Rewritten texts are matched by their reading, not by what they became.
    MarkByKind text_rewrite, dom_rewrite;
    RecordLists rewritten;
    // No member hook is passed this time, so "a" and "key" stay in extra and the rewrite is tested
    // by itself.
    ASSERT_TRUE(lists_from_text(c.text, rewritten, &text_rewrite));
    EXPECT_EQ(dumped(rewritten), dumped(record_lists_from(dom.root(), &dom_rewrite)));
  }
}

// Every text read is the pool's one copy of its bytes: those the rewrite leaves
// (pooled by the hash its memo took), those it changes, and those it never sees.
TEST(RecordJsonRead, TextsReadAreThePoolsOwn) {
  const std::string text =
      R"({"nodes": [{"id": "keep_n1", "source_file": "keep/a.py", "label": "L1", "name": "keep_n1"},)"
      R"( {"id": "n2", "source_file": "keep/a.py", "label": "keep\u005fx", "name": "n2"}, {"id": "keep_n\u0031", "label": "keep_x"}],)"
      R"( "edges": [{"source": "keep_n1", "target": "n2", "source_file": "keep/b.py", "relation": "keep_n1"}]})";
  const auto expect_pooled = [](const RecordLists& lists) {
    for (const RecordPtrs* list : {&lists.nodes, &lists.edges})
      for (const auto& item : *list)
        for (const RecordField& f : *item)
          if (f.is_string()) {
            // The addresses are compared, not the bytes. The argument is a fresh copy, so getting
            // back the field's own address shows that the field refers to the pool's entry and not
            // to an equal text elsewhere.
            EXPECT_EQ(&f.text(), intern_record_text(std::string(f.text()))) << f.key() << " " << f.text();
          }
  };
  MarkByKind text_rewrite, dom_rewrite;
  RecordLists from_text;
  ASSERT_TRUE(lists_from_text(text, from_text, &text_rewrite));
  expect_pooled(from_text);
  JsonDom dom(text);
  ASSERT_TRUE(dom.fast());
  const RecordLists from_dom = record_lists_from(dom.root(), &dom_rewrite);
  expect_pooled(from_dom);
  EXPECT_EQ(dumped(from_text), dumped(from_dom));
}

// Bytes past the end that would close a nested value cut short are never taken.
TEST(RecordJsonRead, NestedValueNeverClosedByThePadding) {
  for (const std::string text : {R"({"a": [[1234567890, 1234567890, 1234567890, 1234)", R"({"a": {"k": [1)"}) {
    SCOPED_TRACE(text);
    // The view ends at text.size(), but the bytes after it hold more closing brackets than either
    // text has open. A scan that ran on past the end would see the nesting closed and accept the
    // text. The first text has a long run before the cut, the second is only a few bytes long.
    std::string padded = text + "]}]}" + std::string(simdjson::SIMDJSON_PADDING, '}');
    RecordLists out;
    EXPECT_FALSE(record_lists_from_text(std::string_view(padded.data(), text.size()), out));
  }
}

}  // namespace
}  // namespace kelvora::support
