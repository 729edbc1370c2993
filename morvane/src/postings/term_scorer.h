// TermScorer and the loops of a term query's weight over one segment: scoring every document,
// document blocks without scores, counting, and block-max pruning for a single term.
// Also the two simple scorers that stand with it: every document of a segment, and exclusion.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "morvane-common/bitset.h"
#include "morvane/src/fieldnorm/reader.h"
#include "morvane/src/postings/bm25.h"
#include "morvane/src/postings/inverted_index_reader.h"
#include "morvane/src/postings/segment_postings.h"

namespace morvane::postings {

class TermScorer {
 public:
  // `norms`: the field's norms, or FieldNormReader::constant(max_doc, 1) when the field has none
  // or scoring is off. `similarity`: the term's BM25 weight with the boost applied.
  TermScorer(SegmentPostings postings, fieldnorm::FieldNormReader norms, Bm25Weight similarity)
      : postings_(std::move(postings)), norms_(std::move(norms)), similarity_(similarity) {}

  uint32_t doc() const { return postings_.doc(); }
  uint32_t advance() { return postings_.advance(); }
  uint32_t seek(uint32_t target) { return postings_.seek(target); }
  uint32_t size_hint() const { return postings_.size_hint(); }
  uint32_t term_freq() const { return postings_.term_freq(); }
  uint8_t fieldnorm_id() const { return norms_.fieldnorm_id(doc()); }
  float score() const { return similarity_.score(fieldnorm_id(), term_freq()); }

  // The current block's score bound, its last document, and moving the skip data without decoding.
  float block_max_score() { return postings_.block_cursor().block_max_score(norms_, similarity_); }
  uint32_t last_doc_in_block() const { return postings_.block_cursor().last_doc_in_block(); }
  void shallow_seek(uint32_t target) { postings_.block_cursor().shallow_seek(target); }
  float max_score() const { return similarity_.max_score(); }

  SegmentPostings& postings() { return postings_; }
  const Bm25Weight& similarity() const { return similarity_; }

 private:
  SegmentPostings postings_;
  fieldnorm::FieldNormReader norms_;
  Bm25Weight similarity_;
};

// The scorer of one term in one segment's field: the field's norms when given (scoring on and the
// field records them), else every document reads length 1; the term's postings with `option`, or
// an empty list when the term is not in the field.
common::Result<TermScorer, EngineError> make_term_scorer(
    const InvertedIndexReader& field, std::optional<fieldnorm::FieldNormReader> norms,
    uint32_t max_doc, const Bm25Weight& weight, float boost, std::span<const uint8_t> term_value,
    schema::IndexRecordOption option);

// The number of documents of the segment holding the term: without deleted documents the term's
// document frequency (no postings decoded); otherwise its postings counted over the alive set.
common::Result<uint32_t, EngineError> count_term(const InvertedIndexReader& field,
                                                        std::span<const uint8_t> term_value,
                                                        const common::ReadOnlyBitSet* alive);

// callback(doc, score) for every document from the current one, in increasing order.
void for_each_scored(TermScorer& scorer, const std::function<void(uint32_t, float)>& callback);

// callback(documents) with blocks of 64 documents; the last call carries fewer (possibly none).
void for_each_no_score(TermScorer& scorer,
                       const std::function<void(std::span<const uint32_t>)>& callback);

// Block-max pruning for one term: only documents scoring above the threshold reach the callback,
// which answers the new threshold; blocks whose bound is below the threshold are not decoded.
void for_each_pruning(float threshold, TermScorer& scorer,
                      const std::function<float(uint32_t, float)>& callback);

// Documents from the current one whose bit is set in `alive` (all of them without a set).
uint32_t count_alive(TermScorer& scorer, const common::ReadOnlyBitSet* alive);

// Every document of a segment, score 1.
class AllScorer {
 public:
  explicit AllScorer(uint32_t max_doc) : doc_(max_doc == 0 ? TERMINATED : 0), max_doc_(max_doc) {}
  uint32_t doc() const { return doc_; }
  uint32_t advance() {
    doc_ = (doc_ != TERMINATED && doc_ + 1 < max_doc_) ? doc_ + 1 : TERMINATED;
    return doc_;
  }
  // The target itself when it is a document of the segment, else TERMINATED.
  uint32_t seek(uint32_t target) {
    if (doc_ < target) doc_ = target < max_doc_ ? target : TERMINATED;
    return doc_;
  }
  uint32_t size_hint() const { return max_doc_; }
  float score() const { return 1.0f; }
  uint32_t count(const common::ReadOnlyBitSet& alive);
  uint32_t count_including_deleted();

 private:
  uint32_t doc_;
  uint32_t max_doc_;
};

// The documents of `underlying` that `excluded` does not hold; scores are the underlying's.
template <class Underlying, class Excluded>
class ExcludeScorer {
 public:
  ExcludeScorer(Underlying underlying, Excluded excluded)
      : underlying_(std::move(underlying)), excluded_(std::move(excluded)) {
    if (!accepted(underlying_.doc())) advance();
  }
  uint32_t doc() const { return underlying_.doc(); }
  uint32_t advance() {
    uint32_t c;
    do {
      c = underlying_.advance();
    } while (c != TERMINATED && !accepted(c));
    return c;
  }
  uint32_t seek(uint32_t target) {
    const uint32_t c = underlying_.seek(target);
    if (c == TERMINATED || accepted(c)) return c;
    return advance();
  }
  float score() const { return underlying_.score(); }
  uint32_t size_hint() const { return underlying_.size_hint(); }

 private:
  // A candidate is refused when the excluded scorer is at or before it and seeking lands on it.
  bool accepted(uint32_t c) {
    if (c == TERMINATED) return true;
    if (excluded_.doc() > c) return true;
    return excluded_.seek(c) != c;
  }
  Underlying underlying_;
  Excluded excluded_;
};

}  // namespace morvane::postings
