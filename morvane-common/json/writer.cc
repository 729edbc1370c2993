/*
 * Turns a sequence of calls into JSON text appended to the caller's string. Values pass through
 * before_value, which writes the comma and indentation unless a key has just done so; open and
 * close maintain depth_ and the per-level flags it consults. The first failure stays in error_,
 * and later calls then return without writing. value drives the same calls recursively over a
 * whole tree, and to_text returns either the finished string or that error.
 */
#include "morvane-common/json/writer.h"

#include <charconv>
#include <cmath>

#include "morvane-common/fatal.h"
#include "morvane-common/json/reader.h"
#include "morvane-common/utf8.h"

namespace morvane::common::json {

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up also pass here because c is unsigned, so multi-byte UTF-8 sequences are
    // copied whole.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Plain bytes are copied in runs. For a"b the quote at index 1 flushes a and sets run to 2;
    // the append after the loop then copies b.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void Writer::fail(std::string message) {
  if (!error_) error_ = Error{std::move(message), 0, 0, Category::Write};
}

Status<Error> Writer::status() const {
  if (error_) return err(*error_);
  return Unit{};
}

void Writer::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    // key already wrote the comma and indentation, so the value follows directly. Clearing the
    // flag lets the next key or close pass its assertion.
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  // The flag of the innermost open container: the first element finds it false and gets no comma,
  // later ones find it true.
  bool& has = has_members_[depth_ - 1];
  if (has) out_ += ',';
  has = true;
  if (options_.style == Style::Pretty) newline_indent(depth_);
}

Writer& Writer::key(std::string_view k) {
  if (error_) return *this;
  // An open container is required because the index below is depth_ - 1, and a second key may not
  // come before the first one's value.
  KEL_ASSERT(depth_ > 0 && !after_key_);
  bool& has = has_members_[depth_ - 1];
  if (has) out_ += ',';
  has = true;
  if (options_.style == Style::Pretty) newline_indent(depth_);
  // fail only records the error, so this key is still appended; the calls after it stop at error_.
  if (!utf8::is_valid(k)) fail("key is not valid UTF-8");
  append_escaped(out_, k);
  out_ += options_.style == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::open(char bracket) {
  if (error_) return *this;
  before_value();
  // has_members_ has kMaxWriteDepth entries, so this check keeps the index below in bounds: the
  // 256th nested container opens, the 257th fails.
  if (depth_ >= kMaxWriteDepth) {
    fail("recursion limit exceeded");
    return *this;
  }
  out_ += bracket;
  has_members_[depth_++] = false;
  return *this;
}

Writer& Writer::close(char bracket) {
  if (error_) return *this;
  KEL_ASSERT(depth_ > 0 && !after_key_);
  // Decrementing first makes depth_ both the index of the closing container's flag and the
  // indentation of its bracket. An empty container skips the line break and stays [] or {}.
  --depth_;
  if (has_members_[depth_] && options_.style == Style::Pretty) newline_indent(depth_);
  out_ += bracket;
  return *this;
}

Writer& Writer::begin_object() { return open('{'); }
Writer& Writer::begin_array() { return open('['); }
Writer& Writer::end_object() { return close('}'); }
Writer& Writer::end_array() { return close(']'); }

Writer& Writer::null() {
  if (error_) return *this;
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  if (error_) return *this;
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  if (error_) return *this;
  before_value();
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
  // no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  if (error_) return *this;
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::f32(float v) {
  if (error_) return *this;
  if (!std::isfinite(v)) {
    if (options_.non_finite == NonFinite::Error) fail("a float that is not finite has no JSON form");
    // After fail, null returns at once without writing, so this line serves both options.
    return null();
  }
  before_value();
  append_f32(out_, v);
  return *this;
}

Writer& Writer::f64(double v) {
  if (error_) return *this;
  if (!std::isfinite(v)) {
    if (options_.non_finite == NonFinite::Error) fail("a float that is not finite has no JSON form");
    return null();
  }
  before_value();
  append_f64(out_, v);
  return *this;
}

Writer& Writer::number(const Number& n) {
  switch (n.number_class()) {
    case NumberClass::U64: return u64(n.u64_value());
    case NumberClass::I64: return i64(n.i64_value());
    case NumberClass::F64: return f64(n.f64_value());
  }
  return *this;
}

Writer& Writer::string(std::string_view s) {
  if (error_) return *this;
  before_value();
  if (!utf8::is_valid(s)) fail("string is not valid UTF-8");
  append_escaped(out_, s);
  return *this;
}

Writer& Writer::optional_string(const std::optional<std::string>& s) {
  return s ? string(*s) : null();
}

Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return null();
    case Kind::Bool: return boolean(v.as_bool());
    case Kind::Number: return number(v.as_number());
    case Kind::String: return string(v.as_string());
    case Kind::Array:
      begin_array();
      // begin_array fails at the depth limit, and returning here also stops the recursion from
      // descending further into a deeper tree.
      if (!ok()) return *this;
      for (const Value& e : v.as_array()) {
        value(e);
        if (!ok()) return *this;
      }
      return end_array();
    case Kind::Object:
      begin_object();
      if (!ok()) return *this;
      for (const Member& m : v.as_object()) {
        key(m.key);
        value(m.value);
        // One check covers both calls, since value writes nothing once key has failed.
        if (!ok()) return *this;
      }
      return end_object();
  }
  return *this;
}

Result<std::string, Error> to_text(const Value& v, WriterOptions options) {
  std::string out;
  Writer w(out, options);
  w.value(v);
  // On failure this returns the error, and the partial text in out is dropped.
  KEL_TRY_STATUS(w.status());
  return out;
}

}  // namespace morvane::common::json
