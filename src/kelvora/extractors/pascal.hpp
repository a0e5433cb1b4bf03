#pragma once
// The Pascal extractor: one Pascal, Delphi or Free Pascal source into its
// module, classes with their bases, procedures and methods, used units and the
// calls between its procedures. The tree path needs the optional Pascal
// grammar; without it, or when it fails, a pattern scan gives the same record
// shape. Both bind calls through one scoped resolver; what stays unbound
// leaves as four-key raw calls with the callee lower-cased.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvora/extraction/records.hpp"
#include "kelvora/extractors/pattern.hpp"

namespace kelvora::extractors {

FileRecord extract_pascal(const std::string& path);
// The pattern path alone.
FileRecord extract_pascal_regex(const std::string& path);

const Vocabulary& pascal_vocabulary();

namespace pascal {

// One procedure with a body (or, on the pattern path, every heading).
struct ProcRecord {
  std::string id;
  std::string container;  // class id, or the module id for a free procedure
  std::string name;       // lower case, without "()"
};

// The scoped resolver: (caller id, lower-case name, inherited) to one procedure id or none.
// An inherited call looks only at the bases of the caller's class, as the language does.
using Resolver = std::function<std::optional<std::string>(const std::string&, const std::string&, bool)>;
Resolver resolve_callee_factory(const std::vector<ProcRecord>& records, const RecordList& edges,
                                const std::string& module_id);

// Comments become spaces with their line breaks kept; quoted strings stay.
std::string strip_comments(std::string_view text);

struct Sections {
  size_t interface_begin = 0, interface_end = 0;        // empty when absent
  size_t implementation_begin = 0, implementation_end = 0;
};
Sections split_sections(std::string_view text);

// The unit names of one uses list (the text between "uses" and ";").
std::vector<std::string> split_uses(std::string_view list);
// The plain identifiers of a parenthesised base list.
std::vector<std::string> split_bases(std::string_view list);
// [begin, end) of the body after `from`; begin == end when there is none.
std::pair<size_t, size_t> find_body(std::string_view text, size_t from);

bool is_keyword(std::string_view lower_name);

}  // namespace pascal

}  // namespace kelvora::extractors
