// The index statistics that BM25 needs, summed over the segments a searcher sees: a field's token
// total, the document total and a term's document frequency. Deleted documents count in all three
// (they still count in the stored totals and document frequencies), so doc_freq <= total_num_docs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "morvane/src/error/engine_error.h"
#include "morvane/src/postings/bm25.h"
#include "morvane/src/postings/inverted_index_reader.h"
#include "morvane/src/schema/term.h"

namespace morvane::postings {

class Bm25StatisticsProvider {
 public:
  virtual ~Bm25StatisticsProvider() = default;
  virtual common::Result<uint64_t, EngineError> total_num_tokens(schema::Field field) const = 0;
  virtual common::Result<uint64_t, EngineError> total_num_docs() const = 0;
  virtual common::Result<uint64_t, EngineError> doc_freq(const schema::Term& term) const = 0;
};

// One segment as the statistics see it: its document count (deleted documents included) and its
// per-field inverted index readers.
struct SegmentStatistics {
  uint32_t max_doc = 0;
  std::function<common::Result<std::shared_ptr<const InvertedIndexReader>, EngineError>(schema::Field)>
      inverted_index;
};

// Sums over the segments in order; the first error of a segment is returned at once.
class SegmentsBm25Statistics final : public Bm25StatisticsProvider {
 public:
  explicit SegmentsBm25Statistics(std::vector<SegmentStatistics> segments)
      : segments_(std::move(segments)) {}
  common::Result<uint64_t, EngineError> total_num_tokens(schema::Field field) const override;
  common::Result<uint64_t, EngineError> total_num_docs() const override;
  common::Result<uint64_t, EngineError> doc_freq(const schema::Term& term) const override;

 private:
  std::vector<SegmentStatistics> segments_;
};

// What BM25 reads for one term: T = tokens of its field, N = documents, n = its document
// frequency (read in this order).
struct Bm25TermStatistics {
  uint64_t total_num_tokens = 0;
  uint64_t total_num_docs = 0;
  uint64_t doc_freq = 0;
};
common::Result<Bm25TermStatistics, EngineError> read_bm25_term_statistics(const Bm25StatisticsProvider& stats,
                                                                          const schema::Term& term);

// The BM25 weight of one term: average field norm T / N, idf from n and N.
common::Result<Bm25Weight, EngineError> bm25_weight_for_term(const Bm25StatisticsProvider& stats,
                                                             const schema::Term& term);

}  // namespace morvane::postings
