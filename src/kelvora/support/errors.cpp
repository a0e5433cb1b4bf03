/*
 * Maps errno values to the library's OSError kinds, and kinds to the type names messages show.
 */
#include "kelvora/support/errors.hpp"

#include <cerrno>
#include <system_error>

namespace kelvora {

// An errno without a case of its own, such as EFBIG, keeps the general OS kind; the exception
// still carries the number in err_no, so callers can tell it apart.
void throw_os_error(int err, const std::string& what) {
  ErrorKind kind = ErrorKind::OS;
  switch (err) {
    case ENOENT: kind = ErrorKind::FileNotFound; break;
    case EISDIR: kind = ErrorKind::IsADirectory; break;
    case EACCES:
    case EPERM: kind = ErrorKind::Permission; break;
    default: break;
  }
  // The category's message is strerror's text, without strerror's shared buffer.
  throw OSError(what + ": " + std::generic_category().message(err), kind, err);
}

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Value: return "ValueError";
    case ErrorKind::OS: return "OSError";
    case ErrorKind::FileNotFound: return "FileNotFoundError";
    case ErrorKind::IsADirectory: return "IsADirectoryError";
    case ErrorKind::Permission: return "PermissionError";
    case ErrorKind::Http: return "HTTPError";
    case ErrorKind::Url: return "URLError";
    case ErrorKind::Timeout: return "TimeoutError";
    case ErrorKind::Attribute: return "AttributeError";
    case ErrorKind::ModuleNotFound: return "ModuleNotFoundError";
    case ErrorKind::Runtime: return "RuntimeError";
  }
  // Every enumerator returns above; only a value cast from outside the enum gets here.
  return "RuntimeError";
}

}  // namespace kelvora
