/*
 * Answers questions about a field (indexed, stored, fast, field norms, analyzer, record option)
 * from its kind and options record, combines option records, and maps enum values to names and
 * codes. Each query switches on the kind first and then calls the accessor of the record that kind
 * holds, since std::get throws on another one. The name and code tables are indexed by the
 * enumerators' numeric values, so table order and enum order must change together. The pointers
 * and views returned for text indexing refer into the FieldType itself.
 */
#include "morvane/src/schema/field_type.h"

#include <array>

namespace morvane::schema {

using common::DateTimePrecision;

// Indexes the table with the enumerator's number, with no range check: WithFreqs is 1 and gives
// "freq".
std::string_view index_record_option_name(IndexRecordOption o) {
  static constexpr std::array<std::string_view, 3> kNames = {"basic", "freq", "position"};
  return kNames[static_cast<std::size_t>(o)];
}

// Needs the names in the enumerator order of DateTimePrecision, because the value is the table
// index.
std::string_view date_time_precision_name(DateTimePrecision p) {
  static constexpr std::array<std::string_view, 4> kNames = {"seconds", "milliseconds", "microseconds",
                                                             "nanoseconds"};
  return kNames[static_cast<std::size_t>(p)];
}

// Returns one side whole when it names a tokenizer, so flag(true) with with_tokenizer("raw") gives
// the "raw" form in either order. Two different names do not merge: the left one is kept.
FastFieldTextOptions FastFieldTextOptions::bitor_(const FastFieldTextOptions& left,
                                                  const FastFieldTextOptions& right) {
  if (left.tokenizer() != nullptr) return left;
  if (right.tokenizer() != nullptr) return right;
  // Neither side holds a string here, so both std::get<bool> calls find their alternative.
  return flag(std::get<bool>(left.v) || std::get<bool>(right.v));
}

// Not symmetric: when both sides have indexing, the left record is taken whole and the right one's
// tokenizer, record option and fieldnorms are dropped.
TextOptions operator|(const TextOptions& left, const TextOptions& right) {
  TextOptions out;
  out.indexing = left.indexing ? left.indexing : right.indexing;
  out.stored = left.stored || right.stored;
  out.coerce = left.coerce || right.coerce;
  out.fast = FastFieldTextOptions::bitor_(left.fast, right.fast);
  return out;
}

TextOptions TextOptions::with_stored(const TextOptions& options) { return options | STORED_FLAG; }
TextOptions TextOptions::with_fast(const TextOptions& options) { return options | FAST_FLAG; }

NumericOptions operator|(const NumericOptions& l, const NumericOptions& r) {
  // Positional initialisation: the values must follow the declaration order of NumericOptions, or
  // one flag would silently land in another.
  return {l.indexed || r.indexed, l.fieldnorms || r.fieldnorms, l.fast || r.fast, l.stored || r.stored,
          l.coerce || r.coerce};
}

// The tags stand in FieldKind order; a new kind needs an entry here and in field_kind_type_code at
// the same index.
std::string_view field_kind_tag(FieldKind k) {
  static constexpr std::array<std::string_view, 10> kTags = {"text", "u64",   "i64",   "f64",         "bool",
                                                             "date", "facet", "bytes", "json_object", "ip_addr"};
  return kTags[static_cast<std::size_t>(k)];
}

char field_kind_type_code(FieldKind k) {
  // Indexed by the kind's number, e.g. Date is 5 and gives 'd'.
  static constexpr std::array<char, 10> kCodes = {'s', 'u', 'i', 'f', 'o', 'd', 'h', 'b', 'j', 'p'};
  return kCodes[static_cast<std::size_t>(k)];
}

bool FieldType::is_indexed() const {
  switch (kind_) {
    case FieldKind::Str:
      return text_options().indexing.has_value();
    case FieldKind::U64:
    case FieldKind::I64:
    case FieldKind::F64:
    case FieldKind::Bool:
      return numeric_options().indexed;
    case FieldKind::Date:
      return date_options().indexed;
    case FieldKind::Facet:
      // FacetOptions has no indexed flag; a facet field counts as indexed whatever its options.
      return true;
    case FieldKind::Bytes:
      return bytes_options().indexed;
    case FieldKind::JsonObject:
      return json_object_options().indexing.has_value();
    case FieldKind::IpAddr:
      return ip_addr_options().indexed;
  }
  // Reached only if kind_ holds a value outside the enumerators, as every case above returns.
  return false;
}

bool FieldType::is_stored() const {
  switch (kind_) {
    case FieldKind::Str:
      return text_options().stored;
    case FieldKind::U64:
    case FieldKind::I64:
    case FieldKind::F64:
    case FieldKind::Bool:
      return numeric_options().stored;
    case FieldKind::Date:
      return date_options().stored;
    case FieldKind::Facet:
      return facet_options().stored;
    case FieldKind::Bytes:
      return bytes_options().stored;
    case FieldKind::JsonObject:
      return json_object_options().stored;
    case FieldKind::IpAddr:
      return ip_addr_options().stored;
  }
  return false;
}

bool FieldType::is_fast() const {
  switch (kind_) {
    case FieldKind::Str:
      // True for the flag form when set and for any named tokenizer.
      return text_options().fast.is_enabled();
    case FieldKind::U64:
    case FieldKind::I64:
    case FieldKind::F64:
    case FieldKind::Bool:
      return numeric_options().fast;
    case FieldKind::Date:
      return date_options().fast;
    case FieldKind::Facet:
      // As with indexing, facets have no flag to turn this off.
      return true;
    case FieldKind::Bytes:
      return bytes_options().fast;
    case FieldKind::JsonObject:
      return json_object_options().fast.is_enabled();
    case FieldKind::IpAddr:
      return ip_addr_options().fast;
  }
  return false;
}

// For text, numeric and date fields the result also depends on the field being indexed: numeric
// options with fieldnorms true and indexed false give false. Bytes and IP address fields report
// their flag alone.
bool FieldType::has_fieldnorms() const {
  switch (kind_) {
    case FieldKind::Str:
      return text_options().indexing && text_options().indexing->fieldnorms;
    case FieldKind::U64:
    case FieldKind::I64:
    case FieldKind::F64:
    case FieldKind::Bool:
      return numeric_options().fieldnorms && numeric_options().indexed;
    case FieldKind::Date:
      return date_options().fieldnorms && date_options().indexed;
    case FieldKind::Facet:
    case FieldKind::JsonObject:
      // False for JSON objects even when their indexing record has fieldnorms on.
      return false;
    case FieldKind::Bytes:
      return bytes_options().fieldnorms;
    case FieldKind::IpAddr:
      return ip_addr_options().fieldnorms;
  }
  return false;
}

const TextFieldIndexing* FieldType::text_indexing() const {
  // Points into options_, so the result is valid only while this FieldType lives and is not
  // assigned to.
  if (kind_ == FieldKind::Str && text_options().indexing) return &*text_options().indexing;
  if (kind_ == FieldKind::JsonObject && json_object_options().indexing) return &*json_object_options().indexing;
  return nullptr;
}

std::string_view FieldType::analyzer_name() const {
  const TextFieldIndexing* i = text_indexing();
  // The view refers to the tokenizer string inside this object, or to a literal when there is no
  // text indexing.
  return i != nullptr ? std::string_view(i->tokenizer) : std::string_view("default");
}

IndexRecordOption FieldType::index_record_option() const {
  const TextFieldIndexing* i = text_indexing();
  return i != nullptr ? i->record : IndexRecordOption::Basic;
}

}  // namespace morvane::schema
