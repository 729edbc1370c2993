// Searcher: a frozen view of the committed segments at one moment: one segment reader and one
// document-store reader per segment, in meta.json order (a segment's position is its segment_ord
// in a DocAddress), with the schema and the generation it belongs to. Copies share the view; it
// lives as long as its last holder.
//
// The searcher is also the source of the BM25 statistics of its segments (deleted documents
// included) and runs searches: the query is compiled once, each segment is collected by itself,
// and the segment results are merged in segment order.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "morvane-common/result.h"
#include "morvane/src/core/doc_address.h"
#include "morvane/src/core/executor.h"
#include "morvane/src/core/segment_reader.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/index/index.h"
#include "morvane/src/postings/bm25_statistics.h"
#include "morvane/src/query/query.h"
#include "morvane/src/schema/value.h"
#include "morvane/src/store/reader.h"

namespace morvane::core {

// The segments a searcher was built from, each with its delete opstamp, and the generation id
// (unique within one index reader).
struct SearcherGeneration {
  std::map<index::SegmentId, std::optional<index::Opstamp>> segments;
  uint64_t generation_id = 0;

  static std::map<index::SegmentId, std::optional<index::Opstamp>> segments_of(
      const std::vector<SegmentReader>& readers);
};

class Searcher final : public postings::Bm25StatisticsProvider {
 public:
  // Opens one store reader per segment keeping `doc_store_cache_blocks` blocks; an I/O error of
  // a store is IoError. The generation must list exactly the readers' segments (fatal otherwise).
  static Result<Searcher, EngineError> create(index::Index index, std::vector<SegmentReader> segment_readers,
                                              std::shared_ptr<const SearcherGeneration> generation,
                                              size_t doc_store_cache_blocks);

  // Live documents over all segments.
  uint64_t num_docs() const;
  const std::vector<SegmentReader>& segment_readers() const { return inner_->segment_readers; }
  // `ord` below the number of segments is the caller's contract.
  const SegmentReader& segment_reader(uint32_t ord) const { return inner_->segment_readers[ord]; }
  // The stored document; an address naming no segment or a document past its segment's end is an
  // InvalidArgument error. A store that could not be read whole, or that changed since it was
  // opened, fails the read with its DataCorruption (SegmentReader::check_store_reads).
  Result<schema::Document, EngineError> doc(DocAddress address) const;
  // The same with the texts of one field cut (schema::Document::TextCut): a page of hits that
  // shows the beginning of each body reads no more of it.
  Result<schema::Document, EngineError> doc(DocAddress address, const schema::Document::TextCut& cut) const;
  // doc() without its check: the document (or the error) is vouched for only by a check_reads()
  // of this searcher that comes after it (see search_unchecked).
  Result<schema::Document, EngineError> doc_unchecked(DocAddress address, const schema::Document::TextCut& cut) const;

  const schema::Schema& schema() const { return inner_->schema; }
  const index::Index& index() const { return inner_->index; }
  const SearcherGeneration& generation() const { return *inner_->generation; }
  // Holders of this searcher (for tests and diagnostics).
  long use_count() const { return inner_.use_count(); }

  // BM25 statistics over the segments, deleted documents included.
  Result<uint64_t, EngineError> total_num_tokens(schema::Field field) const override;
  Result<uint64_t, EngineError> total_num_docs() const override;
  Result<uint64_t, EngineError> doc_freq(const schema::Term& term) const override;

  // Runs `collector` over every segment: scoring is enabled when the collector needs scores
  // (statistics over this searcher), else disabled. The first error ends the search. A segment
  // file whose bytes could not be read meanwhile (or that changed under the search) makes it fail with that file's
  // DataCorruption, whatever it found (SegmentReader::check_reads).
  template <class Collector>
  Result<typename Collector::Fruit, EngineError> search(
      const query::Query& query, const Collector& collector,
      const Executor& executor = Executor::calling_thread()) const;
  // search() without its check: the fruit, or the error, is vouched for only by a check_reads()
  // of this searcher that comes after it. A request that runs several searches and document reads
  // over one searcher checks once, after its last read, instead of once per search and per
  // document (each check costs a stat of every file).
  template <class Collector>
  Result<typename Collector::Fruit, EngineError> search_unchecked(
      const query::Query& query, const Collector& collector,
      const Executor& executor = Executor::calling_thread()) const;

  // The first segment's failure of SegmentReader::check_reads; every segment is checked.
  common::Status<EngineError> check_reads() const;
  // The error a read of this searcher failed with, as its user should see it: DataCorruption in
  // one of its files is damage of that file when the file's bytes do not match its checksum
  // (SegmentReader::check_bytes), told as a check_reads() that found the file written over tells
  // it ("… the index must be rebuilt"), whether the file was damaged before this program mapped it
  // or under it; the check then counts as failed (check_failed()). Any other error is answered as
  // it is. search() and doc() pass their errors through it.
  EngineError confirm_damage(EngineError error) const;
  // Whether a check_reads() of this searcher (or of a copy) failed: some file it reads was found
  // changed or unreadable, or could not be checked; or whether some file it reads was given up
  // since by the check of another reader of it (a commit's delete pass, a merge, an older
  // searcher), which this searcher's next check would fail with. The maps of the files found
  // changed were given up by that check, so a new searcher opens them as they now are on disk
  // (reader::IndexReader::reload_if_check_failed). Looks at no file.
  bool check_failed() const;

 private:
  struct Inner {
    Inner(std::vector<SegmentReader> readers, index::Index i, std::shared_ptr<const SearcherGeneration> g)
        : segment_readers(std::move(readers)), index(std::move(i)), schema(index.schema()), generation(std::move(g)) {}
    std::vector<SegmentReader> segment_readers;
    std::vector<store::StoreReader> store_readers;
    index::Index index;
    schema::Schema schema;
    std::shared_ptr<const SearcherGeneration> generation;
    std::unique_ptr<postings::SegmentsBm25Statistics> statistics;
    mutable std::atomic<bool> check_failed{false};
  };
  explicit Searcher(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  // SegmentReader::check_store_reads of one segment; a failure counts as check_failed().
  common::Status<EngineError> check_store_reads(uint32_t segment_ord) const;
  std::shared_ptr<const Inner> inner_;
};

template <class Collector>
Result<typename Collector::Fruit, EngineError> Searcher::search_unchecked(const query::Query& query,
                                                                         const Collector& collector,
                                                                         const Executor& executor) const {
  const query::ScoringMode mode = collector.needs_scores() ? query::ScoringMode::enabled(*this)
                                                           : query::ScoringMode::disabled(schema(), this);
  const query::WeightPtr weight = KEL_TRY(query.weight(mode));
  const std::vector<SegmentReader>& readers = segment_readers();
  auto task = [&](size_t ord) {
    return collector.collect_segment(*weight, static_cast<uint32_t>(ord), readers[ord]);
  };
  using SegmentFruit = typename Collector::SegmentFruit;
  std::vector<SegmentFruit> results = KEL_TRY(executor.template map<SegmentFruit>(task, readers.size()));
  return collector.merge_segment_results(std::move(results));
}

template <class Collector>
Result<typename Collector::Fruit, EngineError> Searcher::search(const query::Query& query,
                                                               const Collector& collector,
                                                               const Executor& executor) const {
  auto fruit = search_unchecked(query, collector, executor);
  // Checked after every way out: an error may have come from the zeros of an unreadable file.
  KEL_TRY_STATUS(check_reads());
  if (!fruit.ok()) return common::err(confirm_damage(std::move(fruit).error()));
  return fruit;
}

}  // namespace morvane::core
