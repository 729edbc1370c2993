// The common-input table: key bytes ordered by how often they occur in typical keys. The 63 most
// frequent bytes get codes 1..63 and need no input byte in single-transition nodes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace morvane::fst::raw {

namespace detail {
inline constexpr std::string_view kFrequentBytes =
    "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHGWUV,YKJZXQ;)(~[]$!'*@";

constexpr std::array<uint8_t, 256> make_common_inputs_inv() {
  std::array<uint8_t, 256> table{};
  std::array<bool, 256> used{};
  size_t pos = 0;
  for (char c : kFrequentBytes) {
    table[pos++] = static_cast<uint8_t>(c);
    used[static_cast<uint8_t>(c)] = true;
  }
  for (size_t b = 0; b < 256; ++b)
    if (!used[b]) table[pos++] = static_cast<uint8_t>(b);
  return table;
}

constexpr std::array<uint8_t, 256> make_common_inputs(const std::array<uint8_t, 256>& inv) {
  std::array<uint8_t, 256> table{};
  for (size_t pos = 0; pos < 256; ++pos) table[inv[pos]] = static_cast<uint8_t>(pos);
  return table;
}
}  // namespace detail

// Frequency position -> byte.
inline constexpr std::array<uint8_t, 256> COMMON_INPUT_BYTES = detail::make_common_inputs_inv();
// Byte -> frequency position.
inline constexpr std::array<uint8_t, 256> COMMON_INPUT_POSITIONS =
    detail::make_common_inputs(COMMON_INPUT_BYTES);

// The 6-bit code of a byte in a state byte: position + 1 when that is at most 63, else 0.
constexpr uint8_t common_input_code(uint8_t byte) {
  const unsigned pos = COMMON_INPUT_POSITIONS[byte] + 1u;
  return pos <= 63 ? static_cast<uint8_t>(pos) : 0;
}

// The byte of a code 1..63.
constexpr uint8_t common_input_byte(uint8_t code) { return COMMON_INPUT_BYTES[code - 1]; }

}  // namespace morvane::fst::raw
