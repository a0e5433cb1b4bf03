// Configuration JSON, package manifests, MCP configurations, Apex and Blade:
// small files, the records' edges by relation, the size boundaries and the
// hostile inputs that must end in an error record at worst.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "extraction/fixtures/dedicated.hpp"
#include "kelvora/extractors/apex.hpp"
#include "kelvora/extractors/blade.hpp"
#include "kelvora/extractors/config_json.hpp"
#include "kelvora/extractors/mcp_config.hpp"
#include "kelvora/extractors/package_manifest.hpp"

namespace ke = kelvora::extractors;
using kelvora::Json;
using kelvora::testing::extract_inline;

namespace {

// "relation source>target[/context]" per edge, in order.
std::vector<std::string> relation_edges(const Json& r) {
  // Edges are neither sorted nor merged, so a comparison with an expected list also checks their
  // order and shows duplicates.
  std::vector<std::string> out;
  for (const auto& e : r["edges"]) {
    std::string s = e["relation"].get<std::string>() + " " + e["source"].get<std::string>() + ">" +
                    e["target"].get<std::string>();
    // The suffix appears only when the edge has the field: a dependency import reads "imports
    // package_json>ref_react/import", a plain contains edge has no slash.
    if (e.contains("context")) s += "/" + e["context"].get<std::string>();
    out.push_back(s);
  }
  return out;
}
// Collects the node ids in record order, so comparing with a one-element list also proves that
// there are no further nodes.
std::vector<std::string> ids_of(const Json& r) {
  std::vector<std::string> out;
  for (const auto& n : r["nodes"]) out.push_back(n["id"].get<std::string>());
  return out;
}
using Strings = std::vector<std::string>;

// One row for the JSON, package manifest and Apex tables. The file name is part of the input,
// because the extractors derive ids from it and the manifest reader faces a different format under
// each name.
struct ConfigCase {
  std::string file;
  std::string content;
  // The complete list in record order; an empty list means that the file must give no edge at all.
  Strings edges;
};

// Covers how keys become nodes and which of them give a second edge. A dependency is contained
// under its section and also imported by the file. A single extends value links from the file,
// while a list links from the node of the extends key. A $ref links from the object that holds it,
// so x_o, not x_o_ref, references ref_d.
TEST(ConfigJson, OneFilePerRule) {
  // An id is built from the file stem, the direct parent key and the key itself, not from the
  // whole path. So a.x.k and b.x.k both end at package_x_k, each reached from its own parent. A
  // key without letters or digits, such as "!!", gives no node, and neither does the z beneath it.
  const std::vector<ConfigCase> cases = {
      {"package.json", R"({"dependencies": {"react": "^18"}})",
       {"contains package_json>package_dependencies", "contains package_dependencies>package_dependencies_react",
        "imports package_json>ref_react/import"}},
      {"package.json", R"({"bundledDependencies": ["a", "b"]})", {"contains package_json>package_bundleddependencies"}},
      {"tsconfig.base.json", R"({"extends": "./base.json"})",
       {"contains tsconfig_base_json>tsconfig_base_extends", "extends tsconfig_base_json>ref_base_json/import"}},
      {"tsconfig.json", R"({"extends": ["a", "b"]})",
       {"contains tsconfig_json>tsconfig_extends", "extends tsconfig_extends>ref_a/import",
        "extends tsconfig_extends>ref_b/import"}},
      {"x.json", R"({"$schema": "s", "o": {"$ref": "#/d"}})",
       {"contains x_json>x_schema", "contains x_json>x_o", "contains x_o>x_o_ref", "references x_o>ref_d"}},
      {"package.json", R"({"a": {"x": {"k": 1}}, "b": {"x": {"k": 2}}})",
       {"contains package_json>package_a", "contains package_a>package_a_x", "contains package_a_x>package_x_k",
        "contains package_json>package_b", "contains package_b>package_b_x", "contains package_b_x>package_x_k"}},
      {"api.tsconfig.json", R"({"!!": {"z": 1}, "k": 1})", {"contains api_tsconfig_json>api_tsconfig_k"}},
  };
  // File names repeat in the table, so a failure prints the content to identify the row.
  for (const auto& c : cases) EXPECT_EQ(relation_edges(extract_inline(ke::extract_json, c.file, c.content)), c.edges) << c.content;
}

TEST(ConfigJson, DataJsonIsSkippedWithoutTheFileNode) {
  // An object without any config marker and a root that is no object are told apart by the reason
  // text. Empty and unreadable input counts as a non-object root instead of producing a parse
  // error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a": 1})", "data json (not a config/manifest)"},
      {"[1, 2]", "data json (non-object root)"},
      {"", "data json (non-object root)"},
      {"\x01\xff\xfe garbage {{{", "data json (non-object root)"},
  };
  for (const auto& [content, why] : cases) {
    const Json r = extract_inline(ke::extract_json, "data.json", content);
    EXPECT_EQ(r["skipped"], why) << content;
    EXPECT_TRUE(r["nodes"].empty());
  }
}

TEST(ConfigJson, SizeCapDepthAndPairLimit) {
  std::string exact = R"({"$schema": ")";
  // The opening text has 13 characters and the closing quote and brace take 2, so the filler
  // brings the file to the cap exactly. The size is read before the append changes it.
  exact += std::string(ke::CONFIG_JSON_MAX_BYTES - exact.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), ke::CONFIG_JSON_MAX_BYTES);
  EXPECT_FALSE(extract_inline(ke::extract_json, "c.json", exact).contains("error"));
  // A trailing blank keeps the JSON valid, so the one additional byte is all that can cause the
  // error.
  EXPECT_EQ(extract_inline(ke::extract_json, "c.json", exact + " ")["error"], "json file too large to index");

  std::string many = "{";
  // Every pair but the first is preceded by a comma, giving k0 to k599 in a flat object.
  for (int i = 0; i < 600; ++i) many += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\": 1";
  // 600 pairs give 501 nodes: the file and 500 keys. The surplus is dropped without refusing the
  // file.
  EXPECT_EQ(extract_inline(ke::extract_json, "package.json", many + "}")["nodes"].size(), 501u);

  // Eight levels: keys down to depth 6 become nodes.
  const Json deep = extract_inline(ke::extract_json, "package.json",
                                   R"({"l0":{"l1":{"l2":{"l3":{"l4":{"l5":{"l6":{"l7":{"l8":1}}}}}}}}})");
  EXPECT_EQ(deep["nodes"].size(), 8u);  // file, l0..l6

  // Nesting far past any walk: bounded, no crash.
  const std::string hostile = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The brackets balance, so this is valid JSON that is merely very deep. The depth may limit what
  // is read, but must not turn the record into an error.
  EXPECT_FALSE(extract_inline(ke::extract_json, "package.json", hostile).contains("error"));
}

// Only the package name of a dependency reaches the id: "requests>=2.0" gives pkg_requests, and
// "foo[x]; python_version<'3.8'" loses its extra and its marker to give pkg_foo. In a Maven file
// the group and artifact are joined, as in pkg_g_a, while a dependency without a group goes by its
// artifact alone.
TEST(PackageManifest, EachEcosystem) {
  // Several rows check what is left out: the python entry of Poetry, Cargo's dev-dependencies, the
  // replace line of go.mod and a package's dependency on itself. A name listed in two tables gives
  // one edge. Target-specific Cargo tables and indirect Go requirements do count, and Cargo.TOML
  // shows that the case of the extension does not matter.
  const std::vector<ConfigCase> cases = {
      {"pyproject.toml",
       "[project]\nname = \"demo\"\ndependencies = [\"requests>=2.0\", \"foo[x]; python_version<'3.8'\"]\n",
       {"depends_on pkg_demo>pkg_requests/dependency", "depends_on pkg_demo>pkg_foo/dependency"}},
      {"pyproject.toml", "[tool.poetry]\nname = \"p\"\n[tool.poetry.dependencies]\npython = \"^3\"\nclick = \"*\"\n",
       {"depends_on pkg_p>pkg_click/dependency"}},
      {"pyproject.toml",
       "[project]\nname = \"d\"\ndependencies = [\"x\"]\n[tool.poetry.dependencies]\nx = \"*\"\nd = \"*\"\n",
       {"depends_on pkg_d>pkg_x/dependency"}},
      {"Cargo.TOML",
       "[package]\nname = \"zed\"\n[dependencies]\nserde = \"1\"\n[target.'cfg(unix)'.dependencies]\nlibc = "
       "\"1\"\n[dev-dependencies]\nfoo = \"1\"\n",
       {"depends_on pkg_zed>pkg_serde/dependency", "depends_on pkg_zed>pkg_libc/dependency"}},
      // Document order, not the reader's key order.
      {"Cargo.toml", "[package]\nname = \"o\"\n[dependencies]\nzz = \"1\"\naa = \"1\"\n",
       {"depends_on pkg_o>pkg_zz/dependency", "depends_on pkg_o>pkg_aa/dependency"}},
      {"go.mod",
       "module example.com/m\n\nrequire (\n\tgithub.com/a/b v1.0.0\n\tgithub.com/c/d v0.1.0 // indirect\n)\nrequire "
       "github.com/e/f v2.0.0\nreplace x => y v1\n",
       {"depends_on pkg_example_com_m>pkg_github_com_a_b/dependency",
        "depends_on pkg_example_com_m>pkg_github_com_c_d/dependency",
        "depends_on pkg_example_com_m>pkg_github_com_e_f/dependency"}},
      {"pom.xml",
       "<project xmlns=\"http://maven.apache.org/POM/4.0.0\"><groupId>g</groupId><artifactId>a</artifactId>"
       "<dependencies><dependency><artifactId>dep</artifactId></dependency></dependencies></project>",
       {"depends_on pkg_g_a>pkg_dep/dependency"}},
      {"apm.yml", "name: app\nversion: 1.0\ndependencies:\n  - one\n  - two: {}\n", {"depends_on pkg_app>pkg_one/dependency", "depends_on pkg_app>pkg_two/dependency"}},
      {"go.mod", "module self\nrequire self v1.0.0\n", {}},
      {"Cargo.toml", "[workspace]\nmembers = [\"a\"]\n", {}},
  };
  // The last two rows expect no edges for different reasons: one module requires only itself, the
  // other manifest has a workspace but no package.
  for (const auto& c : cases)
    EXPECT_EQ(relation_edges(extract_inline(ke::extract_package_manifest, c.file, c.content)), c.edges) << c.content;
}

TEST(PackageManifest, NodeFieldsAndTextFormOfNumbers) {
  const Json pom = extract_inline(ke::extract_package_manifest, "pom.xml",
                                  "<project><groupId>g</groupId><artifactId>a</artifactId><version>2</version></project>");
  // The whole node is compared, so an additional field fails as well. The label keeps the colon of
  // g:a while the id has an underscore, and the version is the string "2", not a number.
  EXPECT_EQ(pom["nodes"][0], (Json{{"id", "pkg_g_a"}, {"label", "g:a"}, {"file_type", "code"}, {"type", "package"},
                                   {"ecosystem", "maven"}, {"source_file", "pom.xml"}, {"source_location", "L1"},
                                   {"version", "2"}}));
  // Name and version are TOML integers here. Both must arrive as strings, since a JSON number
  // would not equal "42" or "3".
  const Json num = extract_inline(ke::extract_package_manifest, "Cargo.toml", "[package]\nname = 42\nversion = 3\n");
  EXPECT_EQ(num["nodes"][0]["label"], "42");
  EXPECT_EQ(num["nodes"][0]["version"], "3");
}

TEST(PackageManifest, LineReaderWithoutYaml) {
  // The switch stays on until it is set back, so both extractions have to run between the two
  // calls.
  ke::set_yaml_reader_absent_for_tests(true);
  // The version follows the dependency list, which checks that the line reader leaves the list
  // when a new top-level key begins.
  const Json a = extract_inline(ke::extract_package_manifest, "apm.yml", "name: app\ndependencies:\n  - one\nversion: 2.0\n");
  const Json b = extract_inline(ke::extract_package_manifest, "apm.yml",
                                "name: app\ndependencies:\n  lib:\n    version: 1\n");
  // Switched back before the checks, which only look at the finished records.
  ke::set_yaml_reader_absent_for_tests(false);
  // The line reader keeps the text as written, so 2.0 does not shrink to 2.
  EXPECT_EQ(a["nodes"][0]["version"], "2.0");
  EXPECT_EQ(relation_edges(a), Strings{"depends_on pkg_app>pkg_one/dependency"});
  // The line reader does not tell nesting levels apart below dependencies: version, a field of
  // lib, is expected as a dependency of its own.
  EXPECT_EQ(relation_edges(b), (Strings{"depends_on pkg_app>pkg_lib/dependency", "depends_on pkg_app>pkg_version/dependency"}));
}

TEST(PackageManifest, SizeBoundaryAndBadInput) {
  // The trailing # opens a TOML comment, so the filler can be of any length without changing the
  // manifest's content.
  std::string exact = "[package]\nname = \"p\"\n#";
  exact += std::string(ke::MAX_MANIFEST_BYTES - exact.size(), 'x');
  EXPECT_FALSE(extract_inline(ke::extract_package_manifest, "pyproject.toml", exact).contains("error"));
  // The added byte only lengthens the comment, so the refusal can come from the size alone.
  EXPECT_EQ(extract_inline(ke::extract_package_manifest, "pyproject.toml", exact + "x")["error"],
            "manifest too large to index");
  // Broken TOML, mismatched XML tags, an unclosed YAML list and an XML file that declares an
  // entity. None of them may leave a node behind.
  for (const auto& [file, content] : std::vector<std::pair<std::string, std::string>>{
           {"Cargo.toml", "[package\n\xff\xfe"}, {"pom.xml", "<project><a></project>"},
           {"apm.yml", "name: [unclosed"}, {"pom.xml", "<!DOCTYPE x [<!ENTITY e \"boom\">]><project/>"}}) {
    const Json r = extract_inline(ke::extract_package_manifest, file, content);
    // An error is allowed but not required, because a reader may also return an empty record. Only
    // the form of the message is fixed.
    if (r.contains("error")) {
      // Searching backwards from position 0 can match at the start only, so the result is 0
      // exactly when the message begins with this prefix.
      EXPECT_EQ(r["error"].get<std::string>().rfind("manifest parse error: ", 0), 0u) << file;
    }
    EXPECT_TRUE(r["nodes"].empty()) << file;
  }
}

TEST(McpConfig, ServerNodesAndEdges) {
  // Each server tests a different reduction. For fs the flag -y is skipped and the package loses
  // its version, giving scope_pkg. For py the command path shrinks to python, and the flag --port
  // and its value 9 are passed over to reach the package name. The entry bad is no object and the
  // last one has an empty name, so neither gives a node.
  const Json r = extract_inline(ke::extract_mcp_config, ".mcp.json", R"({"mcpServers": {
      "fs": {"command": "npx", "args": ["-y", "@scope/pkg@1.2.3"], "env": {"TOKEN": "s3cret"}},
      "py": {"command": "/Users/alice/.venv/bin/python", "args": ["--port", "9", "weather-mcp-server"], "env": {"TOKEN": "x"}},
      "bad": 3, "": {}}})");
  // Both servers require TOKEN and point to the same env_var_token: variable ids do not include
  // the server, whereas server ids include the file.
  EXPECT_EQ(relation_edges(r), (Strings{"contains mcp_json>mcp_mcp_server_fs", "references mcp_mcp_server_fs>mcp_command_npx/command",
                                  "references mcp_mcp_server_fs>mcp_package_scope_pkg/package",
                                  "requires_env mcp_mcp_server_fs>env_var_token", "contains mcp_json>mcp_mcp_server_py",
                                  "references mcp_mcp_server_py>mcp_command_python/command",
                                  "references mcp_mcp_server_py>mcp_package_weather_mcp_server/package",
                                  "requires_env mcp_mcp_server_py>env_var_token"}));
  // The search covers the whole serialised record, so an environment value or a directory of the
  // command path is found in any label, id or other field, not just in the edges.
  const std::string text = r.dump();
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("/Users"), std::string::npos);
  // A servers map nested under mcp is accepted even when empty and leaves just the file node. A
  // top-level servers key is refused in the error cases below.
  EXPECT_EQ(ids_of(extract_inline(ke::extract_mcp_config, "mcp.json", R"({"mcp": {"servers": {}}})")), Strings{"mcp_json"});
}

TEST(McpConfig, ErrorCases) {
  // The rows follow the stages of reading: decoding, JSON syntax, the root's type, then the server
  // map. The syntax is strict, so a trailing comma or a comment is an error, and very deep nesting
  // ends as a JSON error too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xff{}", "mcp_ingest decode error: "},      {"{\"a\": 1,}", "mcp_ingest json error: "},
      {"{/*c*/}", "mcp_ingest json error: "},       {"[]", "mcp_ingest: root is not an object"},
      {"{\"servers\": {}}", "mcp_ingest: no mcpServers map"},
      {std::string(100000, '[') + std::string(100000, ']'), "mcp_ingest json error: "},
  };
  for (const auto& [content, prefix] : cases) {
    const Json r = extract_inline(ke::extract_mcp_config, "mcp.json", content);
    // Only the beginning is compared, since the JSON and decode messages go on with details that
    // the table does not fix.
    EXPECT_EQ(r["error"].get<std::string>().rfind(prefix, 0), 0u) << r["error"];
    EXPECT_TRUE(r["nodes"].empty());
  }
  std::string big = "{\"mcpServers\": {}}";
  // Blanks after the closing brace are valid JSON, so the file reaches the limit without any
  // change in meaning.
  big += std::string(ke::MCP_MAX_BYTES - big.size(), ' ');
  EXPECT_FALSE(extract_inline(ke::extract_mcp_config, "mcp.json", big).contains("error"));
  EXPECT_EQ(extract_inline(ke::extract_mcp_config, "mcp.json", big + " ")["error"], "mcp config too large to index");
  std::string many = "{\"mcpServers\": {";
  for (int i = 0; i < 250; ++i) many += (i ? "," : "") + std::string("\"s") + std::to_string(i) + "\": {}";
  // 250 servers give 201 nodes: the file and the first 200 at most. An empty object is enough for
  // a server to get its node.
  EXPECT_EQ(extract_inline(ke::extract_mcp_config, "mcp.json", many + "}}")["nodes"].size(), 201u);
  // The name check is case-sensitive, unlike that for Cargo.TOML above.
  EXPECT_FALSE(ke::is_mcp_config_name("MCP.json"));
}

TEST(ApexExtractor, Lines) {
  const std::vector<ConfigCase> cases = {
      {"T.trigger", "trigger T on Account (before insert) {\n  x = [SELECT Id FROM Contact];\n}\n",
       {"contains t_trigger>t_t", "uses t_t>account", "uses t_t>contact"}},
      {"S.cls", "public class S {\n@AuraEnabled\npublic static void run() {\n}\n}\n",
       {"contains s_cls>s_s", "method s_s>s_s_run", "contains s_cls>s_s_run"}},
      {"S.cls", "public class S {\n@AuraEnabled\n\npublic static void run() {\n}\n}\n",
       {"contains s_cls>s_s", "method s_s>s_s_run"}},
      {"S.cls", "@IsTest private class S {\n}\n", {"contains s_cls>s_s"}},
      {"S.cls", "class B {}\nclass S extends B {}\nclass U extends Gone {}\n",
       {"contains s_cls>s_b", "contains s_cls>s_s", "extends s_s>s_b", "contains s_cls>s_u", "extends s_u>gone"}},
      {"S.cls", "class O {\n  class I {\n  }\n  void later() {\n  }\n}\n",
       {"contains s_cls>s_o", "contains s_cls>s_i", "method s_i>s_i_later"}},
      {"S.cls", "// update the record\n", {"uses s_cls>dml_update"}},
      {"S.cls", "class S {\n  void run(Integer a,\n    Integer b) {\n", {"contains s_cls>s_s"}},
      // Call statements are no method declarations.
      {"S.cls", "class S {\n  public void run() {\n    return foo(x);\n    else bar();\n    new Baz();\n  }\n",
       {"contains s_cls>s_s", "method s_s>s_s_run"}},
  };
  for (const auto& c : cases) EXPECT_EQ(relation_edges(extract_inline(ke::extract_apex, c.file, c.content)), c.edges) << c.content;
  // An unreadable path gives an empty record without an error, whereas the Blade extractor below
  // reports one.
  EXPECT_TRUE(ke::extract_apex("/nonexistent/X.cls").to_json()["nodes"].empty());
  EXPECT_FALSE(ke::extract_apex("/nonexistent/X.cls").to_json().contains("error"));
}

TEST(BladeExtractor, IncludesComponentsAndClicks) {
  // Both quote styles match, but a blank before the parenthesis or a modifier such as .prevent
  // does not, so neither "no" appears among the edges.
  const Json r = extract_inline(ke::extract_blade, "v.blade.php",
                                "@include('partials.header')\n@include(\"partials.header\")\n@include ('no')\n"
                                "<livewire:partials.header />\n<b wire:click=\"save\">\n<b wire:click.prevent=\"no\">\n");
  // The repeated include stays as two edges. The Livewire component has the same name as the
  // included view and therefore the same target id, so only the relation tells them apart.
  EXPECT_EQ(relation_edges(r), (Strings{"includes v_blade_php>partials_header", "includes v_blade_php>partials_header",
                                  "uses_component v_blade_php>partials_header", "binds_method v_blade_php>save"}));
  // The label keeps the dot that the id replaces with an underscore.
  EXPECT_EQ(r["nodes"][1]["label"], "partials.header");
  const Json missing = ke::extract_blade("/nonexistent/x.blade.php").to_json();
  // The message repeats the path exactly as it was passed in.
  EXPECT_EQ(missing["error"], "cannot read /nonexistent/x.blade.php");
}

}  // namespace
