/*
 * Posts a request body over libcurl and hands back status, headers and body, trying again after
 * transient failures. http_post drives the loop: attempt_once makes one exchange on a fresh easy
 * handle, the two callbacks fill that attempt's response, and retry_delay picks the pause from the
 * server's headers or the attempt number. Status codes come back as data; a caller that wants an
 * exception passes the response to raise_for_status.
 */
#include "kelvora/semantic/http.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "kelvora/foundation/url.hpp"
#include "kelvora/semantic/backends.hpp"
#include "kelvora/semantic/errors.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic {

namespace {

void curl_init_once() {
  // curl_global_init must finish before other threads use libcurl, so concurrent first callers
  // wait here until one of them has run it.
  static std::once_flag flag;
  std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // libcurl hands the body over in pieces, and returning anything but the byte count given would
  // abort the transfer.
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string_view line(data, size * count);
  // A new status line (after a 100 Continue) starts the header set again.
  if (support::starts_with(line, "HTTP/")) headers->clear();
  // The blank line that closes the headers has no colon and is passed over. "Retry-After: 5" is
  // stored under "retry-after" with the value "5".
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    (*headers)[support::ascii_lower(line.substr(0, colon))] = std::string(value);
  }
  return size * count;
}

enum class SendOutcome { Response, Timeout, Connection };

struct Attempt {
  SendOutcome outcome = SendOutcome::Connection;
  HttpResponse response;
};

Attempt attempt_once(const HttpRequest& request) {
  curl_init_once();
  Attempt result;
  CURL* h = curl_easy_init();
  // A missing handle counts as a connection failure, so http_post retries it like one.
  if (!h) return result;
  curl_slist* headers = nullptr;
  std::vector<std::string> all = request.headers;
  if (request.sign) {
    // Signing happens per attempt, so a signature that depends on the time is renewed on each
    // retry.
    for (std::string& extra : request.sign(request)) all.push_back(std::move(extra));
  }
  // No "Expect: 100-continue" pause on large bodies.
  all.emplace_back("Expect:");
  for (const std::string& line : all) headers = curl_slist_append(headers, line.c_str());
  // Rounds up and stays at 1 ms or more, because libcurl reads 0 as "use the default": 0.0004 s
  // becomes 1 and 2.5 s becomes 2500.
  const auto ms = [](double seconds) { return static_cast<long>(std::max(1.0, std::ceil(seconds * 1000))); };
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx comes back as an ordinary response; it is not retryable, and raise_for_status turns it
  // into an error.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps only this pointer, so request.body must stay unchanged until the transfer ends.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "kelvora/1.0");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms(request.timeout_seconds));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   ms(request.connect_timeout_seconds > 0 ? request.connect_timeout_seconds : request.timeout_seconds));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &result.response.headers);
  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK) {
    result.outcome = SendOutcome::Response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.response.status);
  } else {
    result.outcome = code == CURLE_OPERATION_TIMEDOUT ? SendOutcome::Timeout : SendOutcome::Connection;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return result;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  const auto it = headers.find(support::ascii_lower(name));
  return it == headers.end() ? std::string() : it->second;
}

namespace detail {

bool retryable_status(long status) { return status == 408 || status == 409 || status == 429 || status >= 500; }

double retry_delay(long long attempt, const HttpResponse* response) {
  if (response) {
    std::optional<double> seconds;
    if (const std::string ms = response->header("retry-after-ms"); !ms.empty()) {
      if (const auto v = parse_decimal_number(ms)) seconds = *v / 1000.0;
    }
    // A readable retry-after-ms wins even when it is out of range; retry-after is then not
    // consulted and the back-off applies.
    if (!seconds) {
      if (const std::string s = response->header("retry-after"); !s.empty()) {
        if (const auto v = parse_decimal_number(s)) seconds = *v;
      }
    }
    if (seconds && *seconds >= 0 && *seconds <= 60) return *seconds;
  }
  // Attempts 0 to 4 wait 0.5, 1, 2, 4 and 8 s, and later ones stay at 8. Capping the exponent at
  // 10 keeps the power small however high the count.
  return std::min(8.0, 0.5 * std::pow(2.0, static_cast<double>(std::min<long long>(attempt, 10))));
}

}  // namespace detail

HttpResponse http_post(const HttpRequest& request) {
  // A max_retries of 6 allows seven attempts; a negative value still gives one.
  const long long retries = std::max<long long>(0, request.max_retries);
  for (long long attempt = 0;; ++attempt) {
    Attempt a = attempt_once(request);
    const bool last = attempt >= retries;
    if (a.outcome == SendOutcome::Response && (last || !detail::retryable_status(a.response.status))) return a.response;
    if (a.outcome != SendOutcome::Response && last) {
      if (a.outcome == SendOutcome::Timeout) {
        if (request.raise_timeout) request.raise_timeout("Request timed out.");
        throw ApiTimeoutError("Request timed out.");
      }
      throw UrlError("Connection error.");
    }
    const double delay = detail::retry_delay(attempt, a.outcome == SendOutcome::Response ? &a.response : nullptr);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  }
}

void raise_for_status(const HttpResponse& response) {
  if (response.status >= 200 && response.status < 300) return;
  throw HttpError(static_cast<int>(response.status),
                  "Error code: " + std::to_string(response.status) + " - " + response.body);
}

std::string redact_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // Only the text before the first "/", "?" or "#" can hold a user part, so an "@" in the path is
  // left alone. The last "@" in that range ends the user part: "u:p@host/x" becomes "***@host/x".
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***@" + std::string(url.substr(start + at + 1));
}

}  // namespace kelvora::semantic
