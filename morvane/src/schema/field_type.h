// Field kinds and their options records: what the engine does with a field's values (indexing,
// field norms, storing, fast-field columns, the analyzer, date truncation).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "morvane-common/date_time.h"

namespace morvane::schema {

// What the postings of an indexed text or JSON field keep. Ordered: a reader asking for more than
// a field records gets what the field records.
enum class IndexRecordOption : std::uint8_t {
  Basic = 0,     // "basic": document ids
  WithFreqs = 1,  // "freq": plus term frequencies
  WithFreqsAndPositions = 2,  // "position": plus positions
};
std::string_view index_record_option_name(IndexRecordOption o);

// The unit to which fast-field date values are truncated (DateTime::truncate).
// "seconds", "milliseconds", "microseconds", "nanoseconds".
std::string_view date_time_precision_name(common::DateTimePrecision p);

struct TextFieldIndexing {
  IndexRecordOption record = IndexRecordOption::Basic;
  bool fieldnorms = true;
  std::string tokenizer = "default";

  TextFieldIndexing& set_tokenizer(std::string_view name) {
    tokenizer = std::string(name);
    return *this;
  }
  TextFieldIndexing& set_record_option(IndexRecordOption option) {
    record = option;
    return *this;
  }
  bool operator==(const TextFieldIndexing&) const = default;
};

// The fast setting of text and JSON object fields: the flag form, or fast on with values
// normalised by the named analyzer of the fast-field registry.
struct FastFieldTextOptions {
  std::variant<bool, std::string> v = false;  // bool: flag form; string: with_tokenizer

  static FastFieldTextOptions flag(bool on) { return {on}; }
  static FastFieldTextOptions with_tokenizer(std::string name) { return {std::move(name)}; }
  bool is_enabled() const { return v.index() == 1 || std::get<0>(v); }
  // The analyzer name of the EnabledWithTokenizer form, or nullptr.
  const std::string* tokenizer() const { return std::get_if<std::string>(&v); }

  // An EnabledWithTokenizer on the left wins, then one on the right, else the flags or-ed.
  static FastFieldTextOptions bitor_(const FastFieldTextOptions& left, const FastFieldTextOptions& right);
  bool operator==(const FastFieldTextOptions&) const = default;
};

struct TextOptions {
  std::optional<TextFieldIndexing> indexing;
  bool stored = false;
  FastFieldTextOptions fast;
  bool coerce = false;

  TextOptions& set_indexing_options(TextFieldIndexing i) {
    indexing = std::move(i);
    return *this;
  }
  // `options` combined with STORED_FLAG, or with FAST_FLAG.
  static TextOptions with_stored(const TextOptions& options);
  static TextOptions with_fast(const TextOptions& options);
  bool operator==(const TextOptions&) const = default;
};

// Combines two text options: the left indexing if present (else the right's); stored and coerce
// or-ed; fast by FastFieldTextOptions::bitor_.
TextOptions operator|(const TextOptions& left, const TextOptions& right);

struct NumericOptions {  // kinds u64, i64, f64, bool
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool coerce = false;
  bool operator==(const NumericOptions&) const = default;
};
NumericOptions operator|(const NumericOptions& left, const NumericOptions& right);

struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  common::DateTimePrecision precision = common::DateTimePrecision::Seconds;
  bool operator==(const DateOptions&) const = default;
};

struct FacetOptions {
  bool stored = false;
  bool operator==(const FacetOptions&) const = default;
};

struct BytesOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool operator==(const BytesOptions&) const = default;
};

struct JsonObjectOptions {
  bool stored = false;
  std::optional<TextFieldIndexing> indexing;
  FastFieldTextOptions fast;
  bool expand_dots_enabled = false;
  bool operator==(const JsonObjectOptions&) const = default;
};

struct IpAddrOptions {
  bool fast = false;
  bool stored = false;
  bool indexed = false;
  bool fieldnorms = false;
  bool operator==(const IpAddrOptions&) const = default;
};

// Flags that builders combine: for text options through operator|, for numeric options field by
// field. INDEXED turns on indexed and fieldnorms of numeric options.
inline const TextOptions STORED_FLAG = [] {
  TextOptions o;
  o.stored = true;
  return o;
}();
inline const TextOptions FAST_FLAG = [] {
  TextOptions o;
  o.fast = FastFieldTextOptions::flag(true);
  return o;
}();
// Indexing with tokenizer "raw", record basic, fieldnorms on; not stored, fast off.
inline const TextOptions RAW_STRING_OPTIONS = [] {
  TextOptions o;
  o.indexing = TextFieldIndexing{}.set_tokenizer("raw");
  return o;
}();
inline constexpr NumericOptions INDEXED_NUMERIC{true, true, false, false, false};
inline constexpr NumericOptions FAST_NUMERIC{false, false, true, false, false};
inline constexpr NumericOptions STORED_NUMERIC{false, false, false, true, false};

// The ten field kinds, in code order.
enum class FieldKind : std::uint8_t {
  Str = 0,
  U64 = 1,
  I64 = 2,
  F64 = 3,
  Bool = 4,
  Date = 5,
  Facet = 6,
  Bytes = 7,
  JsonObject = 8,
  IpAddr = 9,
};
// "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object", "ip_addr".
std::string_view field_kind_tag(FieldKind k);
// The value-type code that terms of the kind carry ('s', 'u', 'i', 'f', 'o', 'd', 'h', 'b', 'j', 'p').
char field_kind_type_code(FieldKind k);

// A field's kind with its options record. Equal when the kind and every option are equal.
class FieldType {
 public:
  static FieldType text(TextOptions o) { return FieldType(FieldKind::Str, std::move(o)); }
  static FieldType u64(NumericOptions o) { return FieldType(FieldKind::U64, o); }
  static FieldType i64(NumericOptions o) { return FieldType(FieldKind::I64, o); }
  static FieldType f64(NumericOptions o) { return FieldType(FieldKind::F64, o); }
  static FieldType boolean(NumericOptions o) { return FieldType(FieldKind::Bool, o); }
  static FieldType date(DateOptions o) { return FieldType(FieldKind::Date, o); }
  static FieldType facet(FacetOptions o) { return FieldType(FieldKind::Facet, o); }
  static FieldType bytes(BytesOptions o) { return FieldType(FieldKind::Bytes, o); }
  static FieldType json_object(JsonObjectOptions o) { return FieldType(FieldKind::JsonObject, std::move(o)); }
  static FieldType ip_addr(IpAddrOptions o) { return FieldType(FieldKind::IpAddr, o); }

  FieldKind kind() const { return kind_; }
  // The options record; only the accessor of the field's own record may be called.
  const TextOptions& text_options() const { return std::get<TextOptions>(options_); }
  const NumericOptions& numeric_options() const { return std::get<NumericOptions>(options_); }
  const DateOptions& date_options() const { return std::get<DateOptions>(options_); }
  const FacetOptions& facet_options() const { return std::get<FacetOptions>(options_); }
  const BytesOptions& bytes_options() const { return std::get<BytesOptions>(options_); }
  const JsonObjectOptions& json_object_options() const { return std::get<JsonObjectOptions>(options_); }
  const IpAddrOptions& ip_addr_options() const { return std::get<IpAddrOptions>(options_); }

  bool is_indexed() const;
  bool is_stored() const;
  bool is_fast() const;
  bool has_fieldnorms() const;
  // The text indexing options of a text field (when indexed) or a JSON object field; else none.
  const TextFieldIndexing* text_indexing() const;
  // The analyzer name the segment writer resolves for this field: the indexing tokenizer of an
  // indexed text field or of a JSON object field with indexing, "default" otherwise.
  std::string_view analyzer_name() const;
  // The record option of the postings, for kinds with text indexing; Basic otherwise.
  IndexRecordOption index_record_option() const;

  bool operator==(const FieldType&) const = default;

 private:
  using Options = std::variant<TextOptions, NumericOptions, DateOptions, FacetOptions, BytesOptions,
                               JsonObjectOptions, IpAddrOptions>;
  FieldType(FieldKind k, Options o) : kind_(k), options_(std::move(o)) {}
  FieldKind kind_;
  Options options_;
};

}  // namespace morvane::schema
