/*
 * Decides how a Fortran file's bytes are read, then hands the path and that reader to
 * load_and_parse. A suffix listed in FORTRAN_CPP_EXTS selects the reader that goes through
 * cpp_preprocess; any other suffix leaves the default reader in place. Both ways out of
 * extract_fortran return an error record, so callers get no nodes or edges from it.
 */
#include "kelvora/extractors/fortran.hpp"

#include <algorithm>

#include "kelvora/extraction/base.hpp"
#include "kelvora/extractors/pattern.hpp"
#include "kelvora/support/errors.hpp"
#include "kelvora/support/fileio.hpp"
#include "kelvora/support/pathutil.hpp"
#include "kelvora/support/process.hpp"

namespace kelvora::extractors {

namespace {

const GrammarChoice FORTRAN_GRAMMAR{"fortran", "tree_sitter_fortran", "tree-sitter-fortran not installed"};

// An exception from cpp_preprocess must not leave the reader, so the file is read once more by the
// call that reports failure through error.
bool read_preprocessed(const std::string& path, std::string& out, std::string& error) {
  try {
    out = cpp_preprocess(path);
    return true;
  } catch (const std::exception&) {
    return extraction::read_source_bytes(path, out, error);
  }
}

}  // namespace

bool fortran_needs_preprocess(const std::string& path) {
  const std::string suffix = support::path_suffix(path);
  return std::find(FORTRAN_CPP_EXTS.begin(), FORTRAN_CPP_EXTS.end(), suffix) != FORTRAN_CPP_EXTS.end();
}

std::string cpp_preprocess(const std::string& path, double timeout_seconds) {
  const std::string cpp = support::which("cpp");
  if (cpp.empty()) return support::read_file_bytes(path);
  support::ProcessOptions options;
  // The path is made absolute, so a name beginning with "-" cannot be taken for an option.
  options.argv = {cpp, "-w", "-P", "-nostdinc", "-I", "/dev/null", support::resolve_path(support::absolute_path(path))};
  options.timeout_seconds = timeout_seconds;
  const support::ProcessResult result = support::run_process(options);
  if (result.ok() && !result.out.empty()) return result.out;
  return support::read_file_bytes(path);
}

FileRecord extract_fortran(const std::string& path) {
  const SourceReader reader = fortran_needs_preprocess(path) ? SourceReader(read_preprocessed) : SourceReader();
  ParseOutcome parsed = load_and_parse(path, FORTRAN_GRAMMAR, nullptr, reader);
  if (!parsed.file) return FileRecord::error_record(parsed.error);
  // Only reachable once a Fortran grammar is linked; its walk comes with it.
  return FileRecord::error_record("the Fortran tree walk is not part of this build");
}

}  // namespace kelvora::extractors
