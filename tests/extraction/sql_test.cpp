// The SQL extractor: schema objects and relations on inline scripts, the
// masking scan and its carry rule, the recovery scan and Firebird blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extractors/sql.hpp"

namespace ke = kelvora::extractors;
using kelvora::Json;

namespace {

// Edges other than "contains", as "source>target:relation".
std::vector<std::string> edges_but_contains(const Json& r) { return kelvora::testing::edge_keys(r, false, "contains"); }

// Labels keep the record's order, so comparing them with a list also checks the order in which
// nodes were added and shows any duplicate.
std::vector<std::string> labels_of(const Json& r) {
  std::vector<std::string> out;
  for (const auto& n : r["nodes"]) out.push_back(n["label"]);
  return out;
}

// The id tells the two kinds of target apart: a table defined in "q.sql" carries the prefix "q_",
// a stub has its bare name. So "q_v>q_t" means the name was resolved and "q_v>gone" that it was
// not.
TEST(SqlExtractor, Relations) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<std::string> edges;
  };
  // The first view stands above its table and still resolves, so source order must not matter.
  // With s.b and r.b both defined, the bare "b" has two answers and stays a stub. A CTE name hides
  // a table only within its own statement, so the outer x still gives "q_v>q_x". Reads are not
  // merged: USERS and users in one view give the same edge twice.
  const std::vector<Case> cases = {
      {"view reads a table defined below", "CREATE VIEW v AS SELECT * FROM t;\nCREATE TABLE t (id INT);\n",
       {"q_v>q_t:reads_from"}},
      {"unknown table is a stub", "CREATE VIEW v AS SELECT * FROM gone;\n", {"q_v>gone:reads_from"}},
      {"one qualified table answers its bare name",
       "CREATE TABLE s.b (id INT);\nCREATE VIEW v AS SELECT * FROM b;\n", {"q_v>q_s_b:reads_from"}},
      {"two qualified tables leave the bare name a stub",
       "CREATE TABLE s.b (id INT);\nCREATE TABLE r.b (id INT);\nCREATE VIEW v AS SELECT * FROM b;\n",
       {"q_v>b:reads_from"}},
      {"quoted, plain and upper case meet",
       "CREATE TABLE \"Users\" (id INT);\nCREATE VIEW v AS SELECT * FROM USERS JOIN users ON 1=1;\n",
       {"q_v>q_users:reads_from", "q_v>q_users:reads_from"}},
      {"a CTE hides its name", "CREATE VIEW v AS WITH x AS (SELECT 1) SELECT * FROM x;\n", {}},
      {"an inner CTE hides only inside",
       "CREATE TABLE x (id INT);\nCREATE VIEW v AS SELECT * FROM x JOIN (WITH x AS (SELECT 1) SELECT * FROM x) s ON 1=1;\n",
       {"q_v>q_x:reads_from"}},
      {"foreign keys", "CREATE TABLE a (id INT, b INT REFERENCES b(id));\nCREATE TABLE b (id INT);\n"
                       "ALTER TABLE c ADD CONSTRAINT k FOREIGN KEY (x) REFERENCES a(id);\n",
       {"q_a>q_b:references", "c>q_a:references"}},
      {"trigger: FOR directly followed by the table", "CREATE TRIGGER t FOR tbl AFTER INSERT AS BEGIN END;\n", {}},
      {"trigger with ON only, EXECUTE FUNCTION is no table",
       "CREATE TRIGGER t BEFORE INSERT ON tbl FOR EACH ROW EXECUTE FUNCTION f();\n", {}},
      {"index", "CREATE TABLE t (id INT);\nCREATE INDEX \"ix\" ON t (id);\n", {"q_ix>q_t:indexes"}},
      {"function reads", "CREATE FUNCTION f() RETURNS int AS $$ SELECT 1 FROM t $$ LANGUAGE sql;\n",
       {"q_f>t:reads_from"}},
  };
  for (const auto& c : cases) {
    const Json r = kelvora::testing::extract_inline(ke::extract_sql, "q.sql", c.source);
    // Whole vectors are compared, so the order of edges and their repeats count as much as their
    // presence.
    EXPECT_EQ(edges_but_contains(r), c.edges) << c.name << "\n" << r.dump();
  }
}

TEST(SqlExtractor, RecordShape) {
  const Json r = kelvora::testing::extract_inline(ke::extract_sql, "q.sql", "CREATE VIEW v AS SELECT * FROM t;\n");
  // Comparing the dumped text checks the order of the keys as well as their values. The file node
  // has null as its location, while the stub t has empty strings and names the script only in
  // "origin_file".
  EXPECT_EQ(r.dump(),
            R"j({"nodes":[{"id":"q_sql","label":"q.sql","file_type":"code","source_file":"q.sql","source_location":null},)j"
            R"j({"id":"q_v","label":"v","file_type":"code","source_file":"q.sql","source_location":"L1"},)j"
            R"j({"id":"t","label":"t","file_type":"code","source_file":"","source_location":"","origin_file":"q.sql"}],)j"
            R"j("edges":[{"source":"q_sql","target":"q_v","relation":"contains","confidence":"EXTRACTED","source_file":"q.sql","source_location":"L1","weight":1.0},)j"
            R"j({"source":"q_v","target":"t","relation":"reads_from","confidence":"EXTRACTED","source_file":"q.sql","source_location":"L1","weight":1.0}]})j");
}

// A foreign key the grammar loses is found by the text pass, once per target.
TEST(SqlExtractor, TextPassFindsLostForeignKeys) {
  // Table a names b twice, in the constraint and in column y, yet one edge is expected. Its target
  // is q_b, not a bare "b", so a key found in the text is still resolved against the tables of the
  // script.
  const Json r = kelvora::testing::extract_inline(
      ke::extract_sql, "q.sql",
      "CREATE TABLE b (id INT);\nCREATE TABLE a (id INT, CONSTRAINT k FOREIGN KEY (x) REFERENCES b (id) "
      "ON DELETE CASCADE DEFERRABLE, y INT REFERENCES b(id));\n");
  EXPECT_EQ(edges_but_contains(r), (std::vector<std::string>{"q_a>q_b:references"}));
}

TEST(SqlExtractor, RecoveryScan) {
  struct Case {
    const char* name;
    const char* source;
    // The file's own label comes first, so a list holding only "q.sql" means that no routine was
    // found.
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"routine lost to a syntax error",
       "CREATE PROCEDURE dbo.[Do It] AS BEGIN SELECT ((( END;\nCREATE OR ALTER PROC \"x\".y AS SELECT 1 ;;; (\n",
       {"q.sql", "dbo.[Do It]()", "\"x\".y()"}},
      {"inside a comment, a string or an identifier",
       "-- CREATE PROCEDURE a\n/* CREATE PROCEDURE b /* nested */ CREATE PROCEDURE c */\n"
       "SELECT 'CREATE PROCEDURE d', \"CREATE PROCEDURE e\", [CREATE PROCEDURE f] ((( ;\n",
       {"q.sql"}},
      {"no syntax error, no scan", "SELECT 1;\n-- x\n", {"q.sql"}},
  };
  for (const auto& c : cases) {
    const Json r = kelvora::testing::extract_inline(ke::extract_sql, "q.sql", c.source);
    EXPECT_EQ(labels_of(r), c.labels) << c.name << "\n" << r.dump();
  }
}

TEST(SqlScan, Golden) {
  struct Case {
    const char* in;
    const char* masked;
    // Half-open [begin, end) offsets of the quoted identifiers, delimiters included.
    std::vector<std::pair<size_t, size_t>> spans;
  };
  // Strings and comments become spaces one for one, and line breaks survive. An open string ends
  // with its line, so b stays; an open block comment runs to the end of the text, so b goes. In
  // the third case "id" fills offsets 2 to 5, giving {2, 6}, and the doubled "]]" does not close
  // the bracket, so that span is {7, 13}.
  const std::vector<Case> cases = {
      {"a 'b''c' d", "a        d", {}},
      {"a 'open\nb", "a      \nb", {}},
      {"x \"id\" [y]]z] w", "x \"id\" [y]]z] w", {{2, 6}, {7, 13}}},
      {"a -- c\nb", "a     \nb", {}},
      {"a /* 1 /* 2 */ 3 */ b", "a                   b", {}},
      {"a /* open\nb", "a        \n ", {}},
      // Ambiguous identifiers: the rest of the line, and on through a comment they open.
      {"a \"x--y\" b\nc", "a         \nc", {}},
      {"a [p/*q] r\ns */ t\nu", "a         \n      \nu", {}},
      {"a \"unclosed\nb", "a          \nb", {}},
  };
  for (const auto& c : cases) {
    const ke::SqlScan scan = ke::scan_sql(c.in);
    EXPECT_EQ(scan.masked, c.masked) << c.in;
    // Equal length lets an offset in the masked text serve for the source too. The check also
    // catches a miscounted run of spaces in the table above.
    EXPECT_EQ(scan.masked.size(), std::string(c.in).size()) << c.in;
    EXPECT_EQ(scan.spans, c.spans) << c.in;
  }
}

TEST(SqlNames, NormIdent) {
  // Each part of a dotted name loses its outer spaces and its quotes and is lower-cased. An empty
  // quoted name gives an empty string, while a lone quote has no partner and stays as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"S\".[Users]", "s.users"}, {" a . `B` ", "a.b"}, {"\"\"", ""}, {"x", "x"}, {"\"", "\""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(ke::norm_ident(in), out) << in;
}

// Firebird blocks are read from their text; INTO and UPDATE targets read as
// "reads_from", as written.
TEST(SqlFirebird, BlockReads) {
  ke::RecordBuilder rb("fb.sql");
  const std::string file = rb.add_file_node();
  // The block asks this callback for the node of each table name. No tables are defined here, so
  // each answer is a stub.
  auto table = [&](const std::string& name) { return rb.add_stub(name); };
  // The line number passed in, 7, is used for every edge of the block, whatever line of the text
  // the name stands on.
  ke::sql_firebird_block(rb, file,
                         "CREATE OR ALTER PROCEDURE p AS BEGIN\n WITH c AS (SELECT 1 FROM dual) SELECT * FROM c;\n"
                         " INSERT INTO t VALUES (1);\n UPDATE u SET x = 1;\n SELECT * FROM T;\nEND",
                         7, table);
  // FOR names the trigger's table here, and the result is a "triggers" edge instead of a read.
  ke::sql_firebird_block(rb, file, "CREATE TRIGGER tr FOR orders ACTIVE BEFORE INSERT AS BEGIN END", 9, table);
  std::vector<std::string> got;
  for (const auto& e : rb.edges())
    got.push_back(kelvora::extraction::str_field(*e, "source") + ">" + kelvora::extraction::str_field(*e, "target") +
                  ":" + kelvora::extraction::str_field(*e, "relation") + "@" +
                  kelvora::extraction::str_field(*e, "source_location"));
  // Of the names in the procedure, c is a CTE and gives nothing, nor does dual. INSERT INTO t
  // gives the first read and UPDATE u the second; the later FROM T is the same table as t, so no
  // third edge follows.
  EXPECT_EQ(got, (std::vector<std::string>{"fb_sql>fb_p:contains@L7", "fb_p>t:reads_from@L7", "fb_p>u:reads_from@L7",
                                           "fb_sql>fb_tr:contains@L9", "fb_tr>orders:triggers@L9"}));
}

TEST(SqlExtractor, ContentInsteadOfTheFile) {
  // The path does not exist, so table t can only come from the text passed in; the path still
  // supplies the label "x.sql".
  const Json r = ke::extract_sql_content("/nonexistent/x.sql", "CREATE TABLE t (id INT);\n").to_json();
  EXPECT_EQ(labels_of(r), (std::vector<std::string>{"x.sql", "t"}));
}

}  // namespace
