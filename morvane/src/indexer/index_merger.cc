/*
 * Merges several segments into one new segment. Opening drops fully deleted sources, checks the
 * others and, for a sorted index, orders them by their smallest sort value. Writing first builds
 * one mapping from new document ids to (reader, old id) pairs, and each later step follows it:
 * field norms, postings, stored documents, then fast fields. The postings step reads the new norms
 * back, so the norms must be finished before it. A pair's reader number is an index into
 * `readers_`, whose order must therefore stay fixed once the mapping exists.
 */
#include "morvane/src/indexer/index_merger.h"

#include <algorithm>
#include <chrono>
#include <queue>

#include "morvane-common/fmt.h"
#include "morvane-common/log.h"
#include "morvane/src/error/damage.h"
#include "morvane/src/fastfield/fast_field_readers.h"
#include "morvane/src/fieldnorm/code.h"
#include "morvane/src/fieldnorm/readers.h"
#include "morvane/src/fastfield/merge.h"
#include "morvane/src/store/reader.h"
#include "morvane/src/termdict/merger.h"

namespace morvane::indexer {

using common::err;
using common::format;
using common::Result;
using common::Status;
using common::Unit;
using core::DocAddress;

namespace {

constexpr char kTarget[] = "morvane::indexer::merger";
// Marks an old document without a new id, a deleted one, in the old-to-new tables of the postings
// merge.
constexpr std::uint32_t kAbsent = UINT32_MAX;
// A store copied block by block needs at least this many blocks.
constexpr std::size_t kMinBlocksToStack = 6;

// Logs "{name} took {elapsed}" when its step ends, if debug logging was on when it started.
class DebugTimer {
 public:
  explicit DebugTimer(const char* name)
      : name_(name), on_(common::log_enabled(common::LogLevel::Debug)), start_(std::chrono::steady_clock::now()) {}
  ~DebugTimer() {
    if (!on_) return;
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
    // Below 10,000 microseconds the time is logged in microseconds, from there on in whole
    // milliseconds: 9,999 gives "9999µs" and 12,345 gives "12ms".
    KEL_LOG_DEBUG(kTarget, "{} took {}", name_, us >= 10'000 ? format("{}ms", us / 1000) : format("{}µs", us));
  }

 private:
  const char* name_;
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

// Position i of the result: positions[i] - positions[i - 1] (the first as it is).
class DeltaComputer {
 public:
  // Positions must not decrease, or the unsigned difference wraps around; [3, 7, 12] gives [3, 4,
  // 5]. The result points into the shared buffer, so it holds only until the next call.
  std::span<const std::uint32_t> compute_delta(std::span<const std::uint32_t> positions) {
    if (buffer_.size() < positions.size()) buffer_.resize(positions.size());
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      buffer_[i] = positions[i] - previous;
      previous = positions[i];
    }
    return {buffer_.data(), positions.size()};
  }

 private:
  std::vector<std::uint32_t> buffer_ = std::vector<std::uint32_t>(512);
};

// The sort field's values of one reader: the first value of each document, 0 without one.
struct SortColumn {
  // Filled by open_sort_column, which fails when the reader has no such column; the methods below
  // use it without a check.
  std::optional<columnar::Column<std::uint64_t>> column;
  std::uint64_t value(std::uint32_t doc) const { return column->first_value(doc).value_or(0); }
  std::uint64_t min_value() const { return column->min_value(); }
  std::uint64_t max_value() const { return column->max_value(); }
};

Result<SortColumn, EngineError> open_sort_column(const core::SegmentReader& reader, const schema::Schema& schema,
                                                 const std::string& name) {
  // Called only for its error: a sort field that the schema does not know fails here, before the
  // reader's columns are searched.
  KEL_TRY(schema.get_field(name));
  const fastfield::FastFieldReaders& fast = reader.fast_fields();
  auto column = KEL_TRY(fast.u64_lenient(name));
  if (!column) return err(EngineError::fast_field_not_available(name));
  return SortColumn{std::move(column->first)};
}

// The documents a source's store holds: where its last block's documents end (its blocks follow one
// another from document 0; a stacked store is checked for that as it is copied).
Result<std::uint32_t, EngineError> stored_doc_count(const store::StoreReader& source) {
  // Each checkpoint overwrites the last one's end, so the final value is the total: blocks ending
  // at 40, 90 and 120 give 120. A store without blocks gives 0.
  std::uint32_t docs = 0;
  store::CheckpointScan scan = source.checkpoint_scan();
  for (;;) {
    auto checkpoint = scan.next();
    if (!checkpoint.ok()) return err(damaged_file(checkpoint.error(), source.path()));
    if (!*checkpoint) return docs;
    docs = (*checkpoint)->doc_end;
  }
}

// A store of another number of documents than its segment would give every later document of the
// merged segment the stored fields of another one.
Status<EngineError> check_store_holds_segment(const store::StoreReader& source, const core::SegmentReader& reader) {
  const std::uint32_t stored = KEL_TRY(stored_doc_count(source));
  if (stored == reader.max_doc()) return Unit{};
  return err(EngineError(DataCorruption::with_path(
      source.path(), format("the store of segment {} holds {} documents, the segment holds {}",
                            index::debug_string(reader.segment_id()), stored, reader.max_doc()))));
}

// Chooses how much of each posting the merge reads from the sources. Text and JSON fields use the
// option in their indexing settings; other kinds, and text without such settings, read document
// ids alone.
schema::IndexRecordOption merge_record_option(const schema::FieldEntry& entry) {
  const schema::FieldKind kind = entry.field_type().kind();
  if (kind == schema::FieldKind::Str || kind == schema::FieldKind::JsonObject) {
    if (const schema::TextFieldIndexing* indexing = entry.field_type().text_indexing()) return indexing->record;
  }
  return schema::IndexRecordOption::Basic;
}

}  // namespace

// One empty entry per segment keeps the two lists the same length, since the function called here
// pairs them by position and stops at the shorter one.
Result<IndexMerger, EngineError> IndexMerger::open(schema::Schema schema, index::IndexSettings settings,
                                                   const std::vector<index::Segment>& segments) {
  return open_with_alive_bitsets(std::move(schema), std::move(settings), segments,
                                 std::vector<std::optional<core::AliveBitSet>>(segments.size()));
}

Result<IndexMerger, EngineError> IndexMerger::open_with_alive_bitsets(
    schema::Schema schema, index::IndexSettings settings, const std::vector<index::Segment>& segments,
    std::vector<std::optional<core::AliveBitSet>> alive_bitsets) {
  IndexMerger m;
  m.schema_ = std::move(schema);
  m.settings_ = std::move(settings);
  const std::size_t n = std::min(segments.size(), alive_bitsets.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const index::SegmentMeta& meta = segments[i].meta;
    // Decided from the meta alone, before anything is opened: the delete file named by the meta of
    // a fully deleted segment may never have been written. An empty segment, with 0 of 0 deleted,
    // is left out as well.
    if (meta.num_deleted_docs() == meta.max_doc()) continue;
    core::SegmentReader reader = KEL_TRY(core::SegmentReader::open(segments[i], std::move(alive_bitsets[i])));
    // The columnar merge takes each source's row count from its ".fast" file: one that disagrees
    // with the segment's documents would give the merged segment fast fields that do not match
    // its documents (or rows read past a source's end).
    const std::uint32_t rows = reader.fast_fields().columnar().num_rows();
    if (rows != reader.max_doc()) {
      return err(EngineError(DataCorruption::with_path(
          meta.relative_path(index::SegmentComponent::FastFields),
          format("the fast fields of segment {} hold {} rows, the segment holds {} documents",
                 index::debug_string(meta.id()), rows, reader.max_doc()))));
    }
    // Adds live documents, not `max_doc`, because deleted ones get no new id. The sum is 64 bits
    // wide so that adding 32-bit counts cannot wrap before the limit is checked.
    total += reader.num_docs();
    m.readers_.push_back(std::move(reader));
  }
  // Must come before any mapping is built, as mappings refer to readers by position, and before
  // is_disjunct_and_sorted, which compares only neighbours.
  if (m.settings_.sort_by_field) KEL_TRY_STATUS(m.sort_readers_by_min_sort_value());
  if (total >= kMaxMergedDocs) {
    return err(EngineError::invalid_argument(format(
        "The segment resulting from this merge would have {} docs,which exceeds the limit {}.", total, kMaxMergedDocs)));
  }
  m.max_doc_ = static_cast<std::uint32_t>(total);
  return m;
}

// Orders the readers by the smallest value of their sort column, ascending or descending as the
// index asks. Minimums 30, 10 and 20 put the readers in the order 1, 2, 0 when ascending and 0, 2,
// 1 when descending. The sort is stable, so readers with equal minimums keep the order in which
// they were given.
Status<EngineError> IndexMerger::sort_readers_by_min_sort_value() {
  const index::IndexSortByField& sort = *settings_.sort_by_field;
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    const SortColumn column = KEL_TRY(open_sort_column(readers_[i], schema_, sort.field));
    keys.emplace_back(column.min_value(), i);
  }
  const bool desc = sort.order == index::Order::Desc;
  std::stable_sort(keys.begin(), keys.end(), [desc](const auto& a, const auto& b) {
    return desc ? a.first > b.first : a.first < b.first;
  });
  std::vector<core::SegmentReader> sorted;
  sorted.reserve(readers_.size());
  // Each reader is moved out once, as each index occurs in one key; the old vector is then
  // replaced whole.
  for (const auto& [key, i] : keys) sorted.push_back(std::move(readers_[i]));
  readers_ = std::move(sorted);
  return Unit{};
}

// Tells whether placing the readers one after another already gives the sorted order. Ascending
// ranges 1 to 5 and 5 to 9 pass, since equal ends are allowed; 1 to 5 and 4 to 9 do not. Comparing
// neighbours is enough because each range's minimum is at most its maximum. With fewer than two
// readers the answer is true. Needs `sort_by_field` to be set.
Result<bool, EngineError> IndexMerger::is_disjunct_and_sorted() const {
  const index::IndexSortByField& sort = *settings_.sort_by_field;
  std::vector<SortColumn> columns;
  for (const core::SegmentReader& r : readers_) columns.push_back(KEL_TRY(open_sort_column(r, schema_, sort.field)));
  for (std::size_t i = 1; i < columns.size(); ++i) {
    const bool in_order = sort.order == index::Order::Desc ? columns[i - 1].min_value() >= columns[i].max_value()
                                                           : columns[i].min_value() >= columns[i - 1].max_value();
    if (!in_order) return false;
  }
  return true;
}

// Numbers the live documents reader by reader. If reader 0 has documents 0 and 2 alive and reader
// 1 has 0 and 1, new ids 0 to 3 stand for (0, 0), (0, 2), (1, 0) and (1, 1).
SegmentDocIdMapping IndexMerger::stacked_doc_id_mapping() const {
  SegmentDocIdMapping m;
  m.new_doc_id_to_old_doc_addr.reserve(max_doc_);
  bool deletes = false;
  for (std::size_t ord = 0; ord < readers_.size(); ++ord) {
    const core::SegmentReader& r = readers_[ord];
    auto docs = r.doc_ids_alive();
    while (std::optional<std::uint32_t> doc = docs.next())
      m.new_doc_id_to_old_doc_addr.push_back(DocAddress{static_cast<std::uint32_t>(ord), *doc});
    if (r.max_doc() != r.num_docs()) deletes = true;
    // An entry is added even for a reader without deletes, so that position `ord` in this list
    // belongs to reader `ord`.
    m.alive_bitsets.push_back(r.alive_bitset() ? std::optional(*r.alive_bitset()) : std::nullopt);
  }
  // The two types part ways in write_fast_fields: only a merge without deletes can take its row
  // order from the column files alone.
  m.mapping_type = deletes ? MappingType::StackedWithDeletes : MappingType::Stacked;
  return m;
}

// Merges the readers' live documents by sort value, holding at most one head per reader in a heap.
// Only heads are compared, so each reader must already be in sort order itself. Ascending, with
// values 1 and 4 in reader 0 and 2 and 3 in reader 1, the result is (0, 0), (1, 0), (1, 1), (0,
// 1).
Result<SegmentDocIdMapping, EngineError> IndexMerger::sorted_doc_id_mapping() const {
  const index::IndexSortByField& sort = *settings_.sort_by_field;
  const bool desc = sort.order == index::Order::Desc;
  std::vector<SortColumn> columns;
  for (const core::SegmentReader& r : readers_) columns.push_back(KEL_TRY(open_sort_column(r, schema_, sort.field)));
  std::vector<core::SegmentReader::AliveDocs> streams;
  struct Head {
    std::uint64_t value;
    std::uint32_t ord;
    std::uint32_t doc;
  };
  // The heap's top is the head taken next: the smallest value (the largest when descending), then
  // the smaller reader, so a reader's documents keep their order.
  auto later = [desc](const Head& a, const Head& b) {
    // The comparison is the reverse of the wanted order because std::priority_queue keeps at its
    // top the element that no other one comes after.
    if (a.value != b.value) return desc ? a.value < b.value : a.value > b.value;
    if (a.ord != b.ord) return a.ord > b.ord;
    return a.doc > b.doc;
  };
  std::priority_queue<Head, std::vector<Head>, decltype(later)> heap(later);
  for (std::size_t ord = 0; ord < readers_.size(); ++ord) {
    // The stream is kept even when it yields nothing, so that `streams[ord]` goes on matching
    // `readers_[ord]`; such a reader just puts no head in the heap.
    streams.push_back(readers_[ord].doc_ids_alive());
    if (std::optional<std::uint32_t> doc = streams.back().next())
      heap.push(Head{columns[ord].value(*doc), static_cast<std::uint32_t>(ord), *doc});
  }
  SegmentDocIdMapping m;
  m.new_doc_id_to_old_doc_addr.reserve(max_doc_);
  while (!heap.empty()) {
    const Head head = heap.top();
    heap.pop();
    m.new_doc_id_to_old_doc_addr.push_back(DocAddress{head.ord, head.doc});
    // Only the reader whose head was taken is advanced, which keeps its next document in the
    // running and its documents in increasing id order. write_storable_fields depends on that
    // order.
    if (std::optional<std::uint32_t> doc = streams[head.ord].next())
      heap.push(Head{columns[head.ord].value(*doc), head.ord, *doc});
  }
  for (const core::SegmentReader& r : readers_)
    m.alive_bitsets.push_back(r.alive_bitset() ? std::optional(*r.alive_bitset()) : std::nullopt);
  m.mapping_type = MappingType::Shuffled;
  return m;
}

Result<SegmentDocIdMapping, EngineError> IndexMerger::get_doc_id_mapping() const {
  // The order of the two tests matters: is_disjunct_and_sorted reads `sort_by_field` and may run
  // only when it is set. Stacking is chosen whenever it gives a correct order, because it allows
  // postings to be written without sorting and store blocks to be copied whole.
  if (!settings_.sort_by_field || KEL_TRY(is_disjunct_and_sorted())) return stacked_doc_id_mapping();
  return sorted_doc_id_mapping();
}

// Polled between the steps of a merge and before each indexed field's postings, so a cancelled
// merge stops at the next such point, not at once. Without a flag the merge cannot be cancelled.
Status<EngineError> IndexMerger::check_cancelled() const {
  if (cancelled_ != nullptr && cancelled_->load(std::memory_order_acquire))
    return err(EngineError::system_error("The merge was cancelled: its segment updater was killed"));
  return Unit{};
}

Result<std::uint32_t, EngineError> IndexMerger::write(SegmentSerializer serializer) && {
  // The status is held back, not returned at once, so that a failed read of a source is reported
  // ahead of the error it led to.
  const Status<EngineError> written = write_segment(std::move(serializer));
  // A source file that could not be read gave zeros, and one changed under the merge gave other
  // bytes: the merged segment must not replace it, and whatever failed on those bytes failed
  // because of it. Checked after every way out, once the last read of the sources on any thread
  // is over: the serializer is gone, and with it the store's compressor thread, which copies whole
  // blocks of stacked stores.
  KEL_TRY_STATUS(core::check_reads(readers_));
  KEL_TRY_STATUS(written);
  return max_doc_;
}

// Runs the steps in a fixed order and checks for cancellation between them. write_fieldnorms takes
// over the norms output and closes it, which lets write_postings open the finished file. The fast
// fields come last among the users of the mapping because they consume it.
Status<EngineError> IndexMerger::write_segment(SegmentSerializer serializer) const {
  SegmentDocIdMapping mapping = KEL_TRY(get_doc_id_mapping());
  // The new segment's documents are the mapping's; the count returned (and recorded in its meta)
  // is the sum of the sources' live counts. A walk of their alive sets that finds another number
  // would give the segment other documents than its meta says.
  if (mapping.new_doc_id_to_old_doc_addr.size() != max_doc_) {
    return err(EngineError(DataCorruption::comment_only(
        format("the merged segments hold {} live documents by their counts, {} by a walk of their alive sets",
               max_doc_, mapping.new_doc_id_to_old_doc_addr.size()))));
  }
  KEL_TRY_STATUS(check_cancelled());
  KEL_LOG_DEBUG(kTarget, "write-fieldnorms");
  if (std::optional<directory::CompositeWrite> composite = serializer.extract_fieldnorms_serializer())
    KEL_TRY_STATUS(write_fieldnorms(std::move(*composite), mapping));
  KEL_TRY_STATUS(check_cancelled());
  KEL_LOG_DEBUG(kTarget, "write-postings");
  KEL_TRY_STATUS(write_postings(serializer, mapping));
  KEL_TRY_STATUS(check_cancelled());
  KEL_LOG_DEBUG(kTarget, "write-storagefields");
  KEL_TRY_STATUS(write_storable_fields(serializer.store_writer(), mapping));
  KEL_TRY_STATUS(check_cancelled());
  KEL_LOG_DEBUG(kTarget, "write-fastfields");
  KEL_TRY_STATUS(write_fast_fields(serializer.fast_field_write(), std::move(mapping)));
  KEL_TRY_STATUS(check_cancelled());
  KEL_LOG_DEBUG(kTarget, "close-serializer");
  return std::move(serializer).close();
}

// Writes, for each indexed field with norms, one byte per new document in new id order. The norm
// codes are copied as they are, without being turned into lengths and back.
Status<EngineError> IndexMerger::write_fieldnorms(directory::CompositeWrite composite,
                                                  const SegmentDocIdMapping& mapping) const {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(max_doc_);
  for (std::uint32_t field_id = 0; field_id < schema_.num_fields(); ++field_id) {
    const schema::Field field{field_id};
    const schema::FieldEntry& entry = schema_.get_field_entry(field);
    if (!entry.is_indexed() || !entry.has_fieldnorms()) continue;
    buffer.clear();
    std::vector<fieldnorm::FieldNormReader> norms;
    // One norm reader per source, in reader order, so that a pair's `segment_ord` picks the right
    // one below.
    for (const core::SegmentReader& r : readers_) norms.push_back(KEL_TRY(r.get_fieldnorms_reader(field)));
    for (const DocAddress& a : mapping.new_doc_id_to_old_doc_addr)
      buffer.push_back(norms[a.segment_ord].fieldnorm_id(a.doc_id));
    KEL_TRY_STATUS(composite.for_field(field_id).write_all(buffer));
  }
  KEL_TRY_STATUS(std::move(composite).close());
  return Unit{};
}

Status<EngineError> IndexMerger::write_postings(SegmentSerializer& serializer,
                                                const SegmentDocIdMapping& mapping) const {
  // Opens the norms of the segment being written, not those of a source: they are already in new
  // id order, as the postings serializer needs them.
  const common::FileSlice norms_file = KEL_TRY(serializer.segment().open_read(index::SegmentComponent::FieldNorms));
  const fieldnorm::FieldNormReaders norms = KEL_TRY(fieldnorm::FieldNormReaders::open(norms_file));
  for (std::uint32_t field_id = 0; field_id < schema_.num_fields(); ++field_id) {
    // Stays empty for a field without norms; an indexed field of that kind still gets its
    // postings.
    std::optional<fieldnorm::FieldNormReader> field_norms = KEL_TRY(norms.get_field(field_id));
    if (!schema_.get_field_entry(schema::Field{field_id}).is_indexed()) continue;
    KEL_TRY_STATUS(check_cancelled());
    KEL_TRY_STATUS(
        write_postings_for_field(schema::Field{field_id}, serializer.postings_serializer(), std::move(field_norms), mapping));
  }
  // The norms were read back from the new file: one changed meanwhile gave the postings wrong ones.
  return check_read_back(serializer.segment(), index::SegmentComponent::FieldNorms, norms_file);
}

// Sums the tokens of a field over the live documents, reader by reader. A reader without deletes
// gives its recorded total. With deletes and norms, the lengths behind the live documents' norm
// codes are added up. With deletes but no norms, the recorded total is scaled by the share of live
// documents: 1,000 tokens with 25 of 100 documents alive count as 250. The result is an estimate,
// since norm codes stand for rounded lengths.
Result<std::uint64_t, EngineError> IndexMerger::estimate_total_num_tokens(
    schema::Field field, const std::vector<std::shared_ptr<const postings::InvertedIndexReader>>& fields) const {
  std::uint64_t total = 0;
  for (std::size_t ord = 0; ord < readers_.size(); ++ord) {
    const core::SegmentReader& r = readers_[ord];
    if (r.max_doc() == r.num_docs()) {
      total += fields[ord]->total_num_tokens();
      continue;
    }
    const std::optional<fieldnorm::FieldNormReader> norms = KEL_TRY(r.fieldnorm_readers().get_field(field.id));
    if (norms) {
      // One counter for each value a one-byte norm code can take. Ten live documents whose code
      // stands for length 7 add 70 tokens.
      std::array<std::uint64_t, 256> histogram{};
      auto docs = r.doc_ids_alive();
      while (std::optional<std::uint32_t> doc = docs.next()) ++histogram[norms->fieldnorm_id(*doc)];
      for (std::size_t id = 0; id < 256; ++id) total += histogram[id] * fieldnorm::FIELDNORM_LENGTHS[id];
    } else if (r.max_doc() != 0) {
      const double ratio = static_cast<double>(r.num_docs()) / static_cast<double>(r.max_doc());
      const double estimate = ratio * static_cast<double>(fields[ord]->total_num_tokens());
      // Converting a double beyond the 64-bit range is undefined in C++, so such an estimate is
      // capped and a negative one raised to 0 before the cast. The test above this branch keeps
      // the ratio from dividing by zero.
      total += estimate >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(std::max(estimate, 0.0));
    }
  }
  return total;
}

// Walks the union of the sources' terms in dictionary order and writes one merged posting list per
// term. For each term it first gathers the lists that still hold live documents, because the
// serializer wants the document count before the first document, and then writes them under their
// new ids.
Status<EngineError> IndexMerger::write_postings_for_field(schema::Field field, postings::InvertedIndexSerializer& out,
                                                          std::optional<fieldnorm::FieldNormReader> norms,
                                                          const SegmentDocIdMapping& mapping) const {
  DebugTimer timer("write-postings-for-field");
  const schema::IndexRecordOption option = merge_record_option(schema_.get_field_entry(field));
  std::vector<std::shared_ptr<const postings::InvertedIndexReader>> fields;
  std::vector<termdict::TermStreamer> streams;
  for (const core::SegmentReader& r : readers_) {
    fields.push_back(KEL_TRY(r.inverted_index(field)));
    auto stream = fields.back()->terms().stream();
    if (!stream.ok()) return err(fields.back()->terms_error(stream.error()));
    streams.push_back(std::move(stream).value());
  }
  termdict::FstTermMerger merger = KEL_TRY(termdict::FstTermMerger::create(std::move(streams)));

  // One table per reader, indexed by old id: the mapping turned round. Ids the mapping does not
  // name keep kAbsent, which is how deleted documents are recognised below. If new document 5 is
  // (1, 3), then `old_to_new[1][3]` is 5.
  std::vector<std::vector<std::uint32_t>> old_to_new(readers_.size());
  for (std::size_t ord = 0; ord < readers_.size(); ++ord) old_to_new[ord].assign(readers_[ord].max_doc(), kAbsent);
  for (std::size_t i = 0; i < mapping.new_doc_id_to_old_doc_addr.size(); ++i) {
    const DocAddress& a = mapping.new_doc_id_to_old_doc_addr[i];
    old_to_new[a.segment_ord][a.doc_id] = static_cast<std::uint32_t>(i);
  }

  // Needed before the field is opened, as the serializer takes the token total up front; the true
  // total would be known only after all postings were read.
  const std::uint64_t total_tokens = KEL_TRY(estimate_total_num_tokens(field, fields));
  postings::FieldSerializer serializer = KEL_TRY(out.open_field(field, total_tokens, std::move(norms)));

  struct Pending {
    std::uint32_t doc;
    std::uint32_t term_freq;
    std::vector<std::uint32_t> positions;
  };
  std::vector<std::pair<std::size_t, postings::SegmentPostings>> lists;
  std::vector<Pending> pending;
  std::vector<std::uint32_t> positions;
  positions.reserve(1000);
  DeltaComputer deltas;
  for (;;) {
    // The merger does not tell which segment's dictionary failed: the error names the field.
    auto more = merger.advance();
    if (!more.ok()) return err(damaged_file(more.error(), "", field_place(schema_.get_field_name(field))));
    if (!*more) break;
    lists.clear();
    std::uint64_t total = 0;
    for (const auto& [ord, term_ord] : merger.current_segment_ords()) {
      auto found = merger.dictionary(ord).term_info_from_ord(term_ord);
      if (!found.ok()) return err(fields[ord]->terms_error(found.error()));
      const termdict::TermInfo info = *found;
      postings::SegmentPostings list = KEL_TRY(fields[ord]->postings_from_term_info(info, option, merger.key()));
      const core::AliveBitSet* alive = readers_[ord].alive_bitset();
      // The recorded document frequency still counts deleted documents, so with an alive set the
      // list has to be counted against it. A term found in 8 documents, 3 of them deleted, gives
      // 5.
      const std::uint32_t live = alive != nullptr ? list.count_alive(*alive) : info.doc_freq;
      if (live == 0) continue;
      total += live;
      lists.emplace_back(ord, std::move(list));
    }
    // A term left only in deleted documents does not enter the new dictionary. This also makes
    // sure that `lists.front()` below exists.
    if (total == 0) continue;
    const auto has_freqs = [](const postings::SegmentPostings& l) {
      return l.block_cursor().freq_reading_option() == postings::FreqReadingOption::ReadFreq &&
             l.block_cursor().has_term_freqs();
    };
    // new_term takes a single flag for the whole term, so the first list sets it and any list that
    // differs fails the merge before the term is begun.
    const bool term_freqs = has_freqs(lists.front().second);
    for (const auto& [ord, list] : lists) {
      if (has_freqs(list) != term_freqs)
        return err(EngineError(DataCorruption::comment_only(
            format("{}: Term freqs are inconsistent across segments",
                   term_place(schema_.get_field_name(field), merger.key())))));
    }
    KEL_TRY_STATUS(serializer.new_term(merger.key(), static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX)),
                                       term_freqs));
    for (auto& [ord, list] : lists) {
      const std::vector<std::uint32_t>& table = old_to_new[ord];
      for (std::uint32_t doc = list.doc(); doc != postings::TERMINATED; doc = list.advance()) {
        // Drops deleted documents. The size test comes first so that a document id beyond the
        // segment's end is never used as an index.
        if (doc >= table.size() || table[doc] == kAbsent) continue;
        // Stays 0, with no positions, when the term carries no frequencies.
        std::uint32_t tf = 0;
        positions.clear();
        if (term_freqs) {
          tf = list.term_freq();
          if (list.has_positions()) KEL_TRY_STATUS(list.positions(0, positions));
        }
        // With a stacked mapping, a later reader's documents all have higher new ids than an
        // earlier one's, so taking the lists in reader order already gives increasing ids and
        // nothing has to be buffered.
        if (mapping.is_trivial()) {
          serializer.write_doc(table[doc], tf, deltas.compute_delta(positions));
        } else {
          // The positions are copied because the vector is cleared and refilled for the next
          // document.
          pending.push_back(Pending{table[doc], tf, positions});
        }
      }
    }
    if (!mapping.is_trivial()) {
      // Posting lists need increasing ids, and a sorted merge interleaves the readers: new ids 4
      // and 9 from one reader and 2 from the next are written as 2, 4, 9. No two entries share an
      // id, so an unstable sort will do.
      std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) { return a.doc < b.doc; });
      for (const Pending& p : pending) serializer.write_doc(p.doc, p.term_freq, deltas.compute_delta(p.positions));
      pending.clear();
    }
    KEL_TRY_STATUS(serializer.close_term());
  }
  KEL_TRY_STATUS(serializer.close());
  return Unit{};
}

// Copies the stored documents in new id order. A trivial mapping goes reader by reader and can
// take over whole blocks; otherwise documents are fetched one at a time from whichever reader the
// mapping names next. Both ways first check that each store holds as many documents as its
// segment.
Status<EngineError> IndexMerger::write_storable_fields(store::StoreWriter& store,
                                                       const SegmentDocIdMapping& mapping) const {
  DebugTimer timer("write-storable-fields");
  KEL_LOG_DEBUG(kTarget, "write-storable-field");
  // Documents handed to the new store: they must be the merged segment's, one by one.
  std::uint64_t written = 0;
  if (mapping.is_trivial()) {
    KEL_LOG_DEBUG(kTarget, "trivial-doc-id-mapping");
    for (const core::SegmentReader& r : readers_) {
      const store::StoreReader source = KEL_TRY(r.get_store_reader(1));
      KEL_TRY_STATUS(check_store_holds_segment(source, r));
      std::size_t blocks = 0;
      store::CheckpointScan scan = source.checkpoint_scan();
      // Only whether the minimum is reached matters, so counting stops at seven blocks however
      // long the store is; a store of three blocks counts three.
      while (blocks <= kMinBlocksToStack) {
        if (!KEL_TRY(scan.next())) break;
        ++blocks;
      }
      // Whole blocks can be taken over only if no document in them is deleted, since a copied
      // block brings all its documents along, and only if both stores use the same compressor,
      // since one store is read back with one. Otherwise, or when there are too few blocks, the
      // documents are copied singly.
      if (r.max_doc() == r.num_docs() && blocks >= kMinBlocksToStack && source.compressor() == store.compressor()) {
        KEL_TRY_STATUS(store.stack(source));
        written += r.max_doc();
        continue;
      }
      // The iterator skips deleted documents and yields the stored bytes as they are; `written`
      // therefore counts live documents only.
      store::RawDocIter docs = source.iter_raw(r.alive_bitset() ? std::optional(*r.alive_bitset()) : std::nullopt);
      while (auto doc = docs.next()) {
        const common::OwnedBytes bytes = KEL_TRY(std::move(*doc));
        KEL_TRY_STATUS(store.store_bytes(bytes.as_span()));
        ++written;
      }
    }
  } else {
    KEL_LOG_DEBUG(kTarget, "non-trivial-doc-id-mapping");
    std::vector<store::StoreReader> sources;
    sources.reserve(readers_.size());
    for (const core::SegmentReader& r : readers_) {
      sources.push_back(KEL_TRY(r.get_store_reader(50)));
      KEL_TRY_STATUS(check_store_holds_segment(sources.back(), r));
    }
    // Made only after all stores are open, so `sources` no longer grows while iterators over its
    // elements exist.
    std::vector<store::RawDocIter> iters;
    iters.reserve(readers_.size());
    for (std::size_t ord = 0; ord < readers_.size(); ++ord) {
      const core::AliveBitSet* alive = readers_[ord].alive_bitset();
      iters.push_back(sources[ord].iter_raw(alive ? std::optional(*alive) : std::nullopt));
    }
    for (const DocAddress& a : mapping.new_doc_id_to_old_doc_addr) {
      // The document id is not looked up: the iterator simply yields its reader's next live
      // document. That is the right one because the mapping names each reader's live documents in
      // increasing order and leaves none out. Pairs (0, 0), (1, 0), (1, 1), (0, 1) advance
      // iterators 0, 1, 1, 0.
      auto doc = iters[a.segment_ord].next();
      if (!doc) {
        return err(EngineError(DataCorruption::comment_only(
            format("unexpected missing document in docstore on merge, doc address {}", core::debug_string(a)))));
      }
      const common::OwnedBytes bytes = KEL_TRY(std::move(*doc));
      KEL_TRY_STATUS(store.store_bytes(bytes.as_span()));
      ++written;
    }
  }
  if (written != max_doc_) {
    return err(EngineError(DataCorruption::comment_only(
        format("the merge stored {} documents for a segment of {}", written, max_doc_))));
  }
  return Unit{};
}

// Merges the column files under the same document order as the other steps. The mapping is taken
// by value because its alive sets are moved into the row order.
Status<EngineError> IndexMerger::write_fast_fields(directory::BufferedWriter& output, SegmentDocIdMapping mapping) const {
  DebugTimer timer("write-fast-fields");
  const std::vector<columnar::RequiredColumn> required = fastfield::required_fast_columns(schema_);
  std::vector<fastfield::FastFieldReaders> fast;
  fast.reserve(readers_.size());
  for (const core::SegmentReader& r : readers_)
    fast.push_back(r.fast_fields());
  std::vector<const columnar::ColumnarReader*> columnars;
  // These pointers lead into the elements of `fast`, so they are taken once it is complete, and it
  // must live until the merge returns.
  for (const fastfield::FastFieldReaders& f : fast) columnars.push_back(&f.columnar());
  // Without deletes, each source's rows follow the previous one's in full, so the row counts alone
  // give the order. A stacked merge with deletes goes the other way, with an explicit list of
  // rows.
  if (mapping.mapping_type == MappingType::Stacked) {
    mapping.new_doc_id_to_old_doc_addr = {};
    mapping.alive_bitsets = {};
    return fastfield::merge_fast_fields(columnars, required, columnar::stacked_row_order(columnars), output);
  }
  columnar::MergeRowOrder::Shuffled order;
  order.new_to_old.reserve(mapping.new_doc_id_to_old_doc_addr.size());
  // Row numbers and old document ids are the same thing here; opening the merger checked that each
  // column file has one row per document.
  for (const DocAddress& a : mapping.new_doc_id_to_old_doc_addr)
    order.new_to_old.push_back(columnar::RowAddress{a.segment_ord, a.doc_id});
  mapping.new_doc_id_to_old_doc_addr = {};
  order.alive_bitsets = std::move(mapping.alive_bitsets);
  return fastfield::merge_fast_fields(columnars, required, std::move(order), output);
}

}  // namespace morvane::indexer
