// The fast-field step of a segment writer: records each document's fast values and writes the
// segment's ".fast" file.
//
// The columnar writer that records the values is not part of the engine yet: until it is, every
// segment gets a columnar file of its document count without any column, which every reader of
// fast fields opens (a lookup finds no column). The segment writer and the merger call only the
// operations below, which the recording writer keeps.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "morvane-common/result.h"
#include "morvane/src/directory/directory.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/schema/schema.h"
#include "morvane/src/schema/value.h"
#include "morvane/src/tokenizer/tokenizer_manager.h"

namespace morvane::indexer {

class FastFieldsWriter {
 public:
  static common::Result<FastFieldsWriter, EngineError> from_schema(
      const schema::Schema& schema, const tokenizer::TokenizerManager& fast_field_tokenizers);

  // Records the document's fast values under the next row id.
  common::Status<EngineError> add_document(const schema::Document& document);
  std::uint32_t num_docs() const { return num_docs_; }
  std::size_t mem_usage() const { return 0; }

  // The new-to-old order of the documents sorted by the first value of a numerical column;
  // empty when the column holds nothing.
  std::vector<std::uint32_t> sort_order(std::string_view column, std::uint32_t num_docs, bool reversed) const;

  // Writes the columnar file; with `old_to_new`, row i of the file is the document added as
  // old_to_new[i]. The output is flushed, not terminated.
  common::Status<common::IoErrorPtr> serialize(directory::BufferedWriter& output,
                                               const std::vector<std::uint32_t>* old_to_new) &&;

 private:
  std::uint32_t num_docs_ = 0;
};

// Writes a columnar file of `num_rows` rows without columns (a merge of segments none of which
// holds a column writes this as well).
common::Status<common::IoErrorPtr> write_columnar_without_columns(directory::BufferedWriter& output,
                                                                  std::uint32_t num_rows);

}  // namespace morvane::indexer
