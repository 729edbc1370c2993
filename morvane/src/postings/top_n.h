// Field-ordered top-N collection for one segment: blocks of matching document ids become
// candidates of a buffer of (key, doc) entries of capacity 2 × max(n, 1); a full buffer is cut to
// its best n entries and the best dropped key becomes the threshold below which later candidates
// are refused with one comparison. A larger key is better; equal keys rank the smaller document
// first, so the selection is a total order and does not depend on the order of the buffer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "morvane-common/bitset.h"

namespace morvane::postings {

struct TopNEntry {
  uint64_t key = 0;
  uint32_t doc = 0;
  bool operator==(const TopNEntry&) const = default;
};

class TopNComputer {
 public:
  explicit TopNComputer(size_t n) : n_(n) { buffer_.reserve(2 * std::max<size_t>(n, 1)); }

  size_t capacity() const { return 2 * std::max<size_t>(n_, 1); }
  size_t len() const { return buffer_.size(); }
  std::optional<uint64_t> threshold() const { return threshold_; }
  const std::vector<TopNEntry>& entries() const { return buffer_; }

  // Puts the best n entries first, keeps only them, and returns the key of the best entry dropped.
  uint64_t truncate_top_n();

  // Offers one candidate (after the threshold check).
  void push(uint64_t key, uint32_t doc) {
    if (threshold_ && key < *threshold_) return;
    if (buffer_.size() == capacity()) threshold_ = truncate_top_n();
    buffer_.push_back({key, doc});
  }

  // The best n entries, best first.
  std::vector<TopNEntry> into_sorted_vec() &&;

  static bool better(const TopNEntry& a, const TopNEntry& b) {
    return a.key != b.key ? a.key > b.key : a.doc < b.doc;
  }

 private:
  size_t n_;
  std::vector<TopNEntry> buffer_;
  std::optional<uint64_t> threshold_;
};

// The per-segment collector state of a field-ordered search.
class TopDocsByFastField {
 public:
  // `key_of(doc)`: the document's fast-field key, already inverted for ascending order.
  TopDocsByFastField(size_t limit_plus_offset, std::function<uint64_t(uint32_t)> key_of,
                     const common::ReadOnlyBitSet* alive = nullptr)
      : top_n_(limit_plus_offset), key_of_(std::move(key_of)), alive_(alive) {}

  // A block of matching documents of a segment without deleted documents.
  void collect_block(std::span<const uint32_t> docs) {
    for (uint32_t doc : docs) top_n_.push(key_of_(doc), doc);
  }
  // The same for a segment with deleted documents: deleted ones never become candidates.
  void collect_alive_block(std::span<const uint32_t> docs) {
    for (uint32_t doc : docs) {
      if (alive_ != nullptr && !alive_->contains(doc)) continue;
      top_n_.push(key_of_(doc), doc);
    }
  }
  TopNComputer& top_n() { return top_n_; }

 private:
  TopNComputer top_n_;
  std::function<uint64_t(uint32_t)> key_of_;
  const common::ReadOnlyBitSet* alive_;
};

}  // namespace morvane::postings
