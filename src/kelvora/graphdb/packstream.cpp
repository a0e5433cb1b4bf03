/*
 * Encodes Json values to PackStream bytes and decodes them again. Writing appends to a caller's
 * string: pack picks the marker by type and size and recurses into containers, and pack_struct
 * puts a structure header before its fields. Reading moves one cursor through the buffer, with
 * byte and take checking the bounds for all other readers. After an exception the cursor stays
 * where reading stopped, so the reader cannot resume at a value boundary.
 */
#include "kelvora/graphdb/packstream.hpp"

#include <fmt/format.h>

#include <cstring>

#include "kelvora/support/errors.hpp"

namespace kelvora::graphdb {

namespace {

// Writes the low n bytes of v, highest first: 300 with n = 2 gives 01 2C. Negative integers arrive
// in two's complement, so dropping the upper bytes keeps their value once the range is checked.
void put_be(std::string& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A size with its tiny form (marker + n below 16) and its 8/16/32-bit forms.
void put_size(std::string& out, std::size_t n, std::uint8_t tiny, std::uint8_t sized8) {
  // A tiny marker of 0 means the kind has no tiny form, as with binary. A text of 5 bytes starts
  // with 85, one of 20 with D0 14, and a list of 300 items with D5 01 2C.
  if (tiny != 0 && n < 16) {
    out += static_cast<char>(tiny + n);
  } else if (n <= 0xff) {
    out += static_cast<char>(sized8), put_be(out, n, 1);
  } else if (n <= 0xffff) {
    out += static_cast<char>(sized8 + 1), put_be(out, n, 2);
  } else {
    out += static_cast<char>(sized8 + 2), put_be(out, n, 4);
  }
}

// Bounds the recursion of Unpacker::value: depths 0 to 200 are read, and 201 throws.
constexpr int MAX_DEPTH = 200;

}  // namespace

void pack(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += '\xC0';
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? '\xC3' : '\xC2';
      break;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: {
      // An unsigned value beyond the signed range has no integer form: send it as a double.
      if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        pack(out, Json(value.get<double>()));
        break;
      }
      const std::int64_t v = value.get<std::int64_t>();
      // These values are their own marker: 127 is 7F, -1 is FF and -16 is F0. The 8-bit branch
      // below is therefore reached only from -128 to -17, and 200 takes the 16-bit form C9 00 C8.
      if (v >= -16 && v <= 127) {
        out += static_cast<char>(static_cast<std::int8_t>(v));
      } else if (v >= INT8_MIN && v <= INT8_MAX) {
        out += '\xC8', put_be(out, static_cast<std::uint64_t>(v), 1);
      } else if (v >= INT16_MIN && v <= INT16_MAX) {
        out += '\xC9', put_be(out, static_cast<std::uint64_t>(v), 2);
      } else if (v >= INT32_MIN && v <= INT32_MAX) {
        out += '\xCA', put_be(out, static_cast<std::uint64_t>(v), 4);
      } else {
        out += '\xCB', put_be(out, static_cast<std::uint64_t>(v), 8);
      }
      break;
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      std::uint64_t bits;
      // Copies the bit pattern of the double, since a cast would convert the number instead.
      std::memcpy(&bits, &d, sizeof bits);
      out += '\xC1', put_be(out, bits, 8);
      break;
    }
    case Json::value_t::string: {
      const std::string& s = value.get_ref<const std::string&>();
      put_size(out, s.size(), 0x80, 0xD0);
      out += s;
      break;
    }
    case Json::value_t::binary: {
      const auto& b = value.get_binary();
      put_size(out, b.size(), 0, 0xCC);
      out.append(b.begin(), b.end());
      break;
    }
    case Json::value_t::array:
      put_size(out, value.size(), 0x90, 0xD4);
      for (const Json& item : value) pack(out, item);
      break;
    case Json::value_t::object:
      put_size(out, value.size(), 0xA0, 0xD8);
      for (const auto& [key, item] : value.items()) {
        pack(out, Json(key));
        pack(out, item);
      }
      break;
  }
}

// The field count occupies the low four bits of the marker, so there may be at most 15 fields.
// This is the way to write a structure: pack sends a map holding "$struct" as an ordinary map.
void pack_struct(std::string& out, const PackStruct& s) {
  out += static_cast<char>(0xB0 + s.fields.size());
  out += static_cast<char>(s.tag);
  for (const Json& field : s.fields) pack(out, field);
}

std::uint8_t Unpacker::byte() {
  if (pos_ >= data_.size()) throw ValueError("PackStream: truncated value");
  return static_cast<std::uint8_t>(data_[pos_++]);
}

std::uint64_t Unpacker::be(std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | byte();
  return v;
}

std::string_view Unpacker::take(std::size_t n) {
  // Compares with the bytes left instead of adding to pos_, which a huge n could overflow. The
  // subtraction cannot wrap because pos_ never passes the end.
  if (n > data_.size() - pos_) throw ValueError("PackStream: truncated value");
  const std::string_view s = data_.substr(pos_, n);
  pos_ += n;
  return s;
}

// Reads one value and leaves the bytes after it for the next call; at_end tells whether some
// remain.
Json Unpacker::value() { return value(0); }

std::size_t Unpacker::struct_header(std::uint8_t marker) {
  if (marker >= 0xB0 && marker <= 0xBF) return marker - 0xB0;
  throw ValueError(fmt::format("PackStream: expected a structure, got marker 0x{:02X}", marker));
}

PackStruct Unpacker::structure() {
  PackStruct s;
  const std::size_t n = struct_header(byte());
  s.tag = byte();
  // Fields start at depth 1, as they do for a structure met inside a value.
  for (std::size_t i = 0; i < n; ++i) s.fields.push_back(value(1));
  return s;
}

Json Unpacker::value(int depth) {
  if (depth > MAX_DEPTH) throw ValueError("PackStream: nesting too deep");
  const std::uint8_t m = byte();
  if (m <= 0x7F) return static_cast<std::int64_t>(m);
  if (m >= 0xF0) return static_cast<std::int64_t>(static_cast<std::int8_t>(m));
  const auto text = [&](std::size_t n) { return Json(std::string(take(n))); };
  // Nothing is reserved from n, so a large count in a short buffer fails at the first missing byte
  // without a large allocation.
  const auto list = [&](std::size_t n) {
    Json out = Json::array();
    for (std::size_t i = 0; i < n; ++i) out.push_back(value(depth + 1));
    return out;
  };
  const auto map = [&](std::size_t n) {
    Json out = Json::object();
    for (std::size_t i = 0; i < n; ++i) {
      // The key is read in its own statement because an assignment evaluates its right side first,
      // which would read the value before the key. A repeated key keeps its last value.
      Json key = value(depth + 1);
      if (!key.is_string()) throw ValueError("PackStream: map key is not a text");
      out[key.get<std::string>()] = value(depth + 1);
    }
    return out;
  };
  if (m >= 0x80 && m <= 0x8F) return text(m - 0x80);
  if (m >= 0x90 && m <= 0x9F) return list(m - 0x90);
  if (m >= 0xA0 && m <= 0xAF) return map(m - 0xA0);
  if (m >= 0xB0 && m <= 0xBF) {
    Json out = {{"$struct", byte()}};
    // A separate statement, so the tag byte is consumed before the fields.
    out["fields"] = list(m - 0xB0);
    return out;
  }
  switch (m) {
    case 0xC0: return nullptr;
    case 0xC1: {
      const std::uint64_t bits = be(8);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 0xC2: return false;
    case 0xC3: return true;
    // Narrowing to the signed type first restores the sign: EF becomes -17, not 239.
    case 0xC8: return static_cast<std::int64_t>(static_cast<std::int8_t>(be(1)));
    case 0xC9: return static_cast<std::int64_t>(static_cast<std::int16_t>(be(2)));
    case 0xCA: return static_cast<std::int64_t>(static_cast<std::int32_t>(be(4)));
    case 0xCB: return static_cast<std::int64_t>(be(8));
    case 0xCC: case 0xCD: case 0xCE: {
      // The marker's distance from the first of its family gives the width of the size: CC, CD and
      // CE are followed by 1, 2 and 4 bytes. Texts, lists and maps below follow the same scheme.
      const std::string_view b = take(be(std::size_t{1} << (m - 0xCC)));
      return Json::binary(std::vector<std::uint8_t>(b.begin(), b.end()));
    }
    case 0xD0: case 0xD1: case 0xD2: return text(be(std::size_t{1} << (m - 0xD0)));
    case 0xD4: case 0xD5: case 0xD6: return list(be(std::size_t{1} << (m - 0xD4)));
    case 0xD8: case 0xD9: case 0xDA: return map(be(std::size_t{1} << (m - 0xD8)));
    default: break;
  }
  throw ValueError(fmt::format("PackStream: unknown marker 0x{:02X}", m));
}

}  // namespace kelvora::graphdb
