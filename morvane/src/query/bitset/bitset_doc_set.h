// BitSetDocSet: the set bits of a per-segment bit set, in increasing order. Empty words are passed
// 64 documents at a time, and a seek into a later word jumps there directly.
#pragma once

#include <cstdint>

#include "morvane-common/bitset.h"
#include "morvane/src/query/doc_set.h"

namespace morvane::query {

class BitSetDocSet final : public DocSet {
 public:
  explicit BitSetDocSet(common::BitSet bits);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return doc_; }
  // The number of bits set when the doc set was built.
  uint32_t size_hint() const override { return size_hint_; }

 private:
  common::BitSet bits_;
  uint32_t size_hint_;
  size_t word_index_ = 0;
  uint64_t word_ = 0;  // the bits of word_index_ not yet visited
  DocId doc_ = 0;
};

}  // namespace morvane::query
