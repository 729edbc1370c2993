// Errors of aggregation requests. The engine runs no aggregations, so nothing produces these; the
// record exists so that EngineError keeps its full, fixed set of variants and texts.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "morvane-common/byte_count.h"

namespace morvane {

class DateHistogramParseError {
 public:
  struct UnitNotRecognized { std::string text; };
  struct NumberMissing { std::string text; };
  struct UnitMissing { std::string text; };
  struct InvalidOffset { std::string text; };
  struct OutOfBounds { std::string text; };
  using Variant = std::variant<UnitNotRecognized, NumberMissing, UnitMissing, InvalidOffset, OutOfBounds>;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  DateHistogramParseError(T&& v) : v_(std::forward<T>(v)) {}
  const Variant& variant() const { return v_; }
  // `UnitNotRecognized("x")`.
  std::string debug() const;

 private:
  Variant v_;
};

class AggregationError {
 public:
  struct InternalError { std::string text; };
  struct InvalidRequest { std::string text; };
  struct MemoryExceeded { common::ByteCount limit; common::ByteCount current; };
  struct BucketLimitExceeded { uint32_t limit; uint32_t current; };
  using Variant =
      std::variant<InternalError, InvalidRequest, DateHistogramParseError, MemoryExceeded, BucketLimitExceeded>;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  AggregationError(T&& v) : v_(std::forward<T>(v)) {}
  const Variant& variant() const { return v_; }

  std::string display() const;
  std::string debug() const;

 private:
  Variant v_;
};

}  // namespace morvane
