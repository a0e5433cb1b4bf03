/*
 * Turns PDF, Word and Excel files into plain text or Markdown, counts words, and reads a
 * workbook's sheets, tables and header cells as a graph of nodes and edges. For Office files the
 * public functions check the archive's size caps, find parts through the relationship files, then
 * stream the big XML parts through a pull reader into callbacks that keep a stack of roles, one
 * per open element. Helpers report trouble by throwing, and the public readers turn that into an
 * empty result, so a half-read file gives no partial text. Writing a converted copy is different:
 * its failures leave as OSError. Output size is held down by a byte budget that the line
 * collectors draw on.
 */
#include "kelvora/foundation/documents.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/process.hpp"
#include "kelvora/support/quote.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::foundation {

namespace sup = kelvora::support;

namespace {

using detail::OFFICE_MAX_DECOMPRESSED_BYTES;

// Any reason a reader gives up; the public functions turn it into an empty result.
struct ReadFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A rendering may not grow past what the archive itself may inflate to: shared
// strings referenced over and over, or sparse cells far to the right, would
// otherwise turn a small workbook into an unbounded text.
constexpr std::uint64_t RENDER_MAX_BYTES = OFFICE_MAX_DECOMPRESSED_BYTES;
// Relationship, workbook and table parts are small; a larger one is refused
// rather than parsed into a tree.
constexpr std::uint64_t SMALL_PART_MAX_BYTES = 16u << 20;
// Serves both as the stack buffer in Archive::read_all and as the step by which the pull reader's
// buffer grows.
constexpr std::size_t XML_READ_CHUNK = 64 * 1024;
// Excel's grid: columns A..XFD.
constexpr int MAX_SHEET_COLUMNS = 16384;

// Follows links, and fills `st` only when it returns true, so test the result before reading any
// field.
bool stat_path(const std::string& path, struct stat& st) {
  return ::stat(detail::os_path(path).c_str(), &st) == 0;
}

// Puts seconds and nanoseconds into one number so that two times compare with a single operator; 2
// s and 5 ns give 2'000'000'005. The cast comes first so that the product is computed in 64 bits.
std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// ---------------------------------------------------------------------------
// Zip archives

struct ZipDiscard {
  // Discarding closes the archive without writing anything back, unlike zip_close, which would try
  // to save changes.
  void operator()(zip_t* z) const { zip_discard(z); }
};
// unique_ptr skips its deleter for a null pointer, so a member that failed to open needs no
// special handling.
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// One archive member being inflated. It counts the bytes that really come out, so the cap holds
// whatever size the archive declares. The zip_t is borrowed and must stay open as long as the
// stream lives.
class MemberStream {
 public:
  // A constructed stream has an open handle, because a failed open throws here; read() relies on
  // that.
  MemberStream(zip_t* z, zip_uint64_t index) : file_(zip_fopen_index(z, index, 0)) {
    if (!file_) throw ReadFailure("archive member cannot be opened");
  }
  // Returns 0 at the end of the member, and may return fewer bytes than asked for before that.
  std::size_t read(char* buf, std::size_t n) {
    zip_int64_t got = zip_fread(file_.get(), buf, n);
    // The sign has to be tested before the cast below, which would turn -1 into a huge count.
    if (got < 0) throw ReadFailure("archive member cannot be read");
    total_ += static_cast<std::uint64_t>(got);
    // Checked after the read, so at most one buffer beyond the cap is inflated, and that buffer is
    // not handed on.
    if (total_ > OFFICE_MAX_DECOMPRESSED_BYTES) throw ReadFailure("archive member too large");
    return static_cast<std::size_t>(got);
  }

 private:
  std::unique_ptr<zip_file_t, ZipFileClose> file_;
  std::uint64_t total_ = 0;
};

// Sole owner of an archive opened read-only. Streams opened from get() must be closed before it
// goes, which holds in pull_member and read_all because the stream is a local there.
class Archive {
 public:
  explicit Archive(const std::string& path) {
    int err = 0;
    zip_.reset(zip_open(detail::os_path(path).c_str(), ZIP_RDONLY, &err));
    if (!zip_) throw ReadFailure("not a readable zip archive");
  }
  zip_t* get() const { return zip_.get(); }

  // Gives the member's index within this open archive, or nothing for an empty or unknown name. An
  // exact match is tried first, so two names differing only in case stay distinguishable.
  std::optional<zip_uint64_t> locate(const std::string& name) const {
    if (name.empty()) return std::nullopt;
    zip_int64_t i = zip_name_locate(zip_.get(), name.c_str(), 0);
    // Office packages compare member names without regard to case.
    if (i < 0) i = zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_NOCASE);
    if (i < 0) return std::nullopt;
    return static_cast<zip_uint64_t>(i);
  }

  // Reads a member into memory under the caller's own cap, which may be far below the one in
  // MemberStream.
  std::string read_all(zip_uint64_t index, std::uint64_t cap) const {
    MemberStream in(zip_.get(), index);
    std::string out;
    std::array<char, XML_READ_CHUNK> buf;
    for (;;) {
      std::size_t got = in.read(buf.data(), buf.size());
      if (got == 0) break;
      // Tested before the append, so `out` does not grow past `cap` even for a moment.
      if (out.size() + got > cap) throw ReadFailure("archive part too large");
      out.append(buf.data(), got);
    }
    return out;
  }

 private:
  std::unique_ptr<zip_t, ZipDiscard> zip_;
};

// ---------------------------------------------------------------------------
// A pull reader for the parts that may be large (document body, sheets, shared
// strings): it holds one token at a time instead of a tree. No DTD is acted
// on; an unknown entity reference stays as written.

std::string local_name(std::string_view qname) {
  // "w:p" gives "p" and "p" stays "p". Prefixes are not resolved to namespaces, so elements are
  // told apart by local name alone.
  auto colon = qname.rfind(':');
  return std::string(colon == std::string_view::npos ? qname : qname.substr(colon + 1));
}

// Appends the character of a numeric reference; "#x41" and "#65" both give "A". The body must
// start with "#". A reference that names no usable character becomes U+FFFD instead of failing the
// document.
void append_char_ref(std::string& out, std::string_view body) {
  // body is "#123" or "#x7B"
  std::uint32_t cp = 0;
  bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
  // Skips "#" or "#x"; what is left may be empty, as in "&#;", and then counts as bad.
  std::string_view digits = body.substr(hex ? 2 : 1);
  bool ok = !digits.empty();
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else { ok = false; break; }
    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    // Stopping here also prevents overflow: `cp` is at most 0x10FFFF before the next step, so
    // sixteen times that plus a digit still fits 32 bits.
    if (cp > 0x10FFFF) { ok = false; break; }
  }
  // Zero and the surrogate range are not characters that XML text can hold, and UTF-8 cannot
  // encode surrogates.
  if (!ok || cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  sup::utf8_append(out, static_cast<char32_t>(cp));
}

// Entity and line-end decoding of character data or of an attribute value.
std::string xml_decode(std::string_view raw, bool attribute) {
  // Works in a single pass, so decoded output is not decoded again: "&amp;lt;" gives the four
  // characters "&lt;". In an attribute a raw line break or tab turns into a space, while one
  // written as "&#10;" stays a line break because it goes through append_char_ref.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r') {
      out += attribute ? ' ' : '\n';
      // "\r\n" counts as one line end, so its second half is skipped.
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else if (attribute && (c == '\n' || c == '\t')) {
      out += ' ';
    } else if (c == '&') {
      std::size_t semi = raw.find(';', i + 1);
      // A name of more than 11 characters, or no semicolon at all, means a stray ampersand. It is
      // kept, and the characters after it are copied as ordinary text by the next rounds.
      if (semi == std::string_view::npos || semi - i > 12) {
        out += '&';
        continue;
      }
      std::string_view ent = raw.substr(i + 1, semi - i - 1);
      if (ent == "lt") out += '<';
      else if (ent == "gt") out += '>';
      else if (ent == "amp") out += '&';
      else if (ent == "quot") out += '"';
      else if (ent == "apos") out += '\'';
      else if (!ent.empty() && ent[0] == '#') append_char_ref(out, ent);
      else out.append(raw.substr(i, semi - i + 1));
      // Lands on the semicolon; the loop's own increment then steps past it.
      i = semi;
    } else {
      out += c;
    }
  }
  return out;
}

// Just the four characters XML counts as white space. A no-break space, for instance, is text and
// is refused outside the root element.
bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Delivers Start, End and Text events, checking that tags nest properly. What name(), text() and
// attr() return is good until the next call of next(). One stretch of text may arrive as several
// Text events, split by a comment or a CDATA section, so callers must append instead of assign.
class XmlPull {
 public:
  enum Event { Start, End, Text, Eof };
  using Source = std::function<std::size_t(char*, std::size_t)>;

  // The source fills the buffer it is given and returns the byte count; 0 means the end of the
  // input and is final.
  explicit XmlPull(Source source) : source_(std::move(source)) {}

  // Moves to the next event. Malformed input throws ReadFailure, and comments, processing
  // instructions and declarations are passed over without an event.
  Event next() {
    // "<a/>" was reported as Start on the last call; its End is made up here from the stack, so
    // callers that push on Start and pop on End stay balanced.
    if (pending_end_) {
      pending_end_ = false;
      local_ = local_name(stack_.back());
      stack_.pop_back();
      return End;
    }
    // Consumed bytes are dropped only after a mebibyte has gathered, because erasing shifts the
    // whole rest. It has to happen here, between tokens: the methods below hold positions into the
    // buffer that an erase would make wrong.
    if (pos_ > (1u << 20)) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    // The byte order mark must go before the first token is looked at, or it would count as text
    // outside the root element.
    if (!bom_checked_) {
      bom_checked_ = true;
      if (available(3) && buf_.compare(pos_, 3, "\xEF\xBB\xBF") == 0) pos_ += 3;
    }
    for (;;) {
      // Running out of input is a normal end only when no element is open; empty input gives Eof
      // at once.
      if (!available(1)) {
        if (!stack_.empty()) throw ReadFailure("unexpected end of XML");
        return Eof;
      }
      if (buf_[pos_] != '<') {
        // find() may refill the buffer and move its memory, so the view is made only after the
        // search is done.
        std::size_t lt = find("<", pos_);
        std::size_t end = lt == std::string::npos ? buf_.size() : lt;
        std::string_view raw(buf_.data() + pos_, end - pos_);
        pos_ = end;
        // Between the prolog, the root and the end of the file, white space is skipped and other
        // text is an error.
        if (stack_.empty()) {
          for (char c : raw)
            if (!is_xml_space(c)) throw ReadFailure("text outside the root element");
          continue;
        }
        text_ = xml_decode(raw, false);
        return Text;
      }
      if (!available(2)) throw ReadFailure("unexpected end of XML");
      char c = buf_[pos_ + 1];
      if (c == '?') {
        // The XML declaration is skipped here too, so the encoding it names has no effect on how
        // bytes are read.
        pos_ = after("?>", pos_ + 2);
        continue;
      }
      if (c == '!') {
        if (starts_at(pos_, "<!--")) {
          // Searching from past the opening four characters keeps "<!-->" from closing itself with
          // its own dashes.
          pos_ = after("-->", pos_ + 4);
          continue;
        }
        if (starts_at(pos_, "<![CDATA[")) {
          std::size_t end = find("]]>", pos_ + 9);
          if (end == std::string::npos) throw ReadFailure("unterminated CDATA section");
          if (stack_.empty()) throw ReadFailure("CDATA outside the root element");
          std::string_view raw(buf_.data() + pos_ + 9, end - pos_ - 9);
          // CDATA has no entities to decode, so an "&" stays as it is; only line ends are brought
          // to "\n".
          text_.clear();
          for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\r') {
              text_ += '\n';
              if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
            } else {
              text_ += raw[i];
            }
          }
          pos_ = end + 3;
          return Text;
        }
        skip_declaration();
        continue;
      }
      if (c == '/') {
        std::size_t end = find(">", pos_ + 2);
        if (end == std::string::npos) throw ReadFailure("unterminated end tag");
        // Allows space before the bracket, as in "</w:p >". The prefix is part of the comparison
        // below, so "<a:p>" cannot be closed by "</b:p>".
        std::string name = sup::strip_chars(std::string_view(buf_).substr(pos_ + 2, end - pos_ - 2), " \t\r\n");
        if (stack_.empty() || stack_.back() != name) throw ReadFailure("mismatched end tag");
        pos_ = end + 1;
        local_ = local_name(name);
        stack_.pop_back();
        return End;
      }
      // Leaves the name, the attributes and the stack set for the caller before Start is returned.
      read_start_tag();
      return Start;
    }
  }

  // Local name of the element just started or ended.
  const std::string& name() const { return local_; }
  const std::string& text() const { return text_; }
  // Attribute of the element just started, by local name.
  const std::string* attr(std::string_view local) const {
    // The first attribute with that local name wins, so "r:id" answers to "id". The pointer lives
    // until the next start tag; copy the value to keep it longer.
    for (const auto& [k, v] : attrs_)
      if (k == local) return &v;
    return nullptr;
  }

 private:
  // Appends one chunk at the back of the buffer. Positions stay valid across a call, but pointers
  // and views into `buf_` may not, since the resize can move it.
  bool fill() {
    if (eof_) return false;
    std::size_t old = buf_.size();
    buf_.resize(old + XML_READ_CHUNK);
    std::size_t got = source_(buf_.data() + old, XML_READ_CHUNK);
    // Cuts off the part of the chunk that the source did not fill; otherwise zero bytes would be
    // read as markup.
    buf_.resize(old + got);
    if (got == 0) eof_ = true;
    return got > 0;
  }
  // Makes sure that `n` bytes lie ahead of the current position, reading more if needed; false
  // means the input is shorter than that.
  bool available(std::size_t n) {
    while (buf_.size() - pos_ < n)
      if (!fill()) return false;
    return true;
  }
  char at(std::size_t i) {
    while (i >= buf_.size())
      if (!fill()) throw ReadFailure("unexpected end of XML");
    return buf_[i];
  }
  // Takes an absolute position in the buffer, and says false when the input ends before the whole
  // of `s` could fit.
  bool starts_at(std::size_t i, std::string_view s) {
    while (buf_.size() < i + s.size())
      if (!fill()) return false;
    return buf_.compare(i, s.size(), s) == 0;
  }
  // Searches from an absolute position and keeps reading until the needle turns up or the input
  // ends, so the token being searched stays in memory as a whole.
  std::size_t find(std::string_view needle, std::size_t from) {
    for (;;) {
      std::size_t hit = buf_.find(needle, from);
      if (hit != std::string::npos) return hit;
      std::size_t old = buf_.size();
      if (!fill()) return std::string::npos;
      std::size_t back = needle.size() - 1;
      // The needle may straddle two chunks, so the search resumes a little before the join. With
      // "]]>" and 65536 bytes already searched it restarts at 65534. The max keeps it from going
      // back before the caller's start.
      from = std::max(from, old > back ? old - back : 0);
    }
  }
  // Position just past the needle, for markup that must be closed.
  std::size_t after(std::string_view needle, std::size_t from) {
    std::size_t hit = find(needle, from);
    if (hit == std::string::npos) throw ReadFailure("unterminated markup");
    return hit + needle.size();
  }

  // <!DOCTYPE ...> with an optional internal subset; its declarations are ignored.
  void skip_declaration() {
    if (!stack_.empty()) throw ReadFailure("declaration inside an element");
    std::size_t i = pos_ + 2;
    // A ">" inside the square brackets closes an inner declaration and not the DOCTYPE, and inside
    // quotes neither brackets nor ">" count.
    int brackets = 0;
    char quote = 0;
    for (;; ++i) {
      char c = at(i);
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        break;
      }
    }
    pos_ = i + 1;
  }

  // Scans ahead with its own index and moves `pos_` only at the end. Each at() may read more
  // input, which is why the name parts are copied out and not kept as views.
  void read_start_tag() {
    std::size_t i = pos_ + 1;
    std::size_t name_start = i;
    for (;;) {
      char c = at(i);
      if (is_xml_space(c) || c == '/' || c == '>') break;
      ++i;
    }
    if (i == name_start) throw ReadFailure("element without a name");
    std::string qname = buf_.substr(name_start, i - name_start);
    attrs_.clear();
    bool self_closing = false;
    for (;;) {
      while (is_xml_space(at(i))) ++i;
      char c = at(i);
      if (c == '/') {
        // A slash is accepted only as the start of "/>".
        if (at(i + 1) != '>') throw ReadFailure("malformed tag");
        self_closing = true;
        i += 2;
        break;
      }
      if (c == '>') {
        ++i;
        break;
      }
      std::size_t an = i;
      for (;;) {
        char d = at(i);
        if (d == '=' || is_xml_space(d) || d == '/' || d == '>') break;
        ++i;
      }
      // Catches a tag such as "<a =...>", where the attribute name would be empty.
      if (i == an) throw ReadFailure("malformed attribute");
      std::string aname = buf_.substr(an, i - an);
      while (is_xml_space(at(i))) ++i;
      if (at(i) != '=') throw ReadFailure("attribute without a value");
      ++i;
      while (is_xml_space(at(i))) ++i;
      char q = at(i);
      if (q != '"' && q != '\'') throw ReadFailure("unquoted attribute value");
      // The value runs to the same kind of quote that opened it, so the other kind, and also ">",
      // may stand inside.
      std::size_t vend = find(std::string_view(&q, 1), i + 1);
      if (vend == std::string::npos) throw ReadFailure("unterminated attribute value");
      // Kept under the local name, already decoded, so that attr() needs no further work.
      attrs_.emplace_back(local_name(aname), xml_decode(std::string_view(buf_).substr(i + 1, vend - i - 1), true));
      i = vend + 1;
    }
    pos_ = i;
    local_ = local_name(qname);
    // The stack keeps the name with its prefix, because the end tag is compared against that form.
    stack_.push_back(std::move(qname));
    // Makes the next call of next() report the matching End for a self-closing element.
    pending_end_ = self_closing;
  }

  Source source_;
  // Bytes read so far and not yet dropped; what lies before `pos_` has been consumed.
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool bom_checked_ = false;
  bool pending_end_ = false;
  // Full names of the open elements, outermost first. Empty both before the root element starts
  // and after it has ended.
  std::vector<std::string> stack_;
  std::string local_;
  std::string text_;
  std::vector<std::pair<std::string, std::string>> attrs_;
};

// Runs `handle` over every event of a member.
void pull_member(const Archive& archive, zip_uint64_t index, const std::function<void(XmlPull&, XmlPull::Event)>& handle) {
  // Must be declared before the reader, whose source refers to it. The callback sees Start, Text
  // and End, but not Eof, and a throw from it ends the reading with both objects released.
  MemberStream in(archive.get(), index);
  XmlPull xml([&in](char* buf, std::size_t n) { return in.read(buf, n); });
  for (;;) {
    XmlPull::Event ev = xml.next();
    if (ev == XmlPull::Eof) break;
    handle(xml, ev);
  }
}

// ---------------------------------------------------------------------------
// Small parts through pugixml, and the package relationships.

bool load_small_xml(const Archive& archive, const std::string& part, pugi::xml_document& doc) {
  // A missing part gives false, while an oversized or malformed one throws. Callers make use of
  // the difference: a package without relationships is fine, a workbook without its main part is
  // not.
  auto index = archive.locate(part);
  if (!index) return false;
  std::string data = archive.read_all(*index, SMALL_PART_MAX_BYTES);
  // load_buffer works on its own copy, so `data` may go away. Nodes taken from `doc` are valid
  // only while `doc` lives.
  pugi::xml_parse_result ok = doc.load_buffer(data.data(), data.size(), pugi::parse_default, pugi::encoding_auto);
  if (!ok) throw ReadFailure("malformed XML part");
  return true;
}

// The view points into the document's memory, so it must not outlive the document.
std::string_view node_local(const pugi::xml_node& n) {
  std::string_view q = n.name();
  auto colon = q.rfind(':');
  return colon == std::string_view::npos ? q : q.substr(colon + 1);
}

// Looks at direct children only. The empty node returned for no match can be used further, since
// pugixml gives empty answers on it; a workbook without "sheets" thus has no sheets and needs no
// test.
pugi::xml_node child_local(const pugi::xml_node& parent, std::string_view local) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && node_local(c) == local) return c;
  return {};
}

// Tells a missing attribute (nothing) from one that is present but empty (""), which lets callers
// use value_or for the first.
std::optional<std::string> attr_local(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view q = a.name();
    auto colon = q.rfind(':');
    if ((colon == std::string_view::npos ? q : q.substr(colon + 1)) == local) return std::string(a.value());
  }
  return std::nullopt;
}

// "xl/worksheets/../media/a.png" -> "xl/media/a.png"
std::string normalize_part(std::string_view p) {
  // Empty pieces vanish, so a leading slash is dropped and "/xl/./styles.xml" gives
  // "xl/styles.xml". A ".." with nothing left to remove is ignored, so "../../a" gives "a" and the
  // result cannot climb above the package root.
  std::vector<std::string> parts;
  for (const std::string& s : sup::split(p, "/")) {
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(s);
  }
  return sup::join(parts, "/");
}

// "xl/workbook.xml" gives "xl"; a part at the top level gives the empty string.
std::string part_folder(const std::string& part) {
  auto slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash);
}

struct Relationship {
  // The full type as written in the file. Callers compare its ending, so the part before that may
  // differ between files.
  std::string type;
  std::string target;  // part name inside the archive
};

// Relationships of `part` ("" for the package itself), by id, in file order.
std::vector<std::pair<std::string, Relationship>> read_relationships(const Archive& archive, const std::string& part) {
  // The relationships of a part sit in a "_rels" folder beside it. For "xl/worksheets/sheet1.xml"
  // the folder is 13 characters long, the name starts at 14, and the result is
  // "xl/worksheets/_rels/sheet1.xml.rels".
  std::string folder = part_folder(part);
  std::string rels = part.empty() ? "_rels/.rels"
                                  : (folder.empty() ? "" : folder + "/") + "_rels/" + part.substr(folder.empty() ? 0 : folder.size() + 1) + ".rels";
  std::vector<std::pair<std::string, Relationship>> out;
  pugi::xml_document doc;
  if (!load_small_xml(archive, rels, doc)) return out;
  pugi::xml_node root = child_local(doc, "Relationships");
  for (pugi::xml_node r = root.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || node_local(r) != "Relationship") continue;
    auto mode = attr_local(r, "TargetMode");
    // An external target, such as a web link, names something that is not a member of the archive.
    if (mode && *mode == "External") continue;
    std::string target = attr_local(r, "Target").value_or("");
    if (target.empty()) continue;
    // A leading slash counts from the package root; otherwise the target is relative to the folder
    // of the part that refers to it.
    std::string resolved = target[0] == '/' ? normalize_part(target) : normalize_part(folder + "/" + target);
    out.emplace_back(attr_local(r, "Id").value_or(""), Relationship{attr_local(r, "Type").value_or(""), resolved});
  }
  return out;
}

// The first match in file order wins. Callers pass the ending with its slash, so that the whole
// last word of the type has to match.
std::optional<std::string> rel_target_of_type(const std::vector<std::pair<std::string, Relationship>>& rels,
                                              std::string_view type_suffix) {
  for (const auto& [id, rel] : rels)
    if (sup::ends_with(rel.type, type_suffix)) return rel.target;
  return std::nullopt;
}

// The fallback is returned without looking whether it exists; callers find out when they locate or
// load it.
std::string main_part(const Archive& archive, const std::string& fallback) {
  auto target = rel_target_of_type(read_relationships(archive, ""), "/officeDocument");
  if (target && archive.locate(*target)) return *target;
  return fallback;
}

// ---------------------------------------------------------------------------
// Output with the rendering cap.

class Lines {
 public:
  // The budget is borrowed and may be shared by several collectors, so that together they stay
  // under one limit.
  explicit Lines(std::uint64_t* budget) : budget_(budget) {}
  void add(std::string_view line) {
    // One byte more than the line, for the line break that joins it to its neighbour.
    std::uint64_t cost = line.size() + 1;
    // Compared before the subtraction, which on an unsigned number would wrap round to a huge
    // budget.
    if (cost > *budget_) throw ReadFailure("rendering too large");
    *budget_ -= cost;
    // Asks for the count and not for empty text: after an empty first line the next one still
    // needs its break, so "" and "a" give "\na".
    if (count_ > 0) text_ += '\n';
    text_.append(line);
    ++count_;
  }
  std::size_t count() const { return count_; }
  // Not const, so that a renderer can move the finished text out without copying it.
  std::string& text() { return text_; }

 private:
  std::uint64_t* budget_;
  std::string text_;
  std::size_t count_ = 0;
};

// {"a", "b"} gives "| a | b |", and an empty cell keeps its place between the bars.
std::string table_line(const std::vector<std::string>& cells) {
  std::string line = "| ";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) line += " | ";
    line += cells[i];
  }
  line += " |";
  return line;
}

// Takes the number of cells in the header line above it, since Markdown expects both lines to have
// the same number of columns.
std::string separator_line(std::size_t n) {
  std::string line = "| ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) line += " | ";
    line += "---";
  }
  line += " |";
  return line;
}

// Input that is already valid passes through unchanged, so the repair costs nothing in the usual
// case.
std::string finish_text(std::string text) {
  if (!sup::is_valid_utf8(text)) return sup::utf8_sanitize(text);
  return text;
}

// ---------------------------------------------------------------------------
// Word documents

struct DocxStyle {
  // The type that holds when the style element has no type attribute.
  std::string type = "paragraph";
  std::optional<std::string> name;
};

struct DocxStyles {
  std::unordered_map<std::string, DocxStyle> by_id;
  // Id of the style for paragraphs that name none, or that name one which cannot be used.
  std::optional<std::string> default_paragraph;
};

// A missing attribute counts as off, the same as "0" or an unknown word.
bool on_off(const std::string* v) {
  if (!v) return false;
  return *v == "1" || *v == "true" || *v == "on";
}

// Keeps the names of the open elements in `path`, and tests its length as well, so that a "name"
// deeper inside a style is not taken for the style's own. Without a styles part the result is
// empty and paragraphs come out without heading or list marks.
DocxStyles read_docx_styles(const Archive& archive, const std::string& part) {
  DocxStyles styles;
  auto index = archive.locate(part);
  if (!index) return styles;
  std::vector<std::string> path;
  std::string current;
  pull_member(archive, *index, [&](XmlPull& x, XmlPull::Event ev) {
    if (ev == XmlPull::Start) {
      path.push_back(x.name());
      if (path.size() == 2 && path[0] == "styles" && path[1] == "style") {
        const std::string* id = x.attr("styleId");
        current = id ? *id : std::string();
        DocxStyle st;
        if (const std::string* t = x.attr("type")) st.type = *t;
        // The entry is made at the start tag and its name filled in when the child element comes.
        // A repeated id replaces the earlier entry whole, name included.
        styles.by_id[current] = st;
        // The last default of a type wins.
        if (st.type == "paragraph" && on_off(x.attr("default"))) styles.default_paragraph = current;
      } else if (path.size() == 3 && path[1] == "style" && path[2] == "name") {
        if (const std::string* v = x.attr("val")) styles.by_id[current].name = *v;
      }
    } else if (ev == XmlPull::End) {
      path.pop_back();
    }
  });
  return styles;
}

// Word stores its built-in names in lower case ("heading 1"); users see them capitalised.
std::string ui_style_name(const std::string& name) {
  // Built once, on first use. The lookup is exact, so names outside the list, custom styles among
  // them, come back unchanged.
  static const std::map<std::string, std::string> aliases = [] {
    std::map<std::string, std::string> m = {{"caption", "Caption"}, {"footer", "Footer"}, {"header", "Header"}};
    for (int i = 1; i <= 9; ++i) m[fmt::format("heading {}", i)] = fmt::format("Heading {}", i);
    return m;
  }();
  auto it = aliases.find(name);
  return it == aliases.end() ? name : it->second;
}

// An unknown id, or the id of a character or table style, falls back to the default paragraph
// style. With no default or no name the result is "", which matches none of the prefixes that
// render_docx tests.
std::string paragraph_style_name(const DocxStyles& styles, const std::optional<std::string>& id) {
  const DocxStyle* st = nullptr;
  if (id) {
    auto it = styles.by_id.find(*id);
    if (it != styles.by_id.end() && it->second.type == "paragraph") st = &it->second;
  }
  if (!st && styles.default_paragraph) {
    auto it = styles.by_id.find(*styles.default_paragraph);
    if (it != styles.by_id.end()) st = &it->second;
  }
  return st && st->name ? ui_style_name(*st->name) : std::string();
}

// What an open element means, given its parent. Other works as a sink: whatever opens below it is
// Other as well, so a table nested in a cell, or a text box inside a run, adds nothing.
enum class DocRole : std::uint8_t { Other, Document, Body, BodyP, Tbl, Tr, Tc, TcP, PPr, Run, RunText, RunGroup };

// Inline wrappers whose runs are part of the paragraph's visible text
// (deleted and moved-away text is not).
bool is_run_group(const std::string& n) {
  return n == "hyperlink" || n == "ins" || n == "moveTo" || n == "smartTag" || n == "customXml" ||
         n == "fldSimple" || n == "sdt" || n == "sdtContent";
}

// Walks the body once and collects paragraphs and tables separately, so the tables follow after
// all the paragraphs and not at their place in the document.
std::string render_docx(const std::string& path) {
  Archive archive(path);
  std::string doc_part = main_part(archive, "word/document.xml");
  auto doc_index = archive.locate(doc_part);
  if (!doc_index) throw ReadFailure("no document part");
  auto doc_rels = read_relationships(archive, doc_part);
  std::string styles_part = rel_target_of_type(doc_rels, "/styles").value_or("word/styles.xml");
  DocxStyles styles = read_docx_styles(archive, styles_part);

  std::uint64_t budget = RENDER_MAX_BYTES;
  // Both draw on one budget, so the cap applies to their sum.
  Lines paragraphs(&budget), tables(&budget);
  std::vector<DocRole> roles;
  std::string para_text;
  std::optional<std::string> para_style;
  std::vector<std::string> cell_paragraphs, row_cells;
  std::size_t table_rows = 0;

  pull_member(archive, *doc_index, [&](XmlPull& x, XmlPull::Event ev) {
    if (ev == XmlPull::Text) {
      if (!roles.empty() && roles.back() == DocRole::RunText) {
        // A paragraph is charged to the budget only when it ends, so the growing text is held
        // against what is left here.
        if (para_text.size() + x.text().size() > budget) throw ReadFailure("rendering too large");
        para_text += x.text();
      }
      return;
    }
    if (ev == XmlPull::End) {
      // There is a role to pop, because the reader reports an End only for an element whose Start
      // it has reported.
      DocRole role = roles.back();
      roles.pop_back();
      switch (role) {
        case DocRole::BodyP: {
          std::string text = sup::strip(para_text);
          // A blank body paragraph becomes an empty line, which keeps the spacing of the source.
          if (text.empty()) {
            paragraphs.add("");
            break;
          }
          std::string style = paragraph_style_name(styles, para_style);
          // These are prefix tests, so "List Bullet" and "List Number" both give a dash item.
          // Names that match none of them, "Heading 4" for example, are written as plain text.
          if (sup::starts_with(style, "Heading 1")) paragraphs.add("# " + text);
          else if (sup::starts_with(style, "Heading 2")) paragraphs.add("## " + text);
          else if (sup::starts_with(style, "Heading 3")) paragraphs.add("### " + text);
          else if (sup::starts_with(style, "List")) paragraphs.add("- " + text);
          else paragraphs.add(text);
          break;
        }
        case DocRole::TcP:
          // Kept unstripped; the cell is stripped as a whole once its paragraphs are joined.
          cell_paragraphs.push_back(std::move(para_text));
          para_text.clear();
          break;
        case DocRole::Tc:
          row_cells.push_back(sup::strip(sup::join(cell_paragraphs, "\n")));
          break;
        case DocRole::Tr:
          tables.add(table_line(row_cells));
          // The first row of a table serves as its header, and the separator takes its width from
          // that row's cells.
          if (table_rows++ == 0) tables.add(separator_line(row_cells.size()));
          break;
        default:
          break;
      }
      return;
    }
    // Start
    DocRole parent = roles.empty() ? DocRole::Other : roles.back();
    const std::string& n = x.name();
    DocRole role = DocRole::Other;
    if (roles.empty()) {
      if (n == "document") role = DocRole::Document;
    } else {
      switch (parent) {
        case DocRole::Document:
          if (n == "body") role = DocRole::Body;
          break;
        case DocRole::Body:
          if (n == "p") role = DocRole::BodyP;
          else if (n == "tbl") role = DocRole::Tbl;
          break;
        case DocRole::Tbl:
          if (n == "tr") role = DocRole::Tr;
          break;
        case DocRole::Tr:
          if (n == "tc") role = DocRole::Tc;
          break;
        case DocRole::Tc:
          if (n == "p") role = DocRole::TcP;
          break;
        case DocRole::BodyP:
        case DocRole::TcP:
          if (n == "pPr") role = DocRole::PPr;
          else if (n == "r") role = DocRole::Run;
          else if (is_run_group(n)) role = DocRole::RunGroup;
          break;
        case DocRole::RunGroup:
          if (n == "r") role = DocRole::Run;
          else if (is_run_group(n)) role = DocRole::RunGroup;
          break;
        case DocRole::PPr:
          // Only the style id is taken. The element itself keeps the role Other, and a pStyle
          // elsewhere than directly under pPr is not looked at.
          if (n == "pStyle") {
            const std::string* v = x.attr("val");
            para_style = v ? std::optional<std::string>(*v) : std::nullopt;
          }
          break;
        case DocRole::Run:
          if (n == "t") {
            role = DocRole::RunText;
          } else if (n == "tab" || n == "ptab") {
            // Reached only directly inside a run. The "tab" elements that define tab stops in pPr
            // sit below an Other and add nothing.
            para_text += '\t';
          } else if (n == "br") {
            const std::string* t = x.attr("type");
            // A break without a type is a line break; page and column breaks leave no mark in the
            // text.
            if (!t || *t == "textWrapping") para_text += '\n';
          } else if (n == "cr") {
            para_text += '\n';
          } else if (n == "noBreakHyphen") {
            para_text += '-';
          }
          break;
        default:
          break;
      }
    }
    // Clears the collectors when a paragraph, table, row or cell opens. That cannot wipe an outer
    // one that is still open, because these roles do not nest within themselves.
    switch (role) {
      case DocRole::BodyP:
      case DocRole::TcP:
        para_text.clear();
        para_style.reset();
        break;
      case DocRole::Tbl:
        table_rows = 0;
        break;
      case DocRole::Tr:
        row_cells.clear();
        break;
      case DocRole::Tc:
        cell_paragraphs.clear();
        break;
      default:
        break;
    }
    roles.push_back(role);
  });

  // Line counts are tested and not the text, since a paragraph part made of blank lines still
  // counts.
  if (paragraphs.count() && tables.count()) return paragraphs.text() + "\n" + tables.text();
  return paragraphs.count() ? std::move(paragraphs.text()) : std::move(tables.text());
}

// ---------------------------------------------------------------------------
// Workbooks

// Shared strings in one buffer: a table of millions of short strings costs
// four bytes of bookkeeping each.
class SharedStrings {
 public:
  // Appends the text and records where it ends. Pushing "ab", "" and "c" gives the buffer "abc"
  // and the ends 2, 2, 3. The limit keeps the ends within 32 bits.
  void push(std::string_view s) {
    if (data_.size() + s.size() > UINT32_MAX) throw ReadFailure("shared strings too large");
    data_.append(s);
    ends_.push_back(static_cast<std::uint32_t>(data_.size()));
  }
  std::size_t size() const { return ends_.size(); }
  // Needs i < size(), which cell_value checks. For the example ends 2, 2, 3, index 1 gives an
  // empty view and index 2 the one byte at 2. The next push may make the view invalid.
  std::string_view at(std::size_t i) const {
    std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(data_).substr(begin, ends_[i] - begin);
  }

 private:
  std::string data_;
  std::vector<std::uint32_t> ends_;
};

// "_x000D_" escapes of characters XML cannot carry.
std::string unescape_ooxml(std::string_view s) {
  // Most strings hold no escape and leave here. Otherwise one pass is made, so the escaped
  // underscore in "_x005F_x000D_" yields the literal text "_x000D_" and not a carriage return.
  if (s.find("_x") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The escape is seven characters long; the length test makes sure that the closing underscore
    // at i + 6 exists.
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      std::uint32_t cp = 0;
      bool ok = true;
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        char c = s[k];
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) {
          ok = false;
          break;
        }
        cp = cp * 16 + static_cast<std::uint32_t>(d);
      }
      if (ok) {
        // Half of a surrogate pair cannot be written as UTF-8, so it is replaced.
        sup::utf8_append(out, (cp >= 0xD800 && cp <= 0xDFFF) ? char32_t(0xFFFD) : static_cast<char32_t>(cp));
        // Six here and one from the loop step over the whole escape.
        i += 6;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct SheetRef {
  std::string name;
  std::string part;
  // A chart sheet has no cells: rendering leaves it out, while the structure lists it as a sheet
  // without columns.
  bool chart = false;
};

// What is needed to read cells, loaded before any sheet. The sheets themselves are streamed from
// the archive later.
struct Workbook {
  std::vector<SheetRef> sheets;
  bool date1904 = false;
  SharedStrings strings;
  std::vector<char> xf_is_date;  // by cell-format index
};

// Applies only to an id for which the workbook brings no format code of its own.
bool is_builtin_date_format(long id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

// The whole text must be a decimal number once trimmed. Junk after the digits, a leading plus or a
// number out of range gives the fallback.
long parse_long(const std::string* s, long fallback) {
  if (!s) return fallback;
  std::string t = sup::strip_chars(*s, " \t\r\n");
  long v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return fallback;
  return v;
}

// Format codes and cell formats are collected first and matched after the read, so their order in
// the file does not matter.
void read_xlsx_styles(const Archive& archive, const std::string& part, Workbook& wb) {
  auto index = archive.locate(part);
  if (!index) return;
  std::unordered_map<long, std::string> custom;
  std::vector<long> xf_formats;
  std::vector<std::string> path;
  pull_member(archive, *index, [&](XmlPull& x, XmlPull::Event ev) {
    if (ev == XmlPull::Start) {
      path.push_back(x.name());
      if (path.size() == 3 && path[1] == "numFmts" && path[2] == "numFmt") {
        long id = parse_long(x.attr("numFmtId"), -1);
        const std::string* code = x.attr("formatCode");
        if (id >= 0 && code) custom[id] = *code;
      } else if (path.size() == 3 && path[1] == "cellXfs" && path[2] == "xf") {
        // One entry per xf under cellXfs, even without an id, since cells refer to these by
        // position. The xf elements under cellStyleXfs form another list and would shift the
        // index.
        xf_formats.push_back(parse_long(x.attr("numFmtId"), 0));
      }
    } else if (ev == XmlPull::End) {
      path.pop_back();
    }
  });
  wb.xf_is_date.reserve(xf_formats.size());
  for (long id : xf_formats) {
    auto it = custom.find(id);
    // A code from the workbook takes precedence over the built-in meaning of the same id.
    bool date = it != custom.end() ? detail::is_date_format_code(it->second) : is_builtin_date_format(id);
    wb.xf_is_date.push_back(date ? 1 : 0);
  }
}

// One string is pushed per "si", empty ones included, because cells point to them by position.
void read_shared_strings(const Archive& archive, const std::string& part, SharedStrings& out) {
  auto index = archive.locate(part);
  if (!index) return;
  // 0 other, 1 sst, 2 si, 3 rich run, 4 text
  std::vector<int> roles;
  std::string current;
  pull_member(archive, *index, [&](XmlPull& x, XmlPull::Event ev) {
    if (ev == XmlPull::Text) {
      // A string may be split over several runs, which are appended here. Phonetic hints sit below
      // an element with role 0 and stay out.
      if (!roles.empty() && roles.back() == 4) current += x.text();
      return;
    }
    if (ev == XmlPull::End) {
      // Escapes are resolved once the runs are joined, on the complete string.
      if (roles.back() == 2) out.push(unescape_ooxml(current));
      roles.pop_back();
      return;
    }
    int parent = roles.empty() ? -1 : roles.back();
    const std::string& n = x.name();
    int role = 0;
    if (parent == -1 && n == "sst") role = 1;
    else if (parent == 1 && n == "si") role = 2;
    else if (parent == 2 && n == "t") role = 4;
    else if (parent == 2 && n == "r") role = 3;
    else if (parent == 3 && n == "t") role = 4;
    if (role == 2) current.clear();
    roles.push_back(role);
  });
}

// Reads the sheet list, then styles and shared strings. Missing style or string parts leave those
// tables empty, but a missing workbook part is a failure.
Workbook load_workbook(const Archive& archive) {
  Workbook wb;
  std::string wb_part = main_part(archive, "xl/workbook.xml");
  pugi::xml_document doc;
  if (!load_small_xml(archive, wb_part, doc)) throw ReadFailure("no workbook part");
  pugi::xml_node root = child_local(doc, "workbook");
  if (!root) throw ReadFailure("no workbook element");
  if (pugi::xml_node pr = child_local(root, "workbookPr")) {
    auto d = attr_local(pr, "date1904");
    wb.date1904 = d && (*d == "1" || *d == "true");
  }
  auto rels = read_relationships(archive, wb_part);
  std::unordered_map<std::string, Relationship> by_id;
  // emplace keeps the first relationship when an id occurs twice.
  for (const auto& [id, rel] : rels) by_id.emplace(id, rel);
  for (pugi::xml_node s = child_local(root, "sheets").first_child(); s; s = s.next_sibling()) {
    if (s.type() != pugi::node_element || node_local(s) != "sheet") continue;
    // Matches the prefixed relationship id; "sheetId" has a different local name and is not mixed
    // up with it.
    auto rid = attr_local(s, "id");
    if (!rid) continue;
    auto it = by_id.find(*rid);
    // A sheet whose part cannot be found is left out, so a position in `wb.sheets` need not be the
    // tab's position in the workbook.
    if (it == by_id.end() || !archive.locate(it->second.target)) continue;
    wb.sheets.push_back({attr_local(s, "name").value_or(""), it->second.target,
                         sup::ends_with(it->second.type, "/chartsheet")});
  }
  read_xlsx_styles(archive, rel_target_of_type(rels, "/styles").value_or("xl/styles.xml"), wb);
  read_shared_strings(archive, rel_target_of_type(rels, "/sharedStrings").value_or("xl/sharedStrings.xml"),
                      wb.strings);
  return wb;
}

struct CellValue {
  // False for a cell without a value, and also for one that points outside the shared strings.
  bool present = false;
  std::string text;
  bool falsy = true;  // empty text, zero or false: skipped as a header
  // Looser than `present`: a cell holding only white space is blank as well.
  bool blank() const { return !present || sup::strip(text).empty(); }
};

std::string trim_ascii(std::string_view s) { return sup::strip_chars(s, " \t\r\n"); }

// Works on the text, so long digit strings cannot overflow. "+007" gives "7", "-0" gives "0", and
// a lone sign or an empty string gives nothing.
std::optional<std::string> normalize_integer(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  while (i + 1 < s.size() && s[i] == '0') ++i;
  std::string digits(s.substr(i));
  if (digits == "0") return digits;
  return negative ? "-" + digits : digits;
}

// from_chars does not take a leading plus, so one is removed, and "++1" is refused. The whole text
// must be used up, and a value out of range such as "1e999" gives nothing.
std::optional<double> parse_double(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return sup::format_double(v);
}

// A cell's value as the sheet caches it (formulas give their last result).
CellValue cell_value(const Workbook& wb, const std::string& type, long style, bool has_v, const std::string& v,
                     bool has_inline, const std::string& inline_text) {
  // `type` is the cell's "t" attribute. Inline strings come from the "is" element, all other types
  // from "v"; a cell lacking its source element comes back as not present.
  CellValue out;
  if (type == "inlineStr") {
    if (!has_inline) return out;
    out.present = true;
    out.text = unescape_ooxml(inline_text);
    out.falsy = out.text.empty();
    return out;
  }
  if (!has_v) return out;
  out.present = true;
  if (type == "s") {
    auto idx = normalize_integer(trim_ascii(v));
    std::size_t i = 0;
    // Evaluated left to right: at most 12 digits reach stoull, so it cannot overflow, and only
    // then is the index compared with the table's size.
    if (!idx || (*idx)[0] == '-' || idx->size() > 12 || (i = std::stoull(*idx)) >= wb.strings.size()) {
      out.present = false;
      return out;
    }
    out.text = std::string(wb.strings.at(i));
  } else if (type == "str" || type == "e") {
    out.text = v;
  } else if (type == "b") {
    auto n = normalize_integer(trim_ascii(v));
    // Text that is no number is kept as it stands; otherwise 0 gives "False" and other numbers
    // give "True".
    if (!n) {
      out.text = v;
    } else {
      bool truth = *n != "0";
      out.text = truth ? "True" : "False";
      out.falsy = !truth;
      return out;
    }
  } else if (type == "d") {
    // ISO 8601 text: "2024-01-02T03:04:05" or a date or time alone.
    std::string t = trim_ascii(v);
    // "2024-01-02T03:04:05.5Z" splits at the T and loses ".5Z", giving "2024-01-02 03:04:05".
    // "12:30" alone becomes "12:30:00", and a date alone gets " 00:00:00".
    std::string date, time;
    auto tpos = t.find('T');
    if (tpos != std::string::npos) {
      date = t.substr(0, tpos);
      time = t.substr(tpos + 1);
    } else if (t.find(':') != std::string::npos) {
      time = t;
    } else {
      date = t;
    }
    // Fractions and the zone are cut off; the time is not shifted to another zone.
    auto cut = time.find_first_of(".Z+-");
    if (cut != std::string::npos) time = time.substr(0, cut);
    if (time.size() == 5) time += ":00";
    if (!date.empty() && time.empty()) time = "00:00:00";
    out.text = date.empty() ? time : date + " " + time;
    out.falsy = false;
    return out;
  } else {
    std::string t = trim_ascii(v);
    // A style number outside the table is no date, so the cell is shown as a plain number.
    bool is_date = style >= 0 && static_cast<std::size_t>(style) < wb.xf_is_date.size() && wb.xf_is_date[style];
    // A number with a point or an exponent is a floating value, else an integer.
    std::optional<double> number;
    std::optional<std::string> integer;
    // If neither form can be read, both stay empty and the cell falls through to its raw text
    // below.
    if (t.find_first_of(".eE") != std::string::npos) number = parse_double(t);
    else if ((integer = normalize_integer(t))) number = parse_double(*integer);
    if (number && is_date) {
      // Comes before the integer case, because a whole serial is a date as well. Such a cell is
      // not falsy, even for serial 0.
      out.text = detail::excel_serial_to_text(*number, wb.date1904);
      out.falsy = false;
      return out;
    }
    if (integer) {
      out.text = *integer;
      out.falsy = *integer == "0";
      return out;
    }
    if (number) {
      out.text = float_text(*number);
      out.falsy = *number == 0;
      return out;
    }
    out.text = v;
  }
  // Shared end of the branches that only set a text: shared strings, formula strings, errors and
  // unreadable values.
  out.falsy = out.text.empty();
  return out;
}

// Column number of a cell reference ("AB12" -> 28), 0 when it has no letters.
int column_of(std::string_view ref) {
  // Counts in base 26 with digits from A = 1 to Z = 26. More than three letters give -1, but three
  // may still lie beyond the grid ("ZZZ" is 18278), so callers compare with MAX_SHEET_COLUMNS.
  int col = 0;
  std::size_t i = 0;
  if (i < ref.size() && ref[i] == '$') ++i;
  std::size_t letters = 0;
  for (; i < ref.size(); ++i) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    if (++letters > 3) return -1;
    col = col * 26 + (c - 'A' + 1);
  }
  return col;
}

// Rows of a worksheet as dense cell lists (index 0 is column A).
using RowHandler = std::function<void(long row, const std::vector<CellValue>& cells, int width)>;

// Calls `on_row` at the end of each row element, in file order; rows missing from the file are not
// reported. The cell list is reused between calls, so a handler must copy what it keeps and read
// no further than `width`. If asked, it also collects the table ids the sheet lists.
void stream_sheet(const Archive& archive, const Workbook& wb, const std::string& part, const RowHandler& on_row,
                  std::vector<std::string>* table_part_ids = nullptr) {
  auto index = archive.locate(part);
  if (!index) throw ReadFailure("missing sheet part");
  enum Role { Other, Worksheet, SheetData, Row, Cell, V, Is, IsT, IsR, TableParts };
  std::vector<Role> roles;
  std::vector<CellValue> cells;
  // Entries of `cells` at or beyond `width` are in their default state; the row start below
  // restores that for the part last used.
  int width = 0;
  long row_number = 0;
  int col = 0;
  // current cell
  std::string type, v, inline_text;
  long style = 0;
  bool has_v = false, has_inline = false;
  int cell_col = 0;

  pull_member(archive, *index, [&](XmlPull& x, XmlPull::Event ev) {
    if (ev == XmlPull::Text) {
      Role r = roles.empty() ? Other : roles.back();
      if (r == V) v += x.text();
      else if (r == IsT) inline_text += x.text();
      return;
    }
    if (ev == XmlPull::End) {
      Role r = roles.back();
      roles.pop_back();
      // Drops cells with an unusable reference or beyond the last column, so a far-off reference
      // cannot make the list grow without bound.
      if (r == Cell && cell_col >= 1 && cell_col <= MAX_SHEET_COLUMNS) {
        // Columns that the file skips stay as default cells, so a row with only A and C has an
        // absent B.
        if (cell_col > width) {
          if (static_cast<int>(cells.size()) < cell_col) cells.resize(cell_col);
          width = cell_col;
        }
        cells[cell_col - 1] = cell_value(wb, type, style, has_v, v, has_inline, inline_text);
      } else if (r == Row) {
        on_row(row_number, cells, width);
      }
      return;
    }
    Role parent = roles.empty() ? Other : roles.back();
    const std::string& n = x.name();
    Role role = Other;
    if (roles.empty()) {
      if (n == "worksheet") role = Worksheet;
    } else if (parent == Worksheet) {
      if (n == "sheetData") role = SheetData;
      else if (n == "tableParts") role = TableParts;
    } else if (parent == TableParts) {
      // The id is a key into the sheet's relationships, not the number of the table.
      if (n == "tablePart" && table_part_ids)
        if (const std::string* id = x.attr("id")) table_part_ids->push_back(*id);
    } else if (parent == SheetData) {
      if (n == "row") {
        role = Row;
        long r = parse_long(x.attr("r"), -1);
        // A row without a usable number follows the one before it, and the first such row is row
        // 1.
        row_number = r >= 1 ? r : row_number + 1;
        for (int i = 0; i < width; ++i) cells[i] = CellValue{};
        width = 0;
        col = 0;
      }
    } else if (parent == Row) {
      if (n == "c") {
        role = Cell;
        const std::string* ref = x.attr("r");
        int c = ref ? column_of(*ref) : 0;
        // Without a reference the cell goes right of the previous one: after C it is column 4. The
        // value -1 marks a bad reference, which is dropped at the end tag and does not move `col`.
        cell_col = c > 0 ? c : (c == 0 ? col + 1 : -1);
        if (cell_col > 0) col = cell_col;
        const std::string* t = x.attr("t");
        // "n" stands in for a missing type and reaches the number branch of cell_value.
        type = t ? *t : "n";
        style = parse_long(x.attr("s"), 0);
        v.clear();
        inline_text.clear();
        has_v = has_inline = false;
      }
    } else if (parent == Cell) {
      if (n == "v") {
        role = V;
        // Set by the tag and not by its text, so an empty "v" element still counts as a value.
        has_v = true;
      } else if (n == "is") {
        role = Is;
        has_inline = true;
      }
    } else if (parent == Is) {
      if (n == "t") role = IsT;
      else if (n == "r") role = IsR;
    } else if (parent == IsR) {
      if (n == "t") role = IsT;
    }
    roles.push_back(role);
  });
}

// Streams each sheet twice: once for its width, then to write it. A row must be padded to the
// widest one, which is known only after the whole sheet has been read.
std::string render_xlsx(const std::string& path) {
  Archive archive(path);
  Workbook wb = load_workbook(archive);
  std::uint64_t budget = RENDER_MAX_BYTES;
  Lines lines(&budget);
  for (const SheetRef& sheet : wb.sheets) {
    if (sheet.chart) continue;
    // First pass: the sheet's width, so that every row has as many cells.
    int sheet_width = 0;
    stream_sheet(archive, wb, sheet.part, [&](long, const std::vector<CellValue>& cells, int width) {
      // Scans from the right and only beyond the width found so far. Trailing cells that carry
      // formatting but no text do not widen the table.
      for (int i = width; i > sheet_width; --i)
        if (!cells[i - 1].blank()) {
          sheet_width = i;
          break;
        }
    });
    // A sheet without text gets no heading either.
    if (sheet_width == 0) continue;
    lines.add("## Sheet: " + sheet.name);
    bool header = true;
    std::vector<std::string> texts;
    stream_sheet(archive, wb, sheet.part, [&](long, const std::vector<CellValue>& cells, int width) {
      bool keep = false;
      for (int i = 0; i < width && !keep; ++i) keep = !cells[i].blank();
      if (!keep) return;
      // Pads with empty cells: with a sheet width of 3, a row holding just "x" becomes "| x |  |
      // |".
      texts.assign(sheet_width, std::string());
      // A row can be wider than the sheet's width when its last cells are blank; those are cut off
      // here.
      for (int i = 0; i < std::min(width, sheet_width); ++i)
        if (cells[i].present) texts[i] = cells[i].text;
      lines.add(table_line(texts));
      // The first row that is kept becomes the header, whichever row number it has.
      if (header) {
        lines.add(separator_line(texts.size()));
        header = false;
      }
    });
  }
  return std::move(lines.text());
}

// ---------------------------------------------------------------------------
// Workbook structure

std::string structure_id(const std::vector<std::string>& parts) {
  // {"My File", "Sheet 1"} gives "my_file_sheet_1". Different labels can end in the same id, as "a
  // b" and "a_b" do. Underscores are stripped before the replacement, so one made from a leading
  // space stays.
  std::vector<std::string> lowered;
  lowered.reserve(parts.size());
  for (const auto& p : parts) lowered.push_back(sup::to_lower(p));
  std::string stripped = sup::strip_chars(sup::join(lowered, "_"), "_");
  std::string out;
  // Goes by code point and not by byte, so "é" turns into one underscore and not two.
  for (char32_t cp : sup::utf8_decode(stripped))
    out += ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_') ? static_cast<char>(cp) : '_';
  return out;
}

std::string stem_for_ids(const std::string& path) {
  std::string out;
  for (char32_t cp : sup::utf8_decode(sup::to_lower(sup::path_stem(path))))
    out += ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) ? static_cast<char>(cp) : '_';
  return out;
}

// One-based and inclusive at both ends.
struct Range {
  int min_col, min_row, max_col, max_row;
};

// Reads "$B$3" as column 2, row 3; the dollar signs are optional. On false the outputs may already
// have been changed, so they must not be used.
bool parse_cell_ref(std::string_view ref, int& col, long& row) {
  std::size_t i = 0;
  if (i < ref.size() && ref[i] == '$') ++i;
  std::size_t letters_start = i;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) ++i;
  col = column_of(ref.substr(letters_start, i - letters_start));
  if (col <= 0 || col > MAX_SHEET_COLUMNS) return false;
  if (i < ref.size() && ref[i] == '$') ++i;
  std::string_view digits = ref.substr(i);
  // Seven digits are enough for the last row, 1048576, and keep the sum below from overflowing.
  if (digits.empty() || digits.size() > 7) return false;
  row = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    row = row * 10 + (c - '0');
  }
  return row >= 1 && row <= 1048576;
}

// "A1:C10" gives columns 1 to 3 and rows 1 to 10, and a single cell serves as both corners. If
// either corner lacks a row or a column, as in "A:C", there is no range.
std::optional<Range> parse_range(std::string_view ref) {
  std::string r = trim_ascii(ref);
  auto colon = r.find(':');
  std::string a = colon == std::string::npos ? r : r.substr(0, colon);
  std::string b = colon == std::string::npos ? r : r.substr(colon + 1);
  Range out{};
  long r1 = 0, r2 = 0;
  if (!parse_cell_ref(a, out.min_col, r1) || !parse_cell_ref(b, out.max_col, r2)) return std::nullopt;
  out.min_row = static_cast<int>(r1);
  out.max_row = static_cast<int>(r2);
  return out;
}

struct TableDef {
  std::string name;
  // Absent when the reference could not be read; the table then still gets a node, but no columns.
  std::optional<Range> range;
};

Json structure_node(const std::string& id, const std::string& label, const std::string& path) {
  Json n = Json::object();
  n["id"] = id;
  n["label"] = label;
  n["file_type"] = "document";
  n["source_file"] = path;
  n["source_location"] = nullptr;
  return n;
}

Json structure_edge(const std::string& source, const std::string& target, const std::string& path) {
  Json e = Json::object();
  e["source"] = source;
  e["target"] = target;
  e["relation"] = "contains";
  e["confidence"] = "EXTRACTED";
  e["source_file"] = path;
  e["source_location"] = nullptr;
  e["weight"] = 1.0;
  return e;
}

// Builds a tree of "contains" edges: file to sheets, sheet to tables, table to header cells. A
// sheet without tables is linked straight to the values in its first row.
Json extract_structure(const std::string& path) {
  Archive archive(path);
  Workbook wb = load_workbook(archive);
  // The cleaned form goes into the output; the raw path is what opens the file.
  std::string text_path = sup::utf8_sanitize(path);
  std::string stem = stem_for_ids(path);

  struct SheetInfo {
    std::vector<TableDef> tables;
    std::map<long, std::vector<std::pair<int, CellValue>>> rows;  // only the rows asked for
  };
  // Load everything first, as a full read would: a damaged sheet or table part
  // leaves the whole structure empty.
  std::vector<SheetInfo> infos(wb.sheets.size());
  for (std::size_t s = 0; s < wb.sheets.size(); ++s) {
    const SheetRef& sheet = wb.sheets[s];
    if (sheet.chart) continue;
    std::unordered_map<std::string, TableDef> defs;
    // Row 1 serves sheets without tables; the top row of each table is added below. Other rows are
    // not kept in memory.
    std::set<long> wanted = {1};
    // Tables are read before the sheet is streamed, because the wanted rows must be known while
    // the rows pass by.
    for (const auto& [id, rel] : read_relationships(archive, sheet.part)) {
      if (!sup::ends_with(rel.type, "/table")) continue;
      pugi::xml_document doc;
      if (!load_small_xml(archive, rel.target, doc)) continue;
      pugi::xml_node t = child_local(doc, "table");
      if (!t) throw ReadFailure("malformed table part");
      TableDef def;
      // Falls back from "name" to "displayName", and then to an empty label.
      def.name = attr_local(t, "name").value_or(attr_local(t, "displayName").value_or(""));
      def.range = parse_range(attr_local(t, "ref").value_or(""));
      if (def.range) wanted.insert(def.range->min_row);
      defs.emplace(id, std::move(def));
    }
    std::vector<std::string> listed;
    SheetInfo& info = infos[s];
    stream_sheet(
        archive, wb, sheet.part,
        [&](long row, const std::vector<CellValue>& cells, int width) {
          if (!wanted.count(row)) return;
          auto& kept = info.rows[row];
          // Turns the zero-based list index into a one-based column, the numbering that Range
          // uses.
          for (int i = 0; i < width; ++i)
            if (cells[i].present) kept.emplace_back(i + 1, cells[i]);
        },
        &listed);
    // The sheet's own list decides which tables count and in which order; an id without a
    // definition is passed over.
    for (const std::string& id : listed) {
      auto it = defs.find(id);
      if (it != defs.end()) info.tables.push_back(it->second);
    }
  }

  Json nodes = Json::array();
  Json edges = Json::array();
  std::unordered_set<std::string> seen;
  auto add_node = [&](const std::string& id, const std::string& label) {
    // The first node with an id keeps its label. Edges are not filtered this way, so two equal
    // header cells give one node and two edges.
    if (seen.insert(id).second) nodes.push_back(structure_node(id, label, text_path));
  };
  auto add_edge = [&](const std::string& a, const std::string& b) { edges.push_back(structure_edge(a, b, text_path)); };
  // Header values in column order, skipping empty, zero and false values.
  auto header_values = [](const std::vector<std::pair<int, CellValue>>* row, int from, int to) {
    // `from` and `to` are one-based and inclusive; a null row, meaning one that the sheet does not
    // have, gives no values.
    std::vector<std::string> out;
    if (!row) return out;
    for (const auto& [c, value] : *row)
      if (c >= from && c <= to && !value.falsy) out.push_back(value.text);
    return out;
  };

  // The file's id is built from the whole path, while the ids below it start from the stem alone.
  std::string file_id = structure_id({text_path});
  add_node(file_id, sup::utf8_sanitize(sup::path_name(path)));
  for (std::size_t s = 0; s < wb.sheets.size(); ++s) {
    const SheetRef& sheet = wb.sheets[s];
    std::string sheet_id = structure_id({stem, sheet.name});
    add_node(sheet_id, sheet.name + " (sheet)");
    add_edge(file_id, sheet_id);
    if (sheet.chart) continue;
    const SheetInfo& info = infos[s];
    auto row_of = [&](long r) {
      auto it = info.rows.find(r);
      // The pointer goes into `infos`, which no longer changes at this stage.
      return it == info.rows.end() ? nullptr : &it->second;
    };
    if (info.tables.empty()) {
      for (const std::string& value : header_values(row_of(1), 1, MAX_SHEET_COLUMNS)) {
        std::string col_id = structure_id({stem, sheet.name, value});
        add_node(col_id, value);
        add_edge(sheet_id, col_id);
      }
      continue;
    }
    for (const TableDef& table : info.tables) {
      std::string table_id = structure_id({stem, sheet.name, table.name});
      add_node(table_id, table.name);
      add_edge(sheet_id, table_id);
      if (!table.range) continue;  // an unreadable range: no header row
      for (const std::string& value :
           header_values(row_of(table.range->min_row), table.range->min_col, table.range->max_col)) {
        // Built with the table's name in place of the sheet's, unlike the columns of a sheet
        // without tables.
        std::string col_id = structure_id({stem, table.name, value});
        add_node(col_id, value);
        add_edge(table_id, col_id);
      }
    }
  }
  Json out = Json::object();
  out["nodes"] = std::move(nodes);
  out["edges"] = std::move(edges);
  return out;
}

// ---------------------------------------------------------------------------
// Word counting over UTF-8 with undecodable bytes dropped.

class WordTally {
 public:
  // Counts a word at its first non-space character. The state outlives the call, so a word cut by
  // a chunk border counts once. The last call must pass `final`, which drops an incomplete
  // character where other calls hold it back.
  void feed(std::string_view chunk, bool final) {
    // Declared out here because `chunk` is pointed at it below and used until the end of the call.
    std::string joined;
    if (!pending_.empty()) {
      joined = pending_;
      joined.append(chunk);
      pending_.clear();
      chunk = joined;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
    std::size_t n = chunk.size();
    std::size_t i = 0;
    while (i < n) {
      unsigned char b = p[i];
      if (b < 0x80) {
        // A run of ASCII, most of any source, without a call per byte.
        static const std::array<bool, 128> ascii_space = [] {
          std::array<bool, 128> t{};
          for (char32_t c = 0; c < 128; ++c) t[c] = sup::is_unicode_space(c);
          return t;
        }();
        do {
          const bool space = ascii_space[p[i]];
          if (!space && !in_word_) ++count_;
          in_word_ = !space;
          ++i;
        } while (i < n && p[i] < 0x80);
        continue;
      }
      // Number of continuation bytes. The narrowed bounds for the first of them shut out overlong
      // forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
      int need;
      unsigned char lo = 0x80, hi = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) need = 1;
      else if (b == 0xE0) need = 2, lo = 0xA0;
      else if (b == 0xED) need = 2, hi = 0x9F;
      else if (b >= 0xE1 && b <= 0xEF) need = 2;
      else if (b == 0xF0) need = 3, lo = 0x90;
      else if (b == 0xF4) need = 3, hi = 0x8F;
      else if (b >= 0xF1 && b <= 0xF3) need = 3;
      else {
        ++i;  // never a lead byte: dropped
        continue;
      }
      // Strips the length bits from the lead byte. For "é", C3 A9: C3 leaves 3, and 3 * 64 + 0x29
      // gives 233, which is U+00E9.
      char32_t cp = b & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
      std::size_t k = 1;
      bool truncated = false, bad = false;
      for (; k <= static_cast<std::size_t>(need); ++k) {
        // Reached only if the bytes so far were valid, so the tail can still become a character
        // with the next chunk.
        if (i + k >= n) {
          truncated = true;
          break;
        }
        unsigned char c = p[i + k];
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) {
          bad = true;
          break;
        }
        cp = (cp << 6) | (c & 0x3F);
      }
      if (truncated) {
        if (!final) pending_.assign(chunk.substr(i));
        return;  // at the very end an incomplete sequence is dropped
      }
      if (bad) {
        // The byte that broke the sequence is looked at afresh: E2 82 41 loses two bytes and then
        // reads "A". Dropped bytes do not touch `in_word_`, so they do not split a word.
        i += k;  // the maximal invalid prefix is dropped
        continue;
      }
      see(cp);
      i += need + 1;
    }
  }
  std::int64_t count() const { return count_; }

 private:
  void see(char32_t cp) {
    bool space = sup::is_unicode_space(cp);
    if (!space && !in_word_) ++count_;
    in_word_ = !space;
  }
  // An incomplete sequence from the end of the last chunk, at most three bytes.
  std::string pending_;
  bool in_word_ = false;
  std::int64_t count_ = 0;
};

std::int64_t count_file_words(const std::string& path) {
  WordTally tally;
  sup::read_file_chunks(
      detail::os_path(path), [&](std::string_view piece) { tally.feed(piece, false); },
      detail::OFFICE_STREAM_CHUNK_BYTES);
  // An empty last piece tells the tally that no more bytes follow, so a held-back tail is dropped.
  tally.feed({}, true);
  return tally.count();
}

std::string lower_suffix(const std::string& path) { return sup::to_lower(sup::path_suffix(path)); }

}  // namespace

// ---------------------------------------------------------------------------

namespace detail {

// A file exactly at the cap passes; one whose status cannot be read does not.
bool file_within_size_cap(const std::string& path, std::uint64_t cap) {
  struct stat st;
  if (!stat_path(path, st)) return false;
  return static_cast<std::uint64_t>(st.st_size) <= cap;
}

// Goes over the archive twice: first the declared sizes, which is cheap, then a real inflation of
// all members, because declared sizes are only claims. The data is thrown away; the readers
// inflate it again afterwards.
bool zip_within_caps(const std::string& path) {
  if (!file_within_size_cap(path)) return false;
  try {
    Archive archive(path);
    zip_int64_t n = zip_get_num_entries(archive.get(), 0);
    if (n < 0) return false;
    std::uint64_t declared = 0, compressed = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) return false;
      // Without both sizes the sums below would mean nothing, so such an entry fails the whole
      // archive.
      if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE)) return false;
      declared += st.size;
      compressed += st.comp_size;
      if (declared > OFFICE_MAX_DECOMPRESSED_BYTES) return false;
    }
    // Keeps the limit below above zero when nothing has a compressed size, so an archive of empty
    // members still passes.
    if (compressed == 0) compressed = 1;
    // declared / compressed > ratio, as a fraction
    if (declared > OFFICE_MAX_COMPRESSION_RATIO * compressed) return false;

    std::vector<char> chunk(OFFICE_STREAM_CHUNK_BYTES);
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
      std::unique_ptr<zip_file_t, ZipFileClose> f(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
      if (!f) return false;  // encrypted, unsupported method, damaged header
      for (;;) {
        zip_int64_t got = zip_fread(f.get(), chunk.data(), chunk.size());
        if (got < 0) return false;
        if (got == 0) break;
        // Runs over all members together, unlike the count in MemberStream, which starts anew with
        // each member.
        total += static_cast<std::uint64_t>(got);
        if (total > OFFICE_MAX_DECOMPRESSED_BYTES) return false;
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string os_path(const std::string& path) { return path; }

std::string converted_copy_path(const std::string& path, const std::string& converted_dir,
                                const std::optional<std::string>& root) {
  // Without a given root it is taken to be two levels above the folder for copies:
  // "/w/out/converted" gives "/w".
  std::string root_dir = root ? *root : sup::path_parent(sup::path_parent(converted_dir));
  std::string source = sup::resolve_path(path);
  std::string resolved_root = sup::resolve_path(root_dir);
  std::string key;
  // A path relative to the root keeps the name of the copy the same when the whole workspace
  // moves. A source outside the root falls back to its full path.
  if (!sup::relative_to(source, resolved_root, key)) key = source;
  // Normalising first gives composed and decomposed spellings of a name the same digest. The
  // digest keeps apart files with equal stems in different folders.
  std::string digest = sup::sha256_hex(sup::nfc(key)).substr(0, 8);
  return sup::path_join(converted_dir, sup::path_stem(path) + "_" + digest + ".md");
}

std::int64_t count_words_in_text(std::string_view text) {
  WordTally tally;
  tally.feed(text, true);
  return tally.count();
}

// Turns a day count with a fraction into text. Serial 1 is moved to day 2 after 1899-12-30 and
// gives 1900-01-01; 0.5 gives "12:00:00" without a date. A result outside the years 1 to 9999
// becomes "#VALUE!".
std::string excel_serial_to_text(double serial, bool date1904) {
  constexpr std::int64_t DAY_MS = 86'400'000;
  // Beyond these, no year between 1 and 9999 can come out.
  if (!std::isfinite(serial) || serial < -1e7 || serial > 1e7) return "#VALUE!";
  // floor, not truncation, keeps the fraction positive: -0.25 is day -1 plus 0.75.
  double whole = std::floor(serial);
  double fraction = serial - whole;
  std::int64_t day = static_cast<std::int64_t>(whole);
  std::int64_t ms = static_cast<std::int64_t>(std::nearbyint(fraction * 86400.0 * 1000.0));
  // Rounding can reach a full day of 86'400'000 ms, which is carried over here; otherwise the time
  // would read 24:00:00.
  day += ms / DAY_MS;
  ms %= DAY_MS;
  // Testing `day` too leaves out a serial just below 1 that was rounded up to the next day.
  if (serial >= 0 && serial < 1 && day == 0) {
    std::int64_t secs = ms / 1000;
    return fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
  }
  // Serials below 60 count the 29 February 1900 that never was.
  if (!date1904 && serial > 0 && serial < 60) day += 1;
  // Days since 1970-01-01 of the epoch: 1899-12-30, or 1904-01-01.
  std::int64_t z = (date1904 ? -24107 : -25569) + day;
  // Civil date from a day count (proleptic Gregorian).
  z += 719468;
  // Integer division rounds towards zero, so negative day counts are shifted first to round down.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the year that began in March, so they belong to the next calendar
  // year.
  if (m <= 2) ++y;
  if (y < 1 || y > 9999) return "#VALUE!";
  std::int64_t secs = ms / 1000;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
}

// Looks for a date or time letter outside quoted text and escapes. "yyyy-mm-dd" is a date; "0.00",
// "General" and "\"day\" 0" are not.
bool is_date_format_code(std::string_view code) {
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    switch (c) {
      case ';':
        return false;  // only the first section decides
      case '"': {
        auto close = code.find('"', i + 1);
        // An unclosed quote makes the rest of the code text, so no date letter can follow.
        if (close == std::string_view::npos) return false;
        i = close;
        break;
      }
      case '\\':
      case '_':
      case '*':
        ++i;  // an escaped, spacing or fill character
        break;
      case '[': {
        auto close = code.find(']', i + 1);
        if (close == std::string_view::npos) return false;
        // "[h]" and "[mm]" consist of one repeated letter and count as time; "[Magenta]" also
        // begins with m but does not repeat it, so it is skipped.
        std::string inner = sup::ascii_lower(code.substr(i + 1, close - i - 1));
        // Elapsed hours, minutes or seconds; colours, locales and conditions are not dates.
        if (!inner.empty() && inner.find_first_not_of(inner[0]) == std::string::npos &&
            (inner[0] == 'h' || inner[0] == 'm' || inner[0] == 's'))
          return true;
        i = close;
        break;
      }
      default: {
        char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') return true;
      }
    }
  }
  return false;
}

}  // namespace detail

std::string extract_pdf_text(const std::string& path) { return detail::extract_pdf_text(path, {}); }

// Runs the external pdftotext program under a time and memory limit and takes the text from its
// standard output. No text and every kind of failure look the same to the caller: an empty string.
std::string detail::extract_pdf_text(const std::string& path, const PdfTextLimits& limits) {
  try {
    if (!detail::file_within_size_cap(path)) return "";
    sup::ProcessOptions opts;
    // An absolute path cannot be taken for an option.
    opts.argv = {"pdftotext", "-q", "-enc", "UTF-8", sup::absolute_path(detail::os_path(path)), "-"};
    opts.timeout_seconds = limits.seconds;
    opts.address_space_bytes = limits.address_space_bytes;
    sup::ProcessResult r = sup::run_process(opts);
    // A plain failure (a damaged file) stays silent; running out of time or
    // memory (an abort or a kill) is worth a line, since the file looked readable.
    if (r.timed_out) {
      sup::warn(fmt::format("pdftotext took longer than {:g} s on {}; it counts as having no text",
                            limits.seconds, sup::quoted(path)));
    } else if (r.started && r.signal != 0) {
      sup::warn(fmt::format("pdftotext ended by signal {} on {} (memory bound {} MiB); it counts as having no text",
                            r.signal, sup::quoted(path), limits.address_space_bytes >> 20));
    }
    // Output from a run that failed is not used, even if some pages were written.
    if (!r.ok()) return "";
    // pdftotext ends every page with a form feed.
    std::vector<std::string> pages;
    std::size_t start = 0;
    // "A\f\fB\f" gives the pages "A" and "B": an empty page is skipped, and the last form feed
    // does not open another.
    while (start < r.out.size()) {
      std::size_t ff = r.out.find('\f', start);
      std::size_t end = ff == std::string::npos ? r.out.size() : ff;
      if (end > start) pages.push_back(r.out.substr(start, end - start));
      if (ff == std::string::npos) break;
      start = ff + 1;
    }
    return finish_text(sup::join(pages, "\n"));
  } catch (const std::exception&) {
    return "";
  }
}

// The caps are checked before the document is opened for rendering. An empty result stands for a
// failure as well as for a document without text.
std::string docx_to_markdown(const std::string& path) {
  try {
    if (!detail::zip_within_caps(path)) return "";
    return finish_text(render_docx(path));
  } catch (const std::exception&) {
    return "";
  }
}

std::string xlsx_to_markdown(const std::string& path) {
  try {
    if (!detail::zip_within_caps(path)) return "";
    return finish_text(render_xlsx(path));
  } catch (const std::exception&) {
    return "";
  }
}

// A failure gives the same shape as a success, with both arrays present but empty, so callers can
// go through them without a test.
Json xlsx_extract_structure(const std::string& path) {
  auto empty = [] {
    Json out = Json::object();
    out["nodes"] = Json::array();
    out["edges"] = Json::array();
    return out;
  };
  try {
    if (!detail::zip_within_caps(path)) return empty();
    return extract_structure(path);
  } catch (const std::exception&) {
    return empty();
  }
}

// Returns the path of the Markdown copy, or nothing for another file type or a file without text.
// A folder or copy that cannot be written throws OSError instead.
std::optional<std::string> convert_office_file(const std::string& path, const std::string& converted_dir,
                                               const std::optional<std::string>& root) {
  std::string suffix = lower_suffix(path);
  std::string markdown;
  if (suffix == ".docx") markdown = docx_to_markdown(path);
  else if (suffix == ".xlsx") markdown = xlsx_to_markdown(path);
  else return std::nullopt;
  // Comes before the folder is created, so a file without text leaves nothing behind on disk.
  if (sup::strip(markdown).empty()) return std::nullopt;

  std::error_code ec;
  std::filesystem::create_directories(detail::os_path(converted_dir), ec);
  if (ec) throw OSError(fmt::format("could not create {}: {}", converted_dir, ec.message()));
  std::string copy = detail::converted_copy_path(path, converted_dir, root);

  struct stat copy_st, source_st;
  bool copy_ok = stat_path(copy, copy_st);
  bool source_ok = stat_path(path, source_st);
  // A copy at least as new as its source is left alone; equal times count as current.
  if (copy_ok && source_ok && mtime_ns(copy_st) >= mtime_ns(source_st)) return copy;
  // The source vanished after it was read, so its time is unknown and the copy already there is
  // kept.
  if (copy_ok && !source_ok) return copy;

  std::ofstream out(detail::os_path(copy), std::ios::binary | std::ios::trunc);
  if (out) out << "<!-- converted from " << sup::utf8_sanitize(sup::path_name(path)) << " -->\n\n" << markdown;
  // Closing flushes the buffer, so a write that fails this late, on a full disk for example, still
  // shows in the test below.
  if (out) out.close();
  if (!out) throw OSError(fmt::format("could not write {}: {}", copy, std::strerror(errno)));
  return copy;
}

// Office files are counted by their Markdown form, so table bars, "---" and heading marks standing
// alone between spaces count as words too. A failure gives 0.
std::int64_t count_words(const std::string& path) {
  try {
    std::string suffix = lower_suffix(path);
    if (suffix == ".pdf") return detail::count_words_in_text(extract_pdf_text(path));
    if (suffix == ".docx") return detail::count_words_in_text(docx_to_markdown(path));
    if (suffix == ".xlsx") return detail::count_words_in_text(xlsx_to_markdown(path));
    struct stat st;
    // Keeps out folders and also pipes, on which reading could block.
    if (!stat_path(path, st) || !S_ISREG(st.st_mode)) return 0;
    return count_file_words(path);
  } catch (...) {
    return 0;
  }
}

}  // namespace kelvora::foundation
