/*
 * Checks the decimal text written for floats and doubles, its way back to the same value, and the
 * descriptions and conversions of Number. Tables pin exact texts for chosen values, including the
 * points where the notation changes. The sweeps have no expected texts: they write a value, read
 * it with Reader and compare bit patterns, so writer and parser are tested against each other.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "morvane-common/json/number.h"
#include "morvane-common/json/reader.h"

namespace morvane::common::json {
namespace {

std::string f32_text(float v) {
  std::string out;
  append_f32(out, v);
  return out;
}

std::string f64_text(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

TEST(FloatText, SinglePrecisionShortestForms) {
  struct Case {
    float v;
    const char* text;
  };
  const Case cases[] = {
      {0.42f, "0.42"},          // not the longer text of its widening to double
      {0.3f, "0.3"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-2.5f, "-2.5"},
      {300.0f, "300.0"},
      {16777216.0f, "16777216.0"},
      {1e-7f, "1e-7"},
      {0.0001f, "0.0001"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {1e10f, "10000000000.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(f32_text(c.v), c.text) << c.text;
}

TEST(FloatText, DoublePrecisionShortestForms) {
  struct Case {
    double v;
    const char* text;
  };
  // The rows sit on both sides of the switch between notations: 1e15 is written out and 1e16 is
  // not, -0.00001 is written out and 0.000001 is not. The second row shows the digits a float
  // gains when it is widened first.
  const Case cases[] = {
      {0.42, "0.42"},
      {static_cast<double>(0.42f), "0.41999998688697815"},
      {1.0, "1.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {123.456, "123.456"},
      {-0.00001, "-0.00001"},
      {0.000001, "1e-6"},
  };
  for (const Case& c : cases) EXPECT_EQ(f64_text(c.v), c.text) << c.text;
}

TEST(FloatText, WriterFormsReadBack) {
  // Every written text parses back to the same bits at its own width.
  const float floats[] = {0.42f, 1e-7f, 3.4028235e38f, 1.17549435e-38f, 7.0e-45f, 123456.79f, 0.1f};
  for (float f : floats) {
    const std::string text = f32_text(f);
    // Starting from zero makes a failed parse visible without checking the from_chars result,
    // because none of the inputs is zero.
    float back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, f) << text;
  }
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; the literal is already rounded to
  // 9007199254740992 before the test sees it.
  const double doubles[] = {0.1, 2.2250738585072014e-308, 4.9e-324, 9007199254740993.0, 1e300};
  for (double d : doubles) {
    const std::string text = f64_text(d);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, d) << text;
  }
}

TEST(FloatText, F32TextsReadBackThroughTheReaderAcrossTheBitRange) {
  // A strided sweep over all bit patterns: subnormals, both signs, every exponent.
  for (std::uint64_t bits = 0; bits <= UINT32_MAX; bits += 65521) {
    // The loop counter is 64 bits wide because a 32-bit one would wrap past UINT32_MAX and never
    // end. The stride gives 65552 patterns and is far below the 2^23 patterns that share an
    // exponent, so no exponent is stepped over.
    const auto b = static_cast<std::uint32_t>(bits);
    float f;
    std::memcpy(&f, &b, sizeof f);
    // Infinities and NaNs have no JSON number form to read back.
    if (!std::isfinite(f)) continue;
    const std::string text = f32_text(f);
    Reader r(text);
    float back = 0;
    ASSERT_TRUE(r.read_number(&back).ok()) << text;
    std::uint32_t back_bits;
    std::memcpy(&back_bits, &back, sizeof back);
    // Bits are compared because == would accept 0.0 for -0.0. ASSERT stops at the first mismatch
    // instead of reporting thousands.
    ASSERT_EQ(back_bits, b) << text;
  }
}

TEST(FloatText, F64TextsReadBackThroughTheReaderForSampledBits) {
  std::uint64_t state = 0x243F6A8885A308D3ull;  // fixed seed: failures reproduce
  for (int i = 0; i < 100000; ++i) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    // The shifts and wrapping multiplications spread the regular steps of state over the whole
    // word, so sign, exponent and fraction all vary between samples.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    double d;
    std::memcpy(&d, &z, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = f64_text(d);
    Reader r(text);
    auto n = r.read_number();
    ASSERT_TRUE(n.ok()) << text;
    const double back = n->as_f64();
    std::uint64_t back_bits;
    std::memcpy(&back_bits, &back, sizeof back);
    ASSERT_EQ(back_bits, z) << text;
  }
}

TEST(FloatText, PlainDescriptionForm) {
  EXPECT_EQ(f64_plain_text(300.0), "300.0");
  // The shortest digits that identify the double are padded with zeros, so the text differs from
  // the exact value ...551616.
  EXPECT_EQ(f64_plain_text(18446744073709551616.0), "18446744073709552000.0");
  EXPECT_EQ(f64_plain_text(1.5), "1.5");
  EXPECT_EQ(f64_plain_text(1e-7), "0.0000001");
  EXPECT_EQ(f64_plain_text(-0.0), "-0.0");
  EXPECT_EQ(f64_plain_text(1e21), "1000000000000000000000.0");
  EXPECT_EQ(f64_plain_text(std::numeric_limits<double>::infinity()), "inf");
}

TEST(NumberTest, DescriptionsAndConversions) {
  EXPECT_EQ(describe_number(Number::from_u64(5)), "integer `5`");
  EXPECT_EQ(describe_number(Number::from_i64(-1)), "integer `-1`");
  EXPECT_EQ(describe_number(Number::from_f64(512.0)), "floating point `512.0`");
  EXPECT_EQ(describe_number(Number::from_f64(-0.0)), "floating point `-0.0`");

  EXPECT_EQ(Number::from_i64(7), Number::from_u64(7));  // non-negative i64 is canonical U64
  // Above INT64_MAX the conversion gives nullopt rather than wrapping to a negative number.
  EXPECT_EQ(Number::from_u64(UINT64_MAX).as_i64(), std::nullopt);
  EXPECT_EQ(Number::from_i64(INT64_MIN).as_i64(), INT64_MIN);
  EXPECT_EQ(Number::from_i64(-3).as_u64(), std::nullopt);
  EXPECT_EQ(Number::from_f64(2.0).as_u64(), std::nullopt);  // floats never pass as integers
  EXPECT_NE(Number::from_f64(2.0), Number::from_u64(2));
}

}  // namespace
}  // namespace morvane::common::json
