/*
 * Words the error of reading a stored value back, once for users and once for debugging. Both
 * texts come from a visit over the variant with one lambda for each alternative, so a new
 * alternative does not compile until both handle it. They share one table for the type names.
 */
#include "morvane/src/error/deserialize_error.h"

#include "morvane-common/fmt.h"
#include "morvane-common/overloaded.h"

namespace morvane {

using common::debug_str;
using common::format;
using common::Overloaded;

std::string_view value_type_name(ValueType t) {
  // The position is the stored code, so the order must follow ValueType: code 5 gives "DateTime".
  static constexpr std::string_view kNames[] = {"Null",  "String", "U64",    "I64",       "F64",
                                                "DateTime", "Facet", "Bytes", "IpAddr", "Bool",
                                                "PreTokStr", "Array", "Object", "JSONObject"};
  const auto i = static_cast<size_t>(t);
  // The enum can hold any byte; 14 and above give "Unknown" instead of a read past the table.
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

std::string DeserializeError::display() const {
  return std::visit(
      Overloaded{
          [](const UnsupportedType& e) {
            return format("Unsupported Type: {} cannot be deserialized from the given visitor",
                          value_type_name(e.type));
          },
          [](const TypeMismatch& e) {
            return format("Type Mismatch: Expected {} but found {}", value_type_name(e.expected),
                          value_type_name(e.actual));
          },
          [](const CorruptedValue& e) {
            // A null handle leaves nothing after the colon, whereas debug() writes None.
            return format("The value could not be read: {}", e.io_error ? e.io_error->display() : "");
          },
          [](const Custom& e) { return e.text; },
      },
      v_);
}

std::string DeserializeError::debug() const {
  return std::visit(
      Overloaded{
          [](const UnsupportedType& e) { return format("UnsupportedType({})", value_type_name(e.type)); },
          [](const TypeMismatch& e) {
            return format("TypeMismatch { expected: {}, actual: {} }", value_type_name(e.expected),
                          value_type_name(e.actual));
          },
          [](const CorruptedValue& e) {
            return format("CorruptedValue({})", e.io_error ? e.io_error->debug() : "None");
          },
          [](const Custom& e) { return format("Custom({})", debug_str(e.text)); },
      },
      v_);
}

}  // namespace morvane
