#pragma once
// The Python import-use facts read straight from a cache entry as the fast
// reader holds it, so that a hit keeps them typed with no Json in between.
#include <memory>
#include <optional>
#include <string_view>

#include "kelvora/extraction/python_use_scan.hpp"
#include "kelvora/support/record_json.hpp"

namespace kelvora::extraction {

// What PythonUseFacts::from_json gives for the element's Json.
std::optional<PythonUseFacts> python_use_facts_from(simdjson::dom::element value);

// Takes the facts member of an entry when it is of the facts' form; any other
// value goes to `extra` as Json, where keep_python_use_facts_typed meets it as
// it always has.
class PythonUseFactsRead final : public support::MemberRead {
 public:
  bool reads(std::string_view key) const override;
  bool read(std::string_view key, simdjson::dom::element value) override;
  // The facts taken, once.
  std::shared_ptr<const PythonUseFacts> take() { return std::move(facts_); }

 private:
  std::shared_ptr<const PythonUseFacts> facts_;
};

}  // namespace kelvora::extraction
