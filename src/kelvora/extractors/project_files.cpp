/*
 * Reads solutions, MSBuild projects and Lazarus packages into records of nodes and edges. The
 * solution and MSBuild readers share a small graph that starts with the file's own node, and they
 * make project ids from resolved paths, so a project reached from different files gets the same
 * id. XML input is loaded first, and a failed load returns an error record instead of a graph.
 * Both solution readers collect their projects before they link dependencies, since a dependency
 * may name a project listed further down. The package reader uses the general record builder
 * instead.
 */
#include "kelvora/extractors/project_files.hpp"

#include <exception>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/import_targets.hpp"
#include "kelvora/extractors/pattern.hpp"
#include "kelvora/extractors/plain_record.hpp"
#include "kelvora/extractors/scan.hpp"
#include "kelvora/extractors/xml_names.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace project_files {

std::string resolve_project_path(const std::string& dir, const std::string& written) {
  const std::string slashes = support::to_slashes(written);
  try {
    return support::resolve_path(support::path_join(dir, slashes));
  } catch (const std::exception&) {
    // A path that cannot be resolved still names a project, so its text with slashes stands in and
    // an id can be made from it.
    return slashes;
  }
}

}  // namespace project_files

namespace {

using project_files::resolve_project_path;

// Solution and MSBuild records: nodes with a null location, edges without one;
// "contains" and "references" edges only beside a new node.
class ProjectGraph {
 public:
  explicit ProjectGraph(std::string path) : path_(std::move(path)), file_id_(make_id(path_)) {
    add_node(file_id_, support::path_name(path_), "code", path_);
  }
  const std::string& file_id() const { return file_id_; }

  bool add_node(const std::string& id, const std::string& label, const char* file_type, const std::string& source) {
    // The null location is stored on nodes; plain_edge leaves the field out of edges.
    return record_.add_node(id, label, file_type, source, nullptr);
  }
  void add_edge(const std::string& source, const std::string& target, const char* relation) {
    record_.add_edge(plain_edge(source, target, relation, path_));
  }
  // A node and, when it is new, an edge of `relation` from the file.
  void add_owned(const std::string& id, const std::string& label, const char* file_type, const std::string& source,
                 const char* relation) {
    // A second entry with the same id adds neither node nor edge, and the first label stays.
    if (add_node(id, label, file_type, source)) add_edge(file_id_, id, relation);
  }
  // The record is moved out, so this must be the last call on the graph.
  FileRecord finish() { return record_.finish(); }

 private:
  // Must stay declared before file_id_, whose initializer reads it; members are initialized in
  // declaration order.
  std::string path_;
  std::string file_id_;
  PlainRecord record_;
};

constexpr xml::LoadTexts PROJECT_TEXTS{false, "project file too large", "XML parse error: "};
constexpr xml::LoadTexts PACKAGE_TEXTS{true, "package file too large", ""};

std::string trimmed(std::string_view s) { return support::strip(s); }

std::string strip_braces(std::string_view s) { return support::strip_chars(s, "{}"); }

// The size is tested first because front and back are undefined on an empty view.
bool is_braced(std::string_view s) { return s.size() >= 2 && s.front() == '{' && s.back() == '}'; }

const support::Regex& project_line_re() {
  // The groups are the name, the written path and the guid. The guid may be empty, and the quoted
  // text in the parentheses is matched but not captured.
  static const support::Regex re = py_regex(R"re(Project\("[^"]*"\)\s*=\s*"([^"]+)"\s*,\s*"([^"]+)"\s*,\s*"([^"]*)")re");
  return re;
}

// Every element of `local` in namespace `ns`, document order, root included.
template <class Fn>
void each_named(const xml::Document& doc, std::string_view ns, std::string_view local, Fn&& fn) {
  // The namespace must match as well as the name, so an element outside the root's namespace is
  // passed over.
  for (const auto& e : doc.elements())
    if (xml::Document::is(e, ns, local)) fn(e);
}

std::string attribute_or(const xml::Document& doc, const xml::Element& e, std::string_view first, std::string_view second) {
  // An attribute that is present but empty still wins: the second spelling is tried only when the
  // first is absent.
  if (auto v = doc.attribute(e, "", first)) return std::string(*v);
  if (auto v = doc.attribute(e, "", second)) return std::string(*v);
  return "";
}

// An XML project file read, refused or parsed, then `body` (document, graph,
// the file's folder, the root's namespace) on success.
template <class Body>
FileRecord read_project(const std::string& path, Body&& body) {
  // bytes and doc live until body returns, which matters because the root's namespace is handed on
  // as a view.
  std::string bytes;
  xml::Document doc;
  if (auto error = xml::load(path, PROJECT_TEXTS, bytes, doc)) return FileRecord::error_record(*error);
  ProjectGraph g(path);
  body(doc, g, support::path_parent(path), doc.root().ns);
  return g.finish();
}

}  // namespace

FileRecord extract_sln(const std::string& path) {
  const auto text = read_lf_text(path);
  if (!text) return FileRecord::error_record("cannot read " + path);
  ProjectGraph g(path);
  const std::string dir = support::path_parent(path);
  // Maps a guid, without braces and in lower case, to a node id. Lookups must put the guid in the
  // same form.
  std::unordered_map<std::string, std::string> by_guid;
  for (const auto& m : project_line_re().find_all(*text)) {
    const std::string name = m.group(1);
    const std::string written = support::replace_all(m.group(2), "\\", "/");
    std::string id;
    // A solution folder repeats its name as its path, as in "Docs", "Docs". It is no file to
    // resolve, so its id comes from the bare name.
    if (written == name) {
      id = make_id(name);
      g.add_owned(id, name, "code", name, "contains");
    } else {
      const std::string resolved = resolve_project_path(dir, written);
      id = make_id(resolved);
      g.add_owned(id, name, "code", resolved, "contains");
    }
    const std::string guid = strip_braces(m.group(3));
    if (!guid.empty()) by_guid[support::ascii_lower(guid)] = id;
  }

  static const support::Regex dependency_re = py_regex(R"(\{([0-9A-Fa-f-]+)\}\s*=\s*\{([0-9A-Fa-f-]+)\})");
  // The second pass goes line by line because a dependency belongs to the project block around it.
  // current holds that project's guid and by_guid is complete by now, so later projects can be
  // found.
  std::optional<std::string> current;
  bool in_dependencies = false;
  for (const std::string& line : support::splitlines(*text)) {
    if (auto m = project_line_re().search(line)) {
      // A project whose guid is not braced names no current project.
      const std::string guid = m->group(3);
      current = is_braced(guid) ? std::optional<std::string>(support::ascii_lower(strip_braces(guid))) : std::nullopt;
      continue;
    }
    // The whole trimmed line is compared, since "EndProjectSection" also begins with this text and
    // must not end the project.
    if (trimmed(line) == "EndProject") {
      current.reset();
      continue;
    }
    if (line.find("ProjectSection(ProjectDependencies)") != std::string::npos) {
      in_dependencies = true;
      continue;
    }
    if (in_dependencies && line.find("EndProjectSection") != std::string::npos) {
      in_dependencies = false;
      continue;
    }
    // A guid pair counts only within a dependencies section of a project whose guid was braced.
    if (!in_dependencies || !current) continue;
    if (auto m = dependency_re.search(line)) {
      const auto from = by_guid.find(*current);
      // Only the first guid of a "{...} = {...}" line is read.
      const auto to = by_guid.find(support::ascii_lower(m->group(1)));
      // Guids not listed in this solution are skipped, and so is a project that depends on itself.
      if (from != by_guid.end() && to != by_guid.end() && from->second != to->second)
        g.add_edge(from->second, to->second, "imports");
    }
  }
  return g.finish();
}

FileRecord extract_slnx(const std::string& path) {
  return read_project(path, [](const xml::Document& doc, ProjectGraph& g, const std::string& dir, std::string_view ns) {
  std::unordered_set<std::string> listed;
  // The pointers lead into the document's element array, which stays unchanged while they are
  // used.
  std::vector<std::pair<const xml::Element*, std::string>> projects;
  each_named(doc, ns, "Project", [&](const xml::Element& e) {
    const std::string written(doc.attribute(e, "", "Path").value_or(""));
    if (written.empty()) return;
    const std::string resolved = resolve_project_path(dir, written);
    const std::string id = make_id(resolved);
    // The label is the file name without its extension: "src/App/App.csproj" gives "App".
    g.add_owned(id, support::path_stem(support::to_slashes(written)), "code", resolved, "contains");
    listed.insert(id);
    projects.emplace_back(&e, id);
  });
  for (const auto& [project, id] : projects) {
    const auto& all = doc.elements();
    // The element's index is its distance from the start of the array. Its descendants follow it
    // directly in document order, so the loop runs from the next index up to the end of the
    // subtree.
    const int self = static_cast<int>(project - all.data());
    for (int i = self + 1; i < doc.subtree_end(self); ++i) {
      if (!xml::Document::is(all[i], ns, "BuildDependency")) continue;
      const std::string written(doc.attribute(all[i], "", "Project").value_or(""));
      if (written.empty()) continue;
      // Resolved in the same way as Path above, or the ids would not match those in listed.
      const std::string target = make_id(resolve_project_path(dir, written));
      if (!id.empty() && !target.empty() && id != target && listed.count(target)) g.add_edge(id, target, "imports");
    }
  }
  });
}

FileRecord extract_csproj(const std::string& path) {
  return read_project(path, [&path](const xml::Document& doc, ProjectGraph& g, const std::string& dir, std::string_view ns) {
  auto framework = [&](const std::string& moniker) {
    // Both framework elements end here, so a moniker named twice gives one node and one edge.
    g.add_owned(make_id("framework", moniker), moniker, "concept", path, "references");
  };
  each_named(doc, ns, "TargetFramework", [&](const xml::Element& e) {
    const auto text = xml::Document::text(e);
    if (!text) return;
    const std::string moniker = trimmed(*text);
    if (!moniker.empty()) framework(moniker);
  });
  each_named(doc, ns, "TargetFrameworks", [&](const xml::Element& e) {
    const auto text = xml::Document::text(e);
    if (!text) return;
    // "net6.0;net8.0" gives two monikers, and the empty part after a trailing semicolon is
    // dropped.
    for (const std::string& part : support::split(trimmed(*text), ";")) {
      const std::string moniker = trimmed(part);
      if (!moniker.empty()) framework(moniker);
    }
  });
  each_named(doc, ns, "PackageReference", [&](const xml::Element& e) {
    const std::string name = attribute_or(doc, e, "Include", "include");
    if (name.empty()) return;
    const std::string version = attribute_or(doc, e, "Version", "version");
    const std::string id = make_id("nuget", name);
    // A package met again keeps the label of its first version, but the edge below is added each
    // time, unlike with add_owned. Foo with version 1.2 is labelled "Foo (1.2)".
    g.add_node(id, version.empty() ? name : name + " (" + version + ")", "code", path);
    g.add_edge(g.file_id(), id, "imports");
  });
  each_named(doc, ns, "ProjectReference", [&](const xml::Element& e) {
    const std::string written = attribute_or(doc, e, "Include", "include");
    if (written.empty()) return;
    const std::string resolved = resolve_project_path(dir, written);
    // The id has the same form as in the solution readers, so a reference and a solution entry for
    // one project agree.
    const std::string id = make_id(resolved);
    g.add_node(id, support::path_name(resolved), "code", resolved);
    g.add_edge(g.file_id(), id, "imports");
  });
  const std::string sdk(doc.attribute(doc.root(), "", "Sdk").value_or(""));
  if (!sdk.empty()) g.add_owned(make_id("sdk", sdk), sdk, "concept", path, "references");
  });
}

FileRecord extract_lazarus_package(const std::string& path) {
  std::string bytes;
  xml::Document doc;
  if (auto error = xml::load(path, PACKAGE_TEXTS, bytes, doc)) return FileRecord::error_record(*error);
  RecordBuilder rb(path);
  const std::string file_id = rb.add_file_node();
  const auto& all = doc.elements();
  // Names are compared whole: a namespaced element never matches a plain name.
  auto named = [&](const xml::Element& e, std::string_view name) { return e.ns.empty() && e.local == name; };
  auto child_value = [&](int index, std::string_view name) -> std::string {
    // The first child of that name decides; if it has no Value the result is empty and no later
    // child is tried.
    for (int c : doc.children(index))
      if (named(all[c], name)) return std::string(doc.attribute(all[c], "", "Value").value_or(""));
    return "";
  };

  // The first Name child of any Package decides, with or without a Value.
  std::string package;
  bool found = false;
  // Index 0 is the root, so the search starts below it. A Package without a Name child is passed
  // over and the next one is tried.
  for (size_t i = 1; i < all.size() && !found; ++i) {
    if (!named(all[i], "Package")) continue;
    for (int c : doc.children(static_cast<int>(i))) {
      if (!named(all[c], "Name")) continue;
      package = std::string(doc.attribute(all[c], "", "Value").value_or(""));
      found = true;
      break;
    }
  }
  // Covers both a missing Name and one with an empty Value.
  if (package.empty()) package = support::path_stem(path);
  const std::string package_id = make_id(rb.stem(), package);
  rb.add_node(package_id, package, 1);
  rb.add_edge(file_id, package_id, "contains", 1);

  for (size_t i = 1; i < all.size(); ++i) {
    if (!named(all[i], "RequiredPkgs")) continue;
    // The children are taken whatever their tag, so numbered ones such as Item1 and Item2 are both
    // read; those without a PackageName value are skipped.
    for (int c : doc.children(static_cast<int>(i))) {
      const std::string required = child_value(c, "PackageName");
      if (required.empty()) continue;
      const std::string id = make_id(required);
      rb.add_node(id, required, 1);
      rb.add_edge(package_id, id, "imports", 1, "import");
    }
  }
  for (size_t i = 1; i < all.size(); ++i) {
    if (!named(all[i], "Files")) continue;
    for (int c : doc.children(static_cast<int>(i))) {
      const std::string unit = child_value(c, "UnitName");
      if (unit.empty()) continue;
      const std::string id = extraction::pascal_resolve_unit(path, unit);
      rb.add_node(id, unit, 1);
      rb.add_edge(package_id, id, "contains", 1);
    }
  }
  FileRecord record = rb.finish(false);
  record.extra["input_tokens"] = 0;
  record.extra["output_tokens"] = 0;
  return record;
}

}  // namespace kelvora::extractors
