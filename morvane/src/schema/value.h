// Documents and their values: the Document the application fills, the OwnedValue kinds, the
// borrowed ValueView every consumer reads through, and the JSON-to-value conversion.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvane-common/byte_reader.h"
#include "morvane-common/date_time.h"
#include "morvane-common/json.h"
#include "morvane/src/error/deserialize_error.h"
#include "morvane/src/schema/pre_tokenized.h"
#include "morvane/src/schema/schema.h"

namespace morvane::schema {

// A facet: its path segments joined by the byte 0x00, no leading separator; the root is "".
class Facet {
 public:
  static Facet root() { return Facet(); }
  static Facet from_encoded(std::string encoded) {
    Facet f;
    f.encoded_ = std::move(encoded);
    return f;
  }
  const std::string& encoded() const { return encoded_; }
  bool operator==(const Facet&) const = default;

 private:
  std::string encoded_;
};

// An IPv6 address, network byte order (IPv4 addresses as ::ffff:a.b.c.d).
using IpAddr = std::array<std::uint8_t, 16>;

class OwnedValue;
using ValueArray = std::vector<OwnedValue>;
// Members ordered by the bytes of their names (std::string compares as unsigned bytes).
using ValueObject = std::map<std::string, OwnedValue, std::less<>>;
using Bytes = std::vector<std::uint8_t>;

class ValueView;

class OwnedValue {
 public:
  // Declared order of the kinds.
  enum class Kind : std::uint8_t { Null, Str, PreTokStr, U64, I64, F64, Bool, Date, Facet, Bytes, Array, Object, IpAddr };

  OwnedValue() = default;
  OwnedValue(std::string s) : v_(std::move(s)) {}
  OwnedValue(const char* s) : v_(std::string(s)) {}
  OwnedValue(PreTokenizedString p) : v_(std::move(p)) {}
  OwnedValue(std::uint64_t v) : v_(v) {}
  OwnedValue(std::int64_t v) : v_(v) {}
  OwnedValue(double v) : v_(v) {}
  OwnedValue(bool v) : v_(v) {}
  OwnedValue(common::DateTime v) : v_(v) {}
  OwnedValue(Facet v) : v_(std::move(v)) {}
  OwnedValue(Bytes v) : v_(std::move(v)) {}
  OwnedValue(ValueArray v) : v_(std::move(v)) {}
  OwnedValue(ValueObject v) : v_(std::move(v)) {}
  OwnedValue(IpAddr v) : v_(v) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The borrowed view; constant time, no copy.
  ValueView as_value() const;

  // Converts one parsed JSON value, moving its texts: null -> Null, booleans -> Bool, integers up
  // to i64::MAX (and negative ones) -> I64, larger integers -> U64, other numbers -> F64, a string
  // that starts with a digit and reads as an RFC 3339 date-time -> Date, other strings -> Str,
  // arrays and objects element by element.
  static OwnedValue from_json_value(common::json::Value&& json);

  // Accessors of the held kind; calling the wrong one is a programming error.
  const std::string& as_str() const { return std::get<std::string>(v_); }
  const PreTokenizedString& as_pre_tok_str() const { return std::get<PreTokenizedString>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  bool as_bool() const { return std::get<bool>(v_); }
  common::DateTime as_date() const { return std::get<common::DateTime>(v_); }
  const Facet& as_facet() const { return std::get<Facet>(v_); }
  const Bytes& as_bytes() const { return std::get<Bytes>(v_); }
  const ValueArray& as_array() const { return std::get<ValueArray>(v_); }
  const ValueObject& as_object() const { return std::get<ValueObject>(v_); }
  const IpAddr& as_ip_addr() const { return std::get<IpAddr>(v_); }

  // Structural equality; floats compare by bits, so NaN payloads and -0.0 are told apart.
  bool operator==(const OwnedValue& other) const;

 private:
  std::variant<std::monostate, std::string, PreTokenizedString, std::uint64_t, std::int64_t, double, bool, common::DateTime,
               Facet, Bytes, ValueArray, ValueObject, IpAddr>
      v_;
};

// A read-only view of one value: a leaf, an array of values or an object of named values. It
// borrows from its owner, which must not change while the view is used.
class ValueView {
 public:
  enum class Shape : std::uint8_t { Leaf, Array, Object };
  // Declared order of the leaf kinds.
  enum class LeafKind : std::uint8_t { Null, Str, U64, I64, F64, Date, Facet, Bytes, IpAddr, Bool, PreTokStr };

  explicit ValueView(const OwnedValue& v) : v_(&v) {}

  Shape shape() const;
  // Only for Shape::Leaf.
  LeafKind leaf_kind() const;
  const OwnedValue& owned() const { return *v_; }

  std::string_view as_str() const { return v_->as_str(); }
  std::uint64_t as_u64() const { return v_->as_u64(); }
  std::int64_t as_i64() const { return v_->as_i64(); }
  double as_f64() const { return v_->as_f64(); }
  bool as_bool() const { return v_->as_bool(); }
  common::DateTime as_date() const { return v_->as_date(); }
  const Facet& as_facet() const { return v_->as_facet(); }
  std::span<const std::uint8_t> as_bytes() const { return v_->as_bytes(); }
  const IpAddr& as_ip_addr() const { return v_->as_ip_addr(); }
  const PreTokenizedString& as_pre_tok_str() const { return v_->as_pre_tok_str(); }
  // The elements, first to last (Shape::Array).
  std::span<const OwnedValue> array() const { return v_->as_array(); }
  // The members in ascending byte order of their names (Shape::Object).
  const ValueObject& object() const { return v_->as_object(); }

 private:
  const OwnedValue* v_;
};

inline ValueView OwnedValue::as_value() const { return ValueView(*this); }

struct FieldValue {
  Field field;
  OwnedValue value;
  bool operator==(const FieldValue&) const = default;
};

// An ordered list of (field, value) entries; a field may occur any number of times.
class Document {
 public:
  void add_field_value(Field field, OwnedValue value) { entries_.push_back({field, std::move(value)}); }
  const std::vector<FieldValue>& field_values() const { return entries_; }
  std::size_t len() const { return entries_.size(); }
  // The value of the first entry of `field`, or nullptr.
  const OwnedValue* first_value(Field field) const;

  // Reads one document of the binary form (binary_document_format.md): the entry count, then
  // the entries. Bytes after the last entry are ignored. Damaged data gives an error, never a
  // partial document.
  static common::Result<Document, DeserializeError> deserialize_binary(common::ByteReader& in);

  // A limit on the text values of one field while a document is read: each text value written
  // directly in `field` keeps its longest beginning of whole characters not longer than
  // `max_bytes`, and the rest of it is passed over without being copied or checked as UTF-8.
  struct TextCut {
    Field field;
    std::size_t max_bytes = 0;
  };
  // deserialize_binary with the texts of `cut.field` cut as it says; every other value reads the
  // same, with the same errors.
  static common::Result<Document, DeserializeError> deserialize_binary(common::ByteReader& in, const TextCut& cut);

  bool operator==(const Document&) const = default;

 private:
  std::vector<FieldValue> entries_;
};

}  // namespace morvane::schema
