/*
 * Replaces characters by ASCII strings through a two-level table indexed by the high and low byte
 * of the code point, decoding the text one character at a time.
 */
#include "morvane/src/tokenizer/ascii_folding_filter.h"

#include <cstdint>

#include "morvane-common/utf8.h"

namespace morvane::tokenizer {

namespace utf8 = common::utf8;
namespace {

#include "morvane/src/tokenizer/ascii_folding_table.inc"

}  // namespace

std::string_view fold_char_to_ascii(char32_t c) {
  if (c > 0xFFFF) return {};
  // Page numbers are stored plus one, so 0 can mean that no character with this high byte has a
  // replacement.
  const std::uint8_t page = kFoldPageIndex[c >> 8];
  if (page == 0) return {};
  return kFoldStrings[kFoldPages[page - 1][c & 0xFF]];
}

bool needs_ascii_folding(std::string_view text) { return !utf8::is_ascii(text); }

void fold_to_ascii(std::string_view text, std::string& out) {
  out.clear();
  if (out.capacity() < text.size()) out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const utf8::Decoded d = utf8::decode(text, pos);
    const std::string_view repl = d.valid ? fold_char_to_ascii(d.cp) : std::string_view{};
    if (!repl.empty()) {
      out.append(repl);
    } else {
      // Characters without a replacement and invalid sequences are copied byte for byte, so
      // nothing is dropped.
      out.append(text.data() + pos, d.len);
    }
    pos += d.len;
  }
}

}  // namespace morvane::tokenizer
