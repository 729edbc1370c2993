// Field-norm code: a field's token count in one document, kept in one byte.
//
// The byte is an id into FIELDNORM_LENGTHS, 256 strictly increasing lengths: ids 0..40 stand for
// themselves, then each run of eight ids doubles the step (2, 4, 8, ...), up to 2,013,265,944 at
// id 255. The code is lossy above 40: an id stands for the largest table length not above the count.
#pragma once

#include <array>
#include <cstdint>

namespace morvane::fieldnorm {

inline constexpr std::array<uint32_t, 256> make_fieldnorm_lengths() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i <= 40; ++i) t[i] = i;
  for (uint32_t i = 41; i < 256; ++i) t[i] = t[i - 1] + (uint32_t{1} << ((i - 41) / 8 + 1));
  return t;
}

inline constexpr std::array<uint32_t, 256> FIELDNORM_LENGTHS = make_fieldnorm_lengths();
static_assert(FIELDNORM_LENGTHS[128] == 32792);
static_assert(FIELDNORM_LENGTHS[255] == 2013265944);

inline uint32_t from_fieldnorm_id(uint8_t id) { return FIELDNORM_LENGTHS[id]; }

// The largest id whose length is not above `count`: a fixed eight-step bisection over the table.
inline uint8_t to_fieldnorm_id(uint32_t count) {
  uint32_t pos = FIELDNORM_LENGTHS[128] <= count ? 128 : 0;
  for (uint32_t step : {64u, 32u, 16u, 8u, 4u, 2u, 1u}) {
    pos += FIELDNORM_LENGTHS[pos + step] <= count ? step : 0;
  }
  return static_cast<uint8_t>(pos);
}

}  // namespace morvane::fieldnorm
