#pragma once
// PHP type references bound by each file's namespace and "use" imports: a name
// that two namespaces define, or one that an import proves external, no longer
// falls to whichever class of the corpus happens to share its bare name.
#include <string>
#include <unordered_map>

#include "kelvora/resolution/common.hpp"
#include "kelvora/resolution/passes.hpp"

namespace kelvora::resolution {

void resolve_php_type_references_impl(const FileRecordRefs& records, const Paths& paths, RecordList& nodes,
                                      RecordList& edges);

// The qualified name a raw class reference denotes in a file of `namespace_name`
// whose use map (lower-cased key to qualified name) is `uses`. Class names never
// fall back to the global namespace.
std::string php_fqn_from_raw(const std::string& raw, const std::string& namespace_name,
                             const std::unordered_map<std::string, std::string>& uses);

}  // namespace kelvora::resolution
