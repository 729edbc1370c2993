// The error of reading a stored document value back. Its display is embedded by EngineError in
// "Deserialize error: {}".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "morvane-common/io_error.h"

namespace morvane {

// The kinds of document values, by their stored codes.
enum class ValueType : uint8_t {
  Null = 0,
  String = 1,
  U64 = 2,
  I64 = 3,
  F64 = 4,
  DateTime = 5,
  Facet = 6,
  Bytes = 7,
  IpAddr = 8,
  Bool = 9,
  PreTokStr = 10,
  Array = 11,
  Object = 12,
  JSONObject = 13,
};

// "Null", "String", ..., "JSONObject".
std::string_view value_type_name(ValueType t);

class DeserializeError {
 public:
  struct UnsupportedType { ValueType type; };
  struct TypeMismatch { ValueType expected; ValueType actual; };
  struct CorruptedValue { common::IoErrorPtr io_error; };
  struct Custom { std::string text; };
  using Variant = std::variant<UnsupportedType, TypeMismatch, CorruptedValue, Custom>;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  DeserializeError(T&& v) : v_(std::forward<T>(v)) {}
  const Variant& variant() const { return v_; }

  // "Unsupported Type: U64 cannot be deserialized from the given visitor",
  // "Type Mismatch: Expected U64 but found String", "The value could not be read: {io display}",
  // or the custom text.
  std::string display() const;
  std::string debug() const;

 private:
  Variant v_;
};

}  // namespace morvane
