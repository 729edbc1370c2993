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
  // PT_STRING8 of an old file: windows-1252 unless a code page is given. Its bytes 0x80-0x9F are
  // the euro sign, quotes, dashes... and survive the cleaning.
  struct Case {
    std::string bytes;
    std::uint32_t code_page;
    std::string want;
  };
  const Case cases[] = {
      {"Total: 100 \x80", kDefaultCodePage, "Total: 100 \xe2\x82\xac"},
      {"\x93Hola\x94 don\x92t", kDefaultCodePage, "\xe2\x80\x9cHola\xe2\x80\x9d don\xe2\x80\x99t"},
      {"a \x96 b \x97 c\x85 Marca\x99", kDefaultCodePage,
       "a \xe2\x80\x93 b \xe2\x80\x94 c\xe2\x80\xa6 Marca\xe2\x84\xa2"},
      {"Caf\xe9", kDefaultCodePage, "Caf\xc3\xa9"},
      {"Caf\xe9 \x80", 28591, "Caf\xc3\xa9 \xe2\x82\xac"},  // ISO-8859-1 is read as its superset
      {"\xcf\xf0\xe8\xe2\xe5\xf2", 1251, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},  // Привет
      {"\x93\xfa\x96\x7b", 932, "\xe6\x97\xa5\xe6\x9c\xac"},                                  // 日本
      {"ma\xc3\xb1" "ana", 65001, "ma\xc3\xb1" "ana"},
      {"\x80", 1200, "\xe2\x82\xac"},      // no 8-bit string is UTF-16: the Western table
      {"\x80", 999'999, "\xe2\x82\xac"},   // a code page no converter knows: the Western table
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_text(property_string(PropertyValue{kPtString8, c.bytes}, c.code_page)), c.want)
        << c.bytes << " in " << c.code_page;
  }
  EXPECT_EQ(property_string(PropertyValue{kPtString8, "\x80"}), "\xe2\x82\xac");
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

TEST(PstText, CodePageProperties) {
  auto long_value = [](std::uint32_t v) {
    std::string d(4, '\0');
    for (int i = 0; i < 4; ++i) d[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return PropertyValue{kPtLong, d};
  };
  EXPECT_EQ(code_page_value(long_value(1251)), 1251u);
  EXPECT_EQ(code_page_value(long_value(0)), std::nullopt);
  EXPECT_EQ(code_page_value(long_value(0xFFFFFFFF)), std::nullopt);
  EXPECT_EQ(code_page_value(PropertyValue{kPtLong, "abc"}), std::nullopt);
  EXPECT_EQ(code_page_value(PropertyValue{kPtString8, "1251"}), std::nullopt);
  EXPECT_EQ(code_page_value(std::nullopt), std::nullopt);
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
  // An unsent draft's 4501-01-01 is no date; the last millisecond before 4500 is a date.
  EXPECT_EQ(systime_to_unix_ms(systime(915151392000000000)), 0);
  EXPECT_EQ(systime_to_unix_ms(systime((79'839'129'600'000 + 11'644'473'600'000) * 10'000)), 0);
  EXPECT_EQ(systime_to_unix_ms(systime((79'839'129'599'999 + 11'644'473'600'000) * 10'000)), 79'839'129'599'999);
  PropertyValue wrong_type = systime(126343319400000000);
  wrong_type.type = 0x0014;
  EXPECT_EQ(systime_to_unix_ms(wrong_type), 0);
  EXPECT_EQ(systime_to_unix_ms(PropertyValue{kPtSysTime, "1234567"}), 0);
  EXPECT_EQ(systime_to_unix_ms(std::nullopt), 0);
}

}  // namespace
}  // namespace yelto::mail::pst
