// The engine's version record, carried in every managed file's footer and compared with the
// index format versions this engine reads.
#pragma once

#include <cstdint>

#include "morvane/src/error/directory_errors.h"

namespace morvane::directory {

inline constexpr Version kEngineVersion{1, 40, 2, 6};

// Footers naming one of these index formats are readable.
inline constexpr bool is_readable_index_format(std::uint32_t v) { return v >= 4 && v <= 6; }

}  // namespace morvane::directory
