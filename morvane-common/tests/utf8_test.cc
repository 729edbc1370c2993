#include "morvane-common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane::common {
namespace {

// Each case: the bytes and the code points decoded from them, U+FFFD per maximal subpart.
TEST(Utf8, DecodesWithOneReplacementPerMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::u32string decoded;
  };
  const Case cases[] = {
      {"a\xC3\xA9", U"a\u00E9"},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u20AC\U0001F600"},
      {"\xE2\x82" "A", U"\uFFFD" "A"},         // truncated three-byte form: one replacement
      {"\xF0\x9F\x98", U"\uFFFD"},             // truncated at the end
      {"\xC0\xAF", U"\uFFFD\uFFFD"},           // overlong lead: each byte alone
      {"\xE0\x80\x80", U"\uFFFD\uFFFD\uFFFD"}, // overlong three-byte form
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"}, // surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF5" "b", U"\uFFFD" "b"},
      {"\x80\xBF", U"\uFFFD\uFFFD"},           // lone continuation bytes
      {"\xEF\xBF\xBF", U"\uFFFF"},
  };
  for (const Case& c : cases) {
    std::u32string got;
    bool valid = true;
    for (size_t i = 0; i < c.bytes.size();) {
      const utf8::Decoded d = utf8::decode(c.bytes, i);
      got.push_back(d.cp);
      valid = valid && d.valid;
      i += d.len;
    }
    EXPECT_EQ(got, c.decoded) << c.bytes;
    EXPECT_EQ(utf8::is_valid(c.bytes), valid) << c.bytes;
    std::string encoded;
    for (char32_t cp : c.decoded) utf8::append(encoded, cp);
    EXPECT_EQ(utf8::to_valid(c.bytes), encoded) << c.bytes;
  }
}

}  // namespace
}  // namespace morvane::common
