#pragma once
// The parts of a per-file record, as lists of records: light to include where
// records are handed on without being read from text.
#include <memory>
#include <optional>
#include <vector>

#include "kelvora/support/json.hpp"
#include "kelvora/support/record.hpp"

namespace kelvora::support {

// A per-file record as extraction and its cache entries hold it: the members
// `nodes`, `edges` and `raw_calls` as lists of records (items that are not
// objects dropped; a missing list empty, raw_calls absent unless the member is
// there), every other member as a Json, in order.
using RecordPtrs = std::vector<std::shared_ptr<Record>>;
struct RecordLists {
  RecordPtrs nodes;
  RecordPtrs edges;
  std::optional<RecordPtrs> raw_calls;
  Json extra = Json::object();
};

// The parts of a Json object, its values moved; anything but an object gives empty lists.
RecordLists record_lists_from(Json&& object);

}  // namespace kelvora::support
