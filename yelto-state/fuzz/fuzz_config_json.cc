// Any text that reads as settings must write back to a text that reads as the same settings: the
// guarantee that a stored tree never becomes unreadable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morvane-common/fatal.h"
#include "yelto-state/src/lib/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = yelto::state::Config::from_json(text);
  if (!config.ok()) return 0;
  auto written = config->to_json();
  KEL_ASSERT(written.ok());
  auto again = yelto::state::Config::from_json(*written);
  KEL_ASSERT(again.ok());
  KEL_ASSERT(*again == *config);
  return 0;
}
