// SegmentSerializer: the outputs of one segment being written, by an indexing thread or by a
// merge. The names of all its files (".store" among them, also when a sorted segment writes
// ".store.temp" first) enter the managed list together, with one save; then files are created in
// this order: ".store" (".store.temp" for a new segment of an index
// sorted by a field), ".fast", ".fieldnorm", ".term", ".idx", ".pos"; close() finishes them in
// the order fieldnorms, fast fields, terms/postings/positions, store.
//
// A serializer dropped without close() leaves partial files behind; they are managed files that
// no segment meta names once the segment's meta is released, so garbage collection removes them.
#pragma once

#include <optional>

#include "morvane-common/result.h"
#include "morvane/src/directory/composite_file.h"
#include "morvane/src/directory/directory.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/index/index.h"
#include "morvane/src/postings/serializer.h"
#include "morvane/src/store/writer.h"

namespace morvane::indexer {

// A file of a new segment read back while the segment is written (its field norms, its temporary
// store): DataCorruption naming it when some read of it may not have got its own bytes (another
// program cut or wrote it meanwhile). Asked after the last read of it.
common::Status<EngineError> check_read_back(const index::Segment& segment, index::SegmentComponent component,
                                            const common::FileSlice& file);

class SegmentSerializer {
 public:
  static common::Result<SegmentSerializer, EngineError> for_segment(index::Segment segment, bool in_merge);

  SegmentSerializer(SegmentSerializer&&) noexcept = default;
  SegmentSerializer& operator=(SegmentSerializer&&) noexcept = default;

  const index::Segment& segment() const { return segment_; }
  store::StoreWriter& store_writer() { return *store_; }
  // Puts `writer` in place of the store writer and hands out the one it replaced.
  store::StoreWriter replace_store_writer(store::StoreWriter writer);
  directory::BufferedWriter& fast_field_write() { return *fast_fields_; }
  // The fieldnorm file, once; later calls give none.
  std::optional<directory::CompositeWrite> extract_fieldnorms_serializer();
  postings::InvertedIndexSerializer& postings_serializer() { return *postings_; }
  std::size_t mem_usage() const { return store_->mem_usage(); }

  // Fieldnorms (when not taken), fast fields, postings, store; the first error stops the rest.
  common::Status<EngineError> close() &&;

 private:
  SegmentSerializer(index::Segment segment, store::StoreWriter store, directory::BufferedWriter fast_fields,
                    directory::CompositeWrite fieldnorms, postings::InvertedIndexSerializer postings)
      : segment_(std::move(segment)),
        store_(std::move(store)),
        fast_fields_(std::move(fast_fields)),
        fieldnorms_(std::move(fieldnorms)),
        postings_(std::move(postings)) {}

  index::Segment segment_;
  std::optional<store::StoreWriter> store_;
  std::optional<directory::BufferedWriter> fast_fields_;
  std::optional<directory::CompositeWrite> fieldnorms_;
  std::optional<postings::InvertedIndexSerializer> postings_;
};

}  // namespace morvane::indexer
