// Compiles arbitrary pattern texts: every pattern either builds an automaton within the limits
// or is refused with an error; never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morvane-fst/src/regex/regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  const std::string_view pattern(reinterpret_cast<const char*>(data), size);
  auto re = morvane::fst::regex::FstRegex::create(pattern, 1 << 16);
  if (re.ok()) {
    auto s = (*re)->start_state();
    for (size_t i = 0; i < size; ++i) s = (*re)->step(s, data[i]);
    (void)(*re)->is_accepting(s);
  }
  return 0;
}
