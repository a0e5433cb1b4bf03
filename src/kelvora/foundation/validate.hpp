#pragma once
// Schema check of an extraction record. Graph assembly reports the findings by
// their words, so the message texts are part of the interface.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/support/json.hpp"
#include "kelvora/support/record.hpp"

namespace kelvora::foundation {

// Members in code-point order.
inline constexpr std::array<std::string_view, 6> VALID_FILE_TYPES = {"code",  "concept", "document",
                                                                     "image", "paper",   "rationale"};
inline constexpr std::array<std::string_view, 3> VALID_CONFIDENCES = {"AMBIGUOUS", "EXTRACTED", "INFERRED"};
inline constexpr std::array<std::string_view, 4> REQUIRED_NODE_FIELDS = {"file_type", "id", "label",
                                                                         "source_file"};
inline constexpr std::array<std::string_view, 5> REQUIRED_EDGE_FIELDS = {"confidence", "relation", "source",
                                                                         "source_file", "target"};

// Every finding, in order; empty when the record is valid. Never changes the record.
std::vector<std::string> validate_extraction(const Json& data);

// The same findings for lists of records, the items numbered by their place;
// `unmatched_ends` false leaves out the edge ends that match no node id.
std::vector<std::string> validate_records(const std::vector<const Record*>& nodes,
                                          const std::vector<const Record*>& edges, bool unmatched_ends = true);

// Throws ValueError listing every finding of validate_extraction.
void assert_valid(const Json& data);

}  // namespace kelvora::foundation
