#pragma once
// Apex classes and triggers, read line by line: triggers and the object they
// fire on, classes, interfaces, enums, methods of the current owner, method
// annotations, and the objects that queries read and the DML operations used.
#include <array>
#include <string>
#include <string_view>

#include "kelvora/extraction/records.hpp"

namespace kelvora::extractors {

using extraction::FileRecord;

FileRecord extract_apex(const std::string& path);

// Never names of declarations or methods; compared lower-cased.
inline constexpr std::array<std::string_view, 23> APEX_CONTROL_WORDS{
    "do",   "if",    "on",    "for",   "new",   "try",   "else",  "enum",   "null",    "this",    "true",     "void",
    "catch", "class", "false", "super", "throw", "while", "return", "switch", "finally", "trigger", "interface"};

}  // namespace kelvora::extractors
