#pragma once
// What the Bedrock path needs of AWS: the region, the endpoint, credentials from
// the environment or the shared credentials and config files of the profile,
// and AWS Signature Version 4. SSO, container and instance-metadata credential
// providers are not supported.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::semantic {

struct AwsCredentials {
  std::string access_key;
  std::string secret_key;
  std::string token;  // empty when none
};

namespace detail {

// AWS_REGION, else AWS_DEFAULT_REGION, else "us-east-1" (empty values skipped).
std::string aws_region();
// AWS_ENDPOINT_URL_BEDROCK_RUNTIME, else AWS_ENDPOINT_URL, else the public
// endpoint of the region; no trailing "/".
std::string bedrock_endpoint(const std::string& region);
// The environment's keys, else the profile's (AWS_PROFILE, else "default") in
// the shared credentials file, then in the config file; nothing when none.
std::optional<AwsCredentials> aws_credentials();
// The keys of `section` of an INI text; empty values when absent.
AwsCredentials ini_credentials(std::string_view text, std::string_view section);

// Percent-encoding of everything but unreserved characters (and "/" when asked).
std::string aws_uri_encode(std::string_view text, bool keep_slash);

struct SigV4Request {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // to sign (host is added)
  std::string body;
};

// The headers to add: X-Amz-Date, X-Amz-Security-Token when there is a token,
// and Authorization; `amz_date` is "YYYYMMDDTHHMMSSZ".
std::vector<std::string> sigv4_headers(const SigV4Request& request, const AwsCredentials& credentials,
                                       std::string_view region, std::string_view service,
                                       std::string_view amz_date);
// The current UTC time in the X-Amz-Date form.
std::string amz_date_now();

}  // namespace detail

}  // namespace kelvora::semantic
