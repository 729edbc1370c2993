// AliveBitSet: the read side of a segment's ".<opstamp>.del" file, one bit per document, set when
// the document is alive.
//
// Payload (after the managed-file footer is stripped), little-endian:
//   u32 max_value (the segment's max_doc) | 8 x ceil(max_value / 64) bytes of u64 words
// Document d is bit (d mod 8) of byte (d div 8) of the words. Example: documents 0, 7, 8 and 63 of
// a 64-document segment alive: 40 00 00 00 | 81 01 00 00 00 00 00 80.
//
// Bits at or above max_value are never counted nor yielded, whatever the file holds. Immutable;
// the words stay shared with the opened file (no copy) and are read from any thread.
#pragma once

#include <cstdint>

#include "morvane-common/bitset.h"
#include "morvane-common/owned_bytes.h"
#include "morvane-common/result.h"
#include "morvane/src/error/engine_error.h"

namespace morvane::fastfield {

class AliveBitSet {
 public:
  // A payload shorter than four bytes or whose word area is not exactly ceil(max_value / 64) words
  // is DataCorruption.
  static common::Result<AliveBitSet, EngineError> open(common::OwnedBytes bytes);
  static AliveBitSet from_bitset(const common::BitSet& set);
  // Documents alive in both; the two sets describe one segment (equal max_value, fatal otherwise).
  static AliveBitSet intersect(const AliveBitSet& left, const AliveBitSet& right);

  bool is_alive(uint32_t doc) const {
    return doc < max_value_ && ((words_[doc >> 3] >> (doc & 7)) & 1) != 0;
  }
  bool is_deleted(uint32_t doc) const { return !is_alive(doc); }
  uint64_t num_alive_docs() const { return num_alive_docs_; }
  uint32_t max_value() const { return max_value_; }

  // The alive documents in increasing order; the set must outlive the iterator.
  common::ReadOnlyBitSet::Iterator iter_alive() const { return bitset_.iter(); }
  const common::ReadOnlyBitSet& bitset() const { return bitset_; }

 private:
  explicit AliveBitSet(common::ReadOnlyBitSet bitset)
      : bitset_(std::move(bitset)), words_(bitset_.word_bytes().data()), max_value_(bitset_.max_value()),
        num_alive_docs_(bitset_.count()) {}

  common::ReadOnlyBitSet bitset_;
  const uint8_t* words_;  // bitset_'s word bytes, which it keeps alive
  uint32_t max_value_;
  uint64_t num_alive_docs_;
};

}  // namespace morvane::fastfield
