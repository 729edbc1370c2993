/*
 * Turns aggregation errors into text by visiting the variant each one holds. display() builds a
 * sentence for a reader, while debug() spells out the alternative's name and its fields. A date
 * histogram error has only the debug form, so both texts of the enclosing error embed it.
 */
#include "morvane/src/error/aggregation_error.h"

#include "morvane-common/fmt.h"
#include "morvane-common/overloaded.h"

namespace morvane {

using common::debug_str;
using common::format;
using common::Overloaded;

namespace {
std::string byte_count_debug(common::ByteCount c) { return format("ByteCount({})", c.get_bytes()); }
}  // namespace

std::string DateHistogramParseError::debug() const {
  // Indexed by v_.index(), so the order must match the alternatives of Variant: index 1 is
  // NumberMissing in both. An alternative added there without a name here would shift names or
  // read past the array.
  static constexpr const char* kNames[] = {"UnitNotRecognized", "NumberMissing", "UnitMissing",
                                           "InvalidOffset", "OutOfBounds"};
  // Works for each alternative because all have a text member; the explicit return type avoids a
  // copy.
  const std::string& text = std::visit([](const auto& v) -> const std::string& { return v.text; }, v_);
  return format("{}({})", kNames[v_.index()], debug_str(text));
}

std::string AggregationError::display() const {
  return std::visit(
      Overloaded{
          [](const InternalError& e) { return format("InternalError: {}", debug_str(e.text)); },
          [](const InvalidRequest& e) { return format("InvalidRequest: {}", debug_str(e.text)); },
          [](const DateHistogramParseError& e) { return format("Date histogram parse error: {}", e.debug()); },
          [](const MemoryExceeded& e) {
            return format("Aborting aggregation because memory limit was exceeded. Limit: {}, Current: {}",
                          e.limit, e.current);
          },
          [](const BucketLimitExceeded& e) {
            return format("Aborting aggregation because bucket limit was exceeded. Limit: {}, Current: {}",
                          e.limit, e.current);
          },
      },
      v_);
}

std::string AggregationError::debug() const {
  return std::visit(
      Overloaded{
          [](const InternalError& e) { return format("InternalError({})", debug_str(e.text)); },
          [](const InvalidRequest& e) { return format("InvalidRequest({})", debug_str(e.text)); },
          [](const DateHistogramParseError& e) { return format("DateHistogramParseError({})", e.debug()); },
          [](const MemoryExceeded& e) {
            // A limit of 1024 bytes prints as ByteCount(1024) here, whereas display() hands the
            // ByteCount itself to format.
            return format("MemoryExceeded { limit: {}, current: {} }", byte_count_debug(e.limit),
                          byte_count_debug(e.current));
          },
          [](const BucketLimitExceeded& e) {
            return format("BucketLimitExceeded { limit: {}, current: {} }", e.limit, e.current);
          },
      },
      v_);
}

}  // namespace morvane
