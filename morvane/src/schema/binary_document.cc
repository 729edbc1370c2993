/*
 * Turns values and whole documents into a compact tagged byte form and back. Writing goes from
 * serialize_doc or serialize_value into write_value, which recurses through arrays and objects;
 * reading goes from read_document or deserialize_value through read_type_code, which consumes the
 * tag, into read_value, which needs that tag already consumed. The two directions share the type
 * codes and the nesting limit, so a change to one payload must be made on both sides. Read
 * failures from the byte layer are wrapped as corrupted values, and the first failure ends the
 * call.
 */
#include "morvane/src/schema/binary_document.h"

#include <cstring>

#include "morvane-common/byte_order.h"
#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "morvane-common/utf8.h"
#include "morvane-common/vint.h"
#include "morvane/src/schema/term.h"

namespace morvane::schema {

namespace json = common::json;
using common::IoErrorKind;
using common::IoErrorPtr;
using common::make_io_error;
using common::DateTime;

namespace {

// Type codes of the stored form.
enum Code : std::uint8_t {
  // These numbers are part of the stored bytes: write_value emits them and read_type_code maps
  // them back, so renumbering one makes documents already written read as the wrong type.
  kText = 0,
  kU64 = 1,
  kI64 = 2,
  kFacet = 3,
  kBytes = 4,
  kDate = 5,
  kF64 = 6,
  // Followed by a second byte, the sub code, which read_type_code consumes together with this one.
  kExtended = 7,
  // Accepted when reading only: write_value stores objects as kObject.
  kJsonText = 8,
  kBool = 9,
  kIpAddr = 10,
  kNull = 11,
  kArray = 12,
  kObject = 13,
};
constexpr std::uint8_t kPreTokenizedSubCode = 0;

IoErrorPtr count_mismatch(std::uint64_t expected, std::uint64_t got) {
  return make_io_error(IoErrorKind::Other,
                       common::format("Unexpected number of entries written to serializer, expected {} got {}",
                                      expected, got));
}

// Shared by writer and reader, so both refuse nesting at the same limit.
IoErrorPtr too_deep() { return make_io_error(IoErrorKind::InvalidData, "value nesting is too deep"); }

// `depth` is the number of containers around the value. An array or object is refused at depth
// 256, so 256 containers may be nested (depths 0 to 255) and the innermost may still hold leaves
// at depth 256. After a failure inside a container, the bytes already appended for it stay in
// `out`.
common::Status<IoErrorPtr> write_value(ValueView v, std::vector<std::uint8_t>& out, std::size_t depth) {
  using Shape = ValueView::Shape;
  using Leaf = ValueView::LeafKind;
  if (v.shape() == Shape::Array) {
    if (depth >= kMaxValueNesting) return common::err(too_deep());
    out.push_back(kArray);
    const auto elements = v.array();
    // The count precedes the elements because the reader has no end marker and loops exactly this
    // many times.
    common::vint::append_u64(elements.size(), out);
    std::uint64_t written = 0;
    for (const OwnedValue& e : elements) {
      KEL_TRY_STATUS(write_value(e.as_value(), out, depth + 1));
      ++written;
    }
    if (written != elements.size()) return common::err(count_mismatch(elements.size(), written));
    return common::Unit{};
  }
  if (v.shape() == Shape::Object) {
    if (depth >= kMaxValueNesting) return common::err(too_deep());
    out.push_back(kObject);
    const ValueObject& members = v.object();
    // Names count as values too: three members announce 6, which read_object walks in steps of
    // two.
    common::vint::append_u64(2 * static_cast<std::uint64_t>(members.size()), out);
    std::uint64_t written = 0;
    for (const auto& [name, value] : members) {
      // The name carries a text code like any value; read_object rejects a name with another type.
      out.push_back(kText);
      write_string_form(name, out);
      KEL_TRY_STATUS(write_value(value.as_value(), out, depth + 1));
      ++written;
    }
    if (written != members.size()) return common::err(count_mismatch(members.size(), written));
    return common::Unit{};
  }
  switch (v.leaf_kind()) {
    case Leaf::Null:
      out.push_back(kNull);
      break;
    case Leaf::Str:
      out.push_back(kText);
      write_string_form(v.as_str(), out);
      break;
    case Leaf::U64:
      out.push_back(kU64);
      common::append_le<std::uint64_t>(out, v.as_u64());
      break;
    case Leaf::I64:
      out.push_back(kI64);
      // The two's complement bits are stored unchanged, so -1 becomes eight 0xFF bytes and the
      // cast back in read_value restores it.
      common::append_le<std::uint64_t>(out, static_cast<std::uint64_t>(v.as_i64()));
      break;
    case Leaf::F64:
      out.push_back(kF64);
      // Paired with u64_to_f64 in read_value; the two must stay inverses or floats read back
      // changed.
      common::append_le<std::uint64_t>(out, f64_to_u64(v.as_f64()));
      break;
    case Leaf::Date:
      out.push_back(kDate);
      // Stored in microseconds, while read_value rebuilds the date from nanoseconds: a stored 1234
      // comes back as 1,234,000 ns.
      common::append_le<std::uint64_t>(out, static_cast<std::uint64_t>(v.as_date().into_timestamp_micros()));
      break;
    case Leaf::Facet:
      out.push_back(kFacet);
      write_string_form(v.as_facet().encoded(), out);
      break;
    case Leaf::Bytes: {
      out.push_back(kBytes);
      const auto b = v.as_bytes();
      common::vint::append_u64(b.size(), out);
      out.insert(out.end(), b.begin(), b.end());
      break;
    }
    case Leaf::IpAddr: {
      // The address as a u128 (network order), stored little-endian: last octet first.
      out.push_back(kIpAddr);
      const IpAddr& a = v.as_ip_addr();
      for (int i = 15; i >= 0; --i) out.push_back(a[static_cast<std::size_t>(i)]);
      break;
    }
    case Leaf::Bool:
      out.push_back(kBool);
      out.push_back(v.as_bool() ? 1 : 0);
      break;
    case Leaf::PreTokStr: {
      // Remembers the length before the two code bytes, so that a failing to_json can be undone,
      // partial JSON included, and `out` ends where it did before this leaf.
      const std::size_t mark = out.size();
      out.push_back(kExtended);
      out.push_back(kPreTokenizedSubCode);
      auto written = v.as_pre_tok_str().to_json(out);
      if (!written.ok()) {
        out.resize(mark);
        return common::err(written.error());
      }
      break;
    }
  }
  return common::Unit{};
}

// --- reading ---------------------------------------------------------------------------------

DeserializeError corrupted(IoErrorPtr e) { return DeserializeError::CorruptedValue{std::move(e)}; }

// Changes only the error type, from an I/O error to a corrupted value, so that KEL_TRY can pass
// byte reader failures out of functions returning DeserializeError. A good value is moved through.
template <class T>
common::Result<T, DeserializeError> io(common::Result<T, IoErrorPtr> r) {
  if (!r.ok()) return common::err(corrupted(r.error()));
  return std::move(*r);
}

// Consumes the tag and leaves `in` at the payload: one byte for most types, two for kExtended.
// Unknown codes and sub codes are errors, because without the type the payload's length is unknown
// and nothing after it could be read.
common::Result<ValueType, DeserializeError> read_type_code(common::ByteReader& in) {
  const std::uint8_t code = KEL_TRY(io(in.read_u8()));
  switch (code) {
    case kText: return ValueType::String;
    case kU64: return ValueType::U64;
    case kI64: return ValueType::I64;
    case kFacet: return ValueType::Facet;
    case kBytes: return ValueType::Bytes;
    case kDate: return ValueType::DateTime;
    case kF64: return ValueType::F64;
    case kExtended: {
      const std::uint8_t sub = KEL_TRY(io(in.read_u8()));
      if (sub != kPreTokenizedSubCode) {
        return common::err(corrupted(make_io_error(
            IoErrorKind::InvalidData, common::format("No extended field type is associated with code {}", sub))));
      }
      return ValueType::PreTokStr;
    }
    case kJsonText: return ValueType::JSONObject;
    case kBool: return ValueType::Bool;
    case kIpAddr: return ValueType::IpAddr;
    case kNull: return ValueType::Null;
    case kArray: return ValueType::Array;
    case kObject: return ValueType::Object;
    default:
      return common::err(corrupted(
          make_io_error(IoErrorKind::InvalidData, common::format("No field type is associated with code {}", code))));
  }
}

common::Result<std::string, DeserializeError> read_text(common::ByteReader& in) {
  return io(read_string_form(in));
}

// A text value as read_string_form reads it (an announced length running past the end reads
// shortened), keeping only its whole characters within `max_bytes`; only those are checked.
common::Result<std::string, DeserializeError> read_cut_text(common::ByteReader& in, std::size_t max_bytes) {
  const std::uint64_t len = KEL_TRY(io(in.read_vint_u64()));
  const std::size_t n = len < in.remaining() ? static_cast<std::size_t>(len) : in.remaining();
  // Takes the whole text from the input even if little of it is kept, so the next field starts at
  // the right byte. With max_bytes 4, "abcé" (5 bytes) consumes 5 and keeps "abc", since é would
  // end past the limit.
  const auto bytes = KEL_TRY(io(in.read_span(n)));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::optional<std::size_t> kept = common::utf8::valid_prefix(text, max_bytes);
  if (!kept) {
    return common::err(corrupted(make_io_error(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  return std::string(text.substr(0, *kept));
}

common::Result<OwnedValue, DeserializeError> read_value(common::ByteReader& in, ValueType type, std::size_t depth);

common::Result<ValueObject, DeserializeError> read_object(common::ByteReader& in, std::size_t depth) {
  // The count is of values: twice the member count. An odd count would leave a name without its
  // value; such data is refused rather than read half.
  const std::uint64_t count = KEL_TRY(io(in.read_vint_u64()));
  if (count % 2 != 0) {
    return common::err(corrupted(make_io_error(IoErrorKind::InvalidData, "object with an odd value count")));
  }
  ValueObject out;
  for (std::uint64_t read = 0; read < count; read += 2) {
    const ValueType name_type = KEL_TRY(read_type_code(in));
    if (name_type != ValueType::String) {
      return common::err(DeserializeError::TypeMismatch{ValueType::String, name_type});
    }
    std::string name = KEL_TRY(read_text(in));
    const ValueType type = KEL_TRY(read_type_code(in));
    // A name that occurs twice keeps its last value. Members are read one level deeper than the
    // object, matching the depth write_value gives them.
    out.insert_or_assign(std::move(name), KEL_TRY(read_value(in, type, depth + 1)));
  }
  return out;
}

// A JSON object in text form, parsed from the bytes that follow (leading whitespace skipped) up to
// its closing brace, then converted as JSON values are and passed once through the object form,
// so that it reads exactly as a stored object would (dates keep whole microseconds).
common::Result<OwnedValue, DeserializeError> read_json_text_object(common::ByteReader& in, std::size_t depth) {
  // The text has no length in front, so the parser gets everything left in the input and decides
  // itself where the object ends.
  const common::OwnedBytes rest = in.rest();
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.len());
  json::Reader reader(text, json::ReaderOptions{.max_depth = 128});
  auto kind = reader.peek();
  if (!kind.ok()) return common::err(DeserializeError::Custom{kind.error().to_string()});
  if (*kind != json::Kind::Object) {
    return common::err(DeserializeError::Custom{reader.error("invalid type: expected a JSON object").to_string()});
  }
  auto value = reader.read_value();
  if (!value.ok()) return common::err(DeserializeError::Custom{value.error().to_string()});
  // Moves the input past just the text the parser used; the next value begins there.
  KEL_TRY(io(in.skip(reader.offset())));
  OwnedValue converted = OwnedValue::from_json_value(std::move(*value));
  std::vector<std::uint8_t> scratch;
  // Starts at the caller's depth, so the levels in the text add to those around it: at depth 200,
  // an object nested 56 deep fits (200 to 255) and 57 deep is refused. The scratch bytes never
  // hold kJsonText, so the read below cannot come back into this function.
  auto written = write_value(converted.as_value(), scratch, depth);
  if (!written.ok()) return common::err(corrupted(written.error()));
  common::ByteReader again{common::OwnedBytes(std::move(scratch))};
  const ValueType type = KEL_TRY(read_type_code(again));
  return read_value(again, type, depth);
}

common::Result<OwnedValue, DeserializeError> read_value(common::ByteReader& in, ValueType type, std::size_t depth) {
  switch (type) {
    case ValueType::Null:
      return OwnedValue();
    case ValueType::String:
      return OwnedValue(KEL_TRY(read_text(in)));
    case ValueType::U64:
      return OwnedValue(KEL_TRY(io(in.read_u64_le())));
    case ValueType::I64:
      return OwnedValue(static_cast<std::int64_t>(KEL_TRY(io(in.read_u64_le()))));
    case ValueType::F64:
      return OwnedValue(u64_to_f64(KEL_TRY(io(in.read_u64_le()))));
    case ValueType::DateTime: {
      const auto micros = static_cast<std::int64_t>(KEL_TRY(io(in.read_u64_le())));
      std::int64_t nanos;
      // The largest count of microseconds that fits is 9,223,372,036,854,775; one more overflows
      // 64-bit nanoseconds and is refused instead of wrapping to a wrong date.
      if (__builtin_mul_overflow(micros, std::int64_t{1000}, &nanos)) {
        return common::err(corrupted(make_io_error(IoErrorKind::InvalidData, "date outside the representable range")));
      }
      return OwnedValue(DateTime::from_timestamp_nanos(nanos));
    }
    case ValueType::Facet:
      return OwnedValue(Facet::from_encoded(KEL_TRY(read_text(in))));
    case ValueType::Bytes: {
      const std::uint64_t len = KEL_TRY(io(in.read_vint_u64()));
      // Unlike text, which is read shortened, bytes with an announced length past the end are an
      // error. The comparison is made in 64 bits, before the length is narrowed to size_t.
      if (len > in.remaining()) return common::err(corrupted(common::unexpected_eof_error()));
      const auto span = KEL_TRY(io(in.read_span(static_cast<std::size_t>(len))));
      return OwnedValue(Bytes(span.begin(), span.end()));
    }
    case ValueType::IpAddr: {
      const auto span = KEL_TRY(io(in.read_span(16)));
      IpAddr a;
      // Undoes the writer's reversal: the first stored byte is octet 15.
      for (std::size_t i = 0; i < 16; ++i) a[i] = span[15 - i];
      return OwnedValue(a);
    }
    case ValueType::Bool: {
      const std::uint8_t b = KEL_TRY(io(in.read_u8()));
      if (b > 1) {
        return common::err(corrupted(
            make_io_error(IoErrorKind::InvalidData, "invalid bool value on deserialization, data corrupted")));
      }
      return OwnedValue(b == 1);
    }
    case ValueType::PreTokStr:
      return OwnedValue(KEL_TRY(io(PreTokenizedString::from_json(in))));
    case ValueType::Array: {
      if (depth >= kMaxValueNesting) return common::err(corrupted(too_deep()));
      const std::uint64_t count = KEL_TRY(io(in.read_vint_u64()));
      ValueArray out;  // not reserved: the count comes from the data
      // A count larger than the data holds ends with the error of the first read that finds no
      // bytes.
      for (std::uint64_t i = 0; i < count; ++i) {
        const ValueType t = KEL_TRY(read_type_code(in));
        out.push_back(KEL_TRY(read_value(in, t, depth + 1)));
      }
      return OwnedValue(std::move(out));
    }
    case ValueType::Object:
      if (depth >= kMaxValueNesting) return common::err(corrupted(too_deep()));
      return OwnedValue(KEL_TRY(read_object(in, depth)));
    case ValueType::JSONObject:
      return read_json_text_object(in, depth);
  }
  // Reached only for a type without a case above, as each case returns.
  return common::err(DeserializeError::UnsupportedType{type});
}

}  // namespace

// Starts at depth 0. A pre-tokenized string keeps its tokens here, whereas serialize_doc reduces a
// top-level one to text.
common::Status<IoErrorPtr> serialize_value(ValueView value, std::vector<std::uint8_t>& out) {
  return write_value(value, out, 0);
}

common::Status<IoErrorPtr> serialize_doc(const Schema& schema, const Document& doc,
                                         std::vector<std::uint8_t>& out) {
  // The id is compared with the schema's size before the entry is looked up; a value whose field
  // the schema lacks is left out like one that is not stored.
  auto stored = [&](Field f) { return f.id < schema.num_fields() && schema.get_field_entry(f).is_stored(); };
  std::uint64_t announced = 0;
  // A first pass only counts, since the count goes in front of the values. Both passes must use
  // the same test, or the reader would stop early or run on.
  for (const FieldValue& fv : doc.field_values()) announced += stored(fv.field) ? 1 : 0;
  common::vint::append_u64(announced, out);
  std::uint64_t written = 0;
  for (const FieldValue& fv : doc.field_values()) {
    if (!stored(fv.field)) continue;
    // The field id as four bytes, lowest first, as read_u32_le expects: 258 gives 2, 1, 0, 0.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(fv.field.id >> shift));
    if (fv.value.kind() == OwnedValue::Kind::PreTokStr) {
      out.push_back(kText);  // only the text of a top-level pre-tokenized string is kept
      write_string_form(fv.value.as_pre_tok_str().text, out);
    } else {
      KEL_TRY_STATUS(write_value(fv.value.as_value(), out, 0));
    }
    ++written;
  }
  if (written != announced) return common::err(count_mismatch(announced, written));
  return common::Unit{};
}

// Stops right after the value, so values written back to back can be read by repeated calls.
common::Result<OwnedValue, DeserializeError> deserialize_value(common::ByteReader& in) {
  const ValueType type = KEL_TRY(read_type_code(in));
  return read_value(in, type, 0);
}

namespace {

// A null `cut` reads each value in full. Field ids are taken as stored, with no schema to check
// them against.
common::Result<Document, DeserializeError> read_document(common::ByteReader& in, const Document::TextCut* cut) {
  const std::uint64_t count = KEL_TRY(io(in.read_vint_u64()));
  Document doc;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t field = KEL_TRY(io(in.read_u32_le()));
    const ValueType type = KEL_TRY(read_type_code(in));
    // Only a string directly in the field is cut; strings inside its arrays or objects, and values
    // of other types, are read whole. A top-level pre-tokenized string was written as text, so it
    // is cut too.
    if (cut != nullptr && field == cut->field.id && type == ValueType::String) {
      doc.add_field_value(Field{field}, OwnedValue(KEL_TRY(read_cut_text(in, cut->max_bytes))));
    } else {
      doc.add_field_value(Field{field}, KEL_TRY(read_value(in, type, 0)));
    }
  }
  return doc;
}

}  // namespace

common::Result<Document, DeserializeError> Document::deserialize_binary(common::ByteReader& in) {
  return read_document(in, nullptr);
}

common::Result<Document, DeserializeError> Document::deserialize_binary(common::ByteReader& in, const TextCut& cut) {
  return read_document(in, &cut);
}

}  // namespace morvane::schema
