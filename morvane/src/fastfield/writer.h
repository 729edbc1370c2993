// FastFieldsWriter: records the fast values of each document of a segment into a columnar writer
// while the segment is indexed, and writes them as the segment's ".fast" payload at finalisation.
//
// Columns per field kind (declared before the first document):
//   text       fast (flag or a fast-field tokenizer)   Str, through that analyzer's tokens when named
//   u64/i64/f64/bool/bytes/ip_addr fast flag          U64/I64/F64/Bool/Bytes/IpAddr
//   date       fast flag                               DateTime, truncated to the field's precision
//   facet      always                                  Str of encoded facets, values sorted within a row
//   json       fast (flag or tokenizer)                none declared: one column per JSON path, typed
//                                                      by its values
// A JSON value records under the field name, the byte 0x01, and the keys on its way joined by 0x01
// (with expand-dots, a '.' in a key separates keys too); arrays add nothing to the path; content more
// than 20 levels down is skipped.
//
// Skipped without a column, so that a document can never stop indexing: facets, bytes, addresses and
// pre-tokenized texts inside JSON objects (they have no JSON column form), and JSON members whose key
// holds the byte 0x00 (column names cannot). A number of another type than its field's (a u64 field
// given an i64) fails the document with InvalidArgument.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvane-columnar/columnar.h"
#include "morvane-common/date_time.h"
#include "morvane-common/result.h"
#include "morvane/src/directory/directory.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/schema/json_path_writer.h"
#include "morvane/src/schema/schema.h"
#include "morvane/src/schema/value.h"
#include "morvane/src/tokenizer/text_analyzer.h"
#include "morvane/src/tokenizer/tokenizer_manager.h"

namespace morvane::fastfield {

class FastFieldsWriter {
 public:
  // Declares the schema's fast fields. A fast-field tokenizer the manager does not hold gives
  // InvalidArgument "Tokenizer \"name\" not found"; a fast field whose name holds the byte 0x00
  // gives InvalidArgument too (such a name cannot be a column name).
  static common::Result<FastFieldsWriter, EngineError> from_schema(const schema::Schema& schema,
                                                                   const tokenizer::TokenizerManager& manager);

  // Records every fast value of the next document (row id = num_docs()), then counts it. On an
  // error the document is not counted; values recorded before the error stay recorded.
  common::Status<EngineError> add_document(const schema::Document& document);
  common::Status<EngineError> add_field_value(uint32_t row, schema::Field field, const schema::OwnedValue& value);

  uint32_t num_docs() const { return num_docs_; }
  uint64_t mem_usage() const { return writer_.mem_usage(); }
  // The new-to-old order of the documents sorted by a fast numerical (or date) field.
  std::vector<uint32_t> sort_order(std::string_view field_name, bool reversed) const {
    return writer_.sort_order(columnar::ColumnarWriter::name_of(field_name), num_docs_, reversed);
  }

  // Writes the columnar payload (no footer: the segment's finalisation adds it) and flushes.
  // `old_to_new` gives each added document's final row in a sorted segment.
  common::Status<common::IoErrorPtr> serialize(fst::raw::ByteSink& output,
                                               std::optional<std::span<const uint32_t>> old_to_new) &&;
  common::Status<common::IoErrorPtr> serialize(directory::BufferedWriter& output,
                                               std::optional<std::span<const uint32_t>> old_to_new) &&;

 private:
  FastFieldsWriter() = default;
  common::Status<EngineError> record_string(uint32_t row, columnar::ColumnarWriter::Name column, std::string_view text,
                                            std::optional<tokenizer::TextAnalyzer>& analyzer);
  common::Status<EngineError> record_number(uint32_t row, columnar::ColumnarWriter::Name column,
                                            columnar::NumericalValue value);
  common::Status<EngineError> record_json_object(uint32_t row, const schema::ValueObject& object, uint32_t depth,
                                                 std::optional<tokenizer::TextAnalyzer>& analyzer);
  common::Status<EngineError> record_json_value(uint32_t row, const schema::OwnedValue& value, uint32_t depth,
                                                std::optional<tokenizer::TextAnalyzer>& analyzer);

  columnar::ColumnarWriter writer_;
  // One entry per schema field, by field id.
  std::vector<std::optional<std::string>> column_names_;
  std::vector<std::optional<tokenizer::TextAnalyzer>> analyzers_;
  std::vector<common::DateTimePrecision> precisions_;
  std::vector<uint8_t> expand_dots_;
  uint32_t num_docs_ = 0;
  schema::JsonPathWriter path_;
};

}  // namespace morvane::fastfield
