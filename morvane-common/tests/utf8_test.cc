#include "morvane-common/utf8.h"

#include <gtest/gtest.h>

#include <optional>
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

// Each case: a text, a byte limit and the length of the well-formed beginning within it (none: a
// malformed sequence ends within the limit). Long ASCII runs cross the eight-byte steps.
TEST(Utf8, ValidPrefixStopsBeforeACharacterThatPassesTheLimit) {
  struct Case {
    std::string text;
    size_t max_bytes;
    std::optional<size_t> prefix;
  };
  const std::string ascii(20, 'a');
  const Case cases[] = {
      {"", 5, 0},
      {"abc", 0, 0},
      {"abc", 2, 2},
      {"abc", 10, 3},
      {"a\xC3\xA9", 2, 1},                        // é would pass byte 2
      {"a\xC3\xA9", 3, 3},
      {ascii + "\xE2\x82\xAC" + ascii, 22, 20},  // € at bytes 20-22 passes byte 22
      {ascii + "\xE2\x82\xAC" + ascii, 23, 23},
      {ascii + "\xE2\x82\xAC" + ascii, 40, 40},
      {ascii + "\xFF" + ascii, 20, 20},            // the malformed byte lies past the limit
      {ascii + "\xFF" + ascii, 21, std::nullopt},
      {ascii + "\xF0\x9F\x98", 22, 20},          // truncated at the end, past the limit
      {ascii + "\xF0\x9F\x98", 23, std::nullopt},
      {ascii + "\xC0\xAF", 100, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::valid_prefix(c.text, c.max_bytes), c.prefix) << c.text.size() << " bytes, limit " << c.max_bytes;
  }
  EXPECT_TRUE(utf8::is_valid(ascii + "\xC3\xA9" + ascii));
  EXPECT_FALSE(utf8::is_valid(ascii + "\xED\xA0\x80" + ascii));
}

}  // namespace
}  // namespace morvane::common
