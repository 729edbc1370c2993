// Text rules of PST mail: cleaning, the two stored string forms, folder paths, delivery times.
#include <gtest/gtest.h>

#include "yelto-app/src/main/mail/pst/pst_text.h"

namespace yelto::mail::pst {
namespace {

TEST(PstText, SanitizeRemovesControlsAndTrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\a Informe trimestral \n", "Informe trimestral"},  // bell, blank ... blank, newline
      {"a\tb\r\nc", "a\tb\r\nc"},                         // TAB, CR, LF stay inside
      {std::string("a\0b\x1b" "c", 5), "abc"},            // NUL and ESC go
      {"x\x7fy", "xy"},                                   // DEL goes
      {"x\xc2\x85y\xc2\x9fz\xc2\xa0w", "xyz\xc2\xa0w"},   // U+0085, U+009F go; NBSP stays inside
      {"\xc2\xa0\xe3\x80\x80 hola \xe2\x80\xa8", "hola"}, // NBSP, ideographic space, line separator trimmed
      {"\xe2\x80\x8b" "cero", "\xe2\x80\x8b" "cero"},     // zero-width space is not white space
      {"\t\n\r ", ""},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},                 // a byte that is not UTF-8 becomes U+FFFD
      {"ma\xc3\xb1" "ana", "ma\xc3\xb1" "ana"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_text(c.in), c.want) << c.in;
}

TEST(PstText, StringPropertiesDecodeByTheirType) {
  // PT_STRING8: every byte is the code point of its value (ISO-8859-1), also 0x80-0x9F.
  EXPECT_EQ(property_string(PropertyValue{kPtString8, "Caf\xe9 \x80"}), "Caf\xc3\xa9 \xc2\x80");
  // PT_UNICODE: UTF-16LE with a pair, a lone high and a lone low surrogate, and an odd last byte.
  const std::string utf16 = std::string("h\0\x3d\xd8\x00\xde", 6) + std::string("\x3d\xd8" "a\0", 4) +
                            std::string("\x00\xdc", 2) + "z";
  EXPECT_EQ(property_string(PropertyValue{kPtUnicode, utf16}),
            "h\xf0\x9f\x98\x80\xef\xbf\xbd" "a\xef\xbf\xbd\xef\xbf\xbd");
  // Any other type, and no value, count as absent.
  EXPECT_EQ(property_string(PropertyValue{kPtBinary, "abc"}), "");
  EXPECT_EQ(property_string(PropertyValue{0x0003, "abcd"}), "");
  EXPECT_EQ(property_string(std::nullopt), "");
}

TEST(PstText, JoinFolderPath) {
  EXPECT_EQ(join_folder_path("Top", "Inbox"), "Top/Inbox");
  EXPECT_EQ(join_folder_path("", "Inbox"), "Inbox");
  EXPECT_EQ(join_folder_path("Top", ""), "Top");
  EXPECT_EQ(join_folder_path("", ""), "");
}

TEST(PstText, DeliveryTimeOnlyFromAnEightByteSystemTimeAboveZero) {
  auto systime = [](std::int64_t v) {
    std::string d(8, '\0');
    for (int i = 0; i < 8; ++i) d[static_cast<std::size_t>(i)] = static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
    return PropertyValue{kPtSysTime, d};
  };
  // 2001-05-14 16:39:00 UTC.
  EXPECT_EQ(systime_to_unix_ms(systime(126343319400000000)), 989858340000);
  EXPECT_EQ(systime_to_unix_ms(systime(116444736000000000)), 0);   // the Unix epoch itself
  EXPECT_EQ(systime_to_unix_ms(systime(1)), -11644473600000);     // before 1970: negative
  EXPECT_EQ(systime_to_unix_ms(systime(0)), 0);
  EXPECT_EQ(systime_to_unix_ms(systime(-5)), 0);
  PropertyValue wrong_type = systime(126343319400000000);
  wrong_type.type = 0x0014;
  EXPECT_EQ(systime_to_unix_ms(wrong_type), 0);
  EXPECT_EQ(systime_to_unix_ms(PropertyValue{kPtSysTime, "1234567"}), 0);
  EXPECT_EQ(systime_to_unix_ms(std::nullopt), 0);
}

}  // namespace
}  // namespace yelto::mail::pst
