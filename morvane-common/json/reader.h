// Reading JSON: a pull reader over text (`Reader`) and over an already parsed value
// (`ValueSource`), both behind one cursor interface (`Source`) that the typed helpers of record.h
// use, so one record reader serves text and values alike.
//
// The text reader is strict (RFC 8259): UTF-8 is validated inside strings, escapes and surrogate
// pairs are checked, no trailing commas, no comments, and only the four whitespace bytes (space,
// tab, line feed, carriage return) between tokens. Numbers get their integer class (number.h); a
// number too large for a double fails with "number out of range". Arrays and objects nested deeper
// than the limit (127 by default) fail with "recursion limit exceeded". Error positions are
// described in error.h.
//
// Cursor protocol (misuse is a programming error):
//   value     := peek? then exactly one of read_null / read_bool / read_number / read_string /
//                skip_value / read_value / array / object
//   array     := begin_array, then while next_element() is true: one value
//   object    := begin_object, then while next_key() gives a key: one value
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/json/error.h"
#include "morvane-common/json/value.h"
#include "morvane-common/result.h"

namespace morvane::common::json {

template <class T>
using JsonResult = Result<T, Error>;
using JsonStatus = Status<Error>;

class Source {
 public:
  virtual ~Source() = default;

  // The kind of the next value without consuming it. Text: "EOF while parsing a value" at the end,
  // "expected value" on any byte that cannot start a value.
  virtual JsonResult<Kind> peek() = 0;
  virtual JsonStatus read_null() = 0;
  virtual JsonResult<bool> read_bool() = 0;
  // `as_f32`, when given, receives the number rounded straight from its decimal text to the nearest
  // float (infinite beyond the float range), avoiding a second rounding through double.
  virtual JsonResult<Number> read_number(float* as_f32 = nullptr) = 0;
  // The string's text; the view stays valid until the next call on this source.
  virtual JsonResult<std::string_view> read_string() = 0;
  virtual JsonStatus begin_array() = 0;
  // True when another element follows (read it next); false once the array is closed.
  virtual JsonResult<bool> next_element() = 0;
  virtual JsonStatus begin_object() = 0;
  // The next key (view valid until the next call), or nullopt once the object is closed.
  virtual JsonResult<std::optional<std::string_view>> next_key() = 0;
  // Consumes the next value whole; text must still be well-formed.
  virtual JsonStatus skip_value() = 0;
  virtual JsonResult<Value> read_value() = 0;

  // An error with this message at the current position (Category::Data).
  virtual Error error(std::string message) const = 0;
  // The error for an array record that has an element after its last field (`fields` of them);
  // called with that element unread. The text depends on the source (see ReaderOptions).
  virtual Error surplus_elements(std::size_t fields) = 0;
};

// How an array record with more elements than fields is refused by a text reader.
enum class SurplusStyle : unsigned char {
  TrailingCharacters,  // "trailing characters" at the surplus element (reading stored text)
  ElementsInSequence,  // "invalid length {given}, expected {fields} elements in sequence"
};

struct ReaderOptions {
  // Arrays and objects nested deeper than this (the outermost counts as 1) are refused with
  // "recursion limit exceeded". At most kMaxDepthLimit.
  std::size_t max_depth = 127;
  SurplusStyle surplus = SurplusStyle::TrailingCharacters;
};

inline constexpr std::size_t kMaxDepthLimit = 256;

class Reader final : public Source {
 public:
  explicit Reader(std::string_view text, ReaderOptions options = {});

  JsonResult<Kind> peek() override;
  JsonStatus read_null() override;
  JsonResult<bool> read_bool() override;
  JsonResult<Number> read_number(float* as_f32 = nullptr) override;
  JsonResult<std::string_view> read_string() override;
  JsonStatus begin_array() override;
  JsonResult<bool> next_element() override;
  JsonStatus begin_object() override;
  JsonResult<std::optional<std::string_view>> next_key() override;
  JsonStatus skip_value() override;
  JsonResult<Value> read_value() override;
  Error error(std::string message) const override;
  Error surplus_elements(std::size_t fields) override;

  // Consumes the next value and returns its exact text (leading whitespace excluded), so that a
  // reader can set a value aside and read it later with another Reader over that text.
  JsonResult<std::string_view> raw_value();
  // After the top-level value: only whitespace may follow, else "trailing characters".
  JsonStatus finish();

  // Bytes consumed so far.
  std::size_t offset() const { return pos_; }

 private:
  enum class Container : unsigned char { Array, Object };

  Error error_at(std::size_t offset, std::string message, Category category) const;
  // Error covering the byte at the cursor (the byte that was looked at and refused).
  Error peek_error(std::string message, Category category = Category::Syntax) const;
  Error eof_error(std::string_view what) const;
  void skip_whitespace();
  JsonStatus expect_literal(std::string_view word);
  JsonStatus enter(Container c);
  JsonResult<std::string_view> parse_string(bool want_text);
  JsonStatus parse_hex_escape(unsigned* out);
  JsonResult<Number> parse_number(float* as_f32);
  JsonResult<Value> read_value_at_depth();

  std::string_view text_;
  std::size_t pos_ = 0;
  ReaderOptions options_;
  std::vector<Container> stack_;
  bool first_ = false;  // no member read yet in the innermost container
  std::string scratch_;
};

// A Source over a parsed value: errors carry no position; object members come in ascending byte
// order of their keys; an array record with surplus elements fails with
// "invalid length {array length}, expected fewer elements in array".
class ValueSource final : public Source {
 public:
  explicit ValueSource(const Value& root);

  JsonResult<Kind> peek() override;
  JsonStatus read_null() override;
  JsonResult<bool> read_bool() override;
  JsonResult<Number> read_number(float* as_f32 = nullptr) override;
  JsonResult<std::string_view> read_string() override;
  JsonStatus begin_array() override;
  JsonResult<bool> next_element() override;
  JsonStatus begin_object() override;
  JsonResult<std::optional<std::string_view>> next_key() override;
  JsonStatus skip_value() override;
  JsonResult<Value> read_value() override;
  Error error(std::string message) const override;
  Error surplus_elements(std::size_t fields) override;

 private:
  struct Frame {
    const Value* container;
    std::size_t index;
  };
  const Value& take();
  std::vector<Frame> stack_;
  const Value* pending_;
};

// Parses a whole text into a Value (whitespace around it allowed, nothing else).
JsonResult<Value> parse(std::string_view text, ReaderOptions options = {});

}  // namespace morvane::common::json
