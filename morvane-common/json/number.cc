/*
 * Keeps a JSON number in one of three classes and turns floating-point values into decimal text.
 * Both text layouts start from the same Decimal, which shortest_decimal takes apart from the
 * scientific output of std::to_chars, and differ in whether an exponent may appear. Callers must
 * rule out non-finite values before that step.
 */
#include "morvane-common/json/number.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"

namespace morvane::common::json {

Number Number::from_u64(std::uint64_t v) {
  Number n;
  n.class_ = NumberClass::U64;
  n.u_ = v;
  return n;
}

Number Number::from_i64(std::int64_t v) {
  if (v >= 0) return from_u64(static_cast<std::uint64_t>(v));
  Number n;
  n.class_ = NumberClass::I64;
  n.i_ = v;
  return n;
}

Number Number::from_f64(double v) {
  Number n;
  n.class_ = NumberClass::F64;
  n.f_ = v;
  return n;
}

std::optional<std::uint64_t> Number::as_u64() const {
  if (class_ == NumberClass::U64) return u_;
  return std::nullopt;
}

std::optional<std::int64_t> Number::as_i64() const {
  if (class_ == NumberClass::I64) return i_;
  // I64 holds only negatives, so non-negative values arrive here as U64; 9223372036854775807
  // converts and 9223372036854775808 gives nothing.
  if (class_ == NumberClass::U64 && u_ <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(u_);
  }
  return std::nullopt;
}

double Number::as_f64() const {
  switch (class_) {
    case NumberClass::U64: return static_cast<double>(u_);
    case NumberClass::I64: return static_cast<double>(i_);
    case NumberClass::F64: return f_;
  }
  return f_;
}

bool Number::operator==(const Number& other) const {
  // The integer 1 and the float 1.0 are therefore unequal.
  if (class_ != other.class_) return false;
  switch (class_) {
    case NumberClass::U64: return u_ == other.u_;
    case NumberClass::I64: return i_ == other.i_;
    case NumberClass::F64: return f_ == other.f_;
  }
  return false;
}

namespace {

// The shortest round-trip digits of a finite float: value = 0.DIGITS * 10^point, sign apart.
// `digits` holds no leading or trailing zero except for the value zero ("0", point 1).
struct Decimal {
  bool negative = false;
  char digits[32];
  int length = 0;
  int point = 0;  // position of the decimal point relative to the first digit
};

// A template because the shortest digits depend on the width: 0.1f yields the single digit 1,
// where the same value widened to double needs many more. 12.5 prints as 1.25e+01, giving digits
// 125 and point 2.
template <class F>
Decimal shortest_decimal(F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  KEL_ASSERT(r.ec == std::errc());
  Decimal d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  // Form: D[.DDD]e(+|-)XX
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.length++] = *p;
  }
  int exp = 0;
  // std::from_chars accepts a minus sign but no plus, so a plus has to be stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  d.point = exp + 1;
  while (d.length > 1 && d.digits[d.length - 1] == '0') --d.length;
  return d;
}

// With digits 125 and point 2, k is -1 and the second branch writes 12.5. 1e15 has point 16 and
// stays plain, 1e16 has point 17 and gets an exponent. At the small end 0.00001 has point -4 and
// stays plain, while 0.000001 has point -5 and becomes 1e-6.
void append_writer_form(std::string& out, const Decimal& d) {
  if (d.negative) out += '-';
  const std::string_view digits(d.digits, static_cast<size_t>(d.length));
  const int n = d.length;
  const int kk = d.point;       // digits before the decimal point
  const int k = kk - n;         // power of ten applied to the integer digits
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    format_append(out, "{}", kk - 1);
  }
}

}  // namespace

void append_f64(std::string& out, double v) {
  KEL_ASSERT(std::isfinite(v));
  append_writer_form(out, shortest_decimal(v));
}

void append_f32(std::string& out, float v) {
  KEL_ASSERT(std::isfinite(v));
  append_writer_form(out, shortest_decimal(v));
}

std::string f64_plain_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The returns above must come first, since shortest_decimal can only take apart finite output.
  // 1e-7 has point -6, so six zeros follow the "0." below.
  const Decimal d = shortest_decimal(v);
  std::string out;
  if (d.negative) out += '-';
  const std::string_view digits(d.digits, static_cast<size_t>(d.length));
  const int n = d.length;
  const int kk = d.point;
  if (kk >= n) {
    out += digits;
    out.append(static_cast<size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  }
  return out;
}

std::string describe_number(const Number& n) {
  switch (n.number_class()) {
    case NumberClass::U64: return format("integer `{}`", n.u64_value());
    case NumberClass::I64: return format("integer `{}`", n.i64_value());
    // A whole float keeps its ".0" here, so `5.0` cannot be mistaken for the integer `5`.
    case NumberClass::F64: return format("floating point `{}`", f64_plain_text(n.f64_value()));
  }
  return {};
}

}  // namespace morvane::common::json
