/*
 * Compares the text that format and debug_str produce with the exact text wanted.
 */
#include "morvane-common/fmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace morvane::common {
namespace {

// A doubled brace gives one literal brace, so "{{}} {}" with true becomes "{} true"; a placeholder
// with no argument left stays in the output.
TEST(Format, PlaceholdersAndBraces) {
  struct Case { std::string got, want; };
  const Case cases[] = {
      {format("Schema error: '{}'", ""), "Schema error: ''"},
      {format("{} > {}", 11, 10), "11 > 10"},
      {format("{{}} {}", true), "{} true"},
      {format("{}", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {format("{}", int64_t{-5}), "-5"},
      {format("a{}b", std::string("x")), "axb"},
      {format("no args {}"), "no args {}"},
      {format("{}", 0.5), "0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, DebugStringEscapes) {
  EXPECT_EQ(debug_str("C:\\Users\\a\"b"), "\"C:\\\\Users\\\\a\\\"b\"");
  // Byte 1 has no short escape like \n, so it is written as its hex value in braces.
  EXPECT_EQ(debug_str("t\n\x01"), "\"t\\n\\u{1}\"");
  EXPECT_EQ(debug_str(""), "\"\"");
}

}  // namespace
}  // namespace morvane::common
