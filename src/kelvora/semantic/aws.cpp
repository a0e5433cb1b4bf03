/*
 * Finds the region, endpoint and credentials for Bedrock calls and signs requests with AWS
 * Signature Version 4. The lookups read the environment on each call and cache nothing;
 * credentials fall through from the environment to two INI files, and the first source with both
 * keys wins. sigv4_headers does no lookup itself: it takes the request, credentials and timestamp
 * as arguments and depends only on them, so the same input gives the same signature.
 */
#include "kelvora/semantic/aws.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "kelvora/foundation/url.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::semantic::detail {

namespace {

// An unset variable and an empty one both give an empty string, so callers test only for
// emptiness.
std::string env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Returns the raw 32 bytes, which may include zeros, hence the explicit length. The signing chain
// needs these raw bytes as its next key, not their hex form.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string home_file(const char* override_var, const char* rel) {
  if (std::string path = env_nonempty(override_var); !path.empty()) return path;
  const std::string home = env_nonempty("HOME");
  return home.empty() ? std::string() : home + "/" + rel;
}

// A file that cannot be read counts as one without keys, so the search in aws_credentials goes on.
std::string read_or_empty(const std::string& path) {
  if (path.empty()) return {};
  try {
    return support::read_file_bytes(path);
  } catch (const std::exception&) {
    return {};
  }
}

bool complete(const AwsCredentials& c) { return !c.access_key.empty() && !c.secret_key.empty(); }

}  // namespace

std::string aws_region() {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (std::string v = env_nonempty(name); !v.empty()) return v;
  }
  return "us-east-1";
}

std::string bedrock_endpoint(const std::string& region) {
  std::string url;
  for (const char* name : {"AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "AWS_ENDPOINT_URL"}) {
    url = trim(env_nonempty(name));
    if (!url.empty()) break;
  }
  if (url.empty()) url = "https://bedrock-runtime." + region + ".amazonaws.com";
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

AwsCredentials ini_credentials(std::string_view text, std::string_view section) {
  AwsCredentials c;
  bool inside = false;
  for (const std::string& raw : support::splitlines(text)) {
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      // For "[ dev ]" the text between the brackets is trimmed to "dev" and compared with case. A
      // header without "]" ends the section before it.
      inside = close != std::string::npos && trim(std::string_view(line).substr(1, close - 1)) == section;
      continue;
    }
    if (!inside) continue;
    // Splits at the first "=" so that a value may contain more of them: "k = ab=cd" gives "ab=cd".
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = support::ascii_lower(trim(std::string_view(line).substr(0, eq)));
    const std::string value = trim(std::string_view(line).substr(eq + 1));
    if (key == "aws_access_key_id") c.access_key = value;
    if (key == "aws_secret_access_key") c.secret_key = value;
    if (key == "aws_session_token") c.token = value;
  }
  return c;
}

std::optional<AwsCredentials> aws_credentials() {
  // Each source stands alone: an access key in the environment without its secret is ignored,
  // never paired with a secret from a file.
  AwsCredentials env{env_nonempty("AWS_ACCESS_KEY_ID"), env_nonempty("AWS_SECRET_ACCESS_KEY"),
                     env_nonempty("AWS_SESSION_TOKEN")};
  if (complete(env)) return env;
  std::string profile = env_nonempty("AWS_PROFILE");
  if (profile.empty()) profile = "default";
  AwsCredentials shared =
      ini_credentials(read_or_empty(home_file("AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials")), profile);
  if (complete(shared)) return shared;
  const std::string config = read_or_empty(home_file("AWS_CONFIG_FILE", ".aws/config"));
  // The config file names its sections "profile dev" for a profile dev, but plain "default" for
  // the default one.
  AwsCredentials configured = ini_credentials(config, profile == "default" ? "default" : "profile " + profile);
  if (complete(configured)) return configured;
  return std::nullopt;
}

std::string aws_uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    // "%" is not in the unreserved set, so encoded input is encoded again: "%3A" becomes "%253A".
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string amz_date_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::vector<std::string> sigv4_headers(const SigV4Request& request, const AwsCredentials& credentials,
                                       std::string_view region, std::string_view service,
                                       std::string_view amz_date) {
  const foundation::SplitUrl url = foundation::split_url(request.url);
  // Drops any user info, so "user@host:8443" signs as "host:8443"; that port stays, since only
  // ":443" is cut for https.
  std::string host = url.netloc.substr(url.netloc.rfind('@') == std::string::npos ? 0 : url.netloc.rfind('@') + 1);
  // Default ports are not part of the signed host.
  if ((url.scheme == "https" && support::ends_with(host, ":443")) ||
      (url.scheme == "http" && support::ends_with(host, ":80"))) {
    host = host.substr(0, host.rfind(':'));
  }
  std::vector<std::pair<std::string, std::string>> signed_headers;
  for (const auto& [name, value] : request.headers) signed_headers.emplace_back(support::ascii_lower(name), value);
  signed_headers.emplace_back("host", host);
  signed_headers.emplace_back("x-amz-date", std::string(amz_date));
  if (!credentials.token.empty()) signed_headers.emplace_back("x-amz-security-token", credentials.token);
  // The signature covers headers in name order, so sorting must follow the last insertion and
  // precede the loop that builds the names and lines.
  std::stable_sort(signed_headers.begin(), signed_headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonical_headers;
  std::string names;
  for (const auto& [name, value] : signed_headers) {
    // Runs of blanks inside a value count as one.
    std::string folded;
    for (const std::string& word : support::split_whitespace(value)) folded += (folded.empty() ? "" : " ") + word;
    canonical_headers += name + ":" + folded + "\n";
    names += (names.empty() ? "" : ";") + name;
  }
  // The path is encoded once more, as the services expect of every non-S3 request.
  const std::string path = url.path.empty() ? "/" : aws_uri_encode(url.path, true);
  // Each header line already ends in a newline, so the one added here makes the blank line the
  // format requires. The query goes in as given, so the caller must pass it already sorted and
  // encoded.
  const std::string canonical = request.method + "\n" + path + "\n" + url.query + "\n" + canonical_headers + "\n" +
                                names + "\n" + support::sha256_hex(request.body);
  const std::string date(amz_date.substr(0, 8));
  const std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" + support::sha256_hex(canonical);
  // The key is narrowed step by step by date, region and service, in the same order as the scope;
  // a mismatch between the two gives a signature the service rejects.
  std::string key = hmac_sha256("AWS4" + credentials.secret_key, date);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, service);
  key = hmac_sha256(key, "aws4_request");
  const std::string signature = hex(hmac_sha256(key, to_sign));

  // The host and the caller's own headers are signed but not returned here, so they must be sent
  // with the values that were signed, and the body byte for byte.
  std::vector<std::string> out{"X-Amz-Date: " + std::string(amz_date)};
  if (!credentials.token.empty()) out.push_back("X-Amz-Security-Token: " + credentials.token);
  out.push_back("Authorization: AWS4-HMAC-SHA256 Credential=" + credentials.access_key + "/" + scope +
                ", SignedHeaders=" + names + ", Signature=" + signature);
  return out;
}

}  // namespace kelvora::semantic::detail
