/*
 * Converts parsed JSON into owned values, compares values, classifies them for the borrowed view
 * and looks up fields in a document. The conversion walks the JSON tree recursively and moves
 * strings out of it, so the source is used up afterwards. Readers of a view ask for the shape
 * first and for the leaf kind only when the shape is Leaf.
 */
#include "morvane/src/schema/value.h"

#include <bit>

#include "morvane-common/fatal.h"
#include "morvane/src/schema/rfc3339.h"

namespace morvane::schema {

namespace json = common::json;

ValueView::Shape ValueView::shape() const {
  switch (v_->kind()) {
    case OwnedValue::Kind::Array:
      return Shape::Array;
    case OwnedValue::Kind::Object:
      return Shape::Object;
    // A new container kind needs its own case above, or it would be reported as a leaf.
    default:
      return Shape::Leaf;
  }
}

ValueView::LeafKind ValueView::leaf_kind() const {
  switch (v_->kind()) {
    case OwnedValue::Kind::Null: return LeafKind::Null;
    case OwnedValue::Kind::Str: return LeafKind::Str;
    case OwnedValue::Kind::PreTokStr: return LeafKind::PreTokStr;
    case OwnedValue::Kind::U64: return LeafKind::U64;
    case OwnedValue::Kind::I64: return LeafKind::I64;
    case OwnedValue::Kind::F64: return LeafKind::F64;
    case OwnedValue::Kind::Bool: return LeafKind::Bool;
    case OwnedValue::Kind::Date: return LeafKind::Date;
    case OwnedValue::Kind::Facet: return LeafKind::Facet;
    case OwnedValue::Kind::Bytes: return LeafKind::Bytes;
    case OwnedValue::Kind::IpAddr: return LeafKind::IpAddr;
    case OwnedValue::Kind::Array:
    case OwnedValue::Kind::Object:
      break;
  }
  // Reached for arrays and objects, so callers must check shape() first.
  common::fatal("assertion failed: a container value has no leaf kind");
}

bool OwnedValue::operator==(const OwnedValue& other) const {
  if (kind() != other.kind()) return false;
  // The variant's own comparison would make NaN unequal to itself and 0.0 equal to -0.0. Arrays
  // and objects come back to this operator for each element, so nested floats follow the same
  // rule.
  if (kind() == Kind::F64) return std::bit_cast<std::uint64_t>(as_f64()) == std::bit_cast<std::uint64_t>(other.as_f64());
  return v_ == other.v_;
}

OwnedValue OwnedValue::from_json_value(json::Value&& j) {
  switch (j.kind()) {
    case json::Kind::Null:
      return OwnedValue();
    case json::Kind::Bool:
      return OwnedValue(j.as_bool());
    case json::Kind::Number: {
      const json::Number& n = j.as_number();
      switch (n.number_class()) {
        case json::NumberClass::U64:
          // The range test keeps the cast exact: 9223372036854775807 becomes I64, and one more
          // stays U64.
          if (n.u64_value() <= static_cast<std::uint64_t>(INT64_MAX)) {
            return OwnedValue(static_cast<std::int64_t>(n.u64_value()));
          }
          return OwnedValue(n.u64_value());
        case json::NumberClass::I64:
          return OwnedValue(n.i64_value());
        case json::NumberClass::F64:
          return OwnedValue(n.f64_value());
      }
      return OwnedValue(n.as_f64());
    }
    case json::Kind::String: {
      std::string& s = j.as_string();
      // An RFC 3339 date-time starts with its year, so other strings skip the parse. Text that
      // fails to parse falls through and is kept as Str.
      if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        if (auto date = parse_rfc3339(s)) return OwnedValue(*date);
      }
      return OwnedValue(std::move(s));
    }
    case json::Kind::Array: {
      ValueArray out;
      json::Array& elements = j.as_array();
      out.reserve(elements.size());
      for (json::Value& e : elements) out.push_back(from_json_value(std::move(e)));
      return OwnedValue(std::move(out));
    }
    case json::Kind::Object: {
      ValueObject out;
      // The JSON object offers only const iteration; `j` is ours (an rvalue), so its members
      // may be moved from.
      for (const json::Member& m : j.as_object()) {
        auto& member = const_cast<json::Member&>(m);
        // A repeated name overwrites the earlier value, so {"b": 1, "b": 4} keeps 4; emplace would
        // keep 1.
        out.insert_or_assign(std::move(member.key), from_json_value(std::move(member.value)));
      }
      return OwnedValue(std::move(out));
    }
  }
  return OwnedValue();
}

// Scans in insertion order. The pointer refers into the entry list, so adding another entry may
// invalidate it.
const OwnedValue* Document::first_value(Field field) const {
  for (const FieldValue& fv : entries_) {
    if (fv.field == field) return &fv.value;
  }
  return nullptr;
}

}  // namespace morvane::schema
