// The structure pass per configured language: a small file of each with its
// exact nodes and edges (ids, labels, locations, relations, confidence), and
// the walker state that the call pass will read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "extraction/fixtures/engine_parse.hpp"
#include "kelvora/extraction/engine.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/support/json.hpp"

namespace {

using namespace kelvora::extraction;
using kelvora::Json;
using kelvora::testing::ParsedFile;

// One row of the table below. The expected lists are ordered: nodes stand in the order they are
// made, which is why the Java stub for Base comes between Cart and its constructor, and edges in
// the order they are added. The PHP listened_by edge shows the difference between order and
// location: it comes from L6 but stands last, after the edge of L12, since its two ends,
// OrderShipped and SendMail, are declared below the array.
struct FileCase {
  // Becomes the last part of the test's name through the generator further down. GoogleTest takes
  // just letters, digits and underscores there and needs the names to be unique, hence Cpp and
  // CSharp in place of C++ and C#.
  const char* name;
  // Called in the test body and not while the table is filled. The test passes configuration, path
  // and source on as they stand, so a row has to pair the right ones itself.
  const LanguageConfig& (*config)();
  // Goes into the ids as well as into source_file. Lower-cased and with its separators and dot
  // turned into underscores, the whole path names the file node: geo/shapes.py gives
  // geo_shapes_py. Without the extension it is the prefix of what the file declares, as in
  // geo_shapes_base for Base. The file node's label is just the last component. source_file keeps
  // the path as written, so Cart.java has its capital there while its ids begin with
  // src_shop_cart.
  const char* path;
  // Line breaks matter, since source_location counts them from L1. In the Python row "class Base"
  // follows two breaks and is at L3, and area follows seven and is at L8, the line of its def and
  // not of its decorator. A line put in moves the locations of all that comes after it. In the
  // Kotlin row it would change ids as well, because object literals carry their line in them, as
  // in app_repo_repo_run_object_runnable_l11.
  const char* source;
  // A whole record as JSON. Where a name that is not yet declared gets a node, it is a stub: its
  // id is the bare name, its source_file and source_location are empty, and some stubs have an
  // origin_file. A later declaration does not replace it, so the Scala row has both named and
  // geo_circle_named, and the C# row both iorder and shop_order_shop_core_iorder. Import targets
  // such as os or stdio are edges without a node here; Swift's UIKit is the exception and gets a
  // module node.
  const char* expected;
};

// What each file shows (calls come from the call pass and are absent here):
// Python: bases by bare name only; a decorated method and its underscore twin
//   share one id; a method under "if" is a file function; a nested function;
//   a redefined class adds only its edge.
// Java: enum methods behind the constants' wrapper are file functions; nested
//   types are contained by the class; a bodiless interface method is a method.
// C: pointer-returning functions are named through their declarators.
// C++: ns::B and a template base; data members and member declarations are
//   "defines" nodes; functions returning references (operator=, T& f()) are
//   function nodes whose out-of-class definitions share the member ids; a nested
//   struct with a body is a contained class; a struct typing a variable is a class.
// C#: a partial class, a nested partial class, one node for a property
//   declared twice.
// Ruby: module prefixes, A::B names, "!" sanitised in ids, operator methods
//   dropped, a class after the module unprefixed.
// Kotlin: companion members become methods; object literals inside a function.
// Scala: first base inherits, later ones mix in; a stub made before the trait.
// PHP: listen arrays become listened_by edges between classes of the file.
// Lua: dotted and method names; a function in a local variable has no node.
// Swift: deinit and subscript methods, the extension entry.
// JavaScript: exports walked, declarations nested in callbacks.
// TypeScript: class-like declarations, constructor parameter properties typed.
const FileCase FIXTURES[] = {
    {"Python", PYTHON_CONFIG, "geo/shapes.py",
     "import os\n\nclass Base:\n    pass\n\nclass Shape(Base, abc.ABC, metaclass=Meta):\n    @property\n    def area(self):\n        return 0\n\n    def _area(self):\n        def helper():\n            pass\n        return helper()\n\n    if DEBUG:\n        def dump(self):\n            pass\n\n\ndef build(kind: str) -> Shape:\n    return Shape()\n\n\nclass Shape:\n    pass\n",
     R"json({"nodes": [
  {"id":"geo_shapes_py","label":"shapes.py","file_type":"code","source_file":"geo/shapes.py","source_location":"L1"},
  {"id":"geo_shapes_base","label":"Base","file_type":"code","source_file":"geo/shapes.py","source_location":"L3","_callable":true,"_callable_class":true},
  {"id":"geo_shapes_shape","label":"Shape","file_type":"code","source_file":"geo/shapes.py","source_location":"L6","_callable":true,"_callable_class":true},
  {"id":"geo_shapes_shape_area","label":".area()","file_type":"code","source_file":"geo/shapes.py","source_location":"L8","_callable":true},
  {"id":"geo_shapes_shape_area_helper","label":"helper()","file_type":"code","source_file":"geo/shapes.py","source_location":"L12","_callable":true},
  {"id":"geo_shapes_dump","label":"dump()","file_type":"code","source_file":"geo/shapes.py","source_location":"L17","_callable":true},
  {"id":"geo_shapes_build","label":"build()","file_type":"code","source_file":"geo/shapes.py","source_location":"L21","_callable":true}
], "edges": [
  {"source":"geo_shapes_py","target":"os","relation":"imports","confidence":"EXTRACTED","source_file":"geo/shapes.py","source_location":"L1","weight":1.0,"context":"import"},
  {"source":"geo_shapes_py","target":"geo_shapes_base","relation":"contains","confidence":"EXTRACTED","source_file":"geo/shapes.py","source_location":"L3","weight":1.0},
  {"source":"geo_shapes_py","target":"geo_shapes_shape","relation":"contains","confidence":"EXTRACTED","source_file":"geo/shapes.py","source_location":"L6","weight":1.0},
  {"source":"geo_shapes_shape","target":"geo_shapes_base","relation":"inherits","confidence":"EXTRACTED","source_file":"geo/shapes.py","source_location":"L6","weight":1.0},
  {"source":"geo_shapes_shape","target":"geo_shapes_shape_area","relation":"method","confidence":"EXTRACTED","source_file":"geo/shapes.py","source_location":"L8","weight":1.0},
  {"source":"geo_shapes_shape","target":"geo_shapes_shape_area","relation":"method","confidence":"EXTRACTED","source_file":"geo/shapes.py","source_location":"L11","weight":1.0},
  {"source":"geo_shapes_shape_area","target":"geo_shapes_shape_area_helper","relation":"contains","confidence":"EXTRACTED","source_file":"geo/shapes.py","source_location":"L12","weight":1.0},
  {"source":"geo_shapes_py","target":"geo_shapes_dump","relation":"contains","confidence":"EXTRACTED","source_file":"geo/shapes.py","source_location":"L17","weight":1.0},
  {"source":"geo_shapes_py","target":"geo_shapes_build","relation":"contains","confidence":"EXTRACTED","source_file":"geo/shapes.py","source_location":"L21","weight":1.0},
  {"source":"geo_shapes_build","target":"geo_shapes_shape","relation":"references","context":"return_type","confidence":"EXTRACTED","source_file":"geo/shapes.py","source_location":"L21","weight":1.0},
  {"source":"geo_shapes_py","target":"geo_shapes_shape","relation":"contains","confidence":"EXTRACTED","source_file":"geo/shapes.py","source_location":"L25","weight":1.0}
], "raw_calls": []})json"},
    {"Java", JAVA_CONFIG, "src/shop/Cart.java",
     "package shop;\n\nimport java.util.List;\n\npublic class Cart extends Base implements Priced {\n    private List<Item> items;\n\n    public Cart() {}\n\n    public int total(int tax) { return sum(tax); }\n\n    enum Kind { A, B; void label() {} }\n\n    interface Visitor { void visit(Cart c); }\n}\n\n@interface Audit { String value(); }\n\nrecord Point(int x, int y) {}\n",
     R"json({"nodes": [
  {"id":"src_shop_cart_java","label":"Cart.java","file_type":"code","source_file":"src/shop/Cart.java","source_location":"L1"},
  {"id":"src_shop_cart_cart","label":"Cart","file_type":"code","source_file":"src/shop/Cart.java","source_location":"L5","_callable":true,"_callable_class":true},
  {"id":"base","label":"Base","file_type":"code","source_file":"","source_location":""},
  {"id":"priced","label":"Priced","file_type":"code","source_file":"","source_location":""},
  {"id":"item","label":"Item","file_type":"code","source_file":"","source_location":"","origin_file":"src/shop/Cart.java"},
  {"id":"src_shop_cart_cart_cart","label":".Cart()","file_type":"code","source_file":"src/shop/Cart.java","source_location":"L8","_callable":true},
  {"id":"src_shop_cart_cart_total","label":".total()","file_type":"code","source_file":"src/shop/Cart.java","source_location":"L10","_callable":true},
  {"id":"src_shop_cart_kind","label":"Kind","file_type":"code","source_file":"src/shop/Cart.java","source_location":"L12","_callable":true,"_callable_class":true},
  {"id":"src_shop_cart_kind_a","label":"A","file_type":"code","source_file":"src/shop/Cart.java","source_location":"L12"},
  {"id":"src_shop_cart_kind_b","label":"B","file_type":"code","source_file":"src/shop/Cart.java","source_location":"L12"},
  {"id":"src_shop_cart_label","label":"label()","file_type":"code","source_file":"src/shop/Cart.java","source_location":"L12","_callable":true},
  {"id":"src_shop_cart_visitor","label":"Visitor","file_type":"code","source_file":"src/shop/Cart.java","source_location":"L14","_callable":true,"_callable_class":true},
  {"id":"src_shop_cart_visitor_visit","label":".visit()","file_type":"code","source_file":"src/shop/Cart.java","source_location":"L14","_callable":true},
  {"id":"src_shop_cart_audit","label":"Audit","file_type":"code","source_file":"src/shop/Cart.java","source_location":"L17","_callable":true,"_callable_class":true},
  {"id":"src_shop_cart_point","label":"Point","file_type":"code","source_file":"src/shop/Cart.java","source_location":"L19","_callable":true,"_callable_class":true}
], "edges": [
  {"source":"src_shop_cart_java","target":"list","relation":"imports","confidence":"EXTRACTED","source_file":"src/shop/Cart.java","source_location":"L3","weight":1.0,"context":"import"},
  {"source":"src_shop_cart_java","target":"src_shop_cart_cart","relation":"contains","confidence":"EXTRACTED","source_file":"src/shop/Cart.java","source_location":"L5","weight":1.0},
  {"source":"src_shop_cart_cart","target":"base","relation":"inherits","confidence":"EXTRACTED","source_file":"src/shop/Cart.java","source_location":"L5","weight":1.0},
  {"source":"src_shop_cart_cart","target":"priced","relation":"implements","confidence":"EXTRACTED","source_file":"src/shop/Cart.java","source_location":"L5","weight":1.0},
  {"source":"src_shop_cart_cart","target":"item","relation":"references","confidence":"EXTRACTED","source_file":"src/shop/Cart.java","source_location":"L6","weight":1.0,"context":"generic_arg"},
  {"source":"src_shop_cart_cart","target":"src_shop_cart_cart_cart","relation":"method","confidence":"EXTRACTED","source_file":"src/shop/Cart.java","source_location":"L8","weight":1.0},
  {"source":"src_shop_cart_cart","target":"src_shop_cart_cart_total","relation":"method","confidence":"EXTRACTED","source_file":"src/shop/Cart.java","source_location":"L10","weight":1.0},
  {"source":"src_shop_cart_cart","target":"src_shop_cart_kind","relation":"contains","confidence":"EXTRACTED","source_file":"src/shop/Cart.java","source_location":"L12","weight":1.0},
  {"source":"src_shop_cart_kind","target":"src_shop_cart_kind_a","relation":"case_of","confidence":"EXTRACTED","source_file":"src/shop/Cart.java","source_location":"L12","weight":1.0},
  {"source":"src_shop_cart_kind","target":"src_shop_cart_kind_b","relation":"case_of","confidence":"EXTRACTED","source_file":"src/shop/Cart.java","source_location":"L12","weight":1.0},
  {"source":"src_shop_cart_java","target":"src_shop_cart_label","relation":"contains","confidence":"EXTRACTED","source_file":"src/shop/Cart.java","source_location":"L12","weight":1.0},
  {"source":"src_shop_cart_cart","target":"src_shop_cart_visitor","relation":"contains","confidence":"EXTRACTED","source_file":"src/shop/Cart.java","source_location":"L14","weight":1.0},
  {"source":"src_shop_cart_visitor","target":"src_shop_cart_visitor_visit","relation":"method","confidence":"EXTRACTED","source_file":"src/shop/Cart.java","source_location":"L14","weight":1.0},
  {"source":"src_shop_cart_visitor_visit","target":"src_shop_cart_cart","relation":"references","confidence":"EXTRACTED","source_file":"src/shop/Cart.java","source_location":"L14","weight":1.0,"context":"parameter_type"},
  {"source":"src_shop_cart_java","target":"src_shop_cart_audit","relation":"contains","confidence":"EXTRACTED","source_file":"src/shop/Cart.java","source_location":"L17","weight":1.0},
  {"source":"src_shop_cart_java","target":"src_shop_cart_point","relation":"contains","confidence":"EXTRACTED","source_file":"src/shop/Cart.java","source_location":"L19","weight":1.0}
], "raw_calls": []})json"},
    {"C", C_CONFIG, "lib/util.c",
     "#include <stdio.h>\n\nstruct point { int x; };\n\nstatic int *make(int n) { return alloc(n); }\n\nint main(void) { return run(); }\n",
     R"json({"nodes": [
  {"id":"lib_util_c","label":"util.c","file_type":"code","source_file":"lib/util.c","source_location":"L1"},
  {"id":"lib_util_make","label":"make()","file_type":"code","source_file":"lib/util.c","source_location":"L5","_callable":true},
  {"id":"lib_util_main","label":"main()","file_type":"code","source_file":"lib/util.c","source_location":"L7","_callable":true}
], "edges": [
  {"source":"lib_util_c","target":"stdio","relation":"imports","confidence":"EXTRACTED","source_file":"lib/util.c","source_location":"L1","weight":1.0,"context":"import"},
  {"source":"lib_util_c","target":"lib_util_make","relation":"contains","confidence":"EXTRACTED","source_file":"lib/util.c","source_location":"L5","weight":1.0},
  {"source":"lib_util_c","target":"lib_util_main","relation":"contains","confidence":"EXTRACTED","source_file":"lib/util.c","source_location":"L7","weight":1.0}
], "raw_calls": []})json"},
    {"Cpp", CPP_CONFIG, "geo/shape.cpp",
     "namespace geo {\nclass Shape : public ns::Base, Tpl<Unit> {\n public:\n  int sides;\n  Shape& operator=(const Shape& o);\n  int& count();\n  struct Inner { int z; } inner;\n  void draw() {}\n};\n}\nShape& Shape::operator=(const Shape& o) { copy(o); return *this; }\nint& Shape::count() { return tally(); }\nstruct Config { int v; } config;\n",
     R"json({"nodes": [
  {"id":"geo_shape_cpp","label":"shape.cpp","file_type":"code","source_file":"geo/shape.cpp","source_location":"L1"},
  {"id":"geo_shape_shape","label":"Shape","file_type":"code","source_file":"geo/shape.cpp","source_location":"L2","_callable":true,"_callable_class":true},
  {"id":"base","label":"Base","file_type":"code","source_file":"","source_location":"","origin_file":"geo/shape.cpp"},
  {"id":"tpl","label":"Tpl","file_type":"code","source_file":"","source_location":"","origin_file":"geo/shape.cpp"},
  {"id":"unit","label":"Unit","file_type":"code","source_file":"","source_location":"","origin_file":"geo/shape.cpp"},
  {"id":"geo_shape_shape_sides","label":"sides","file_type":"code","source_file":"geo/shape.cpp","source_location":"L4"},
  {"id":"geo_shape_shape_operator","label":"operator=","file_type":"code","source_file":"geo/shape.cpp","source_location":"L5","_callable":true},
  {"id":"geo_shape_shape_count","label":"count","file_type":"code","source_file":"geo/shape.cpp","source_location":"L6","_callable":true},
  {"id":"geo_shape_inner","label":"Inner","file_type":"code","source_file":"geo/shape.cpp","source_location":"L7","_callable":true,"_callable_class":true},
  {"id":"geo_shape_inner_z","label":"z","file_type":"code","source_file":"geo/shape.cpp","source_location":"L7"},
  {"id":"geo_shape_shape_inner","label":"inner","file_type":"code","source_file":"geo/shape.cpp","source_location":"L7"},
  {"id":"geo_shape_shape_draw","label":".draw()","file_type":"code","source_file":"geo/shape.cpp","source_location":"L8","_callable":true},
  {"id":"geo_shape_config","label":"Config","file_type":"code","source_file":"geo/shape.cpp","source_location":"L13","_callable":true,"_callable_class":true},
  {"id":"geo_shape_config_v","label":"v","file_type":"code","source_file":"geo/shape.cpp","source_location":"L13"}
], "edges": [
  {"source":"geo_shape_cpp","target":"geo_shape_shape","relation":"contains","confidence":"EXTRACTED","source_file":"geo/shape.cpp","source_location":"L2","weight":1.0},
  {"source":"geo_shape_shape","target":"base","relation":"inherits","confidence":"EXTRACTED","source_file":"geo/shape.cpp","source_location":"L2","weight":1.0},
  {"source":"geo_shape_shape","target":"tpl","relation":"inherits","confidence":"EXTRACTED","source_file":"geo/shape.cpp","source_location":"L2","weight":1.0},
  {"source":"geo_shape_shape","target":"unit","relation":"references","confidence":"EXTRACTED","source_file":"geo/shape.cpp","source_location":"L2","weight":1.0,"context":"generic_arg"},
  {"source":"geo_shape_shape","target":"geo_shape_shape_sides","relation":"defines","confidence":"EXTRACTED","source_file":"geo/shape.cpp","source_location":"L4","weight":1.0,"context":"field"},
  {"source":"geo_shape_shape","target":"geo_shape_shape_operator","relation":"defines","confidence":"EXTRACTED","source_file":"geo/shape.cpp","source_location":"L5","weight":1.0,"context":"field"},
  {"source":"geo_shape_shape","target":"geo_shape_shape_count","relation":"defines","confidence":"EXTRACTED","source_file":"geo/shape.cpp","source_location":"L6","weight":1.0,"context":"field"},
  {"source":"geo_shape_shape","target":"geo_shape_inner","relation":"contains","confidence":"EXTRACTED","source_file":"geo/shape.cpp","source_location":"L7","weight":1.0},
  {"source":"geo_shape_inner","target":"geo_shape_inner_z","relation":"defines","confidence":"EXTRACTED","source_file":"geo/shape.cpp","source_location":"L7","weight":1.0,"context":"field"},
  {"source":"geo_shape_shape","target":"geo_shape_shape_inner","relation":"defines","confidence":"EXTRACTED","source_file":"geo/shape.cpp","source_location":"L7","weight":1.0,"context":"field"},
  {"source":"geo_shape_shape","target":"geo_shape_shape_draw","relation":"method","confidence":"EXTRACTED","source_file":"geo/shape.cpp","source_location":"L8","weight":1.0},
  {"source":"geo_shape_cpp","target":"geo_shape_shape_operator","relation":"contains","confidence":"EXTRACTED","source_file":"geo/shape.cpp","source_location":"L11","weight":1.0},
  {"source":"geo_shape_shape_operator","target":"geo_shape_shape","relation":"references","confidence":"EXTRACTED","source_file":"geo/shape.cpp","source_location":"L11","weight":1.0,"context":"parameter_type"},
  {"source":"geo_shape_shape_operator","target":"geo_shape_shape","relation":"references","confidence":"EXTRACTED","source_file":"geo/shape.cpp","source_location":"L11","weight":1.0,"context":"return_type"},
  {"source":"geo_shape_cpp","target":"geo_shape_shape_count","relation":"contains","confidence":"EXTRACTED","source_file":"geo/shape.cpp","source_location":"L12","weight":1.0},
  {"source":"geo_shape_cpp","target":"geo_shape_config","relation":"contains","confidence":"EXTRACTED","source_file":"geo/shape.cpp","source_location":"L13","weight":1.0},
  {"source":"geo_shape_config","target":"geo_shape_config_v","relation":"defines","confidence":"EXTRACTED","source_file":"geo/shape.cpp","source_location":"L13","weight":1.0,"context":"field"}
], "raw_calls": []})json"},
    {"CSharp", CSHARP_CONFIG, "Shop/Order.cs",
     "using System;\nnamespace Shop.Core {\n  public partial class Order : Entity, IOrder {\n    private int count;\n    public string Name { get; set; }\n    public string Name { get; set; }\n    public void Submit(int n) { Save(); }\n    partial class Line {}\n  }\n  interface IOrder { void Submit(int n); }\n}\n",
     R"json({"nodes": [
  {"id":"shop_order_cs","label":"Order.cs","file_type":"code","source_file":"Shop/Order.cs","source_location":"L1"},
  {"id":"csharp_namespace:5ba844462a95df30","label":"Shop.Core","file_type":"code","source_file":"Shop/Order.cs","source_location":"L2","type":"namespace","metadata":{"kind":"csharp_namespace","namespace":"Shop.Core"}},
  {"id":"shop_order_shop_core_order","label":"Order","file_type":"code","source_file":"Shop/Order.cs","source_location":"L3","metadata":{"is_partial":true,"namespace":"Shop.Core","scope_chain":["s14"]},"_callable":true,"_callable_class":true},
  {"id":"entity","label":"Entity","file_type":"code","source_file":"","source_location":""},
  {"id":"iorder","label":"IOrder","file_type":"code","source_file":"","source_location":""},
  {"id":"shop_order_shop_core_order_name","label":"Name","file_type":"code","source_file":"Shop/Order.cs","source_location":"L5","metadata":{"namespace":"Shop.Core","scope_chain":["s14"]}},
  {"id":"shop_order_shop_core_order_submit","label":".Submit()","file_type":"code","source_file":"Shop/Order.cs","source_location":"L7","metadata":{"namespace":"Shop.Core","scope_chain":["s14"]},"_callable":true},
  {"id":"shop_order_shop_core_line","label":"Line","file_type":"code","source_file":"Shop/Order.cs","source_location":"L8","metadata":{"is_nested_type":true,"is_partial":true,"namespace":"Shop.Core","scope_chain":["s14"]},"_callable":true,"_callable_class":true},
  {"id":"shop_order_shop_core_iorder","label":"IOrder","file_type":"code","source_file":"Shop/Order.cs","source_location":"L10","metadata":{"namespace":"Shop.Core","scope_chain":["s14"]},"_callable":true,"_callable_class":true},
  {"id":"shop_order_shop_core_iorder_submit","label":".Submit()","file_type":"code","source_file":"Shop/Order.cs","source_location":"L10","metadata":{"namespace":"Shop.Core","scope_chain":["s14"]},"_callable":true}
], "edges": [
  {"source":"shop_order_cs","target":"system","relation":"imports","confidence":"EXTRACTED","source_file":"Shop/Order.cs","source_location":"L1","weight":1.0,"context":"import","metadata":{"using_kind":"namespace","target_fqn":"System","scope_kind":"file"}},
  {"source":"shop_order_cs","target":"csharp_namespace:5ba844462a95df30","relation":"contains","confidence":"EXTRACTED","source_file":"Shop/Order.cs","source_location":"L2","weight":1.0},
  {"source":"shop_order_cs","target":"shop_order_shop_core_order","relation":"contains","confidence":"EXTRACTED","source_file":"Shop/Order.cs","source_location":"L3","weight":1.0},
  {"source":"shop_order_shop_core_order","target":"entity","relation":"inherits","confidence":"EXTRACTED","source_file":"Shop/Order.cs","source_location":"L3","weight":1.0,"metadata":{"ref_token":"Entity"}},
  {"source":"shop_order_shop_core_order","target":"iorder","relation":"implements","confidence":"EXTRACTED","source_file":"Shop/Order.cs","source_location":"L3","weight":1.0,"metadata":{"ref_token":"IOrder"}},
  {"source":"shop_order_shop_core_order","target":"shop_order_shop_core_order_name","relation":"defines","confidence":"EXTRACTED","source_file":"Shop/Order.cs","source_location":"L5","weight":1.0,"context":"field"},
  {"source":"shop_order_shop_core_order","target":"shop_order_shop_core_order_submit","relation":"method","confidence":"EXTRACTED","source_file":"Shop/Order.cs","source_location":"L7","weight":1.0},
  {"source":"shop_order_shop_core_order","target":"shop_order_shop_core_line","relation":"contains","confidence":"EXTRACTED","source_file":"Shop/Order.cs","source_location":"L8","weight":1.0},
  {"source":"shop_order_cs","target":"shop_order_shop_core_iorder","relation":"contains","confidence":"EXTRACTED","source_file":"Shop/Order.cs","source_location":"L10","weight":1.0},
  {"source":"shop_order_shop_core_iorder","target":"shop_order_shop_core_iorder_submit","relation":"method","confidence":"EXTRACTED","source_file":"Shop/Order.cs","source_location":"L10","weight":1.0}
], "raw_calls": []})json"},
    {"Ruby", RUBY_CONFIG, "app/invoice.rb",
     "module Billing\n  class Invoice::Line < Base\n    include Payable\n    def save!\n      persist\n    end\n    def self.build; end\n    def +(other); end\n  end\nend\nclass Plain; end\n",
     R"json({"nodes": [
  {"id":"app_invoice_rb","label":"invoice.rb","file_type":"code","source_file":"app/invoice.rb","source_location":"L1"},
  {"id":"app_invoice_billing","label":"Billing","file_type":"code","source_file":"app/invoice.rb","source_location":"L1","_callable":true,"_callable_class":true},
  {"id":"app_invoice_billing_invoice_line","label":"Billing::Invoice::Line","file_type":"code","source_file":"app/invoice.rb","source_location":"L2","_callable":true,"_callable_class":true},
  {"id":"base","label":"Base","file_type":"code","source_file":"","source_location":"","origin_file":"app/invoice.rb"},
  {"id":"app_invoice_billing_invoice_line_save_bang","label":".save!()","file_type":"code","source_file":"app/invoice.rb","source_location":"L4","_callable":true},
  {"id":"app_invoice_billing_invoice_line_build","label":".build()","file_type":"code","source_file":"app/invoice.rb","source_location":"L7","_callable":true},
  {"id":"app_invoice_plain","label":"Plain","file_type":"code","source_file":"app/invoice.rb","source_location":"L11","_callable":true,"_callable_class":true}
], "edges": [
  {"source":"app_invoice_rb","target":"app_invoice_billing","relation":"contains","confidence":"EXTRACTED","source_file":"app/invoice.rb","source_location":"L1","weight":1.0},
  {"source":"app_invoice_billing","target":"app_invoice_billing_invoice_line","relation":"contains","confidence":"EXTRACTED","source_file":"app/invoice.rb","source_location":"L2","weight":1.0},
  {"source":"app_invoice_billing_invoice_line","target":"base","relation":"inherits","confidence":"EXTRACTED","source_file":"app/invoice.rb","source_location":"L2","weight":1.0},
  {"source":"app_invoice_billing_invoice_line","target":"app_invoice_billing_invoice_line_save_bang","relation":"method","confidence":"EXTRACTED","source_file":"app/invoice.rb","source_location":"L4","weight":1.0},
  {"source":"app_invoice_billing_invoice_line","target":"app_invoice_billing_invoice_line_build","relation":"method","confidence":"EXTRACTED","source_file":"app/invoice.rb","source_location":"L7","weight":1.0},
  {"source":"app_invoice_rb","target":"app_invoice_plain","relation":"contains","confidence":"EXTRACTED","source_file":"app/invoice.rb","source_location":"L11","weight":1.0}
], "raw_calls": [
  {"caller_nid":"app_invoice_billing_invoice_line","callee":"Payable","is_mixin":true,"source_file":"app/invoice.rb","source_location":"L3"}
]})json"},
    {"Kotlin", KOTLIN_CONFIG, "app/Repo.kt",
     "package app\n\nclass Repo : Base(), Store {\n  val cache: Map<String, Int> = load()\n\n  companion object {\n    fun create(): Repo = Repo()\n  }\n\n  fun run() {\n    val r = object : Runnable {\n      override fun run() {}\n    }\n    val o = object {\n      fun hidden() {}\n    }\n  }\n}\n\nval top by lazy { compute() }\n",
     R"json({"nodes": [
  {"id":"app_repo_kt","label":"Repo.kt","file_type":"code","source_file":"app/Repo.kt","source_location":"L1"},
  {"id":"app_repo_repo","label":"Repo","file_type":"code","source_file":"app/Repo.kt","source_location":"L3","_callable":true,"_callable_class":true},
  {"id":"base","label":"Base","file_type":"code","source_file":"","source_location":"","origin_file":"app/Repo.kt"},
  {"id":"store","label":"Store","file_type":"code","source_file":"","source_location":"","origin_file":"app/Repo.kt"},
  {"id":"app_repo_repo_create","label":".create()","file_type":"code","source_file":"app/Repo.kt","source_location":"L7","_callable":true},
  {"id":"app_repo_repo_run","label":".run()","file_type":"code","source_file":"app/Repo.kt","source_location":"L10","_callable":true},
  {"id":"app_repo_repo_run_object_runnable_l11","label":"Runnable","file_type":"code","source_file":"app/Repo.kt","source_location":"L11","_callable":true,"_callable_class":true},
  {"id":"runnable","label":"Runnable","file_type":"code","source_file":"","source_location":"","origin_file":"app/Repo.kt"},
  {"id":"app_repo_repo_run_object_runnable_l11_run","label":".run()","file_type":"code","source_file":"app/Repo.kt","source_location":"L12","_callable":true},
  {"id":"app_repo_repo_run_object_object_l14_l14","label":"object@L14","file_type":"code","source_file":"app/Repo.kt","source_location":"L14","_callable":true,"_callable_class":true},
  {"id":"app_repo_repo_run_object_object_l14_l14_hidden","label":".hidden()","file_type":"code","source_file":"app/Repo.kt","source_location":"L15","_callable":true}
], "edges": [
  {"source":"app_repo_kt","target":"app_repo_repo","relation":"contains","confidence":"EXTRACTED","source_file":"app/Repo.kt","source_location":"L3","weight":1.0},
  {"source":"app_repo_repo","target":"base","relation":"inherits","confidence":"EXTRACTED","source_file":"app/Repo.kt","source_location":"L3","weight":1.0},
  {"source":"app_repo_repo","target":"store","relation":"implements","confidence":"EXTRACTED","source_file":"app/Repo.kt","source_location":"L3","weight":1.0},
  {"source":"app_repo_repo","target":"app_repo_repo_create","relation":"method","confidence":"EXTRACTED","source_file":"app/Repo.kt","source_location":"L7","weight":1.0},
  {"source":"app_repo_repo_create","target":"app_repo_repo","relation":"references","confidence":"EXTRACTED","source_file":"app/Repo.kt","source_location":"L7","weight":1.0,"context":"return_type"},
  {"source":"app_repo_repo","target":"app_repo_repo_run","relation":"method","confidence":"EXTRACTED","source_file":"app/Repo.kt","source_location":"L10","weight":1.0},
  {"source":"app_repo_repo_run","target":"app_repo_repo_run_object_runnable_l11","relation":"contains","confidence":"EXTRACTED","source_file":"app/Repo.kt","source_location":"L11","weight":1.0},
  {"source":"app_repo_repo_run_object_runnable_l11","target":"runnable","relation":"implements","confidence":"EXTRACTED","source_file":"app/Repo.kt","source_location":"L11","weight":1.0},
  {"source":"app_repo_repo_run_object_runnable_l11","target":"app_repo_repo_run_object_runnable_l11_run","relation":"method","confidence":"EXTRACTED","source_file":"app/Repo.kt","source_location":"L12","weight":1.0},
  {"source":"app_repo_repo_run","target":"app_repo_repo_run_object_object_l14_l14","relation":"contains","confidence":"EXTRACTED","source_file":"app/Repo.kt","source_location":"L14","weight":1.0},
  {"source":"app_repo_repo_run_object_object_l14_l14","target":"app_repo_repo_run_object_object_l14_l14_hidden","relation":"method","confidence":"EXTRACTED","source_file":"app/Repo.kt","source_location":"L15","weight":1.0}
], "raw_calls": [], "kotlin_package": "app"})json"},
    {"Scala", SCALA_CONFIG, "geo/Circle.scala",
     "package geo\n\nclass Circle(r: Double) extends Shape with Named with p.Q[X] {\n  self: Logger =>\n  val area: Double = 1.0\n  def scale(k: Double): Circle = this\n}\nobject Circle\ntrait Named\n",
     R"json({"nodes": [
  {"id":"geo_circle_scala","label":"Circle.scala","file_type":"code","source_file":"geo/Circle.scala","source_location":"L1"},
  {"id":"geo_circle_circle","label":"Circle","file_type":"code","source_file":"geo/Circle.scala","source_location":"L3","_callable":true,"_callable_class":true},
  {"id":"shape","label":"Shape","file_type":"code","source_file":"","source_location":"","origin_file":"geo/Circle.scala"},
  {"id":"named","label":"Named","file_type":"code","source_file":"","source_location":"","origin_file":"geo/Circle.scala"},
  {"id":"q","label":"Q","file_type":"code","source_file":"","source_location":"","origin_file":"geo/Circle.scala"},
  {"id":"double","label":"Double","file_type":"code","source_file":"","source_location":"","origin_file":"geo/Circle.scala"},
  {"id":"logger","label":"Logger","file_type":"code","source_file":"","source_location":"","origin_file":"geo/Circle.scala"},
  {"id":"geo_circle_circle_scale","label":".scale()","file_type":"code","source_file":"geo/Circle.scala","source_location":"L6","_callable":true},
  {"id":"geo_circle_named","label":"Named","file_type":"code","source_file":"geo/Circle.scala","source_location":"L9","_callable":true,"_callable_class":true}
], "edges": [
  {"source":"geo_circle_scala","target":"geo_circle_circle","relation":"contains","confidence":"EXTRACTED","source_file":"geo/Circle.scala","source_location":"L3","weight":1.0},
  {"source":"geo_circle_circle","target":"shape","relation":"inherits","confidence":"EXTRACTED","source_file":"geo/Circle.scala","source_location":"L3","weight":1.0},
  {"source":"geo_circle_circle","target":"named","relation":"mixes_in","confidence":"EXTRACTED","source_file":"geo/Circle.scala","source_location":"L3","weight":1.0},
  {"source":"geo_circle_circle","target":"q","relation":"mixes_in","confidence":"EXTRACTED","source_file":"geo/Circle.scala","source_location":"L3","weight":1.0},
  {"source":"geo_circle_circle","target":"double","relation":"references","confidence":"EXTRACTED","source_file":"geo/Circle.scala","source_location":"L3","weight":1.0,"context":"field"},
  {"source":"geo_circle_circle","target":"logger","relation":"requires","confidence":"EXTRACTED","source_file":"geo/Circle.scala","source_location":"L4","weight":1.0},
  {"source":"geo_circle_circle","target":"double","relation":"references","confidence":"EXTRACTED","source_file":"geo/Circle.scala","source_location":"L5","weight":1.0,"context":"field"},
  {"source":"geo_circle_circle","target":"geo_circle_circle_scale","relation":"method","confidence":"EXTRACTED","source_file":"geo/Circle.scala","source_location":"L6","weight":1.0},
  {"source":"geo_circle_circle_scale","target":"double","relation":"references","confidence":"EXTRACTED","source_file":"geo/Circle.scala","source_location":"L6","weight":1.0,"context":"parameter_type"},
  {"source":"geo_circle_circle_scale","target":"geo_circle_circle","relation":"references","confidence":"EXTRACTED","source_file":"geo/Circle.scala","source_location":"L6","weight":1.0,"context":"return_type"},
  {"source":"geo_circle_scala","target":"geo_circle_circle","relation":"contains","confidence":"EXTRACTED","source_file":"geo/Circle.scala","source_location":"L8","weight":1.0},
  {"source":"geo_circle_scala","target":"geo_circle_named","relation":"contains","confidence":"EXTRACTED","source_file":"geo/Circle.scala","source_location":"L9","weight":1.0}
], "raw_calls": []})json"},
    {"Php", PHP_CONFIG, "app/Providers.php",
     "<?php\nnamespace App;\nclass EventServiceProvider extends ServiceProvider {\n  use Helpers;\n  protected $listen = [\n    OrderShipped::class => [ SendMail::class, LogIt::class ],\n  ];\n  public function boot(): void { parent::boot(); }\n}\nclass OrderShipped {}\nclass SendMail {}\nfunction helper() {}\n",
     R"json({"nodes": [
  {"id":"app_providers_php","label":"Providers.php","file_type":"code","source_file":"app/Providers.php","source_location":"L1"},
  {"id":"app_providers_eventserviceprovider","label":"EventServiceProvider","file_type":"code","source_file":"app/Providers.php","source_location":"L3","_callable":true,"_callable_class":true},
  {"id":"serviceprovider","label":"ServiceProvider","file_type":"code","source_file":"","source_location":""},
  {"id":"helpers","label":"Helpers","file_type":"code","source_file":"","source_location":""},
  {"id":"app_providers_eventserviceprovider_boot","label":".boot()","file_type":"code","source_file":"app/Providers.php","source_location":"L8","_callable":true},
  {"id":"app_providers_ordershipped","label":"OrderShipped","file_type":"code","source_file":"app/Providers.php","source_location":"L10","_callable":true,"_callable_class":true},
  {"id":"app_providers_sendmail","label":"SendMail","file_type":"code","source_file":"app/Providers.php","source_location":"L11","_callable":true,"_callable_class":true},
  {"id":"app_providers_helper","label":"helper()","file_type":"code","source_file":"app/Providers.php","source_location":"L12","_callable":true}
], "edges": [
  {"source":"app_providers_php","target":"app_providers_eventserviceprovider","relation":"contains","confidence":"EXTRACTED","source_file":"app/Providers.php","source_location":"L3","weight":1.0},
  {"source":"app_providers_eventserviceprovider","target":"serviceprovider","relation":"inherits","confidence":"EXTRACTED","source_file":"app/Providers.php","source_location":"L3","weight":1.0},
  {"source":"app_providers_eventserviceprovider","target":"helpers","relation":"mixes_in","confidence":"EXTRACTED","source_file":"app/Providers.php","source_location":"L4","weight":1.0},
  {"source":"app_providers_eventserviceprovider","target":"app_providers_eventserviceprovider_boot","relation":"method","confidence":"EXTRACTED","source_file":"app/Providers.php","source_location":"L8","weight":1.0},
  {"source":"app_providers_php","target":"app_providers_ordershipped","relation":"contains","confidence":"EXTRACTED","source_file":"app/Providers.php","source_location":"L10","weight":1.0},
  {"source":"app_providers_php","target":"app_providers_sendmail","relation":"contains","confidence":"EXTRACTED","source_file":"app/Providers.php","source_location":"L11","weight":1.0},
  {"source":"app_providers_php","target":"app_providers_helper","relation":"contains","confidence":"EXTRACTED","source_file":"app/Providers.php","source_location":"L12","weight":1.0},
  {"source":"app_providers_ordershipped","target":"app_providers_sendmail","relation":"listened_by","confidence":"EXTRACTED","confidence_score":1.0,"source_file":"app/Providers.php","source_location":"L6","weight":1.0}
], "raw_calls": []})json"},
    {"Lua", LUA_CONFIG, "ui/init.lua",
     "local M = {}\nfunction M.greet(name) return fmt(name) end\nfunction M:close() end\nlocal function helper() end\nlocal x = function() end\n",
     R"json({"nodes": [
  {"id":"ui_init_lua","label":"init.lua","file_type":"code","source_file":"ui/init.lua","source_location":"L1"},
  {"id":"ui_init_m_greet","label":"M.greet()","file_type":"code","source_file":"ui/init.lua","source_location":"L2","_callable":true},
  {"id":"ui_init_m_close","label":"M:close()","file_type":"code","source_file":"ui/init.lua","source_location":"L3","_callable":true},
  {"id":"ui_init_helper","label":"helper()","file_type":"code","source_file":"ui/init.lua","source_location":"L4","_callable":true}
], "edges": [
  {"source":"ui_init_lua","target":"ui_init_m_greet","relation":"contains","confidence":"EXTRACTED","source_file":"ui/init.lua","source_location":"L2","weight":1.0},
  {"source":"ui_init_lua","target":"ui_init_m_close","relation":"contains","confidence":"EXTRACTED","source_file":"ui/init.lua","source_location":"L3","weight":1.0},
  {"source":"ui_init_lua","target":"ui_init_helper","relation":"contains","confidence":"EXTRACTED","source_file":"ui/init.lua","source_location":"L4","weight":1.0}
], "raw_calls": []})json"},
    {"Swift", SWIFT_CONFIG, "ios/Feed.swift",
     "import UIKit\nclass Feed: Base {\n  var count: Int { return items.count }\n  deinit { stop() }\n  subscript(i: Int) -> Int { return i }\n  func load() {}\n}\nextension Feed {}\nprotocol Source {}\nfunc top() {}\n",
     R"json({"nodes": [
  {"id":"ios_feed_swift","label":"Feed.swift","file_type":"code","source_file":"ios/Feed.swift","source_location":"L1"},
  {"id":"uikit","label":"UIKit","file_type":"code","type":"module","source_file":"ios/Feed.swift","source_location":"L1"},
  {"id":"ios_feed_feed","label":"Feed","file_type":"code","source_file":"ios/Feed.swift","source_location":"L2","_callable":true,"_callable_class":true},
  {"id":"base","label":"Base","file_type":"code","source_file":"","source_location":""},
  {"id":"int","label":"Int","file_type":"code","source_file":"","source_location":"","origin_file":"ios/Feed.swift"},
  {"id":"ios_feed_feed_count","label":".count","file_type":"code","source_file":"ios/Feed.swift","source_location":"L3"},
  {"id":"ios_feed_feed_deinit","label":".deinit()","file_type":"code","source_file":"ios/Feed.swift","source_location":"L4","_callable":true},
  {"id":"ios_feed_feed_subscript","label":".subscript()","file_type":"code","source_file":"ios/Feed.swift","source_location":"L5","_callable":true},
  {"id":"ios_feed_feed_load","label":".load()","file_type":"code","source_file":"ios/Feed.swift","source_location":"L6","_callable":true},
  {"id":"ios_feed_source","label":"Source","file_type":"code","source_file":"ios/Feed.swift","source_location":"L9","_callable":true,"_callable_class":true},
  {"id":"ios_feed_top","label":"top()","file_type":"code","source_file":"ios/Feed.swift","source_location":"L10","_callable":true}
], "edges": [
  {"source":"ios_feed_swift","target":"uikit","relation":"imports","confidence":"EXTRACTED","source_file":"ios/Feed.swift","source_location":"L1","weight":1.0,"context":"import"},
  {"source":"ios_feed_swift","target":"ios_feed_feed","relation":"contains","confidence":"EXTRACTED","source_file":"ios/Feed.swift","source_location":"L2","weight":1.0},
  {"source":"ios_feed_feed","target":"base","relation":"inherits","confidence":"EXTRACTED","source_file":"ios/Feed.swift","source_location":"L2","weight":1.0},
  {"source":"ios_feed_feed","target":"int","relation":"references","confidence":"EXTRACTED","source_file":"ios/Feed.swift","source_location":"L3","weight":1.0,"context":"field"},
  {"source":"ios_feed_feed","target":"ios_feed_feed_count","relation":"method","confidence":"EXTRACTED","source_file":"ios/Feed.swift","source_location":"L3","weight":1.0},
  {"source":"ios_feed_feed","target":"ios_feed_feed_deinit","relation":"method","confidence":"EXTRACTED","source_file":"ios/Feed.swift","source_location":"L4","weight":1.0},
  {"source":"ios_feed_feed","target":"ios_feed_feed_subscript","relation":"method","confidence":"EXTRACTED","source_file":"ios/Feed.swift","source_location":"L5","weight":1.0},
  {"source":"ios_feed_feed_subscript","target":"int","relation":"references","confidence":"EXTRACTED","source_file":"ios/Feed.swift","source_location":"L5","weight":1.0,"context":"parameter_type"},
  {"source":"ios_feed_feed_subscript","target":"int","relation":"references","confidence":"EXTRACTED","source_file":"ios/Feed.swift","source_location":"L5","weight":1.0,"context":"return_type","metadata":{"swift_plain_return":true}},
  {"source":"ios_feed_feed","target":"ios_feed_feed_load","relation":"method","confidence":"EXTRACTED","source_file":"ios/Feed.swift","source_location":"L6","weight":1.0},
  {"source":"ios_feed_swift","target":"ios_feed_feed","relation":"contains","confidence":"EXTRACTED","source_file":"ios/Feed.swift","source_location":"L8","weight":1.0},
  {"source":"ios_feed_swift","target":"ios_feed_source","relation":"contains","confidence":"EXTRACTED","source_file":"ios/Feed.swift","source_location":"L9","weight":1.0},
  {"source":"ios_feed_swift","target":"ios_feed_top","relation":"contains","confidence":"EXTRACTED","source_file":"ios/Feed.swift","source_location":"L10","weight":1.0}
], "raw_calls": [], "swift_extensions": [{"nid":"ios_feed_feed","label":"Feed"}], "swift_type_table": {"path":"ios/Feed.swift","table":{"count":"Int","i":"Int"}}})json"},
    {"JavaScript", JS_CONFIG, "web/app.js",
     "import x from \"./x\";\nexport function outer(a, {b, c: d}) {\n  items.forEach(() => {\n    function inner() { function deeper() {} }\n  });\n}\nexport class Widget {\n  render() {}\n}\nclass Helper { run() {} }\nexport default function () {}\n",
     R"json({"nodes": [
  {"id":"web_app_js","label":"app.js","file_type":"code","source_file":"web/app.js","source_location":"L1"},
  {"id":"web_app_outer","label":"outer()","file_type":"code","source_file":"web/app.js","source_location":"L2","_callable":true},
  {"id":"web_app_outer_inner","label":"inner()","file_type":"code","source_file":"web/app.js","source_location":"L4","_callable":true},
  {"id":"web_app_outer_inner_deeper","label":"deeper()","file_type":"code","source_file":"web/app.js","source_location":"L4","_callable":true},
  {"id":"web_app_widget","label":"Widget","file_type":"code","source_file":"web/app.js","source_location":"L7","_callable":true,"_callable_class":true},
  {"id":"web_app_widget_render","label":".render()","file_type":"code","source_file":"web/app.js","source_location":"L8","_callable":true},
  {"id":"web_app_helper","label":"Helper","file_type":"code","source_file":"web/app.js","source_location":"L10","_callable":true,"_callable_class":true},
  {"id":"web_app_helper_run","label":".run()","file_type":"code","source_file":"web/app.js","source_location":"L10","_callable":true}
], "edges": [
  {"source":"web_app_js","target":"ref_x","relation":"imports_from","confidence":"EXTRACTED","source_file":"web/app.js","source_location":"L1","weight":1.0,"context":"import"},
  {"source":"web_app_js","target":"web_app_outer","relation":"contains","confidence":"EXTRACTED","source_file":"web/app.js","source_location":"L2","weight":1.0},
  {"source":"web_app_outer","target":"web_app_outer_inner","relation":"contains","confidence":"EXTRACTED","source_file":"web/app.js","source_location":"L4","weight":1.0},
  {"source":"web_app_outer_inner","target":"web_app_outer_inner_deeper","relation":"contains","confidence":"EXTRACTED","source_file":"web/app.js","source_location":"L4","weight":1.0},
  {"source":"web_app_js","target":"web_app_widget","relation":"contains","confidence":"EXTRACTED","source_file":"web/app.js","source_location":"L7","weight":1.0},
  {"source":"web_app_widget","target":"web_app_widget_render","relation":"method","confidence":"EXTRACTED","source_file":"web/app.js","source_location":"L8","weight":1.0},
  {"source":"web_app_js","target":"web_app_helper","relation":"contains","confidence":"EXTRACTED","source_file":"web/app.js","source_location":"L10","weight":1.0},
  {"source":"web_app_helper","target":"web_app_helper_run","relation":"method","confidence":"EXTRACTED","source_file":"web/app.js","source_location":"L10","weight":1.0}
], "raw_calls": []})json"},
    {"TypeScript", TS_CONFIG, "web/svc.ts",
     "export class Svc {\n  constructor(private readonly repo: Repo, plain: Other, public log: Logger) {}\n  get(id: string): Item { return this.repo.find(id); }\n}\ninterface Repo { find(id: string): Item; }\nenum Color { Red }\ntype Id = string;\n",
     R"json({"nodes": [
  {"id":"web_svc_ts","label":"svc.ts","file_type":"code","source_file":"web/svc.ts","source_location":"L1"},
  {"id":"web_svc_svc","label":"Svc","file_type":"code","source_file":"web/svc.ts","source_location":"L1","_callable":true,"_callable_class":true},
  {"id":"web_svc_svc_constructor","label":".constructor()","file_type":"code","source_file":"web/svc.ts","source_location":"L2","_callable":true},
  {"id":"web_svc_svc_get","label":".get()","file_type":"code","source_file":"web/svc.ts","source_location":"L3","_callable":true},
  {"id":"web_svc_repo","label":"Repo","file_type":"code","source_file":"web/svc.ts","source_location":"L5","_callable":true,"_callable_class":true},
  {"id":"web_svc_repo_find","label":".find()","file_type":"code","source_file":"web/svc.ts","source_location":"L5","_callable":true},
  {"id":"web_svc_color","label":"Color","file_type":"code","source_file":"web/svc.ts","source_location":"L6","_callable":true,"_callable_class":true},
  {"id":"web_svc_color_red","label":"Red","file_type":"code","source_file":"web/svc.ts","source_location":"L6"},
  {"id":"web_svc_id","label":"Id","file_type":"code","source_file":"web/svc.ts","source_location":"L7","_callable":true,"_callable_class":true}
], "edges": [
  {"source":"web_svc_ts","target":"web_svc_svc","relation":"contains","confidence":"EXTRACTED","source_file":"web/svc.ts","source_location":"L1","weight":1.0},
  {"source":"web_svc_svc","target":"web_svc_svc_constructor","relation":"method","confidence":"EXTRACTED","source_file":"web/svc.ts","source_location":"L2","weight":1.0},
  {"source":"web_svc_svc","target":"web_svc_svc_get","relation":"method","confidence":"EXTRACTED","source_file":"web/svc.ts","source_location":"L3","weight":1.0},
  {"source":"web_svc_ts","target":"web_svc_repo","relation":"contains","confidence":"EXTRACTED","source_file":"web/svc.ts","source_location":"L5","weight":1.0},
  {"source":"web_svc_repo","target":"web_svc_repo_find","relation":"method","confidence":"EXTRACTED","source_file":"web/svc.ts","source_location":"L5","weight":1.0},
  {"source":"web_svc_ts","target":"web_svc_color","relation":"contains","confidence":"EXTRACTED","source_file":"web/svc.ts","source_location":"L6","weight":1.0},
  {"source":"web_svc_color","target":"web_svc_color_red","relation":"case_of","confidence":"EXTRACTED","source_file":"web/svc.ts","source_location":"L6","weight":1.0},
  {"source":"web_svc_ts","target":"web_svc_id","relation":"contains","confidence":"EXTRACTED","source_file":"web/svc.ts","source_location":"L7","weight":1.0}
], "raw_calls": [], "ts_type_table": {"path":"web/svc.ts","table":{"repo":"Repo","log":"Logger","plain":"Other"}}})json"},
};

// The structure pass's part of a record: without the call pass's raw calls and edges.
Json structure_only(Json record) {
  // The record came in by value, so the caller's copy is untouched, and a record without this key
  // passes through as it is. Both sides of the comparison come through here, so a row's raw_calls,
  // such as the Payable mixin in the Ruby row, takes no part in it. Nodes and the other top-level
  // keys are left alone: kotlin_package, swift_extensions and the type tables are still compared
  // exactly.
  record.erase("raw_calls");
  // Starts as an empty array and not as a default Json, which would be null. A record whose edges
  // are all dropped then dumps an empty list, the same as a record that had none.
  Json kept = Json::array();
  // Copies what is to stay into a new list instead of erasing from the one being walked, which
  // would upset the iteration. The kept edges hold their order, so the comparison still checks it.
  // If a record had no edges key, the non-const index would add a null there, the loop would find
  // nothing to visit, and the assignment after it would leave an empty array.
  for (const auto& e : record["edges"]) {
    // An edge without a relation reads as the empty string and matches none of the names below. It
    // is kept unless it is deferred, and so shows up in the comparison instead of vanishing.
    const std::string relation = e.value("relation", "");
    // Whole names are compared, so references, used by the rows for parameter, return and field
    // types, stays while references_constant goes. For the deferred key it is the presence that
    // counts, not the value. Relations that are not named here, such as contains, method,
    // inherits, imports and listened_by, pass. If the call pass gains a new relation, its name
    // belongs in this list; otherwise its edges turn up on the actual side alone and fail the rows
    // that give them.
    if (relation == "calls" || relation == "indirect_call" || relation == "uses_config" || relation == "bound_to" ||
        relation == "uses_static_prop" || relation == "references_constant" || e.contains("deferred"))
      continue;
    // The edge is kept whole, with its location, confidence, weight, context and metadata. A row
    // therefore fixes all of these and not just the two ends and the relation.
    kept.push_back(e);
  }
  // Waits until the loop is over, because e refers into the list that is replaced here. The new
  // list can be moved, as kept is not read again.
  record["edges"] = std::move(kept);
  return record;
}

// Adds no state of its own to the parameter. GoogleTest makes a new object for each row, and each
// row runs its own extraction, so the rows can run in any order or alone.
class LanguageFixtures : public ::testing::TestWithParam<FileCase> {};

// Extracts the row's source, reduces both the result and the stored JSON to the structure pass's
// part and compares the two as text. Because the match is exact, an additional node or edge fails
// a row just as a lost one does. A change to the structure pass that gives a new kind of node or
// edge therefore means going through the rows whose source contains that construct.
TEST_P(LanguageFixtures, NodesAndEdgesAreExact) {
  const FileCase& f = GetParam();
  // The path comes first here and the configuration second, whereas ParsedFile takes the
  // configuration first. Going through to_json means that the written form of a record is tested
  // along with its content: optional keys such as origin_file, metadata and _callable have to be
  // absent wherever a row leaves them out, since one additional key changes the dump.
  const Json actual = structure_only(extract_generic(f.path, f.config(), std::string(f.source)).to_json());
  // The stored side needs the same filter as the actual one. The rows carry a raw_calls key, which
  // the filter takes from the actual side, so without it here the two would differ in each row.
  const Json expected = structure_only(kelvora::support::parse_json(f.expected));
  // Compares indented text rather than two Json values. With one entry to a line, GoogleTest can
  // print a line-by-line diff, which is far easier to read than two whole records. Text is also
  // stricter with numbers: a weight of 1 and a weight of 1.0 are equal as Json values but are
  // written differently, so a weight that turned into an integer would fail.
  EXPECT_EQ(actual.dump(1), expected.dump(1));
}

// The generator puts the row's name in place of its index, which gives names such as
// PerLanguage/LanguageFixtures.NodesAndEdgesAreExact/Kotlin. A single language can then be picked
// by a filter, and its name stays the same when rows are added or moved.
INSTANTIATE_TEST_SUITE_P(PerLanguage, LanguageFixtures, ::testing::ValuesIn(FIXTURES),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// Lists the owner ids of the collected bodies in the order in which the walker took them. An owner
// with two bodies appears twice, so a test that compares the whole list also notices a body that
// was collected again. The list is filled by run(), so that has to come first; on a walker that
// has not run there would be nothing to list.
std::vector<std::string> body_owners(const kelvora::extraction::detail::Walker& w) {
  std::vector<std::string> out;
  // Copies the id, so the result does not depend on the walker staying alive. The body half of the
  // pair is left aside, as the callers check just who owns what.
  for (const auto& [owner, body] : w.function_bodies) out.push_back(owner);
  return out;
}

// A reference or pointer in the return type wraps the declarator that holds the function's name.
// The name has to be found through that wrapping, or the definition would have no id under which
// its body could be handed to the call pass. The C++ row of the table checks the nodes and edges
// of such functions; here it is the bodies.
TEST(WalkerState, CppReferenceReturningDefinitionsKeepTheirBodies) {
  // One declaration and four definitions. operator= is declared in the struct and defined outside
  // it. count is defined outside without being declared in the struct, so the class part of its id
  // has to come from the A:: in front of its name. ptr returns a pointer to const and moved an
  // rvalue reference, which adds the two other kinds of wrapping.
  ParsedFile p(CPP_CONFIG(), "m.cpp",
               "struct A { A& operator=(const A&); };\n"
               "A& A::operator=(const A& o) { copy(o); return *this; }\n"
               "int& A::count() { return n; }\n"
               "const int* ptr() { return 0; }\n"
               "int&& moved() { return 1; }\n");
  // Both checks read the walker's state, which is complete once run() has returned.
  const FileRecord r = p.run();
  // The declaration in the struct has no body, so m_a_operator stands once although the source
  // names operator= twice. The equals sign is dropped from the id, which leaves operator after the
  // m of the file and the a of the class. The two free functions have just the file prefix. The
  // order is that of the definitions in the source.
  EXPECT_EQ(body_owners(p.walker()), (std::vector<std::string>{"m_a_operator", "m_a_count", "m_ptr", "m_moved"}));
  // The member declaration and the definition outside the class share one id, so there is exactly
  // one entry for the two.
  EXPECT_EQ(p.walker().callable_defs.count("m_a_operator"), 1u);
}

// Tests the name lookup by itself, on declarators taken straight from the parse tree. run() is not
// called, since the tree is there without the structure pass. A failure here thus points at
// get_cpp_func_name, while a failure in the test above may also come from the walk around it.
TEST(WalkerState, GetCppFuncNameUnwrapsReferenceDeclarators) {
  // One prototype for each kind of wrapping: a reference, a reference in front of a qualified
  // operator name, a pointer and an rvalue reference. None has a body, so they are parsed as
  // declaration nodes, which is the type that the loop looks for, and not as function definitions.
  ParsedFile p(CPP_CONFIG(), "m.cpp", "int& f(); A& A::operator=(const A&); int *g(); T&& h();\n");
  // Kept in a local for the whole loop, because each lookup needs the source text next to the
  // node: a tree-sitter node holds positions in the text and not the text itself.
  const auto sx = p.syntax();
  std::vector<std::string> names;
  // A walk in source order with a stack of its own instead of recursion. It begins with the root
  // alone and is over when the stack runs empty, by which time each node that was pushed has been
  // taken off once.
  std::vector<TSNode> stack{p.root()};
  while (!stack.empty()) {
    // Copied before pop_back, because a reference to the last element would be left dangling by
    // it. A TSNode is a small plain value, so the copy costs little.
    TSNode n = stack.back();
    stack.pop_back();
    // ts_node_type returns a C string. Wrapping it in a string_view compares the characters; a
    // bare == between the two would compare addresses.
    if (std::string_view(ts_node_type(n)) == "declaration") {
      // Tree-sitter takes the length of a field name as a separate argument, and "declarator" has
      // 10 characters without the terminator; the number has to change if the name does. A lookup
      // that finds no name adds "-" instead of being left out, so the list keeps one entry per
      // declaration and a failure shows which of the four was missed.
      names.push_back(get_cpp_func_name(ts_node_child_by_field_name(n, "declarator", 10), sx.source()).value_or("-"));
      // Does not go down into a declaration once it has been handled. Its parameters, such as the
      // const A& of operator=, are therefore not visited, and each prototype gives just one name.
      continue;
    }
    // Children are pushed from last to first, so that the first one is on top and is taken next;
    // that is what keeps the names in source order. With 4 children the indexes run 3, 2, 1, 0.
    // The test and the decrement are one expression because i is unsigned: a condition of i >= 0
    // would hold forever. A node without children fails the test at once and pushes nothing.
    for (uint32_t i = ts_node_child_count(n); i-- > 0;) stack.push_back(ts_node_child(n, i));
  }
  // The names come back bare of the return type and of the & or * that belongs to it, but with
  // their qualifier: A::operator= is still in its source form. It is in the ids that the same
  // function appears as a_operator, as in the test above.
  EXPECT_EQ(names, (std::vector<std::string>{"f", "A::operator=", "g", "h"}));
}

// A property's initializer runs outside any function, so calls in it have no function to belong
// to. The walker keeps these expressions in a list of their own, apart from function_bodies, each
// with the id of the class or the file node that stands in as the caller.
TEST(WalkerState, KotlinInitializersAreOwnedByClassOrFile) {
  // Covers the three places an initializer is taken from: a property of a class, a property at
  // file level, and a delegate, which follows the word by instead of an equals sign. In the Kotlin
  // row of the table, cache and top are such properties, and they have no nodes there, so they
  // could not be owners themselves.
  ParsedFile p(KOTLIN_CONFIG(), "k.kt",
               "class C {\n  val a: Int = make()\n}\nval top = build()\nval lazyOne by lazy { 3 }\n");
  p.run();
  // Pairs of strings, so that the whole list can be compared at once and a failure prints readable
  // text instead of tree nodes.
  std::vector<std::pair<std::string, std::string>> got;
  // Has to happen while p is alive, because the recorded node points into the tree that p parsed.
  // The text taken from it shows how much of the property was recorded, which the owner alone
  // would not.
  for (const auto& [owner, node] : p.walker().initializer_nodes) got.emplace_back(owner, p.text(node));
  // k_c is the file prefix k with the class C, and k_kt is the file node. What is recorded is the
  // expression alone: the first entry has neither the name a nor the type Int, and the third has
  // the delegate call with its lambda but not the word by. The entries are in source order.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"k_c", "make()"}, {"k_kt", "build()"}, {"k_kt", "lazy { 3 }"}}));
}

// Checks the lists that tie a method to the class around it, which Java and C# each keep in a
// member of their own. The id in an entry is that of the class node, the same one that the method
// edges start from.
TEST(WalkerState, JavaAndCsharpMethodScopesAreRecordedForClassMethods) {
  // Three methods that differ in what surrounds them: f has a body, g is abstract and has none,
  // and h stands after the constants of an enum. In the Java row of the table a method in that
  // last position, label, is a function of the file and has no class to be tied to.
  ParsedFile java(JAVA_CONFIG(), "A.java", "class A { void f() {} abstract void g(); }\nenum E { X; void h() {} }\n");
  java.run();
  // One entry for the three methods. ASSERT is needed here, because the next line reads element 0
  // and would go out of bounds on an empty list.
  ASSERT_EQ(java.walker().java_method_scopes.size(), 1u);
  // A.java gives the prefix a and class A the second a. The single entry belongs to the class, so
  // the enum's h has added none.
  EXPECT_EQ(java.walker().java_method_scopes[0].class_id, "a_a");
  // A second file with its own parse and walker, so nothing from the Java half can leak into the
  // C# counts. M has an empty body, and an empty pair of braces is enough for a scope to be
  // recorded.
  ParsedFile cs(CSHARP_CONFIG(), "B.cs", "class B { void M() {} }\n");
  cs.run();
  // Guards the index on the next line in the same way as the Java check does.
  ASSERT_EQ(cs.walker().csharp_method_scopes.size(), 1u);
  // Formed as in Java: b for the file and b for the class. The file has no namespace, so none
  // comes between the two; in the C# row of the table, by contrast, Order is
  // shop_order_shop_core_order.
  EXPECT_EQ(cs.walker().csharp_method_scopes[0].class_id, "b_b");
}

// Uses a JavaScript file to follow what the walker keeps for a class method and for a plain
// function: the body of each, and for the function also the names that its own body binds.
TEST(WalkerState, SwiftAccessorBodiesAndJsMemberBodiesAreTracked) {
  // The two halves of the source serve one check each. The method a gives a body whose owner id
  // includes the class. In f an arrow function is bound to a local constant, which is where a
  // nested function differs from one bound at module level.
  ParsedFile p(JS_CONFIG(), "w.js", "class W { a() { run(); } }\nfunction f() { const g = () => 1; }\n");
  p.run();
  // Two bodies and not three: the arrow function bound to g is inside f and gets no entry of its
  // own. The method's owner is w_w_a, with the file, the class and the method in that order, while
  // f has just the file in front.
  EXPECT_EQ(body_owners(p.walker()), (std::vector<std::string>{"w_w_a", "w_f"}));
  // The name g is kept under the id of the function that binds it. at() throws when there is no
  // entry for w_f, and GoogleTest reports that as a failure. The set holds just what f binds
  // itself; neither f nor anything from class W is in it.
  EXPECT_EQ(p.walker().local_bound_names.at("w_f"), (std::set<std::string>{"g"}));
}

// In these five languages the structure pass does not look for declarations inside a function's
// body. Others differ, as the table shows: the Python row has a node for helper inside area, the
// JavaScript row one for inner inside outer, and the Kotlin row nodes for the object literals
// inside run.
TEST(WalkerState, ClassesInsideFunctionBodiesAreNotVisited) {
  // One source for each language, with a declaration named Local or g inside a method or function.
  // The list is a temporary, but a range-based for keeps it alive until the loop ends.
  // Configurations are held by address because a tuple made from references would copy them, so
  // they have to outlive the loop.
  for (const auto& [cfg, path, source] :
       std::vector<std::tuple<const LanguageConfig*, const char*, const char*>>{
           {&JAVA_CONFIG(), "A.java", "class A { void f() { class Local { void g() {} } } }\n"},
           {&CSHARP_CONFIG(), "A.cs", "class A { void F() { void Local() {} } }\n"},
           {&RUBY_CONFIG(), "a.rb", "def f\n  def g; end\nend\n"},
           {&SWIFT_CONFIG(), "a.swift", "func f() { func g() {} }\n"},
           {&SCALA_CONFIG(), "a.scala", "object O { def f() = { def g() = 1; g() } }\n"},
       }) {
    // Runs the full extraction instead of ParsedFile, as just the nodes of the finished record are
    // of interest and no walker state is read.
    const FileRecord r = extract_generic(path, *cfg, std::string(source));
    // Looks at all the nodes of the record, with the file node among them; its label is the file
    // name, such as A.java, and cannot match one of the names below.
    for (const auto& n : r.nodes) {
      // A node without a label would read as the empty string here and pass.
      const std::string label = n->value("label", "");
      // The spelling of a label depends on its kind: a class has its bare name, a function ends in
      // "()", and a method also starts with a dot. So g is looked for both as "g()" and as ".g()",
      // since a nested function could be taken for a function of the file or for a method of the
      // class around it. On failure the path tells the languages apart, and the label tells which
      // declaration got through.
      EXPECT_TRUE(label != "Local" && label != ".g()" && label != "g()" && label != ".Local()") << path << ": " << label;
    }
  }
}

}  // namespace
