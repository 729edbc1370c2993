// Writing JSON: a streaming writer that appends to a caller's string, so writing a record costs
// no allocation beyond the output text, and the writing of a whole Value.
//
// Layouts:
//   Compact  no whitespace at all: {"a":1,"b":[true,null]}
//   Pretty   every member or element on its own line, two spaces per nesting level, ": " after
//            a key, empty containers as [] and {}:
//              {
//                "a": 1,
//                "b": [
//                  true
//                ]
//              }
//            No line feed is written after the top-level value; files that end with one add it.
// Strings: the quotation mark and the backslash get a backslash; U+0008, U+0009, U+000A, U+000C
// and U+000D are written \b \t \n \f \r; every other byte below 0x20 as \u00 and two lower-case
// hex digits; everything else (the solidus, U+007F, all non-ASCII) as its UTF-8 bytes.
// Integers in plain decimal; floats in the forms of number.h (shortest text of their own width).
//
// What has no JSON form (a non-finite float under NonFinite::Error, a string that is not UTF-8,
// nesting past kMaxWriteDepth) makes the writer fail: it keeps the first error, which status()
// returns, and ignores every later call; the text written up to then is not a valid document. Under NonFinite::Null a non-finite
// float is written as null.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvane-common/json/error.h"
#include "morvane-common/json/number.h"
#include "morvane-common/json/value.h"
#include "morvane-common/result.h"

namespace morvane::common::json {

enum class Style : unsigned char { Compact, Pretty };
enum class NonFinite : unsigned char { Null, Error };

struct WriterOptions {
  Style style = Style::Compact;
  NonFinite non_finite = NonFinite::Null;
};

inline constexpr std::size_t kMaxWriteDepth = 256;

class Writer {
 public:
  explicit Writer(std::string& out, WriterOptions options = {}) : out_(out), options_(options) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The key of the next member; the member's value follows with one of the value calls.
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool b);
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  Writer& f32(float v);
  Writer& f64(double v);
  Writer& number(const Number& n);
  Writer& string(std::string_view s);
  Writer& optional_string(const std::optional<std::string>& s);
  Writer& value(const Value& v);

  bool ok() const { return !error_.has_value(); }
  // The first error, or success.
  Status<Error> status() const;

 private:
  void before_value();
  // An object or array: the opening bracket and a fresh member count / the closing bracket.
  Writer& open(char bracket);
  Writer& close(char bracket);
  void newline_indent(std::size_t depth);
  void fail(std::string message);

  std::string& out_;
  WriterOptions options_;
  std::size_t depth_ = 0;
  bool after_key_ = false;
  std::array<bool, kMaxWriteDepth> has_members_{};
  std::optional<Error> error_;
};

// Appends the JSON string form of `s` (quotes included), without checking UTF-8.
void append_escaped(std::string& out, std::string_view s);

// The text of a whole value; objects come out in the byte order of their keys.
Result<std::string, Error> to_text(const Value& v, WriterOptions options = {});

}  // namespace morvane::common::json
