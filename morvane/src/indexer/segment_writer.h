// SegmentWriter: builds one in-memory segment from the documents one indexing thread receives,
// until the thread flushes it with finalize(). Per document it records the fast values, the
// postings of every indexed field (term index and recorders in the arenas), one fieldnorm byte per
// field that keeps norms, the stored form in the document store and the document's stamp.
//
// Memory is counted by what is held, not what is filled: the term table's slots, the arena pages
// of both arenas, the capacities of the fieldnorm buffers and of the store's open block, and what
// the fast-field writer holds.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "morvane-common/result.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/fastfield/writer.h"
#include "morvane/src/fieldnorm/writer.h"
#include "morvane/src/index/index.h"
#include "morvane/src/indexer/doc_id_mapping.h"
#include "morvane/src/indexer/operation.h"
#include "morvane/src/indexer/segment_serializer.h"
#include "morvane/src/postings/postings_writer.h"
#include "morvane/src/schema/json_indexing.h"
#include "morvane/src/schema/json_path_writer.h"
#include "morvane/src/schema/term.h"
#include "morvane/src/tokenizer/text_analyzer.h"

namespace morvane::indexer {

// The term table's slot count for a per-thread budget: the largest 2^p, 10 <= p <= 19, with
// 8 x 2^p < budget / 3; none below a budget of 24,579 bytes, which is refused. The table itself
// starts at kFirstTableSlots and doubles as terms arrive (see SegmentWriter::for_segment).
std::optional<std::size_t> initial_table_size(std::uint64_t budget);
inline constexpr std::size_t kFirstTableSlots = 1024;

class SegmentWriter {
 public:
  // Creates the segment's files. InvalidArgument when the budget is too small for the smallest
  // term table; SchemaError for a field naming an unknown tokenizer.
  static common::Result<SegmentWriter, EngineError> for_segment(std::uint64_t memory_budget, index::Segment segment);

  SegmentWriter(SegmentWriter&&) noexcept = default;

  // On error the document is partly recorded and the writer must be dropped without finalize().
  common::Status<EngineError> add_document(AddOperation operation);
  std::size_t mem_usage() const;
  std::uint32_t max_doc() const { return max_doc_; }

  // Writes the segment's files and gives the documents' stamps by (new) document id.
  common::Result<std::vector<Opstamp>, EngineError> finalize() &&;

 private:
  SegmentWriter() = default;
  common::Status<EngineError> index_document(const schema::Document& document);
  common::Result<std::optional<DocIdMapping>, EngineError> sort_mapping() const;

  std::uint32_t max_doc_ = 0;
  postings::IndexingContext ctx_;
  schema::PathToUnorderedId json_paths_;
  std::optional<postings::PerFieldPostingsWriter> per_field_postings_;
  std::optional<fieldnorm::FieldNormsWriter> fieldnorms_;
  std::optional<SegmentSerializer> serializer_;
  std::optional<fastfield::FastFieldsWriter> fast_fields_;
  std::vector<Opstamp> doc_opstamps_;
  std::vector<tokenizer::TextAnalyzer> analyzers_;
  schema::Term term_buffer_;
  schema::JsonPathWriter json_path_;
  schema::PositionsPerPath json_positions_;
  schema::Schema schema_;
  index::IndexSettings settings_;
  // Reused for grouping a document's values by field.
  std::vector<std::pair<std::uint32_t, const schema::OwnedValue*>> grouped_;
};

}  // namespace morvane::indexer
