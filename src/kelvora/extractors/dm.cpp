/*
 * Turns DM asset files into records of nodes and edges: icon states from a PNG's Description text,
 * type paths from a map's dictionary, windows and elements from an interface file. Each asset
 * extractor loads the whole file, returns the failure record if that doesn't work, and otherwise
 * fills a RecordBuilder in one pass over the lines. The icon and map extractors lean on the dm
 * helpers, which find and unpack the text or split a tile's list. DM source gives a fixed error
 * record without being opened.
 */
#include "kelvora/extractors/dm.hpp"

#include <zlib.h>

#include <filesystem>
#include <map>
#include <set>

#include "kelvora/extractors/pattern.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace dm {

namespace {

// Reads four bytes, highest first: 00 00 01 02 gives 258. The caller must make sure that at + 3 is
// inside the string. The step through unsigned char keeps bytes of 0x80 and up from sign-extending
// into the higher bits.
uint32_t be32(const std::string& b, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// zlib data inflated to at most `cap` bytes; a damaged stream throws.
std::string inflate_capped(std::string_view data, size_t cap) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw ValueError("Error -2 while preparing to decompress data");
  std::string out;
  char buf[16384];
  // zlib declares next_in without const unless told otherwise, hence the cast; inflate only reads
  // from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Output grows by up to 16384 bytes a round, so memory stays within one buffer of the cap
  // however far the data would expand. Reaching the cap ends the loop without an error: a longer
  // text is cut, not refused.
  while (out.size() < cap) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      const std::string msg = z.msg ? z.msg : "invalid data";
      inflateEnd(&z);
      throw ValueError("Error " + std::to_string(rc) + " while decompressing data: " + msg);
    }
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) break;
    // Room left in the buffer with no input remaining means the stream stopped before its end
    // marker. Empty input lands here too, through Z_BUF_ERROR.
    if (rc == Z_BUF_ERROR || (z.avail_in == 0 && z.avail_out != 0)) {
      inflateEnd(&z);
      throw ValueError("Error -5 while decompressing data: incomplete or truncated stream");
    }
  }
  inflateEnd(&z);
  if (out.size() > cap) out.resize(cap);
  return out;
}

}  // namespace

// Walks the PNG chunk by chunk and stops at the first Description. A tEXt chunk holds the keyword,
// a zero byte and the plain text; zTXt has one more byte, the compression method, before its zlib
// data, hence zero + 2 there.
std::string read_dmi_description(const std::string& bytes) {
  static const std::string signature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.compare(0, 8, signature) != 0) return "";
  size_t pos = 8;
  while (bytes.size() - pos >= 8) {
    const uint64_t length = be32(bytes, pos);
    const std::string type = bytes.substr(pos + 4, 4);
    const size_t data_at = pos + 8;
    // As much as is there: a length past the end takes the rest.
    const std::string data = bytes.substr(data_at, static_cast<size_t>(std::min<uint64_t>(length, bytes.size() - data_at)));
    if (type == "tEXt" || type == "zTXt") {
      const size_t zero = data.find('\0');
      if (zero == std::string::npos) return "";
      if (data.compare(0, zero, "Description") == 0 && zero == 11) {
        if (type == "tEXt") return support::utf8_sanitize(data.substr(zero + 1));
        const std::string_view rest = zero + 2 <= data.size() ? std::string_view(data).substr(zero + 2) : "";
        return support::utf8_sanitize(inflate_capped(rest, DMI_DESCRIPTION_MAX_BYTES));
      }
    }
    // Twelve is the length, type and checksum fields, four bytes each. A 13-byte IHDR at 8 puts
    // the next chunk at 8 + 12 + 13 = 33. The sum is 64-bit so that a length near 4294967295 can't
    // wrap, and stopping at the end keeps the subtraction in the loop condition from underflowing.
    const uint64_t next = static_cast<uint64_t>(pos) + 12 + length;
    if (next >= bytes.size()) break;
    pos = static_cast<size_t>(next);
  }
  return "";
}

std::vector<std::string> split_dmm_tile(const std::string& list) {
  std::vector<std::string> parts;
  std::string current;
  // Commas split only at depth 0 and outside strings, so /obj/a{name = "x,y"},/turf/b gives two
  // parts. A stray closer leaves the depth at 0 rather than taking it below.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (in_string) {
      current.push_back(c);
      // The escaped character is copied along with its backslash, so \" doesn't end the string.
      if (c == '\\' && i + 1 < list.size()) current.push_back(list[++i]);
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '(' || c == '{' || c == '[') ++depth;
    else if ((c == ')' || c == '}' || c == ']') && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(support::strip(current));
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  parts.push_back(support::strip(current));
  // Drops the empty part after a trailing comma, or from an empty list; empty parts in the middle
  // stay.
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

// With no brace, find gives npos and substr takes the whole entry.
std::string dmm_type_path(const std::string& entry) { return support::strip(entry.substr(0, entry.find('{'))); }

}  // namespace dm

namespace {

// The size check keeps a lone quote from counting as both ends. Escapes inside the quotes are left
// as written.
std::string unquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

FileRecord extract_dm(const std::string& /*path*/) {
  return FileRecord::error_record("tree-sitter-dm not installed");
}

FileRecord extract_dmi(const std::string& path) {
  std::string bytes;
  FileRecord failure;
  if (!read_or_error_record(path, bytes, failure)) return failure;
  RecordBuilder rb(path);
  const std::string file_id = rb.add_file_node();
  const std::string text = dm::read_dmi_description(bytes);
  // Lines are counted within the Description text, not within the PNG file.
  int line = 0;
  for (const std::string& raw : support::splitlines(text)) {
    ++line;
    const std::string t = support::strip(raw);
    if (!support::starts_with(t, "state =")) continue;
    const std::string name = unquote(support::strip(t.substr(t.find('=') + 1)));
    if (name.empty()) continue;
    const std::string id = make_id(rb.stem(), "state", name);
    if (rb.add_node(id, "\"" + name + "\"", line)) rb.add_edge(file_id, id, "contains", line);
  }
  return rb.finish(false);
}

FileRecord extract_dmm(const std::string& path) {
  std::error_code ec;
  // The size is checked before the file is read into memory. If it can't be had, the read below
  // decides the outcome.
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > DMM_MAX_BYTES) return FileRecord::error_record("file too large (>50 MB)");
  std::string bytes;
  FileRecord failure;
  if (!read_or_error_record(path, bytes, failure)) return failure;
  const std::string text = support::utf8_sanitize(bytes);
  RecordBuilder rb(path);
  const std::string file_id = rb.add_file_node();
  // Matches the first grid block, such as (1,1,1) =, where the dictionary ends. Without one the
  // whole text is taken as dictionary.
  static const support::Regex grid_re("^\\s*\\(\\s*\\d+\\s*,\\s*\\d+\\s*,\\s*\\d+\\s*\\)\\s*=", support::Regex::MULTILINE);
  const auto grid = grid_re.search(text);
  const std::string dict = grid ? text.substr(0, grid->start()) : text;
  std::set<std::string> seen;
  // Depth and string state carry over line ends, so an entry spread over several lines gathers in
  // chunk until its parentheses balance. Parentheses inside strings don't count.
  int depth = 0;
  bool in_string = false;
  int entry_line = 0;
  std::string chunk;
  int line = 0;
  for (const std::string& raw : support::split(dict, "\n")) {
    ++line;
    for (size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '(') {
        if (depth == 0) entry_line = line;
        ++depth;
      } else if (c == ')') {
        --depth;
      }
    }
    chunk += raw;
    chunk += '\n';
    if (depth != 0) continue;
    const size_t open = chunk.find('(');
    const size_t close = chunk.rfind(')');
    // The outermost pair bounds the tile's list, so nested ones such as list(1,2) stay inside it.
    if (open != std::string::npos && close != std::string::npos && open < close)
      for (const std::string& part : dm::split_dmm_tile(chunk.substr(open + 1, close - open - 1))) {
        const std::string type_path = dm::dmm_type_path(part);
        if (!support::starts_with(type_path, "/")) continue;
        // The id comes from the type path alone, without the file's stem, so the same path in two
        // maps gives the same id. Only its first use in this map adds an edge.
        const std::string id = make_id(type_path);
        if (seen.insert(id).second) rb.add_edge(file_id, id, "uses", entry_line, "map");
      }
    chunk.clear();
  }
  // Unbalanced parentheses leave the rest of the dictionary unread.
  return rb.finish(false);
}

FileRecord extract_dmf(const std::string& path) {
  std::string bytes;
  FileRecord failure;
  if (!read_or_error_record(path, bytes, failure)) return failure;
  static const support::Regex window_re("^\\s*window\\s*\"([^\"]*)\"\\s*$");
  static const support::Regex elem_re("^\\s*elem\\s*\"([^\"]*)\"\\s*$");
  static const support::Regex type_re("^\\s*type\\s*=\\s*(\\S+)\\s*$");
  RecordBuilder rb(path);
  const std::string file_id = rb.add_file_node();
  // The current window and element are the parser's only context: an elem line counts once a
  // window is open, a type line once an element is.
  std::string window;
  std::string window_name;
  std::string elem;
  std::map<std::string, std::string> types;  // element id to its first control type
  int line = 0;
  for (const std::string& raw : support::splitlines(support::utf8_sanitize(bytes))) {
    ++line;
    if (auto m = window_re.match(raw)) {
      window_name = m->group(1);
      window = make_id(rb.stem(), "window", window_name);
      if (rb.add_node(window, "window \"" + m->group(1) + "\"", line)) rb.add_edge(file_id, window, "contains", line);
      // Without this, a type line ahead of the new window's first element would go to the previous
      // window's last one.
      elem.clear();
    } else if (auto e = elem_re.match(raw); e && !window.empty()) {
      // The window by its name, not its id: the id holds the stem, and a
      // second copy of it would survive the driver's stem rewrite.
      elem = make_id(rb.stem(), "elem", "window", window_name, e->group(1));
      if (rb.add_node(elem, "elem \"" + e->group(1) + "\"", line)) rb.add_edge(window, elem, "contains", line);
    } else if (auto t = type_re.match(raw); t && !elem.empty()) {
      types.emplace(elem, t->group(1));
    }
  }
  // An element's type comes on a later line than its node, so labels are completed once all lines
  // are read: elem "map1" with type = MAP becomes elem "map1" [MAP].
  FileRecord record = rb.finish(false);
  for (auto& n : record.nodes)
    if (auto it = types.find(extraction::str_field(*n, "id")); it != types.end())
      (*n)["label"] = extraction::str_field(*n, "label") + " [" + it->second + "]";
  return record;
}

}  // namespace kelvora::extractors
