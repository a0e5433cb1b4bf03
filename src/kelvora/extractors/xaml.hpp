#pragma once
// XAML views: the view's root element and its class, the code-behind's event
// handlers that attributes name, the view model serving as its data context
// (stated in the view or guessed by name), named elements with their control
// types, and the paths and converters of its bindings, with the members that
// the CommunityToolkit MVVM generator adds to a view model. Nodes taken from
// the C# records of the code-behind and the project are copied unchanged.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvora/extraction/records.hpp"

namespace kelvora::extractors {

using extraction::FileRecord;

FileRecord extract_xaml(const std::string& path);

namespace xaml {

// Attribute local names never read as event handlers. Sorted by byte.
inline constexpr std::array<std::string_view, 13> XAML_NON_EVENT_ATTRS = {
    "Class", "Content", "DataContext", "Header", "Key", "Name", "Source",
    "Style", "Tag", "Text", "Title", "ToolTip", "Uid"};

inline constexpr int XAML_WALK_MAX_DIRS = 20'000;

struct MarkupExtension {
  std::string name;
  std::string args;
};
std::optional<MarkupExtension> xaml_markup_extension(std::string_view value);
std::vector<std::string> xaml_split_markup_args(std::string_view args);
std::optional<std::string> xaml_static_resource_key(std::string_view value);
struct BindingRefs {
  std::optional<std::string> path;
  std::optional<std::string> converter;
};
BindingRefs xaml_binding_refs(std::string_view value);
std::optional<std::string> xaml_type_simple_name(std::string_view reference);

// "MainWindow" gives "MainWindowViewModel" and "MainViewModel"; then one view
// suffix replaced by "ViewModel".
std::vector<std::string> xaml_inferred_viewmodel_names(const std::string& view_name);
// A field name as the property the generator makes of it; nothing when the
// rest is no identifier.
std::optional<std::string> xaml_pascal_name(std::string_view field);

// The nearest folder at or above the view's that holds a project or solution
// file; the view's folder when none does; clamped to the active scan root.
std::string xaml_project_root(const std::string& view_path);

// Label to the C# nodes of that label ending in "ViewModel" under the view's
// project root, in sorted file order. Cached per resolved project root while a
// scan root is active.
using ViewModelMap = std::unordered_map<std::string, extraction::RecordList>;
ViewModelMap xaml_csharp_class_nodes(const std::string& view_path);

struct ToolkitMember {
  std::string label;
  std::string context;  // the "defines" edge's context
  int line;
};
// The generated members of one view-model file, in file order.
std::vector<ToolkitMember> xaml_communitytoolkit_members(std::string_view text);

namespace detail {
// Empties the per-run view-model map cache (also done at every run start).
void reset_xaml_csharp_class_cache();
}  // namespace detail

}  // namespace xaml

}  // namespace kelvora::extractors
