#pragma once
// The Terraform extractor: one Terraform or HCL file into its top-level blocks
// and locals, scoped by the folder's name so sibling files meet, and the
// references and explicit dependencies between them.
#include <string>

#include "kelvora/extraction/records.hpp"
#include "kelvora/extractors/pattern.hpp"

namespace kelvora::extractors {

FileRecord extract_terraform(const std::string& path);

const Vocabulary& terraform_vocabulary();

// The missing-grammar text, install hint included.
extern const char* const TERRAFORM_MISSING_TEXT;

}  // namespace kelvora::extractors
