// IndexMerger: writes one new segment from the live documents of several segments of an index.
// Deleted documents are dropped; the survivors take new ids (the segments' live documents one after
// another, or in the order of the index's sort field). Field norms, postings and terms are decoded
// and written again; stored documents keep their bytes (whole compressed blocks are copied when a
// segment allows it); fast fields go through the columnar merge.
//
// The inputs are only read. Every failure (an I/O error, a damaged input) is an error of the merge:
// the new segment's files are left incomplete and unreferenced, for garbage collection.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "morvane-common/bitset.h"
#include "morvane-common/result.h"
#include "morvane/src/core/doc_address.h"
#include "morvane/src/core/segment_reader.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/index/index.h"
#include "morvane/src/indexer/segment_serializer.h"

namespace morvane::indexer {

// The order of the new segment's documents.
enum class MappingType : std::uint8_t {
  Stacked = 0,             // the readers one after another, none with deleted documents
  StackedWithDeletes = 1,  // the live documents of the readers one after another
  Shuffled = 2,            // ordered by the index's sort field
};

struct SegmentDocIdMapping {
  // Entry i: where new document i comes from.
  std::vector<core::DocAddress> new_doc_id_to_old_doc_addr;
  // Per reader, its alive set (none without deleted documents).
  std::vector<std::optional<common::ReadOnlyBitSet>> alive_bitsets;
  MappingType mapping_type = MappingType::Stacked;

  bool is_trivial() const { return mapping_type != MappingType::Shuffled; }
};

// The largest number of documents a merged segment may hold: 2^31 - 1.
inline constexpr std::uint64_t kMaxMergedDocs = 2'147'483'648ull;

class IndexMerger {
 public:
  static common::Result<IndexMerger, EngineError> open(schema::Schema schema, index::IndexSettings settings,
                                                       const std::vector<index::Segment>& segments);
  // `alive_bitsets`, one per segment, replace the segments' own deletions when given.
  static common::Result<IndexMerger, EngineError> open_with_alive_bitsets(
      schema::Schema schema, index::IndexSettings settings, const std::vector<index::Segment>& segments,
      std::vector<std::optional<core::AliveBitSet>> alive_bitsets);

  IndexMerger(IndexMerger&&) noexcept = default;

  // Writes the merged segment through `serializer` (opened for a merge) and closes it; the number
  // of documents written.
  common::Result<std::uint32_t, EngineError> write(SegmentSerializer serializer) &&;
  // write() gives up (a SystemError) at its next phase or field once `*cancelled` is set: a
  // writer that ends does not wait for a long merge whose result it would throw away.
  void cancel_when(const std::atomic<bool>* cancelled) { cancelled_ = cancelled; }

  std::uint32_t max_doc() const { return max_doc_; }
  const std::vector<core::SegmentReader>& readers() const { return readers_; }
  // The document order write() uses.
  common::Result<SegmentDocIdMapping, EngineError> get_doc_id_mapping() const;

 private:
  IndexMerger() = default;
  common::Status<EngineError> sort_readers_by_min_sort_value();
  common::Result<bool, EngineError> is_disjunct_and_sorted() const;
  SegmentDocIdMapping stacked_doc_id_mapping() const;
  common::Result<SegmentDocIdMapping, EngineError> sorted_doc_id_mapping() const;

  common::Status<EngineError> check_cancelled() const;
  // Every step of write() but the final check of the sources' reads; the serializer (and with it
  // the store's compressor thread) is gone when it returns, whichever way.
  common::Status<EngineError> write_segment(SegmentSerializer serializer) const;
  common::Status<EngineError> write_fieldnorms(directory::CompositeWrite composite,
                                               const SegmentDocIdMapping& mapping) const;
  common::Status<EngineError> write_postings(SegmentSerializer& serializer, const SegmentDocIdMapping& mapping) const;
  common::Status<EngineError> write_postings_for_field(schema::Field field, postings::InvertedIndexSerializer& out,
                                                       std::optional<fieldnorm::FieldNormReader> norms,
                                                       const SegmentDocIdMapping& mapping) const;
  common::Result<std::uint64_t, EngineError> estimate_total_num_tokens(
      schema::Field field, const std::vector<std::shared_ptr<const postings::InvertedIndexReader>>& fields) const;
  common::Status<EngineError> write_storable_fields(store::StoreWriter& store,
                                                    const SegmentDocIdMapping& mapping) const;
  common::Status<EngineError> write_fast_fields(directory::BufferedWriter& output, SegmentDocIdMapping mapping) const;

  std::vector<core::SegmentReader> readers_;
  index::IndexSettings settings_;
  schema::Schema schema_;
  std::uint32_t max_doc_ = 0;
  const std::atomic<bool>* cancelled_ = nullptr;
};

}  // namespace morvane::indexer
