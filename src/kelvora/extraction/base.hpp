#pragma once
// The extractor base: what every extractor, the generic walker and the
// cross-file passes share: the id recipe, the file stem, the text of a syntax
// node and the built-in names that are never bound as calls into scanned code.
#include <tree_sitter/api.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/foundation/ids.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/record.hpp"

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

// The stem an Objective-C category file shares with its class: a last segment
// "Class+Cat" of two identifiers keeps only "Class"; any other stem is returned
// as it is. The category's ids carry it, so the driver rewrites it like a stem.
std::string objc_category_base_stem(const std::string& stem);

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

// A syntax tree nested deeper than a walk may recurse. The driver turns it
// into the error record "recursion_limit_exceeded".
class RecursionLimitExceeded : public kelvora::Error {
 public:
  RecursionLimitExceeded() : Error(ErrorKind::Runtime, "maximum recursion depth exceeded") {}
};

// Contexts that semantic_reference_edge accepts.
inline constexpr std::array<std::string_view, 7> REFERENCE_CONTEXTS{
    "attribute", "field", "generic_arg", "parameter_type", "return_type", "type", "value"};

// Nothing for nothing (null); text beginning with "L" unchanged; other text or a number: "L" + it.
Json source_location(const Json& line);
// A "references" edge; ValueError "unknown reference context: X" outside REFERENCE_CONTEXTS.
Record semantic_reference_edge(const std::string& source, const std::string& target, const std::string& context,
                               const std::string& source_file, const Json& line);
// The same with the path already pooled (intern_record_text), as a file's walk keeps it.
Record semantic_reference_edge(const std::string& source, const std::string& target, const std::string& context,
                               const std::string* source_file, const Json& line);

// An edge's common fields in their order: source, target, relation,
// confidence, source_file, source_location ("L" + line), weight; with room for
// `more` fields the caller adds (a record made to its size is never copied to fit).
Record edge_record(const std::string& source, const std::string& target, const std::string& relation,
                   const std::string& confidence, const std::string& source_file, int line, double weight,
                   std::size_t more = 0);
Record edge_record(const std::string& source, const std::string& target, const std::string& relation,
                   const std::string& confidence, const std::string* source_file, int line, double weight,
                   std::size_t more = 0);

// An edge with its context right after the relation, as local call edges and
// reference edges carry it.
Record context_first_edge(const std::string& source, const std::string& target, const std::string& relation,
                          const std::string& context, const std::string& source_file, const Json& line);
Record context_first_edge(const std::string& source, const std::string& target, const std::string& relation,
                          const std::string& context, const std::string* source_file, const Json& line);
// A sourceless stub: empty source_file and source_location.
Record stub_node_record(const std::string& id, const std::string& label);

// Go's predeclared functions: a bare call of one is never a call into scanned
// code. Read by the Go extractor and the direct-call pass. Sorted.
inline constexpr std::array<std::string_view, 18> GO_PREDECLARED_FUNCS{
    "append", "cap",  "clear", "close", "complex", "copy",  "delete",  "imag", "len",
    "make",   "max",  "min",   "new",   "panic",   "print", "println", "real", "recover",
};
bool is_go_predeclared_func(std::string_view name);

// The plain variable name of a C declarator: an identifier gives its text;
// pointer, reference and initialiser declarators are unwrapped through their
// "declarator" field, else their first identifier, pointer or reference child;
// anything else (arrays, function pointers, structured bindings) gives nothing.
std::optional<std::string> cpp_declarator_name(TSNode node, std::string_view source);

// The real path of a quoted include next to the including file, when that file
// exists; nothing for an empty include. Reads file status only.
std::optional<std::string> resolve_c_include_path(std::string_view include, std::string_view including_file);

// The bytes of a source file; on failure false and the text of the OS error.
bool read_source_bytes(const std::string& path, std::string& out, std::string& error);

}  // namespace kelvora::extraction
