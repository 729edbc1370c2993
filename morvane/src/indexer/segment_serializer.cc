/*
 * Sets up the output files of one segment and finishes them when writing is done. for_segment()
 * picks the store's target and format from the index's sort setting and `in_merge`, has the file
 * names recorded, then opens the writers and moves them into the serializer. Callers write through
 * those writers and may meanwhile swap the store writer or take the fieldnorm one out; close()
 * then ends whatever the serializer still holds. check_read_back() uses no serializer state.
 */
#include "morvane/src/indexer/segment_serializer.h"

#include <string>
#include <vector>

#include "morvane/src/error/damage.h"

namespace morvane::indexer {

using common::err;
using common::Result;
using common::Status;
using common::Unit;
using index::SegmentComponent;

namespace {
// The store writer of a sorted new segment: uncompressed blocks, read back in sorted order.
constexpr uint32_t kTempStoreBlockSize = 16000;
}  // namespace

Status<EngineError> check_read_back(const index::Segment& segment, SegmentComponent component,
                                    const common::FileSlice& file) {
  // The check is made on the handle behind the slice, so it isn't limited to the slice's own
  // range.
  if (auto checked = file.handle()->check_reads(); !checked.ok())
    return err(damaged_file(checked.error(), segment.meta.relative_path(component)));
  return Unit{};
}

Result<SegmentSerializer, EngineError> SegmentSerializer::for_segment(index::Segment segment, bool in_merge) {
  const index::IndexSettings& settings = segment.index->settings();
  // With a sort field set, a new segment writes its documents to the temporary store, while a
  // merge writes straight to the final one.
  const bool temp_store = settings.sort_by_field.has_value() && !in_merge;
  // Every file the segment will create is recorded with one save of the managed list, instead of
  // one save (with its syncs and rename) per file as each is opened.
  std::vector<std::string> files;
  for (SegmentComponent c : {SegmentComponent::Store, SegmentComponent::FastFields, SegmentComponent::FieldNorms,
                             SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Positions})
    files.push_back(segment.meta.relative_path(c));
  if (temp_store) files.push_back(segment.meta.relative_path(SegmentComponent::TempStore));
  // Comes before the first open_write, so a failure here returns with none of these files opened.
  if (auto r = segment.index->directory().register_files(files); !r.ok()) return err(EngineError(std::move(r).error()));
  directory::BufferedWriter store_file =
      KEL_TRY(segment.open_write(temp_store ? SegmentComponent::TempStore : SegmentComponent::Store));
  const store::Compressor compressor = temp_store ? store::Compressor::None : settings.docstore_compression;
  // The limit is applied in 64 bits before narrowing: a block size of 4294967296 becomes
  // 4294967295, where a bare cast would give 0.
  const uint32_t block_size =
      temp_store ? kTempStoreBlockSize : static_cast<uint32_t>(std::min<uint64_t>(settings.docstore_blocksize, UINT32_MAX));
  store::StoreWriter store = KEL_TRY(store::StoreWriter::create(std::move(store_file), compressor, block_size,
                                                                settings.docstore_compress_dedicated_thread));
  directory::BufferedWriter fast_fields = KEL_TRY(segment.open_write(SegmentComponent::FastFields));
  directory::BufferedWriter fieldnorms = KEL_TRY(segment.open_write(SegmentComponent::FieldNorms));
  directory::BufferedWriter terms = KEL_TRY(segment.open_write(SegmentComponent::Terms));
  directory::BufferedWriter postings = KEL_TRY(segment.open_write(SegmentComponent::Postings));
  directory::BufferedWriter positions = KEL_TRY(segment.open_write(SegmentComponent::Positions));
  postings::InvertedIndexSerializer inverted(segment.index->schema(), std::move(terms), std::move(postings),
                                             std::move(positions));
  // `segment` is moved only now, because every open_write and the schema lookup above go through
  // it.
  return SegmentSerializer(std::move(segment), std::move(store), std::move(fast_fields),
                           directory::CompositeWrite::wrap(std::move(fieldnorms)), std::move(inverted));
}

// Closes neither writer: the caller must finish the returned one, and close() will finish the new
// one.
store::StoreWriter SegmentSerializer::replace_store_writer(store::StoreWriter writer) {
  store::StoreWriter old = std::move(*store_);
  store_.emplace(std::move(writer));
  return old;
}

std::optional<directory::CompositeWrite> SegmentSerializer::extract_fieldnorms_serializer() {
  std::optional<directory::CompositeWrite> taken;
  // Swapping leaves the member empty. A plain move would leave it engaged with a moved-from
  // writer, which close() would then try to close.
  taken.swap(fieldnorms_);
  return taken;
}

// Call at most once: only the fieldnorms may already be gone, and the other three writers are
// dereferenced unchecked. Each is reset as soon as it has ended, before the next one is finished.
Status<EngineError> SegmentSerializer::close() && {
  if (fieldnorms_) {
    KEL_TRY_STATUS(std::move(*fieldnorms_).close());
    fieldnorms_.reset();
  }
  KEL_TRY_STATUS(fast_fields_->terminate());
  fast_fields_.reset();
  KEL_TRY_STATUS(std::move(*postings_).close());
  postings_.reset();
  KEL_TRY_STATUS(std::move(*store_).close());
  store_.reset();
  return Unit{};
}

}  // namespace morvane::indexer
