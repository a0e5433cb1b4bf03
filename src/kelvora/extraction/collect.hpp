#pragma once
// The files under a target that have an extractor, for callers that start from
// a folder rather than from a detection record.
#include <optional>
#include <string>
#include <vector>

namespace kelvora::extraction {

struct CollectOptions {
  bool follow_symlinks = false;
  // Containment and ignore root; absent: the target itself.
  std::optional<std::string> root;
};

// A file target comes back alone when it resolves under the root, whatever its
// suffix. A folder is walked for files whose suffix, as written or lower-cased,
// is a dispatch suffix, that the root's ignore rules do not ignore and that
// resolve under the root. Sorted component by component.
std::vector<std::string> collect_files(const std::string& target, const CollectOptions& options = {});

}  // namespace kelvora::extraction
