#pragma once
// A small Bolt client: enough to open a session on one server, run statements
// with parameters and close. Offers protocol 5.4 down to 5.0 and 4.4. Schemes:
// bolt and neo4j (both talk to the named server only; neo4j does no routing),
// each plain, "+s" (TLS verified against the URI's host) or "+ssc" (TLS, any
// certificate). Credentials are sent to the server only, never logged.
#include <cstdint>
#include <memory>
#include <string>

#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"

namespace kelvora::graphdb {

// A FAILURE message of the server.
struct BoltFailure : Error {
  BoltFailure(std::string code, std::string message)
      : Error(ErrorKind::Runtime, code + ": " + message), code(std::move(code)), message(std::move(message)) {}
  std::string code;
  std::string message;
};

struct BoltUri {
  std::string scheme;  // "bolt" or "neo4j"
  bool tls = false;
  bool verify = true;  // false for "+ssc"
  std::string host;
  int port = 7687;
};
// ValueError for an unknown scheme or a malformed authority.
BoltUri parse_bolt_uri(const std::string& uri);

struct BoltVersion {
  int major = 0;
  int minor = 0;
};

class BoltSession {
 public:
  // Connects, agrees a version and authenticates (basic scheme).
  BoltSession(const std::string& uri, const std::string& user, const std::string& password);
  ~BoltSession();
  BoltSession(const BoltSession&) = delete;
  BoltSession& operator=(const BoltSession&) = delete;

  BoltVersion version() const { return version_; }
  // RUN then PULL all; returns the records' field lists. BoltFailure on FAILURE.
  Json run(const std::string& query, const Json& parameters = Json::object());
  // GOODBYE and close; also done by the destructor.
  void close();

  struct Io;

 private:
  void send(std::uint8_t tag, const Json& fields);
  // One whole message (chunks joined).
  std::string receive();
  // Reads the summary of one request: records into `records` when given.
  Json summary(Json* records);

  std::unique_ptr<Io> io_;
  BoltVersion version_;
};

}  // namespace kelvora::graphdb
