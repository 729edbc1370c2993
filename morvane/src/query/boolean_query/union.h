// Union: the documents on which at least one part stands, once each, in increasing order; in the
// summing form with the sum of the scores of the parts on the document, in the non-scoring form
// with score 1.0.
//
// It works in windows of 4,096 consecutive document ids: a refill drains every part up to the
// window's end into a 64-word bit set (and, summing, a per-position score accumulator), and
// documents are then read off the bit set in order. Invariant: a document's bit is cleared and its
// accumulator reset when it is produced, so the bits left in words cursor..63 are exactly the
// window's documents still to come.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "morvane/src/query/boolean_query/scorer_access.h"
#include "morvane/src/query/doc_set.h"

namespace morvane::query {

inline constexpr uint32_t UNION_WINDOW = 4096;

// `Part`: postings::TermScorer (by value) or ScorerPtr.
template <class Part, bool kSumming>
class Union final : public Scorer {
 public:
  static constexpr size_t kWords = UNION_WINDOW / 64;

  explicit Union(std::vector<Part> parts) : words_(std::make_unique<std::array<uint64_t, kWords>>()) {
    namespace sa = scorer_access;
    parts_.reserve(parts.size());
    for (Part& p : parts) {
      if (sa::doc(p) != TERMINATED) parts_.push_back(std::move(p));
    }
    words_->fill(0);
    if constexpr (kSumming) {
      scores_ = std::make_unique<std::array<float, UNION_WINDOW>>();
      scores_->fill(0.0f);
    }
    if (refill()) {
      advance();
    } else {
      doc_ = TERMINATED;
    }
  }

  DocId advance() override {
    for (;;) {
      while (cursor_ < kWords) {
        uint64_t& w = (*words_)[cursor_];
        if (w != 0) {
          const uint32_t delta = cursor_ * 64 + static_cast<uint32_t>(std::countr_zero(w));
          w &= w - 1;
          doc_ = offset_ + delta;
          if constexpr (kSumming) {
            score_ = (*scores_)[delta];
            (*scores_)[delta] = 0.0f;
          } else {
            score_ = 1.0f;
          }
          return doc_;
        }
        ++cursor_;
      }
      if (!refill()) {
        doc_ = TERMINATED;
        return doc_;
      }
    }
  }

  DocId seek(DocId target) override {
    namespace sa = scorer_access;
    if (doc_ >= target) return doc_;
    const uint32_t gap = target - offset_;
    if (gap < UNION_WINDOW) {
      // The target lies in the window: drop the words before its word, then step to it.
      const uint32_t new_cursor = gap / 64;
      for (uint32_t c = cursor_; c < new_cursor; ++c) (*words_)[c] = 0;
      if constexpr (kSumming) {
        if (cursor_ < new_cursor) {
          std::fill(scores_->begin() + cursor_ * 64, scores_->begin() + new_cursor * 64, 0.0f);
        }
      }
      cursor_ = std::max(cursor_, new_cursor);
      while (doc_ < target) advance();
      return doc_;
    }
    // Beyond the window: every part seeks the target by itself.
    words_->fill(0);
    if constexpr (kSumming) scores_->fill(0.0f);
    for (size_t i = 0; i < parts_.size();) {
      if (sa::doc(parts_[i]) < target && sa::seek(parts_[i], target) == TERMINATED) {
        remove_part(i);
      } else {
        ++i;
      }
    }
    if (!refill()) {
      doc_ = TERMINATED;
      return doc_;
    }
    return advance();
  }

  DocId doc() const override { return doc_; }
  float score() override { return score_; }

  uint32_t size_hint() const override {
    uint32_t n = 0;
    for (const Part& p : parts_) n = std::max(n, scorer_access::size_hint(p));
    return n;
  }

  uint32_t count_including_deleted() override {
    if (doc_ == TERMINATED) return 0;
    uint32_t count = 1;
    for (uint32_t c = cursor_; c < kWords; ++c) count += static_cast<uint32_t>(std::popcount((*words_)[c]));
    for (;;) {
      words_->fill(0);
      if (!refill()) break;
      for (uint64_t w : *words_) count += static_cast<uint32_t>(std::popcount(w));
    }
    cursor_ = kWords;
    doc_ = TERMINATED;
    return count;
  }

  size_t num_parts() const { return parts_.size(); }

 private:
  // Loads the next window, starting at the smallest current document of the parts.
  bool refill() {
    namespace sa = scorer_access;
    if (parts_.empty()) return false;
    DocId min = TERMINATED;
    for (const Part& p : parts_) min = std::min(min, sa::doc(p));
    offset_ = min;
    cursor_ = 0;
    doc_ = min;
    const DocId end = min + UNION_WINDOW;
    for (size_t i = 0; i < parts_.size();) {
      Part& p = parts_[i];
      DocId d = sa::doc(p);
      bool removed = false;
      while (d < end) {
        const uint32_t delta = d - min;
        (*words_)[delta / 64] |= uint64_t{1} << (delta % 64);
        if constexpr (kSumming) (*scores_)[delta] += sa::score(p);
        d = sa::advance(p);
        if (d == TERMINATED) {
          remove_part(i);
          removed = true;
          break;
        }
      }
      if (!removed) ++i;
    }
    return true;
  }

  // Moves the last part into position i (the removed part is dropped).
  void remove_part(size_t i) {
    if (i + 1 != parts_.size()) parts_[i] = std::move(parts_.back());
    parts_.pop_back();
  }

  std::vector<Part> parts_;
  std::unique_ptr<std::array<uint64_t, kWords>> words_;
  std::unique_ptr<std::array<float, UNION_WINDOW>> scores_;
  uint32_t cursor_ = kWords;
  DocId offset_ = 0;
  DocId doc_ = 0;
  float score_ = 0.0f;
};

}  // namespace morvane::query
