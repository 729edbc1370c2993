// JSON numbers with their integer class, and the decimal texts of floats.
//
// A number read from text falls in exactly one class:
//   U64  an integer without fraction or exponent from 0 to 18446744073709551615;
//   I64  a negative integer without fraction or exponent down to -9223372036854775808;
//   F64  every other number: any fraction or exponent, an integer beyond both ranges, and "-0"
//        (negative zero), held as the nearest double.
// Integers keep their exact value; an integer class is never widened to F64 behind the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morvane::common::json {

enum class NumberClass : unsigned char { U64, I64, F64 };

class Number {
 public:
  Number() = default;
  static Number from_u64(std::uint64_t v);
  // A non-negative value becomes the U64 class, so equal integers compare equal.
  static Number from_i64(std::int64_t v);
  static Number from_f64(double v);

  NumberClass number_class() const { return class_; }
  bool is_integer() const { return class_ != NumberClass::F64; }

  // The value if it fits the type exactly (an F64 never converts to an integer).
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // The value as a double (integers rounded to the nearest double).
  double as_f64() const;

  // Raw accessors of the class's own member.
  std::uint64_t u64_value() const { return u_; }
  std::int64_t i64_value() const { return i_; }
  double f64_value() const { return f_; }

  // Same class and same value (F64 compares with ==, so 0.0 equals -0.0).
  bool operator==(const Number& other) const;

 private:
  NumberClass class_ = NumberClass::U64;
  std::uint64_t u_ = 0;
  std::int64_t i_ = 0;
  double f_ = 0;
};

// Writer text of a finite float: the shortest decimal digits that read back as the same value of
// that width, laid out as
//   plain with ".0" when whole and below 10^16:   1.0, 0.0, -0.0, 300.0, 16777216.0
//   plain with a fraction when 1e-5 <= |v|:       0.42, 12.5, 0.00001
//   otherwise an exponent, no "+" and no padding:  1e-7, 3.4028235e38, 1.8446744073709552e19
// Non-finite values have no JSON form: the caller decides (KEL_ASSERT here).
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

// Plain decimal text of a double (shortest digits, never an exponent, a whole value with ".0"),
// as used in the descriptions of error texts: 300.0, 0.5, 18446744073709552000.0.
// Non-finite values give "inf", "-inf" or "NaN".
std::string f64_plain_text(double v);

// Describes a number the way error texts show a value found: "integer `5`", "integer `-1`",
// "floating point `1.5`".
std::string describe_number(const Number& n);

}  // namespace morvane::common::json
