/*
 * Builds a read-only view of one segment from its component files and hands out per-field readers
 * on top of it. SegmentReader::open opens the files one after another, noting the path and handle
 * of each in a shared list, and compares row, document and delete counts with the segment's meta
 * before it returns. The check methods later walk that list, or go straight to the store file, to
 * find out whether reads got sound bytes. inverted_index combines the terms, postings and
 * positions sections of a field and keeps the result in a cache shared by all copies of the
 * reader.
 */
#include "morvane/src/core/segment_reader.h"

#include <mutex>

#include "morvane-common/fmt.h"
#include "morvane-common/log.h"
#include "morvane/src/error/damage.h"

namespace morvane::core {

using common::debug_str;
using common::err;
using common::format;
using index::SegmentComponent;

namespace {

constexpr char kLogTarget[] = "morvane::index::segment_reader";

using OpenedFiles = std::vector<std::pair<std::string, common::FileHandlePtr>>;

// Records the file in `opened` for check_reads.
Result<common::FileSlice, EngineError> open_component(const index::Segment& segment, SegmentComponent c,
                                                      OpenedFiles& opened) {
  // The path is entered in `opened` after the open has succeeded, so a missing positions file
  // leaves no entry and the later checks do not trip over it. The handle must be taken before the
  // slice is moved out.
  const std::string path = segment.meta.relative_path(c);
  auto slice = segment.index->directory().open_read(path);
  if (!slice.ok()) return err(EngineError(std::move(slice).error()));
  opened.emplace_back(path, slice->handle());
  return std::move(slice).value();
}

// `path` is named by the error of a damaged section table.
Result<std::shared_ptr<const directory::CompositeFile>, EngineError> open_composite(
    const common::FileSlice& file, const std::string& path) {
  // The parsed section table goes behind a shared_ptr to const, so copies of the reader use the
  // same one.
  auto composite = directory::CompositeFile::open(file);
  if (!composite.ok()) return err(damaged_file(composite.error(), path));
  return std::make_shared<const directory::CompositeFile>(std::move(composite).value());
}

}  // namespace

// Fills a local reader step by step; any failure returns at once and drops what was built so far.
// The checks on counts come before the reader is handed out because the other methods rely on
// them, for example when document ids run up to max_doc_.
Result<SegmentReader, EngineError> SegmentReader::open(const index::Segment& segment,
                                                       std::optional<AliveBitSet> custom_alive) {
  const index::SegmentMeta& meta = segment.meta;
  SegmentReader r(meta.id());
  // The list has to exist before the first open_component call. It lives on the heap, so the
  // reference stays good while `r` itself may be moved.
  r.opened_files_ = std::make_shared<OpenedFiles>();
  OpenedFiles& opened = *r.opened_files_;

  const auto path = [&](SegmentComponent c) { return meta.relative_path(c); };
  const common::FileSlice terms_file = KEL_TRY(open_component(segment, SegmentComponent::Terms, opened));
  r.terms_ = KEL_TRY(open_composite(terms_file, path(SegmentComponent::Terms)));
  r.store_file_ = KEL_TRY(open_component(segment, SegmentComponent::Store, opened));
  const common::FileSlice postings_file = KEL_TRY(open_component(segment, SegmentComponent::Postings, opened));
  r.postings_ = KEL_TRY(open_composite(postings_file, path(SegmentComponent::Postings)));
  // Positions are optional: a segment whose fields keep none may lack the file. A file that is there
  // but fails to open (its footer cut off, an error of the disk) is no missing file.
  auto positions_file = open_component(segment, SegmentComponent::Positions, opened);
  // Three outcomes: the file opened and its section table is parsed, the file does not exist and
  // an empty table stands in, or any other error ends the open.
  if (positions_file.ok()) {
    r.positions_ = KEL_TRY(open_composite(*positions_file, path(SegmentComponent::Positions)));
  } else if (const auto* read = std::get_if<OpenReadError>(&positions_file.error().variant());
             read != nullptr && read->get_if<OpenReadError::FileDoesNotExist>() != nullptr) {
    r.positions_ = std::make_shared<const directory::CompositeFile>(directory::CompositeFile::empty());
  } else {
    return err(std::move(positions_file).error());
  }
  r.schema_ = segment.index->schema();
  r.fast_fields_file_ = KEL_TRY(open_component(segment, SegmentComponent::FastFields, opened));
  r.fast_fields_ = std::make_shared<const fastfield::FastFieldReaders>(
      KEL_TRY(fastfield::FastFieldReaders::open(r.fast_fields_file_, path(SegmentComponent::FastFields))));
  // Fast-field rows are the segment's documents: a file of another row count (another segment's,
  // say) would give values to documents the segment lacks, or read past a column's end.
  const std::uint32_t fast_rows = r.fast_fields_->columnar().num_rows();
  // With a max_doc of 100, a file of 90 rows is refused here, and so is one of 110.
  if (fast_rows != meta.max_doc()) {
    return err(EngineError(DataCorruption::with_path(
        path(SegmentComponent::FastFields),
        format("the fast fields of segment {} hold {} rows, the segment holds {} documents",
               index::debug_string(meta.id()), fast_rows, meta.max_doc()))));
  }
  const common::FileSlice norms_file = KEL_TRY(open_component(segment, SegmentComponent::FieldNorms, opened));
  r.fieldnorms_ = std::make_shared<const fieldnorm::FieldNormReaders>(
      KEL_TRY(fieldnorm::FieldNormReaders::open(norms_file, path(SegmentComponent::FieldNorms))));
  r.store_path_ = path(SegmentComponent::Store);
  // `field` stays blank because these names serve the whole segment; inverted_index copies the
  // struct and fills in the field there.
  r.files_ = postings::FieldFiles{.field = {},
                                  .terms_path = path(SegmentComponent::Terms),
                                  .postings_path = path(SegmentComponent::Postings),
                                  .positions_path = path(SegmentComponent::Positions)};

  r.max_doc_ = meta.max_doc();
  std::optional<AliveBitSet> from_file;
  // The delete file is opened on the word of the meta alone. When the meta records no deletes,
  // from_file stays empty and no such file is looked for.
  if (meta.has_deletes()) {
    const common::FileSlice del_file = KEL_TRY(open_component(segment, SegmentComponent::Delete, opened));
    auto bytes = del_file.read_bytes();
    if (!bytes.ok()) return err(EngineError(std::move(bytes).error()));
    auto set = AliveBitSet::open(std::move(bytes).value());
    if (!set.ok()) return err(EngineError(std::move(set).error()));
    // A set of another size would count documents the segment does not have (or miss some).
    if (set->max_value() != r.max_doc_) {
      return err(EngineError(DataCorruption::with_path(
          meta.relative_path(SegmentComponent::Delete),
          format("the alive set covers {} documents, the segment holds {}", set->max_value(), r.max_doc_))));
    }
    // Commits and merges go by meta.json's count of deleted documents (a delete pass writes a new
    // file only when it finds more than the count): a file that disagrees with it would have later
    // deletes dropped, or documents counted that are not there.
    const auto deleted = r.max_doc_ - static_cast<uint32_t>(set->count());
    // The size check above has to come first: with equal sizes the count of alive documents cannot
    // exceed max_doc_, so the unsigned subtraction does not wrap. For 10 documents with 7 alive,
    // `deleted` is 3 and the meta must also say 3.
    if (deleted != meta.num_deleted_docs()) {
      return err(EngineError(DataCorruption::with_path(
          meta.relative_path(SegmentComponent::Delete),
          format("the delete file holds {} deleted documents, meta.json records {}", deleted, meta.num_deleted_docs()))));
    }
    from_file = std::move(set).value();
  }
  // This set comes from the caller, not from disk, so a wrong size is reported as an invalid
  // argument and not as corruption.
  if (custom_alive && custom_alive->max_value() != r.max_doc_) {
    return err(EngineError::invalid_argument(
        format("The alive set given for segment {} covers {} documents, the segment holds {}",
               index::debug_string(meta.id()), custom_alive->max_value(), r.max_doc_)));
  }
  std::optional<AliveBitSet> alive;
  // With both sets present a document must be alive in each. If the file keeps 0, 1 and 3 and the
  // caller gives 1, 2 and 3, documents 1 and 3 remain and num_docs_ becomes 2. With neither,
  // `alive` stays empty.
  if (from_file && custom_alive) {
    alive = AliveBitSet::intersect(*from_file, *custom_alive);
  } else if (from_file) {
    alive = std::move(from_file);
  } else if (custom_alive) {
    alive = std::move(custom_alive);
  }
  if (alive) {
    // Count before the set is moved into alive_ on the next line. Without a set alive_ stays null,
    // which is_alive and doc_ids_alive take to mean that every document is alive.
    r.num_docs_ = static_cast<uint32_t>(alive->count());
    r.alive_ = std::make_shared<const AliveBitSet>(std::move(*alive));
  } else {
    r.num_docs_ = r.max_doc_;
  }
  if (meta.deletes()) r.delete_opstamp_ = meta.deletes()->opstamp;
  r.cache_ = std::make_shared<FieldCache>();
  // Runs last so that it covers the reads made by all the steps above. If one of them got wrong
  // bytes, the values taken from it are discarded together with the reader.
  KEL_TRY_STATUS(r.check_reads());
  return r;
}

Status<EngineError> SegmentReader::check_reads() const {
  // Every file, past the first that fails: each check that finds a file changed gives its map up,
  // so the next open of the segment maps all of them as they now are, not one more per attempt.
  std::optional<EngineError> first;
  for (const auto& [path, handle] : *opened_files_) {
    // The check sits in the initializer of the `if`, so it runs for each file even when `first` is
    // already set; the condition merely decides which error is kept.
    if (auto checked = handle->check_reads(); !checked.ok() && !first) first = damaged_file(checked.error(), path);
  }
  if (first) return err(std::move(*first));
  return common::ok_unit;
}

// `path` must equal the relative path recorded by open_component. The loop passes over other
// names, and a path that matches none of them ends in success.
Status<EngineError> SegmentReader::check_bytes(std::string_view path) const {
  for (const auto& [name, handle] : *opened_files_) {
    if (name != path) continue;
    if (auto checked = handle->check_bytes(); !checked.ok()) return err(damaged_file(checked.error(), name));
  }
  return common::ok_unit;
}

// Readers are checked in span order and the earliest failure is returned; an empty span succeeds.
Status<EngineError> check_reads(std::span<const SegmentReader> readers) {
  std::optional<EngineError> first;
  for (const SegmentReader& r : readers) {
    if (auto checked = r.check_reads(); !checked.ok() && !first) first = std::move(checked).error();
  }
  if (first) return err(std::move(*first));
  return common::ok_unit;
}

bool SegmentReader::files_given_up() const {
  for (const auto& [path, handle] : *opened_files_)
    if (handle->given_up()) return true;
  return false;
}

// Goes through the handle of store_file_ directly, so a caller that read documents pays for
// checking one file and not the whole list. The error names the file in the same way as
// check_reads.
Status<EngineError> SegmentReader::check_store_reads() const {
  if (auto checked = store_file_.handle()->check_reads(); !checked.ok()) return err(damaged_file(checked.error(), store_path_));
  return common::ok_unit;
}

// Looks in the cache, then opens the field without a lock, then stores it. Empty readers and
// errors return before the store step: a field that is not indexed logs its warning on every call,
// and a failed open is tried afresh next time.
Result<std::shared_ptr<const postings::InvertedIndexReader>, EngineError> SegmentReader::inverted_index(
    schema::Field field) const {
  {
    // The block ends the read lock before the write lock is requested further down; a thread still
    // holding the one while waiting for the other would block itself.
    std::shared_lock lock(cache_->mutex);
    auto it = cache_->readers.find(field.id);
    if (it != cache_->readers.end()) return it->second;
  }
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  const bool indexed = entry.is_indexed();
  if (!indexed) KEL_LOG_WARN(kLogTarget, "Field {} does not seem indexed.", debug_str(entry.name()));
  const schema::IndexRecordOption option =
      indexed ? entry.field_type().index_record_option() : schema::IndexRecordOption::Basic;

  // A missing postings section is a normal case, a field no document used. Once postings exist, a
  // missing terms or positions section is treated as corruption.
  const std::optional<common::FileSlice> postings = postings_->open_read(field.id);
  if (!indexed || !postings) {
    return std::make_shared<const postings::InvertedIndexReader>(postings::InvertedIndexReader::empty(option));
  }
  // Works on a copy because files_ is shared state of a const method that several threads may be
  // running.
  auto files = std::make_shared<postings::FieldFiles>(files_);
  files->field = entry.name();
  const std::optional<common::FileSlice> terms = terms_->open_read(field.id);
  if (!terms) {
    return err(EngineError(DataCorruption::with_path(
        files->terms_path,
        format("Failed to open field {}'s term dictionary in the composite file. Has the schema been modified?",
               debug_str(entry.name())))));
  }
  const std::optional<common::FileSlice> positions = positions_->open_read(field.id);
  if (!positions) {
    return err(EngineError(DataCorruption::with_path(
        files->positions_path,
        format("Failed to open field {}'s positions in the composite file. Has the schema been modified?",
               debug_str(entry.name())))));
  }
  auto dictionary = termdict::TermDictionary::open(*terms);
  if (!dictionary.ok()) return err(damaged_file(dictionary.error(), files->terms_path, field_place(files->field)));
  // `files` is moved away in this call, so its paths must not be used below; the error cases that
  // name them all come earlier.
  auto reader = postings::InvertedIndexReader::create(
      std::make_shared<const termdict::TermDictionary>(std::move(dictionary).value()), *postings, *positions,
      option, std::move(files));
  if (!reader.ok()) return err(std::move(reader).error());
  auto shared = std::make_shared<const postings::InvertedIndexReader>(std::move(reader).value());
  {
    std::unique_lock lock(cache_->mutex);
    // Assignment replaces an entry another thread may have stored meanwhile. Callers holding the
    // earlier reader keep it alive through their own shared_ptr.
    cache_->readers[field.id] = shared;
  }
  return shared;
}

Result<fieldnorm::FieldNormReader, EngineError> SegmentReader::get_fieldnorms_reader(schema::Field field) const {
  // Two kinds of failure stay apart: an error while reading the norms is passed on as it is, while
  // an absent entry becomes a schema error.
  std::optional<fieldnorm::FieldNormReader> norms = KEL_TRY(fieldnorms_->get_field(field.id));
  if (!norms) {
    return err(EngineError::schema_error(
        format("Field norm not found for field {}. Was the field set to record norm during indexing?",
               debug_str(schema_.get_field_name(field)))));
  }
  return std::move(*norms);
}

// Each call opens a separate StoreReader over the same file slice, so the block cache size is
// chosen per caller.
Result<store::StoreReader, EngineError> SegmentReader::get_store_reader(size_t cache_num_blocks) const {
  auto reader = store::StoreReader::open(store_file_, cache_num_blocks, store_path_);
  if (!reader.ok()) return err(damaged_file(reader.error(), store_path_));
  return std::move(reader).value();
}

// A null `alive` leaves iter_ empty, and next() then counts through the ids itself.
SegmentReader::AliveDocs::AliveDocs(const AliveBitSet* alive, uint32_t max_doc) : max_doc_(max_doc) {
  if (alive != nullptr) iter_ = alive->iter();
}

// Without a set and with a max_doc of 3 this gives 0, 1, 2 and then nothing. next_ stops at
// max_doc_, so further calls keep returning nothing.
std::optional<uint32_t> SegmentReader::AliveDocs::next() {
  if (iter_) return iter_->next();
  if (next_ >= max_doc_) return std::nullopt;
  return next_++;
}

}  // namespace morvane::core
