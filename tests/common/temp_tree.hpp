/*
 * Gives a test a folder of its own on disk and its own environment settings, both undone by
 * destructors. The tree's helpers take paths relative to its root and resolve them through path();
 * those that create something also make the missing parent folders. Neither type can be copied,
 * since two owners would each undo the same change.
 */
#pragma once
// Temporary folders filled from {path, content} tables, removed at scope end.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelvora::testing {

class TempTree {
 public:
  TempTree() {
    // mkdtemp writes the final name over the X characters, so it needs a string it can modify.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvtest-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    // Resolve so tests compare against the real path (/tmp may be a link).
    root_ = std::filesystem::canonical(made).string();
  }
  // Because it delegates, the object counts as built once TempTree() returns: if a write throws
  // after that, the destructor still removes the folder.
  explicit TempTree(std::initializer_list<std::pair<std::string, std::string>> files) : TempTree() {
    for (const auto& [p, c] : files) write(p, c);
  }
  explicit TempTree(const std::vector<std::pair<std::string, std::string>>& files) : TempTree() {
    for (const auto& [p, c] : files) write(p, c);
  }
  ~TempTree() {
    // Error codes are used in place of exceptions, since a throw from a destructor would end the
    // process.
    std::error_code ec;
    // Give back write and search bits that tests may have taken away.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // The mode is changed before increment() steps into the folder, so a locked one can be
      // opened. Links are passed over because chmod would follow them and alter a folder outside
      // the tree.
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(root_.c_str(), 0755);
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  std::string write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return p.string();
  }
  std::string mkdir(const std::string& rel) const {
    std::filesystem::create_directories(path(rel));
    return path(rel);
  }
  void symlink(const std::string& target, const std::string& rel) const {
    std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& rel) const {
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is missing still counts as existing.
    return ::lstat(path(rel).c_str(), &st) == 0;
  }

 private:
  std::string root_;
};

// Sets an environment variable for the scope, restoring the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // had_ tells a variable set to the empty string from one that was not set. The text is copied
    // now because the setenv below may invalidate the pointer.
    if (const char* old = std::getenv(name_.c_str())) old_ = std::string(old), had_ = true;
    // A null value removes the variable for the scope.
    if (value)
      ::setenv(name_.c_str(), value, 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace kelvora::testing
