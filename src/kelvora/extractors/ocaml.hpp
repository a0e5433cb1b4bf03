#pragma once
// The OCaml extractor: one ".ml" or ".mli" file into its modules, module
// types, values, value specifications, types and constructors, opens and
// calls. References it cannot bind in the file point at sourceless stubs,
// which the stub rewiring later repoints.
#include <string>

#include "kelvora/extraction/records.hpp"
#include "kelvora/extractors/pattern.hpp"

namespace kelvora::extractors {

FileRecord extract_ocaml(const std::string& path);

const Vocabulary& ocaml_vocabulary();

}  // namespace kelvora::extractors
