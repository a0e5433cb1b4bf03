// The .docx and .xlsx readers over any bytes: a rendering, or "" for a file
// that is no such document; they never throw. A compile definition chooses the
// reader, so one source serves both binaries.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "kelvora/foundation/documents.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelvora::fuzz::silence_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = kelvora::fuzz::scratch_dir() + "/input" + KELVORA_FUZZ_DOCUMENT_SUFFIX;
  kelvora::fuzz::write_input(path, data, size);
#ifdef KELVORA_FUZZ_XLSX
  (void)kelvora::foundation::xlsx_to_markdown(path);
  (void)kelvora::foundation::xlsx_extract_structure(path);
#else
  (void)kelvora::foundation::docx_to_markdown(path);
#endif
  return 0;
}
