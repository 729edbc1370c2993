/*
 * Reads JSON through two sources with like-named calls: Reader pulls values straight out of a
 * text, ValueSource walks a tree that is already parsed. A caller opens a container, asks for the
 * next element or key, reads or skips exactly one value, and repeats until told that the container
 * has ended. Reader's state is a byte position, a stack of open containers and a flag for whether
 * a comma is due; ValueSource keeps a stack of frames and one pending value. Failures come back as
 * Error values, while calls made out of order trip assertions in several places. The parse
 * function at the end ties together reading one value and checking that nothing follows it.
 */
#include "morvane-common/json/reader.h"

#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"
#include "morvane-common/json/record.h"
#include "morvane-common/utf8.h"

namespace morvane::common::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number literal that the double parser called out of range is too large (rather than
// too small): its decimal magnitude (digits before the point of its first significant digit, plus
// the exponent) is positive.
bool literal_overflows(std::string_view lit) {
  std::size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  // Traces: 1e400 has one integer digit, so 1 + 400 is positive and the literal is too large.
  // 0.001e-400 has two zeros after the point, so -2 - 400 is negative and it is too small.
  long long magnitude = 0;
  bool seen_significant = false;
  bool after_point = false;
  long long int_digits = 0, leading_frac_zeros = 0;
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    const char c = lit[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!after_point) {
      // Leading zeros carry no magnitude, but zeros after the first significant digit do: 100
      // counts three digits and 0.5 counts none.
      if (seen_significant || c != '0') {
        seen_significant = true;
        ++int_digits;
      }
    } else if (!seen_significant) {
      if (c == '0') {
        ++leading_frac_zeros;
      } else {
        seen_significant = true;
      }
    }
  }
  if (!seen_significant) return false;  // zero never overflows
  long long exp = 0;
  if (i < lit.size()) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      // Digits past this bound are dropped, which keeps exp at or below 9999999999 however long
      // the exponent is, so the arithmetic cannot overflow.
      if (exp < 1000000000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  magnitude = (int_digits > 0 ? int_digits : -leading_frac_zeros) + exp;
  return magnitude > 0;
}

// The float nearest to `d`, as an IEEE conversion rounds: a double just above FLT_MAX but below
// the midpoint between FLT_MAX and 2^128 (FLT_MAX + half its ulp) still rounds to FLT_MAX; from the
// midpoint on (a tie goes to the even side, which is infinity) the result is infinite. Written out
// because converting a double beyond the float range is undefined behaviour in C++.
float to_f32_nearest(double d) {
  constexpr double kOverflow = 0x1.ffffffp127;  // 2^128 - 2^103
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  // Values between FLT_MAX and the midpoint are clamped here, so the cast at the end only sees
  // doubles within the float range.
  if (d > static_cast<double>(FLT_MAX)) return FLT_MAX;
  if (d < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
  return static_cast<float>(d);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader

Reader::Reader(std::string_view text, ReaderOptions options) : text_(text), options_(options) {
  // Depth 0 would refuse even the outermost container, because enter compares the stack size with
  // this limit before pushing.
  KEL_ASSERT(options_.max_depth >= 1 && options_.max_depth <= kMaxDepthLimit);
}

Error Reader::error_at(std::size_t offset, std::string message, Category category) const {
  if (offset > text_.size()) offset = text_.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error{std::move(message), line, offset - line_start, category};
}

// Blames the byte at pos_, which has not been consumed yet, hence the one added. eof_error and
// error pass pos_ unchanged and so name the last byte consumed.
Error Reader::peek_error(std::string message, Category category) const {
  return error_at(pos_ + 1, std::move(message), category);
}

Error Reader::eof_error(std::string_view what) const {
  return error_at(pos_, format("EOF while parsing {}", what), Category::Eof);
}

Error Reader::error(std::string message) const { return error_at(pos_, std::move(message), Category::Data); }

void Reader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
    ++pos_;
  }
}

// Consumes whitespace only and judges by the first byte, so it can be repeated freely, and a
// damaged word such as `nul` still reports Null here. The fault surfaces when the value itself is
// read.
JsonResult<Kind> Reader::peek() {
  skip_whitespace();
  if (pos_ >= text_.size()) return err(eof_error("a value"));
  switch (text_[pos_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::Number;
    default: return err(peek_error("expected value"));
  }
}

// Advances byte by byte so that the error points at the first mismatch: `nuxl` fails at column 3.
// What follows the word is not looked at; in `nullx` the x is refused by whichever call comes
// next, such as finish.
JsonStatus Reader::expect_literal(std::string_view word) {
  for (char w : word) {
    if (pos_ >= text_.size()) return err(eof_error("a value"));
    if (text_[pos_] != w) return err(peek_error("expected ident"));
    ++pos_;
  }
  return Unit{};
}

JsonStatus Reader::read_null() {
  const Kind k = KEL_TRY(peek());
  if (k != Kind::Null) return err(invalid_type(*this, "unit"));
  return expect_literal("null");
}

JsonResult<bool> Reader::read_bool() {
  const Kind k = KEL_TRY(peek());
  if (k != Kind::Bool) return err(invalid_type(*this, "a boolean"));
  if (text_[pos_] == 't') {
    KEL_TRY_STATUS(expect_literal("true"));
    return true;
  }
  KEL_TRY_STATUS(expect_literal("false"));
  return false;
}

JsonResult<Number> Reader::read_number(float* as_f32) {
  const Kind k = KEL_TRY(peek());
  if (k != Kind::Number) return err(invalid_type(*this, "a number"));
  return parse_number(as_f32);
}

// Requires pos_ on a minus sign or a digit, as peek establishes. The JSON grammar is checked by
// hand before any conversion, because std::from_chars would also take forms that JSON forbids,
// such as `01` or `1.`. Integers are then built exactly, and everything else goes through the
// double conversion.
JsonResult<Number> Reader::parse_number(float* as_f32) {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) return err(eof_error("a value"));
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone: `0`, `0.5` and `0e1` go on, `01` stops here.
    if (pos_ < n && is_digit(text_[pos_])) return err(peek_error("invalid number"));
  } else if (is_digit(text_[pos_])) {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  } else {
    return err(peek_error("invalid number"));
  }
  const std::size_t int_end = pos_;
  bool integer = true;
  if (pos_ < n && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (pos_ >= n) return err(eof_error("a value"));
    if (!is_digit(text_[pos_])) return err(peek_error("invalid number"));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return err(eof_error("a value"));
    if (!is_digit(text_[pos_])) return err(peek_error("invalid number"));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  const std::string_view literal = text_.substr(start, pos_ - start);

  std::optional<Number> result;
  if (integer) {
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (std::size_t i = start + (negative ? 1 : 0); i < int_end; ++i) {
      const unsigned d = static_cast<unsigned>(text_[i] - '0');
      // Tests before multiplying, so the product never wraps. With 1844674407370955161
      // accumulated, a next digit of 5 gives the largest 64-bit value and passes; a 6 lowers the
      // bound to 1844674407370955160 and counts as overflow.
      if (magnitude > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + d;
    }
    if (!overflow) {
      if (!negative) {
        result = Number::from_u64(magnitude);
      } else if (magnitude == 0) {
        result = Number::from_f64(-0.0);  // "-0" is no integer: it keeps its sign as a float
      } else if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        // The negation is done in unsigned arithmetic because the magnitude 9223372036854775808
        // has no positive int64_t form; wrapping and then casting gives the minimum value without
        // signed overflow.
        result = Number::from_i64(static_cast<std::int64_t>(0 - magnitude));
      }
    }
  }
  double d = 0;
  // Still empty for a fraction, an exponent, or an integer outside both ranges, such as
  // -9223372036854775809.
  if (!result) {
    auto r = std::from_chars(literal.data(), literal.data() + literal.size(), d);
    // The same code reports both extremes and leaves d unset. 1e400 becomes an error, while 1e-400
    // is accepted as zero with its sign kept.
    if (r.ec == std::errc::result_out_of_range) {
      if (literal_overflows(literal)) return err(error_at(pos_, "number out of range", Category::Syntax));
      d = negative ? -0.0 : 0.0;
    } else {
      KEL_ASSERT(r.ec == std::errc() && r.ptr == literal.data() + literal.size());
    }
    result = Number::from_f64(d);
  }
  if (as_f32 != nullptr) {
    // The literal is converted again rather than narrowing the double, so it is rounded once, not
    // twice. Only the double range can fail the call: 1e39 succeeds, returns the double and leaves
    // infinity in the float.
    float f = 0;
    auto r = std::from_chars(literal.data(), literal.data() + literal.size(), f);
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the float range: infinite when too large, else the double path gives 0 or a
      // subnormal.
      if (literal_overflows(literal)) {
        f = negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
      } else {
        f = to_f32_nearest(result->as_f64());
      }
    }
    *as_f32 = f;
  }
  return *result;
}

// Starts just past the `u` and takes exactly four digits, each shifting the value by 16: `00e9`
// gives 0xE9. The output is written only on success.
JsonStatus Reader::parse_hex_escape(unsigned* out) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return err(eof_error("a string"));
    const int h = hex_digit(text_[pos_]);
    if (h < 0) return err(peek_error("invalid escape"));
    v = v * 16 + static_cast<unsigned>(h);
    ++pos_;
  }
  *out = v;
  return Unit{};
}

// Requires pos_ on the opening quote. A string without escapes is returned as a view into the
// text; one with escapes is a view into scratch_, which the next escaped string overwrites, so
// callers must copy it before reading on. With want_text false every check still runs, but the
// returned view is of no use once an escape has been met.
JsonResult<std::string_view> Reader::parse_string(bool want_text) {
  KEL_ASSERT(text_[pos_] == '"');
  ++pos_;
  const std::size_t start = pos_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  bool escaped = false;
  while (true) {
    if (pos_ >= n) return err(eof_error("a string"));
    const unsigned char c = bytes[pos_];
    if (c == '"') {
      ++pos_;
      if (!escaped) return text_.substr(start, pos_ - 1 - start);
      return std::string_view(scratch_);
    }
    if (c == '\\') {
      // The first escape switches to building in scratch_: for `ab\n` the run `ab` is copied here,
      // and later characters are appended one at a time.
      if (!escaped) {
        escaped = true;
        scratch_.clear();
        if (want_text) scratch_.append(text_.data() + start, pos_ - start);
      }
      ++pos_;
      if (pos_ >= n) return err(eof_error("a string"));
      const char e = text_[pos_++];
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': {
          unsigned cp = 0;
          KEL_TRY_STATUS(parse_hex_escape(&cp));
          // A low surrogate is valid only as the second half of a pair, which is consumed below,
          // so meeting one first is an error.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return err(error_at(pos_, "lone trailing surrogate in hex escape", Category::Syntax));
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ >= n) return err(eof_error("a string"));
            if (text_[pos_] != '\\') {
              return err(error_at(pos_, "lone leading surrogate in hex escape", Category::Syntax));
            }
            if (pos_ + 1 >= n) return err(eof_error("a string"));
            if (text_[pos_ + 1] != 'u') {
              return err(error_at(pos_, "lone leading surrogate in hex escape", Category::Syntax));
            }
            // Steps over the backslash and the `u` just checked, leaving pos_ on the first digit
            // of the second half.
            pos_ += 2;
            unsigned low = 0;
            KEL_TRY_STATUS(parse_hex_escape(&low));
            if (low < 0xDC00 || low > 0xDFFF) {
              return err(error_at(pos_, "lone leading surrogate in hex escape", Category::Syntax));
            }
            // Each half supplies ten bits. For D83D and DE00 that is 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (want_text) utf8::append(scratch_, cp);
          continue;
        }
        default:
          // The escape letter is already consumed, so error_at with pos_ names it; peek_error
          // would name the byte after it.
          return err(error_at(pos_, "invalid escape", Category::Syntax));
      }
      if (want_text) scratch_ += simple;
      continue;
    }
    // Raw newlines and tabs are refused too; inside a string they must be written as escapes.
    if (c < 0x20) {
      return err(peek_error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    std::size_t len = 1;
    // Stepping over the whole decoded sequence keeps the loop from decoding a continuation byte on
    // its own.
    if (c >= 0x80) {
      const utf8::Decoded d = utf8::decode(bytes + pos_, n - pos_);
      if (!d.valid) return err(peek_error("invalid unicode code point"));
      len = d.len;
    }
    // Until an escape appears nothing is copied, since the result can be cut from the text.
    if (escaped && want_text) scratch_.append(text_.data() + pos_, len);
    pos_ += len;
  }
}

JsonResult<std::string_view> Reader::read_string() {
  const Kind k = KEL_TRY(peek());
  if (k != Kind::String) return err(invalid_type(*this, "a string"));
  return parse_string(true);
}

// Checked before the bracket is consumed: with a limit of 1, `[]` opens and the second bracket of
// `[[` fails. The limit also bounds the recursion of skip_value and read_value_at_depth. Setting
// first_ tells the next call that no comma is due yet.
JsonStatus Reader::enter(Container c) {
  if (stack_.size() >= options_.max_depth) return err(peek_error("recursion limit exceeded"));
  ++pos_;
  stack_.push_back(c);
  first_ = true;
  return Unit{};
}

JsonStatus Reader::begin_array() {
  const Kind k = KEL_TRY(peek());
  if (k != Kind::Array) return err(invalid_type(*this, "a sequence"));
  return enter(Container::Array);
}

JsonStatus Reader::begin_object() {
  const Kind k = KEL_TRY(peek());
  if (k != Kind::Object) return err(invalid_type(*this, "a map"));
  return enter(Container::Object);
}

// On true, pos_ stands where the next value should start, and the caller must read or skip that
// value before calling again. No value is checked here: for `[,` this returns true, and the
// following peek reports the fault.
JsonResult<bool> Reader::next_element() {
  KEL_ASSERT(!stack_.empty() && stack_.back() == Container::Array);
  skip_whitespace();
  if (pos_ >= text_.size()) return err(eof_error("a list"));
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    stack_.pop_back();
    // The array just closed was itself a value of any enclosing container, so a comma is due there
    // next.
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') return err(peek_error("expected `,` or `]`"));
  ++pos_;
  skip_whitespace();
  if (pos_ < text_.size() && text_[pos_] == ']') return err(peek_error("trailing comma"));
  return true;
}

// Returns the key with its colon consumed, or an empty optional once the closing brace is
// consumed. The view may lie in scratch_, so reading the value can overwrite it. Repeated keys are
// handed out as they come.
JsonResult<std::optional<std::string_view>> Reader::next_key() {
  KEL_ASSERT(!stack_.empty() && stack_.back() == Container::Object);
  skip_whitespace();
  if (pos_ >= text_.size()) return err(eof_error("an object"));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    stack_.pop_back();
    first_ = false;
    return std::optional<std::string_view>();
  }
  if (!first_) {
    if (c != ',') return err(peek_error("expected `,` or `}`"));
    ++pos_;
    skip_whitespace();
    // Unlike next_element, which leaves this to the next read, a text ending after the comma is
    // reported here.
    if (pos_ >= text_.size()) return err(eof_error("a value"));
    c = text_[pos_];
    if (c == '}') return err(peek_error("trailing comma"));
  }
  first_ = false;
  if (c != '"') return err(peek_error("key must be a string"));
  const std::string_view key = KEL_TRY(parse_string(true));
  skip_whitespace();
  if (pos_ >= text_.size()) return err(eof_error("an object"));
  if (text_[pos_] != ':') return err(peek_error("expected `:`"));
  ++pos_;
  return std::optional<std::string_view>(key);
}

// Skipped input is parsed as strictly as input that is read, so malformed content inside it still
// fails. It shares scratch_ with the other calls, so a skipped value can invalidate a key view
// obtained earlier.
JsonStatus Reader::skip_value() {
  const Kind k = KEL_TRY(peek());
  switch (k) {
    case Kind::Null: return expect_literal("null");
    case Kind::Bool: return expect_literal(text_[pos_] == 't' ? "true" : "false");
    case Kind::Number: KEL_TRY(parse_number(nullptr)); return Unit{};
    case Kind::String: KEL_TRY(parse_string(false)); return Unit{};
    case Kind::Array:
      KEL_TRY_STATUS(enter(Container::Array));
      while (KEL_TRY(next_element())) KEL_TRY_STATUS(skip_value());
      return Unit{};
    case Kind::Object:
      KEL_TRY_STATUS(enter(Container::Object));
      while (KEL_TRY(next_key())) KEL_TRY_STATUS(skip_value());
      return Unit{};
  }
  return Unit{};
}

JsonResult<Value> Reader::read_value() { return read_value_at_depth(); }

JsonResult<Value> Reader::read_value_at_depth() {
  const Kind k = KEL_TRY(peek());
  switch (k) {
    case Kind::Null: KEL_TRY_STATUS(expect_literal("null")); return Value();
    case Kind::Bool: return Value(KEL_TRY(read_bool()));
    case Kind::Number: return Value(KEL_TRY(parse_number(nullptr)));
    // The copy is needed because the view may point into scratch_, which later strings reuse.
    case Kind::String: return Value(std::string(KEL_TRY(parse_string(true))));
    case Kind::Array: {
      KEL_TRY_STATUS(enter(Container::Array));
      Array a;
      while (KEL_TRY(next_element())) a.push_back(KEL_TRY(read_value_at_depth()));
      return Value(std::move(a));
    }
    case Kind::Object: {
      KEL_TRY_STATUS(enter(Container::Object));
      ObjectBuilder b;
      while (true) {
        auto key = KEL_TRY(next_key());
        if (!key) break;
        // The key must be owned before its value is read, since an escaped string inside that
        // value would overwrite scratch_.
        std::string owned(*key);
        b.add(std::move(owned), KEL_TRY(read_value_at_depth()));
      }
      return Value(std::move(b).build());
    }
  }
  return Value();
}

// Expects next_element to have just returned true after `fields` elements were read, so pos_ is on
// the first extra one. For `[1,2,3,4]` with 2 fields, the loop skips 3 and 4 and reports length 4.
// A fault found while counting is returned in place of the length error. The trailing-characters
// style stops at once without counting.
Error Reader::surplus_elements(std::size_t fields) {
  if (options_.surplus == SurplusStyle::TrailingCharacters) return peek_error("trailing characters");
  std::size_t given = fields;
  bool more = true;
  while (more) {
    auto skipped = skip_value();
    if (!skipped.ok()) return std::move(skipped).error();
    ++given;
    auto next = next_element();
    if (!next.ok()) return std::move(next).error();
    more = *next;
  }
  return error(format("invalid length {}, expected {} elements in sequence", given, fields));
}

JsonResult<std::string_view> Reader::raw_value() {
  // Leading whitespace is dropped first so that the slice starts on the value itself. The slice
  // keeps escapes as written and points into the text, so later reads do not disturb it.
  skip_whitespace();
  const std::size_t start = pos_;
  KEL_TRY_STATUS(skip_value());
  return text_.substr(start, pos_ - start);
}

JsonStatus Reader::finish() {
  // An open container here means the caller stopped early, not that the input is bad. Trailing
  // whitespace is accepted; for `1 2` the error names the 2.
  KEL_ASSERT(stack_.empty());
  skip_whitespace();
  if (pos_ < text_.size()) return err(peek_error("trailing characters"));
  return Unit{};
}

// ---------------------------------------------------------------------------------------------
// ValueSource

ValueSource::ValueSource(const Value& root) : pending_(&root) {}

// Clears pending_, so a value can be taken once only; a second read without a next_element or
// next_key in between trips the assertion. The reference points into the caller's tree, which must
// outlive this source.
const Value& ValueSource::take() {
  KEL_ASSERT(pending_ != nullptr);
  const Value& v = *pending_;
  pending_ = nullptr;
  return v;
}

JsonResult<Kind> ValueSource::peek() {
  KEL_ASSERT(pending_ != nullptr);
  return pending_->kind();
}

JsonStatus ValueSource::read_null() {
  if (KEL_TRY(peek()) != Kind::Null) return err(invalid_type(*this, "unit"));
  take();
  return Unit{};
}

JsonResult<bool> ValueSource::read_bool() {
  if (KEL_TRY(peek()) != Kind::Bool) return err(invalid_type(*this, "a boolean"));
  return take().as_bool();
}

JsonResult<Number> ValueSource::read_number(float* as_f32) {
  if (KEL_TRY(peek()) != Kind::Number) return err(invalid_type(*this, "a number"));
  const Number n = take().as_number();
  if (as_f32 != nullptr) {
    // An integer converts to float in one rounding; going through double first could land on a
    // midpoint between two floats and round the wrong way.
    switch (n.number_class()) {
      case NumberClass::U64: *as_f32 = static_cast<float>(n.u64_value()); break;
      case NumberClass::I64: *as_f32 = static_cast<float>(n.i64_value()); break;
      // Of the three classes only this one can exceed the float range; 1e39 becomes infinity, as
      // it does when read from text.
      case NumberClass::F64: *as_f32 = to_f32_nearest(n.f64_value()); break;
    }
  }
  return n;
}

JsonResult<std::string_view> ValueSource::read_string() {
  if (KEL_TRY(peek()) != Kind::String) return err(invalid_type(*this, "a string"));
  return std::string_view(take().as_string());
}

JsonStatus ValueSource::begin_array() {
  if (KEL_TRY(peek()) != Kind::Array) return err(invalid_type(*this, "a sequence"));
  // Taking the array leaves nothing pending, which next_element requires; the frame remembers the
  // container and the index of the next element.
  stack_.push_back(Frame{&take(), 0});
  return Unit{};
}

JsonResult<bool> ValueSource::next_element() {
  // A value still pending means the caller neither read nor skipped the previous element.
  KEL_ASSERT(!stack_.empty() && pending_ == nullptr);
  Frame& f = stack_.back();
  const Array& a = f.container->as_array();
  if (f.index < a.size()) {
    pending_ = &a[f.index++];
    return true;
  }
  // The parent frame's index was advanced when this array was handed out, so the walk resumes
  // after it.
  stack_.pop_back();
  return false;
}

JsonStatus ValueSource::begin_object() {
  if (KEL_TRY(peek()) != Kind::Object) return err(invalid_type(*this, "a map"));
  stack_.push_back(Frame{&take(), 0});
  return Unit{};
}

// Makes the member's value pending along with returning its key. The key view refers to the tree,
// so unlike Reader's it survives reading the value.
JsonResult<std::optional<std::string_view>> ValueSource::next_key() {
  KEL_ASSERT(!stack_.empty() && pending_ == nullptr);
  Frame& f = stack_.back();
  const Object& o = f.container->as_object();
  if (f.index < o.size()) {
    const Member& m = *(o.begin() + static_cast<std::ptrdiff_t>(f.index++));
    pending_ = &m.value;
    return std::optional<std::string_view>(m.key);
  }
  stack_.pop_back();
  return std::optional<std::string_view>();
}

// Dropping the pending value skips its whole subtree without visiting it.
JsonStatus ValueSource::skip_value() {
  take();
  return Unit{};
}

// The result is built from a const reference, so the source tree stays intact.
JsonResult<Value> ValueSource::read_value() { return take(); }

Error ValueSource::error(std::string message) const { return Error{std::move(message), 0, 0, Category::Data}; }

// The full length is known from the container, so nothing is skipped or counted, and `fields` does
// not enter the message.
Error ValueSource::surplus_elements(std::size_t fields) {
  KEL_ASSERT(!stack_.empty());
  return error(format("invalid length {}, expected fewer elements in array",
                      stack_.back().container->as_array().size()));
}

JsonResult<Value> parse(std::string_view text, ReaderOptions options) {
  Reader r(text, options);
  Value v = KEL_TRY(r.read_value());
  KEL_TRY_STATUS(r.finish());
  return v;
}

}  // namespace morvane::common::json
