/*
 * Gathers minimum, maximum, common divisor and row count, and converts them to and from the header
 * of a column. The builder finds the divisor incrementally, using ExactDivider to avoid a full gcd
 * for values that already fit.
 */
#include "morvane-columnar/src/column_values/stats.h"

#include <numeric>

#include "morvane-common/vint.h"

namespace morvane::columnar {

namespace vint = common::vint;

void ColumnValueStats::serialize(std::vector<uint8_t>& out) const {
  vint::append_u64(min_value, out);
  vint::append_u64(gcd, out);
  vint::append_u64(amplitude(), out);
  vint::append_u64(num_rows, out);
}

size_t ColumnValueStats::num_bytes() const {
  return vint::len_u64(min_value) + vint::len_u64(gcd) + vint::len_u64(amplitude()) + vint::len_u64(num_rows);
}

common::Result<ColumnValueStats, IoErrorPtr> ColumnValueStats::deserialize(std::span<const uint8_t>& data) {
  std::span<const uint8_t> rest = data;
  ColumnValueStats s;
  s.min_value = KEL_TRY(vint::read_u64_checked(rest));
  s.gcd = KEL_TRY(vint::read_u64_checked(rest));
  if (s.gcd == 0) return common::err(invalid_data("GCD of 0 is forbidden"));
  const uint64_t amplitude = KEL_TRY(vint::read_u64_checked(rest));
  // The inverse of amplitude(): minimum 10, gcd 10 and amplitude 2 give back 30.
  s.max_value = s.min_value + s.gcd * amplitude;
  s.num_rows = static_cast<uint32_t>(KEL_TRY(vint::read_u64_checked(rest)));
  data = rest;
  return s;
}

// For d = 12 the shift is 2, the odd part 3 and limit_ 0x5555555555555555. 36 passes the mask, and
// 9 times the inverse is 3, within the limit; for 20, 5 times the inverse is 0x5555555555555557,
// above it, so 12 does not divide 20.
ExactDivider::ExactDivider(uint64_t d) {
  KEL_ASSERT(d > 0);
  shift_ = static_cast<uint32_t>(__builtin_ctzll(d));
  low_mask_ = (uint64_t{1} << shift_) - 1;
  const uint64_t odd = d >> shift_;
  // Newton's iteration for the inverse modulo 2^64: each step doubles the correct low bits,
  // starting from 3 bits (odd * odd == 1 mod 8).
  uint64_t inv = odd;
  // Five steps take the 3 correct bits to 6, 12, 24, 48 and 96, which covers 64; four would not.
  for (int i = 0; i < 5; ++i) inv *= 2 - odd * inv;
  inverse_ = inv;
  limit_ = ~uint64_t{0} / odd;
}

void ColumnValueStatsBuilder::update_gcd(uint64_t v) {
  const uint64_t d = v >= first_ ? v - first_ : first_ - v;
  // A repeat of the first value tells nothing, and a divisor of 1 can shrink no further.
  if (d == 0 || divisor_ == 1) return;
  if (divisor_ == 0) {
    divisor_ = d;
    test_ = ExactDivider(d);
    return;
  }
  if (test_.divides(d)) return;
  // After 10 and 30 the divisor is 20; 25 differs from 10 by 15, so it becomes gcd(20, 15) = 5.
  divisor_ = std::gcd(divisor_, d);
  test_ = ExactDivider(divisor_);
}

ColumnValueStats ColumnValueStatsBuilder::build() const {
  ColumnValueStats s;
  if (num_rows_ > 0) {
    s.min_value = min_;
    s.max_value = max_;
  }
  // Amplitude divides by the gcd and deserialize refuses 0, so empty and constant columns get 1.
  s.gcd = divisor_ == 0 ? 1 : divisor_;
  s.num_rows = static_cast<uint32_t>(num_rows_);
  return s;
}

}  // namespace morvane::columnar
