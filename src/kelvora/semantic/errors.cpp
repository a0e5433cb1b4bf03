#include "kelvora/semantic/errors.hpp"

namespace kelvora::semantic {

std::string_view error_type_name(const std::exception& e) {
  if (const auto* named = dynamic_cast<const NamedTimeoutError*>(&e)) return named->type_name();
  const auto* error = dynamic_cast<const Error*>(&e);
  if (!error) return "Exception";
  switch (error->kind()) {
    case ErrorKind::Value: return "ValueError";
    case ErrorKind::OS: return "OSError";
    case ErrorKind::FileNotFound: return "FileNotFoundError";
    case ErrorKind::IsADirectory: return "IsADirectoryError";
    case ErrorKind::Permission: return "PermissionError";
    case ErrorKind::Http: return "HTTPError";
    case ErrorKind::Url: return "URLError";
    case ErrorKind::Timeout: return "TimeoutError";
    case ErrorKind::Attribute: return "AttributeError";
    case ErrorKind::ModuleNotFound: return "ImportError";
    case ErrorKind::Runtime: return "RuntimeError";
  }
  return "Exception";
}

}  // namespace kelvora::semantic
