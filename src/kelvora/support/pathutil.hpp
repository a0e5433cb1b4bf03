#pragma once
// Lexical path helpers over "/"-form text paths (POSIX host).
#include <string>
#include <string_view>
#include <vector>

#include "kelvora/support/thread_scope.hpp"

namespace kelvora::support {

std::string path_name(std::string_view p);    // last component: "a/b.tar.gz" -> "b.tar.gz"
std::string path_suffix(std::string_view p);  // last suffix: ".gz"; "" for ".bashrc" or "Makefile"
std::vector<std::string> path_suffixes(std::string_view p);  // ".tar", ".gz"
std::string path_stem(std::string_view p);    // name without last suffix: "b.tar"
std::string path_parent(std::string_view p);  // "a/b" -> "a", "a" -> ".", "/" -> "/"
std::string path_with_suffix(std::string_view p, std::string_view suffix);
std::string path_join(std::string_view a, std::string_view b);  // absolute b stands alone
std::vector<std::string> path_parts(std::string_view p);        // "/a/b" -> "/", "a", "b"

// Drops ".", empty parts and resolves ".." lexically (never above "/"); "" -> ".".
std::string normalize_path(std::string_view p);
// Absolute, links resolved as far as the path exists, the rest appended lexically.
// A link loop (more than 40 hops) keeps the path as written from the looping link on.
std::string resolve_path(std::string_view p);
// The same, telling whether any link was met on the way (a looping one too): when
// none was, each part was a plain entry or missing.
std::string resolve_path(std::string_view p, bool& met_link);

// While one is alive on a thread, resolve_path there remembers what it found: a
// file's links are looked up once per run, not once per question. For a run over a
// tree that does not change under it (links made or removed meanwhile go unseen);
// nested scopes share the outermost one.
namespace detail {
struct ResolveMemoTable;
}  // namespace detail
class ResolveMemo : public ThreadScoped<detail::ResolveMemoTable> {
 public:
  ResolveMemo();
  ~ResolveMemo();
};
// A walk that listed the absolute `folder` and saw `name` there as no link tells
// the live memo so: once the folder's answer is known, the entry's follows
// without asking the system. Without a memo, or before the folder is known, a no-op.
void note_plain_entry(std::string_view folder, std::string_view name);
// Absolute lexically (joined onto the working directory), no link resolution.
std::string absolute_path(std::string_view p);
// p relative to base, both made absolute lexically; may climb with "..".
std::string relative_path(std::string_view p, std::string_view base);
// p relative to base only when p lies inside base; false otherwise. Lexical, whole
// parts only; neither side is made absolute.
bool relative_to(std::string_view p, std::string_view base, std::string& out);

bool is_posix_absolute(std::string_view p);
// Drive or UNC share together with a root: C:/a, C:\a, //server/share, \\server\share.
bool is_windows_absolute(std::string_view p);
std::string to_slashes(std::string_view p);  // every "\" to "/"

std::string current_dir();
std::string home_dir();

}  // namespace kelvora::support
