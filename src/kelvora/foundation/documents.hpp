#pragma once
// Text of documents that are not plain text: PDF text through the pdftotext
// program, Markdown renderings of .docx and .xlsx files (our own readers over
// libzip), the converted Markdown copy that detection lists in place of an
// office document, word counts, and the archive guard against zip bombs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvora/support/json.hpp"

namespace kelvora::foundation {

// Text of the PDF's pages (non-empty pages joined by line feeds), or "" when
// the file is too large, pdftotext is missing or fails. A PDF that keeps
// pdftotext past its time or memory bound (detail::PdfTextLimits) has no text
// either, and a warning names it.
std::string extract_pdf_text(const std::string& path);

// Markdown renderings; "" when the archive guard refuses the file or reading fails.
std::string docx_to_markdown(const std::string& path);
std::string xlsx_to_markdown(const std::string& path);

// Sheets, named tables and column headers of a workbook as {"nodes": [...], "edges": [...]}.
Json xlsx_extract_structure(const std::string& path);

// Writes (or keeps, when not older than the source) the Markdown copy of a .docx
// or .xlsx in `converted_dir`. No value for other suffixes or an empty rendering.
// `root` defaults to the converted folder's grandparent. Throws OSError when the
// folder cannot be created or the copy cannot be written.
std::optional<std::string> convert_office_file(const std::string& path, const std::string& converted_dir,
                                               const std::optional<std::string>& root = std::nullopt);

// Whitespace-separated words of the file's text (PDF text and office renderings
// by suffix); 0 on any failure, never throws.
std::int64_t count_words(const std::string& path);

namespace detail {

inline constexpr std::uint64_t OFFICE_MAX_RAW_BYTES = 52'428'800;            // 50 MiB on disk
inline constexpr std::uint64_t OFFICE_MAX_DECOMPRESSED_BYTES = 536'870'912;  // 512 MiB inflated
inline constexpr std::uint64_t OFFICE_MAX_COMPRESSION_RATIO = 200;
inline constexpr std::uint64_t OFFICE_STREAM_CHUNK_BYTES = 1'048'576;

// A few kilobytes of nested forms can keep pdftotext busy for minutes and
// gigabytes: it gets seconds and a bounded address space.
struct PdfTextLimits {
  double seconds = 10;
  std::uint64_t address_space_bytes = std::uint64_t{1} << 30;
};
std::string extract_pdf_text(const std::string& path, const PdfTextLimits& limits);

// Whether the file's size on disk is at most `cap`; false when its status cannot be read.
bool file_within_size_cap(const std::string& path, std::uint64_t cap = OFFICE_MAX_RAW_BYTES);

// The office-archive guard: size on disk, declared totals and ratio, then a
// streamed decompression of every member under one running cap.
bool zip_within_caps(const std::string& path);

// The path text handed to the operating system (unchanged on POSIX hosts).
std::string os_path(const std::string& path);

// "{stem}_{8 hex of sha256(nfc(key))}.md" inside `converted_dir`, the key being
// the resolved source relative to the resolved root ("/" form), or the resolved
// absolute path when the source is not below the root. Shared with the Google
// shortcut copies.
std::string converted_copy_path(const std::string& path, const std::string& converted_dir,
                                const std::optional<std::string>& root);

// Words of a text: maximal runs of characters that are not Unicode white space.
std::int64_t count_words_in_text(std::string_view text);

// Excel serial number to "YYYY-MM-DD HH:MM:SS" (or "HH:MM:SS" for a time of day
// below 1), with the 1900 leap-year quirk unless the 1904 epoch is in use.
// "#VALUE!" for values outside years 1..9999.
std::string excel_serial_to_text(double serial, bool date1904);

// Whether a number-format code shows dates or times (its first section, with
// quoted text, escapes and bracketed colours or locales removed).
bool is_date_format_code(std::string_view code);

}  // namespace detail

}  // namespace kelvora::foundation
