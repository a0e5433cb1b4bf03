#pragma once
// FalkorDB over the Redis protocol (hiredis): one connection, optional AUTH,
// then GRAPH.QUERY per statement with a parameter header we write ourselves.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/support/json.hpp"

namespace kelvora::graphdb {

struct FalkorTarget {
  std::string host = "localhost";
  int port = 6379;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// A URI without "://" is read as "redis://{uri}"; the scheme carries no meaning.
// User: the URI's, else `user` only when a password is given. Password: the URI's,
// else `password`; an empty one counts as none.
FalkorTarget parse_falkordb_uri(const std::string& uri, const std::optional<std::string>& user,
                                const std::optional<std::string>& password);

// A name in backticks, backticks inside doubled: a label, type or map key Cypher
// takes as it is.
std::string backtick_quote(std::string_view name);

// "CYPHER k=v ... " for a parameter map: map keys backtick-quoted (backticks
// doubled), texts double-quoted with backslash and double quote escaped, numbers,
// booleans and null as literals. Empty for no parameters.
std::string cypher_parameter_header(const Json& parameters);

class FalkorGraph {
 public:
  FalkorGraph(const FalkorTarget& target, std::string graph_name);
  ~FalkorGraph();
  FalkorGraph(const FalkorGraph&) = delete;
  FalkorGraph& operator=(const FalkorGraph&) = delete;

  // Runs one statement; returns the reply's statistics lines. RuntimeError with the
  // server's text on an error reply.
  Json query(const std::string& statement, const Json& parameters = Json::object());

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
  std::string graph_;
};

}  // namespace kelvora::graphdb
