// SegmentReader: the read-only view of one committed segment. Opening reads the component files'
// footers and the deletes file; everything else stays a view over the index folder's files until
// asked for: each field's inverted index is opened on first use and cached, the document store is
// opened per caller.
//
// Copies share the opened files and the field cache; a reader is used from several threads at
// once. The cache is the only mutable part: lookups take its read lock, a field is opened with no
// lock held and inserted under the write lock (two threads missing the same field both open it;
// the cache keeps the last one).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morvane-common/bitset.h"
#include "morvane-common/file_slice.h"
#include "morvane-common/result.h"
#include "morvane/src/directory/composite_file.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/fastfield/fast_field_readers.h"
#include "morvane/src/fieldnorm/readers.h"
#include "morvane/src/index/index.h"
#include "morvane/src/index/segment_id.h"
#include "morvane/src/postings/inverted_index_reader.h"
#include "morvane/src/schema/schema.h"
#include "morvane/src/store/reader.h"

namespace morvane::core {

template <class T, class E>
using Result = common::Result<T, E>;
template <class E>
using Status = common::Status<E>;

// The alive documents of a segment: bit (d mod 8) of byte (d div 8) set = document d alive.
using AliveBitSet = common::ReadOnlyBitSet;

class SegmentReader {
 public:
  // Opens the segment's files in this order: terms, store, postings, positions (a missing or
  // unopenable ".pos" stands in as empty), fast fields (read as a columnar file: its footer and
  // column keys), field norms, deletes (only when the meta records deleted documents). `custom_alive`, when given, is intersected with the file's set.
  static Result<SegmentReader, EngineError> open(const index::Segment& segment,
                                                 std::optional<AliveBitSet> custom_alive = std::nullopt);

  // The field's inverted index: cached after the first call. A field that is not indexed (a
  // warning is logged) or that no document of the segment used gives an empty reader.
  Result<std::shared_ptr<const postings::InvertedIndexReader>, EngineError> inverted_index(
      schema::Field field) const;

  uint32_t max_doc() const { return max_doc_; }
  // Alive documents: the alive set's count, or max_doc without one.
  uint32_t num_docs() const { return num_docs_; }
  // Absent when every document is alive.
  const AliveBitSet* alive_bitset() const { return alive_.get(); }
  bool is_alive(uint32_t doc) const { return alive_ == nullptr || alive_->contains(doc); }

  // The alive document ids in increasing order.
  class AliveDocs {
   public:
    std::optional<uint32_t> next();

   private:
    friend class SegmentReader;
    AliveDocs(const AliveBitSet* alive, uint32_t max_doc);
    std::optional<AliveBitSet::Iterator> iter_;
    uint32_t next_ = 0;
    uint32_t max_doc_ = 0;
  };
  // The reader must outlive the iterator.
  AliveDocs doc_ids_alive() const { return AliveDocs(alive_.get(), max_doc_); }

  // SchemaError "Field norm not found for field \"name\". Was the field set to record norm during
  // indexing?" when the segment keeps no norms for the field.
  Result<fieldnorm::FieldNormReader, EngineError> get_fieldnorms_reader(schema::Field field) const;
  const fieldnorm::FieldNormReaders& fieldnorm_readers() const { return *fieldnorms_; }

  // A new document-store reader keeping up to `cache_num_blocks` decompressed blocks.
  Result<store::StoreReader, EngineError> get_store_reader(size_t cache_num_blocks) const;

  // The ".fast" file's payload (its columns are read by the fast-field layer).
  const common::FileSlice& fast_fields_file() const { return fast_fields_file_; }
  // The segment's fast-field columns, opened with the reader (shared by its copies).
  const fastfield::FastFieldReaders& fast_fields() const { return *fast_fields_; }

  // DataCorruption naming the first of the segment's files some read of which did not get the
  // file's own bytes (common::FileHandle::check_reads): whatever was computed from the segment
  // since then must be thrown away. A check that could not be made is an IoError naming the file.
  // Every file is checked, also past the first failure.
  Status<EngineError> check_reads() const;
  // The same for the document store alone (what a document read reads).
  Status<EngineError> check_store_reads() const;
  // Once a read found bytes of the segment's file `path` it could not make sense of: the file's
  // bytes against its checksum (common::FileHandle::check_bytes). Damaged, it is DataCorruption
  // naming the file, "… its bytes do not match its checksum; the index must be rebuilt", and so
  // is every later check of the file. Fine for bytes as they were written, and for a path that is
  // none of the segment's files.
  Status<EngineError> check_bytes(std::string_view path) const;
  // Whether some file of the segment was given up by a check (this reader's, or that of any other
  // reader of the same file): the segment must be opened again to read it as it now is. Looks at
  // no file.
  bool files_given_up() const;

  const schema::Schema& schema() const { return schema_; }
  const index::SegmentId& segment_id() const { return segment_id_; }
  std::optional<index::Opstamp> delete_opstamp() const { return delete_opstamp_; }

 private:
  struct FieldCache {
    mutable std::shared_mutex mutex;
    std::unordered_map<uint32_t, std::shared_ptr<const postings::InvertedIndexReader>> readers;
  };

  SegmentReader(index::SegmentId id) : segment_id_(id) {}

  index::SegmentId segment_id_;
  std::optional<index::Opstamp> delete_opstamp_;
  uint32_t max_doc_ = 0;
  uint32_t num_docs_ = 0;
  std::shared_ptr<const directory::CompositeFile> terms_;
  std::shared_ptr<const directory::CompositeFile> postings_;
  std::shared_ptr<const directory::CompositeFile> positions_;
  common::FileSlice fast_fields_file_ = common::FileSlice::empty();
  std::shared_ptr<const fastfield::FastFieldReaders> fast_fields_;
  std::shared_ptr<const fieldnorm::FieldNormReaders> fieldnorms_;
  common::FileSlice store_file_ = common::FileSlice::empty();
  std::string store_path_;
  postings::FieldFiles files_;  // the segment's file names (no field)
  std::shared_ptr<const AliveBitSet> alive_;
  // Every component file opened, with its path (shared by the copies).
  std::shared_ptr<std::vector<std::pair<std::string, common::FileHandlePtr>>> opened_files_;
  schema::Schema schema_;
  std::shared_ptr<FieldCache> cache_;
};

// SegmentReader::check_reads of every reader, also past the first that fails; that first failure.
common::Status<EngineError> check_reads(std::span<const SegmentReader> readers);

}  // namespace morvane::core
