// Document text: the office-archive guard, .docx and .xlsx renderings, workbook
// structure, converted copies, word counts and PDF text.
#include "kelvora/foundation/documents.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/read_file.hpp"
#include "common/temp_tree.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/digest.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/process.hpp"

namespace {

using kelvora::Json;
using kelvora::testing::read_file;
using kelvora::testing::ScopedEnv;
using kelvora::testing::TempTree;
namespace kf = kelvora::foundation;
namespace detail = kelvora::foundation::detail;

using Parts = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------
// Archive fixtures

struct ZipOptions {
  bool store = false;               // no compression
  // Null leaves the members unencrypted. Otherwise each one is encrypted with AES-256 under this
  // password.
  const char* password = nullptr;   // encrypt every member
  // Names are compared exactly. With store set, this list makes no difference.
  std::vector<std::string> stored{};  // members kept uncompressed
};

// Builds the archive member by member in the order of parts. The ASSERT checks return from this
// helper only, so after a failure the calling test goes on with whatever file is there.
void write_zip(const std::string& path, const Parts& parts, const ZipOptions& opts = {}) {
  int err = 0;
  // ZIP_TRUNCATE discards an archive already at this path, so tests can write the same name again
  // in a loop.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, content] : parts) {
    void* copy = nullptr;
    if (!content.empty()) {
      // libzip reads a source when the archive is closed and then releases the buffer with free,
      // hence malloc and a private copy. An empty member has no buffer, so it passes null, length
      // 0 and a free flag of 0.
      copy = std::malloc(content.size());
      std::memcpy(copy, content.data(), content.size());
    }
    zip_source_t* src = zip_source_buffer(z, copy, content.size(), copy ? 1 : 0);
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
    ASSERT_GE(idx, 0);
    bool store = opts.store || std::find(opts.stored.begin(), opts.stored.end(), name) != opts.stored.end();
    zip_set_file_compression(z, idx, store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    if (opts.password) zip_file_set_encryption(z, idx, ZIP_EM_AES_256, opts.password);
  }
  // The archive is written here. Before this call nothing of it is on disk, and a failed
  // compression or write shows up as a nonzero result.
  ASSERT_EQ(zip_close(z), 0);
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete for the next call.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Little-endian, as the ZIP format wants it: 0x0102 becomes the bytes 02 01. Bits above the lower
// 16 are dropped.
void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
// Low byte first: 0x04034b50 becomes 50 4b 03 04, the "PK" signature of a local header.
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A member written by hand, so its directory entry can lie about its size.
struct RawMember {
  std::string name;
  std::uint16_t method;  // 0 stored, 8 deflated
  std::string data;      // as stored in the archive
  // Written to both headers as given; raw_zip doesn't compute it from the data.
  std::uint32_t crc;
  // The uncompressed size that both headers claim. Nothing compares it with data, which is what
  // lets a test understate or overstate it.
  std::uint32_t declared_size;
};

// Lays out an archive by hand: for each member a local header and its data, then the central
// directory, then the end record. The directory grows in a second string because it needs the
// offset of each member and comes after the last one.
std::string raw_zip(const std::vector<RawMember>& members) {
  std::string out, cd;
  for (const RawMember& m : members) {
    // Taken before the header is appended, so it points at the member's local header, as the
    // directory entry requires.
    auto offset = static_cast<std::uint32_t>(out.size());
    // Local and central headers share their middle fields, so one lambda writes both. The central
    // form adds a version in front and, before the name, comment length, disk number, attributes
    // and offset.
    auto header = [&](std::string& s, bool central) {
      put32(s, central ? 0x02014b50 : 0x04034b50);
      if (central) put16(s, 20);
      put16(s, 20);
      put16(s, 0);
      put16(s, m.method);
      put16(s, 0);
      // A DOS date packs year since 1980, month and day: 0x21 is 1 << 5 | 1, so month 1 and day 1
      // of 1980. A zero here would name month 0.
      put16(s, 0x21);
      put32(s, m.crc);
      // The compressed size is the true one, since a reader uses it to find the end of the data.
      // Just the size in the next field can be false.
      put32(s, static_cast<std::uint32_t>(m.data.size()));
      put32(s, m.declared_size);
      put16(s, static_cast<std::uint32_t>(m.name.size()));
      put16(s, 0);
      if (central) {
        put16(s, 0);
        put16(s, 0);
        put16(s, 0);
        put32(s, 0);
        put32(s, offset);
      }
      s += m.name;
    };
    header(out, false);
    out += m.data;
    header(cd, true);
  }
  // Noted before the directory is appended, because the end record must say where it starts.
  auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += cd;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count appears twice, for this disk and for the whole archive; they agree in a single-file
  // archive.
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(cd.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// The deflated bytes and CRC of `size` zero bytes, as libzip writes them.
std::pair<std::string, std::uint32_t> deflated_zeros(const TempTree& t, std::uint64_t size) {
  std::string zeros = t.write("zeros.bin", "");
  // Extending an empty file leaves a hole that reads as zeros, so even 100 MiB are neither held in
  // memory nor written out here.
  EXPECT_EQ(::truncate(zeros.c_str(), static_cast<off_t>(size)), 0);
  std::string zpath = t.path("zeros.zip");
  int err = 0;
  zip_t* z = zip_open(zpath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  zip_file_add(z, "z", zip_source_file(z, zeros.c_str(), 0, -1), 0);
  zip_close(z);
  // Opened a second time because the compressed size and the CRC are known only once zip_close has
  // written the archive.
  z = zip_open(zpath.c_str(), ZIP_RDONLY, &err);
  zip_stat_t st;
  zip_stat_index(z, 0, 0, &st);
  zip_discard(z);
  std::string all = read_file(zpath);
  // Bytes 26 to 29 of a local header hold the lengths of the name and the extra field, low byte
  // first. The casts to unsigned char keep a byte above 0x7F from turning negative.
  std::size_t name_len = static_cast<unsigned char>(all[26]) | (static_cast<unsigned char>(all[27]) << 8);
  std::size_t extra_len = static_cast<unsigned char>(all[28]) | (static_cast<unsigned char>(all[29]) << 8);
  // The data follows the fixed 30 bytes, the name and the extra field. With the name "z" and no
  // extra field it would start at byte 31.
  return {all.substr(30 + name_len + extra_len, st.comp_size), st.crc};
}

// Compressed size of one member according to the directory. Discarding the handle closes the
// archive without writing to it.
std::uint64_t comp_size_of(const std::string& path, const char* member) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  zip_stat_t st;
  zip_stat(z, member, 0, &st);
  zip_discard(z);
  return st.comp_size;
}

// Letters that do not compress much, reproducibly.
std::string noise(std::size_t n) {
  // A linear congruential generator with a fixed start, so each run yields the same text. Unsigned
  // arithmetic wraps by definition, and the letter is taken from bit 16 up because the low bits of
  // such a generator repeat quickly. Lower-case letters need no escaping in XML.
  std::string out(n, ' ');
  std::uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return out;
}

// The file has its full size for stat but takes up hardly any disk space, which makes files beyond
// the size cap cheap to create.
std::string sparse_file(const TempTree& t, const std::string& rel, std::uint64_t size) {
  std::string p = t.write(rel, "");
  EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
  return p;
}

// ---------------------------------------------------------------------------
// .docx and .xlsx fixtures from literal XML parts

const char* W_NS = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// The style with id Strong is a character style that is nevertheless named "heading 1". A lookup
// that ignored the type would turn a paragraph with that id into a heading. Normal is marked as
// the default that such paragraphs fall back to.
const std::string DOCX_STYLES = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:styles ") + W_NS + ">" +
                                R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>
<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/></w:style>
<w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/></w:style>
<w:style w:type="paragraph" w:styleId="Heading3"><w:name w:val="heading 3"/></w:style>
<w:style w:type="paragraph" w:styleId="Heading10"><w:name w:val="Heading 10"/></w:style>
<w:style w:type="paragraph" w:styleId="ListBullet"><w:name w:val="List Bullet"/></w:style>
<w:style w:type="paragraph" w:styleId="Quote"><w:name w:val="Quote"/></w:style>
<w:style w:type="character" w:styleId="Strong"><w:name w:val="heading 1"/></w:style>
</w:styles>)";

Parts docx_parts(const std::string& body, const std::optional<std::string>& styles = DOCX_STYLES) {
  Parts parts = {
      {"[Content_Types].xml",
       R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)"},
      {"word/document.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document ") +
                                W_NS + "><w:body>" + body + "</w:body></w:document>"},
  };
  // The styles part and the relationship that points to it come and go together. With nullopt the
  // archive has neither.
  if (styles) {
    parts.push_back({"word/styles.xml", *styles});
    parts.push_back(
        {"word/_rels/document.xml.rels",
         R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)"});
  }
  return parts;
}

// The text is inserted unescaped, so the caller must escape & and <. xml:space="preserve" keeps
// leading and trailing blanks in the file, leaving any trimming to the converter under test.
std::string para(const std::string& text, const std::string& style = "") {
  std::string ppr = style.empty() ? "" : "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
  return "<w:p>" + ppr + "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

std::string cell(const std::string& text) { return "<w:tc><w:tcPr/>" + para(text) + "</w:tc>"; }

std::string row(const std::vector<std::string>& cells) {
  std::string r = "<w:tr>";
  for (const auto& c : cells) r += cell(c);
  return r + "</w:tr>";
}

struct XlsxSheet {
  std::string name;
  std::string rows{};   // content of <sheetData>
  std::string tail{};   // after <sheetData>, e.g. <tableParts>
  // The id must match an r:id in tail. A table that has a relationship but no tablePart isn't
  // announced by the sheet.
  Parts tables{};       // relationship id -> table part XML
  // A chart sheet takes its place in the workbook, but rows, tail and tables are ignored for it.
  bool chart = false;
};

const char* SS_NS = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
// Ends with a slash, so a type name such as "worksheet" can be appended directly.
const std::string REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Cell formats: 0 general, 1 built-in date (14), 2 custom date-time, 3 built-in time (20), 4 custom number.
const std::string XLSX_STYLES = std::string("<styleSheet ") + SS_NS + ">" +
                                R"(<numFmts count="2"><numFmt numFmtId="164" formatCode="yyyy\-mm\-dd hh:mm"/><numFmt numFmtId="165" formatCode="0.0&quot; days&quot;"/></numFmts>
<cellStyleXfs count="1"><xf numFmtId="14"/></cellStyleXfs>
<cellXfs count="5"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="20"/><xf numFmtId="165"/></cellXfs></styleSheet>)";

// Builds a workbook in which sheet i has number i + 1 in its sheetId, its relationship id and its
// file name. Sheet parts are added first, in the order of the argument, and a test that swaps them
// depends on that. A cell refers to a shared string by its position in shared, counting from 0.
Parts xlsx_parts(const std::vector<XlsxSheet>& sheets, const std::vector<std::string>& shared = {},
                 bool date1904 = false) {
  std::string wb = std::string("<?xml version=\"1.0\"?><workbook ") + SS_NS + ">" +
                   (date1904 ? "<workbookPr date1904=\"1\"/>" : "") + "<sheets>";
  std::string rels = R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  Parts parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const XlsxSheet& s = sheets[i];
    std::string n = std::to_string(i + 1);
    wb += "<sheet name=\"" + s.name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    std::string folder = s.chart ? "chartsheets" : "worksheets";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + REL_NS + (s.chart ? "chartsheet" : "worksheet") +
            "\" Target=\"" + folder + "/sheet" + n + ".xml\"/>";
    // A chart sheet holds no cells, so it gets an empty part of its own type and skips the
    // worksheet and table parts.
    if (s.chart) {
      parts.push_back({"xl/chartsheets/sheet" + n + ".xml", std::string("<chartsheet ") + SS_NS + "/>"});
      continue;
    }
    parts.push_back({"xl/worksheets/sheet" + n + ".xml",
                     std::string("<?xml version=\"1.0\"?><worksheet ") + SS_NS + "><sheetData>" + s.rows +
                         "</sheetData>" + s.tail + "</worksheet>"});
    if (!s.tables.empty()) {
      std::string srels = R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
      for (const auto& [rid, xml] : s.tables) {
        // The sheet number is part of the table's file name, so two sheets may both use the id
        // rT1. The target is relative to xl/worksheets, hence the step up.
        srels += "<Relationship Id=\"" + rid + "\" Type=\"" + REL_NS + "table\" Target=\"../tables/" + rid + "_" + n +
                 ".xml\"/>";
        parts.push_back({"xl/tables/" + rid + "_" + n + ".xml", xml});
      }
      parts.push_back({"xl/worksheets/_rels/sheet" + n + ".xml.rels", srels + "</Relationships>"});
    }
  }
  wb += "</sheets></workbook>";
  // The ids rIdS and rIdT can't collide with those of the sheets, which are rId followed by a
  // number.
  rels += "<Relationship Id=\"rIdS\" Type=\"" + REL_NS + "sharedStrings\" Target=\"sharedStrings.xml\"/>";
  rels += "<Relationship Id=\"rIdT\" Type=\"" + REL_NS + "styles\" Target=\"styles.xml\"/></Relationships>";
  std::string sst = std::string("<sst ") + SS_NS + ">";
  for (const auto& s : shared) sst += "<si><t xml:space=\"preserve\">" + s + "</t></si>";
  sst += "</sst>";
  parts.push_back({"_rels/.rels",
                   R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"});
  parts.push_back({"xl/workbook.xml", wb});
  parts.push_back({"xl/_rels/workbook.xml.rels", rels});
  parts.push_back({"xl/sharedStrings.xml", sst});
  parts.push_back({"xl/styles.xml", XLSX_STYLES});
  return parts;
}

// The part names no columns, so column names can come only from the sheet's cells within ref.
std::string table_part(const std::string& name, const std::string& ref) {
  return std::string("<?xml version=\"1.0\"?><table ") + SS_NS + " id=\"1\" name=\"" + name + "\" displayName=\"" +
         name + "\" ref=\"" + ref + "\"/>";
}

// ---------------------------------------------------------------------------
// The archive guard

TEST(FileSizeCap, ComparesSizeOnDiskWithCap) {
  TempTree t({{"ten.bin", "0123456789"}});
  // The cap is inclusive: ten bytes pass a cap of 10 and fail a cap of 9. A missing file doesn't
  // pass either.
  EXPECT_TRUE(detail::file_within_size_cap(t.path("ten.bin"), 10));
  EXPECT_FALSE(detail::file_within_size_cap(t.path("ten.bin"), 9));
  EXPECT_FALSE(detail::file_within_size_cap(t.path("missing.bin"), 10));
  // Without a second argument the default cap applies. 60 MiB is over it, while a file of exactly
  // OFFICE_MAX_RAW_BYTES still passes.
  EXPECT_FALSE(detail::file_within_size_cap(sparse_file(t, "big.docx", 60ull << 20)));
  EXPECT_TRUE(detail::file_within_size_cap(sparse_file(t, "edge.docx", detail::OFFICE_MAX_RAW_BYTES)));
}

TEST(ZipGuard, RefusesDamagedForeignAndEncryptedArchives) {
  TempTree t;
  // 5000 varied letters keep the first member well above 220 bytes after compression, so that the
  // bytes altered below lie inside its data. Its header takes up the first 35 bytes or so.
  write_zip(t.path("good.zip"), {{"a.xml", "<x>" + noise(5000) + "</x>"}, {"b.txt", "hello"}});
  std::string good = read_file(t.path("good.zip"));
  // The directory sits at the end of an archive, so the first half has none.
  write_file(t.path("truncated.zip"), good.substr(0, good.size() / 2));
  // Corrupt the compressed bytes of the first member, keeping the directory intact.
  std::string corrupt = good;
  // XOR with a nonzero constant changes each of these 20 bytes for certain. The directory still
  // reads well, so the damage comes to light only when the member itself is decompressed.
  for (std::size_t i = 200; i < 220; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);
  write_file(t.path("corrupt.zip"), corrupt);
  write_file(t.path("text.zip"), "this is not an archive at all");
  write_zip(t.path("encrypted.zip"), {{"a.xml", "<secret/>"}}, {.store = false, .password = "pw"});

  EXPECT_TRUE(detail::zip_within_caps(t.path("good.zip")));
  for (const char* name : {"truncated.zip", "corrupt.zip", "text.zip", "encrypted.zip", "missing.zip"})
    EXPECT_FALSE(detail::zip_within_caps(t.path(name))) << name;
}

TEST(ZipGuard, DeclaredTotalsAndRatioFailWithoutDecompression) {
  TempTree t;
  std::string kib(1024, 'k');
  // 1 KiB of data whose directory declares more: refused on the declared figures.
  for (const auto& [name, declared] : {std::pair{"declares 600 MiB", 600u << 20}, std::pair{"ratio 300", 300u << 10}}) {
    // 600u << 20 exceeds the 512 MiB limit on the total. 300u << 10 is 307,200 bytes, far below
    // that limit, but over 1,024 stored bytes it makes a ratio of 300, so it tests the ratio
    // alone.
    write_file(t.path("lying.zip"), raw_zip({{"m", 0, kib, 0, declared}}));
    EXPECT_FALSE(detail::zip_within_caps(t.path("lying.zip"))) << name;
  }
}

TEST(ZipGuard, RatioIsComparedAsAFraction) {
  TempTree t;
  // Deflated zeros (ratio near 1000) plus a stored filler tune the total ratio
  // to exactly 200, then one byte of filler less tips it just above.
  std::uint64_t n = 200'000, c = 0, filler = 0;
  // With n zeros compressed to c bytes and f stored bytes, (n + f) / (c + f) = 200 means n - 200c
  // = 199f. The loop raises n until 199 divides the left side, so that f is a whole number.
  for (;; ++n) {
    write_zip(t.path("probe.zip"), {{"zeros", std::string(n, '\0')}});
    c = comp_size_of(t.path("probe.zip"), "zeros");
    // The first test keeps the unsigned difference from wrapping round when n is below 200 * c.
    if (n > 200 * c && (n - 200 * c) % 199 == 0) {
      filler = (n - 200 * c) / 199;
      break;
    }
  }
  // The second archive uses filler - 1, which must still leave a member that isn't empty.
  ASSERT_GT(filler, 1u);
  auto build = [&](std::uint64_t f) {
    // The filler is stored, so it adds the same amount to both totals. Deflated, it would shrink
    // and the equation above would no longer hold.
    write_zip(t.path("r.zip"), {{"zeros", std::string(n, '\0')}, {"filler", std::string(f, 'x')}},
              {.stored = {"filler"}});
    // Confirms that the zeros compress to the size measured in the search also when a second
    // member is present; the exact ratio rests on it.
    EXPECT_EQ(comp_size_of(t.path("r.zip"), "zeros"), c);
    EXPECT_EQ(comp_size_of(t.path("r.zip"), "filler"), f);
    return t.path("r.zip");
  };
  EXPECT_TRUE(detail::zip_within_caps(build(filler)));       // (n + f) / (c + f) == 200
  // One byte less gives 200 + 199 / (c + f - 1). When that divisor is above 199, integer division
  // would still yield 200 and let the archive through, so the guard has to compare without
  // rounding.
  EXPECT_FALSE(detail::zip_within_caps(build(filler - 1)));  // just above 200
}

TEST(ZipGuard, EmptyMembersCountAsCompressedTotalOfOne) {
  TempTree t;
  // Both totals are zero here, so the ratio would be 0 / 0. Counting the compressed total as at
  // least one makes it 0, and the archive passes.
  write_zip(t.path("empty.zip"), {{"a.txt", ""}, {"b/c.txt", ""}}, {.store = true});
  EXPECT_TRUE(detail::zip_within_caps(t.path("empty.zip")));
}

TEST(ZipGuard, UnderstatedMembersAreCaughtWhileStreaming) {
  TempTree t;
  // 100 MiB of zeros per member, each declared as 1 KiB: the directory passes
  // every declared test; only the running total over all members exceeds 512 MiB.
  auto [data, crc] = deflated_zeros(t, 100ull << 20);
  // Structured bindings are captured by name through initialisers, since a plain reference capture
  // of them isn't accepted by every compiler.
  auto archive = [&, &data = data, &crc = crc](int members) {
    std::vector<RawMember> m;
    // Method 8 is deflate. The CRC is the true one, so a member that is read to its end is sound
    // and the running total alone can cause the refusal.
    for (int i = 0; i < members; ++i) m.push_back({"part" + std::to_string(i), 8, data, crc, 1024});
    write_file(t.path("bomb.zip"), raw_zip(m));
    return t.path("bomb.zip");
  };
  EXPECT_TRUE(detail::zip_within_caps(archive(5)));   // 500 MiB streamed
  EXPECT_FALSE(detail::zip_within_caps(archive(6)));  // 600 MiB streamed
}

// ---------------------------------------------------------------------------
// Word documents

struct DocxCase {
  const char* name;
  std::string body;
  std::string expected;
};

TEST(DocxMarkdown, RendersParagraphsByStyleThenTables) {
  // Paragraphs come first, one line each, and the tables follow. In the second case four
  // paragraphs give "## padded", two empty lines and "after": a heading that holds blanks only
  // loses its # mark as well. "Heading 10" becomes a single # because its name begins with
  // "heading 1".
  const std::vector<DocxCase> cases = {
      {"heading styles by name prefix, Heading 10 as Heading 1",
       para("One", "Heading1") + para("Two", "Heading2") + para("Three", "Heading3") + para("Ten", "Heading10") +
           para("Item", "ListBullet") + para("Quoted", "Quote") + para("Plain"),
       "# One\n## Two\n### Three\n# Ten\n- Item\nQuoted\nPlain"},
      {"empty paragraph gives an empty line, text is trimmed",
       para("  padded  ", "Heading2") + "<w:p/>" + para("   ", "Heading1") + para("after"),
       "## padded\n\n\nafter"},
      {"style of another type or unknown id falls back to the default",
       para("char", "Strong") + para("ghost", "NoSuchStyle"), "char\nghost"},
      {"runs, tabs, breaks, hyperlinks, insertions; deleted text and field codes left out",
       "<w:p><w:r><w:t>Hello</w:t><w:tab/><w:t>world</w:t><w:br/><w:t>next</w:t></w:r>"
       "<w:hyperlink><w:r><w:t> link</w:t></w:r></w:hyperlink>"
       "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:ins><w:r><w:t> added</w:t></w:r></w:ins>"
       "<w:r><w:instrText>PAGE</w:instrText></w:r><w:sdt><w:sdtPr><w:alias w:val=\"x\"/></w:sdtPr><w:sdtContent>"
       "<w:r><w:t> control</w:t></w:r></w:sdtContent></w:sdt><w:r><w:br w:type=\"page\"/><w:t>!</w:t></w:r></w:p>",
       "Hello\tworld\nnext link added control!"},
      {"entities and CDATA", "<w:p><w:r><w:t>a &amp; b &lt;c&gt; &#233;&#x4E2D; &unknown;<![CDATA[ <raw>]]></w:t></w:r></w:p>",
       "a & b <c> \xC3\xA9\xE4\xB8\xAD &unknown; <raw>"},
      {"a table of one row gives the header and separator only",
       para("Intro") + "<w:tbl><w:tblGrid/>" + row({" Name ", "Age"}) + "</w:tbl>",
       "Intro\n| Name | Age |\n| --- | --- |"},
      {"tables follow all paragraphs, rowless tables vanish",
       "<w:tbl>" + row({"h1", "h2"}) + row({"a", "b"}) + row({"c", ""}) + "</w:tbl>" + para("Between") +
           "<w:tbl><w:tblPr/></w:tbl><w:tbl>" + row({"x"}) + "</w:tbl>" + para("End"),
       "Between\nEnd\n| h1 | h2 |\n| --- | --- |\n| a | b |\n| c |  |\n| x |\n| --- |"},
      {"cell paragraphs joined by line feeds; nested tables are not cell text",
       "<w:tbl><w:tr><w:tc>" + para("first") + para("second") +
           "<w:tbl>" + row({"inner"}) + "</w:tbl></w:tc></w:tr></w:tbl>",
       "| first\nsecond |\n| --- |"},
      {"text boxes inside runs are not paragraphs of the body",
       "<w:p><w:r><w:t>outer</w:t><w:drawing><w:txbxContent>" + para("boxed") + "</w:txbxContent></w:drawing></w:r></w:p>",
       "outer"},
  };
  TempTree t;
  for (const DocxCase& c : cases) {
    // The same path is written anew for each case, so the converter must not answer from an
    // earlier reading of that path.
    write_zip(t.path("doc.docx"), docx_parts(c.body));
    EXPECT_EQ(kf::docx_to_markdown(t.path("doc.docx")), c.expected) << c.name;
  }
}

TEST(DocxMarkdown, WithoutStylesPartEveryParagraphIsPlain) {
  TempTree t;
  // The paragraph still names Heading1, but nothing defines that id, so the text gets no # mark.
  write_zip(t.path("doc.docx"), docx_parts(para("Title", "Heading1"), std::nullopt));
  EXPECT_EQ(kf::docx_to_markdown(t.path("doc.docx")), "Title");
}

TEST(DocxMarkdown, UnreadableDocumentsGiveEmptyText) {
  TempTree t;
  // The text element is closed by the tag of the run, so the XML is not well-formed. The text
  // before the error must not be returned either.
  write_zip(t.path("malformed.docx"), docx_parts("<w:p><w:r><w:t>open</w:r></w:p>"));
  Parts no_body = docx_parts(para("x"));
  // Removes word/document.xml, the part at index 2. The relationship that points to it remains.
  no_body.erase(no_body.begin() + 2);
  write_zip(t.path("nobody.docx"), no_body);
  write_file(t.path("plain.docx"), "just text, no archive");
  sparse_file(t, "huge.docx", 60ull << 20);
  write_zip(t.path("locked.docx"), docx_parts(para("secret")), {.store = false, .password = "pw"});
  // Each kind of failure gives an empty string and no exception, including a file that isn't
  // there. A caller can't tell from the result which one it was.
  for (const char* name : {"malformed.docx", "nobody.docx", "plain.docx", "huge.docx", "locked.docx", "absent.docx"})
    EXPECT_EQ(kf::docx_to_markdown(t.path(name)), "") << name;
}

TEST(DocxMarkdown, DoctypeEntitiesAreNotExpanded) {
  TempTree t;
  Parts parts = docx_parts("");
  // Replaces the whole document part to put a DOCTYPE before the root element. Expanded, &b; would
  // become ten times &a;, that is 100 letters; the expected text keeps the reference as written.
  parts[2].second = std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE w:document [<!ENTITY a \"aaaaaaaaaa\">"
                                "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>\n<w:document ") +
                    W_NS + "><w:body>" + para("x &b; y") + "</w:body></w:document>";
  write_zip(t.path("dtd.docx"), parts);
  EXPECT_EQ(kf::docx_to_markdown(t.path("dtd.docx")), "x &b; y");
}

TEST(DocxMarkdown, DeepNestingIsNoCrash) {
  TempTree t;
  std::string deep;
  // A parser or tree walk that recursed once per level would need 200,000 stack frames here. The
  // text before the nested elements must still come out.
  for (int i = 0; i < 200000; ++i) deep += "<w:x>";
  for (int i = 0; i < 200000; ++i) deep += "</w:x>";
  // The repeated tags come to about 2.2 MB. Stored, they keep a ratio near 1, whereas deflate
  // would shrink them so much that the ratio limit could refuse the file before the nesting is
  // tried.
  write_zip(t.path("deep.docx"), docx_parts(para("kept") + deep), {.store = true});
  EXPECT_EQ(kf::docx_to_markdown(t.path("deep.docx")), "kept");
}

// ---------------------------------------------------------------------------
// Workbooks

TEST(XlsxMarkdown, OnlySheetsWithValuesAreRendered) {
  TempTree t;
  // The sheet Empty has a row and a formatted cell but no value, so it gets no heading. The chart
  // sheet is passed over too, and no trace of either is left between the lines.
  write_zip(t.path("book.xlsx"),
            xlsx_parts({{"Empty", "<row r=\"1\"><c r=\"A1\" s=\"1\"/></row><row r=\"2\"/>"},
                        {"Filled", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
                                   "<row r=\"2\"><c r=\"A1\"><v>1</v></c><c r=\"B2\"><v>2</v></c></row>"},
                        {"Chart", "", "", {}, true}},
                       {"Key", "Value"}));
  EXPECT_EQ(kf::xlsx_to_markdown(t.path("book.xlsx")), "## Sheet: Filled\n| Key | Value |\n| --- | --- |\n| 1 | 2 |");
}

TEST(XlsxMarkdown, CellValuesBecomePlainText) {
  TempTree t;
  // Row 5 reaches column D, so every row is padded to four cells. Row 6 holds an empty cell and a
  // string of blanks and disappears; the absent row 7 adds no line. In row 8 the cells are out of
  // order, so the reference decides the column, and A8 points to shared string 99, which doesn't
  // exist, and stays blank.
  const std::string rows =
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="inlineStr"><is><t>Count</t></is></c><c r="C1" t="inlineStr"><is><r><t>Wh</t></r><r><t>en</t></r><rPh><t>x</t></rPh></is></c></row>
<row r="2"><c r="A2" t="s"><v>1</v></c><c r="B2"><v>42</v></c><c r="C2" s="1"><v>45000</v></c></row>
<row r="3"><c r="A3" t="b"><v>1</v></c><c r="B3"><v>3.5</v></c><c r="C3" s="2"><v>45000.5</v></c></row>
<row r="4"><c r="A4" t="str"><f>LOWER("ABC")</f><v>abc</v></c><c r="B4"><v>2.0</v></c><c r="C4"><f>A1+1</f></c></row>
<row r="5"><c r="A5" t="e"><v>#N/A</v></c><c r="B5"><v>1E3</v></c><c r="C5" s="3"><v>0.75</v></c><c r="D5" t="s"><v>2</v></c></row>
<row r="6"><c r="A6" s="1"/><c r="B6" t="s"><v>3</v></c></row>
<row r="8"><c r="B8"><v>007</v></c><c r="C8" s="4"><v>2.5</v></c><c r="A8" t="s"><v>99</v></c></row>
<row r="9"><c r="A9" t="b"><v>0</v></c><c r="B9"><v>-0.25</v></c><c r="C9"><v>1e16</v></c></row>)";
  // In the third string _x000D_ is the escape for a carriage return, which the output shows as a
  // real \r.
  write_zip(t.path("values.xlsx"), xlsx_parts({{"Data", rows}}, {"Name", "Widget", "x_x000D_y", "   "}));
  // Numbers keep the kind they were written as: 42 stays whole, 2.0 keeps its decimal, 1E3 becomes
  // 1000.0 and 007 becomes 7. The cell style turns 45000 into a date. A formula without a stored
  // value gives a blank cell, and the phonetic x in C1 is left out of "When".
  EXPECT_EQ(kf::xlsx_to_markdown(t.path("values.xlsx")),
            "## Sheet: Data\n"
            "| Name | Count | When |  |\n"
            "| --- | --- | --- | --- |\n"
            "| Widget | 42 | 2023-03-15 00:00:00 |  |\n"
            "| True | 3.5 | 2023-03-15 12:00:00 |  |\n"
            "| abc | 2.0 |  |  |\n"
            "| #N/A | 1000.0 | 18:00:00 | x\ry |\n"
            "|  | 7 | 2.5 |  |\n"
            "| False | -0.25 | 1e+16 |  |");
}

TEST(XlsxMarkdown, SheetsFollowWorkbookOrderAndTheDateSystem) {
  TempTree t;
  // The second workbook sheet is listed first in the archive.
  Parts parts = xlsx_parts({{"First", R"(<row><c s="1"><v>1</v></c><c s="1"><v>2</v></c></row>)"},
                            {"Second", R"(<row><c><v>2</v></c><c r="C1"><v>3</v></c></row>)"}},
                           {}, /*date1904=*/true);
  // The first two parts are the two sheets. After the swap the archive order contradicts the
  // workbook, and the workbook must win.
  std::swap(parts[0], parts[1]);
  write_zip(t.path("mac.xlsx"), parts);
  // With the 1904 system serial 0 is 1904-01-01, so 1 is January 2. In the second sheet the first
  // cell has no reference and takes column A; the next one names C1, which leaves B blank.
  EXPECT_EQ(kf::xlsx_to_markdown(t.path("mac.xlsx")),
            "## Sheet: First\n| 1904-01-02 00:00:00 | 1904-01-03 00:00:00 |\n| --- | --- |\n"
            "## Sheet: Second\n| 2 |  | 3 |\n| --- | --- | --- |");
}

TEST(XlsxMarkdown, UnreadableWorkbooksGiveEmptyText) {
  TempTree t;
  // The cell is never closed, so the sheet is not well-formed.
  write_zip(t.path("malformed.xlsx"), xlsx_parts({{"S", "<row><c><v>1</v></row>"}}));
  Parts no_wb = xlsx_parts({{"S", "<row><c><v>1</v></c></row>"}});
  // The relationship to the workbook remains, but its target is gone.
  std::erase_if(no_wb, [](const auto& p) { return p.first == "xl/workbook.xml"; });
  write_zip(t.path("noworkbook.xlsx"), no_wb);
  write_zip(t.path("locked.xlsx"), xlsx_parts({{"S", "<row><c><v>1</v></c></row>"}}), {.password = "pw"});
  for (const char* name : {"malformed.xlsx", "noworkbook.xlsx", "locked.xlsx", "absent.xlsx"})
    EXPECT_EQ(kf::xlsx_to_markdown(t.path(name)), "") << name;
}

struct SerialCase {
  double serial;
  bool date1904;
  const char* expected;
};

// In the 1900 system, serial 60 stands for a February 29 that never existed, and it comes out as
// February 28, like 59. From 60 on the count starts at 1899-12-30, below it a day later; so 61 is
// March 1.
TEST(ExcelSerial, DatesTimesAndThe1900LeapYear) {
  // A value of 0 or a fraction below one day gives a time without a date. 0.9999999999 of a day
  // rounds to 86,400 seconds, a full day, so it becomes serial 1 with its date. NaN and dates past
  // the year 9999 give #VALUE!. The 1904 system has no gap, so 59 is a real February 29.
  const std::vector<SerialCase> cases = {
      {1, false, "1900-01-01 00:00:00"},     {59, false, "1900-02-28 00:00:00"},
      {60, false, "1900-02-28 00:00:00"},    {61, false, "1900-03-01 00:00:00"},
      {45000, false, "2023-03-15 00:00:00"}, {45000.5, false, "2023-03-15 12:00:00"},
      {0.75, false, "18:00:00"},             {0, false, "00:00:00"},
      {0.9999999999, false, "1900-01-01 00:00:00"},  // rounds up to a whole day
      {44999.9999999999, false, "2023-03-15 00:00:00"},
      {-1, false, "1899-12-29 00:00:00"},    {2958465, false, "9999-12-31 00:00:00"},
      {2958466, false, "#VALUE!"},           {NAN, false, "#VALUE!"},
      {1e300, false, "#VALUE!"},             {0, true, "00:00:00"},
      {1, true, "1904-01-02 00:00:00"},      {59, true, "1904-02-29 00:00:00"},
  };
  for (const SerialCase& c : cases)
    EXPECT_EQ(detail::excel_serial_to_text(c.serial, c.date1904), c.expected) << c.serial << " " << c.date1904;
}

TEST(ExcelSerial, DateFormatCodes) {
  // A d, m, y, h or s counts only as a code. In [Red], in quotes or after a backslash it is plain
  // text, while [h] is elapsed time and does count. "0;yyyy" is no date because the first section
  // decides. A quote that is never closed takes in the rest.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"yyyy-mm-dd", true},       {"d-mmm-yy", true},          {"h:mm AM/PM", true},
      {"[h]:mm:ss", true},        {"[$-409]mmmm d, yyyy", true}, {"[Red]dd/mm", true},
      {"0.00", false},            {"General", false},          {"#,##0;[Red]-#,##0", false},
      {"0.0\" days\"", false},    {"\\d0", false},             {"0.00E+00", false},
      {"_-* #,##0_-", false},     {"@", false},                {"0;yyyy", false},
      {"[Red]0.00", false},       {"", false},                 {"\"unterminated", false},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(detail::is_date_format_code(code), expected) << code;
}

// ---------------------------------------------------------------------------
// Workbook structure

std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  // at throws when a node has no id, so an incomplete node fails the test instead of giving an
  // empty name.
  for (const Json& n : list) out.push_back(n.at("id").get<std::string>());
  return out;
}

std::vector<std::pair<std::string, std::string>> edges_of(const Json& list) {
  // Keeps order and repeats, so the comparison also shows how often an edge occurs.
  std::vector<std::pair<std::string, std::string>> out;
  for (const Json& e : list) out.emplace_back(e.at("source").get<std::string>(), e.at("target").get<std::string>());
  return out;
}

TEST(XlsxStructure, SheetsTablesAndColumns) {
  TempTree t;
  // The table covers A1:D2, so its columns come from the first row up to D. The blank header in C
  // and the number 0 in D give no column, and "Outside" in E lies beyond the table. The other
  // table has an unusable ref: it still gets a node, but no columns.
  XlsxSheet orders{"Orders",
                   R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c><c r="D1"><v>0</v></c><c r="E1" t="s"><v>3</v></c></row>
<row r="2"><c r="A2"><v>7</v></c></row>)",
                   R"(<tableParts count="2"><tablePart r:id="rT2"/><tablePart r:id="rT1"/></tableParts>)",
                   {{"rT1", table_part("OrdersTbl", "A1:D2")}, {"rT2", table_part("Broken", "nonsense")}}};
  // Without tables the first row itself supplies the columns. "Topic" occurs twice, 0 and false
  // are left out, and 1.5 stays.
  XlsxSheet notes{"Notes",
                  R"(<row r="1"><c r="A1" t="s"><v>4</v></c><c r="B1" t="s"><v>4</v></c><c r="C1"><v>0</v></c><c r="D1" t="b"><v>0</v></c><c r="E1"><v>1.5</v></c></row>)"};
  // The first letter takes two bytes in UTF-8 but becomes a single underscore in the id, so
  // characters are replaced, not bytes.
  XlsxSheet odd{"\xC3\x9Cnit Total!", ""};
  write_zip(t.path("Sales-Q1.xlsx"),
            xlsx_parts({orders, notes, {"Chart1", "", "", {}, true}, odd}, {"Order ID", "Amount", "", "Outside", "Topic"}));
  const std::string path = t.path("Sales-Q1.xlsx");
  Json s = kf::xlsx_extract_structure(path);

  std::string file_id;
  // Rebuilds the expected id of the file node from its full path: lower case, with an underscore
  // for anything but letters, digits and underscores. The cast is needed because tolower is
  // undefined for negative char values.
  for (char ch : path) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    file_id += ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_') ? l : '_';
  }
  // Tables follow the order of tablePart in the sheet, where rT2 comes first, so Broken precedes
  // OrdersTbl. The repeated header "Topic" gives one node.
  EXPECT_EQ(ids_of(s["nodes"]),
            (std::vector<std::string>{file_id, "sales_q1_orders", "sales_q1_orders_broken", "sales_q1_orders_orderstbl",
                                      "sales_q1_orderstbl_order_id", "sales_q1_orderstbl_amount", "sales_q1_notes",
                                      "sales_q1_notes_topic", "sales_q1_notes_1_5", "sales_q1_chart1",
                                      "sales_q1__nit_total_"}));
  // The edge to the topic node stands here twice, once for each header cell, although the node
  // exists once.
  EXPECT_EQ(edges_of(s["edges"]),
            (std::vector<std::pair<std::string, std::string>>{
                {file_id, "sales_q1_orders"},
                {"sales_q1_orders", "sales_q1_orders_broken"},
                {"sales_q1_orders", "sales_q1_orders_orderstbl"},
                {"sales_q1_orders_orderstbl", "sales_q1_orderstbl_order_id"},
                {"sales_q1_orders_orderstbl", "sales_q1_orderstbl_amount"},
                {file_id, "sales_q1_notes"},
                {"sales_q1_notes", "sales_q1_notes_topic"},
                {"sales_q1_notes", "sales_q1_notes_topic"},
                {"sales_q1_notes", "sales_q1_notes_1_5"},
                {file_id, "sales_q1_chart1"},
                {file_id, "sales_q1__nit_total_"},
            }));
  const Json& first = s["nodes"][0];
  // Comparing the dumped text also fixes the order of the keys and the explicit null for the
  // location.
  EXPECT_EQ(kelvora::support::dump_json(first),
            "{\"id\": \"" + file_id + "\", \"label\": \"Sales-Q1.xlsx\", \"file_type\": \"document\", \"source_file\": \"" +
                path + "\", \"source_location\": null}");
  EXPECT_EQ(s["nodes"][1]["label"], "Orders (sheet)");
  // The label keeps the header as written, whereas the id is its lower-case form with underscores.
  EXPECT_EQ(s["nodes"][4]["label"], "Order ID");
  EXPECT_EQ(kelvora::support::dump_json(s["edges"][0]),
            "{\"source\": \"" + file_id + "\", \"target\": \"sales_q1_orders\", \"relation\": \"contains\", "
            "\"confidence\": \"EXTRACTED\", \"source_file\": \"" + path + "\", \"source_location\": null, \"weight\": 1.0}");
}

TEST(XlsxStructure, UnreadableWorkbookGivesEmptyLists) {
  TempTree t({{"bad.xlsx", "not a workbook"}});
  // Both keys are present even on failure, so a caller can go through the lists without checking
  // for them.
  EXPECT_EQ(kelvora::support::dump_json(kf::xlsx_extract_structure(t.path("bad.xlsx"))),
            "{\"nodes\": [], \"edges\": []}");
}

// ---------------------------------------------------------------------------
// Converted copies

std::string hash8(const std::string& key) { return kelvora::support::sha256_hex(key).substr(0, 8); }

// Whole seconds with zero nanoseconds, for access and modification time alike. The tests set the
// times outright, so their outcome doesn't hang on how fast they run.
void set_mtime_seconds(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST(OfficeConversion, CopyNameHeaderAndContent) {
  TempTree t;
  t.mkdir("docs/a");
  // The suffix is in capitals and must be recognised all the same.
  write_zip(t.path("docs/a/Report.DOCX"), docx_parts(para("Title", "Heading1") + para("Body")));
  const std::string converted = t.path("kelvora-out/converted");
  auto copy = kf::convert_office_file(t.path("docs/a/Report.DOCX"), converted, t.root());
  ASSERT_TRUE(copy);
  // The name is the source's stem plus the first eight hex digits of the SHA-256 of its path
  // relative to the root.
  EXPECT_EQ(*copy, converted + "/Report_" + hash8("docs/a/Report.DOCX") + ".md");
  EXPECT_EQ(read_file(*copy), "<!-- converted from Report.DOCX -->\n\n# Title\nBody");
  // Without a root, the folder holding the output folder is the root.
  EXPECT_EQ(kf::convert_office_file(t.path("docs/a/Report.DOCX"), converted), copy);
}

TEST(OfficeConversion, KeysTellSameNamesApartAndAreNormalised) {
  TempTree t;
  TempTree outside;
  const std::string converted = t.path("out/converted");
  std::string nfd = "caf\x65\xCC\x81.xlsx";  // e + combining acute
  std::vector<std::string> sources = {t.path("one/data.xlsx"), t.path("two/data.xlsx"), t.path("docs/" + nfd),
                                      outside.path("data.xlsx")};
  // Writes the same small workbook for each source, so nothing but the path can make the names
  // differ.
  for (const auto& s : sources) {
    std::filesystem::create_directories(std::filesystem::path(s).parent_path());
    write_zip(s, xlsx_parts({{"S", "<row><c><v>1</v></c></row>"}}));
  }
  std::vector<std::string> names;
  for (const auto& s : sources) names.push_back(*kf::convert_office_file(s, converted, t.root()));
  // Both files are called data.xlsx, and the hash of the relative path keeps their copies from
  // overwriting each other.
  EXPECT_EQ(names[0], converted + "/data_" + hash8("one/data.xlsx") + ".md");
  EXPECT_EQ(names[1], converted + "/data_" + hash8("two/data.xlsx") + ".md");
  EXPECT_NE(names[0], names[1]);
  // The hash is taken from the composed form of the name, so both spellings of the accent lead to
  // the same key. The visible part of the name keeps the source's own spelling.
  EXPECT_EQ(names[2], converted + "/caf\x65\xCC\x81_" + hash8("docs/caf\xC3\xA9.xlsx") + ".md");
  // This source lies outside the root and has no path relative to it, so its full path is the key.
  EXPECT_EQ(names[3], converted + "/data_" + hash8(outside.path("data.xlsx")) + ".md");
}

TEST(OfficeConversion, RewritesOnlyWhenTheSourceIsNewer) {
  TempTree t;
  const std::string src = t.path("notes.docx");
  write_zip(src, docx_parts(para("v1")));
  set_mtime_seconds(src, 1'000'000);
  const std::string converted = t.path("out/converted");
  auto copy = kf::convert_office_file(src, converted, t.root());
  ASSERT_TRUE(copy);
  // Mark the copy: an unchanged source must not rewrite it.
  write_file(*copy, "marked");
  // The copy now has the same time as its source, which tests the boundary: equal times count as
  // up to date.
  set_mtime_seconds(*copy, 1'000'000);
  EXPECT_EQ(kf::convert_office_file(src, converted, t.root()), copy);
  EXPECT_EQ(read_file(*copy), "marked");
  write_zip(src, docx_parts(para("v2")));
  // One second newer is enough for a rewrite. The path stays the same because it depends on the
  // source's path and not on its content.
  set_mtime_seconds(src, 1'000'001);
  EXPECT_EQ(kf::convert_office_file(src, converted, t.root()), copy);
  EXPECT_EQ(read_file(*copy), "<!-- converted from notes.docx -->\n\nv2");
}

TEST(OfficeConversion, NoCopyForOtherSuffixesOrEmptyRenderings) {
  TempTree t({{"paper.pdf", "%PDF"}, {"notes.txt", "words"}});
  const std::string converted = t.path("out/converted");
  // One paragraph without runs and one with blanks only, so the rendering holds nothing but
  // whitespace.
  write_zip(t.path("blank.docx"), docx_parts("<w:p/><w:p><w:r><w:t>  </w:t></w:r></w:p>"));
  // An older copy does not survive as an answer once the rendering is empty.
  t.write("out/converted/blank_" + hash8("blank.docx") + ".md", "stale");
  // A stale copy exists at exactly the path that this source maps to, and still the answer is
  // nullopt.
  EXPECT_EQ(kf::convert_office_file(t.path("blank.docx"), converted, t.root()), std::nullopt);
  EXPECT_EQ(kf::convert_office_file(t.path("paper.pdf"), converted, t.root()), std::nullopt);
  EXPECT_EQ(kf::convert_office_file(t.path("notes.txt"), converted, t.root()), std::nullopt);
  EXPECT_EQ(kf::convert_office_file(t.path("missing.docx"), converted, t.root()), std::nullopt);
}

TEST(OfficeConversion, UncreatableFolderRaises) {
  // A plain file occupies the name of the parent folder, so the output folder can't be created.
  // That raises an error, unlike an unreadable source, which just yields nullopt.
  TempTree t({{"out", "a file where the folder should be"}});
  write_zip(t.path("a.docx"), docx_parts(para("text")));
  EXPECT_THROW(kf::convert_office_file(t.path("a.docx"), t.path("out/converted"), t.root()), kelvora::OSError);
}

// ---------------------------------------------------------------------------
// Word counts

TEST(WordCount, TextFilesCountUnicodeWhitespaceRuns) {
  // The literals are split after a byte such as \xA0 because a following b would otherwise be read
  // as another hex digit. In the case with dropped bytes, \xFF vanishes and leaves "abcd", and the
  // cut-off sequence leaves "ef": two words.
  const std::vector<std::tuple<const char*, std::string, std::int64_t>> cases = {
      {"plain", "one two  three\n", 3},
      {"no-break and ideographic spaces", "a\xC2\xA0" "b\xE3\x80\x80" "c", 3},
      {"information separator", "x\x1Cy", 2},
      {"undecodable bytes are dropped, not separators", "ab\xFF" "cd \xE2\x80" "ef", 2},
      {"truncated sequence at the end", "word \xE2\x82", 1},
      {"empty", "", 0},
  };
  TempTree t;
  for (const auto& [name, content, expected] : cases) {
    t.write("f.txt", content);
    EXPECT_EQ(kf::count_words(t.path("f.txt")), expected) << name;
  }
}

TEST(WordCount, CharactersSplitAcrossReadChunks) {
  TempTree t;
  // A no-break space whose two bytes straddle the first read boundary.
  std::string text(detail::OFFICE_STREAM_CHUNK_BYTES - 1, 'a');
  // The first byte of the space is the last one of the first chunk, and its second byte opens the
  // next. A decoder that kept no state between chunks would drop both as invalid and count one
  // word instead of two.
  text += "\xC2\xA0" "b";
  t.write("big.txt", text);
  EXPECT_EQ(kf::count_words(t.path("big.txt")), 2);
}

TEST(WordCount, FoldersMissingFilesAndOfficeDocuments) {
  TempTree t;
  // A folder whose name ends like a text file: the count must be 0, not an error.
  t.mkdir("folder.txt");
  write_zip(t.path("doc.docx"), docx_parts(para("Big Title", "Heading1") + para("two words")));
  write_zip(t.path("book.xlsx"), xlsx_parts({{"S", "<row><c><v>1</v></c><c><v>2</v></c></row>"}}));
  EXPECT_EQ(kf::count_words(t.path("folder.txt")), 0);
  EXPECT_EQ(kf::count_words(t.path("missing.txt")), 0);
  EXPECT_EQ(kf::count_words(t.path("doc.docx")), 5);   // "#", "Big", "Title", "two", "words"
  // 3 + 5 + 5 words. The marks of the Markdown rendering count as words because they stand between
  // blanks.
  EXPECT_EQ(kf::count_words(t.path("book.xlsx")), 13);  // "## Sheet: S", "| 1 | 2 |", "| --- | --- |"
}

// ---------------------------------------------------------------------------
// PDF text

std::string pdf_stream(const std::string& dictionary_entries, const std::string& stream) {
  // Length is the exact byte count of the stream; the line feed before endstream is not part of
  // it.
  return "<< " + dictionary_entries + "/Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
         "\nendstream";
}

// The file of the numbered objects body[1..] (body[0] unused), object 1 the catalog.
std::string pdf_file(const std::vector<std::string>& body);

// A small PDF with the given page texts (an empty text gives an empty page).
std::string make_pdf(const std::vector<std::string>& pages) {
  // The index in the vector is the object number. Slot 0 stays unused, 1 to 3 are catalog, page
  // tree and font, and the pages begin at 4.
  std::vector<std::string> body(4);
  body[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  body[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  std::string kids;
  for (const std::string& text : pages) {
    // Both numbers are worked out before anything is appended, so the page must be pushed first
    // and its content right after. The first page is object 4 with content 5, the second 6 with 7.
    std::size_t page = body.size(), content = page + 1;
    kids += std::to_string(page) + " 0 R ";
    // The text goes into a PDF string as it is, so it must not hold unbalanced parentheses or
    // backslashes.
    std::string stream = text.empty() ? "" : "BT /F1 24 Tf 72 700 Td (" + text + ") Tj ET";
    body.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(content) +
                   " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    body.push_back(pdf_stream("", stream));
  }
  // Filled in last, since the list of pages is known only after the loop.
  body[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  return pdf_file(body);
}

// One page drawing a form that draws the form below it twice, `depth` times
// over, down to a line of text: a file of a few kilobytes whose drawing work
// grows exponentially with the depth.
std::string nested_forms_pdf(int depth) {
  // Slot 3 is kept for the page, which can be written only when the number of the topmost form is
  // known. Object 5, the first one appended, is the form with the text.
  std::vector<std::string> body(5);
  body[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  body[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  body[4] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 612 792] ";
  body.push_back(pdf_stream(form + "/Resources << /Font << /F 4 0 R >> >> ", "BT /F 12 Tf 10 10 Td (deep) Tj ET"));
  for (int level = 1; level <= depth; ++level) {
    // body.size() - 1 is evaluated before the push, so it names the form added last, the one
    // directly below.
    body.push_back(pdf_stream(form + "/Resources << /XObject << /X " + std::to_string(body.size() - 1) +
                                  " 0 R >> >> ",
                              "/X Do /X Do"));
  }
  const std::size_t top = body.size() - 1;
  // The content stream is the next object to be appended, hence top + 1. For depth 16 the top form
  // is object 21 and the content 22.
  body[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /X " +
            std::to_string(top) + " 0 R >> >> /Contents " + std::to_string(top + 1) + " 0 R >>";
  body.push_back(pdf_stream("", "/X Do"));
  return pdf_file(body);
}

std::string pdf_file(const std::vector<std::string>& body) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets(body.size());
  for (std::size_t i = 1; i < body.size(); ++i) {
    // Recorded before the object is written, because the cross-reference table holds the byte
    // position at which each object begins.
    offsets[i] = out.size();
    out += std::to_string(i) + " 0 obj\n" + body[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  // Object 0 is the head of the list of free entries that the format demands. The count therefore
  // includes it and equals body.size().
  out += "xref\n0 " + std::to_string(body.size()) + "\n0000000000 65535 f \n";
  for (std::size_t i = 1; i < body.size(); ++i) {
    char line[32];
    // An entry must be exactly 20 bytes, including the blank before the line feed: 10 digits, a
    // blank, 5 digits, a blank, the letter, a blank and the line feed.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[i]);
    out += line;
  }
  // startxref gives the position of the table, so a reader can start from the end of the file.
  out += "trailer\n<< /Size " + std::to_string(body.size()) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return out;
}

TEST(PdfText, NonEmptyPagesJoinedByLineFeeds) {
  if (kelvora::support::which("pdftotext").empty()) GTEST_SKIP() << "pdftotext is not installed";
  TempTree t;
  t.write("paper.pdf", make_pdf({"Hello PDF world", "", "Third page here"}));
  t.write("-dash.pdf", make_pdf({"Dash named"}));
  std::string text = kf::extract_pdf_text(t.path("paper.pdf"));
  // The text of each page ends with two line feeds, and a further one joins the pages, which makes
  // three in the middle. The empty second page leaves nothing behind, not even an extra separator.
  EXPECT_EQ(text, "Hello PDF world\n\n\nThird page here\n\n");
  EXPECT_EQ(kf::count_words(t.path("paper.pdf")), 6);
  // A relative name that looks like an option is still read as a file.
  char old[4096];
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the result is checked. A failed check then can't leave later tests in the temporary folder.
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(t.root().c_str()), 0);
  std::string dashed = kf::extract_pdf_text("-dash.pdf");
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(dashed, "Dash named\n\n");
}

TEST(PdfText, BeyondTheTimeOrMemoryBoundThereIsNoTextAndOneWarning) {
  if (kelvora::support::which("pdftotext").empty()) GTEST_SKIP() << "pdftotext is not installed";
  TempTree t;
  t.write("slow.pdf", nested_forms_pdf(16));  // minutes of work without a bound
  t.write("greedy.pdf", nested_forms_pdf(14));
  t.write("paper.pdf", make_pdf({"Hello"}));
  struct Case {
    std::string file;
    // Time bound in seconds, then memory bound in bytes.
    kf::detail::PdfTextLimits limits;
    std::string warning;  // empty: none
    std::string text;
  };
  // Each case lets one bound act: slow.pdf has 0.5 s but a full GiB, greedy.pdf has 60 s but 64
  // MiB. Signal 6 is SIGABRT. The plain file runs under the default limits and shows that these
  // let ordinary work through without a warning.
  const std::vector<Case> cases = {
      {"slow.pdf", {0.5, std::uint64_t{1} << 30},
       "[kelvora] WARNING: pdftotext took longer than 0.5 s on '" + t.path("slow.pdf") +
           "'; it counts as having no text",
       ""},
      {"greedy.pdf", {60, std::uint64_t{64} << 20},
       "[kelvora] WARNING: pdftotext ended by signal 6 on '" + t.path("greedy.pdf") +
           "' (memory bound 64 MiB); it counts as having no text",
       ""},
      {"paper.pdf", {}, "", "Hello\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> lines;
    // Takes lines from every channel, so unexpected output on any of them fails the comparison
    // below. The lambda refers to the local vector, so the sink is reset before that vector goes
    // out of scope.
    kelvora::support::set_line_sink(
        [&](kelvora::support::Channel, std::string_view line) { lines.emplace_back(line); });
    const std::string text = kf::detail::extract_pdf_text(t.path(c.file), c.limits);
    kelvora::support::reset_line_sink();
    EXPECT_EQ(text, c.text);
    // The entire list is compared, so a second warning for the same file would fail as well.
    EXPECT_EQ(lines, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

TEST(PdfText, MissingReaderOversizedOrBrokenFilesGiveEmptyText) {
  TempTree t;
  t.write("paper.pdf", make_pdf({"Hello"}));
  t.write("broken.pdf", "%PDF-1.4 nothing else");
  // Larger than the size cap that office files have too, and without any PDF content.
  sparse_file(t, "huge.pdf", 60ull << 20);
  EXPECT_EQ(kf::extract_pdf_text(t.path("broken.pdf")), "");
  EXPECT_EQ(kf::extract_pdf_text(t.path("huge.pdf")), "");
  EXPECT_EQ(kf::extract_pdf_text(t.path("absent.pdf")), "");
  t.mkdir("emptybin");
  // From here to the end of the test PATH leads to an empty folder, so pdftotext can't be found.
  // It comes after the other checks, which run with the normal PATH.
  ScopedEnv path("PATH", t.path("emptybin").c_str());
  // This file is readable, so the empty text comes from the missing program and not from the
  // document. The word count then is 0, not an error.
  EXPECT_EQ(kf::extract_pdf_text(t.path("paper.pdf")), "");
  EXPECT_EQ(kf::count_words(t.path("paper.pdf")), 0);
}

TEST(OsPath, UnchangedOnPosix) {
  // Absolute and relative paths come back as they went in, blanks included.
  EXPECT_EQ(detail::os_path("/a/b c/d.txt"), "/a/b c/d.txt");
  EXPECT_EQ(detail::os_path("rel/x"), "rel/x");
}

}  // namespace
