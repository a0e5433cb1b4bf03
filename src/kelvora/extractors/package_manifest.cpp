/*
 * Reads a package manifest and yields one node for the package and a "depends_on" edge for each
 * distinct dependency. extract_package_manifest() checks the size, reads the text and picks a
 * parser by file name; the parsers share one result type with name, version and dependency names.
 * A parser returns nothing when the package has no usable name and may throw on malformed text.
 * The caller turns the first into an empty record and the second into an error record.
 */
#include "kelvora/extractors/package_manifest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

#include <pugixml.hpp>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extractors/scan.hpp"
#include "kelvora/foundation/classify.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/json.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace {

// Sends parse_apm() to the line-based fallback while set. It is atomic, so a test may switch it
// while another thread parses.
std::atomic<bool> yaml_absent_for_tests{false};

// ---- YAML ----

// A scalar in its text form; null gives nothing.
std::optional<std::string> yaml_text(const YAML::Node& n) {
  if (!n || !n.IsScalar()) return std::nullopt;
  const std::string& s = n.Scalar();
  // yaml-cpp tags a quoted scalar with "!", so a quoted "null" stays text, while a plain null, ~
  // or empty value counts as absent.
  if (n.Tag() != "!" && (s == "~" || s == "null" || s == "Null" || s == "NULL" || s.empty())) return std::nullopt;
  return s;
}

// A map gives its keys, a list its scalars, and a map inside a list its first key. `- acme/tool`
// and `- acme/tool: 1.2` thus both give acme/tool. A lone scalar gives an empty list.
std::vector<std::string> yaml_deps(const YAML::Node& value) {
  std::vector<std::string> out;
  if (!value) return out;
  if (value.IsMap()) {
    for (const auto& kv : value)
      if (auto k = yaml_text(kv.first)) out.push_back(*k);
  } else if (value.IsSequence()) {
    for (const auto& item : value) {
      if (item.IsScalar()) {
        if (auto t = yaml_text(item)) out.push_back(*t);
      } else if (item.IsMap() && item.size() > 0) {
        if (auto k = yaml_text(item.begin()->first)) out.push_back(*k);
      }
    }
  }
  return out;
}

// ---- TOML ----

std::optional<std::string> toml_text(const toml::node* n) {
  // Numbers and booleans become text, so an unquoted `version = 1.5` still counts. Tables, arrays
  // and dates give nothing.
  if (!n) return std::nullopt;
  if (auto s = n->value<std::string>()) return *s;
  if (n->is_integer()) return std::to_string(*n->value<int64_t>());
  if (n->is_floating_point()) return support::format_double(*n->value<double>());
  if (n->is_boolean()) return *n->value<bool>() ? "true" : "false";
  return std::nullopt;
}

// A table's entries in document order (the reader keeps them sorted by key).
std::vector<std::pair<std::string, const toml::node*>> in_document_order(const toml::table& t) {
  // The pointers refer into t, which must outlive the result. Entries are sorted by where their
  // values begin, so zlib written above alpha stays first; at equal positions the key order
  // remains.
  std::vector<std::pair<std::string, const toml::node*>> out;
  for (const auto& [k, v] : t) out.emplace_back(std::string(k.str()), &v);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& sa = a.second->source().begin;
    const auto& sb = b.second->source().begin;
    return std::make_pair(sa.line, sa.column) < std::make_pair(sb.line, sb.column);
  });
  return out;
}

// The TOML counterpart of yaml_deps(): table keys are the names and their values are ignored,
// while an array may hold strings or tables, of which the first key counts.
std::vector<std::string> toml_deps(const toml::node* value) {
  std::vector<std::string> out;
  if (!value) return out;
  if (const auto* t = value->as_table()) {
    for (const auto& [k, v] : in_document_order(*t)) out.push_back(k);
  } else if (const auto* a = value->as_array()) {
    for (const auto& item : *a) {
      if (auto s = item.value<std::string>()) {
        out.push_back(*s);
      } else if (const auto* it = item.as_table(); it && !it->empty()) {
        out.push_back(in_document_order(*it).front().first);
      }
    }
  }
  return out;
}

toml::table load_toml(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // Only the description goes on, without the position in the text.
    throw std::runtime_error(std::string(e.description()));
  }
}

// Null stands for a missing key and for a key that holds something other than a table, so callers
// need one test.
const toml::table* table_at(const toml::table& t, const char* key) {
  const toml::node* n = t.get(key);
  return n ? n->as_table() : nullptr;
}

// Makes an empty string count as missing, which lets parse_pyproject() fall back from one table to
// the other.
std::optional<std::string> nonempty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

// ---- the record ----

FileRecord manifest_error(const std::string& text) { return FileRecord::error_record(text); }

}  // namespace

// The ecosystem is not part of the id. A dependency edge and the node from that package's own
// manifest meet because both ids are made here from the name.
std::string pkg_id(const std::string& name) { return extraction::make_id("pkg", name); }

// Keeps the text before the first space, bracket, comparison or marker sign:
// `uvicorn[standard]>=0.23` gives uvicorn. Without such a sign the whole stripped text is the
// name. Moving by whole UTF-8 characters keeps the cut off the middle of one.
std::string pep508_name(const std::string& requirement) {
  const std::string r = support::strip(requirement);
  size_t i = 0;
  while (i < r.size()) {
    const auto step = support::utf8_step(r, i);
    if (support::is_unicode_space(step.cp) || std::strchr("<>=!~;[(", static_cast<int>(step.cp)) != nullptr)
      break;
    i += step.len;
  }
  return r.substr(0, i);
}

// Malformed YAML throws, while a root that is not a map or a missing name returns nothing.
std::optional<ParsedManifest> parse_apm(const std::string& text) {
  if (yaml_absent_for_tests) return parse_apm_fallback(text);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(e.what());
  }
  if (!root.IsMap()) return std::nullopt;
  ParsedManifest m;
  auto name = yaml_text(root["name"]);
  if (!name || name->empty()) return std::nullopt;
  m.name = *name;
  m.version = yaml_text(root["version"]);
  m.deps = yaml_deps(root["dependencies"]);
  return m;
}

// Works line by line without a YAML reader. After a bare `dependencies:` line, `  - acme/tool` is
// taken as a list item and `  acme/tool: 1.2` as a map key, both giving acme/tool. Unlike
// parse_apm() it does not throw on malformed YAML.
std::optional<ParsedManifest> parse_apm_fallback(const std::string& text) {
  static const support::Regex name_re = py_regex(R"(name:\s*["']?([^"'\s#]+))");
  static const support::Regex version_re = py_regex(R"(version:\s*["']?([^"'\s#]+))");
  static const support::Regex deps_re = py_regex(R"(dependencies:\s*$)");
  static const support::Regex item_re = py_regex(R"(\s*-\s*["']?([^"'\s#:]+))");
  static const support::Regex key_re = py_regex(R"(\s{2,}([A-Za-z0-9._/@-]+)\s*:)");
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::vector<std::string> deps;
  bool in_block = false;
  for (const std::string& line : support::split(lf_text(text), "\n")) {
    if (in_block) {
      if (auto m = item_re.match(line)) {
        deps.push_back(m->group(1));
        continue;
      }
      if (auto m = key_re.match(line)) {
        deps.push_back(m->group(1));
        continue;
      }
      // A blank or indented line that matched neither form leaves the block open. Any other line
      // closes it and is then tested below, so a `version:` line right after the block is not
      // lost.
      if (line.empty() || support::is_unicode_space(support::utf8_step(line, 0).cp) || line[0] == '\x1c' ||
          line[0] == '\x1d' || line[0] == '\x1e' || line[0] == '\x1f')
        continue;
      in_block = false;
    }
    if (auto m = name_re.match(line)) {
      name = m->group(1);
    } else if (auto m2 = version_re.match(line)) {
      version = m2->group(1);
    } else if (deps_re.match(line)) {
      in_block = true;
    }
  }
  if (!name) return std::nullopt;
  return ParsedManifest{*name, version, deps};
}

std::optional<ParsedManifest> parse_pyproject(const std::string& text) {
  const toml::table doc = load_toml(text);
  // Takes the place of a missing table, so the lookups below need no null checks.
  static const toml::table empty;
  const toml::table* project = table_at(doc, "project");
  if (!project) project = &empty;
  const toml::table* poetry = &empty;
  if (const toml::table* tool = table_at(doc, "tool")) {
    if (const toml::table* p = table_at(*tool, "poetry")) poetry = p;
  }
  // The project table comes first, and poetry fills in the name or the version only where project
  // has none. Dependencies are collected from both.
  auto name = nonempty(toml_text(project->get("name")));
  if (!name) name = nonempty(toml_text(poetry->get("name")));
  if (!name) return std::nullopt;
  ParsedManifest m;
  m.name = *name;
  // These are requirement strings with versions and extras, so each is cut to its name. The poetry
  // table below has bare names as keys.
  if (const toml::node* d = project->get("dependencies"); d && d->is_array())
    for (const auto& item : *d->as_array())
      if (auto s = item.value<std::string>()) m.deps.push_back(pep508_name(*s));
  // Poetry lists the interpreter as a dependency called python; it is not a package and is left
  // out in any letter case.
  if (const toml::table* pd = table_at(*poetry, "dependencies"))
    for (const auto& [k, v] : in_document_order(*pd))
      if (support::ascii_lower(k) != "python") m.deps.push_back(k);
  m.version = nonempty(toml_text(project->get("version")));
  if (!m.version) m.version = nonempty(toml_text(poetry->get("version")));
  return m;
}

std::optional<ParsedManifest> parse_cargo(const std::string& text) {
  const toml::table doc = load_toml(text);
  const toml::table* package = table_at(doc, "package");
  if (!package) return std::nullopt;
  auto name = nonempty(toml_text(package->get("name")));
  if (!name) return std::nullopt;
  ParsedManifest m;
  m.name = *name;
  // A version given as a table, as in `version.workspace = true`, has no text form and leaves the
  // field unset.
  m.version = toml_text(package->get("version"));
  m.deps = toml_deps(doc.get("dependencies"));
  // Platform tables such as `[target.'cfg(unix)'.dependencies]` add their names after the general
  // ones. Repeats may occur here; extract_package_manifest() removes them.
  if (const toml::table* target = table_at(doc, "target"))
    for (const auto& [k, v] : in_document_order(*target))
      if (const auto* t = v->as_table())
        for (auto& d : toml_deps(t->get("dependencies"))) m.deps.push_back(std::move(d));
  return m;
}

std::optional<ParsedManifest> parse_gomod(const std::string& text) {
  static const support::Regex module_re = py_regex(R"(module\s+(\S+))");
  static const support::Regex open_re = py_regex(R"(require\s*\()");
  static const support::Regex block_dep_re = py_regex(R"((\S+)\s+v\S*)");
  static const support::Regex line_dep_re = py_regex(R"(require\s+(\S+)\s+v\S*)");
  std::optional<std::string> name;
  ParsedManifest m;
  bool in_block = false;
  for (const std::string& raw : support::split(lf_text(text), "\n")) {
    const std::string line = support::strip(raw);
    // Once a module line has given the name, later lines are no longer tested for one.
    if (!name) {
      if (auto mm = module_re.match(line)) {
        name = mm->group(1);
        continue;
      }
    }
    // The opening line of a block has to switch modes before anything else is tried. Inside,
    // `golang.org/x/text v0.3.0` gives the path without its version, and a line starting with ")"
    // ends the block.
    if (open_re.match(line)) {
      in_block = true;
      continue;
    }
    if (in_block) {
      if (support::starts_with(line, ")")) {
        in_block = false;
      } else if (auto d = block_dep_re.match(line)) {
        m.deps.push_back(d->group(1));
      }
      continue;
    }
    // Handles the form outside a block, `require golang.org/x/text v0.3.0`.
    if (auto d = line_dep_re.match(line)) m.deps.push_back(d->group(1));
  }
  if (!name) return std::nullopt;
  m.name = *name;
  return m;
}

std::optional<ParsedManifest> parse_pom(const std::string& text) {
  static const support::Regex xmlns_re = py_regex(R"(\sxmlns="[^"]*")");
  std::string body = text;
  // Only the first double-quoted default namespace declaration is cut, and only from this copy.
  if (auto m = xmlns_re.search(body)) body.erase(m->start(), m->end() - m->start());
  pugi::xml_document doc;
  // No DOCTYPE is read, so no declared entity is ever expanded.
  const pugi::xml_parse_result ok = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!ok) throw std::runtime_error(std::string(ok.description()) + " at offset " + std::to_string(ok.offset));
  const pugi::xml_node root = doc.document_element();
  // Gives "group:artifact", or the artifact alone when there is no group. Only direct children are
  // read, so a group stated inside a parent element is not used. An empty result means there is no
  // artifact, and callers skip it.
  auto coordinate = [](const pugi::xml_node& n) -> std::string {
    const std::string artifact = n.child("artifactId").text().get();
    if (artifact.empty()) return "";
    const std::string group = n.child("groupId").text().get();
    return group.empty() ? artifact : group + ":" + artifact;
  };
  const std::string name = coordinate(root);
  if (name.empty()) return std::nullopt;
  ParsedManifest m;
  m.name = name;
  if (pugi::xml_node v = root.child("version")) m.version = std::string(v.text().get());
  // Every dependency below any "dependencies" element, in document order.
  struct Walker : pugi::xml_tree_walker {
    std::vector<std::string>* deps;
    std::string (*coord)(const pugi::xml_node&);
    // Only the parent's name is checked, so entries under dependencyManagement or a plugin count
    // as well.
    bool for_each(pugi::xml_node& n) override {
      if (n.type() == pugi::node_element && std::strcmp(n.name(), "dependency") == 0 &&
          std::strcmp(n.parent().name(), "dependencies") == 0) {
        const std::string d = coord(n);
        if (!d.empty()) deps->push_back(d);
      }
      // Returning false would stop the traversal.
      return true;
    }
  } walker;
  // Both members are bare pointers without an initial value, so they must be set before
  // traverse(). The plus sign turns the captureless lambda into a function pointer.
  walker.deps = &m.deps;
  walker.coord = +coordinate;
  pugi::xml_node r = root;
  r.traverse(walker);
  return m;
}

void set_yaml_reader_absent_for_tests(bool absent) { yaml_absent_for_tests = absent; }

// The name is lowered first, so the letter case of the file name does not matter.
bool is_package_manifest_path(const std::string& path) {
  return foundation::detail::is_package_manifest_name(foundation::detail::lower_name(support::path_name(path)));
}

FileRecord extract_package_manifest(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return manifest_error("manifest read error: " + std::string(std::strerror(errno)) + ": " + path);
  // Checked before the read, so an oversized file is not loaded. A file of exactly
  // MAX_MANIFEST_BYTES passes.
  if (static_cast<unsigned long long>(st.st_size) > MAX_MANIFEST_BYTES)
    return manifest_error("manifest too large to index");
  std::string text;
  try {
    text = support::utf8_sanitize(support::read_file_bytes(path));
  } catch (const std::exception& e) {
    return manifest_error(std::string("manifest read error: ") + e.what());
  }
  const std::string lower = foundation::detail::lower_name(support::path_name(path));
  const auto ecosystem = foundation::detail::package_manifest_ecosystem(lower);
  // An unknown file name is no error and gives an empty record.
  if (!ecosystem) return FileRecord{};
  std::optional<ParsedManifest> parsed;
  try {
    if (*ecosystem == "apm") parsed = parse_apm(text);
    else if (*ecosystem == "python") parsed = parse_pyproject(text);
    else if (*ecosystem == "cargo") parsed = parse_cargo(text);
    else if (*ecosystem == "go") parsed = parse_gomod(text);
    else if (*ecosystem == "maven") parsed = parse_pom(text);
  } catch (const std::exception& e) {
    return manifest_error(std::string("manifest parse error: ") + e.what());
  }
  FileRecord record;
  if (!parsed || parsed->name.empty()) return record;
  const std::string id = pkg_id(parsed->name);
  Json node = Json::object();
  node["id"] = id;
  node["label"] = parsed->name;
  node["file_type"] = "code";
  node["type"] = "package";
  node["ecosystem"] = std::string(*ecosystem);
  node["source_file"] = path;
  // The parsers keep no line numbers, so the node and its edges all point to the first line.
  node["source_location"] = "L1";
  if (parsed->version && !parsed->version->empty()) node["version"] = *parsed->version;
  record.nodes.push_back(extraction::make_record(std::move(node)));
  // Starting with the package's own id drops a dependency on itself. Ids are compared, not names,
  // so two spellings with one id give a single edge, from the first.
  std::set<std::string> used{id};
  for (const std::string& dep : parsed->deps) {
    if (dep.empty()) continue;
    // No node is made for the target here; this record holds just the edge to its id.
    const std::string target = pkg_id(dep);
    if (!used.insert(target).second) continue;
    Json e = Json::object();
    e["source"] = id;
    e["target"] = target;
    e["relation"] = "depends_on";
    e["context"] = "dependency";
    e["confidence"] = "EXTRACTED";
    e["confidence_score"] = 1.0;
    e["source_file"] = path;
    e["source_location"] = "L1";
    e["weight"] = 1.0;
    record.edges.push_back(extraction::make_record(std::move(e)));
  }
  return record;
}

}  // namespace kelvora::extractors
