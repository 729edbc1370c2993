// The engine's version record, carried in every managed file's footer and compared with the
// index format versions this engine reads.
#pragma once

#include <cstdint>

namespace morvane::directory {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::uint32_t index_format_version = 0;
  bool operator==(const Version&) const = default;
};

inline constexpr Version kEngineVersion{1, 40, 2, 6};

// Footers naming one of these index formats are readable.
inline constexpr bool is_readable_index_format(std::uint32_t v) { return v >= 4 && v <= 6; }

}  // namespace morvane::directory
