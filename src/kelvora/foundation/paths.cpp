#include "kelvora/foundation/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <unordered_map>

#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::foundation {

namespace {

constexpr const char* DEFAULT_OUT = "kelvora-out";
constexpr int MAX_LINK_HOPS = 40;

// Parts of a path taken purely as text: a leading "/" is the root part,
// empty and "." parts are dropped, ".." is kept as written.
std::vector<std::string> pure_parts(std::string_view p) {
  std::vector<std::string> parts;
  if (!p.empty() && p.front() == '/') parts.emplace_back("/");
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (!seg.empty() && seg != ".") parts.emplace_back(seg);
    i = j + 1;
  }
  return parts;
}

std::string parts_text(const std::vector<std::string>& parts) {
  if (parts.empty()) return ".";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && !(i == 1 && parts[0] == "/")) out += '/';
    out += parts[i];
  }
  return out;
}

struct OutSetting {
  std::string value;
  std::string name;
};

OutSetting read_out_setting() {
  OutSetting s;
  const char* env = std::getenv("KELVORA_OUT");
  s.value = env ? env : DEFAULT_OUT;
  auto parts = pure_parts(s.value);
  if (!parts.empty() && parts.back() != "/") s.name = parts.back();
  return s;
}

OutSetting& out_setting() {
  static OutSetting setting = read_out_setting();
  return setting;
}

// The setting is fixed when the program starts, not whenever it is first asked for.
[[maybe_unused]] const bool out_setting_read_at_start = (out_setting(), true);

std::string parent_folder(const std::string& p) {
  size_t pos = p.rfind('/');
  if (pos == std::string::npos) return ".";
  std::string head = p.substr(0, pos);
  while (!head.empty() && head.back() == '/') head.pop_back();
  return head.empty() ? "/" : head;
}

std::string read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) throw_os_error(errno, path);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

mode_t current_umask() {
  // The mask can only be read by setting it, so set it back at once.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Writes into a file descriptor and remembers the first failure, so that a
// full disk surfaces as the OS error it is.
class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd) : fd_(fd), buf_(1 << 16) { setp(buf_.data(), buf_.data() + buf_.size()); }
  int error() const { return err_; }

 protected:
  int_type overflow(int_type ch) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    if (err_ != 0) return false;
    const char* p = pbase();
    size_t left = static_cast<size_t>(pptr() - pbase());
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = errno;
        return false;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    setp(buf_.data(), buf_.data() + buf_.size());
    return true;
  }

  int fd_;
  std::vector<char> buf_;
  int err_ = 0;
};

void remove_temp(const std::string& tmp) {
  if (::unlink(tmp.c_str()) == 0 || errno == ENOENT) return;
  if (errno == EACCES || errno == EPERM) {
    ::chmod(tmp.c_str(), S_IRUSR | S_IWUSR);
    ::unlink(tmp.c_str());
  }
}

void close_or_throw(int fd, const std::string& what) {
  if (::close(fd) != 0 && errno != EINTR) throw_os_error(errno, what);
}

// Content over the destination, then mode and times as far as the destination
// lets us: once the content has landed, a refused chmod or utime is no failure.
void copy_over(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_os_error(errno, from);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    throw_os_error(err, from);
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int err = errno;
    ::close(in);
    throw_os_error(err, to);
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(in);
      ::close(out);
      throw_os_error(err, from);
    }
    if (n == 0) break;
    const char* p = buf.data();
    while (n > 0) {
      ssize_t w = ::write(out, p, static_cast<size_t>(n));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int err = errno;
        ::close(in);
        ::close(out);
        throw_os_error(err, to);
      }
      p += w;
      n -= w;
    }
  }
  ::close(in);
  ::fchmod(out, st.st_mode & 07777);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out, times);
  close_or_throw(out, to);
}

}  // namespace

const std::string& KELVORA_OUT() { return out_setting().value; }

const std::string& KELVORA_OUT_NAME() { return out_setting().name; }

void reload_kelvora_out_for_tests() { out_setting() = read_out_setting(); }

std::string out_path(const std::vector<std::string>& parts) {
  auto all = pure_parts(KELVORA_OUT());
  for (const auto& part : parts) {
    auto more = pure_parts(part);
    if (!more.empty() && more.front() == "/") all.clear();  // an absolute part starts over
    all.insert(all.end(), more.begin(), more.end());
  }
  return parts_text(all);
}

std::string default_graph_json() { return out_path({"graph.json"}); }

namespace detail {

std::string resolve_link_chain(const std::string& path) {
  std::string current = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    if (hops >= MAX_LINK_HOPS) throw_os_error(ELOOP, path);
    std::string target = read_link(current);
    if (!target.empty() && target.front() == '/') {
      current = std::move(target);
    } else {
      // Joined without lexical clean-up, so ".." is resolved by the file
      // system from the link's real folder.
      size_t pos = current.rfind('/');
      current = pos == std::string::npos ? target : current.substr(0, pos + 1) + target;
    }
  }
}

std::optional<std::uint64_t> process_start_ticks(long pid) {
  std::string stat;
  try {
    stat = support::read_file_bytes("/proc/" + std::to_string(pid) + "/stat", 4096);
  } catch (const Error&) {
    return std::nullopt;
  }
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so fields
  // are counted from the last ")"; the start time is field 22, state field 3.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const std::vector<std::string> fields = support::split_whitespace(stat.substr(close + 1));
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  std::uint64_t ticks = 0;
  const std::string& start = fields[19];
  if (std::from_chars(start.data(), start.data() + start.size(), ticks).ec != std::errc()) return std::nullopt;
  return ticks;
}

std::string temp_name_prefix() {
  const long pid = static_cast<long>(::getpid());
  return ".kvo-" + std::to_string(pid) + "-" + std::to_string(process_start_ticks(pid).value_or(0)) + "-";
}

void remove_stale_temp_files(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (support::starts_with(name, ".kvo-") && support::ends_with(name, ".tmp")) names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    // ".kvo-" pid "-" start "-" six letters or digits ".tmp"
    const std::vector<std::string> parts = support::split(name.substr(5, name.size() - 9), "-");
    auto all_of = [](const std::string& s, std::size_t max, int (*pred)(int)) {
      return !s.empty() && s.size() <= max &&
             std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
    };
    if (parts.size() != 3 || !all_of(parts[0], 19, ::isdigit) || !all_of(parts[1], 20, ::isdigit) ||
        parts[2].size() != 6 || !all_of(parts[2], 6, ::isalnum))
      continue;
    const long pid = std::strtol(parts[0].c_str(), nullptr, 10);
    const auto running = process_start_ticks(pid);
    if (running && std::to_string(*running) == parts[1]) continue;  // its writer is at work
    // The pid says gone; a writer that pid cannot show (another pid namespace) still holds its lock.
    const std::string path = (folder == "/" ? std::string() : folder) + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
}

int windows_stem_filename_budget(const std::optional<std::string>& absolute_folder, int reserve, int limit) {
  if (!absolute_folder || support::starts_with(*absolute_folder, "\\\\?\\")) return limit;
  const long long length = static_cast<long long>(support::utf8_length(*absolute_folder));
  const long long budget = WINDOWS_MAX_PATH - 1 - length - 1 - reserve - 3;
  return static_cast<int>(std::max<long long>(MIN_STEM_BUDGET, std::min<long long>(limit, budget)));
}

}  // namespace detail

void AtomicFileSink::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, name_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

// The temporary file's descriptor and name go to `fill`, which writes it whole.
void replace_atomically(const std::string& path, const std::function<void(int, const std::string&)>& fill) {
  const std::string dest = detail::resolve_link_chain(path);
  const std::string folder = parent_folder(dest);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw_os_error(ec.value(), folder);

  detail::remove_stale_temp_files(folder);

  std::string name =
      (folder == "/" ? std::string("/") : folder + "/") + detail::temp_name_prefix() + "XXXXXX.tmp";
  int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) throw_os_error(errno, name);
  const std::string tmp = name;
  // Held until the rename, through a second descriptor that outlives the write one:
  // a sweep in another process sees a live writer by this lock.
  ::flock(fd, LOCK_EX);
  struct LockHolder {
    int fd;
    ~LockHolder() {
      if (fd >= 0) ::close(fd);
    }
  } lock{::fcntl(fd, F_DUPFD_CLOEXEC, 3)};

  try {
    fill(fd, tmp);

    struct stat st {};
    mode_t mode = ::stat(dest.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~current_umask());
    ::fchmod(fd, mode);  // best effort

    int to_close = fd;
    fd = -1;
    close_or_throw(to_close, tmp);

    if (::rename(tmp.c_str(), dest.c_str()) != 0) {
      int err = errno;
      if (err != EACCES && err != EPERM) throw_os_error(err, dest);
      copy_over(tmp, dest);
      if (::unlink(tmp.c_str()) != 0) throw_os_error(errno, tmp);
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    remove_temp(tmp);
    throw;
  }
}

}  // namespace

void write_atomic_with(const std::string& path, const std::function<void(std::ostream&)>& writer) {
  replace_atomically(path, [&](int fd, const std::string& tmp) {
    FdStreamBuf buf(fd);
    std::ostream out(&buf);
    out.exceptions(std::ios::badbit);
    try {
      writer(out);
      out.flush();
    } catch (const std::ios_base::failure&) {
      if (buf.error() != 0) throw_os_error(buf.error(), tmp);
      throw;
    }
    if (buf.error() != 0) throw_os_error(buf.error(), tmp);
  });
}

void write_atomic_to(const std::string& path, const std::function<void(AtomicFileSink&)>& writer) {
  replace_atomically(path, [&](int fd, const std::string& tmp) {
    AtomicFileSink sink(fd, tmp);
    writer(sink);
  });
}

void write_text_atomic(const std::string& path, const std::string& text) {
  write_atomic_to(path, [&](AtomicFileSink& out) { out.write(text); });
}

void write_json_atomic(const std::string& path, const Json& value, std::optional<int> indent, bool ensure_ascii) {
  support::JsonStyle style;
  style.indent = indent;
  style.compact = false;
  style.ensure_ascii = ensure_ascii;
  write_atomic_with(path, [&](std::ostream& out) { support::write_json(out, value, style); });
}

bool is_absolute_any_platform(const std::optional<std::string>& path) {
  if (!path || path->empty()) return false;
  return support::is_posix_absolute(*path) || support::is_windows_absolute(*path);
}

int stem_filename_budget(const std::string& folder, int reserve, int limit) {
#ifdef _WIN32
  std::error_code ec;
  auto absolute = std::filesystem::absolute(folder, ec);
  return detail::windows_stem_filename_budget(ec ? std::nullopt : std::optional<std::string>(absolute.string()),
                                              reserve, limit);
#else
  (void)folder;
  (void)reserve;
  return limit;
#endif
}

std::string nfc(const std::string& text) { return support::nfc(text); }

namespace {

bool test_path_uncached(const std::string& path);

// Every test folder name and every test file pattern holds one of the two
// words looked for here, in some case. An ASCII path with neither is no test
// path; beyond ASCII, case folding could make either of other letters, so such
// a path is asked in full.
bool may_name_a_test(std::string_view path) {
  for (std::size_t i = 0; i + 4 <= path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]) | 0x20;
    if (c != 't' && c != 's') continue;
    char word[4];
    for (std::size_t k = 0; k < 4; ++k) word[k] = static_cast<char>(static_cast<unsigned char>(path[i + k]) | 0x20);
    if (std::string_view(word, 4) == "test" || std::string_view(word, 4) == "spec") return true;
  }
  return !support::is_ascii(path);
}

}  // namespace

bool is_test_path(const std::string& path) {
  // The call passes ask about the same few files again and again, and each
  // answer costs nine pattern matches; it depends on the path text alone.
  thread_local std::unordered_map<std::string, bool> memo;
  if (auto it = memo.find(path); it != memo.end()) return it->second;
  const bool answer = may_name_a_test(path) && test_path_uncached(path);
  if (memo.size() >= 65536) memo.clear();
  memo.emplace(path, answer);
  return answer;
}

namespace {

bool test_path_uncached(const std::string& path) {
  if (path.empty()) return false;
  static const std::vector<support::Regex> patterns = [] {
    std::vector<support::Regex> v;
    for (const char* p : {R"(^test_.*)", R"(.*_test\..+$)", R"(.*\.test\..+$)", R"(.*\.spec\..+$)",
                          R"(.*_spec\..+$)", R"(.*\.tests\.ps1$)"}) {
      v.emplace_back(p, support::Regex::ICASE);
    }
    for (const char* p : {R"(.*Test\.java$)", R"(.*Tests\.java$)", R"(.*Tests\.cs$)"}) v.emplace_back(p);
    return v;
  }();

  const auto segments = support::split(support::to_slashes(path), "/");
  for (const auto& seg : segments) {
    bool ascii = std::all_of(seg.begin(), seg.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const std::string lower = ascii ? support::ascii_lower(seg) : support::to_lower(seg);
    for (auto name : detail::TEST_DIR_SEGMENTS) {
      if (lower == name) return true;
    }
  }
  if (segments.empty() || segments.back().empty()) return false;
  std::string name = segments.back();
  if (!support::is_valid_utf8(name)) name = support::utf8_sanitize(name);
  for (const auto& re : patterns) {
    if (re.match(name)) return true;
  }
  return false;
}

}  // namespace

namespace {

// Two paths alike once each backslash reads as a slash.
bool same_slashed(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] == '\\' ? '/' : a[i];
    const char y = b[i] == '\\' ? '/' : b[i];
    if (x != y) return false;
  }
  return true;
}

// The folder parts of a slashed path: its pure parts but the last (a lone root
// part stays), as views into p (the root part a view of its own).
void folder_parts(std::string_view p, std::vector<std::string_view>& out) {
  out.clear();
  if (!p.empty() && p.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (!seg.empty() && seg != ".") out.push_back(seg);
    i = j + 1;
  }
  if (!out.empty() && !(out.size() == 1 && out[0] == "/")) out.pop_back();
}

}  // namespace

// The call passes ask this for every name that several definitions share, so
// nothing is copied: candidates are held by place and paths read as views.
std::optional<std::string> disambiguate_ambiguous_candidates(
    const std::vector<std::string>& candidates, const std::map<std::string, std::string>& candidate_files,
    const std::string& call_site_file) {
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() == 1) return candidates.front();

  static const std::string none;
  std::vector<const std::string*> files;
  files.reserve(candidates.size());
  for (const auto& c : candidates) {
    auto it = candidate_files.find(c);
    files.push_back(it == candidate_files.end() ? &none : &it->second);
  }
  std::vector<std::size_t> test_cands, other_cands;
  for (std::size_t i = 0; i < candidates.size(); ++i) (is_test_path(*files[i]) ? test_cands : other_cands).push_back(i);

  const std::string_view site = call_site_file;
  std::vector<std::size_t> survivors;
  if (is_test_path(call_site_file)) {
    std::size_t same_file = 0, first = 0;
    for (std::size_t i : test_cands) {
      if (same_slashed(*files[i], site) && same_file++ == 0) first = i;
    }
    if (same_file == 1) return candidates[first];
    if (test_cands.empty()) {
      survivors.resize(candidates.size());
      for (std::size_t i = 0; i < candidates.size(); ++i) survivors[i] = i;
    } else {
      survivors = std::move(test_cands);
    }
  } else {
    survivors = std::move(other_cands);
  }
  if (survivors.size() == 1) return candidates[survivors.front()];
  if (survivors.empty()) return std::nullopt;

  // Path proximity among the survivors.
  if (call_site_file.empty()) return std::nullopt;
  {
    std::size_t same_file = 0, first = 0;
    for (std::size_t i : survivors) {
      if (same_slashed(*files[i], site) && same_file++ == 0) first = i;
    }
    if (same_file == 1) return candidates[first];
    if (same_file > 1) return std::nullopt;
  }

  // Folders are compared slashed; a path holding a backslash is slashed into a copy.
  std::vector<std::string> slashed;
  slashed.reserve(survivors.size() + 1);
  const auto slashed_view = [&](const std::string& path) -> std::string_view {
    if (path.find('\\') == std::string::npos) return path;
    return slashed.emplace_back(support::to_slashes(path));
  };
  std::vector<std::string_view> site_folder;
  folder_parts(slashed_view(call_site_file), site_folder);
  // Each survivor's folder is read into one room and kept only as the number
  // of leading parts it shares with the site's, and whether it is the same.
  std::vector<std::string_view> folder;
  std::vector<std::size_t> shared_parts(survivors.size());
  std::size_t same_folder = 0, first_same = 0;
  for (std::size_t k = 0; k < survivors.size(); ++k) {
    folder_parts(slashed_view(*files[survivors[k]]), folder);
    std::size_t shared = 0;
    while (shared < folder.size() && shared < site_folder.size() && folder[shared] == site_folder[shared]) ++shared;
    shared_parts[k] = shared;
    if (shared == folder.size() && shared == site_folder.size() && same_folder++ == 0) first_same = survivors[k];
  }
  if (same_folder == 1) return candidates[first_same];
  if (same_folder > 1) return std::nullopt;

  std::size_t best = 0, best_count = 0, winner = 0;
  for (std::size_t k = 0; k < survivors.size(); ++k) {
    const std::size_t shared = shared_parts[k];
    if (shared > best) {
      best = shared;
      best_count = 1;
      winner = survivors[k];
    } else if (shared == best) {
      ++best_count;
    }
  }
  if (best > 0 && best_count == 1) return candidates[winner];
  return std::nullopt;
}

}  // namespace kelvora::foundation
