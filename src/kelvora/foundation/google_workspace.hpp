#pragma once
// Google Docs, Sheets and Slides shortcut files (.gdoc, .gsheet, .gslides):
// export of the named Drive document through the "gws" tool and a Markdown
// copy with front matter in the converted folder.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/foundation/classify.hpp"  // GOOGLE_WORKSPACE_EXTENSIONS

namespace kelvora::foundation {

// KELVORA_GOOGLE_WORKSPACE (or `value` when given), trimmed and lower-cased,
// is one of "1", "on", "yes", "true".
bool google_workspace_enabled(const std::optional<std::string>& value = std::nullopt);

struct GoogleShortcut {
  std::string file_id;
  std::optional<std::string> url;      // absent when empty
  std::optional<std::string> account;  // the "email" key; absent when missing or empty
};

// Throws RuntimeError "could not read Google Workspace shortcut {path}: {cause}"
// or "Google Workspace shortcut {path} does not include a Drive file ID".
GoogleShortcut read_google_shortcut(const std::string& path);

using WorkbookRenderer = std::function<std::string(const std::string& path)>;

struct GoogleConvertOptions {
  WorkbookRenderer xlsx_to_markdown;  // required for .gsheet
  std::optional<std::string> root;    // default: the converted folder's grandparent
};

// Exports the shortcut's document and writes its copy (always anew). No value
// for another suffix or an export without readable text; throws on every
// failure of the export, leaving no temporary file behind.
std::optional<std::string> convert_google_workspace_file(const std::string& path, const std::string& converted_dir,
                                                         const GoogleConvertOptions& options = {});

namespace detail {

// One "gws drive files export" run into `output_path`, within
// KELVORA_GOOGLE_WORKSPACE_TIMEOUT seconds (default 120).
void run_gws_export(const std::string& file_id, const std::string& mime_type, const std::string& output_path);

// The "id" query value, else the id after "/d/" of a document, spreadsheet,
// presentation or file address.
std::optional<std::string> extract_file_id_from_url(const std::string& url);

std::string sidecar_path(const std::string& path, const std::string& converted_dir,
                         const std::optional<std::string>& root);

std::string with_frontmatter(const std::string& path, const GoogleShortcut& shortcut, const std::string& mime_type,
                             const std::string& body);

// Backslash and double quote escaped, line breaks as blanks.
std::string safe_yaml_str(std::string_view value);

}  // namespace detail

}  // namespace kelvora::foundation
