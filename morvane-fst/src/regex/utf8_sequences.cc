/*
 * Encodes one scalar value as UTF-8 and turns a range of scalar values into byte-range sequences
 * that a byte automaton can follow. The range is cut on an explicit stack until a piece has ends
 * of equal encoded length and full trailing blocks; encoding both ends then yields the byte ranges
 * position by position. The lower piece is handled first and the rest is stacked, which keeps the
 * output in increasing order.
 */
#include <utility>
#include <vector>

#include "morvane-fst/src/regex/syntax.h"

namespace morvane::fst::regex {

size_t encode_utf8(uint32_t cp, uint8_t (&out)[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    // 0xE9 gives 0xC0 | 3 = C3 and then 0x80 | 0x29 = A9.
    out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

// Splits [lo, hi] until both ends encode to the same length and every byte position but the
// last forms a full block, so that one sequence of byte ranges covers exactly the sub-range.
std::vector<Utf8Sequence> utf8_sequences(uint32_t lo, uint32_t hi) {
  std::vector<Utf8Sequence> out;
  std::vector<std::pair<uint32_t, uint32_t>> todo;  // stack: the later part is pushed first
  if (hi > 0x10FFFF) hi = 0x10FFFF;
  if (lo > hi) return out;
  todo.push_back({lo, hi});
  while (!todo.empty()) {
    auto [s, e] = todo.back();
    todo.pop_back();
    for (;;) {
      // Surrogates are not scalar values.
      if (s < 0xE000 && e > 0xD7FF) {
        if (s <= 0xD7FF) {
          if (e >= 0xE000) todo.push_back({0xE000, e});
          e = 0xD7FF;
          continue;
        }
        if (e < 0xE000) break;  // entirely surrogates
        s = 0xE000;
        continue;
      }
      bool split = false;
      for (uint32_t max : {0x7Fu, 0x7FFu, 0xFFFFu}) {
        if (s <= max && max < e) {
          todo.push_back({max + 1, e});
          e = max;
          split = true;
          break;
        }
      }
      if (split) continue;
      if (e <= 0x7F) {
        out.push_back({{static_cast<uint8_t>(s), static_cast<uint8_t>(e)}});
        break;
      }
      for (uint32_t i = 1; i < 4; ++i) {
        // m covers the low i continuation bytes. For [0x81, 0x17F] and m = 0x3F the ends differ
        // above m and s is not at a block start, so [0xC0, 0x17F] is stacked and [0x81, 0xBF]
        // becomes C2, 81-BF; the stacked piece then becomes C3-C5, 80-BF.
        const uint32_t m = (1u << (6 * i)) - 1;
        if ((s & ~m) != (e & ~m)) {
          if ((s & m) != 0) {
            todo.push_back({(s | m) + 1, e});
            e = s | m;
            split = true;
            break;
          }
          if ((e & m) != m) {
            // e & ~m is above s here, so the subtraction below cannot wrap.
            todo.push_back({e & ~m, e});
            e = (e & ~m) - 1;
            split = true;
            break;
          }
        }
      }
      if (split) continue;
      uint8_t sb[4], eb[4];
      const size_t n = encode_utf8(s, sb);
      encode_utf8(e, eb);
      Utf8Sequence seq;
      for (size_t i = 0; i < n; ++i) seq.push_back({sb[i], eb[i]});
      out.push_back(std::move(seq));
      break;
    }
  }
  return out;
}

}  // namespace morvane::fst::regex
