// DM sources and assets: the missing grammar, icon sheets built here as PNG
// bytes, maps at the size cap and with broken parentheses, interface files.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <set>
#include <string>

#include "common/temp_tree.hpp"
#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extractors/dm.hpp"

namespace ke = kelvora::extractors;
using kelvora::Json;
using kelvora::testing::TempTree;

namespace {

// PNG stores lengths with the highest byte first, so 13 becomes the bytes 0, 0, 0, 13. The braces
// build the string from four characters, which keeps the zero bytes.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The length covers the data only, not the type or the checksum. The last four bytes merely fill
// the place of the checksum, so these sheets can be read only as long as the reader does not
// verify it.
std::string chunk(const std::string& type, const std::string& data) { return be32(data.size()) + type + data + "CRC!"; }
std::string png(const std::string& chunks) { return std::string("\x89PNG\r\n\x1a\n", 8) + chunks; }
std::string deflated(const std::string& text) {
  // compressBound() gives the worst-case size, and compress() then puts the real one into n. The
  // resize below cuts off the unused zero bytes.
  uLongf n = compressBound(text.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()), text.size());
  out.resize(n);
  return out;
}

const std::string DESCRIPTION = "# BEGIN DMI\nversion = 4.0\nstate = \"idle\"\n\tdirs = 4\nstate = \"idle\"\nstate = bare\nstate = \"\"\n";

// Gives label@line for each node, such as "bare"@L6 with its quotes. Order is ignored, and equal
// entries count once.
std::set<std::string> labels(const Json& r) {
  std::set<std::string> out;
  for (const auto& n : r["nodes"]) out.insert(n["label"].get<std::string>() + "@" + n["source_location"].get<std::string>());
  return out;
}

TEST(DmExtractors, SourceWithoutGrammar) {
  const Json r = kelvora::testing::extract_inline(ke::extract_dm, "code.dm", "/mob/proc/x()\n");
  EXPECT_EQ(r["error"], "tree-sitter-dm not installed");
  EXPECT_TRUE(r["nodes"].empty());
  EXPECT_TRUE(r["edges"].empty());
}

TEST(DmExtractors, IconSheets) {
  const std::set<std::string> states = {"icons.dmi@L1", "\"idle\"@L3", "\"bare\"@L6"};
  // The lengths are spelled out because a plain literal would end at its first zero byte. Here 13
  // is 11 letters, the terminator and the compression method byte; tEXt has no method byte, hence
  // 12 below.
  const std::string ztxt = chunk("zTXt", std::string("Description\0\0", 13) + deflated(DESCRIPTION));
  struct Case {
    const char* name;
    std::string bytes;
    std::set<std::string> labels;
  };
  // Broken containers still give the file node and raise no error. In the last case the zero byte
  // is missing from the first text chunk, and the reader gives up there although a good zTXt chunk
  // follows.
  const std::vector<Case> cases = {
      {"tEXt", png(chunk("IHDR", "0123456789abc") + chunk("tEXt", std::string("Description\0", 12) + DESCRIPTION)), states},
      {"zTXt", png(chunk("IHDR", "0123456789abc") + ztxt), states},
      {"another keyword first",
       png(chunk("tEXt", std::string("Comment\0state = \"no\"", 20)) + chunk("tEXt", std::string("Description\0", 12) + DESCRIPTION)),
       states},
      {"not a PNG", "GIF89a" + DESCRIPTION, {"icons.dmi@L1"}},
      {"chunk length past the end", png(be32(1u << 30) + "IDAT" + "short"), {"icons.dmi@L1"}},
      {"text chunk without a zero byte", png(chunk("tEXt", "Description") + ztxt), {"icons.dmi@L1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(labels(kelvora::testing::extract_inline(ke::extract_dmi, "icons.dmi", c.bytes)), c.labels) << c.name;
}

TEST(DmExtractors, DamagedCompressedDescriptionThrows) {
  std::string data = deflated(DESCRIPTION);
  // Half of the stream keeps a valid start but never reaches its end, while the second check below
  // uses bytes that are no zlib stream at all. Both must throw, unlike a broken chunk layout.
  data.resize(data.size() / 2);
  EXPECT_ANY_THROW(ke::dm::read_dmi_description(png(chunk("zTXt", std::string("Description\0\0", 13) + data))));
  EXPECT_ANY_THROW(ke::dm::read_dmi_description(png(chunk("zTXt", std::string("Description\0\0garbage", 20)))));
}

TEST(DmExtractors, MapTileDictionary) {
  const std::string map =
      "\"aa\" = (\n/turf/floor,\n/obj/item{name = \"a,(b\"},\n/area)\n"
      "\"ab\" = (/turf/floor,/obj/x{dir = list(1,2)},\"not/a/path\")\n"
      "\n(1,1,1) = {\"\naaab\n\"}\n\"ac\" = (/mob/late)\n";
  const Json r = kelvora::testing::extract_inline(ke::extract_dmm, "m.dmm", map);
  std::set<std::string> edges;
  for (const auto& e : r["edges"]) {
    EXPECT_EQ(e["context"], "map");
    edges.insert(e["target"].get<std::string>() + "@" + e["source_location"].get<std::string>());
  }
  EXPECT_EQ(edges, (std::set<std::string>{"turf_floor@L1", "obj_item@L1", "area@L1", "obj_x@L5"}));
  // An unbalanced parenthesis leaves the rest unread.
  const Json broken = kelvora::testing::extract_inline(ke::extract_dmm, "b.dmm", "\"a\" = (/x/y\n\"b\" = (/z)\n");
  EXPECT_TRUE(broken["edges"].empty());
  // Commas inside braces, quotes or brackets do not split; outer blanks are trimmed, and the empty
  // piece after the last comma is dropped.
  EXPECT_EQ(ke::dm::split_dmm_tile("/a{x = \"1,2\"}, /b[1,2] ,/c,"), (std::vector<std::string>{"/a{x = \"1,2\"}", "/b[1,2]", "/c"}));
}

TEST(DmExtractors, MapSizeCap) {
  TempTree tree({{"at.dmm", ""}, {"over.dmm", ""}});
  // truncate() extends the empty files to the wanted size without writing their content. The cap
  // is inclusive: exactly DMM_MAX_BYTES is accepted, and one byte more is refused.
  ASSERT_EQ(::truncate(tree.path("at.dmm").c_str(), ke::DMM_MAX_BYTES), 0);
  ASSERT_EQ(::truncate(tree.path("over.dmm").c_str(), ke::DMM_MAX_BYTES + 1), 0);
  EXPECT_FALSE(ke::extract_dmm(tree.path("at.dmm")).has_error());
  EXPECT_EQ(ke::extract_dmm(tree.path("over.dmm")).error(), "file too large (>50 MB)");
}

TEST(DmExtractors, InterfaceFiles) {
  // An elem before the first window is dropped along with its type, and the first type of an elem
  // wins, so map is MAP and not BUTTON.
  const Json r = kelvora::testing::extract_inline(ke::extract_dmf, "ui.dmf",
                                                  "elem \"early\"\n  type = LABEL\nwindow \"main\"\n\telem \"map\"\n"
                                                  "\t\ttype = MAP\n\t\ttype = BUTTON\n  elem \"out\"\n");
  EXPECT_EQ(labels(r), (std::set<std::string>{"ui.dmf@L1", "window \"main\"@L3", "elem \"map\" [MAP]@L4",
                                              "elem \"out\"@L7"}));
  // One edge for each node other than the file: the window and its two elems.
  EXPECT_EQ(r["edges"].size(), 3u);
  // Index 2 relies on node order, with the file first and the window second. The id includes the
  // window's name as well as the elem's own.
  EXPECT_EQ(r["nodes"][2]["id"], "ui_elem_window_main_map");
}

}  // namespace
