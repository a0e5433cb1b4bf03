/*
 * Turns a URI and optional credentials into a connection target, then sends Cypher statements over
 * one blocking hiredis connection. The constructor connects and authenticates before a query can
 * run. Each query puts the parameters, written as Cypher literals, in front of the statement and
 * sends the whole as one Redis argument. Both AUTH and queries pass through command, which turns
 * connection failures and error replies into exceptions and hands back an owned reply.
 */
#include "kelvora/graphdb/falkordb.hpp"

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <cctype>
#include <vector>

#include "kelvora/graphdb/endpoint.hpp"
#include "kelvora/support/errors.hpp"

namespace kelvora::graphdb {

namespace {

// Decodes %XX pairs and keeps all else, so "p%40ss" becomes "p@ss" while "%4" or "%zz" stays as
// written. A "+" is not turned into a space.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

FalkorTarget parse_falkordb_uri(const std::string& uri, const std::optional<std::string>& user,
                                const std::optional<std::string>& password) {
  const std::string full = uri.find("://") == std::string::npos ? "redis://" + uri : uri;
  std::string authority = full.substr(full.find("://") + 3);
  // The cut comes before the "@" search, so a "/", "?" or "#" in a password has to arrive
  // percent-encoded.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  FalkorTarget out;
  std::optional<std::string> uri_user, uri_password;
  if (const auto at = authority.rfind('@'); at != std::string::npos) {
    const std::string info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The split comes before decoding, so an encoded ":" in the user name stays part of it. Later
    // colons belong to the password: "a:b:c" gives user "a" and password "b:c".
    const auto colon = info.find(':');
    if (colon == std::string::npos) {
      if (!info.empty()) uri_user = percent_decode(info);
    } else {
      if (colon > 0) uri_user = percent_decode(info.substr(0, colon));
      uri_password = percent_decode(info.substr(colon + 1));
    }
  }
  const Endpoint endpoint = parse_endpoint(authority, 6379, uri);
  out.host = endpoint.host;
  out.port = endpoint.port;
  const auto given = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  out.password = given(uri_password) ? uri_password : given(password) ? password : std::nullopt;
  if (uri_user) {
    out.user = uri_user;
  } else if (given(password) && user) {
    out.user = user;
  }
  return out;
}

std::string backtick_quote(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  return out + "`";
}

namespace {

// Whether a parameter name can stand without backticks. The casts matter because the cctype
// functions are undefined for negative char values.
bool plain_name(std::string_view name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Appends the value as a Cypher literal, recursing into arrays and maps. Kinds without a case of
// their own, such as binary, are written as null.
void literal(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      out += '"';
      for (char c : value.get_ref<const std::string&>()) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
      }
      out += '"';
      break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: out += value.dump(); break;
    case Json::value_t::number_float: out += support::format_double(value.get<double>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ", ";
        first = false;
        literal(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += backtick_quote(key) + ": ";
        literal(out, item);
      }
      out += '}';
      break;
    }
    default: out += "null"; break;
  }
}

}  // namespace

std::string cypher_parameter_header(const Json& parameters) {
  if (!parameters.is_object() || parameters.empty()) return "";
  std::string out = "CYPHER ";
  for (const auto& [key, value] : parameters.items()) {
    // A key such as "id" stays bare here, while keys of nested maps are quoted even when plain.
    // {"id": 5} gives "CYPHER id=5 ", whose last space separates the header from the statement.
    out += (plain_name(key) ? key : backtick_quote(key)) + "=";
    literal(out, value);
    out += ' ';
  }
  return out;
}

// Owns the connection. If the FalkorGraph constructor throws after creating it, the member's
// destruction still frees the connection.
struct FalkorGraph::Context {
  redisContext* c = nullptr;
  ~Context() {
    if (c) redisFree(c);
  }
};

namespace {

// Owns one hiredis reply. It must not be copied, since both copies would free the same reply.
struct Reply {
  redisReply* r;
  ~Reply() {
    if (r) freeReplyObject(r);
  }
};

Reply command(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  // Explicit lengths let arguments hold spaces and NUL bytes. The pointers refer into args, which
  // must stay unchanged until the call returns.
  for (const std::string& a : args) argv.push_back(a.data()), lens.push_back(a.size());
  auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (!r) throw UrlError(fmt::format("FalkorDB: connection failed ({})", c->errstr));
  if (r->type == REDIS_REPLY_ERROR) {
    // The text belongs to the reply, so it is copied before the reply is freed.
    const std::string message(r->str, r->len);
    freeReplyObject(r);
    throw RuntimeError(message);
  }
  return Reply{r};
}

// Collects the texts in the last element of the reply, whatever comes before it. A reply of
// another shape gives an empty array.
Json stats_of(const redisReply* r) {
  Json out = Json::array();
  if (r->type != REDIS_REPLY_ARRAY || r->elements == 0) return out;
  const redisReply* last = r->element[r->elements - 1];
  if (last->type != REDIS_REPLY_ARRAY) return out;
  for (std::size_t i = 0; i < last->elements; ++i) {
    const redisReply* e = last->element[i];
    if (e->type == REDIS_REPLY_STRING || e->type == REDIS_REPLY_STATUS) out.push_back(std::string(e->str, e->len));
  }
  return out;
}

}  // namespace

FalkorGraph::FalkorGraph(const FalkorTarget& target, std::string graph_name)
    : ctx_(std::make_unique<Context>()), graph_(std::move(graph_name)) {
  const timeval timeout{60, 0};
  ctx_->c = redisConnectWithTimeout(target.host.c_str(), target.port, timeout);
  if (!ctx_->c || ctx_->c->err) {
    throw UrlError(fmt::format("FalkorDB: cannot connect to {}:{} ({})", target.host, target.port,
                               ctx_->c ? ctx_->c->errstr : "out of memory"));
  }
  // The same 60 seconds then limit each read and write, so a statement that keeps the server
  // silent for longer ends in UrlError.
  redisSetTimeout(ctx_->c, timeout);
  if (target.password) {
    std::vector<std::string> auth = {"AUTH"};
    // A user without a password is not sent, as AUTH is skipped altogether then.
    if (target.user) auth.push_back(*target.user);
    auth.push_back(*target.password);
    command(ctx_->c, auth);
  }
}

// Defined here because unique_ptr needs the complete Context to delete it.
FalkorGraph::~FalkorGraph() = default;

Json FalkorGraph::query(const std::string& statement, const Json& parameters) {
  const Reply r = command(ctx_->c, {"GRAPH.QUERY", graph_, cypher_parameter_header(parameters) + statement, "--compact"});
  return stats_of(r.r);
}

}  // namespace kelvora::graphdb
