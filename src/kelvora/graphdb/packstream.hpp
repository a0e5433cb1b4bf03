#pragma once
// PackStream, the value encoding of the Bolt protocol: nulls, booleans, 64-bit
// integers, doubles, texts, lists, maps and tagged structures, big-endian.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/support/json.hpp"

namespace kelvora::graphdb {

// A structure: a tag byte and its fields. Messages are structures.
struct PackStruct {
  std::uint8_t tag = 0;
  std::vector<Json> fields;
};

void pack(std::string& out, const Json& value);
void pack_struct(std::string& out, const PackStruct& s);

// Reads values from a byte buffer; ValueError on truncated or unknown markers.
// A structure inside a value comes back as {"$struct": tag, "fields": [...]}.
class Unpacker {
 public:
  // `data` must outlive the reader.
  explicit Unpacker(std::string_view data) : data_(data) {}
  Json value();
  // The buffer must hold one structure at the top.
  PackStruct structure();
  bool at_end() const { return pos_ >= data_.size(); }

 private:
  std::uint8_t byte();
  std::uint64_t be(std::size_t n);
  std::string_view take(std::size_t n);
  Json value(int depth);
  std::size_t struct_header(std::uint8_t marker);

  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace kelvora::graphdb
