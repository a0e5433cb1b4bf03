#pragma once
// One exception family for the whole library; callers tell failures apart by kind.
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvora {

enum class ErrorKind {
  Value,         // bad argument or refused input
  OS,            // file-system or other operating-system failure
  FileNotFound,  // OS: path does not exist
  IsADirectory,  // OS: a file was expected
  Permission,    // OS: access refused
  Http,          // HTTP status outside 2xx
  Url,           // resolution or connection failure
  Timeout,       // a time limit ran out
  Attribute,     // unknown public name
  ModuleNotFound,
  Runtime,       // anything else
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }
  // True for OS and its sub-kinds.
  bool is_os() const noexcept {
    return kind_ == ErrorKind::OS || kind_ == ErrorKind::FileNotFound ||
           kind_ == ErrorKind::IsADirectory || kind_ == ErrorKind::Permission;
  }

 private:
  ErrorKind kind_;
};

struct ValueError : Error {
  explicit ValueError(const std::string& m) : Error(ErrorKind::Value, m) {}
};
struct OSError : Error {
  explicit OSError(const std::string& m, ErrorKind k = ErrorKind::OS, int err_no = 0)
      : Error(k, m), err_no(err_no) {}
  int err_no;  // the errno behind it, 0 when unknown
};
struct HttpError : Error {
  HttpError(int status, const std::string& m) : Error(ErrorKind::Http, m), status(status) {}
  int status;
};
struct UrlError : Error {
  explicit UrlError(const std::string& m) : Error(ErrorKind::Url, m) {}
};
struct TimeoutError : Error {
  explicit TimeoutError(const std::string& m) : Error(ErrorKind::Timeout, m) {}
};
struct RuntimeError : Error {
  explicit RuntimeError(const std::string& m) : Error(ErrorKind::Runtime, m) {}
};

// The type name messages show for a kind ("ValueError", "FileNotFoundError", ...).
std::string_view error_kind_name(ErrorKind kind);

// OSError of the right sub-kind for an errno value; message "{what}: {strerror}".
[[noreturn]] void throw_os_error(int err, const std::string& what);

}  // namespace kelvora
