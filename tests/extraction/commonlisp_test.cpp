// The Common Lisp extractor: packages as parents, the definers and their
// labels, docstrings, the character map of ids, specialisers, superclass
// stubs, module imports and the case-insensitive call walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extractors/commonlisp.hpp"

namespace ke = kelvora::extractors;
using kelvora::Json;

namespace {

// Runs small Lisp sources, all under the path d/m.lisp, through the extractor and checks the
// record that comes back. The table test reduces nodes and edges to key strings and compares the
// full lists in order, so an absent, additional or moved entry fails. The shape test compares the
// serialised JSON of single nodes and one edge, which covers the fields the keys leave out. The
// last test calls the character map directly, the step that keeps names such as same and same=
// apart in ids.
Json extract(const std::string& source) {
  return kelvora::testing::extract_inline(ke::extract_commonlisp, "d/m.lisp", source);
}

TEST(CommonLispExtractor, Cases) {
  // A node key is id, label and line joined by blanks. A stub has an empty location, so its key
  // ends in a blank, as in "cl cl ", and that blank must stay. An edge key is
  // source>target:relation. The expected nodes leave out the file node, while the edges still name
  // it as d_m. Repeated calls give one edge: main calls HELPER and helper, yet
  // d_m_main>d_m_helper:calls is listed once.
  const std::vector<kelvora::testing::RecordCase> cases = {
      {"package of the file is the parent; use clause of keywords",
       "(defpackage :shop (:use :cl #:alexandria))\n(in-package :shop)\n(defun total (x) (helper x))\n"
       "(defun helper (y) y)\n",
       {"d_m_shop shop L1", "cl cl ", "alexandria alexandria ", "d_m_total total() L3", "d_m_helper helper() L4"},
       {"d_m>d_m_shop:contains", "d_m_shop>cl:imports", "d_m_shop>alexandria:imports", "d_m_shop>d_m_total:contains",
        "d_m_shop>d_m_helper:contains", "d_m_total>d_m_helper:calls"}},
      {"a package of another file leaves the file as parent", "(in-package :other)\n(defun f () 1)\n",
       {"d_m_f f() L2"},
       {"d_m>d_m_f:contains"}},
      {"upper-case forms read the name after the keyword; plain-symbol use clause imports nothing",
       "(DEFPACKAGE FOO (:use cl))\n(IN-PACKAGE FOO)\n(DEFUN BAR () 1)\n",
       {"d_m_foo FOO L1", "d_m_bar BAR() L3"},
       {"d_m>d_m_foo:contains", "d_m_foo>d_m_bar:contains"}},
      {"names differing in mapped characters keep distinct ids",
       "(defun same (x) x)\n(defun same= (x) x)\n(defvar *same* 1)\n(defconstant +same+ 2)\n",
       {"d_m_same same() L1", "d_m_same_eq same=() L2", "d_m_starsame_star *same* L3",
        "d_m_plussame_plus +same+ L4"},
       {"d_m>d_m_same:contains", "d_m>d_m_same_eq:contains", "d_m>d_m_starsame_star:contains",
        "d_m>d_m_plussame_plus:contains"}},
      {"a method specialises only on a class of the file",
       "(defclass shape () ())\n(defmethod area ((s shape) x)\n  1)\n(defmethod area2 ((c circle)) 1)\n",
       {"d_m_shape shape L1", "d_m_area .area() L2", "d_m_area2 .area2() L4"},
       {"d_m>d_m_shape:contains", "d_m>d_m_area:method", "d_m_area>d_m_shape:specializes", "d_m>d_m_area2:method"}},
      {"a superclass defined later is a stub, one defined earlier the local class",
       "(defclass base () ())\n(defclass a (base later)\n  ())\n(defclass later () ())\n",
       {"d_m_base base L1", "d_m_a a L2", "later later ", "d_m_later later L4"},
       {"d_m>d_m_base:contains", "d_m>d_m_a:contains", "d_m_a>d_m_base:inherits", "d_m_a>later:inherits",
        "d_m>d_m_later:contains"}},
      {"definers and their labels",
       "(defmacro m1 (x) x)\n(defgeneric g (x))\n(define-modify-macro appendf (&rest a) append)\n"
       "(defstruct (point (:conc-name p-)) x y)\n(deftype small () 'integer)\n(define-thing-macro tm)\n"
       "(define-widget w ())\n(deftest not-a-definition)\n",
       {"d_m_m1 m1 (macro) L1", "d_m_g g (generic) L2", "d_m_appendf appendf (macro) L3", "d_m_point point L4",
        "d_m_small small L5", "d_m_tm tm (macro) L6", "d_m_w w() L7"},
       {"d_m>d_m_m1:contains", "d_m>d_m_g:contains", "d_m>d_m_appendf:contains", "d_m>d_m_point:contains",
        "d_m>d_m_small:contains", "d_m>d_m_tm:contains", "d_m>d_m_w:contains"}},
      {"docstrings: value definers have none, a structure has one",
       "(defvar *v* \"value\" \"doc\")\n(defstruct pt\n  \"A point.\" x y)\n(defun e () \"\" \"second\" 1)\n",
       {"d_m_starv_star *v* L1", "d_m_pt pt L2", "d_m_pt_rationale A point. L3", "d_m_e e() L4"},
       {"d_m>d_m_starv_star:contains", "d_m>d_m_pt:contains", "d_m_pt_rationale>d_m_pt:rationale_for",
        "d_m>d_m_e:contains"}},
      {"calls bind in any letter case; special forms never; self and other files give nothing",
       "(defun helper () 1)\n(defun main ()\n  (HELPER)\n  (helper)\n  (format t \"x\")\n  (mapcar #'f l)\n"
       "  (main)\n  (elsewhere))\n(defun format () 1)\n(defun mapcar () 1)\n",
       {"d_m_helper helper() L1", "d_m_main main() L2", "d_m_format format() L9", "d_m_mapcar mapcar() L10"},
       {"d_m>d_m_helper:contains", "d_m>d_m_main:contains", "d_m>d_m_format:contains", "d_m>d_m_mapcar:contains",
        "d_m_main>d_m_helper:calls"}},
      {"wrapped definitions are found, nested ones are not",
       "(progn (defun a () 1))\n(eval-when (:compile-toplevel) (defun b () 1))\n#+sbcl (defun c () 1)\n"
       "(defun outer () (defun inner () 1))\n",
       {"d_m_a a() L1", "d_m_b b() L2", "d_m_c c() L3", "d_m_outer outer() L4"},
       {"d_m>d_m_a:contains", "d_m>d_m_b:contains", "d_m>d_m_c:contains", "d_m>d_m_outer:contains"}},
      {"modules of require and quickload; a quoted name gives nothing",
       "(require :foo)\n(ql:quickload \"bar\")\n(require 'baz)\n(require \"\")\n",
       {"foo foo ", "bar bar "},
       {"d_m>foo:imports", "d_m>bar:imports"}},
      {"a general definer's body skips its name, parameters and docstring",
       "(defun params () 1)\n(defun doc () 1)\n(define-command run (params) \"Runs it.\" (doc))\n",
       {"d_m_params params() L1", "d_m_doc doc() L2", "d_m_run run() L3", "d_m_run_rationale Runs it. L3"},
       {"d_m>d_m_params:contains", "d_m>d_m_doc:contains", "d_m>d_m_run:contains",
        "d_m_run_rationale>d_m_run:rationale_for", "d_m_run>d_m_doc:calls"}},
  };
  for (const auto& c : cases) {
    const Json r = extract(c.source);
    // Reading the first node and erasing the first key both need a non-empty list, so this is an
    // assertion that ends the test, later rows included, rather than an expectation that carries
    // on.
    ASSERT_FALSE(r["nodes"].empty()) << c.name << "\n" << r.dump();
    // The file node comes first, and its id is the path without the extension: d/m.lisp gives d_m,
    // the prefix of the ids of definitions.
    EXPECT_EQ(r["nodes"][0]["id"], "d_m") << c.name;
    std::vector<std::string> nodes = kelvora::testing::node_keys(r);
    // The file node was checked just above, so its key is dropped here and the rows need not
    // repeat it.
    nodes.erase(nodes.begin());
    EXPECT_EQ(nodes, c.nodes) << c.name << "\n" << r.dump();
    // Order counts here as well. In the first row total calls helper before helper is defined, yet
    // the calls edge is expected after both contains edges.
    EXPECT_EQ(kelvora::testing::edge_keys(r), c.edges) << c.name << "\n" << r.dump();
  }
}

// The record's shapes: the file node, a stub, a rationale node and an edge
// without context.
TEST(CommonLispExtractor, RecordShapes) {
  // Ten characters more than the 120 a rationale label holds, so the check below sees the cut:
  // exactly 120 characters, with no ellipsis.
  const std::string doc(130, 'x');
  const Json r = extract("(require :m)\n(defun f ()\n  \"" + doc + "\"\n  (g))\n(defun g () 1)\n");
  // The file, the stub m, f, its rationale and g make five. The checks below use fixed indexes, so
  // a wrong count has to stop the test here.
  ASSERT_EQ(r["nodes"].size(), 5u) << r.dump();
  // Comparing the dumped text pins the order of the fields and their spelling, not just their
  // values.
  EXPECT_EQ(r["nodes"][0].dump(),
            R"({"id":"d_m","label":"m.lisp","file_type":"code","source_file":"d/m.lisp","source_location":"L1"})");
  // A stub has no place of its own, so source_file and source_location are empty strings, and
  // origin_file names the file that mentioned it.
  EXPECT_EQ(r["nodes"][1].dump(),
            R"({"id":"m","label":"m","file_type":"code","source_file":"","source_location":"","origin_file":"d/m.lisp"})");
  EXPECT_EQ(r["nodes"][3].dump(), R"({"id":"d_m_f_rationale","label":")" + std::string(120, 'x') +
                                      R"(","file_type":"rationale","source_file":"d/m.lisp","source_location":"L3"})");
  // The calls edge comes after the imports, contains and rationale edges, which makes it the last
  // one.
  const Json& call = r["edges"].back();
  // The location is the line of the call, L4, not the line where g is defined. The weight has to
  // be a floating-point number, since an integer would print as 1.
  EXPECT_EQ(call.dump(), R"({"source":"d_m_f","target":"d_m_g","relation":"calls","confidence":"EXTRACTED",)"
                         R"("source_file":"d/m.lisp","source_location":"L4","weight":1.0})");
  // The key must be absent altogether; an empty list would fail too.
  EXPECT_FALSE(r.contains("raw_calls"));
}

TEST(CommonLispExtractor, CharacterMap) {
  // Each mapped character becomes an underscore and a word, with nothing added after it. That is
  // why &b ends as _ampb, and why *same* has the id part starsame_star in the table above.
  EXPECT_EQ(ke::cl_char_map("a=<>?!+*/%&b"), "a_eq_lt_gt_p_bang_plus_star_slash_pct_ampb");
  // The hyphen is not a mapped character and passes through unchanged.
  EXPECT_EQ(ke::cl_char_map("plain-name"), "plain-name");
}

}  // namespace
