/*
 * Computes CRC-32 by table lookup. The sixteen tables are filled at compile time, and update()
 * folds the input into the running state 16 bytes at a time, then 8, then singly: 30 bytes take
 * one step of 16, one of 8 and six single bytes. finalize() inverts only the value it returns, so
 * update() can go on from the stored state.
 */
#include "morvane/src/directory/crc32.h"

#include <array>
#include <cstring>

#include "morvane-common/byte_order.h"

namespace morvane::directory {
namespace {

using Tables = std::array<std::array<std::uint32_t, 256>, 16>;

constexpr Tables make_tables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // Eight steps, one per bit of the byte. For i = 128, seven plain shifts leave 1 and the eighth
    // step gives 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  // t[k][i] = CRC of byte i followed by k zero bytes.
  for (std::uint32_t i = 0; i < 256; ++i)
    for (int k = 1; k < 16; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr Tables kTables = make_tables();

}  // namespace

void Crc32::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint32_t c = state_;
  while (n >= 16) {
    // The state is 32 bits wide, so it mixes directly with the first four bytes only.
    const std::uint32_t a = common::load_le<std::uint32_t>(p) ^ c;
    const std::uint32_t b = common::load_le<std::uint32_t>(p + 4);
    const std::uint32_t d = common::load_le<std::uint32_t>(p + 8);
    const std::uint32_t e = common::load_le<std::uint32_t>(p + 12);
    // The table number is the count of bytes that follow in this block: 15 for the first byte, 0
    // for the last.
    c = kTables[15][a & 0xFF] ^ kTables[14][(a >> 8) & 0xFF] ^ kTables[13][(a >> 16) & 0xFF] ^
        kTables[12][a >> 24] ^ kTables[11][b & 0xFF] ^ kTables[10][(b >> 8) & 0xFF] ^
        kTables[9][(b >> 16) & 0xFF] ^ kTables[8][b >> 24] ^ kTables[7][d & 0xFF] ^
        kTables[6][(d >> 8) & 0xFF] ^ kTables[5][(d >> 16) & 0xFF] ^ kTables[4][d >> 24] ^
        kTables[3][e & 0xFF] ^ kTables[2][(e >> 8) & 0xFF] ^ kTables[1][(e >> 16) & 0xFF] ^
        kTables[0][e >> 24];
    p += 16;
    n -= 16;
  }
  // Fewer than 16 bytes are left here, so this runs at most once.
  while (n >= 8) {
    const std::uint32_t lo = common::load_le<std::uint32_t>(p) ^ c;
    const std::uint32_t hi = common::load_le<std::uint32_t>(p + 4);
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
  state_ = c;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  Crc32 h;
  h.update(bytes);
  return h.finalize();
}

}  // namespace morvane::directory
