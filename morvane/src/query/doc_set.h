// DocSet and Scorer: the forward-only cursors every search walks.
//
// A doc set stands on one document of a segment at a time (its ascending ids), starts on its first
// document and only moves forward; past its last document it reports TERMINATED (0x7FFFFFFF) from
// doc(), advance() and seek() for good. A scorer is a doc set that also scores its current
// document. The default operations below are what every doc set gets unless it has a faster one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "morvane-common/bitset.h"
#include "morvane/src/postings/skip.h"

namespace morvane::postings {
class TermScorer;
}

namespace morvane::query {

using DocId = uint32_t;
inline constexpr DocId TERMINATED = postings::TERMINATED;

// The alive documents of a segment: bit (d mod 8) of byte (d div 8) set = document d alive.
using AliveBitSet = common::ReadOnlyBitSet;

// Block callbacks receive up to this many documents at a time.
inline constexpr size_t DOC_BUFFER_LEN = 64;
using DocBuffer = std::array<DocId, DOC_BUFFER_LEN>;

class DocSet {
 public:
  virtual ~DocSet() = default;

  // Moves to the next document and returns it (TERMINATED when none is left).
  virtual DocId advance() = 0;
  // Moves to the first document >= target; stays where it is when already there. Targets never
  // exceed TERMINATED.
  virtual DocId seek(DocId target);
  // Writes the current document and the following ones, at most 64; the number written. The set
  // then stands on the document after the last one written.
  virtual size_t fill_buffer(DocBuffer& buffer);
  virtual DocId doc() const = 0;
  // An estimate of the number of documents (0 is allowed); orders the parts of an intersection.
  virtual uint32_t size_hint() const = 0;
  // The remaining documents (the current one included) whose alive bit is set; uses the set up.
  virtual uint32_t count(const AliveBitSet& alive);
  // The remaining documents, the current one included; uses the set up.
  virtual uint32_t count_including_deleted();
};

class Scorer : public DocSet {
 public:
  // The score of the current document.
  virtual float score() = 0;
  // The term scorer inside when this is a boxed term scorer: the boolean machinery takes term
  // scorers out of their boxes to hold them by value.
  virtual postings::TermScorer* as_term_scorer() { return nullptr; }
};

using ScorerPtr = std::unique_ptr<Scorer>;

// Matches nothing.
class MatchNoneScorer final : public Scorer {
 public:
  DocId advance() override { return TERMINATED; }
  DocId seek(DocId) override { return TERMINATED; }
  size_t fill_buffer(DocBuffer&) override { return 0; }
  DocId doc() const override { return TERMINATED; }
  uint32_t size_hint() const override { return 0; }
  uint32_t count(const AliveBitSet&) override { return 0; }
  uint32_t count_including_deleted() override { return 0; }
  float score() override { return 0.0f; }
};

// Any doc set with one constant score for every document.
class FixedScoreScorer final : public Scorer {
 public:
  FixedScoreScorer(std::unique_ptr<DocSet> docs, float score) : docs_(std::move(docs)), score_(score) {}
  DocId advance() override { return docs_->advance(); }
  DocId seek(DocId target) override { return docs_->seek(target); }
  size_t fill_buffer(DocBuffer& buffer) override { return docs_->fill_buffer(buffer); }
  DocId doc() const override { return docs_->doc(); }
  uint32_t size_hint() const override { return docs_->size_hint(); }
  uint32_t count(const AliveBitSet& alive) override { return docs_->count(alive); }
  uint32_t count_including_deleted() override { return docs_->count_including_deleted(); }
  float score() override { return score_; }

 private:
  std::unique_ptr<DocSet> docs_;
  float score_;
};

}  // namespace morvane::query
