/*
 * Turns short texts into nodes, edges and per-file records, runs a resolver on them, and writes
 * what it added back as short texts to compare. The driver at the end builds the three lists,
 * saves the edges as JSON, calls the resolver, and then checks the old edges, the new edges, the
 * parked calls and the node count. Whitespace separates the entries, so no field can contain a
 * space. The resolver may change nodes in place and append edges, but it must leave existing edges
 * and the number of nodes alone.
 */
#pragma once
// Small hand-built runs for the member-call resolvers, written as short texts:
//   nodes   "id=Label@file ..."   (no "@": a sourceless stub; every node is code)
//   edges   "source>target:relation ..."; "a>b:returns" is a Swift plain return
//           type ("references", context "return_type"); "a>b:imports~alias" sets
//           the edge's local_alias
//   records "caller|receiver|callee|file|L3|k=v,k=v ..." raw calls (receiver "-"
//           for none; a member call unless k=v sets member=none, member=false or
//           mixin=1; other pairs are text fields such as lang=cpp), and side
//           tables "table:cpp_type_table@file:f=Foo,g=Bar" or
//           "table:swift_type_table@file:factory:e=Engine.shared"; one per-file
//           record per file, in the order the files first appear
// and the edges a resolver appended as "source>target:relation:E|I" (E for
// EXTRACTED 1.0, I for INFERRED 0.8), with the context checked against the relation.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "kelvora/extraction/records.hpp"

namespace kelvora::testing {

using Resolver = std::function<void(std::vector<extraction::FileRecord>&, extraction::RecordList&,
                                    extraction::RecordList&)>;

// Line breaks count as separators too, so a long text can be laid out over several lines. An empty
// text gives an empty list.
inline std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

inline extraction::RecordList world_nodes(const std::string& spec) {
  extraction::RecordList out;
  for (const std::string& w : words(spec)) {
    // The first "=" ends the id and the last "@" starts the file, so a label may contain either
    // sign. For "m1=.run()@a.cpp" they sit at 2 and 9, and the label is the 6 characters from
    // position 3. An "@" before the "=" belongs to the id and gives no file.
    const auto eq = w.find('=');
    const auto at = w.rfind('@');
    Json n = Json::object();
    n["id"] = w.substr(0, eq);
    n["label"] = w.substr(eq + 1, at == std::string::npos || at < eq ? std::string::npos : at - eq - 1);
    n["file_type"] = "code";
    n["source_file"] = at == std::string::npos || at < eq ? "" : w.substr(at + 1);
    n["source_location"] = at == std::string::npos || at < eq ? "" : "L1";
    out.push_back(extraction::make_record(std::move(n)));
  }
  return out;
}

inline extraction::RecordList world_edges(const std::string& spec) {
  extraction::RecordList out;
  for (const std::string& w : words(spec)) {
    const auto gt = w.find('>');
    // Searching from the ">" lets a source id contain a colon. In "a>b:calls" the signs sit at 1
    // and 3, which leaves "b" as the target.
    const auto colon = w.find(':', gt);
    Json e = Json::object();
    e["source"] = w.substr(0, gt);
    e["target"] = w.substr(gt + 1, colon - gt - 1);
    std::string relation = w.substr(colon + 1);
    const auto tilde = relation.find('~');
    if (tilde != std::string::npos) {
      // The alias has to be copied out before the next line cuts it off the relation.
      e["local_alias"] = relation.substr(tilde + 1);
      relation.resize(tilde);
    }
    if (relation == "returns") {
      e["relation"] = "references";
      e["context"] = "return_type";
      e["metadata"] = {{"swift_plain_return", true}};
    } else {
      e["relation"] = relation;
    }
    e["confidence"] = "EXTRACTED";
    out.push_back(extraction::make_record(std::move(e)));
  }
  return out;
}

inline std::vector<std::string> split_on(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) out.push_back(part);
  // getline yields no last part when the text ends in the separator, so "a|b|" would give two
  // parts. Adding the empty one keeps field positions countable from either end.
  if (!text.empty() && text.back() == sep) out.push_back("");
  return out;
}

inline std::vector<extraction::FileRecord> world_records(const std::string& spec) {
  std::vector<std::string> files;
  std::vector<Json> records;
  // Finds or creates the record of a file. The reference points into a growing vector, so it is
  // good only until the next call that adds a file; the loop below fetches it anew for each word.
  auto record_of = [&](const std::string& file) -> Json& {
    for (size_t i = 0; i < files.size(); ++i)
      if (files[i] == file) return records[i];
    files.push_back(file);
    records.push_back(Json{{"nodes", Json::array()}, {"edges", Json::array()}});
    return records.back();
  };
  for (const std::string& w : words(spec)) {
    // The prefix decides the kind of entry, so a raw call cannot have a caller id that starts with
    // "table:".
    if (w.rfind("table:", 0) == 0) {
      // table:<key>@<path>:[factory:]r=T,...
      const auto at = w.find('@');
      const std::string key = w.substr(6, at - 6);
      // The colon is searched after the "@", because the one in "table:" comes earlier.
      const auto colon = w.find(':', at);
      const std::string path = w.substr(at + 1, colon - at - 1);
      std::string rest = w.substr(colon + 1);
      const bool factory = rest.rfind("factory:", 0) == 0;
      if (factory) rest = rest.substr(8);
      Json& rec = record_of(path);
      Json& table = rec[key];
      // A second entry for the same key and file adds to the table already there, so plain and
      // factory pairs can be given as separate words.
      if (!table.is_object()) table = {{"path", path}, {"table", Json::object()}};
      for (const std::string& pair : split_on(rest, ',')) {
        const auto eq = pair.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = pair.substr(0, eq), type = pair.substr(eq + 1);
        if (factory) {
          // "Engine.shared" becomes the pair ["Engine", "shared"], split at the first dot.
          const auto dot = type.find('.');
          table["factory"][name] = Json::array({type.substr(0, dot), type.substr(dot + 1)});
        } else {
          table["table"][name] = type;
        }
      }
      continue;
    }
    const auto f = split_on(w, '|');
    Json call = Json::object();
    // Caller, receiver, callee and file are required: at() throws when one is missing, which stops
    // the test on a mistyped row.
    call["caller_nid"] = f.at(0);
    call["callee"] = f.at(2);
    call["source_file"] = f.at(3);
    call["source_location"] = f.size() > 4 ? f[4] : "";
    // For "-" the field is left out, not set to null or an empty string.
    if (f.at(1) != "-") call["receiver"] = f[1];
    std::string member = "true";
    if (f.size() > 5) {
      for (const std::string& pair : split_on(f[5], ',')) {
        const auto eq = pair.find('=');
        const std::string k = pair.substr(0, eq), v = pair.substr(eq + 1);
        if (k == "member") {
          member = v;
        } else if (k == "mixin") {
          // Pairs apply from left to right, so a "member" written after "mixin" overrides the
          // "none" set here.
          call["is_mixin"] = true;
          member = "none";
        } else {
          call[k] = v;
        }
      }
    }
    // There are three outcomes: true, false for other text, and no field at all for "none".
    if (member != "none") call["is_member_call"] = member == "true";
    Json& rec = record_of(f[3]);
    rec["raw_calls"].push_back(std::move(call));
  }
  std::vector<extraction::FileRecord> out;
  // Conversion waits until the whole text is read, because a later word can still add to an
  // earlier file.
  for (auto& r : records) out.push_back(extraction::FileRecord::from_json(r));
  return out;
}

// The appended edges in the short form; a wrong context or score shows as "?".
inline std::vector<std::string> appended(const extraction::RecordList& edges, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < edges.size(); ++i) {
    const Record& e = *edges[i];
    const std::string relation = e.value("relation", "");
    const std::string conf = e.value("confidence", "");
    // The default of -1.0 matches neither accepted score, so an edge without a score shows as "?".
    const double score = e.value("confidence_score", -1.0);
    const bool ok_context = e.value("context", "") == (relation == "mixes_in" ? "mixin" : "call");
    const char* tag = conf == "EXTRACTED" && score == 1.0 ? "E" : conf == "INFERRED" && score == 0.8 ? "I" : "?";
    out.push_back(e.value("source", "") + ">" + e.value("target", "") + ":" + relation + ":" +
                  (ok_context ? tag : "?"));
  }
  return out;
}

// Parked entries of every node as "node:callee/receiver_type/lang/line".
inline std::vector<std::string> parked(const extraction::RecordList& nodes) {
  std::vector<std::string> out;
  for (const auto& p : nodes) {
    const Record& n = *p;
    const Json* meta = extraction::json_field(n, "metadata");
    if (meta == nullptr || !meta->is_object() || !meta->contains("unresolved_calls")) continue;
    // An entry without a line ends in "-", as in "c:bar/Foo/cpp/-".
    for (const auto& entry : (*meta)["unresolved_calls"])
      out.push_back(n.value("id", "") + ":" + entry.value("callee", "") + "/" + entry.value("receiver_type", "") +
                    "/" + entry.value("lang", "") + "/" + entry.value("line", "-"));
  }
  return out;
}

// One row: the run's three texts and what the resolver must leave behind. A row that says nothing
// about parked calls expects none.
struct MemberCase {
  const char* name;
  std::string nodes;
  std::string edges;
  std::string records;
  std::vector<std::string> expected;
  std::vector<std::string> parked = {};
};

inline void run_member_cases(const Resolver& resolve, const std::vector<MemberCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto nodes = world_nodes(c.nodes);
    auto edges = world_edges(c.edges);
    auto records = world_records(c.records);
    const size_t before_nodes = nodes.size(), before_edges = edges.size();
    // The list holds pointers to records, so a copy of it would show later changes too. The JSON
    // form keeps the old values.
    const Json old_edges = json_of(edges);
    resolve(records, nodes, edges);
    EXPECT_EQ(json_of(extraction::RecordList(edges.begin(), edges.begin() + before_edges)), old_edges);
    EXPECT_EQ(appended(edges, before_edges), c.expected);
    EXPECT_EQ(parked(nodes), c.parked);
    EXPECT_EQ(nodes.size(), before_nodes);
  }
}

}  // namespace kelvora::testing
