/*
 * Turns documents into columnar rows, one row per document in the order they are added.
 * from_schema prepares tables indexed by field id: column name, analyzer, date precision and dot
 * expansion. add_document then sends each value to the columnar writer by its kind, and JSON
 * objects are walked recursively while path_ holds the current column name. serialize comes last
 * and consumes the writer.
 */
#include "morvane/src/fastfield/writer.h"

#include <cstring>

#include "morvane-common/fmt.h"
#include "morvane/src/fastfield/column_types.h"

namespace morvane::fastfield {

namespace {

using columnar::ColumnarWriter;
using columnar::ColumnType;
using columnar::NumericalValue;

// Levels of a JSON value that are recorded: the members of the top object are at level 1, and each
// array or object inside adds one. Anything deeper is dropped.
constexpr uint32_t kJsonDepth = 20;

bool has_zero_byte(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The result is a view of the caller's characters, so the string must outlive its use.
std::span<const uint8_t> bytes_of(std::string_view s) { return ColumnarWriter::name_of(s); }

// The fast-field tokenizer a text or JSON field names, if any.
const std::string* fast_tokenizer(const schema::FieldType& type) {
  switch (type.kind()) {
    case schema::FieldKind::Str: return type.text_options().fast.tokenizer();
    case schema::FieldKind::JsonObject: return type.json_object_options().fast.tokenizer();
    default: return nullptr;
  }
}

}  // namespace

// Fails on the first fast field whose name holds a zero byte or whose tokenizer is unknown. Fields
// that are not fast keep an unset column name, which later marks them as ignored.
common::Result<FastFieldsWriter, EngineError> FastFieldsWriter::from_schema(const schema::Schema& schema,
                                                                            const tokenizer::TokenizerManager& manager) {
  FastFieldsWriter w;
  const size_t n = schema.num_fields();
  w.column_names_.resize(n);
  w.analyzers_.resize(n);
  // Only date fields replace this default, so a date given directly to a JSON field is cut to
  // seconds.
  w.precisions_.assign(n, common::DateTimePrecision::Seconds);
  w.expand_dots_.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const schema::FieldEntry& entry = schema.fields()[i];
    const schema::FieldType& type = entry.field_type();
    if (!type.is_fast()) continue;
    if (has_zero_byte(entry.name()))
      return common::err(EngineError::invalid_argument(
          common::format("Fast field {} has a name holding the byte 0, which no column name may hold",
                         common::debug_str(entry.name()))));
    w.column_names_[i] = entry.name();
    if (const std::string* name = fast_tokenizer(type)) {
      std::optional<tokenizer::TextAnalyzer> analyzer = manager.get(*name);
      if (!analyzer)
        return common::err(
            EngineError::invalid_argument(common::format("Tokenizer {} not found", common::debug_str(*name))));
      w.analyzers_[i] = std::move(analyzer);
    }
    if (type.kind() == schema::FieldKind::JsonObject) {
      w.expand_dots_[i] = type.json_object_options().expand_dots_enabled ? 1 : 0;
      // A JSON field has no column of its own to declare; its columns get their names and types
      // from the documents.
      continue;
    }
    if (type.kind() == schema::FieldKind::Date) w.precisions_[i] = type.date_options().precision;
    // Fixing the type up front makes a number of another type an error instead of a new column,
    // and the column exists even if no document fills it. The last argument is set for facets,
    // whose values come out sorted within a row.
    w.writer_.force_column_type(bytes_of(entry.name()), *declared_column_type(type.kind()),
                                type.kind() == schema::FieldKind::Facet);
  }
  return w;
}

// num_docs_ is the row of the document being added and moves on only once all its values are
// recorded. A document without fast values therefore still takes a row, which keeps row numbers
// equal to document numbers.
common::Status<EngineError> FastFieldsWriter::add_document(const schema::Document& document) {
  for (const schema::FieldValue& fv : document.field_values()) KEL_TRY_STATUS(add_field_value(num_docs_, fv.field, fv.value));
  ++num_docs_;
  return common::Unit{};
}

common::Status<EngineError> FastFieldsWriter::record_string(uint32_t row, ColumnarWriter::Name column,
                                                            std::string_view text,
                                                            std::optional<tokenizer::TextAnalyzer>& analyzer) {
  if (!analyzer) {
    writer_.record_str(row, column, text);
    return common::Unit{};
  }
  std::unique_ptr<tokenizer::TokenStream> stream = analyzer->box_token_stream(text);
  // Each token becomes a separate value of the same row, so a text without tokens records nothing.
  stream->process([&](const tokenizer::Token& token) { writer_.record_str(row, column, token.text); });
  return common::Unit{};
}

common::Status<EngineError> FastFieldsWriter::record_number(uint32_t row, ColumnarWriter::Name column,
                                                            NumericalValue value) {
  auto st = writer_.record_numerical(row, column, value);
  // The columnar error is turned into an invalid argument that keeps its message, for instance
  // when an I64 reaches a column forced to U64.
  if (!st.ok()) return common::err(EngineError::invalid_argument(st.error()->message()));
  return common::Unit{};
}

common::Status<EngineError> FastFieldsWriter::add_field_value(uint32_t row, schema::Field field,
                                                              const schema::OwnedValue& value) {
  const uint32_t f = field.id;
  // Values of fields that are unknown or not fast are skipped without an error.
  if (f >= column_names_.size() || !column_names_[f]) return common::Unit{};
  const ColumnarWriter::Name column = bytes_of(*column_names_[f]);
  using Kind = schema::OwnedValue::Kind;
  switch (value.kind()) {
    case Kind::Null: return common::Unit{};
    case Kind::Str: return record_string(row, column, value.as_str(), analyzers_[f]);
    case Kind::U64: return record_number(row, column, NumericalValue::from_u64(value.as_u64()));
    case Kind::I64: return record_number(row, column, NumericalValue::from_i64(value.as_i64()));
    case Kind::F64: return record_number(row, column, NumericalValue::from_f64(value.as_f64()));
    case Kind::Date:
      writer_.record_datetime(row, column, value.as_date().truncate(precisions_[f]).into_timestamp_nanos());
      return common::Unit{};
    case Kind::Facet: writer_.record_str(row, column, value.as_facet().encoded()); return common::Unit{};
    case Kind::Bytes: writer_.record_bytes(row, column, value.as_bytes()); return common::Unit{};
    case Kind::IpAddr: writer_.record_ip_addr(row, column, value.as_ip_addr()); return common::Unit{};
    case Kind::Bool: writer_.record_bool(row, column, value.as_bool()); return common::Unit{};
    case Kind::PreTokStr:
      // The tokens are already made, so they bypass the field's analyzer.
      for (const tokenizer::Token& token : value.as_pre_tok_str().tokens) writer_.record_str(row, column, token.text);
      return common::Unit{};
    case Kind::Array:
      // Elements go back through this method with the same row and field, so nested arrays flatten
      // into one list of values.
      for (const schema::OwnedValue& element : value.as_array()) KEL_TRY_STATUS(add_field_value(row, field, element));
      return common::Unit{};
    case Kind::Object:
      // path_ is reused between objects and has to be cleared first. The field name is pushed with
      // expansion off, so that "j.x" stays one step; the field's own setting then applies to the
      // keys below it.
      path_.clear();
      path_.set_expand_dots(false);
      path_.push(*column_names_[f]);
      path_.set_expand_dots(expand_dots_[f] != 0);
      return record_json_object(row, value.as_object(), kJsonDepth, analyzers_[f]);
  }
  return common::Unit{};
}

common::Status<EngineError> FastFieldsWriter::record_json_object(uint32_t row, const schema::ValueObject& object,
                                                                 uint32_t depth,
                                                                 std::optional<tokenizer::TextAnalyzer>& analyzer) {
  for (const auto& [key, value] : object) {
    if (has_zero_byte(key)) continue;  // no column can be named with it
    path_.push(key);
    const auto st = record_json_value(row, value, depth, analyzer);
    // The pop comes before the status check, so path_ is back to its former state even when
    // recording the value failed.
    path_.pop();
    KEL_TRY_STATUS(st);
  }
  return common::Unit{};
}

common::Status<EngineError> FastFieldsWriter::record_json_value(uint32_t row, const schema::OwnedValue& value,
                                                                uint32_t depth,
                                                                std::optional<tokenizer::TextAnalyzer>& analyzer) {
  // Reaching zero is not an error; the value is left out and the rest of the document is still
  // recorded.
  if (depth == 0) return common::Unit{};
  // Names the column for the path as it stands on entry. Scalars use it at once, while arrays and
  // objects continue from path_ itself.
  const ColumnarWriter::Name column = bytes_of(path_.as_bytes());
  using Kind = schema::OwnedValue::Kind;
  switch (value.kind()) {
    case Kind::Str: return record_string(row, column, value.as_str(), analyzer);
    case Kind::U64: return record_number(row, column, NumericalValue::from_u64(value.as_u64()));
    case Kind::I64: return record_number(row, column, NumericalValue::from_i64(value.as_i64()));
    case Kind::F64: return record_number(row, column, NumericalValue::from_f64(value.as_f64()));
    case Kind::Date:
      // No truncation here: dates inside an object keep their nanoseconds.
      writer_.record_datetime(row, column, value.as_date().into_timestamp_nanos());
      return common::Unit{};
    case Kind::Bool: writer_.record_bool(row, column, value.as_bool()); return common::Unit{};
    case Kind::Array:
      for (const schema::OwnedValue& element : value.as_array())
        KEL_TRY_STATUS(record_json_value(row, element, depth - 1, analyzer));
      return common::Unit{};
    case Kind::Object: return record_json_object(row, value.as_object(), depth - 1, analyzer);
    case Kind::Null:
    case Kind::Facet:
    case Kind::Bytes:
    case Kind::IpAddr:
    case Kind::PreTokStr: return common::Unit{};  // no JSON column form
  }
  return common::Unit{};
}

common::Status<common::IoErrorPtr> FastFieldsWriter::serialize(fst::raw::ByteSink& output,
                                                               std::optional<std::span<const uint32_t>> old_to_new) && {
  // The row count is passed along because trailing documents without values leave no trace in the
  // columns.
  return writer_.serialize(num_docs_, old_to_new, output);
}

common::Status<common::IoErrorPtr> FastFieldsWriter::serialize(directory::BufferedWriter& output,
                                                               std::optional<std::span<const uint32_t>> old_to_new) && {
  // Adapts the buffered writer to the sink interface; both serialize overloads write the same
  // rows.
  WriterSink sink(output);
  return writer_.serialize(num_docs_, old_to_new, sink);
}

}  // namespace morvane::fastfield
