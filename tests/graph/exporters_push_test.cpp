// The graph-database pushes against fake peers on 127.0.0.1: a Bolt server that
// answers with a chosen protocol version and records what it is sent, and a RESP
// server that records what hiredis sends. Names, parameters, fallbacks, failures.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <mutex>
#include <thread>

#include "common/fake_peer.hpp"
#include "common/temp_tree.hpp"
#include "kelvora/graph/exporters/cypher.hpp"
#include "kelvora/graph/exporters/graphdb.hpp"
#include "kelvora/graph/node_link.hpp"
#include "kelvora/graphdb/bolt.hpp"
#include "kelvora/graphdb/falkordb.hpp"
#include "kelvora/graphdb/packstream.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/process.hpp"

namespace kelvora::graph::exporters {
namespace {

using testing::FakePeer;
using testing::read_exact;
using testing::write_all;

// Shared by the fake server's handler, which writes it, and the test, which reads it. `messages()`
// returns a copy taken under the lock, so the caller can walk it without holding the mutex.
struct BoltLog {
  std::mutex mu;
  std::string offered;                   // the 16 version bytes
  std::vector<graphdb::PackStruct> got;  // every message
  std::vector<graphdb::PackStruct> messages() {
    std::lock_guard<std::mutex> lock(mu);
    return got;
  }
};

// A Bolt server answering with `version` (major, minor; {0, 0} for none) that fails
// the `fail_run`-th RUN (from 1; 0 never) with a FAILURE.
FakePeer::Handler bolt_server(BoltLog& log, std::pair<int, int> version, int fail_run = 0) {
  // `log` is captured by reference, so it has to outlive the peer running this handler; the tests
  // declare the log before the peer. `version` and `fail_run` are copied because the handler runs
  // after `bolt_server` has returned.
  return [&log, version, fail_run](int fd) {
    // A Bolt client opens with a 4-byte magic and four 4-byte version proposals, 20 bytes in all.
    // The magic is read but not compared.
    char hello[20];
    if (!read_exact(fd, hello, 20)) return;
    {
      std::lock_guard<std::mutex> lock(log.mu);
      log.offered.assign(hello + 4, 16);
    }
    // The chosen version goes back as four bytes with the major last: {5, 4} is sent as 00 00 04
    // 05. {0, 0} becomes four zero bytes, Bolt's answer for no common version, after which the
    // connection ends.
    write_all(fd, std::string{0, 0, static_cast<char>(version.second), static_cast<char>(version.first)});
    if (version.first == 0) return;
    // Sends one structure as a single chunk: a big-endian 16-bit length, the body, then the zero
    // length that ends a message. The body must stay under 65536 bytes, which these short replies
    // do. The terminator is built with an explicit size because a plain C string would stop at its
    // first zero.
    const auto reply = [fd](std::uint8_t tag, const Json& meta) {
      std::string body;
      graphdb::pack_struct(body, {tag, {meta}});
      std::string framed{static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xff)};
      write_all(fd, framed + body + std::string("\0\0", 2));
    };
    // Both belong to one connection. `runs` is incremented before it is compared, so the first RUN
    // counts as 1 and a `fail_run` of 0 can't match. `failed` stays set once a RUN has failed.
    int runs = 0;
    bool failed = false;
    for (;;) {
      // One message may arrive in several chunks, which are appended here until a chunk of length
      // zero closes it. A read that fails at any point ends the handler.
      std::string message;
      for (;;) {
        unsigned char head[2];
        if (!read_exact(fd, reinterpret_cast<char*>(head), 2)) return;
        // The bytes are unsigned so that a value of 0x80 or more isn't sign-extended. For example
        // 01 2C gives (1 << 8) | 44 = 300.
        const std::size_t n = (std::size_t{head[0]} << 8) | head[1];
        if (n == 0) break;
        const std::size_t at = message.size();
        message.resize(at + n);
        if (!read_exact(fd, message.data() + at, n)) return;
      }
      graphdb::Unpacker reader(message);
      graphdb::PackStruct msg = reader.structure();
      {
        // The message is logged before it is answered, so a client that has received a reply can
        // count on its request being in the log. GOODBYE is logged too, although it gets no reply.
        std::lock_guard<std::mutex> lock(log.mu);
        log.got.push_back(msg);
      }
      switch (msg.tag) {
        case 0x02: return;  // GOODBYE
        case 0x10:          // RUN
          if (++runs == fail_run) {
            failed = true;
            reply(0x7F, {{"code", "Neo.ClientError.Statement.SyntaxError"}, {"message", "bad statement"}});
          } else {
            reply(0x70, {{"fields", Json::array()}});
          }
          break;
        case 0x3F:  // PULL
          // After a failure, PULL is answered with IGNORED, as Bolt requires, so a client that
          // sends RUN and PULL together still gets one reply for each.
          if (failed) {
            reply(0x7E, Json::object());
          } else {
            // With no `has_more` in the metadata, this SUCCESS ends the result, so the client has
            // no reason to pull again.
            reply(0x70, {{"type", "w"}});
          }
          break;
        // HELLO and LOGON land here, as does anything else without a case of its own. They all get
        // the same SUCCESS, so the credentials are recorded but not checked.
        default: reply(0x70, {{"server", "Neo4j/5.20.0"}}); break;
      }
    }
  };
}

// Each element exercises a different rule. Node "a" mixes scalars that are kept with a map and an
// underscore key that are dropped, "b" has a type starting with a digit, and "c" has no type at
// all. The edges cover a numeric relation, one with a hyphen and a missing one.
KnowledgeGraph push_graph() {
  KnowledgeGraph G;
  G.add_node("a", {{"label", "A"}, {"file_type", "code"}, {"score", 1.5}, {"flag", true},
                   {"metadata", {{"k", 1}}}, {"_origin", "x"}});
  G.add_node("b", {{"label", "B"}, {"file_type", "3d"}});
  G.add_node("c", {{"label", "C"}});
  G.add_edge("a", "b", {{"relation", "123"}, {"confidence", "EXTRACTED"}, {"_src", "a"}, {"_tgt", "b"}});
  G.add_edge("b", "c", {{"relation", "re-exports"}});
  G.add_edge("a", "c", Json::object());
  return G;
}

// Shared by the Bolt and FalkorDB tests. Nodes come first, then edges grouped by their source node
// and not by insertion: a-b, a-c, b-c, although a-c was added last. Changing `push_graph` means
// changing this list and the parameter checks as well.
const std::vector<std::string> EXPECTED_STATEMENTS = {
    "MERGE (n:`Code` {id: $id}) SET n += $props",
    "MERGE (n:`3d` {id: $id}) SET n += $props",
    "MERGE (n:`Entity` {id: $id}) SET n += $props",
    "MATCH (a {id: $src}), (b {id: $tgt}) MERGE (a)-[r:`123`]->(b) SET r += $props",
    "MATCH (a {id: $src}), (b {id: $tgt}) MERGE (a)-[r:`RELATED_TO`]->(b) SET r += $props",
    "MATCH (a {id: $src}), (b {id: $tgt}) MERGE (a)-[r:`RE_EXPORTS`]->(b) SET r += $props",
};

TEST(PushStatements, NamesPropertiesAndFallbacks) {
  const KnowledgeGraph G = push_graph();
  // Only "a" has a community, so the check on statement 2 also shows that a node outside the map
  // gets no `community` property.
  const CommunityMap communities{{4, {"a"}}};
  const auto statements = detail::push_statements(G, &communities);
  ASSERT_EQ(statements.size(), EXPECTED_STATEMENTS.size());
  for (std::size_t i = 0; i < statements.size(); ++i) EXPECT_EQ(statements[i].text, EXPECTED_STATEMENTS[i]);
  // `id` is added to the properties, while `metadata` (a map) and `_origin` are left out. `score`
  // and `flag` keep their JSON types and don't become text.
  EXPECT_EQ(statements[0].parameters, support::parse_json(R"({"id": "a", "props":
      {"label": "A", "file_type": "code", "score": 1.5, "flag": true, "id": "a", "community": 4}})"));
  EXPECT_EQ(statements[2].parameters["props"], support::parse_json(R"({"label": "C", "id": "c"})"));
  // `_src` and `_tgt` are on the edge in the graph but must not reach its properties.
  EXPECT_EQ(statements[3].parameters, support::parse_json(R"({"src": "a", "tgt": "b",
      "props": {"relation": "123", "confidence": "EXTRACTED"}})"));
  // Letters are upper-cased and other characters turn into underscores. The last input is one
  // accented letter of two UTF-8 bytes and must give one underscore, not two. An empty relation
  // falls back to RELATED_TO.
  const std::pair<std::string, std::string> rels[] = {
      {"calls", "CALLS"}, {"re exports", "RE_EXPORTS"}, {"a.b", "A_B"}, {"", "RELATED_TO"}, {"\xc3\xa9", "_"}};
  for (const auto& [in, out] : rels) EXPECT_EQ(detail::safe_rel(in), out) << in;
  // Labels lose their disallowed characters instead of having them replaced: "_x!" becomes "_x",
  // and "!!" has nothing left and falls back to Entity.
  EXPECT_EQ(detail::safe_label("_x!"), "_x");
  EXPECT_EQ(detail::safe_label("!!"), "Entity");
  // A backtick inside a quoted name is doubled, so it can't end the name early.
  EXPECT_EQ(detail::quote_name("a`b"), "`a``b`");
}

TEST(PackStream, RoundTripsAndRefusesMalformedInput) {
  // The integers sit on both sides of PackStream's size limits: -16 fits in the marker byte and
  // -17 does not, 127 fits in 8 bits and 128 needs 16, 32768 needs 32 and 2147483648 needs 64. The
  // last one is the smallest 64-bit value.
  const Json value = support::parse_json(R"({"s": "text", "long": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
      "ints": [0, -1, -16, -17, 127, 128, -128, -129, 32767, 32768, -2147483648, 2147483648, -9223372036854775808],
      "d": 1.5, "t": true, "f": false, "n": null, "m": {"a": [1, {"b": []}]}})");
  std::string packed;
  graphdb::pack(packed, value);
  graphdb::Unpacker reader(packed);
  EXPECT_EQ(reader.value(), value);
  // Equal values alone would not reveal stray bytes after the packed value, so the reader must
  // also have consumed everything.
  EXPECT_TRUE(reader.at_end());
  // Sizes are given explicitly because the last entry contains a zero byte. In the first entry the
  // literal is split, since "a", "b" and "c" are hex digits and would otherwise be read as part of
  // the escape. Its marker 0x85 announces five bytes of text, and three follow.
  const std::string malformed[] = {
      std::string("\x85" "abc", 4),              // text cut short
      std::string("\xD2\xFF\xFF\xFF\xFF", 5),      // huge length, no bytes
      std::string("\xDA\x7F\xFF\xFF\xFF", 5),      // huge map
      std::string(5000, '\x91'),                 // nesting far too deep
      std::string("\xA1\x01\x01", 3),             // map key not a text
      std::string("\xE7", 1),                    // no such marker
      std::string("\xC1\x00", 2),                // double cut short
  };
  for (const std::string& bytes : malformed) {
    graphdb::Unpacker bad(bytes);
    // The type matters: a huge length must end in ValueError, not in an allocation failure, and
    // deep nesting must end in ValueError, not in a stack overflow.
    EXPECT_THROW(bad.value(), ValueError);
  }
  graphdb::Unpacker not_struct(std::string("\x01", 1));
  // The byte 0x01 is a well-formed integer 1, so this refusal is about the kind of value and not
  // about damaged bytes.
  EXPECT_THROW(not_struct.structure(), ValueError);
}

TEST(BoltPush, EachVersionAuthenticatesAndRunsEveryStatement) {
  // `logon` says whether the credentials travel in a LOGON message of their own instead of in
  // HELLO, and `agent` whether HELLO carries `bolt_agent`.
  struct Case {
    std::pair<int, int> version;
    bool logon;
    bool agent;
  };
  const Case cases[] = {{{4, 4}, false, false}, {{5, 0}, false, false}, {{5, 4}, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}.{}", c.version.first, c.version.second));
    BoltLog log;
    // Held in an optional so that the peer can be destroyed in the middle of the loop body, before
    // the log is examined.
    std::optional<FakePeer> peer(std::in_place, bolt_server(log, c.version));
    const CommunityMap communities{{1, {"a", "b"}}};
    const PushResult result = push_to_neo4j(push_graph(), fmt::format("bolt://127.0.0.1:{}", peer->port()), "neo",
                                            "s3cret", &communities);
    // This must come before the checks: `log.offered` is read below without taking the mutex.
    peer.reset();
    EXPECT_EQ(result.nodes, 3);
    EXPECT_EQ(result.edges, 3);
    // Four proposals of four bytes each, laid out as zero, range, minor, major. 00 04 04 05 offers
    // 5.4 and the four minors below it, down to 5.0; 00 00 04 04 offers 4.4 alone; the other two
    // are empty.
    EXPECT_EQ(log.offered, std::string("\x00\x04\x04\x05\x00\x00\x04\x04\x00\x00\x00\x00\x00\x00\x00\x00", 16));
    const auto messages = log.messages();
    // An ASSERT, because the lines below index the first two messages.
    ASSERT_GE(messages.size(), 2u);
    const Json& hello = messages[0].fields.at(0);
    EXPECT_EQ(messages[0].tag, 0x01);
    EXPECT_EQ(hello["user_agent"], "kelvora/1.0");
    EXPECT_EQ(hello.contains("bolt_agent"), c.agent);
    std::size_t next = 1;
    // Points at whichever message should hold the credentials, so the three checks below serve
    // both layouts. It refers into the local copy `messages`, which must stay alive and unchanged.
    const Json* auth = &hello;
    if (c.logon) {
      EXPECT_FALSE(hello.contains("credentials"));
      EXPECT_EQ(messages[1].tag, 0x6A);
      auth = &messages[1].fields.at(0);
      next = 2;
    }
    EXPECT_EQ((*auth)["scheme"], "basic");
    EXPECT_EQ((*auth)["principal"], "neo");
    EXPECT_EQ((*auth)["credentials"], "s3cret");
    std::vector<std::string> runs;
    for (std::size_t i = next; i < messages.size(); ++i) {
      if (messages[i].tag == 0x10) {
        runs.push_back(messages[i].fields.at(0).get<std::string>());
        // The parameters are compared for the first RUN, node "a"; for the others the statement
        // text is compared.
        if (runs.size() == 1) {
          EXPECT_EQ(messages[i].fields.at(1), support::parse_json(R"({"id": "a", "props":
              {"label": "A", "file_type": "code", "score": 1.5, "flag": true, "id": "a", "community": 1}})"));
        }
      }
    }
    EXPECT_EQ(runs, EXPECTED_STATEMENTS);
    // The push must close the session with GOODBYE, not just drop the connection.
    EXPECT_EQ(messages.back().tag, 0x02);
  }
}

TEST(BoltPush, LargeMessagesTravelInChunks) {
  BoltLog log;
  // A chunk's 16-bit length allows at most 65535 bytes, so 200000 bytes need at least four chunks
  // (three hold 196605).
  const std::string big(200000, 'x');
  {
    FakePeer peer(bolt_server(log, {5, 4}));
    // Declared after the peer and so destroyed before it: the session ends while the server still
    // exists. The log is read once both are gone.
    graphdb::BoltSession session(fmt::format("bolt://127.0.0.1:{}", peer.port()), "u", "p");
    EXPECT_EQ(session.version().major, 5);
    EXPECT_EQ(session.version().minor, 4);
    session.run("RETURN $big", {{"big", big}});
  }
  bool seen = false;
  for (const graphdb::PackStruct& m : log.messages()) {
    // The whole text is compared, so a chunk that was lost, repeated or joined in the wrong order
    // would show.
    if (m.tag == 0x10) seen = m.fields.at(1)["big"] == big;
  }
  EXPECT_TRUE(seen);
}

TEST(BoltPush, FailuresAndRefusedVersions) {
  BoltLog log;
  {
    // The second RUN fails, which is the statement for node "b", so the error arises with the push
    // already under way.
    FakePeer peer(bolt_server(log, {5, 2}, 2));
    try {
      push_to_neo4j(push_graph(), fmt::format("neo4j://127.0.0.1:{}", peer.port()), "neo", "pw");
      FAIL() << "no failure raised";
    } catch (const graphdb::BoltFailure& e) {
      EXPECT_EQ(e.code, "Neo.ClientError.Statement.SyntaxError");
      EXPECT_EQ(e.message, "bad statement");
      // The password given to the push must not appear in the error text.
      EXPECT_EQ(std::string(e.what()).find("pw"), std::string::npos);
    }
  }
  BoltLog none;
  {
    FakePeer peer(bolt_server(none, {0, 0}));
    // The constructor does the version handshake, so a refusal surfaces there, as UrlError and not
    // as the BoltFailure used for server errors.
    EXPECT_THROW(graphdb::BoltSession(fmt::format("bolt://127.0.0.1:{}", peer.port()), "u", "p"), UrlError);
  }
  EXPECT_THROW(graphdb::parse_bolt_uri("http://localhost:7687"), ValueError);
  // The scheme suffix chooses the encryption: `+ssc` means TLS without checking the certificate,
  // `+s` means TLS with the check. Without a port in the address, 7687 is used.
  const graphdb::BoltUri ssc = graphdb::parse_bolt_uri("neo4j+ssc://db.example:7688");
  EXPECT_TRUE(ssc.tls);
  EXPECT_FALSE(ssc.verify);
  EXPECT_EQ(ssc.host, "db.example");
  EXPECT_EQ(ssc.port, 7688);
  const graphdb::BoltUri s = graphdb::parse_bolt_uri("bolt+s://db.example");
  EXPECT_TRUE(s.tls && s.verify);
  EXPECT_EQ(s.port, 7687);
}

// The counterpart of BoltLog for RESP: one entry per command, each a list of its arguments.
// `all()` also returns a copy made under the lock.
struct RespLog {
  std::mutex mu;
  std::vector<std::vector<std::string>> commands;
  std::vector<std::vector<std::string>> all() {
    std::lock_guard<std::mutex> lock(mu);
    return commands;
  }
};

// Reads a byte at a time so that nothing past the line end is taken from the socket; the payload
// that follows is read separately by its length. The CRLF is removed, and a lone CR or LF stays in
// the line. False means the stream ended before a CRLF.
bool read_line(int fd, std::string& line) {
  line.clear();
  char c;
  while (read_exact(fd, &c, 1)) {
    line += c;
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
      line.resize(line.size() - 2);
      return true;
    }
  }
  return false;
}

// Parses the arrays of bulk strings hiredis sends; answers AUTH with OK and
// GRAPH.QUERY with a statistics list, or the `fail_query`-th query with an error.
FakePeer::Handler resp_server(RespLog& log, int fail_query = 0) {
  return [&log, fail_query](int fd) {
    int queries = 0;
    std::string line;
    while (read_line(fd, line)) {
      if (line.empty() || line[0] != '*') return;
      // The header gives the argument count: "*4" makes four empty strings, which the loop then
      // fills in order.
      std::vector<std::string> args(static_cast<std::size_t>(std::stoi(line.substr(1))));
      for (std::string& a : args) {
        if (!read_line(fd, line) || line.empty() || line[0] != '$') return;
        // The argument is read by its declared length and not up to a line end, so a query may
        // itself contain line breaks. The CRLF after it is consumed without being compared.
        a.resize(static_cast<std::size_t>(std::stoi(line.substr(1))));
        char crlf[2];
        if (!read_exact(fd, a.data(), a.size()) || !read_exact(fd, crlf, 2)) return;
      }
      {
        std::lock_guard<std::mutex> lock(log.mu);
        log.commands.push_back(args);
      }
      if (args[0] == "AUTH") {
        write_all(fd, "+OK\r\n");
      } else if (++queries == fail_query) {
        write_all(fd, "-errMsg: Invalid input at end of input\r\n");
      } else {
        // The outer array has one element, the statistics list, as FalkorDB answers a query that
        // returns no rows. Bulk lengths are exact: the three trailing spaces bring the second text
        // to its declared 40 bytes.
        write_all(fd, "*1\r\n*2\r\n$16\r\nNodes created: 1\r\n$40\r\nQuery internal execution time: 0.1 ms   \r\n");
      }
    }
  };
}

TEST(FalkorPush, StatementsParameterHeaderAndAuth) {
  RespLog log;
  std::optional<FakePeer> peer(std::in_place, resp_server(log));
  const PushResult result = push_to_falkordb(push_graph(), fmt::format("falkordb://127.0.0.1:{}", peer->port()), "me",
                                             "pw", nullptr, "code graph");
  peer.reset();
  EXPECT_EQ(result.nodes, 3);
  EXPECT_EQ(result.edges, 3);
  const auto commands = log.all();
  // One AUTH, then three nodes and three edges, each in a command of its own. That is why the loop
  // below starts at 1 and compares with entry i - 1.
  ASSERT_EQ(commands.size(), 7u);
  EXPECT_EQ(commands[0], (std::vector<std::string>{"AUTH", "me", "pw"}));
  for (std::size_t i = 1; i < commands.size(); ++i) {
    ASSERT_EQ(commands[i].size(), 4u);
    EXPECT_EQ(commands[i][0], "GRAPH.QUERY");
    EXPECT_EQ(commands[i][1], "code graph");
    EXPECT_EQ(commands[i][3], "--compact");
    const std::string& q = commands[i][2];
    // The query text starts with the parameter header, so the statement is compared with its tail.
    EXPECT_EQ(q.substr(q.size() - EXPECTED_STATEMENTS[i - 1].size()), EXPECTED_STATEMENTS[i - 1]);
  }
  {
    FakePeer again(resp_server(log));
    // Neither user nor password is given here, so the target has no credentials to send.
    graphdb::FalkorGraph graph(graphdb::parse_falkordb_uri(fmt::format("127.0.0.1:{}", again.port()), {}, {}), "g");
    EXPECT_EQ(graph.query("RETURN 1"),
              Json::array({"Nodes created: 1", "Query internal execution time: 0.1 ms   "}));
  }
  // Parameter names are written bare, while the property keys inside the map are quoted with
  // backticks. There is no `community` because the push was given no map.
  EXPECT_EQ(commands[1][2],
            "CYPHER id=\"a\" props={`label`: \"A\", `file_type`: \"code\", `score`: 1.5, `flag`: true, `id`: \"a\"} "
            "MERGE (n:`Code` {id: $id}) SET n += $props");
}

TEST(FalkorPush, HostileKeysStayQuotedAndErrorsRaise) {
  KnowledgeGraph G;
  G.add_node("a\"b\\", {{"x} DETACH DELETE n //", "v`"}, {"odd`key", nullptr}});
  // The first key tries to close the map and start a statement of its own; inside backticks it
  // remains a name. In the text value, the quote and the backslash are each escaped with a
  // backslash.
  EXPECT_EQ(graphdb::cypher_parameter_header({{"id", "a\"b\\"}, {"props", {{"x} DETACH DELETE n //", "v`"},
                                                                          {"odd`key", nullptr}}}}),
            "CYPHER id=\"a\\\"b\\\\\" props={`x} DETACH DELETE n //`: \"v`\", `odd``key`: null} ");
  RespLog log;
  {
    FakePeer peer(resp_server(log));
    push_to_falkordb(G, fmt::format("127.0.0.1:{}", peer.port()));
  }
  const auto commands = log.all();
  // Without credentials no AUTH is sent, so the single node gives a single command. Its null
  // attribute, which the header function above writes as `null`, is dropped by the push.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0][2],
            "CYPHER id=\"a\\\"b\\\\\" props={`x} DETACH DELETE n //`: \"v`\", `id`: \"a\\\"b\\\\\"} "
            "MERGE (n:`Entity` {id: $id}) SET n += $props");

  RespLog failing;
  FakePeer peer(resp_server(failing, 2));
  try {
    push_to_falkordb(push_graph(), fmt::format("redis://127.0.0.1:{}", peer.port()));
    FAIL() << "no error raised";
  } catch (const RuntimeError& e) {
    // hiredis strips the leading "-" that marks an error reply; the rest of the server's text must
    // arrive unchanged.
    EXPECT_STREQ(e.what(), "errMsg: Invalid input at end of input");
  }
}

TEST(FalkorPush, UriRules) {
  struct Case {
    std::string uri;
    std::optional<std::string> user, password;
    std::string host;
    int port;
    std::optional<std::string> want_user, want_password;
  };
  // A user without a password, or with an empty one, is ignored. Credentials in the address win
  // over the arguments and are percent-decoded, so "p%40ss" becomes "p@ss". A password may stand
  // without a user. A missing host or port becomes localhost or 6379.
  const Case cases[] = {
      {"localhost", {}, {}, "localhost", 6379, {}, {}},
      {"falkordb://db:7000", {}, {}, "db", 7000, {}, {}},
      {"redis://db:7000", {}, {}, "db", 7000, {}, {}},
      {"db:7000", "u", {}, "db", 7000, {}, {}},
      {"db:7000", "u", "", "db", 7000, {}, {}},
      {"db:7000", "u", "p", "db", 7000, "u", "p"},
      {"redis://alice:p%40ss@db", "u", "other", "db", 6379, "alice", "p@ss"},
      {"redis://:tok@db", {}, {}, "db", 6379, {}, "tok"},
      {"redis://", {}, "p", "localhost", 6379, {}, "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const graphdb::FalkorTarget t = graphdb::parse_falkordb_uri(c.uri, c.user, c.password);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.user, c.want_user);
    EXPECT_EQ(t.password, c.want_password);
  }
}

// Where node finds the pinned linter: $NODE_PATH when set, else third_party's packages.
std::string node_path() {
  const char* env = std::getenv("NODE_PATH");
  // An empty NODE_PATH counts as unset.
  return env && *env ? env : KELVORA_SOURCE_DIR "/third_party/node_modules";
}

bool linter_available() {
  support::ProcessOptions probe;
  // `require.resolve` locates the package without loading it and makes node exit with an error if
  // it isn't found, so the exit status is the answer.
  probe.argv = {"node", "-e", "require.resolve('@neo4j-cypher/language-support')"};
  probe.env["NODE_PATH"] = node_path();
  return support::run_process(probe).ok();
}

// The linter's errors for each text, as [index, message] pairs.
Json lint(const std::vector<std::string>& texts) {
  testing::TempTree tree;
  // The texts go through a file, so neither their size nor their quoting matters on the command
  // line. `tree` has to live until the process has finished.
  const std::string input = tree.write("texts.json", Json(texts).dump());
  support::ProcessOptions options;
  options.argv = {"node", KELVORA_SOURCE_DIR "/tests/graph/cypher_lint.js", input};
  options.env["NODE_PATH"] = node_path();
  options.timeout_seconds = 300;
  const support::ProcessResult r = support::run_process(options);
  // A failed run yields a non-empty object, so the comparison with an empty array breaks and
  // prints node's error output.
  if (!r.ok()) return Json{{"failed", r.err}};
  return support::parse_json(r.out);
}

TEST(CypherLinter, AcceptsTheScriptAndEveryPushedStatement) {
  if (!linter_available()) GTEST_SKIP() << "@neo4j-cypher/language-support is not installed in third_party";
  KnowledgeGraph G = push_graph();
  // Puts quotes, backslashes, a line break and a hostile key into the places where the script or a
  // statement must escape them: id, label, property name, relation and property value.
  G.add_node("q'uote\\", {{"label", "it's \\ a\nlabel"}, {"file_type", "doc-ument"}, {"x} DETACH DELETE n //", 1}});
  G.add_edge("q'uote\\", "a", {{"relation", "rel`tick"}, {"confidence", "AMBI'GUOUS"}});

  std::vector<std::string> texts = {cypher_script(G)};
  BoltLog bolt;
  {
    FakePeer peer(bolt_server(bolt, {5, 4}));
    push_to_neo4j(G, fmt::format("bolt://127.0.0.1:{}", peer.port()), "u", "p");
  }
  for (const graphdb::PackStruct& m : bolt.messages()) {
    if (m.tag == 0x10) texts.push_back(m.fields.at(0).get<std::string>());
  }
  RespLog resp;
  {
    FakePeer peer(resp_server(resp));
    push_to_falkordb(G, fmt::format("127.0.0.1:{}", peer.port()));
  }
  // Our parameter header is FalkorDB's own syntax: the statement after it is linted,
  // and each parameter's literal as a returned value.
  const auto statements = detail::push_statements(G, nullptr);
  const auto commands = resp.all();
  ASSERT_EQ(commands.size(), statements.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string header = graphdb::cypher_parameter_header(statements[i].parameters);
    // `rfind` with position 0 tests for a prefix, and the `substr` below relies on it to cut
    // exactly at the start of the statement.
    ASSERT_EQ(commands[i][2].rfind(header, 0), 0u);
    texts.push_back(commands[i][2].substr(header.size()));
    for (const auto& [key, value] : statements[i].parameters.items()) {
      const std::string one = graphdb::cypher_parameter_header(Json{{key, value}});
      // A header for one parameter has the form `CYPHER id="a" `. Cutting after the first "="
      // leaves `"a" ` with its trailing space, giving `RETURN "a" AS v`. This works because the
      // names (id, props, src, tgt) contain no "=".
      texts.push_back("RETURN " + one.substr(one.find('=') + 1) + "AS v");
    }
  }
  EXPECT_EQ(lint(texts), Json::array());
  // The linter does refuse what the quoting prevents.
  EXPECT_EQ(lint({"MATCH (a)-[r:123]->(b) RETURN a"}).size(), 1u);
}

bool driver_available() {
  support::ProcessOptions probe;
  probe.argv = {"node", "-e", "require.resolve('neo4j-driver')"};
  probe.env["NODE_PATH"] = node_path();
  return support::run_process(probe).ok();
}

// The official driver and our client, each against the same fake, send the same
// authentication and the same RUN: the fake speaks the protocol as drivers expect.
TEST(BoltPush, MatchesTheOfficialDriver) {
  if (!driver_available()) GTEST_SKIP() << "neo4j-driver is not installed in third_party";
  // Covers both places the credentials can be: 5.4 sends LOGON, 5.0 and 4.4 put them in HELLO.
  for (const auto& version : {std::pair{5, 4}, std::pair{5, 0}, std::pair{4, 4}}) {
    SCOPED_TRACE(fmt::format("{}.{}", version.first, version.second));
    BoltLog theirs;
    {
      FakePeer peer(bolt_server(theirs, version));
      support::ProcessOptions options;
      options.argv = {"node", KELVORA_SOURCE_DIR "/tests/graph/bolt_driver_probe.js",
                      fmt::format("bolt://127.0.0.1:{}", peer.port())};
      options.env["NODE_PATH"] = node_path();
      const support::ProcessResult r = support::run_process(options);
      ASSERT_EQ(r.out, "ok") << r.err;
    }
    BoltLog ours;
    {
      FakePeer peer(bolt_server(ours, version));
      graphdb::BoltSession session(fmt::format("bolt://127.0.0.1:{}", peer.port()), "neo", "s3cret");
      // The statement and parameters have to equal those sent by bolt_driver_probe.js, since the
      // two RUN messages are compared field by field below.
      session.run("MERGE (n:`Code` {id: $id}) SET n += $props", {{"id", "a"}, {"props", {{"n", 3}, {"x", 1.5}}}});
    }
    // Returns the fields of the first message with this tag, or JSON null if there is none; `auth`
    // uses the null to tell that no LOGON was sent.
    const auto find = [](BoltLog& log, std::uint8_t tag) -> Json {
      for (const graphdb::PackStruct& m : log.messages()) {
        if (m.tag == tag) return m.fields;
      }
      return nullptr;
    };
    const auto auth = [&](BoltLog& log) {
      const Json hello = find(log, 0x01).at(0);
      const Json logon = find(log, 0x6A);
      const Json& source = logon.is_null() ? hello : logon.at(0);
      // For `bolt_agent` only its presence is compared, because its content describes the client
      // and differs between the two.
      return Json{{"scheme", source["scheme"]}, {"principal", source["principal"]}, {"credentials", source["credentials"]},
                  {"bolt_agent", hello.contains("bolt_agent")}};
    };
    EXPECT_EQ(auth(ours), auth(theirs));
    const Json run_ours = find(ours, 0x10), run_theirs = find(theirs, 0x10);
    ASSERT_FALSE(run_theirs.is_null());
    EXPECT_EQ(run_ours.at(0), run_theirs.at(0));
    EXPECT_EQ(run_ours.at(1), run_theirs.at(1));
  }
}

// A TLS front for a plain handler: the handshake with `cert`/`key`, then bytes pumped
// both ways between the TLS stream and a socket pair whose other end the handler gets.
FakePeer::Handler tls_front(const std::string& cert, const std::string& key, FakePeer::Handler inner) {
  // Captured by value: the handler runs after `tls_front` has returned and its reference
  // parameters may be gone.
  return [cert, key, inner](int fd) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    int pair[2];
    // If the client rejects the certificate during the handshake, `inner` isn't started and only
    // the TLS objects are released.
    if (SSL_accept(ssl) == 1 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      // `inner` blocks on its own reads, so it needs a thread beside the pump. Shutting down its
      // end when it returns lets the pump see the end of the stream and stop.
      std::thread handler([&] {
        inner(pair[1]);
        ::shutdown(pair[1], SHUT_RDWR);
      });
      char buf[4096];
      for (bool open = true; open;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {pair[0], POLLIN, 0}};
        // OpenSSL may hold decrypted bytes that `poll` can't see on the socket, and waiting then
        // could block forever. So `poll` is skipped while bytes are pending; `revents` stays zero
        // in that pass and only the TLS side is read.
        if (SSL_pending(ssl) == 0 && ::poll(fds, 2, -1) < 0) break;
        if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP))) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0 || ::send(pair[0], buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) <= 0) open = false;
        }
        if (open && (fds[1].revents & (POLLIN | POLLHUP))) {
          const ssize_t n = ::recv(pair[0], buf, sizeof buf, 0);
          if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) open = false;
        }
      }
      ::shutdown(pair[0], SHUT_RDWR);
      // The shutdown before this wakes an `inner` still waiting for input, so the join can finish.
      // The descriptors are closed after the join because the thread uses `pair[1]` until then.
      handler.join();
      ::close(pair[0]);
      ::close(pair[1]);
    }
    // `SSL_set_fd` does not hand over ownership of the descriptor, so `fd` stays open here for its
    // owner.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  };
}

TEST(BoltPush, TlsVerifiedAgainstTheHostOrSelfSigned) {
  testing::TempTree tree;
  support::ProcessOptions make_cert;
  // The certificate signs itself and names only the DNS host localhost. The cases below depend on
  // both facts: no authority vouches for it, and it does not match 127.0.0.1.
  make_cert.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", tree.path("key.pem"), "-out", tree.path("cert.pem"), "-days", "1", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"};
  if (!support::run_process(make_cert).ok()) GTEST_SKIP() << "openssl cannot make a test certificate";
  const auto push = [&](const std::string& scheme, const std::string& host) {
    BoltLog log;
    FakePeer peer(tls_front(tree.path("cert.pem"), tree.path("key.pem"), bolt_server(log, {5, 4})));
    return push_to_neo4j(push_graph(), fmt::format("{}://{}:{}", scheme, host, peer.port()), "u", "p");
  };
  EXPECT_EQ(push("bolt+ssc", "127.0.0.1").nodes, 3);
  EXPECT_THROW(push("bolt+s", "localhost"), UrlError);  // not signed by a trusted authority
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied into a string because the pointer from `getenv` may become invalid once `setenv`
  // changes the variable.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SSL_CERT_FILE", tree.path("cert.pem").c_str(), 1);
  // SSL_CERT_FILE now names the test certificate as an authority, so verification succeeds. The
  // refused push above ran in this same process, so the client has to load the authorities anew
  // for each connection.
  EXPECT_EQ(push("neo4j+s", "localhost").edges, 3);
  try {
    push("bolt+s", "127.0.0.1");  // trusted, but issued for another name
    // ADD_FAILURE and not FAIL, which would return from the test and leave SSL_CERT_FILE changed
    // for those that follow.
    ADD_FAILURE() << "a certificate for another host was accepted";
  } catch (const UrlError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
  // The environment belongs to the whole process, so the earlier value is put back, or the
  // variable removed if it was unset.
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

// A real graph file, named by KELVORA_EXPORT_GRAPH, pushed to both fakes.
TEST(PushRealGraph, BothPushesReturnTheGraphsCounts) {
  const char* path = std::getenv("KELVORA_EXPORT_GRAPH");
  if (!path || !*path) GTEST_SKIP() << "set KELVORA_EXPORT_GRAPH to a graph file to push it to the fakes";
  const KnowledgeGraph G = load_node_link_graph(std::string(path));
  BoltLog bolt;
  PushResult neo;
  {
    FakePeer peer(bolt_server(bolt, {5, 4}));
    neo = push_to_neo4j(G, fmt::format("bolt://127.0.0.1:{}", peer.port()), "u", "p");
  }
  RespLog resp;
  PushResult falkor;
  {
    FakePeer peer(resp_server(resp));
    falkor = push_to_falkordb(G, fmt::format("127.0.0.1:{}", peer.port()));
  }
  for (const PushResult& r : {neo, falkor}) {
    EXPECT_EQ(r.nodes, static_cast<long long>(G.number_of_nodes()));
    EXPECT_EQ(r.edges, static_cast<long long>(G.number_of_edges()));
  }
  // No credentials were given, so there is no AUTH to count: one command for each node and each
  // edge.
  EXPECT_EQ(resp.all().size(), G.number_of_nodes() + G.number_of_edges());
}

}  // namespace
}  // namespace kelvora::graph::exporters
