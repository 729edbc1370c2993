/*
 * Writes a field's options record as a JSON object and reads one back into a FieldType. The kind
 * is not part of this JSON, so the caller supplies it when reading, and it selects the reader for
 * the record. Plain records are read through tables binding each key to a member, while records
 * with nested or derived values use a callback that switches on the key's index. Keys that may be
 * absent leave the member's default in place, except fieldnorms of numeric and bytes options,
 * which follows indexed. Errors pass up through the KEL_TRY macros.
 */
#include "morvane/src/schema/options_json.h"

#include <array>

#include "morvane-common/json.h"

namespace morvane::schema {

namespace json = common::json;
using json::Field;
using json::JsonResult;
using json::JsonStatus;
using json::Presence;
using json::RecordShape;
using common::DateTimePrecision;

namespace {

// The index of the matched name is cast to IndexRecordOption, so the order must be that of the
// enumerators and of index_record_option_name, which writes these names.
constexpr std::array<std::string_view, 3> kRecordNames = {"basic", "freq", "position"};
// Same rule for DateTimePrecision and date_time_precision_name.
constexpr std::array<std::string_view, 4> kPrecisionNames = {"seconds", "milliseconds", "microseconds",
                                                             "nanoseconds"};

// Writes all three keys even when they equal the defaults, so the output does not depend on what a
// reader would fill in.
void write_indexing(json::Writer& w, const TextFieldIndexing& i) {
  w.begin_object();
  w.key("record").string(index_record_option_name(i.record));
  w.key("fieldnorms").boolean(i.fieldnorms);
  w.key("tokenizer").string(i.tokenizer);
  w.end_object();
}

// Gives the two shapes read_fast accepts: a bare true or false for the flag form, or
// {"with_tokenizer":"raw"} for a tokenizer named "raw".
void write_fast(json::Writer& w, const FastFieldTextOptions& f) {
  if (const std::string* name = f.tokenizer()) {
    w.begin_object().key("with_tokenizer").string(*name).end_object();
  } else {
    // No tokenizer means the variant holds its bool, so this std::get cannot throw.
    w.boolean(std::get<bool>(f.v));
  }
}

// --- reading ---------------------------------------------------------------------------------

JsonResult<IndexRecordOption> read_record_option(json::Source& s) {
  // "freq" matches at index 1, which is WithFreqs; the cast needs no check because the index comes
  // from a three-name table.
  return static_cast<IndexRecordOption>(
      KEL_TRY(json::read_variant(s, kRecordNames, json::VariantForm::StringOrMapOrEmptyMap)));
}

JsonResult<TextFieldIndexing> read_indexing(json::Reader& in) {
  using T = TextFieldIndexing;
  // All keys are optional and missing ones keep the defaults of TextFieldIndexing:
  // {"record":"position"} gives positions with fieldnorms on and the "default" tokenizer.
  static constexpr json::BoundField<T> kFields[] = {
      {"record", Presence::Optional, json::member<&T::record, read_record_option>},
      {"fieldnorms", Presence::Optional, json::member<&T::fieldnorms, json::read_bool>},
      {"tokenizer", Presence::Optional, json::member<&T::tokenizer, json::read_string>}};
  TextFieldIndexing out;
  KEL_TRY_STATUS(json::read_bound_record(in, "TextFieldIndexing", kFields, out));
  return out;
}

// null or a TextFieldIndexing record.
JsonResult<std::optional<TextFieldIndexing>> read_optional_indexing(json::Reader& in) {
  // Peeking leaves the value unread, so the null must still be consumed before returning.
  if (KEL_TRY(in.peek()) == json::Kind::Null) {
    KEL_TRY_STATUS(in.read_null());
    return std::optional<TextFieldIndexing>();
  }
  return std::optional<TextFieldIndexing>(KEL_TRY(read_indexing(in)));
}

// The untagged fast setting: a boolean, or a record {"with_tokenizer": name}. Every other shape
// (null, an object without the name or with it twice, ...) is one error, as an untagged choice
// cannot say which alternative was meant.
JsonResult<FastFieldTextOptions> read_fast(json::Reader& in) {
  static constexpr char kNoVariant[] = "data did not match any variant of untagged enum FastFieldTextOptions";
  // The kind of the next value picks the alternative; a boolean is complete at once.
  const json::Kind kind = KEL_TRY(in.peek());
  if (kind == json::Kind::Bool) return FastFieldTextOptions::flag(KEL_TRY(in.read_bool()));
  if (kind != json::Kind::Object && kind != json::Kind::Array) {
    // Consumes the unsuitable value before the error is made.
    KEL_TRY_STATUS(in.skip_value());
    return common::err(in.error(kNoVariant));
  }
  // Takes the value as raw text and parses it separately, so that a failure inside it can be
  // replaced by the one untagged-choice error. Arrays come this way too, leaving read_record to
  // decide whether their contents fit.
  const std::string_view raw = KEL_TRY(in.raw_value());
  static constexpr Field kFields[] = {{"with_tokenizer", Presence::Required}};
  static constexpr RecordShape kShape{"EnabledWithTokenizer", kFields};
  std::string name;
  auto parsed = json::read_text(raw, [&](json::Source& s) -> JsonStatus {
    // The index is ignored because the shape has a single field.
    return json::read_record(s, kShape, [&](std::size_t, json::Source& f) -> JsonStatus {
      name = KEL_TRY(json::read_string(f));
      return common::Unit{};
    });
  });
  // The inner error is dropped on purpose; the caller sees only kNoVariant, whatever went wrong
  // inside.
  if (!parsed.ok()) return common::err(in.error(kNoVariant));
  return FastFieldTextOptions::with_tokenizer(std::move(name));
}

// Every key is optional, so an empty object gives default TextOptions: no indexing, not stored,
// fast off, no coerce.
JsonResult<TextOptions> read_text_options(json::Reader& in) {
  static constexpr Field kFields[] = {{"indexing", Presence::Optional},
                                      {"stored", Presence::Optional},
                                      {"fast", Presence::Optional},
                                      {"coerce", Presence::Optional}};
  static constexpr RecordShape kShape{"TextOptions", kFields};
  TextOptions out;
  // The callback receives the position of the key in kFields, so the case numbers must follow that
  // table. Values are read through `in` because the nested readers need a json::Reader, while the
  // callback is handed a json::Source.
  KEL_TRY_STATUS(json::read_record(in, kShape, [&](std::size_t i, json::Source&) -> JsonStatus {
    switch (i) {
      case 0:
        out.indexing = KEL_TRY(read_optional_indexing(in));
        break;
      case 1:
        out.stored = KEL_TRY(json::read_bool(in));
        break;
      case 2:
        out.fast = KEL_TRY(read_fast(in));
        break;
      case 3:
        out.coerce = KEL_TRY(json::read_bool(in));
        break;
    }
    return common::Unit{};
  }));
  return out;
}

// A "fieldnorms" that may be null (same as absent).
JsonResult<std::optional<bool>> read_nullable_bool(json::Source& s) {
  return json::read_nullable(s, [](json::Source& x) { return json::read_bool(x); });
}

// Serves all four numeric kinds, whose records are alike. The fieldnorms value is kept apart as an
// optional until the record ends, since its default depends on another key.
JsonResult<NumericOptions> read_numeric_options(json::Reader& in) {
  static constexpr Field kFields[] = {{"indexed", Presence::Required},
                                      {"fieldnorms", Presence::Optional},
                                      {"fast", Presence::Optional},
                                      {"stored", Presence::Required},
                                      {"coerce", Presence::Optional}};
  static constexpr RecordShape kShape{"NumericOptionsDeser", kFields};
  NumericOptions out;
  std::optional<bool> fieldnorms;
  KEL_TRY_STATUS(json::read_record(in, kShape, [&](std::size_t i, json::Source& s) -> JsonStatus {
    switch (i) {
      case 0:
        out.indexed = KEL_TRY(json::read_bool(s));
        break;
      case 1:
        fieldnorms = KEL_TRY(read_nullable_bool(s));
        break;
      case 2:
        out.fast = KEL_TRY(json::read_bool(s));
        break;
      case 3:
        out.stored = KEL_TRY(json::read_bool(s));
        break;
      case 4:
        out.coerce = KEL_TRY(json::read_bool(s));
        break;
    }
    return common::Unit{};
  }));
  // Done after the whole record, because indexed may come after fieldnorms in the text. With
  // indexed true and fieldnorms missing or null the result is true; an explicit value is kept,
  // even if it differs from indexed.
  out.fieldnorms = fieldnorms.value_or(out.indexed);
  return out;
}

JsonResult<DateTimePrecision> read_precision(json::Source& s) {
  // The index is the enumerator's value, as in read_record_option.
  return static_cast<DateTimePrecision>(
      KEL_TRY(json::read_variant(s, kPrecisionNames, json::VariantForm::StringOrMapOrEmptyMap)));
}

JsonResult<DateOptions> read_date_options(json::Reader& in) {
  using D = DateOptions;
  // Unlike in numeric options, fieldnorms must be given here and is not derived from indexed. A
  // missing fast stays false and a missing precision stays Seconds.
  static constexpr json::BoundField<D> kFields[] = {
      {"indexed", Presence::Required, json::member<&D::indexed, json::read_bool>},
      {"fieldnorms", Presence::Required, json::member<&D::fieldnorms, json::read_bool>},
      {"fast", Presence::Optional, json::member<&D::fast, json::read_bool>},
      {"stored", Presence::Required, json::member<&D::stored, json::read_bool>},
      {"precision", Presence::Optional, json::member<&D::precision, read_precision>}};
  DateOptions out;
  KEL_TRY_STATUS(json::read_bound_record(in, "DateOptions", kFields, out));
  return out;
}

JsonResult<FacetOptions> read_facet_options(json::Reader& in) {
  // The single key is required, so an empty object is not accepted for a facet field.
  static constexpr json::BoundField<FacetOptions> kFields[] = {
      {"stored", Presence::Required, json::member<&FacetOptions::stored, json::read_bool>}};
  FacetOptions out;
  KEL_TRY_STATUS(json::read_bound_record(in, "FacetOptions", kFields, out));
  return out;
}

JsonResult<BytesOptions> read_bytes_options(json::Reader& in) {
  // Here fast is required, while numeric options let it default to false; only fieldnorms may be
  // left out.
  static constexpr Field kFields[] = {{"indexed", Presence::Required},
                                      {"fieldnorms", Presence::Optional},
                                      {"fast", Presence::Required},
                                      {"stored", Presence::Required}};
  static constexpr RecordShape kShape{"BytesOptionsDeser", kFields};
  BytesOptions out;
  std::optional<bool> fieldnorms;
  KEL_TRY_STATUS(json::read_record(in, kShape, [&](std::size_t i, json::Source& s) -> JsonStatus {
    switch (i) {
      case 0:
        out.indexed = KEL_TRY(json::read_bool(s));
        break;
      case 1:
        fieldnorms = KEL_TRY(read_nullable_bool(s));
        break;
      case 2:
        out.fast = KEL_TRY(json::read_bool(s));
        break;
      case 3:
        out.stored = KEL_TRY(json::read_bool(s));
        break;
    }
    return common::Unit{};
  }));
  // Same rule as for numeric options: absent or null follows indexed, once both have been read.
  out.fieldnorms = fieldnorms.value_or(out.indexed);
  return out;
}

JsonResult<JsonObjectOptions> read_json_object_options(json::Reader& in) {
  static constexpr Field kFields[] = {{"stored", Presence::Required},
                                      {"indexing", Presence::ObjectOptional},
                                      {"fast", Presence::Required},
                                      {"expand_dots_enabled", Presence::Optional}};
  static constexpr RecordShape kShape{"JsonObjectOptions", kFields};
  JsonObjectOptions out;
  // As in read_text_options, the nested records are read through `in` and the case numbers follow
  // kFields. A null indexing, which the writer puts for a field without indexing, comes back as an
  // empty optional.
  KEL_TRY_STATUS(json::read_record(in, kShape, [&](std::size_t i, json::Source&) -> JsonStatus {
    switch (i) {
      case 0:
        out.stored = KEL_TRY(json::read_bool(in));
        break;
      case 1:
        out.indexing = KEL_TRY(read_optional_indexing(in));
        break;
      case 2:
        out.fast = KEL_TRY(read_fast(in));
        break;
      case 3:
        out.expand_dots_enabled = KEL_TRY(json::read_bool(in));
        break;
    }
    return common::Unit{};
  }));
  return out;
}

JsonResult<IpAddrOptions> read_ip_addr_options(json::Reader& in) {
  using O = IpAddrOptions;
  // All four keys are required, so no IP address option is filled in by default. The table order
  // need not match the struct, as each entry names its member.
  static constexpr json::BoundField<O> kFields[] = {
      {"fast", Presence::Required, json::member<&O::fast, json::read_bool>},
      {"stored", Presence::Required, json::member<&O::stored, json::read_bool>},
      {"indexed", Presence::Required, json::member<&O::indexed, json::read_bool>},
      {"fieldnorms", Presence::Required, json::member<&O::fieldnorms, json::read_bool>}};
  IpAddrOptions out;
  KEL_TRY_STATUS(json::read_bound_record(in, "IpAddrOptions", kFields, out));
  return out;
}

}  // namespace

// Writes one object whose keys depend on the kind; the accessor used in each case must be that of
// the kind's own record. A key added here must also be known to the matching reader above, or what
// is written may not read back.
void write_options_json(json::Writer& w, const FieldType& type) {
  w.begin_object();
  switch (type.kind()) {
    case FieldKind::Str: {
      const TextOptions& o = type.text_options();
      // A text field without indexing leaves the key out, which reads back as an empty optional.
      // JSON object fields write null instead.
      if (o.indexing) {
        w.key("indexing");
        write_indexing(w, *o.indexing);
      }
      w.key("stored").boolean(o.stored);
      w.key("fast");
      write_fast(w, o.fast);
      // Written only when set; a missing coerce reads back as false, so nothing is lost.
      if (o.coerce) w.key("coerce").boolean(true);
      break;
    }
    case FieldKind::U64:
    case FieldKind::I64:
    case FieldKind::F64:
    case FieldKind::Bool: {
      const NumericOptions& o = type.numeric_options();
      w.key("indexed").boolean(o.indexed);
      // Must be written even when false: with indexed true and fieldnorms false, leaving the key
      // out would read back as fieldnorms true.
      w.key("fieldnorms").boolean(o.fieldnorms);
      w.key("fast").boolean(o.fast);
      w.key("stored").boolean(o.stored);
      if (o.coerce) w.key("coerce").boolean(true);
      break;
    }
    case FieldKind::Date: {
      const DateOptions& o = type.date_options();
      w.key("indexed").boolean(o.indexed);
      w.key("fieldnorms").boolean(o.fieldnorms);
      w.key("fast").boolean(o.fast);
      w.key("stored").boolean(o.stored);
      w.key("precision").string(date_time_precision_name(o.precision));
      break;
    }
    case FieldKind::Facet:
      w.key("stored").boolean(type.facet_options().stored);
      break;
    case FieldKind::Bytes: {
      const BytesOptions& o = type.bytes_options();
      w.key("indexed").boolean(o.indexed);
      // Explicit for the same reason as in numeric options, as the bytes reader also falls back to
      // indexed.
      w.key("fieldnorms").boolean(o.fieldnorms);
      w.key("fast").boolean(o.fast);
      w.key("stored").boolean(o.stored);
      break;
    }
    case FieldKind::JsonObject: {
      const JsonObjectOptions& o = type.json_object_options();
      w.key("stored").boolean(o.stored);
      w.key("indexing");
      if (o.indexing) {
        write_indexing(w, *o.indexing);
      } else {
        // Keeps the key present with null when there is no indexing, a form read_optional_indexing
        // turns back into an empty optional.
        w.null();
      }
      w.key("fast");
      write_fast(w, o.fast);
      w.key("expand_dots_enabled").boolean(o.expand_dots_enabled);
      break;
    }
    case FieldKind::IpAddr: {
      const IpAddrOptions& o = type.ip_addr_options();
      w.key("fast").boolean(o.fast);
      w.key("stored").boolean(o.stored);
      w.key("indexed").boolean(o.indexed);
      w.key("fieldnorms").boolean(o.fieldnorms);
      break;
    }
  }
  w.end_object();
}

// The kind must be known before the options are read, since the same object can fit several kinds:
// u64, i64, f64 and bool share one reader and differ only in the factory that tags the result.
JsonResult<FieldType> read_options_json(FieldKind kind, json::Reader& in) {
  switch (kind) {
    case FieldKind::Str:
      return FieldType::text(KEL_TRY(read_text_options(in)));
    case FieldKind::U64:
      return FieldType::u64(KEL_TRY(read_numeric_options(in)));
    case FieldKind::I64:
      return FieldType::i64(KEL_TRY(read_numeric_options(in)));
    case FieldKind::F64:
      return FieldType::f64(KEL_TRY(read_numeric_options(in)));
    case FieldKind::Bool:
      return FieldType::boolean(KEL_TRY(read_numeric_options(in)));
    case FieldKind::Date:
      return FieldType::date(KEL_TRY(read_date_options(in)));
    case FieldKind::Facet:
      return FieldType::facet(KEL_TRY(read_facet_options(in)));
    case FieldKind::Bytes:
      return FieldType::bytes(KEL_TRY(read_bytes_options(in)));
    case FieldKind::JsonObject:
      return FieldType::json_object(KEL_TRY(read_json_object_options(in)));
    case FieldKind::IpAddr:
      return FieldType::ip_addr(KEL_TRY(read_ip_addr_options(in)));
  }
  // Every enumerator returns above, so only a kind value outside the enum gets here, and it yields
  // an error instead of a FieldType.
  return common::err(in.error("unknown field kind"));
}

}  // namespace morvane::schema
