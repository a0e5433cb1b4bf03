/*
 * Turns an MCP configuration into a small graph: the file contains servers, and each server points
 * to its command, package and environment variable names. extract_mcp_config checks size, encoding
 * and JSON shape first and returns an error record at the first failure, so a builder exists only
 * for usable input. McpBuilder then collects nodes and edges in one RecordBuilder, where node()
 * hands back the id that edge() needs.
 */
#include "kelvora/extractors/mcp_config.hpp"

#include "kelvora/extractors/pattern.hpp"
#include "kelvora/foundation/security.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/regex.hpp"
#include "kelvora/support/text.hpp"

namespace kelvora::extractors {

namespace {

const support::Regex& flag_re() {
  static const support::Regex re("--?[A-Za-z0-9_]");
  return re;
}
const support::Regex& scoped_re() {
  static const support::Regex re(R"(@[a-z0-9][a-z0-9._-]*/[a-z0-9][a-z0-9._-]*(?:@[A-Za-z0-9_.+-]+)?)");
  return re;
}
// Accepts names such as "files-mcp", "files-mcp-lite" and "mcp-files"; "mcp" alone does not match,
// nor does a name with an "@version" behind it.
const support::Regex& mcp_form_re() {
  static const support::Regex re(R"([a-z0-9][a-z0-9._-]*-mcp(?:-[a-z0-9._-]+)?|mcp-[a-z0-9][a-z0-9._-]*)");
  return re;
}

// The executable's own name: what follows the last "/" or "\", so no local
// folder of the configuration's author reaches the graph.
std::string command_name(const std::string& command) {
  // Both separators are cut on any platform. A text that ends in one, such as "bin/", gives an
  // empty name, which server() leaves out.
  const size_t cut = command.find_last_of("/\\");
  return cut == std::string::npos ? command : command.substr(cut + 1);
}

// The first byte offset where the bytes stop being well-formed UTF-8, or npos.
size_t first_bad_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto step = support::utf8_step(s, i);
    if (!step.ok) return i;
    i += step.len;
  }
  return std::string::npos;
}

class McpBuilder {
 public:
  explicit McpBuilder(const std::string& path) : rb_(path, EdgeGuard::empty_and_self, EdgeDedup::source_target_relation) {}

  std::string node(const std::string& id, const std::string& label, const char* kind) {
    if (id.empty()) return id;
    Json n = Json::object();
    n["id"] = id;
    n["label"] = foundation::sanitize_label(label);
    n["file_type"] = "code";
    n["source_file"] = rb_.path();
    n["source_location"] = "L1";
    n["metadata"] = Json{{"mcp_kind", kind}};
    rb_.add_node_record(std::move(n));
    return id;
  }

  void edge(const std::string& source, const std::string& target, const char* relation, const char* context = "") {
    rb_.add_edge_record(scored_edge_record(source, target, relation, rb_.path(), 1, context));
  }

  void server(const std::string& name, const Json& entry, const std::string& file_id) {
    // The stem in the id keeps servers of the same name in different files apart. Command, package
    // and variable ids carry no stem, so servers that use the same one share its node.
    const std::string sid = node(make_id(rb_.stem(), "mcp_server", name), name, "mcp_server");
    edge(file_id, sid, "contains");
    if (auto c = entry.find("command"); c != entry.end() && c->is_string()) {
      const std::string command = command_name(support::strip(c->get<std::string>()));
      if (!support::strip(command).empty())
        edge(sid, node(make_id("mcp_command", command), command, "mcp_command"), "references", "command");
    }
    if (auto a = entry.find("args"); a != entry.end() && a->is_array()) {
      if (auto pkg = detect_package_from_args(*a))
        edge(sid, node(make_id("mcp_package", *pkg), *pkg, "mcp_package"), "references", "package");
    }
    if (auto env = entry.find("env"); env != entry.end() && env->is_object()) {
      // Only the key is read; the value is never touched.
      for (auto it = env->begin(); it != env->end(); ++it)
        if (!it.key().empty()) edge(sid, node(make_id("env_var", it.key()), it.key(), "env_var"), "requires_env");
    }
  }

  RecordBuilder rb_;
};

}  // namespace

bool is_mcp_config_name(std::string_view file_name) {
  for (std::string_view n : MCP_CONFIG_FILENAMES)
    if (n == file_name) return true;
  return false;
}

bool is_mcp_config_path(const std::string& path) { return is_mcp_config_name(support::path_name(path)); }

std::string strip_version(const std::string& scoped) {
  const size_t second = scoped.find('@', 1);
  return second == std::string::npos ? scoped : scoped.substr(0, second);
}

std::optional<std::string> detect_package_from_args(const Json& args) {
  if (!args.is_array()) return std::nullopt;
  for (const auto& a : args) {
    if (!a.is_string()) continue;
    const std::string arg = support::strip(a.get<std::string>());
    if (arg.empty() || flag_re().match(arg)) continue;
    if (scoped_re().fullmatch(arg)) return strip_version(arg);
    if (mcp_form_re().fullmatch(arg)) return arg;
  }
  return std::nullopt;
}

FileRecord extract_mcp_config(const std::string& path) {
  std::string bytes;
  try {
    // One byte more than allowed is requested, so an oversized file shows itself by its length
    // instead of passing as a complete file cut at the limit.
    bytes = support::read_file_prefix(path, MCP_MAX_BYTES + 1);
  } catch (const std::exception& e) {
    return FileRecord::error_record(std::string("mcp_ingest read error: ") + e.what());
  }
  if (bytes.size() > MCP_MAX_BYTES) return FileRecord::error_record("mcp config too large to index");
  if (const size_t bad = first_bad_utf8(bytes); bad != std::string::npos)
    return FileRecord::error_record("mcp_ingest decode error: invalid UTF-8 byte at position " + std::to_string(bad));
  Json root;
  try {
    root = support::parse_json(bytes);
  } catch (const std::exception& e) {
    return FileRecord::error_record(std::string("mcp_ingest json error: ") + e.what());
  }
  if (!root.is_object()) return FileRecord::error_record("mcp_ingest: root is not an object");
  // Points into root, which must therefore outlive the loop below.
  const Json* servers = nullptr;
  // "mcpServers" takes precedence; if it is missing or no object, "servers" inside "mcp" is tried.
  if (auto it = root.find("mcpServers"); it != root.end() && it->is_object()) {
    servers = &*it;
  } else if (auto mcp = root.find("mcp"); mcp != root.end() && mcp->is_object()) {
    if (auto s = mcp->find("servers"); s != mcp->end() && s->is_object()) servers = &*s;
  }
  if (!servers) return FileRecord::error_record("mcp_ingest: no mcpServers map");
  McpBuilder b(path);
  const std::string file_id = b.node(make_id(path), support::path_name(path), "mcp_config_file");
  size_t emitted = 0;
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    if (it.key().empty() || !it->is_object()) continue;
    // Only entries that were used count towards the cap, so malformed ones take no place; servers
    // past the 200th are left out without an error.
    if (emitted >= MCP_MAX_SERVERS_PER_FILE) break;
    b.server(it.key(), *it, file_id);
    ++emitted;
  }
  return b.rb_.finish(false);
}

}  // namespace kelvora::extractors
