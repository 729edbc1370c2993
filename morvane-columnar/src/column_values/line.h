// Line: the integer line the linear codecs lay through rows, and its fitting.
//
// `slope` is a rate with 32 fraction bits; a falling line stores the bitwise complement of its
// rate. eval(x) = intercept + s (mod 2^64), where s is the upper 32 bits of x * slope (mod 2^64)
// read as a signed 32-bit number and sign-extended. Serialised as two common vints: slope, then
// intercept.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "morvane-columnar/src/errors.h"
#include "morvane-common/result.h"

namespace morvane::columnar {

struct Line {
  uint64_t slope = 0;
  uint64_t intercept = 0;

  uint64_t eval(uint32_t x) const {
    const uint64_t p = uint64_t{x} * slope;
    const int64_t s = static_cast<int32_t>(static_cast<uint32_t>(p >> 32));
    return intercept + static_cast<uint64_t>(s);
  }

  // Fits a line through y_0 .. y_(n-1) (n >= 1) such that no residual y_i - eval(i) (mod 2^64) is
  // negative or wraps: the rate comes from the first and last value (0 when they are 2^32 or more
  // apart), and the intercept is the row candidate y_i - eval_0(i) closest above y_0 - (2^32 - 1).
  static Line train(std::span<const uint64_t> ys);

  void serialize(std::vector<uint8_t>& out) const;
  size_t num_bytes() const;
  static common::Result<Line, IoErrorPtr> deserialize(std::span<const uint8_t>& data);

  bool operator==(const Line&) const = default;
};

}  // namespace morvane::columnar
