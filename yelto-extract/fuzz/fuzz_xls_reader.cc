// The legacy workbook reader over damaged files. An input that starts with the compound file's
// signature is read as a whole file (container, directory, chains, then the workbook's records);
// any other input is taken as the workbook stream itself, so that the fuzzer works on the records
// rather than on the container's sector tables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "yelto-extract/src/lib/compound_file.h"
#include "yelto-extract/src/lib/legacy_workbook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A small text limit keeps each run quick; the limit itself is part of what is tested.
  constexpr std::uint64_t kLimit = 1 << 16;
  morvane::common::Result<std::string, std::string> text = std::string();
  if (yelto::extract::CompoundFile::has_signature(input)) {
    auto file = yelto::extract::CompoundFile::open(input);
    if (!file.ok()) return 0;
    text = yelto::extract::legacy_workbook_text(*file, kLimit);
  } else {
    text = yelto::extract::biff8_text(input, kLimit);
  }
  if (text.ok() && text->size() > kLimit) std::abort();
  return 0;
}
