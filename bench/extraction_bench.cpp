// Extraction per language beside parsing the same bytes alone, as bytes per
// second; the walker's cost over parsing is the ratio of the two rows.
#include <benchmark/benchmark.h>
#include <tree_sitter/api.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/js_family.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/extractors/elixir.hpp"
#include "kelvora/extractors/bash.hpp"
#include "kelvora/extractors/cpp.hpp"
#include "kelvora/extractors/commonlisp.hpp"
#include "kelvora/extractors/go.hpp"
#include "kelvora/extractors/groovy.hpp"
#include "kelvora/extractors/powershell.hpp"
#include "kelvora/extractors/julia.hpp"
#include "kelvora/extractors/objc.hpp"
#include "kelvora/extractors/ocaml.hpp"
#include "kelvora/extractors/rust.hpp"
#include "kelvora/extractors/sql.hpp"
#include "kelvora/extractors/terraform.hpp"
#include "kelvora/extractors/verilog.hpp"
#include "kelvora/extractors/zig.hpp"

namespace {

using kelvora::extraction::FileRecord;

// Compares extraction with bare parsing for each row of LANGUAGES. register_all gives each row a
// Parse and an Extract benchmark before main starts, and both get their source from sample, which
// keeps it in memory and as a temporary file. BM_Parse works on the text in memory, while
// BM_Extract hands over only the path, so its time includes getting at the file. Both report
// against the same byte count, which makes their rates comparable.
struct Language {
  const char* name;      // grammar registry name
  // Ends the name of the sample file. extract_js serves the javascript, typescript and tsx rows
  // and is given nothing but the path, so the suffix has to be the language's real one.
  const char* suffix;
  FileRecord (*extract)(const std::string&);
  const char* unit;      // one repeated unit of source; "@" becomes a running number
};

// The benchmarks keep pointers to these rows, and sample uses a row's position as its cache index.
// The name goes into the benchmark and file names, so it has to be unique: the tsx row gives
// Parse/tsx, Extract/tsx and kelvora-bench-tsx.tsx.
const Language LANGUAGES[] = {
    {"python", ".py", kelvora::extraction::extract_python,
     "class Widget@(Base):\n    def render(self, x):\n        return self.draw(x) + helper@(x)\n\n"
     "def helper@(y):\n    return [v * 2 for v in range(y)]\n\n"},
    {"javascript", ".js", kelvora::extraction::extract_js,
     "import { draw } from './draw@';\nexport class Widget@ extends Base {\n  render(x) { return this.draw(x) + helper@(x); }\n}\n"
     "export function helper@(y) { return [1, 2].map((v) => v * y); }\n"},
    {"typescript", ".ts", kelvora::extraction::extract_js,
     "import type { Size } from './size@';\nexport class Widget@ extends Base implements Drawable {\n"
     "  private size: Size = 0;\n  render(x: number): number { return this.draw(x) + helper@<number>(x); }\n}\n"
     "export function helper@<T>(y: T): T { return y; }\n"},
    {"tsx", ".tsx", kelvora::extraction::extract_js,
     "export function View@(props: { n: number }) {\n  return <div onClick={() => helper@(props.n)}>{props.n}</div>;\n}\n"
     "function helper@(y: number): number { return y * 2; }\n"},
    {"java", ".java", kelvora::extraction::extract_java,
     "class Widget@ extends Base implements Drawable {\n  private int size;\n"
     "  public int render(int x) { return draw(x) + helper(x); }\n}\n"},
    {"groovy", ".groovy", kelvora::extractors::extract_groovy,
     "class Widget@ extends Base implements Drawable {\n  int size\n"
     "  int render(int x) { return draw(x) + helper(x) }\n}\n"},
    {"c", ".c", kelvora::extraction::extract_c,
     "struct point@ { int x; int y; };\nint helper@(int y) { return y * 2; }\n"
     "int render@(struct point@ *p) { return helper@(p->x) + p->y; }\n"},
    {"cpp", ".cpp", kelvora::extractors::extract_cpp,
     "namespace geo {\nclass Widget@ : public Base {\n public:\n  int render(int x) const { return draw(x) + helper@(x); }\n"
     "  std::vector<int> sizes;\n};\n}  // namespace geo\nint helper@(int y) { return std::max(y, 2); }\n"},
    {"ruby", ".rb", kelvora::extraction::extract_ruby,
     "class Widget@ < Base\n  def render(x)\n    draw(x) + helper(x)\n  end\nend\n"},
    {"c_sharp", ".cs", kelvora::extraction::extract_csharp,
     "public class Widget@ : Base { public int Size { get; set; }\n"
     "  public int Render(int x) { return Draw(x) + Helper(x); } }\n"},
    {"kotlin", ".kt", kelvora::extraction::extract_kotlin,
     "class Widget@(val size: Int) : Base() {\n    fun render(x: Int): Int = draw(x) + helper(x)\n}\n"},
    {"scala", ".scala", kelvora::extraction::extract_scala,
     "class Widget@ extends Base {\n  def render(x: Int): Int = draw(x) + helper(x)\n}\n"},
    {"php", ".php", kelvora::extraction::extract_php,
     "class Widget@ extends Base {\n  public function render($x) { return $this->draw($x) + helper($x); }\n}\n"},
    {"lua", ".lua", kelvora::extraction::extract_lua,
     "local function helper@(y) return y * 2 end\nfunction M.render@(x) return helper@(x) + 1 end\n"},
    {"swift", ".swift", kelvora::extraction::extract_swift,
     "class Widget@: Base {\n  var size: Int = 0\n  func render(x: Int) -> Int { return draw(x) + helper(x) }\n}\n"},
    {"go", ".go", kelvora::extractors::extract_go,
     "type Widget@ struct { Base\n size Size }\nfunc (w *Widget@) Render(x int) int { return w.draw(x) + helper@(x) }\n"
     "func helper@(y int) int { return fmt.Sprint(y) }\n"},
    {"rust", ".rs", kelvora::extractors::extract_rust,
     "struct Widget@ { size: Size }\nimpl Draw for Widget@ { fn render(&self, x: u32) -> u32 { self.draw(x) + helper@(x) } }\n"
     "fn helper@(y: u32) -> u32 { y * 2 }\n"},
    {"zig", ".zig", kelvora::extractors::extract_zig,
     "const Widget@ = struct {\n    fn render(x: u32) u32 { return helper@(x) + draw(x); }\n};\n"
     "fn helper@(y: u32) u32 { return y * 2; }\n"},
    {"elixir", ".ex", kelvora::extractors::extract_elixir,
     "defmodule Widget@ do\n  alias Base.Thing\n  def render(x), do: helper(x)\n  def helper(y) do\n    draw(y) |> Enum.sum()\n  end\nend\n"},
    {"julia", ".jl", kelvora::extractors::extract_julia,
     "struct Widget@ <: Base\n  size::Size\nend\nfunction render@(w::Widget@)\n  helper@(w) + draw(w)\nend\nhelper@(y) = y * 2\n"},
    {"objc", ".m", kelvora::extractors::extract_objc,
     "@interface Widget@ : Base\n@property Size *size;\n- (int)render:(int)x;\n@end\n"
     "@implementation Widget@\n- (int)render:(int)x { return [self draw:x] + [Helper twice:x]; }\n@end\n"},
    {"ocaml", ".ml", kelvora::extractors::extract_ocaml,
     "module Widget@ = struct\n  let render x = helper@ x + Base.draw x\nend\nlet helper@ y = y * 2\n"},
    {"bash", ".sh", kelvora::extractors::extract_bash,
     "helper@() { ls \"$1\" | grep x; }\nrender@() { local v=$(helper@ a); git status; }\nsource ./lib@.sh\n"},
    {"powershell", ".ps1", kelvora::extractors::extract_powershell,
     "class Widget@ : Base {\n  [Size]$size\n  [int] Render([int]$x) { Get-Item $x }\n}\nfunction Helper@ {\n  Widget@\n  Write-Host\n}\n"},
    {"sql", ".sql", kelvora::extractors::extract_sql,
     "CREATE TABLE t@ (id INT, o INT REFERENCES orgs(id));\nCREATE VIEW v@ AS SELECT * FROM t@ JOIN u ON 1=1;\n"},
    {"terraform", ".tf", kelvora::extractors::extract_terraform,
     "resource \"aws_instance\" \"w@\" {\n  ami = var.ami\n  depends_on = [aws_s3.b@]\n}\n"},
    {"commonlisp", ".lisp", kelvora::extractors::extract_commonlisp,
     "(defclass widget@ (base) ())\n(defmethod render@ ((w widget@) x)\n  \"Draws W.\"\n  (+ (helper@ x) (draw w)))\n"
     "(defun helper@ (y) (* y 2))\n"},
    {"verilog", ".sv", kelvora::extractors::extract_verilog,
     "module widget@ (input logic clk);\n  function int helper@(int y);\n    return y * 2;\n  endfunction\n"
     "  leaf u@ (.clk(clk));\nendmodule\nclass Packet@ extends Base;\n  Header h;\n"
     "  function Status send(input Port p);\n  endfunction\nendclass\n"},
};

// About 256 KiB of source, written once per language.
const std::string& sample(const Language& lang, std::string& path) {
  // One slot for each row. The vector never grows, so the references handed out stay valid.
  // Filling takes no lock; the benchmarks here are registered without threads.
  static std::vector<std::pair<std::string, std::string>> cache(std::size(LANGUAGES));
  // The distance from the start of the array is the index, so lang must refer to the array element
  // itself and not to a copy. The typescript row, third in the list, gives 2.
  size_t i = static_cast<size_t>(&lang - LANGUAGES);
  // An empty path marks a slot not yet filled. The benchmark library may call a benchmark function
  // several times while it looks for an iteration count, and later calls take the stored sample.
  if (cache[i].first.empty()) {
    // PHP source outside the opening tag is plain text to the parser, so the tag comes first and
    // once. The std::string makes this a comparison of characters, not of pointers.
    std::string text = lang.name == std::string("php") ? "<?php\n" : "";
    // Whole units are added until the text has at least 262144 bytes, so it never ends in the
    // middle of one. Units of 100 bytes would stop after 2622 of them, at 262200 bytes.
    for (int n = 0; text.size() < (256u << 10); ++n) {
      std::string unit = lang.unit;
      // The marks in one unit get the same number, so a call still matches its definition: with n
      // = 7, helper@ becomes helper7 in both places, while the next unit has helper8. Digits hold
      // no mark, so the search from the start comes to an end.
      for (size_t at; (at = unit.find('@')) != std::string::npos;) unit.replace(at, 1, std::to_string(n));
      text += unit;
    }
    auto file = std::filesystem::temp_directory_path() / (std::string("kelvora-bench-") + lang.name + lang.suffix);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before an extractor opens it.
    std::ofstream(file, std::ios::binary) << text;
    cache[i] = {file.string(), std::move(text)};
  }
  path = cache[i].first;
  return cache[i].second;
}

void BM_Parse(benchmark::State& state, const Language* lang) {
  std::string path;
  const std::string& text = sample(*lang, path);
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, kelvora::extraction::grammar(lang->name));
  for (auto _ : state) {
    // No old tree is passed, so each iteration parses the whole text anew instead of reusing the
    // last result.
    TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
    benchmark::DoNotOptimize(tree);
    // Freed inside the loop, so the time covers it and memory does not grow with the iterations.
    ts_tree_delete(tree);
  }
  ts_parser_delete(parser);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_Extract(benchmark::State& state, const Language* lang) {
  std::string path;
  const std::string& text = sample(*lang, path);
  for (auto _ : state) benchmark::DoNotOptimize(lang->extract(path));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

int register_all() {
  // By reference, since a copy would leave the benchmarks with a pointer to a dead local and
  // sample with a wrong index.
  for (const Language& lang : LANGUAGES) {
    benchmark::RegisterBenchmark((std::string("Parse/") + lang.name).c_str(), BM_Parse, &lang);
    benchmark::RegisterBenchmark((std::string("Extract/") + lang.name).c_str(), BM_Extract, &lang);
  }
  return 0;
}
// Initialising this constant is what runs the registration, before main. LANGUAGES stands earlier
// in the same file and is therefore ready by then.
const int registered = register_all();

}  // namespace
