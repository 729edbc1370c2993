#include "morvane-common/byte_count.h"

#include <cstdio>

#include "morvane-common/fmt.h"

namespace morvane::common {

std::string ByteCount::display() const {
  if (bytes_ < 1000) return format("{} B", bytes_);
  struct Unit {
    uint64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000'000'000ull, "PB"}, {1'000'000'000'000ull, "TB"}, {1'000'000'000ull, "GB"},
      {1'000'000ull, "MB"},             {1'000ull, "KB"},
  };
  for (const Unit& u : kUnits) {
    if (bytes_ >= u.size) {
      char buf[64];
      // printf rounds the exact binary value to two decimals, as the display wants.
      std::snprintf(buf, sizeof buf, "%.2f %s",
                    static_cast<double>(bytes_) / static_cast<double>(u.size), u.name);
      return buf;
    }
  }
  return format("{} B", bytes_);  // not reached: bytes_ >= 1000 here
}

void append_display(std::string& out, const ByteCount& count) { out += count.display(); }

}  // namespace morvane::common
