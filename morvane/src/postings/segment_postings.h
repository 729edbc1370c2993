// SegmentPostings: a document cursor over one term's postings, with term frequencies and positions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane-common/bitset.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/postings/block_segment_postings.h"
#include "morvane/src/postings/position_reader.h"

namespace morvane::postings {

// Where a cursor's positions were read from: the file (empty: none named) and the field and term
// (error/damage.h), named by the errors of damaged positions.
struct PositionsPlace {
  std::string path;
  std::string place;
};

class SegmentPostings {
 public:
  SegmentPostings(BlockSegmentPostings block, std::optional<PositionReader> positions,
                  std::shared_ptr<const PositionsPlace> where = nullptr)
      : block_(std::move(block)), positions_(std::move(positions)), where_(std::move(where)) {}
  static SegmentPostings empty() { return SegmentPostings(BlockSegmentPostings::empty(), std::nullopt); }

  // The current document; TERMINATED once the list is exhausted.
  uint32_t doc() const { return block_.doc(cur_); }
  uint32_t advance();
  // The first document >= target (target >= doc() is expected).
  uint32_t seek(uint32_t target);
  // 1 when the cursor does not decode frequencies.
  uint32_t term_freq() const { return block_.freq(cur_); }
  uint32_t size_hint() const { return block_.doc_freq(); }
  // Documents from the current one to the end; the cursor ends on TERMINATED.
  uint32_t count_including_deleted();
  // Documents from the current one whose alive bit is set, counted on a copy of the cursor.
  uint32_t count_alive(const common::ReadOnlyBitSet& alive) const;
  // offset + the absolute positions of the term in the current document; empty without positions;
  // {offset} for a docs-only term of a positions field. Positions that disagree with the postings
  // or do not decode are DataCorruption naming the positions file.
  common::Status<EngineError> positions(uint32_t offset, std::vector<uint32_t>& out);
  bool has_positions() const { return positions_.has_value(); }

  BlockSegmentPostings& block_cursor() { return block_; }
  const BlockSegmentPostings& block_cursor() const { return block_; }

 private:
  BlockSegmentPostings block_;
  size_t cur_ = 0;
  std::optional<PositionReader> positions_;
  std::shared_ptr<const PositionsPlace> where_;
};

}  // namespace morvane::postings
