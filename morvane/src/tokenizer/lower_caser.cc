#include "morvane/src/tokenizer/lower_caser.h"

#include <unicode/uchar.h>

#include "morvane/src/tokenizer/utf8.h"

namespace morvane::tokenizer {

void to_lowercase_unicode(std::string_view text, std::string& out) {
  out.clear();
  if (out.capacity() < 50) out.reserve(50);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const utf8::Decoded d = utf8::decode(text, pos);
    if (!d.valid) {
      out.push_back(text[pos]);  // not UTF-8: the byte passes through untouched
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
  if (utf8::is_ascii(text)) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    }
    return;
  }
  to_lowercase_unicode(text, scratch);
  text.swap(scratch);
}

}  // namespace morvane::tokenizer
