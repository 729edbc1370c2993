// Intersection: the documents on which all parts stand, scored with the sum of their scores.
//
// The two parts with the smallest size estimates lead (left the smaller); every other part is only
// asked to confirm a candidate they share, so the cost follows the rarest parts. When both leaders
// are term scorers they are held by value and the hot loop calls the postings directly.
#pragma once

#include <vector>

#include "morvane/src/query/boolean_query/scorer_access.h"
#include "morvane/src/query/doc_set.h"

namespace morvane::query {

// Orders the parts by size estimate (stably), aligns them on their first common document and
// returns: MatchNoneScorer for no part or no common document, the part itself when there is one,
// otherwise an intersection standing on the common document.
ScorerPtr conjunction_of(std::vector<ScorerPtr> parts);

// `Lead`: postings::TermScorer (by value) or ScorerPtr.
template <class Lead>
class Intersection final : public Scorer {
 public:
  // The parts stand on one common document already.
  Intersection(Lead left, Lead right, std::vector<ScorerPtr> others)
      : left_(std::move(left)), right_(std::move(right)), others_(std::move(others)) {}

  DocId advance() override {
    namespace sa = scorer_access;
    return align_from(sa::advance(left_));
  }

  DocId seek(DocId target) override {
    namespace sa = scorer_access;
    sa::seek(left_, target);
    // Every part on the largest current document, repeated until a pass changes nothing.
    DocId candidate = std::max(sa::doc(left_), sa::doc(right_));
    for (const ScorerPtr& o : others_) candidate = std::max(candidate, o->doc());
    for (;;) {
      if (sa::seek(left_, candidate) > candidate) {
        candidate = sa::doc(left_);
        continue;
      }
      if (sa::seek(right_, candidate) > candidate) {
        candidate = sa::doc(right_);
        continue;
      }
      bool moved = false;
      for (ScorerPtr& o : others_) {
        if (o->seek(candidate) > candidate) {
          candidate = o->doc();
          moved = true;
          break;
        }
      }
      if (!moved) return candidate;
    }
  }

  DocId doc() const override { return scorer_access::doc(left_); }
  uint32_t size_hint() const override { return scorer_access::size_hint(left_); }

  float score() override {
    namespace sa = scorer_access;
    float others = -0.0f;
    for (ScorerPtr& o : others_) others += o->score();
    return (sa::score(left_) + sa::score(right_)) + others;
  }

 private:
  // The first common document at or after left's `candidate`.
  DocId align_from(DocId candidate) {
    namespace sa = scorer_access;
    for (;;) {
      DocId r;
      do {
        r = sa::seek(right_, candidate);
        candidate = sa::seek(left_, r);
      } while (candidate != r);
      bool confirmed = true;
      for (ScorerPtr& o : others_) {
        const DocId d = o->seek(candidate);
        if (d > candidate) {
          candidate = sa::seek(left_, d);
          confirmed = false;
          break;
        }
      }
      if (confirmed) return candidate;
    }
  }

  Lead left_;
  Lead right_;
  std::vector<ScorerPtr> others_;
};

}  // namespace morvane::query
