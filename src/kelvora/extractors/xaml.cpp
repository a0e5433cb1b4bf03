/*
 * Turns one XAML view into nodes for its root, class, named elements, bindings and converters, and
 * ties them to C# code. extract_xaml() loads the XML, pairs the class with the code-behind file,
 * looks for a single matching view model in the project, and only then walks the elements, because
 * that walk needs the handlers and generated members collected before. The xaml namespace parses
 * markup extensions and C# member text and searches the project for view-model classes; that
 * search is cached per project root while an extraction root is active.
 */
#include "kelvora/extractors/xaml.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <unordered_set>

#include "kelvora/extraction/active_root.hpp"
#include "kelvora/extraction/base.hpp"
#include "kelvora/extraction/languages.hpp"
#include "kelvora/extractors/plain_record.hpp"
#include "kelvora/extractors/scan.hpp"
#include "kelvora/extractors/xml_names.hpp"
#include "kelvora/foundation/detect.hpp"
#include "kelvora/foundation/ignore.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace xaml {

namespace {

using extraction::make_id;
using extraction::str_field;
using support::Regex;

// A word character that is not a digit, then any word characters, so "_name" passes and "2nd" does
// not.
const Regex& ident_re() {
  static const Regex re(R"([^\W\d]\w*)");
  return re;
}
bool is_identifier(std::string_view s) { return ident_re().fullmatch(s).has_value(); }

// Finds the parameter list of an event handler, such as "(object sender, RoutedEventArgs e)". It
// also accepts "object?" and a generic argument type like "ChangedEventArgs<int>".
const Regex& handler_signature_re() {
  static const Regex re = py_regex(R"(\(\s*object\s*\??\s+\w+\s*,\s*[\w.]*EventArgs\s*(?:<[^<>]*>)?\s+\w+\s*\))");
  return re;
}

std::string trim(std::string_view s) { return support::strip(s); }

// Names of the folder's entries; nothing when it cannot be listed.
std::optional<std::vector<std::string>> list_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  // readdir() promises no order. Sorting keeps the folder walk and the choice of a code-behind
  // file the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// What the run caches: resolved project root to its view-model map.
std::map<std::string, ViewModelMap>& class_cache() {
  static std::map<std::string, ViewModelMap> cache;
  // A static initialiser runs on the first call only, so the reset is registered once however
  // often the cache is used.
  static const bool registered = [] {
    extraction::register_per_run_cache_reset("xaml_csharp_class_cache", [] { class_cache().clear(); });
    return true;
  }();
  (void)registered;
  return cache;
}

// The C# record of one file; nothing when it fails.
std::optional<FileRecord> csharp_record(const std::string& path) {
  // A C# file that fails only loses its own contribution; the view is still extracted.
  try {
    FileRecord r = extraction::extract_csharp(path);
    if (r.has_error()) return std::nullopt;
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "L12" gives 12. A missing or malformed location gives 0, which callers must treat as no line,
// since lines start at 1.
int line_number(const Record& record) {
  const std::string& loc = str_field(record, "source_location");
  if (loc.size() < 2 || loc[0] != 'L') return 0;
  try {
    return std::stoi(loc.substr(1));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// "{Binding Path=Name}" gives the name "Binding" and the arguments "Path=Name"; "{Binding}" gives
// empty arguments. Text not wrapped in braces is not an extension.
std::optional<MarkupExtension> xaml_markup_extension(std::string_view value) {
  const std::string v = trim(value);
  if (v.size() < 2 || v.front() != '{' || v.back() != '}') return std::nullopt;
  const std::string inner = trim(std::string_view(v).substr(1, v.size() - 2));
  // A leading "{}" is XAML's escape for literal text, so "{}{0:N2}" is not an extension: its inner
  // text starts with "}".
  if (inner.empty() || inner.front() == '}') return std::nullopt;
  const size_t space = inner.find(' ');
  if (space == std::string::npos) return MarkupExtension{inner, ""};
  return MarkupExtension{inner.substr(0, space), trim(std::string_view(inner).substr(space + 1))};
}

// Only commas outside braces split, so "Path=Name, Converter={StaticResource A}" gives two parts
// and a nested extension stays whole.
std::vector<std::string> xaml_split_markup_args(std::string_view args) {
  std::vector<std::string> parts;
  std::string current;
  int depth = 0;
  for (char c : args) {
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(trim(current));
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  parts.push_back(trim(current));
  // Drops an empty last part, which also makes empty arguments give no parts. Empty parts in the
  // middle stay, so callers check for them.
  if (parts.back().empty()) parts.pop_back();
  return parts;
}

std::optional<std::string> xaml_static_resource_key(std::string_view value) {
  const auto ext = xaml_markup_extension(value);
  if (!ext || ext->name != "StaticResource") return std::nullopt;
  for (const std::string& part : xaml_split_markup_args(ext->args)) {
    const size_t eq = part.find('=');
    std::string key;
    // The key may stand alone or be named: "{StaticResource Conv}" and "{StaticResource
    // ResourceKey=Conv}" both give "Conv". Other named arguments are passed over.
    if (eq == std::string::npos) key = trim(part);
    else if (trim(std::string_view(part).substr(0, eq)) == "ResourceKey") key = trim(std::string_view(part).substr(eq + 1));
    else continue;
    if (key.empty()) return std::nullopt;
    return key;
  }
  return std::nullopt;
}

BindingRefs xaml_binding_refs(std::string_view value) {
  BindingRefs refs;
  const auto ext = xaml_markup_extension(value);
  if (!ext || ext->name != "Binding") return refs;
  for (const std::string& part : xaml_split_markup_args(ext->args)) {
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    if (eq == std::string::npos) {
      // Only the first unnamed part is the path, while an explicit "Path=" replaces it wherever it
      // stands.
      if (!refs.path) refs.path = trim(part);
      continue;
    }
    const std::string name = trim(std::string_view(part).substr(0, eq));
    const std::string rest = trim(std::string_view(part).substr(eq + 1));
    if (name == "Path") refs.path = rest;
    else if (name == "Converter") refs.converter = xaml_static_resource_key(rest);
  }
  // A path with braces is a nested extension and not a property path. It is dropped, but a
  // converter found beside it is kept.
  if (refs.path && (refs.path->empty() || refs.path->find_first_of("{}") != std::string::npos)) refs.path.reset();
  return refs;
}

// Reduces a type reference to its last name. "{x:Type vm:MainViewModel}" loses its braces, the
// "x:Type " and the prefix, and "App.Models.Main, App" loses the assembly and the namespace; what
// remains must be an identifier.
std::optional<std::string> xaml_type_simple_name(std::string_view reference) {
  std::string s = support::strip_chars(trim(reference), "{}");
  s = trim(s.substr(0, s.find(',')));
  if (support::starts_with(s, "x:Type ")) s = trim(s.substr(7));
  for (char sep : {':', '.', '+'}) {
    const size_t at = s.rfind(sep);
    if (at != std::string::npos) s = s.substr(at + 1);
  }
  if (!is_identifier(s)) return std::nullopt;
  return s;
}

std::vector<std::string> xaml_inferred_viewmodel_names(const std::string& view_name) {
  std::vector<std::string> names{view_name + "ViewModel"};
  if (view_name == "MainWindow") names.push_back("MainViewModel");
  // Longer suffixes come before those they end with, and the first hit ends the loop:
  // "LoginUserControl" gives "LoginViewModel" and not "LoginUserViewModel". The full name plus
  // "ViewModel" stays the first candidate.
  for (std::string_view suffix : {"UserControl", "View", "Page", "Control"}) {
    // The strict comparison keeps a view called just "Page" from yielding the bare name
    // "ViewModel".
    if (view_name.size() > suffix.size() && support::ends_with(view_name, suffix)) {
      const std::string name = view_name.substr(0, view_name.size() - suffix.size()) + "ViewModel";
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      break;
    }
  }
  return names;
}

// Names the property generated from a field: "_userName" gives "UserName" and "m_count" gives
// "Count". A field of underscores only ends up empty and gives nothing.
std::optional<std::string> xaml_pascal_name(std::string_view field) {
  std::string s(field);
  s.erase(0, s.find_first_not_of('_') == std::string::npos ? s.size() : s.find_first_not_of('_'));
  if (support::starts_with(s, "m_")) s.erase(0, 2);
  if (!is_identifier(s)) return std::nullopt;
  // The first character can take several bytes in UTF-8, so the whole character is upper-cased,
  // not one byte.
  const auto step = support::utf8_step(s, 0);
  return support::to_upper(s.substr(0, step.len)) + s.substr(step.len);
}

// Scans line by line. An attribute sets pending, and the next line that holds a declaration uses
// it, so the attribute may stand above the member or on the same line. The reported line is the
// attribute's.
std::vector<ToolkitMember> xaml_communitytoolkit_members(std::string_view text) {
  static const Regex field_re = py_regex(R"(\b([^\W\d]\w*)\s*(?:=.*)?;)");
  static const Regex method_re = py_regex(R"(\b([^\W\d]\w*)\s*\()");
  struct Pending {
    bool command;
    int line;
  };
  std::optional<Pending> pending;
  std::vector<ToolkitMember> out;
  auto remainder = [](const std::string& line) {
    const size_t close = line.find(']');
    return close == std::string::npos ? std::string() : trim(std::string_view(line).substr(close + 1));
  };
  int number = 0;
  for (std::string line : support::splitlines(text)) {
    ++number;
    bool next_line = false;
    for (const auto& [marker, command] : {std::pair{"ObservableProperty", false}, std::pair{"RelayCommand", true}}) {
      if (line.find('[') == std::string::npos || line.find(marker) == std::string::npos) continue;
      pending = Pending{command, number};
      // Goes on with what follows the bracket: "[ObservableProperty] private int _count;" leaves
      // "private int _count;" to be read at once, while an attribute alone on its line waits for
      // the next one.
      line = remainder(line);
      if (line.empty()) {
        next_line = true;
        break;
      }
    }
    // Blank lines and further attribute lines do not use up the pending attribute.
    if (next_line || !pending || trim(line).empty() || support::starts_with(support::lstrip(line), "[")) continue;
    const Pending used = *pending;
    // Cleared before matching, so a declaration that cannot be read does not pass its attribute on
    // to the next member.
    pending.reset();
    if (!used.command) {
      if (auto m = field_re.search(line))
        if (auto name = xaml_pascal_name(m->group(1)))
          out.push_back({*name, "communitytoolkit_observable_property", used.line});
    } else if (auto m = method_re.search(line)) {
      std::string name = m->group(1);
      // "LoadAsync" becomes "LoadCommand", as the toolkit names it.
      if (support::ends_with(name, "Async")) name.resize(name.size() - 5);
      out.push_back({name + "Command", "communitytoolkit_relay_command", used.line});
    }
  }
  return out;
}

// Climbs from the view's folder to the nearest one that holds a project or solution file. If there
// is none up to the top, the view's own folder is the root.
std::string xaml_project_root(const std::string& view_path) {
  static const std::set<std::string, std::less<>> markers = {".csproj", ".fsproj", ".vbproj", ".sln", ".slnx"};
  const std::string view_dir = support::path_parent(support::resolve_path(view_path));
  std::string found = view_dir;
  for (std::string dir = view_dir;; dir = support::path_parent(dir)) {
    bool hit = false;
    if (const auto names = list_dir(dir)) {
      for (const auto& name : *names) hit = hit || markers.count(support::path_suffix(name)) > 0;
    }
    if (hit) {
      found = dir;
      break;
    }
    if (dir == "/" || support::path_parent(dir) == dir) break;
  }
  const auto& active = extraction::detail::xaml_active_extract_root();
  if (active) {
    const std::string scan_root = support::resolve_path(*active);
    std::string rel;
    // A project folder outside the active extraction root is replaced by that root, so the search
    // for classes does not leave the scanned tree.
    if (!support::relative_to(support::resolve_path(found), scan_root, rel)) return scan_root;
  }
  return found;
}

ViewModelMap xaml_csharp_class_nodes(const std::string& view_path) {
  const std::string root = xaml_project_root(view_path);
  // Without an active root the map is built anew on each call and not stored.
  const bool cached = extraction::detail::xaml_active_extract_root().has_value();
  const std::string key = support::resolve_path(root);
  if (cached) {
    auto hit = class_cache().find(key);
    if (hit != class_cache().end()) return hit->second;
  }
  // Top-down, links never followed, hidden and noise folders pruned.
  std::vector<std::string> files;
  std::vector<std::string> pending{root};
  int walked = 0;
  bool root_listed = false;
  // The limit counts every folder taken from the stack, including those that cannot be listed.
  // When it is reached, the files found so far are still used.
  while (!pending.empty() && walked < XAML_WALK_MAX_DIRS) {
    const std::string dir = pending.back();
    pending.pop_back();
    ++walked;
    const auto names = list_dir(dir);
    if (!names) continue;
    if (dir == root) root_listed = true;
    std::vector<std::string> subdirs;
    for (const auto& name : *names) {
      const std::string child = support::path_join(dir, name);
      struct stat st {};
      // lstat() does not report a linked folder as a directory, so the walk cannot loop through
      // links. A link whose name ends in ".cs" is still taken as a file.
      if (::lstat(child.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (name[0] != '.' && !foundation::is_noise_dir(name)) subdirs.push_back(child);
      } else if (support::ends_with(name, ".cs")) {
        files.push_back(child);
      }
    }
    // Pushed in reverse so that the first name in sorted order is visited first, which also
    // decides which folders fall within the limit.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(*it);
  }
  ViewModelMap map;
  if (!root_listed) return map;  // the walk never started: not cached
  std::sort(files.begin(), files.end());
  foundation::IgnoreRules rules;
  try {
    rules = foundation::detail::load_kelvoraignore(root);
  } catch (const std::exception&) {
    return map;  // rules that cannot be read end the walk: not cached
  }
  foundation::IgnoreCache ignore_cache;
  for (const std::string& file : files) {
    bool ignored = false;
    try {
      ignored = foundation::detail::is_ignored(file, root, rules, &ignore_cache);
    } catch (const std::exception&) {
      // A failed ignore check discards the whole map, and since nothing is stored a later call
      // tries again.
      return ViewModelMap{};
    }
    if (ignored) continue;
    auto record = csharp_record(file);
    if (!record) continue;
    for (const auto& node : record->nodes) {
      const std::string& label = str_field(*node, "label");
      // The source file must be known because extract_xaml() reads it for generated members. The
      // identifier test drops labels with dots or parentheses, such as those of methods.
      if (str_field(*node, "source_file").empty() || !support::ends_with(label, "ViewModel") || !is_identifier(label))
        continue;
      // One name can belong to several classes; all are kept, and extract_xaml() decides whether
      // the choice is unique.
      map[label].push_back(node);
    }
  }
  if (cached) class_cache()[key] = map;
  return map;
}

namespace detail {
void reset_xaml_csharp_class_cache() { class_cache().clear(); }
}  // namespace detail

}  // namespace xaml

namespace {

using extraction::make_id;
using extraction::RecordList;
using extraction::RecordPtr;
using extraction::str_field;
using namespace xaml;

bool is_non_event(std::string_view local) {
  // A binary search, so the table must stay sorted.
  return std::binary_search(XAML_NON_EVENT_ATTRS.begin(), XAML_NON_EVENT_ATTRS.end(), local);
}

// The view's lines for "first line that contains the text".
class ViewLines {
 public:
  explicit ViewLines(std::string_view bytes) {
    const std::vector<std::string> lines = support::splitlines(support::utf8_sanitize(bytes));
    joined_ = support::join(lines, "\n");
    // Built here, and not in an initialiser, because it indexes joined_, which is filled just
    // above.
    index_.emplace(joined_);
  }
  int operator()(const std::string& needle) {
    if (needle.empty() || needle.find('\n') != std::string::npos) return 1;
    auto hit = cache_.find(needle);
    if (hit != cache_.end()) return hit->second;
    // Each lookup scans from the start; a budget keeps a large view with many
    // values that occur late or nowhere from scanning without end.
    if (scanned_ > SCAN_BUDGET) return 1;
    const size_t at = joined_.find(needle);
    scanned_ += at == std::string::npos ? joined_.size() : at + needle.size();
    const int line = at == std::string::npos ? 1 : (*index_)(at);
    cache_.emplace(needle, line);
    return line;
  }

 private:
  static constexpr size_t SCAN_BUDGET = size_t{1} << 30;
  std::string joined_;
  size_t scanned_ = 0;
  std::optional<LineIndex> index_;
  std::unordered_map<std::string, int> cache_;
};

// Nodes once per id, edges once per (source, target, relation, context).
class ViewRecord {
 public:
  explicit ViewRecord(std::string path) : path_(std::move(path)) {}

  void add_node(const std::string& id, const std::string& label, const char* file_type, int line,
                const std::string* source = nullptr) {
    record_.add_node(id, label, file_type, source ? *source : path_, "L" + std::to_string(line));
  }
  void copy_node(const Record& node) { record_.copy_node(node); }
  void add_edge(const std::string& source, const std::string& target, const char* relation, int line,
                const std::string& context, const char* confidence = "EXTRACTED", const std::string* file = nullptr) {
    if (!first_edge(source, target, relation, context)) return;
    Json e = plain_edge(source, target, relation, file ? *file : path_, "L" + std::to_string(line));
    e["confidence"] = confidence;
    if (!context.empty()) e["context"] = context;
    record_.add_edge(std::move(e));
  }
  // Shares its keys with add_edge(), so a copied edge and a created one with the same four values
  // count as one.
  void copy_edge(const Record& edge) {
    if (first_edge(str_field(edge, "source"), str_field(edge, "target"), str_field(edge, "relation"),
                   str_field(edge, "context")))
      record_.add_edge(edge);
  }
  FileRecord finish() { return record_.finish(); }

 private:
  bool first_edge(const std::string& s, const std::string& t, const std::string& r, const std::string& c) {
    // The zero bytes keep the parts apart; without them "ab" with "c" and "a" with "bc" would make
    // the same key.
    std::string key = s + '\0' + t + '\0' + r + '\0' + c;
    return edge_keys_.insert(std::move(key)).second;
  }
  std::string path_;
  std::unordered_set<std::string> edge_keys_;
  PlainRecord record_;
};

// The code-behind: the view's path with ".cs" added, else a name of the view's
// folder equal to that one ignoring case.
std::optional<std::string> codebehind_path(const std::string& view_path) {
  const std::string exact = view_path + ".cs";
  if (exists(exact)) return exact;
  const std::string dir = support::path_parent(view_path);
  const std::string wanted = support::to_lower(support::path_name(exact));
  if (const auto names = list_dir(dir))
    for (const auto& name : *names)
      if (support::to_lower(name) == wanted) return support::path_join(dir, name);
  return std::nullopt;
}

struct CodeBehind {
  RecordPtr class_node;
  RecordList method_edges;                               // the class's "method" edges
  std::unordered_map<std::string, RecordPtr> handlers;   // method name to its node
};

CodeBehind codebehind_symbols(const std::string& view_path, const std::string& class_name) {
  CodeBehind out;
  const auto path = codebehind_path(view_path);
  if (!path) return out;
  const auto record = csharp_record(*path);
  if (!record) return out;
  // "App.Views.MainWindow" gives "MainWindow", and a name without a dot stays whole.
  const std::string segment = class_name.substr(class_name.rfind('.') == std::string::npos ? 0 : class_name.rfind('.') + 1);
  if (!class_name.empty()) {
    for (const auto& n : record->nodes)
      if (str_field(*n, "label") == segment) {
        out.class_node = n;
        break;
      }
  }
  // When the class is found, only its own methods can be handlers. When it is not, every method of
  // the file is considered.
  std::unordered_set<std::string> own_methods;
  if (out.class_node) {
    const std::string& class_id = str_field(*out.class_node, "id");
    for (const auto& e : record->edges)
      if (str_field(*e, "relation") == "method" && str_field(*e, "source") == class_id) {
        out.method_edges.push_back(e);
        own_methods.insert(str_field(*e, "target"));
      }
  }
  std::vector<std::string> lines;
  if (const auto text = read_lf_text(*path)) lines = support::splitlines(*text);
  for (const auto& n : record->nodes) {
    const std::string& label = str_field(*n, "label");
    if (label.size() < 3 || label.front() != '.' || !support::ends_with(label, "()")) continue;
    if (out.class_node && !own_methods.count(str_field(*n, "id"))) continue;
    const int line = line_number(*n);
    if (line < 1) continue;
    std::vector<std::string> window;
    for (int i = line - 1; i < line + 2 && i < static_cast<int>(lines.size()); ++i) window.push_back(lines[i]);
    if (!handler_signature_re().search(support::join(window, " "))) continue;
    // Cuts the leading dot and the "()": ".OnClick()" has 10 characters, and the 7 from position 1
    // are "OnClick", the form an attribute uses.
    out.handlers[label.substr(1, label.size() - 3)] = n;
  }
  return out;
}

// The view models a view states: whether it states a data context at all, and
// the names found, once each in order.
struct StatedViewModels {
  bool stated = false;
  std::vector<std::string> names;
};

StatedViewModels explicit_viewmodel_names(const xml::Document& doc) {
  static const Regex design_re = py_regex(R"(Type\s*=\s*(?:\{x:Type\s+)?([\w.:+]+))");
  StatedViewModels out;
  auto add = [&](const std::optional<std::string>& name) {
    if (name && std::find(out.names.begin(), out.names.end(), *name) == out.names.end()) out.names.push_back(*name);
  };
  const auto& all = doc.elements();
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& e = all[i];
    if (e.local == "DataContext" || support::ends_with(e.local, ".DataContext")) {
      // Set even when no type name follows, as with DataContext="{Binding Current}". The view then
      // has a stated context, and extract_xaml() does not guess one by name.
      out.stated = true;
      // In the element form, such as Window.DataContext, the child element's own name is the type.
      for (int c : doc.children(static_cast<int>(i))) add(xaml_type_simple_name(all[c].local));
    }
    for (int a = e.attr_begin; a < e.attr_end; ++a) {
      const auto& attr = doc.attributes()[a];
      if (attr.local != "DataContext" || attr.value.empty()) continue;
      out.stated = true;
      // Reads design-time contexts: "{d:DesignInstance Type=vm:MainViewModel}" gives
      // "MainViewModel", with or without an inner x:Type.
      if (auto m = design_re.search(attr.value)) add(xaml_type_simple_name(m->group(1)));
    }
  }
  return out;
}

// Prism's auto-wiring flag on any element.
bool prism_autowire(const xml::Document& doc) {
  for (const auto& attr : doc.attributes())
    if (support::ends_with(attr.local, "ViewModelLocator.AutoWireViewModel") &&
        support::ascii_lower(trim(attr.value)) == "true")
      return true;
  return false;
}

}  // namespace

FileRecord extract_xaml(const std::string& path) {
  static constexpr xml::LoadTexts texts{false, "xaml file too large", "XML parse error: "};
  std::string bytes;
  xml::Document doc;
  // A file that is too large or does not parse gives an error record and nothing else.
  if (auto error = xml::load(path, texts, bytes, doc)) return FileRecord::error_record(*error);
  ViewLines line_of(bytes);
  ViewRecord r(path);
  const std::string stem = extraction::file_stem(path);
  const auto& all = doc.elements();

  const std::string file_id = make_id(path);
  r.add_node(file_id, support::path_name(path), "code", 1);
  const std::string root_id = make_id(stem, std::string(doc.root().local));
  r.add_node(root_id, std::string(doc.root().local), "code", 1);
  r.add_edge(file_id, root_id, "contains", 1, "");

  std::string class_name;
  for (int a = doc.root().attr_begin; a < doc.root().attr_end; ++a) {
    const auto& attr = doc.attributes()[a];
    if (attr.local == "Class" && !attr.value.empty()) {
      class_name = trim(attr.value);
      break;
    }
  }
  const std::string class_segment = class_name.substr(class_name.rfind('.') == std::string::npos ? 0 : class_name.rfind('.') + 1);

  // Also called without a class name: handlers can then still be found, but there is no class
  // node.
  const CodeBehind code = codebehind_symbols(path, class_name);
  std::string class_id;
  if (!class_name.empty()) {
    if (code.class_node) {
      // Copying the C# node keeps the id it has in the C# record. The node made below from the
      // view's stem stands in when the code-behind gives none.
      r.copy_node(*code.class_node);
      class_id = str_field(*code.class_node, "id");
    } else {
      class_id = make_id(stem, class_segment);
      r.add_node(class_id, class_segment, "code", line_of(class_name));
    }
    r.add_edge(root_id, class_id, "references", line_of(class_name), "x_class");
  }

  // The view model: stated, else guessed by name.
  const StatedViewModels stated = explicit_viewmodel_names(doc);
  std::vector<std::string> names = stated.names;
  if (!stated.stated) {
    std::string view_name = class_segment;
    // Without a class the file name is used only when Prism's auto-wiring is on; otherwise the
    // name stays empty and no view model is guessed.
    if (class_name.empty() && prism_autowire(doc)) view_name = support::path_stem(path);
    if (!view_name.empty()) names = xaml_inferred_viewmodel_names(view_name);
  }
  std::unordered_map<std::string, std::string> generated;  // member label to id; a later one wins
  if (!names.empty()) {
    const ViewModelMap map = xaml_csharp_class_nodes(path);
    RecordPtr view_model;
    std::set<std::string> ids;
    for (const auto& name : names) {
      auto hit = map.find(name);
      if (hit == map.end()) continue;
      for (const auto& n : hit->second) {
        if (!view_model) view_model = n;
        ids.insert(str_field(*n, "id"));
      }
    }
    // Linked only when all candidates come down to one id. If two classes fit, neither is chosen;
    // the same class reached twice still counts as one.
    if (ids.size() == 1) {
      const Record& vm = *view_model;
      const std::string& vm_id = str_field(vm, "id");
      const std::string& vm_file = str_field(vm, "source_file");
      r.copy_node(vm);
      r.add_edge(root_id, vm_id, "references", line_of(str_field(vm, "label")), "view_model",
                 stated.stated ? "EXTRACTED" : "INFERRED");
      // The members' lines belong to the view model's file, so their nodes and edges carry that
      // file as source and not the view. If it cannot be read, the link to the view model remains
      // without members.
      if (const auto text = read_lf_text(vm_file)) {
        for (const auto& m : xaml_communitytoolkit_members(*text)) {
          const std::string id = make_id(vm_id, m.label);
          r.add_node(id, m.label, "code", m.line, &vm_file);
          r.add_edge(vm_id, id, "defines", m.line, m.context, "INFERRED", &vm_file);
          generated[m.label] = id;
        }
      }
    }
  }

  for (size_t i = 0; i < all.size(); ++i) {
    const auto& e = all[i];
    // Bindings and events of an element without a name are attached to the root.
    std::string owner = root_id;
    for (int a = e.attr_begin; a < e.attr_end; ++a) {
      const auto& attr = doc.attributes()[a];
      if (attr.local != "Name" || attr.value.empty()) continue;
      const std::string name = trim(attr.value);
      const std::string local(e.local);
      owner = make_id(stem, name);
      const int line = line_of(name);
      r.add_node(owner, name, "code", line);
      r.add_edge(root_id, owner, "contains", line, "");
      // Made without the view's stem, so one element type is the same node in every view.
      const std::string type_id = make_id("xaml", local);
      r.add_node(type_id, local, "concept", line);
      r.add_edge(owner, type_id, "references", line, "type");
      break;
    }
    // A second pass over the attributes, because the name that decides the owner can come after
    // the attributes that need it.
    for (int a = e.attr_begin; a < e.attr_end; ++a) {
      const auto& attr = doc.attributes()[a];
      const std::string value(attr.value);
      const int line = line_of(value);
      // A plain word counts as an event only if it names a known handler, and an attribute in the
      // non-event table does not count even then.
      if (!is_non_event(attr.local) && is_identifier(value)) {
        auto hit = code.handlers.find(value);
        if (hit != code.handlers.end()) {
          const Record& method = *hit->second;
          r.copy_node(method);
          r.add_edge(owner, str_field(method, "id"), "references", line, "event");
          for (const auto& edge : code.method_edges) {
            if (str_field(*edge, "target") != str_field(method, "id")) continue;
            // The class goes in with the edge so that both ends exist. class_node is set here,
            // since method_edges is filled only when the class was found.
            r.copy_node(*code.class_node);
            r.copy_edge(*edge);
            break;
          }
        }
      }
      const BindingRefs refs = xaml_binding_refs(value);
      if (refs.path) {
        const bool command = attr.local == "Command" || support::ends_with(attr.local, ".Command");
        const std::string context = command ? "binding_command" : "binding_path";
        // Built from the path alone, so equal paths in different views meet in one node.
        const std::string id = make_id("binding", *refs.path);
        r.add_node(id, *refs.path, "concept", line);
        r.add_edge(owner, id, "references", line, context);
        // The whole path must equal a generated member: "Name" links to the view model's "Name",
        // but "User.Name" does not.
        if (auto member = generated.find(*refs.path); member != generated.end())
          r.add_edge(owner, member->second, "references", line, context, "INFERRED");
      }
      if (refs.converter) {
        const std::string id = make_id("binding_converter", *refs.converter);
        r.add_node(id, *refs.converter, "concept", line);
        r.add_edge(owner, id, "references", line, "binding_converter");
      }
      // Covers bindings written as elements, as inside a MultiBinding, where Path is plain text
      // and not part of a markup extension. The rule on braces is the same as in
      // xaml_binding_refs().
      if (e.local == "Binding") {
        if (attr.local == "Path") {
          const std::string p = trim(value);
          if (!p.empty() && p.find_first_of("{}") == std::string::npos) {
            const std::string id = make_id("binding", p);
            r.add_node(id, p, "concept", line);
            r.add_edge(owner, id, "references", line, "binding_path");
          }
        } else if (attr.local == "Converter") {
          if (auto key = xaml_static_resource_key(value)) {
            const std::string id = make_id("binding_converter", *key);
            r.add_node(id, *key, "concept", line);
            r.add_edge(owner, id, "references", line, "binding_converter");
          }
        }
      }
    }
  }
  return r.finish();
}

}  // namespace kelvora::extractors
