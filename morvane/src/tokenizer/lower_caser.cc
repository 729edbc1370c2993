#include "morvane/src/tokenizer/lower_caser.h"

#include <unicode/uchar.h>

#include "morvane-common/utf8.h"

namespace morvane::tokenizer {

namespace utf8 = common::utf8;

void to_lowercase_unicode(std::string_view text, std::string& out) {
  out.clear();
  if (out.capacity() < 50) out.reserve(50);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const utf8::Decoded d = utf8::decode(text, pos);
    if (!d.valid) {
      out.append(text.data() + pos, d.len);  // not UTF-8: the bytes pass through untouched
    } else if (d.cp == 0x130) {
      // The one character whose unconditional full lower-case mapping is not a single
      // character (checked against ICU's full mapping for every code point in the tests).
      out.append("i\xCC\x87");
    } else {
      utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.cp))));
    }
    pos += d.len;
  }
}

void lowercase_in_place(std::string& text, std::string& scratch) {
  // One pass over ASCII text: A-Z are lowered as they come; the first byte from 0x80 on hands
  // the whole text to the Unicode mapping (the bytes before it are plain ASCII either way).
  for (char& c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      to_lowercase_unicode(text, scratch);
      text.swap(scratch);
      return;
    }
    c = static_cast<char>(b | (static_cast<unsigned char>(b - 'A') < 26 ? 0x20 : 0));
  }
}

}  // namespace morvane::tokenizer
