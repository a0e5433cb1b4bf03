/*
 * Turns a list of source paths into one joined graph of nodes and edges. Each input gets a slot,
 * filled from the cache, by forked workers that exchange CBOR frames with the caller over sockets,
 * or by a loop in the calling process. The slots become the per-file records, whose nodes, edges
 * and raw calls are then joined in input order as shared pointers, so a pass that edits a joined
 * record edits the per-file one too. The resolution passes run on these lists in a fixed order,
 * and extract_records releases the other holders last so that extract can move the records into
 * JSON.
 */
#include "kelvora/extraction/extract.hpp"

#include <cxxabi.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <tree_sitter/api.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <unordered_set>

#include <fmt/format.h>

#include "kelvora/extraction/canonical.hpp"
#include "kelvora/extraction/direct_calls.hpp"
#include "kelvora/extraction/dispatch.hpp"
#include "kelvora/extraction/grammars.hpp"
#include "kelvora/extraction/python_use_read.hpp"
#include "kelvora/extraction/python_use_scan.hpp"
#include "kelvora/extraction/resolver_registry.hpp"
#include "kelvora/extraction/symbol_scan.hpp"
#include "kelvora/foundation/cache.hpp"
#include "kelvora/foundation/classify.hpp"
#include "kelvora/resolution/passes.hpp"
#include "kelvora/resolution/symbol_resolution.hpp"
#include "kelvora/support/diagnostics.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/record_json.hpp"
#include "kelvora/support/text.hpp"

// Stops the build against headers that are too old; check_tree_sitter_version makes the same
// comparison when a run starts and reports it as an exception.
static_assert(TREE_SITTER_LANGUAGE_VERSION >= kelvora::extraction::MIN_LANGUAGE_VERSION,
              "kelvora requires a tree-sitter runtime with language interface 14 or later");

namespace kelvora::extraction {

namespace {

// ---- module-wide state -------------------------------------------------------------

struct DriverState {
  // Starts at 1000 and is only ever raised, by raise_recursion_limit.
  int recursion_limit = 1000;
  // Called by guarded before each pass that has files; empty unless
  // set_guarded_pass_hook_for_tests installed one.
  detail::GuardedPassHook pass_hook;
};

// A function-local static is built on first use, so no other static initializer can reach it too
// early. Forked workers start with a copy of the caller's values, and what they change stays in
// their own process.
DriverState& driver_state() {
  static DriverState s;
  return s;
}

// Sets the active scan root for one extraction and restores the previous value, also on failure.
class ActiveRootScope {
 public:
  // The old root is read in the initializer list, before the body replaces it; read afterwards, it
  // would be the new root and the destructor would restore nothing.
  explicit ActiveRootScope(const std::string& root) : previous_(detail::xaml_active_extract_root()) {
    detail::set_xaml_active_extract_root(root);
  }
  ~ActiveRootScope() { detail::set_xaml_active_extract_root(std::move(previous_)); }
  // A copy would restore the old root a second time, possibly while another scope is active.
  ActiveRootScope(const ActiveRootScope&) = delete;
  ActiveRootScope& operator=(const ActiveRootScope&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Any non-empty value switches debugging on, so KELVORA_DEBUG=0 does too.
bool debug_enabled() {
  const char* v = std::getenv("KELVORA_DEBUG");
  return v != nullptr && *v != '\0';
}

// The demangler returns a malloc'd buffer, which is why it is released with free and copied into a
// string first. When demangling fails the raw type name is used, and free on the null pointer does
// nothing.
std::string demangled(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name) ? name : type.name();
  std::free(name);
  return out;
}

// What C++ keeps of a failure's history: its type, message and nested causes.
void print_failure_trace(const std::string& path, const std::exception_ptr& failure) {
  support::err_line("Traceback of the failure while extracting " + path + ":");
  std::exception_ptr current = failure;
  std::string lead = "  ";
  // One turn per link of the chain, at most 32, so a very long chain of causes cannot flood the
  // error stream. The loop ends earlier when a failure carries no nested cause, because current is
  // then null.
  for (int depth = 0; current && depth < 32; ++depth) {
    std::exception_ptr nested;
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      support::err_line(lead + demangled(typeid(e)) + ": " + e.what());
      try {
        // Throws the cause held inside e if there is one, and the catch below keeps it for the
        // next turn. Without a cause nothing is thrown and nested stays null.
        std::rethrow_if_nested(e);
      } catch (...) {
        nested = std::current_exception();
      }
    } catch (...) {
      // A thrown value that is not a std::exception offers no what(), so only its type can be
      // printed. This call works only inside a catch block.
      const std::type_info* t = abi::__cxa_current_exception_type();
      support::err_line(lead + (t ? demangled(*t) : std::string("unknown exception")));
    }
    current = nested;
    lead = "  caused by ";
  }
}

// Loading and saving both take their options from here, so an entry is looked up under the same
// root and location it was written with.
foundation::CacheOptions cache_options(const std::string& root, const std::string& cache_location) {
  foundation::CacheOptions o;
  o.root = root;
  o.cache_root = cache_location;
  return o;
}

// Empty on a miss, which tells the caller to extract the file. On a hit the facts are read apart
// from the record, so they must be attached to it before it is returned.
std::optional<FileRecord> probe_cache(const std::string& path, const std::string& root,
                                      const std::string& cache_location) {
  // Every entry stands until the passes run: its facts in the smaller form,
  // typed as the entry is read when they are of their form.
  PythonUseFactsRead facts;
  auto hit = foundation::load_cached_records(path, cache_options(root, cache_location), &facts);
  if (!hit) return std::nullopt;
  FileRecord record = FileRecord::from_lists(std::move(*hit));
  record.python_use_facts = facts.take();
  keep_python_use_facts_typed(record);
  return record;
}

// A path as a cache hit restores it: relative to the root, then anchored there again.
std::string anchored(const std::string& path, const std::string& root) {
  return foundation::detail::absolute_source_file(foundation::detail::relative_source_file(path, root), root);
}

// A fresh record's source files as a cache hit would give them, so that nothing
// after the probe can tell where a record came from.
void anchor_like_a_hit(FileRecord& record, const std::string& root) {
  // All items of a file name the same few paths: remember the last one.
  std::string last_in, last_out;
  // Generic because it serves two item types: the records of the lists and the plain JSON items of
  // the hyperedges. Items that are not objects, and fields that are absent, not strings or empty,
  // stay as they are.
  auto anchor_fields = [&](auto& item) {
    if (!item.is_object()) return;
    for (const char* field : {"source_file", "definition_file"}) {
      auto f = item.find(field);
      if (f == item.end() || !f->is_string() || f->template get_ref<const std::string&>().empty()) continue;
      const std::string& value = f->template get_ref<const std::string&>();
      // An empty value never gets this far, so the empty last_in of the start cannot match and the
      // first path is computed. With 500 items naming one file in a row, anchored runs once and
      // its result is reused 499 times.
      if (value != last_in) {
        last_in = value;
        last_out = anchored(value, root);
      }
      *f = last_out;
    }
  };
  for (auto& item : record.nodes) anchor_fields(*item);
  for (auto& item : record.edges) anchor_fields(*item);
  if (record.raw_calls) {
    for (auto& item : *record.raw_calls) anchor_fields(*item);
  }
  // Hyperedges live among the extra keys rather than in a list of their own, and they carry source
  // paths that need the same treatment.
  auto hyperedges = record.extra.find("hyperedges");
  if (hyperedges != record.extra.end() && hyperedges->is_array()) {
    for (auto& item : *hyperedges) anchor_fields(item);
  }
}

// The side tables' paths as the record's source files read, fresh or cached:
// the resolvers look a raw call's source_file up among them.
void anchor_table_paths(FileRecord& record, const std::string& root) {
  auto anchor = [&](Json& value) {
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) return;
    value = anchored(value.get_ref<const std::string&>(), root);
  };
  // Each of these tables is an object that names its file once, under "path". A missing table or
  // one of another shape is skipped.
  for (const char* key : {"swift_type_table", "ts_type_table", "cpp_type_table", "objc_type_table", "objc_field_types"}) {
    auto table = record.extra.find(key);
    if (table == record.extra.end() || !table->is_object()) continue;
    auto path = table->find("path");
    if (path != table->end()) anchor(*path);
  }
  // Unlike the tables above, this is an array in which each entry names its own source file.
  auto field_tables = record.extra.find("member_field_tables");
  if (field_tables == record.extra.end() || !field_tables->is_array()) return;
  for (auto& entry : *field_tables) {
    if (!entry.is_object()) continue;
    auto file = entry.find("source_file");
    if (file != entry.end()) anchor(*file);
  }
}

// Only whole, error-free records with nodes are worth serving again. The entry
// is a convenience: a folder that refuses it must not cost the file its record.
void store_in_cache(const std::string& path, const FileRecord& record, const std::string& root,
                    const std::string& cache_location) {
  // An empty or failed record is left out so that the next run tries the file again instead of
  // being served the same failure.
  if (detail::is_cache_bypass_path(path) || record.extra.contains("error") || record.nodes.empty()) return;
  try {
    // An extra key with the name of one of the record's own lists would clash if lists and extras
    // were handed over separately, so such a record is written as one JSON object. Otherwise the
    // lists go over directly and that object need not be built.
    if (record.extra.contains("nodes") || record.extra.contains("edges") || record.extra.contains("raw_calls"))
      foundation::save_cached(path, record.to_json(), cache_options(root, cache_location));
    else
      foundation::save_cached_records(path, record.nodes, record.edges, record.raw_calls ? &*record.raw_calls : nullptr,
                                      record.extra, cache_options(root, cache_location));
  } catch (...) {
    // The failure is only reported: the record is already complete, and the next run merely has to
    // extract the file again.
    support::err_line("  warning: could not write the cache entry for " + path + ": " +
                      detail::failure_message(std::current_exception()));
  }
}

// A record built field by field holds room for more; every record of the run
// stands in memory until the graph is built, so it gives the room back.
void fit_to_size(RecordList& items) {
  // Trims the list itself first, then the fields of each record in it, since both may have grown
  // beyond their final size.
  items.shrink_to_fit();
  for (const auto& item : items)
    if (item) item->shrink_to_fit();
}

void fit_to_size(FileRecord& record) {
  fit_to_size(record.nodes);
  fit_to_size(record.edges);
  if (record.raw_calls) fit_to_size(*record.raw_calls);
  // Done last, so the facts stay in their typed form in a record that is kept until the passes
  // read them.
  keep_python_use_facts_typed(record);
}

// The percentage comes from the caller, which rounds down: 299 of 300 files shows 99%, and 100%
// appears only when all are done.
std::string progress_line(std::size_t done, std::size_t total, std::size_t percent) {
  return fmt::format("  AST extraction: {}/{} uncached files ({}%)", done, total, percent);
}

// ---- worker processes ----------------------------------------------------------------

bool send_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns writing to a dead peer into an error return. Without it SIGPIPE would by
    // default end the process, and the caller could not fall back to sequential extraction.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    // A signal that interrupts the call before any byte moved is no failure, so the same bytes are
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Fills the whole buffer or returns false. A return of 0 from recv means the peer closed its end,
// which counts as failure even when part of the data has arrived.
bool recv_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A frame is a length and a CBOR payload: binary, so every string comes back byte for byte.
bool send_frame(int fd, const Json& value) {
  // The length travels first as 8 bytes in the host's byte order, which both ends share because a
  // worker is a fork of the caller. A payload of 300 bytes thus takes 308 on the wire.
  const std::vector<std::uint8_t> payload = Json::to_cbor(value);
  const std::uint64_t size = payload.size();
  return send_all(fd, &size, sizeof size) && send_all(fd, payload.data(), payload.size());
}

// Empty when the peer closed the channel, the buffer could not be allocated or the payload is not
// valid CBOR. After any of these the position in the stream is unknown, so both users stop reading
// from the channel.
std::optional<Json> recv_frame(int fd) {
  std::uint64_t size = 0;
  if (!recv_all(fd, &size, sizeof size)) return std::nullopt;
  std::vector<std::uint8_t> payload;
  try {
    payload.resize(static_cast<std::size_t>(size));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!recv_all(fd, payload.data(), payload.size())) return std::nullopt;
  try {
    // from_cbor throws on malformed input by default; the catch turns that into the same empty
    // result as a closed channel.
    return Json::from_cbor(payload);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Body of a forked worker: reads a task, extracts the file, replies, and repeats until the caller
// closes its end. A failure in one file is sent back as a reply and the worker goes on; one
// outside that inner try ends it with status 1. It never returns, so the child cannot run on into
// the caller's code.
[[noreturn]] void worker_main(int fd) {
  int status = 0;
  try {
    for (;;) {
      std::optional<Json> task = recv_frame(fd);
      // A task is the array index, path, root, cache location. An empty result is the normal end,
      // since the caller signals it by closing the socket.
      if (!task || !task->is_array() || task->size() != 4) break;
      const auto index = (*task)[0].get<std::size_t>();
      const auto path = (*task)[1].get<std::string>();
      const auto root = (*task)[2].get<std::string>();
      const auto location = (*task)[3].get<std::string>();
      Json result = Json::object();
      // Each reply has "ok" and then either "record" or "error". The caller tells which file it
      // belongs to from Worker::task, so a worker must answer its task before it reads another.
      result["index"] = index;
      try {
        auto [i, record] = detail::extract_single_file(index, path, root, location);
        result["ok"] = true;
        result["record"] = record.to_json();
      } catch (...) {
        result["ok"] = false;
        result["error"] = detail::failure_message(std::current_exception());
      }
      // With the caller gone there is nobody to work for, so the worker leaves.
      if (!send_frame(fd, result)) break;
    }
  } catch (...) {
    status = 1;
  }
  // _exit does not flush the standard streams, so warnings still buffered here would be lost
  // without these calls.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Never run the caller's exit hooks (the stat index belongs to the calling process).
  ::_exit(status);
}

// The caller's side of one worker. It owns the process and the socket; -1 means reaped or closed,
// so stop_workers never closes or waits twice. A worker with no task is idle.
struct Worker {
  pid_t pid = -1;
  int fd = -1;
  std::optional<std::size_t> task;  // position in the work list
};

// All sockets are closed before the first wait. A healthy worker blocks in recv until it sees the
// end of its channel, so waiting for one whose socket is still open would hang. Killing is for a
// broken pool, where a worker may be deep in a file whose result is no longer wanted.
void stop_workers(std::vector<Worker>& pool, bool kill_them) {
  for (auto& w : pool) {
    if (kill_them && w.pid > 0) ::kill(w.pid, SIGKILL);
    if (w.fd >= 0) ::close(w.fd);
    w.fd = -1;
  }
  for (auto& w : pool) {
    if (w.pid <= 0) continue;
    int status = 0;
    // Repeated when a signal interrupts it; giving up there would leave the child as a zombie.
    while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    w.pid = -1;
  }
}

void warn_broken_pool(const std::string& reason) {
  support::out_line(
      "  warning: parallel extraction failed (broken worker pool: " + reason +
      "); falling back to extracting one file at a time. On Windows this usually means the calling program "
      "lacks the guard around its entry code that the process start method requires; pass parallel=false "
      "to extract() to skip the worker pool.");
}

// ---- the anchor ----------------------------------------------------------------------

std::string join_parts(const std::vector<std::string>& parts, std::size_t count) {
  // Adds a slash only where none stands yet, because the first part of an absolute path may be the
  // slash itself: "/", "usr", "lib" with a count of 2 gives "/usr", not "//usr".
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (out.empty())
      out = parts[i];
    else if (out.back() == '/')
      out += parts[i];
    else
      out += "/" + parts[i];
  }
  return out;
}

// ---- diagnostics -----------------------------------------------------------------------

std::string listing(const std::vector<std::string>& items) {
  // Shows at most five items, so seven files give the first five and then "(+2 more)".
  std::vector<std::string> head(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(5, items.size())));
  std::string out = support::join(head, ", ");
  if (items.size() > 5) out += fmt::format(" (+{} more)", items.size() - 5);
  return out;
}

// Rows by falling count, equal counts by name, which keeps the warnings in the same order from run
// to run. Callers spell out Count because it cannot be deduced from the lambda they pass for
// count_of.
template <class Count>
std::vector<std::pair<std::string, Count>> by_count(const std::map<std::string, Count>& counts,
                                                    std::size_t (*count_of)(const Count&)) {
  std::vector<std::pair<std::string, Count>> rows(counts.begin(), counts.end());
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    if (count_of(a.second) != count_of(b.second)) return count_of(a.second) > count_of(b.second);
    return a.first < b.first;
  });
  return rows;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Null when obj is not an object or lacks the key, so lookups need no checks of their own. The
// pointer aims into obj and holds only while obj stays alive and unchanged.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Null, false, zero and empty strings, arrays and objects count as false, and so does a missing
// value, which lets the result of member be passed straight in.
bool truthy(const Json* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  // The JSON library's empty() is false for every string, even "", so strings need the second
  // test.
  if (v->is_object() || v->is_array() || v->is_string()) return !v->empty() && !(v->is_string() && v->get_ref<const std::string&>().empty());
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<long long>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0.0;
  return true;
}

// ---- the guarded passes ------------------------------------------------------------------

struct Selection {
  // Pointers into ExtractionRun::per_file, aligned with paths: records[i] was made from paths[i].
  // The vector of records must not grow or shrink while a selection is in use.
  resolution::FileRecordRefs records;
  std::vector<std::string> paths;
};

template <class Pred>
Selection select_files(ExtractionRun& run, Pred pred) {
  Selection s;
  for (std::size_t i = 0; i < run.inputs.size(); ++i) {
    if (!pred(run.inputs[i], run.per_file[i])) continue;
    s.records.push_back(&run.per_file[i]);
    s.paths.push_back(run.inputs[i]);
  }
  return s;
}

// Runs one pass so that its failure costs only that pass: the exception becomes a warning and the
// next pass starts. Nothing is rolled back, so changes the body made to the shared lists before it
// threw remain.
template <class Body>
void guarded(std::string_view label, const Selection& selection, Body body) {
  if (selection.paths.empty()) return;
  std::string failure;
  try {
    // Inside the try on purpose: a hook that throws takes the same path as a pass that fails.
    if (driver_state().pass_hook) driver_state().pass_hook(label, selection.paths);
    body();
    return;
  } catch (...) {
    failure = detail::failure_message(std::current_exception());
  }
  support::log_warning(detail::EXTRACT_LOGGER, std::string(label) + " failed, skipping: " + failure);
}

// Moves the record pointers, not the records, and leaves null pointers behind in the source list.
void append(RecordList& to, RecordList&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

bool in_list(const std::string& value, std::initializer_list<std::string_view> list) {
  for (std::string_view s : list)
    if (s == value) return true;
  return false;
}

// Finds shell scripts that their name does not give away, such as one without a suffix, by the
// language noted in the metadata of a node.
bool has_bash_node(const FileRecord& record) {
  for (const auto& n : record.nodes) {
    if (!n) continue;
    const Json* meta = json_field(*n, "metadata");
    const Json* lang = meta ? member(*meta, "language") : nullptr;
    if (lang && lang->is_string() && lang->get_ref<const std::string&>() == "bash") return true;
  }
  return false;
}

// Order matters here: each pass works on the lists as the earlier ones left them. Most edit the
// nodes and edges in place, while the Python, Java and Bash import steps return new edges that are
// appended.
void run_guarded_passes(ExtractionRun& run) {
  namespace r = resolution;
  using foundation::detail::lower_name;
  using foundation::detail::lower_suffix;
  // Builds a predicate for one suffix. It keeps only a view of the text, which is fine for the
  // string literals passed below but would dangle for a temporary string.
  auto suffix_is = [](std::string_view want) {
    return [want](const std::string& p, const FileRecord&) { return support::path_suffix(p) == want; };
  };

  const Selection php = select_files(run, [](const std::string& p, const FileRecord&) {
    // Blade templates also end in .php, so page.blade.php passes the suffix test and has to be
    // turned away by its full name.
    return in_list(lower_suffix(p), {".php", ".php3", ".php4", ".php5", ".php7", ".phps", ".phtml"}) &&
           !support::ends_with(lower_name(support::path_name(p)), ".blade.php");
  });
  guarded("PHP type-reference resolution", php,
          [&] { r::resolve_php_type_references(php.records, php.paths, run.nodes, run.edges); });

  const Selection java = select_files(run, suffix_is(".java"));
  guarded("Java type-reference resolution", java,
          [&] { r::resolve_java_type_references(java.records, java.paths, run.nodes, run.edges); });

  const Selection go = select_files(run, suffix_is(".go"));
  guarded("Go type-reference resolution", go, [&] {
    r::resolve_go_type_references(go.records, go.paths, run.nodes, run.edges, run.anchor, run.context_nodes,
                                  run.context_edges);
  });

  const Selection py = select_files(run, suffix_is(".py"));
  guarded("Cross-file import resolution", py,
          [&] { append(run.edges, r::resolve_cross_file_imports(py.records, py.paths, run.nodes, run.edges)); });
  // No later pass reads the import-use facts: their room goes to the passes after.
  for (FileRecord* record : py.records) drop_python_use_facts(*record);

  // Runs between the guarded passes but not inside guarded, so an exception here leaves
  // extract_records.
  r::rewire_unique_stub_nodes(run.nodes, run.edges);

  guarded("Java cross-file import resolution", java,
          [&] { append(run.edges, r::resolve_cross_file_java_imports(java.records, java.paths)); });

  const Selection cs = select_files(run, [](const std::string& p, const FileRecord&) {
    return in_list(lower_suffix(p), {".cs", ".razor", ".cshtml"});
  });
  guarded("C# type-reference resolution", cs,
          [&] { r::resolve_csharp_type_references(cs.records, cs.paths, run.nodes, run.edges); });
  guarded("C# cross-file import resolution", cs,
          [&] { r::resolve_cross_file_csharp_imports(cs.records, cs.paths, run.nodes, run.edges); });

  const Selection bash = select_files(run, [](const std::string& p, const FileRecord& record) {
    const std::string s = support::path_suffix(p);
    return s == ".sh" || s == ".bash" || has_bash_node(record);
  });
  guarded("Bash cross-file call resolution", bash, [&] {
    append(run.edges, r::resolve_bash_source_edges(bash.records, bash.paths, run.anchor, run.edges));
  });
}

// A null record and one without an id both give the empty string, which the caller treats as no
// id.
std::string node_id(const RecordPtr& n) {
  if (!n) return "";
  return str_field(*n, "id");
}

// The registered resolvers, on lists widened by the resolution context when there is one.
void run_registered_resolvers(ExtractionRun& run) {
  // Without a context the resolvers work on the run's own lists, which saves the copies made
  // below.
  if (run.context_nodes.empty() && run.context_edges.empty()) {
    run_language_resolvers(run.inputs, run.per_file, run.nodes, run.edges);
    return;
  }
  RecordList nodes = run.nodes;
  std::unordered_set<std::string> fresh;
  for (const auto& n : run.nodes) fresh.insert(node_id(n));
  for (const auto& n : run.context_nodes) {
    const std::string id = node_id(n);
    // A node of this run wins over a context node with the same id. Without this test the
    // resolvers would meet two nodes for one id, one of them possibly outdated.
    if (!id.empty() && !fresh.count(id)) nodes.push_back(n);
  }
  RecordList edges = run.edges;
  edges.insert(edges.end(), run.context_edges.begin(), run.context_edges.end());
  // Everything past these marks was added by a resolver. With 10 nodes of the run and 3 from the
  // context the mark is 13, so if two are added, entries 13 and 14 are copied back and the context
  // nodes stay out of the result.
  const std::size_t node_mark = nodes.size();
  const std::size_t edge_mark = edges.size();
  // Only additions at the end are carried over: a resolver that removed or replaced an entry would
  // do so in the copied list alone. Edits to a record itself do reach the run, because both lists
  // share the records.
  run_language_resolvers(run.inputs, run.per_file, nodes, edges);
  if (nodes.size() > node_mark) run.nodes.insert(run.nodes.end(), nodes.begin() + node_mark, nodes.end());
  if (edges.size() > edge_mark) run.edges.insert(run.edges.end(), edges.begin() + edge_mark, edges.end());
}

// Removes one field that served only the extraction and marks each record as coming from the
// syntax tree. An existing "_origin" is overwritten, so a record listed twice can be stamped twice
// without harm.
void stamp_origin(RecordList& items, RecordKey drop) {
  // One pooled text for every record: interning it per record hashes it each time.
  const std::string* ast = intern_record_text(std::string_view("ast"));
  const RecordKeyId origin = record_keys::key_for("_origin");
  for (const auto& item : items) {
    if (!item) continue;
    item->erase(drop);
    if (RecordField* known = item->get("_origin")) {
      known->assign_pooled(ast);
      continue;
    }
    // Records read from the cache are sized exactly: doubling each one for a
    // single key would cost more than all the records' text.
    item->reserve(item->size() + 1);
    item->add_absent(RecordField(origin, ast));
  }
}

// On a POSIX host a backslash is part of a name; only Windows spells paths with it.
void slash_stored_paths([[maybe_unused]] RecordList& items) {
#ifdef _WIN32
  for (const auto& item : items) {
    if (!item || !item->is_object()) continue;
    for (const char* key : {"source_file", "definition_file"}) {
      auto it = item->find(key);
      if (it != item->end() && it->is_string()) *it = support::to_slashes(it->get<std::string>());
    }
  }
#endif
}

// Empties the list. A record that nothing else holds is moved, not copied; one
// still shared (listed twice, or held by the caller's context) is copied.
Json take_array(RecordList& items) {
  // A record listed twice is copied at its first place, where two pointers hold it, and moved at
  // its second, because the reset below has let go of the first by then.
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(items.size());
  for (auto& item : items) {
    if (!item) continue;
    if (item.use_count() == 1)
      out.push_back(std::move(*item).take_json());
    else
      out.push_back(item->to_json());
    // Frees each record as soon as its JSON exists, so the two forms of the whole list do not
    // stand in memory together.
    item.reset();
  }
  items.clear();
  return out;
}

}  // namespace

// ---- public ------------------------------------------------------------------------------

namespace detail {

int recursion_limit() { return driver_state().recursion_limit; }

// Takes the larger value, so repeated calls, one per file in the workers, never lower a limit
// already raised.
void raise_recursion_limit() { driver_state().recursion_limit = std::max(driver_state().recursion_limit, RECURSION_LIMIT); }

void check_tree_sitter_version() { check_tree_sitter_version(TREE_SITTER_LANGUAGE_VERSION, TREE_SITTER_RUNTIME_VERSION); }

void check_tree_sitter_version(std::optional<unsigned> language_version, std::string_view version_text) {
  // No version at all and a version below the minimum are separate failures with separate error
  // kinds, since one asks for an install and the other for an upgrade.
  if (!language_version) {
    throw Error(ErrorKind::ModuleNotFound,
                "tree-sitter is not installed. Install tree-sitter 0.23.0 or later and rebuild kelvora against it.");
  }
  if (*language_version < MIN_LANGUAGE_VERSION) {
    const std::string version = version_text.empty() ? "unknown" : std::string(version_text);
    throw RuntimeError("tree-sitter " + version +
                       " is too old. kelvora requires tree-sitter >= 0.23.0 (Language API v2). Upgrade tree-sitter "
                       "to 0.23.0 or later and rebuild kelvora against it.");
  }
}

// Rethrows the stored failure to sort it by type. Special types must come before their bases: with
// std::exception first, a std::out_of_range would be reported as RuntimeError instead of
// IndexError.
std::string failure_class_name(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RecursionLimitExceeded&) {
    return "RecursionLimitExceeded";
  } catch (const Error& e) {
    return std::string(error_kind_name(e.kind()));
  } catch (const std::bad_alloc&) {
    return "MemoryError";
  } catch (const std::out_of_range&) {
    return "IndexError";
  } catch (const std::invalid_argument&) {
    return "ValueError";
  } catch (const std::domain_error&) {
    return "ValueError";
  } catch (const nlohmann::json::parse_error&) {
    return "ValueError";
  } catch (const nlohmann::json::type_error&) {
    return "TypeError";
  } catch (const std::system_error&) {
    return "OSError";
  } catch (const std::exception&) {
    return "RuntimeError";
  } catch (...) {
    return "Exception";
  }
}

std::string failure_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Turns anything the extractor throws into an error record, so one bad file cannot end the run.
// The text set here is what the diagnostics later search for dependency failures.
FileRecord safe_extract(const Extractor& extractor, const std::string& path) {
  try {
    return extractor(path);
  } catch (const RecursionLimitExceeded&) {
    support::err_line("  warning: skipped " + path + " (recursion limit exceeded)");
    // A fixed text rather than class and message, so this case can be recognised by comparison.
    return FileRecord::error_record("recursion_limit_exceeded");
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (debug_enabled()) print_failure_trace(path, failure);
    const std::string text = failure_class_name(failure) + ": " + failure_message(failure);
    support::err_line("  warning: skipped " + path + " (" + text + ")");
    return FileRecord::error_record(text);
  }
}

FileRecord safe_extract_with_xaml_root(const Extractor& extractor, const std::string& path, const std::string& root) {
  // Must outlive the call: the scope restores the former root only after the extractor has
  // returned or its failure has been handled.
  ActiveRootScope scope(root);
  return safe_extract(extractor, path);
}

// One file from start to finish, as a worker runs it. The index passes through untouched so that
// the result can be matched to its input. A file without an extractor gives an empty record, not
// an error.
std::pair<std::size_t, FileRecord> extract_single_file(std::size_t index, const std::string& path,
                                                       const std::string& root,
                                                       const std::optional<std::string>& cache_location) {
  // The limit is state of the process, so it is raised here too for callers that did not come
  // through extract_records.
  raise_recursion_limit();
  const std::string location = cache_location ? *cache_location : root;
  const bool bypass = is_cache_bypass_path(path);
  if (!bypass) {
    if (auto hit = probe_cache(path, root, location)) return {index, std::move(*hit)};
  }
  const Extractor extractor = get_extractor(path);
  if (!extractor) return {index, FileRecord{}};
  FileRecord record = safe_extract_with_xaml_root(extractor, path, root);
  store_in_cache(path, record, root, location);
  return {index, std::move(record)};
}

// An explicit max_workers wins, then a positive KELVORA_MAX_WORKERS, then the number of
// processors. The result lies between 1 and the number of files: 8 workers for 3 files gives 3,
// and a request of 0 or less gives 1, which means no pool.
int worker_count(std::optional<int> max_workers, std::size_t uncached) {
  long long count = 0;
  if (max_workers) {
    count = *max_workers;
  } else {
    long long from_env = 0;
    if (const char* raw = std::getenv("KELVORA_MAX_WORKERS")) {
      std::string text = support::strip(raw);
      // from_chars rejects a leading plus sign, so "+6" is accepted only because the sign is taken
      // off first.
      if (!text.empty() && text[0] == '+') text.erase(0, 1);
      long long value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole text must be a number: "4x" is ignored as if the variable were unset.
      if (!text.empty() && end == text.data() + text.size()) {
        if (ec == std::errc()) from_env = value;
        // A positive number too large for the type means as many as possible, and the number of
        // files then caps it. A negative one stays 0 and falls through to the processor count.
        if (ec == std::errc::result_out_of_range && text[0] != '-') from_env = LLONG_MAX;
      }
    }
    if (from_env > 0) {
      count = from_env;
    } else {
      const unsigned cpus = std::thread::hardware_concurrency();
      // hardware_concurrency may return 0 when the count is unknown, hence the fixed fallback.
      count = cpus == 0 ? 4 : cpus;
    }
  }
  count = std::min<long long>(count, static_cast<long long>(uncached));
#ifdef _WIN32
  count = std::min<long long>(count, WINDOWS_MAX_WORKERS);
#endif
  return static_cast<int>(std::max<long long>(count, 1));
}

// Returns true once all the work has a record, and false when no pool was used or the pool broke.
// In the second case the slots filled so far stay valid, and the caller has only the empty ones
// left to do.
bool extract_parallel(const std::vector<WorkItem>& uncached_work, Slots& per_file, const std::string& root,
                      std::optional<int> max_workers, std::size_t total_files, const std::string& cache_location) {
  const int workers = worker_count(max_workers, uncached_work.size());
  if (workers <= 1) return false;
  const std::size_t total = uncached_work.size();

  // Whatever is buffered would otherwise be written once more by every worker.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);

  std::vector<Worker> pool;
  std::string broken;
  for (int k = 0; k < workers; ++k) {
    int sv[2];
    // One two-way channel per worker, made before the fork so that both processes inherit it; each
    // then closes the end it does not use.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      broken = std::string("a worker process could not start: ") + std::strerror(errno);
      break;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      // Saved at once, because the two close calls may overwrite errno before the message is
      // built.
      const int err = errno;
      ::close(sv[0]);
      ::close(sv[1]);
      broken = std::string("a worker process could not start: ") + std::strerror(err);
      break;
    }
    if (pid == 0) {
      ::close(sv[0]);
      // Other workers' channels stay with the caller, so each worker sees its own end.
      for (const auto& w : pool) ::close(w.fd);
      worker_main(sv[1]);
    }
    ::close(sv[1]);
    pool.push_back({pid, sv[0], std::nullopt});
  }

  std::size_t next = 0;
  std::size_t completed = 0;
  std::vector<WorkItem> failed;
  // Hands the worker the next item, or leaves it idle when none is left; false means its channel
  // is dead. The position advances only after a successful send.
  auto assign = [&](Worker& w) {
    w.task.reset();
    if (next >= total) return true;
    const auto& [index, path] = uncached_work[next];
    if (!send_frame(w.fd, Json::array({index, path, root, cache_location}))) return false;
    w.task = next++;
    return true;
  };
  if (broken.empty()) {
    // One item each to begin with. There are never more workers than items, so none starts idle.
    // Later items go to whichever worker answers first, so a slow file holds up only its own
    // worker.
    for (auto& w : pool)
      if (!assign(w)) {
        broken = "a worker process ended abruptly";
        break;
      }
  }

  while (broken.empty() && completed < total) {
    std::vector<pollfd> fds;
    fds.reserve(pool.size());
    // Rebuilt in pool order on each turn, so fds[k] belongs to pool[k].
    for (const auto& w : pool) fds.push_back({w.fd, POLLIN, 0});
    // Waits without a time limit, since a large file may take long. A worker that dies still wakes
    // it, because its end of the socket closes.
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      broken = std::string("waiting for the workers failed: ") + std::strerror(errno);
      break;
    }
    for (std::size_t k = 0; k < pool.size() && broken.empty(); ++k) {
      // Any event counts, not just readable data: after a hangup recv_frame fails, and that is how
      // a dead worker is noticed.
      if (fds[k].revents == 0) continue;
      Worker& w = pool[k];
      std::optional<Json> result = recv_frame(w.fd);
      if (!result || !w.task || !result->is_object()) {
        broken = "a worker process ended abruptly";
        break;
      }
      // Two kinds of index meet here. Worker::task is a position in uncached_work, while
      // item.first is the slot among all inputs: if inputs 0 to 2 came from the cache, position 0
      // fills slot 3.
      const WorkItem& item = uncached_work[*w.task];
      const Json* ok = member(*result, "ok");
      if (ok && ok->is_boolean() && ok->get<bool>() && member(*result, "record")) {
        per_file[item.first] = FileRecord::from_json(std::move((*result)["record"]));
        keep_python_use_facts_typed(*per_file[item.first]);
      } else {
        const Json* error = member(*result, "error");
        const std::string message = error && error->is_string() ? error->get<std::string>() : "unknown error";
        support::err_line("  warning: worker failed for " + item.second + ": " + message);
        // Set aside for another try in the calling process once the pool is gone.
        failed.push_back(item);
      }
      // Counts failed files as well; otherwise the loop would wait forever for an answer that has
      // already come.
      ++completed;
      if (total_files >= PROGRESS_EVERY && completed % PROGRESS_EVERY == 0) {
        support::out_line(progress_line(completed, total, completed * 100 / total) +
                          fmt::format(" [{} workers]", workers));
      }
      if (!assign(w)) broken = "a worker process ended abruptly";
    }
  }

  if (!broken.empty()) {
    // Killed rather than asked to finish, since the caller is about to extract the remaining files
    // itself. Items in failed still have empty slots and so are among them.
    stop_workers(pool, true);
    warn_broken_pool(broken);
    return false;
  }
  stop_workers(pool, false);

  if (!failed.empty()) extract_sequential(failed, per_file, root, total_files, cache_location);
  if (total_files >= PROGRESS_EVERY) {
    support::out_line(progress_line(total, total, 100) + fmt::format(" [{} workers]", workers));
  }
  return true;
}

// Extracts the items one by one in the calling process and fills the slot of each. It does not
// probe the cache, so callers pass only files that missed it.
void extract_sequential(const std::vector<WorkItem>& uncached_work, Slots& per_file, const std::string& root,
                        std::size_t total_files, const std::string& cache_location) {
  const std::size_t total = uncached_work.size();
  for (std::size_t i = 0; i < total; ++i) {
    // At this point i files are finished and file i is about to start; the test for i > 0 avoids a
    // line saying 0.
    if (total_files >= PROGRESS_EVERY && i > 0 && i % PROGRESS_EVERY == 0) {
      support::out_line(progress_line(i, total, i * 100 / total));
    }
    const auto& [index, path] = uncached_work[i];
    const Extractor extractor = get_extractor(path);
    if (!extractor) {
      per_file[index] = FileRecord{};
      continue;
    }
    FileRecord record = safe_extract_with_xaml_root(extractor, path, root);
    // The entry is written before extract_records anchors the paths, so it keeps them as the
    // extractor gave them.
    store_in_cache(path, record, root, cache_location);
    fit_to_size(record);
    per_file[index] = std::move(record);
  }
  if (total_files >= PROGRESS_EVERY) support::out_line(progress_line(total, total, 100));
}

// An explicit root wins, then the cache root, then the deepest folder shared by the inputs:
// a/b/x.py and a/c/y.py give "a". With no inputs or nothing in common the answer is the current
// folder.
std::string anchor_candidate(const std::vector<std::string>& paths, const std::optional<std::string>& root,
                             const std::optional<std::string>& cache_root) {
  if (root) return *root;
  if (cache_root) return *cache_root;
  if (paths.empty()) return ".";
  // The common folder of the inputs' folders: a file repeated alone anchors on its
  // folder, never on itself (its relative path would be "." and its id empty).
  std::vector<std::string> common = support::path_parts(support::path_parent(paths[0]));
  // Counts the leading parts that all paths so far agree on. It can only shrink, so the loop may
  // stop once it reaches 0.
  std::size_t shared = common.size();
  for (std::size_t i = 1; i < paths.size() && shared > 0; ++i) {
    const std::vector<std::string> parts = support::path_parts(support::path_parent(paths[i]));
    std::size_t k = 0;
    while (k < shared && k < parts.size() && parts[k] == common[k]) ++k;
    shared = k;
  }
  if (shared == 0) return ".";
  return join_parts(common, shared);
}

// Writes up to four warnings to the error stream and changes nothing. The three lists run in
// parallel, with entry i of each describing the same input.
void report_diagnostics(const std::vector<std::string>& paths, const std::vector<FileRecord>& records,
                        const std::vector<bool>& has_extractor, const std::string& anchor) {
  // 1. Empty sources.
  std::vector<std::string> empties;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const FileRecord& r = records[i];
    // Files that failed, were skipped or have no extractor are left out, since those have an
    // explanation of their own.
    if (r.nodes.empty() && !r.has_error() && !r.is_skipped() && has_extractor[i])
      empties.push_back(support::path_name(paths[i]));
  }
  if (!empties.empty()) {
    support::err_line(fmt::format(
        "  warning: {} source file(s) produced zero nodes and are absent from the graph: {}. A re-run will retry "
        "them (empties are no longer cached); if it persists, please report the file(s) (#1666).",
        empties.size(), listing(empties)));
  }

  // 2. Code files without an extractor.
  std::map<std::string, std::size_t> missing;
  std::size_t missing_total = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (has_extractor[i]) continue;
    const std::string suffix = foundation::detail::lower_suffix(paths[i]);
    // Only suffixes known as code are worth a warning; a text file without an extractor is no
    // surprise.
    if (suffix.empty() || !foundation::table_contains(foundation::CODE_EXTENSIONS, suffix)) continue;
    ++missing[suffix];
    ++missing_total;
  }
  if (missing_total > 0) {
    std::vector<std::string> parts;
    for (const auto& [suffix, count] : by_count<std::size_t>(missing, [](const std::size_t& c) { return c; }))
      parts.push_back(fmt::format("{} ({})", suffix, count));
    support::err_line(fmt::format(
        "  warning: {} file(s) are classified as code but kelvora has no AST extractor for their language, so they "
        "contributed nothing to the graph: {}. Please open an issue to request support for these (#1689).",
        missing_total, support::join(parts, ", ")));
  }

  // 3. Missing or unloadable dependencies, by suffix; the first error stands for its suffix.
  struct Dep {
    std::size_t count = 0;
    std::string text;
  };
  std::map<std::string, Dep> deps;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string text = records[i].error();
    if (!contains(text, detail::DEP_MISSING_MARKER) && !contains(text, detail::DEP_LOAD_FAILED_MARKER)) continue;
    // Grouped by lowered suffix, so many files stopped by the same dependency produce one line
    // instead of one each.
    Dep& d = deps[foundation::detail::lower_suffix(paths[i])];
    if (d.count++ == 0) d.text = text;
  }
  for (const auto& [suffix, dep] : by_count<Dep>(deps, [](const Dep& d) { return d.count; })) {
    const bool not_installed = contains(dep.text, detail::DEP_MISSING_MARKER);
    const auto group = detail::extra_for_extension(suffix);
    std::string cause = not_installed ? "a dependency is missing" : "a dependency failed to load";
    std::string reason = dep.text;
    std::string hint;
    if (group && not_installed) {
      // Keeps just the first sentence of the error, because the hint about the component group
      // takes the place of the advice that follows it.
      if (const auto cut = reason.find(". "); cut != std::string::npos) reason.resize(cut);
      hint = fmt::format(" Install kelvora with its optional \"{}\" component group.", *group);
    }
    support::err_line(fmt::format("  warning: {} {} file(s) contributed nothing to the graph because {}: {}.{} (#1745)",
                                  dep.count, suffix, cause, reason, hint));
  }

  // 4. Syntax errors that cost most of a file.
  std::vector<std::string> broken;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const FileRecord& r = records[i];
    const Json* pe = member(r.extra, "parse_errors");
    if (!truthy(pe)) continue;
    const Json* multiline = member(*pe, "multiline_error");
    // Small errors pass in silence: a file is named only if at most one node came out of it or the
    // error spans several lines.
    if (!(r.nodes.size() <= 1 || truthy(multiline))) continue;
    std::string shown = support::relative_path(paths[i], anchor);
    if (shown.empty()) shown = support::path_name(paths[i]);
    const Json* line = member(*pe, "first_error_line");
    std::string where = "syntax error";
    if (line && line->is_number_integer()) where = fmt::format("first error at line {}", line->get<long long>());
    // One node stands for the file itself, so 12 nodes are reported as 11 symbols. The test for at
    // most one also keeps the unsigned subtraction from wrapping when there are none.
    const std::string extracted =
        r.nodes.size() <= 1 ? "no symbols extracted" : fmt::format("{} symbol(s) extracted", r.nodes.size() - 1);
    broken.push_back(fmt::format("{} ({}, {})", shown, where, extracted));
  }
  if (!broken.empty()) {
    support::err_line(fmt::format("  warning: {} file(s) had syntax errors and may be partially extracted: {}",
                                  broken.size(), listing(broken)));
  }
}

// An empty hook switches the call off again.
void set_guarded_pass_hook_for_tests(GuardedPassHook hook) { driver_state().pass_hook = std::move(hook); }

}  // namespace detail

// Runs the whole extraction and returns shared records; extract wraps it when JSON is wanted.
// Failures of single files end up in failed_sources, while an unusable parser runtime or a failure
// in an unguarded pass throws.
ExtractResult extract_records(const std::vector<std::string>& paths, const std::optional<std::string>& cache_root,
                              const ExtractOptions& options) {
  // 1. Inputs, the parser runtime, the recursion limit.
  const std::vector<std::string> inputs = paths;
  detail::check_tree_sitter_version();
  detail::raise_recursion_limit();

  // 2. A run never sees what an earlier run cached.
  detail::run_per_run_cache_resets();

  // 3. Anchor root and cache location.
  const std::string anchor = support::resolve_path(detail::anchor_candidate(inputs, options.root, cache_root));
  // The cache does not follow options.root: with only a root given, paths are anchored there but
  // the cache belongs to the current folder.
  const std::string cache_location = support::resolve_path(cache_root ? *cache_root : ".");

  // 4. Cache probe.
  const std::size_t n = inputs.size();
  detail::Slots slots(n);
  std::vector<bool> has_extractor(n, false);
  std::vector<detail::WorkItem> uncached;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& path = inputs[i];
    has_extractor[i] = static_cast<bool>(get_extractor(path));
    if (!has_extractor[i]) {
      // A file without an extractor gets an empty record at once, so it is neither extracted nor
      // counted as failed.
      slots[i] = FileRecord{};
      continue;
    }
    if (!detail::is_cache_bypass_path(path)) {
      if (auto hit = probe_cache(path, anchor, cache_location)) {
        slots[i] = std::move(*hit);
        continue;
      }
    }
    uncached.emplace_back(i, path);
  }
  // The entries are read: the reader's buffers would stand through every pass.
  support::release_spare_json_reader();

  // 5. The runners.
  if (!uncached.empty()) {
    bool done = false;
    // For a few files, starting processes would cost more than they save.
    if (options.parallel && uncached.size() >= detail::PARALLEL_THRESHOLD)
      done = detail::extract_parallel(uncached, slots, anchor, options.max_workers, n, cache_location);
    if (!done) {
      // After a broken pool some slots are already filled; only the empty ones are done again.
      std::vector<detail::WorkItem> remaining;
      for (const auto& item : uncached)
        if (!slots[item.first]) remaining.push_back(item);
      if (!remaining.empty()) detail::extract_sequential(remaining, slots, anchor, n, cache_location);
    }
    // Only the fresh records need this, as those from the cache arrive with anchored paths
    // already.
    for (const auto& item : uncached)
      if (slots[item.first]) anchor_like_a_hit(*slots[item.first], anchor);
  }

  // 6. Every input has a record.
  ExtractionRun run;
  run.inputs = inputs;
  run.anchor = anchor;
  run.context_nodes = options.resolution_context_nodes;
  run.context_edges = options.resolution_context_edges;
  run.per_file.reserve(n);
  for (auto& slot : slots)
    run.per_file.push_back(slot ? std::move(*slot) : FileRecord::error_record("internal: no extraction result produced"));
  for (auto& record : run.per_file) anchor_table_paths(record, anchor);

  // 7. Diagnostics and the failed sources.
  detail::report_diagnostics(inputs, run.per_file, has_extractor, anchor);
  ExtractResult out;
  std::set<std::string> failed_seen;
  for (std::size_t i = 0; i < n; ++i) {
    const FileRecord& r = run.per_file[i];
    // A file that yields no nodes counts as failed even without an error, provided it has an
    // extractor and was not skipped on purpose.
    const bool failure = r.has_error() || (!r.is_skipped() && r.nodes.empty() && has_extractor[i]);
    // An input listed twice is reported once, at its first place.
    if (failure && failed_seen.insert(inputs[i]).second) out.failed_sources.push_back(inputs[i]);
  }

  // 8. Join in input order; the joined lists hold the per-file records' objects.
  // Nodes and raw calls stand until the graph is built, and the passes seldom
  // add to them: sized once. Passes add edges, so their list grows as it will.
  std::size_t node_total = 0, call_total = 0;
  for (const FileRecord& r : run.per_file) {
    node_total += r.nodes.size();
    if (r.raw_calls) call_total += r.raw_calls->size();
  }
  run.nodes.reserve(node_total);
  run.raw_calls.reserve(call_total);
  for (const FileRecord& r : run.per_file) {
    run.nodes.insert(run.nodes.end(), r.nodes.begin(), r.nodes.end());
    run.edges.insert(run.edges.end(), r.edges.begin(), r.edges.end());
    if (r.raw_calls) run.raw_calls.insert(run.raw_calls.end(), r.raw_calls->begin(), r.raw_calls->end());
  }

  // 9. Symbol facts and the header/implementation merge.
  // The facts are read once and leave the records as they are: the later passes need the room.
  resolution::augment_symbol_resolution_edges_taking_facts(run.inputs, run.per_file, run.nodes, run.edges, run.anchor);
  for (FileRecord& r : run.per_file) r.extra.erase(SYMBOL_FACTS_KEY);  // facts of a kind no pass reads
  resolution::merge_decl_def_classes(run.nodes, run.edges);

  // 10. File ids, alias dedupe, re-export chains.
  canonicalize_file_ids(run);

  // 11. Repair passes and the id split.
  resolution::repoint_python_imports(run.inputs, run.nodes, run.edges, run.anchor);
  resolution::merge_swift_extensions(run.per_file, run.nodes, run.edges);
  resolution::merge_csharp_partial_class_nodes(run.per_file, run.nodes, run.edges, run.inputs, run.anchor);
  // The raw calls go along because later passes still read them and must find the ids as they
  // stand after the split.
  resolution::disambiguate_colliding_node_ids(run.nodes, run.edges, run.raw_calls, run.anchor);
  resolution::canonicalize_csharp_namespace_nodes(run.nodes, run.edges);

  // 12. Per-language passes, each guarded, with the stub rewiring among them.
  run_guarded_passes(run);

  // 13. The shared direct-call pass (it runs the Kotlin import-target resolver itself).
  resolve_direct_calls(run);

  // 14. The registered language resolvers.
  run_registered_resolvers(run);

  // The raw calls have served their last pass: their room goes to the graph.
  RecordList().swap(run.raw_calls);
  // These lists share their records with the joined one just emptied, so the memory comes free
  // only when both have let go.
  for (FileRecord& r : run.per_file) r.raw_calls.reset();

  // 15. Stored paths and the final ids.
  finalize_stored_paths(run);

  // 16-17. Extraction-only fields go; everything is of the syntax tier.
  stamp_origin(run.nodes, "origin_file");
  stamp_origin(run.edges, "local_alias");
  slash_stored_paths(run.nodes);
  slash_stored_paths(run.edges);

  // 18. Only the joined lists still hold the records now, so they move into the result.
  run.per_file.clear();
  run.raw_calls.clear();
  run.context_nodes.clear();
  run.context_edges.clear();
  out.nodes = std::move(run.nodes);
  out.edges = std::move(run.edges);
  out.extracted_sources = inputs;
  return out;
}

// The same run in JSON form. It works on its own result object, so take_array can usually move
// each record instead of copying it.
Json extract(const std::vector<std::string>& paths, const std::optional<std::string>& cache_root,
             const ExtractOptions& options) {
  ExtractResult run = extract_records(paths, cache_root, options);
  Json out = Json::object();
  out["nodes"] = take_array(run.nodes);
  out["edges"] = take_array(run.edges);
  out["input_tokens"] = run.input_tokens;
  out["output_tokens"] = run.output_tokens;
  out["failed_sources"] = std::move(run.failed_sources);
  out["extracted_sources"] = std::move(run.extracted_sources);
  return out;
}

}  // namespace kelvora::extraction
