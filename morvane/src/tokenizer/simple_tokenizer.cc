#include "morvane/src/tokenizer/simple_tokenizer.h"

#include <unicode/uchar.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "morvane-common/utf8.h"

namespace morvane::tokenizer {

namespace utf8 = common::utf8;
namespace {

constexpr std::array<bool, 128> kAsciiWord = [] {
  std::array<bool, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  return t;
}();

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t bytes_of(unsigned char b) { return 0x0101010101010101ULL * b; }

// For eight bytes below 0x80: bit 7 of each byte set when it is an ASCII letter or digit. With the
// high bits clear no sum below carries into the next byte: x + (0x80 - lo) has bit 7 set when
// x >= lo, x + (0x7F - hi) when x > hi.
inline std::uint64_t ascii_word_bytes(std::uint64_t w) {
  const std::uint64_t folded = w | bytes_of(0x20);  // A-Z onto a-z (digits keep their bit 5)
  const std::uint64_t letter = (folded + bytes_of(0x80 - 'a')) & ~(folded + bytes_of(0x7F - 'z'));
  const std::uint64_t digit = (w + bytes_of(0x80 - '0')) & ~(w + bytes_of(0x7F - '9'));
  return (letter | digit) & kHighBits;
}

// Classifies the character at `pos`; sets `len` to its byte length.
inline bool word_at(std::string_view text, std::size_t pos, std::size_t& len) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    len = 1;
    return kAsciiWord[b];
  }
  const utf8::Decoded d = utf8::decode(text, pos);
  len = d.len;
  return d.valid && is_word_char(d.cp);
}

}  // namespace

bool is_word_char(char32_t c) {
  if (c < 0x80) return kAsciiWord[c];
  if (c < 0xAA) return false;
  const auto ch = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(ch, UCHAR_ALPHABETIC)) return true;
  return (U_GET_GC_MASK(ch) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool SimpleTokenizer::Stream::advance() {
  Token& t = *token_;
  t.text.clear();
  t.position += 1;
  const std::size_t n = text_.size();
  std::size_t len = 0;
  // Skip separators.
  while (cursor_ < n) {
    if (word_at(text_, cursor_, len)) break;
    cursor_ += len;
  }
  if (cursor_ >= n) return false;
  const std::size_t from = cursor_;
  cursor_ += len;
  std::size_t to = n;
  while (cursor_ < n) {
    if (n - cursor_ >= 8) {
      // Eight ASCII bytes at a time: all word bytes move on at once; a separator among them ends
      // the word there.
      std::uint64_t w;
      std::memcpy(&w, text_.data() + cursor_, 8);
      if ((w & kHighBits) == 0) {
        const std::uint64_t word = ascii_word_bytes(w);
        if (word == kHighBits) {
          cursor_ += 8;
          continue;
        }
        cursor_ += static_cast<std::size_t>(std::countr_zero(~word & kHighBits)) / 8;
        to = cursor_;
        cursor_ += 1;  // an ASCII separator
        break;
      }
    }
    const auto b = static_cast<unsigned char>(text_[cursor_]);
    if (b < 0x80 && kAsciiWord[b]) {  // fast path for ASCII words
      ++cursor_;
      continue;
    }
    if (!word_at(text_, cursor_, len)) {
      to = cursor_;
      cursor_ += len;  // the separator is consumed and belongs to no token
      break;
    }
    cursor_ += len;
  }
  t.offset_from = from;
  t.offset_to = to;
  t.text.append(text_.data() + from, to - from);
  return true;
}

}  // namespace morvane::tokenizer
