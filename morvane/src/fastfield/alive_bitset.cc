/*
 * Builds alive sets from a file payload, from an in-memory bit set or by intersecting two; all
 * three end in the private constructor, which counts the alive documents once.
 */
#include "morvane/src/fastfield/alive_bitset.h"

namespace morvane::fastfield {

common::Result<AliveBitSet, EngineError> AliveBitSet::open(common::OwnedBytes bytes) {
  auto set = common::ReadOnlyBitSet::open(std::move(bytes));
  // Only the message text of the bit set's own error survives in the DataCorruption.
  if (!set.ok()) return common::err(DataCorruption::comment_only("alive bit set: " + set.error()->message()));
  return AliveBitSet(std::move(set).value());
}

AliveBitSet AliveBitSet::from_bitset(const common::BitSet& set) {
  return AliveBitSet(common::ReadOnlyBitSet::from_bitset(set));
}

AliveBitSet AliveBitSet::intersect(const AliveBitSet& left, const AliveBitSet& right) {
  return AliveBitSet(common::ReadOnlyBitSet::intersect(left.bitset_, right.bitset_));
}

}  // namespace morvane::fastfield
