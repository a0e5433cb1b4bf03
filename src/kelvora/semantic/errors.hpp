#pragma once
// Failures of the model back ends that callers and messages tell apart: a missing
// component, and the time-outs of the HTTP client, the AWS client and a child
// process, each with the type name its messages show.
#include <string>
#include <string_view>

#include "kelvora/support/errors.hpp"

namespace kelvora::semantic {

// A client library or tool a back end needs is not there; the message carries the install hint.
struct MissingComponentError : Error {
  explicit MissingComponentError(const std::string& m) : Error(ErrorKind::ModuleNotFound, m) {}
};

// A time-out that names its kind in messages ("APITimeoutError: ...").
class NamedTimeoutError : public TimeoutError {
 public:
  NamedTimeoutError(std::string_view type_name, const std::string& m) : TimeoutError(m), type_name_(type_name) {}
  std::string_view type_name() const noexcept { return type_name_; }

 private:
  std::string_view type_name_;
};

// The HTTP client's request time-out.
struct ApiTimeoutError : NamedTimeoutError {
  explicit ApiTimeoutError(const std::string& m) : NamedTimeoutError("APITimeoutError", m) {}
};
// The AWS client's read time-out.
struct AwsReadTimeoutError : NamedTimeoutError {
  explicit AwsReadTimeoutError(const std::string& m) : NamedTimeoutError("ReadTimeoutError", m) {}
};
// A child process that ran past its time limit.
struct ProcessTimeoutError : NamedTimeoutError {
  explicit ProcessTimeoutError(const std::string& m) : NamedTimeoutError("TimeoutExpired", m) {}
};

// The type name a message shows for an error: the named time-outs' own, else by kind.
std::string_view error_type_name(const std::exception& e);

}  // namespace kelvora::semantic
