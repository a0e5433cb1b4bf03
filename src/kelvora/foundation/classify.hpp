#pragma once
// File classification: detection types by manifest name, suffix, the
// interpreter of a first line and a paper heuristic; the suffix tables that the
// rest of the system uses as its vocabulary of file kinds; and the test that
// keeps likely secret stores out of a scan.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora::foundation {

// The five detection types, in the order of the detection record's "files" map.
enum class FileType { CODE, DOCUMENT, PAPER, IMAGE, VIDEO };

inline constexpr std::array<FileType, 5> FILE_TYPES = {FileType::CODE, FileType::DOCUMENT, FileType::PAPER,
                                                       FileType::IMAGE, FileType::VIDEO};

// "code", "document", "paper", "image", "video".
std::string_view file_type_value(FileType type);
std::optional<FileType> file_type_from_value(std::string_view value);
inline bool operator==(FileType type, std::string_view value) { return file_type_value(type) == value; }

// Suffix tables, sorted by byte so that membership is a binary search.
inline constexpr std::array<std::string_view, 102> CODE_EXTENSIONS = {
    ".F",     ".F03",    ".F08",    ".F90",     ".F95",     ".asd",    ".astro",  ".bash",   ".c",
    ".cc",    ".cjs",    ".cl",     ".cls",     ".cpp",     ".cs",     ".cshtml", ".csproj", ".cts",
    ".cu",    ".cuh",    ".cxx",    ".dart",    ".dfm",     ".dm",     ".dme",    ".dmf",    ".dmi",
    ".dmm",   ".dpk",    ".dpr",    ".ejs",     ".ets",     ".ex",     ".exs",    ".f",      ".f03",
    ".f08",   ".f90",    ".f95",    ".fsproj",  ".go",      ".gradle", ".groovy", ".h",      ".hcl",
    ".hpp",   ".inc",    ".java",   ".jl",      ".js",      ".json",   ".jsx",    ".kt",     ".kts",
    ".lfm",   ".lisp",   ".lpk",    ".lpr",     ".lsp",     ".lua",    ".luau",   ".m",      ".metal",
    ".mjs",   ".ml",     ".mli",    ".mm",      ".mts",     ".pas",    ".php",    ".pp",     ".ps1",
    ".psd1",  ".psm1",   ".py",     ".r",       ".rake",    ".razor",  ".rb",     ".resource", ".robot",
    ".rs",    ".scala",  ".sh",     ".sln",     ".slnx",    ".sql",    ".sv",     ".svelte", ".svh",
    ".swift", ".tf",     ".tfvars", ".toc",     ".trigger", ".ts",     ".tsx",    ".v",      ".vbproj",
    ".vue",   ".xaml",   ".zig"};
inline constexpr std::array<std::string_view, 9> DOC_EXTENSIONS = {".html", ".md",    ".mdx", ".qmd", ".rst",
                                                                   ".skill", ".txt", ".yaml", ".yml"};
inline constexpr std::array<std::string_view, 1> PAPER_EXTENSIONS = {".pdf"};
inline constexpr std::array<std::string_view, 6> IMAGE_EXTENSIONS = {".gif", ".jpeg", ".jpg",
                                                                     ".png", ".svg",  ".webp"};
inline constexpr std::array<std::string_view, 2> OFFICE_EXTENSIONS = {".docx", ".xlsx"};
inline constexpr std::array<std::string_view, 10> VIDEO_EXTENSIONS = {".avi", ".m4a", ".m4v", ".mkv",  ".mov",
                                                                      ".mp3", ".mp4", ".ogg", ".wav", ".webm"};
inline constexpr std::array<std::string_view, 3> GOOGLE_WORKSPACE_EXTENSIONS = {".gdoc", ".gsheet", ".gslides"};

template <std::size_t N>
constexpr bool table_contains(const std::array<std::string_view, N>& table, std::string_view key) {
  return std::binary_search(table.begin(), table.end(), key);
}

// The detection type of one file, or none when detection does not list it.
// Never fails; at most the first line (or a short sample) is read.
std::optional<FileType> classify_file(const std::string& path);

namespace detail {

// Endings of Xcode asset-catalogue folder names; PDFs inside them are artwork.
inline constexpr std::array<std::string_view, 5> ASSET_DIR_MARKERS = {".appiconset", ".colorset", ".imageset",
                                                                      ".launchimage", ".xcassets"};
// Interpreters that make a file without suffix code (exact, case-sensitive).
inline constexpr std::array<std::string_view, 18> SHEBANG_CODE_INTERPRETERS = {
    "Rscript", "bash", "dash", "fish", "julia", "ksh", "lua", "node", "nodejs",
    "perl", "php", "python", "python2", "python3", "ruby", "sh", "tcsh", "zsh"};

inline constexpr std::array<std::string_view, 4> CREDENTIAL_STORE_DIRS = {".aws", ".gcloud", ".gnupg", ".ssh"};
inline constexpr std::array<std::string_view, 3> AMBIGUOUS_SENSITIVE_DIRS = {".secrets", "credentials", "secrets"};
inline constexpr std::array<std::string_view, 4> ENV_TEMPLATE_SUFFIXES = {".example", ".sample", ".template",
                                                                         ".dist"};
inline constexpr std::array<std::string_view, 6> PROSE_EXTS = {".adoc", ".markdown", ".md", ".org", ".rst", ".tex"};
inline constexpr std::array<std::string_view, 13> SECRET_PRONE_DATA_EXTS = {
    ".cfg", ".conf", ".config", ".env", ".ini", ".json", ".properties",
    ".tfvars", ".toml", ".txt", ".xml", ".yaml", ".yml"};

inline constexpr int PAPER_SIGNAL_THRESHOLD = 3;
inline constexpr std::size_t PAPER_SAMPLE_CHARS = 3000;
inline constexpr std::size_t SHEBANG_READ_BYTES = 256;

// Lower-case form used by every suffix and name test (ASCII fast path).
std::string lower_name(std::string_view text);
// The lower-cased suffix of a path's file name ("" when it has none).
std::string lower_suffix(const std::string& path);

// Lower-cased package-manifest file name to its ecosystem. Classification
// lists these names as code; manifest ingestion reads the ecosystem.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> PACKAGE_MANIFEST_NAMES{{
    {"apm.yml", "apm"},
    {"apm.yaml", "apm"},
    {"pyproject.toml", "python"},
    {"cargo.toml", "cargo"},
    {"go.mod", "go"},
    {"pom.xml", "maven"},
}};
std::optional<std::string_view> package_manifest_ecosystem(std::string_view lower_file_name);
bool is_package_manifest_name(std::string_view lower_file_name);

// POSIX shell word splitting: single and double quotes group, a backslash
// escapes, "#" is ordinary. No value for an unbalanced quote or a trailing backslash.
std::optional<std::vector<std::string>> shell_split(std::string_view text);

// The bytes as UTF-8 with every ill-formed subpart dropped.
std::string utf8_drop_invalid(std::string_view bytes);

std::optional<std::string> shebang_interpreter(const std::string& path);
std::optional<FileType> shebang_file_type(const std::string& path);
// The command an env line would run; empty when there is none or it cannot be told.
std::vector<std::string> env_command_args(const std::vector<std::string>& words, bool allow_split = true);
std::vector<std::string> split_env_s(std::string_view operand, const std::vector<std::string>& rest);

bool is_sensitive(const std::string& path);
bool is_env_template(const std::string& name_or_path);
bool is_prose_note(const std::string& name_or_path);
bool generic_keyword_hit(const std::string& name_or_path);
bool is_graphable_source(const std::string& path);
bool looks_like_paper(const std::string& path);
// The number of paper signals found in a text sample (the sample as given).
int paper_signal_count(std::string_view sample);

}  // namespace detail

}  // namespace kelvora::foundation
