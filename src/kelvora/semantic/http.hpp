#pragma once
// The one HTTP client of the model back ends: a JSON POST over libcurl, never
// streamed, retried the way the service client libraries retry (connection
// errors, time-outs, 408, 409, 429 and 5xx; back-off 0.5 s doubling up to 8 s,
// or the server's Retry-After).
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::semantic {

struct HttpResponse {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased; the last of a repeated header
  std::string header(std::string_view name) const;
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  double timeout_seconds = 600;         // the whole exchange
  double connect_timeout_seconds = 0;   // <= 0: the whole time-out
  long long max_retries = 6;            // retries after the first attempt
  // Throws the client's own time-out error; empty: ApiTimeoutError.
  std::function<void(const std::string&)> raise_timeout;
  // Signs each attempt: gets the request, returns the headers to add (Bedrock).
  std::function<std::vector<std::string>(const HttpRequest&)> sign;
};

// Sends the request with retries; the last response comes back whatever its
// status. A connection failure left after the retries raises UrlError
// "Connection error." and a time-out the request's time-out error.
HttpResponse http_post(const HttpRequest& request);
// HttpError "Error code: {status} - {body}" unless the status is 2xx.
void raise_for_status(const HttpResponse& response);

// The URL with its user part shown as "***@" (for anything printed).
std::string redact_url(std::string_view url);

namespace detail {
bool retryable_status(long status);
// Seconds before retry number `attempt` (0-based): the server's Retry-After(-ms)
// when it lies in 0..60 s, else 0.5 s doubled per attempt, at most 8 s.
double retry_delay(long long attempt, const HttpResponse* response);
}  // namespace detail

}  // namespace kelvora::semantic
