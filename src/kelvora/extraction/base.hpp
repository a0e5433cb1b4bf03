#pragma once
// The extractor base: what every extractor, the generic walker and the
// cross-file passes share: the id recipe, the file stem, the text of a syntax
// node and the built-in names that are never bound as calls into scanned code.
#include <tree_sitter/api.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/foundation/ids.hpp"

namespace kelvora::extraction {

// Every structural producer mints its ids here, so they all follow one recipe.
inline std::string make_id(const std::vector<std::string>& parts) { return foundation::make_id(parts); }
template <class... Parts>
std::string make_id(const Parts&... parts) {
  return foundation::make_id({std::string_view(parts)...});
}

// The path without its last suffix, in "/" form; "" when the path has no name.
// Directories stay, so same-named files in different folders get different stems.
std::string file_stem(std::string_view path);

// The bytes of a syntax node, decoded as UTF-8 with U+FFFD for each bad sequence.
std::string read_text(TSNode node, std::string_view source);

// Built-in functions and types of Python, JavaScript/TypeScript and Swift (with
// the Apple frameworks Swift code uses most): a call of one of them is never
// bound to a definition in scanned code. Sorted by byte value; compared exactly.
inline constexpr std::array<std::string_view, 148> LANGUAGE_BUILTIN_GLOBALS{
    "AbortController", "AbortSignal", "AnyObject", "Array", "BigInt", "Blob", "Bool", "Boolean", "Bundle",
    "Calendar", "CaseIterable", "Character", "Codable", "Color", "Comparable", "CustomDebugStringConvertible",
    "CustomStringConvertible", "Data", "Date", "DateFormatter", "Decimal", "Decodable", "DispatchGroup",
    "DispatchQueue", "Double", "Encodable", "Equatable", "Error", "EvalError", "File", "FileManager", "Float",
    "Font", "FormData", "Hashable", "Headers", "ISO8601DateFormatter", "Identifiable", "IndexPath", "IndexSet",
    "Int", "Int16", "Int32", "Int64", "Int8", "Intl", "JSON", "JSONDecoder", "JSONEncoder", "Locale",
    "LocalizedError", "Map", "Math", "NSAttributedString", "NSError", "NSLock", "NSObject", "NSString",
    "NotificationCenter", "Number", "NumberFormatter", "Object", "OperationQueue", "Promise", "Proxy",
    "RangeError", "RawRepresentable", "ReferenceError", "Reflect", "RegExp", "Request", "Response", "RunLoop",
    "Sendable", "Set", "String", "Symbol", "SyntaxError", "TextDecoder", "TextEncoder", "TimeZone", "TypeError",
    "UInt", "UInt16", "UInt32", "UInt64", "UInt8", "URIError", "URL", "URLComponents", "URLRequest",
    "URLSearchParams", "URLSession", "UUID", "UserDefaults", "View", "WeakMap", "WeakSet", "abs", "all", "any",
    "bool", "bytes", "callable", "console", "decodeURI", "decodeURIComponent", "delattr", "dict", "dir",
    "encodeURI", "encodeURIComponent", "enumerate", "filter", "float", "getattr", "hasattr", "hash", "id", "int",
    "isFinite", "isNaN", "isinstance", "iter", "len", "list", "map", "max", "min", "next", "open", "parseFloat",
    "parseInt", "print", "range", "repr", "reversed", "round", "set", "setattr", "sorted", "str", "sum", "super",
    "tuple", "type", "vars", "zip",
};

bool is_language_builtin_global(std::string_view name);

}  // namespace kelvora::extraction
