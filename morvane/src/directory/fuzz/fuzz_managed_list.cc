// The ".managed.json" reader over arbitrary text: accepted lists hold only plain file names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morvane-common/fatal.h"
#include "morvane/src/directory/managed_directory.h"
#include "morvane/src/directory/ram_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane::directory;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto names = parse_managed_list(text);
  if (names.ok()) {
    for (const auto& n : *names) KEL_ASSERT(is_plain_file_name(n));
  }
  // The same bytes through the directory's open (lossy UTF-8 first).
  RamDirectory ram;
  (void)ram.atomic_write(".managed.json", std::span<const std::uint8_t>(data, size));
  (void)ManagedDirectory::open(ram.box_clone());
  return 0;
}
