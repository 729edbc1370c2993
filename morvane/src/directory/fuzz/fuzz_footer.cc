// Footer::extract over arbitrary bytes: an error or a footer with a body inside the file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "morvane-common/fatal.h"
#include "morvane/src/directory/footer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane::directory;
  auto file = morvane::common::FileSlice::from_bytes(std::vector<std::uint8_t>(data, data + size));
  auto r = Footer::extract(file);
  if (r.ok()) {
    KEL_ASSERT(r->second.len() + 8 <= size);
    (void)r->second.read_bytes();
  }
  return 0;
}
