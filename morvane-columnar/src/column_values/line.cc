/*
 * Fits the fixed-point line that the linear codecs subtract from rows, and moves it to and from
 * bytes. Training takes its rate from the two end values alone, then tries each row to find the
 * intercept. The order of the two vints in serialize, deserialize and num_bytes must stay in step.
 */
#include "morvane-columnar/src/column_values/line.h"

#include "morvane-common/fatal.h"
#include "morvane-common/vint.h"

namespace morvane::columnar {

namespace vint = common::vint;

namespace {
constexpr uint64_t kHalf = uint64_t{1} << 63;
}  // namespace

Line Line::train(std::span<const uint64_t> ys) {
  KEL_ASSERT(!ys.empty());
  const size_t n = ys.size();
  // One row gives no rate, and n - 1 would be a zero divisor below; with the zero line the
  // residual is the value itself.
  if (n == 1) return Line{};
  const uint64_t first = ys.front();
  const uint64_t last = ys.back();
  const uint64_t dy = last - first;
  const bool rising = dy <= kHalf;
  const uint64_t a = rising ? dy : first - last;
  Line line;
  // Below 2^32 the shift by 32 loses no bits. For 10, 8, 6, a is 4 and s is 2 x 2^32; its
  // complement evaluates to 0, -3, -5, the candidates are 10, 11, 11, and intercept 10 leaves
  // residuals 0, 1, 1.
  if (a < (uint64_t{1} << 32)) {
    const uint64_t s = (a << 32) / (n - 1);
    line.slope = rising ? s : ~s;
  }
  // Every candidate intercept is a row's value minus the line through 0; pick the one that makes
  // every residual non-negative: the smallest after shifting the origin just below y_0.
  const uint64_t shift = first - 0xFFFF'FFFFull;
  uint64_t best = 0;
  uint64_t best_key = ~uint64_t{0};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t c = ys[i] - line.eval(static_cast<uint32_t>(i));
    const uint64_t key = c - shift;
    if (i == 0 || key < best_key) {
      best_key = key;
      best = c;
    }
  }
  line.intercept = best;
  return line;
}

void Line::serialize(std::vector<uint8_t>& out) const {
  vint::append_u64(slope, out);
  vint::append_u64(intercept, out);
}

size_t Line::num_bytes() const { return vint::len_u64(slope) + vint::len_u64(intercept); }

common::Result<Line, IoErrorPtr> Line::deserialize(std::span<const uint8_t>& data) {
  std::span<const uint8_t> rest = data;
  Line line;
  line.slope = KEL_TRY(vint::read_u64_checked(rest));
  line.intercept = KEL_TRY(vint::read_u64_checked(rest));
  // The caller's span moves only once both vints were read, so a failed read leaves it in place.
  data = rest;
  return line;
}

}  // namespace morvane::columnar
