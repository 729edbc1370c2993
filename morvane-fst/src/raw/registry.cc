/*
 * Remembers recently written nodes by content so that an equal node can reuse an earlier address.
 * entry() either returns that address or stores the draft and hands out a slot, which the caller
 * completes with set_address() once the node is written.
 */
#include "morvane-fst/src/raw/registry.h"

#include <utility>

namespace morvane::fst::raw {
namespace {

uint64_t fnv_hash(const NodeDraft& node) {
  constexpr uint64_t kPrime = 0x100000001b3ull;
  uint64_t h = 0xcbf29ce484222325ull;
  const auto mix = [&h](uint64_t word) { h = (h ^ word) * kPrime; };
  mix(node.is_final ? 1 : 0);
  mix(node.final_output);
  for (const Transition& t : node.transitions) {
    mix(t.input);
    mix(t.output);
    mix(t.target);
  }
  return h;
}

}  // namespace

NodeRegistry::NodeRegistry() : bucket_slots_(kBuckets, 0) {}

NodeRegistry::Lookup NodeRegistry::entry(const NodeDraft& node) {
  const uint64_t hash = fnv_hash(node);
  const size_t bucket = hash % kBuckets;
  if (bucket_slots_[bucket] == 0) {
    slots_.resize(slots_.size() + 2);
    bucket_slots_[bucket] = static_cast<uint32_t>(slots_.size() / 2);
  }
  // Pairs are numbered from 1, so the second bucket made holds 2 and owns slots 2 and 3.
  const size_t pair = 2 * (bucket_slots_[bucket] - 1);
  Slot& first = slots_[pair];
  Slot& second = slots_[pair + 1];
  if (first.address != NONE_ADDRESS && first.hash == hash && first.node == node) return {true, first.address, 0};
  if (second.address != NONE_ADDRESS && second.hash == hash && second.node == node) {
    std::swap(first, second);
    return {true, first.address, 0};
  }
  // Replace the least recently used slot and move it to the front.
  second.node = node;
  second.hash = hash;
  // Without an address the slot cannot match, so the node is not shared until set_address() has
  // run.
  second.address = NONE_ADDRESS;
  std::swap(first, second);
  return {false, 0, pair};
}

}  // namespace morvane::fst::raw
