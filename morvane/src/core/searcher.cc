/*
 * Builds one shared record per searcher and answers reads, counts and statistics from it. Creation
 * fills the record in a fixed order, since the statistics hold pointers into its reader list, and
 * then hands it over as const. A document read passes the address test, the segment's store reader
 * and the store check, and an error that remains goes through the damage check. Those checks meet
 * in one atomic flag, the part of the record that this code still changes after creation.
 */
#include "morvane/src/core/searcher.h"

#include <algorithm>

#include "morvane-common/fmt.h"

namespace morvane::core {

using common::err;

// The delete opstamp is part of the map, so the same segments with newer deletes compare as
// different. A repeated segment id keeps its first entry.
std::map<index::SegmentId, std::optional<index::Opstamp>> SearcherGeneration::segments_of(
    const std::vector<SegmentReader>& readers) {
  std::map<index::SegmentId, std::optional<index::Opstamp>> segments;
  for (const SegmentReader& r : readers) segments.emplace(r.segment_id(), r.delete_opstamp());
  return segments;
}

Result<Searcher, EngineError> Searcher::create(index::Index index, std::vector<SegmentReader> segment_readers,
                                               std::shared_ptr<const SearcherGeneration> generation,
                                               size_t doc_store_cache_blocks) {
  if (SearcherGeneration::segments_of(segment_readers) != generation->segments) {
    common::fatal("Set of segments referenced by this Searcher and its SearcherGeneration must match");
  }
  // The parameter is moved from here, so the loops below go through the record's own list.
  auto inner = std::make_shared<Inner>(std::move(segment_readers), index, std::move(generation));
  inner->store_readers.reserve(inner->segment_readers.size());
  for (const SegmentReader& r : inner->segment_readers) {
    inner->store_readers.push_back(KEL_TRY(r.get_store_reader(doc_store_cache_blocks)));
  }
  std::vector<postings::SegmentStatistics> stats;
  stats.reserve(inner->segment_readers.size());
  // The readers live in the shared inner record and never move once it is built.
  for (const SegmentReader& r : inner->segment_readers) {
    // `r` is a reference to the list's element, so the captured pointer outlives the loop.
    stats.push_back({r.max_doc(), [reader = &r](schema::Field field) { return reader->inverted_index(field); }});
  }
  inner->statistics = std::make_unique<postings::SegmentsBm25Statistics>(std::move(stats));
  return Searcher(std::move(inner));
}

uint64_t Searcher::num_docs() const {
  uint64_t n = 0;
  for (const SegmentReader& r : segment_readers()) n += r.num_docs();
  return n;
}

namespace {

// The segment test must come first because the second test indexes by it. With one segment of 300
// documents, {0, 299} passes while {0, 300} and {1, 0} fail.
common::Status<EngineError> check_address(const std::vector<SegmentReader>& readers, DocAddress address) {
  if (address.segment_ord >= readers.size() || address.doc_id >= readers[address.segment_ord].max_doc()) {
    return err(EngineError::invalid_argument(
        common::format("{} is not a document of this searcher", debug_string(address))));
  }
  return common::ok_unit;
}

}  // namespace

Result<schema::Document, EngineError> Searcher::doc(DocAddress address) const {
  KEL_TRY_STATUS(check_address(inner_->segment_readers, address));
  auto doc = inner_->store_readers[address.segment_ord].get_document(address.doc_id);
  // Checked before looking at `doc`, so a failed store check outranks both a document and an
  // error.
  KEL_TRY_STATUS(check_store_reads(address.segment_ord));
  if (!doc.ok()) return err(confirm_damage(std::move(doc).error()));
  return doc;
}

Result<schema::Document, EngineError> Searcher::doc(DocAddress address, const schema::Document::TextCut& cut) const {
  // doc_unchecked() tests the address too, but its error would surface only after the store check
  // had already indexed by segment_ord.
  KEL_TRY_STATUS(check_address(inner_->segment_readers, address));
  auto doc = doc_unchecked(address, cut);
  KEL_TRY_STATUS(check_store_reads(address.segment_ord));
  if (!doc.ok()) return err(confirm_damage(std::move(doc).error()));
  return doc;
}

Result<schema::Document, EngineError> Searcher::doc_unchecked(DocAddress address,
                                                              const schema::Document::TextCut& cut) const {
  KEL_TRY_STATUS(check_address(inner_->segment_readers, address));
  return inner_->store_readers[address.segment_ord].get_document(address.doc_id, cut);
}

common::Status<EngineError> Searcher::check_store_reads(uint32_t segment_ord) const {
  auto checked = inner_->segment_readers[segment_ord].check_store_reads();
  // The release store pairs with the acquire load in check_failed(). Nothing here sets the flag
  // back to false.
  if (!checked.ok()) inner_->check_failed.store(true, std::memory_order_release);
  return checked;
}

bool Searcher::check_failed() const {
  if (inner_->check_failed.load(std::memory_order_acquire)) return true;
  return std::ranges::any_of(inner_->segment_readers, [](const SegmentReader& r) { return r.files_given_up(); });
}

common::Status<EngineError> Searcher::check_reads() const {
  // The qualifier is needed: unqualified, the name would find this member, which takes no
  // arguments.
  auto checked = core::check_reads(inner_->segment_readers);
  if (!checked.ok()) inner_->check_failed.store(true, std::memory_order_release);
  return checked;
}

EngineError Searcher::confirm_damage(EngineError error) const {
  const auto* found = error.get_if<DataCorruption>();
  // Without a file path there is nothing to check, so the error goes back unchanged.
  if (found == nullptr || !found->filepath) return error;
  for (const SegmentReader& r : inner_->segment_readers) {
    if (auto checked = r.check_bytes(*found->filepath); !checked.ok()) {
      inner_->check_failed.store(true, std::memory_order_release);
      return std::move(checked).error();
    }
  }
  return error;
}

Result<uint64_t, EngineError> Searcher::total_num_tokens(schema::Field field) const {
  return inner_->statistics->total_num_tokens(field);
}

Result<uint64_t, EngineError> Searcher::total_num_docs() const { return inner_->statistics->total_num_docs(); }

Result<uint64_t, EngineError> Searcher::doc_freq(const schema::Term& term) const {
  return inner_->statistics->doc_freq(term);
}

}  // namespace morvane::core
