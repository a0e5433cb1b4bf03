#include "kelvora/support/errors.hpp"

#include <cerrno>
#include <system_error>

namespace kelvora {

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

}  // namespace kelvora
