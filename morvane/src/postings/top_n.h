// Top-N selection: candidates go into a buffer of capacity 2 × max(n, 1); a full buffer is cut to
// its best n entries and the best dropped feature becomes the threshold below which later
// candidates are refused with one comparison. A greater feature is better; equal features rank
// the smaller document first, so the selection is a total order and does not depend on the order
// of the buffer. Scores and field-ordered keys use the same computer; the field-ordered collection
// of one segment's blocks of matching documents is below.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "morvane-common/bitset.h"

namespace morvane::postings {

// Features rank greater first. Scores (f32) rank in a total order: NaN below every number, -0.0
// equal to 0.0; keys (u64) by value.
inline bool feature_greater(uint64_t a, uint64_t b) { return a > b; }
inline bool feature_greater(float a, float b) {
  if (a != a) return false;  // NaN ranks below everything
  if (b != b) return true;
  return a > b;
}

template <class Feature, class Doc>
struct BasicTopNEntry {
  Feature key{};
  Doc doc{};
  bool operator==(const BasicTopNEntry&) const = default;
};

// Keeps the n best of a stream of (feature, doc) entries. Ranking: the greater feature first;
// equal (or, for scores, NaN) features by the smaller document. The buffer's capacity is reserved
// once as 2 × max(n, 1) entries and never grows: n must be capped by the caller before it sizes
// the buffer.
template <class Feature, class Doc>
class BasicTopNComputer {
 public:
  using Entry = BasicTopNEntry<Feature, Doc>;

  explicit BasicTopNComputer(size_t n) : n_(n) { buffer_.reserve(capacity()); }

  size_t capacity() const { return 2 * std::max<size_t>(n_, 1); }
  size_t len() const { return buffer_.size(); }
  std::optional<Feature> threshold() const { return threshold_; }
  void set_threshold(Feature f) { threshold_ = f; }
  const std::vector<Entry>& entries() const { return buffer_; }

  // Puts the best n entries first, keeps only them, and returns the feature of the best entry
  // dropped. Only called on a full buffer, which holds at least two entries, so place n exists.
  Feature truncate_top_n() {
    auto nth = buffer_.begin() + static_cast<std::ptrdiff_t>(n_);
    std::nth_element(buffer_.begin(), nth, buffer_.end(), better);
    const Feature dropped = nth->key;
    buffer_.resize(n_);
    return dropped;
  }

  // Offers one candidate: one below the threshold is refused; a full buffer is cut first.
  void push(Feature key, Doc doc) {
    if (threshold_ && feature_greater(*threshold_, key)) return;
    if (buffer_.size() == capacity()) threshold_ = truncate_top_n();
    buffer_.push_back({key, doc});
  }

  // The best n entries, best first.
  std::vector<Entry> into_sorted_vec() && {
    if (buffer_.size() > n_) truncate_top_n();
    std::sort(buffer_.begin(), buffer_.end(), better);
    return std::move(buffer_);
  }

  static bool better(const Entry& a, const Entry& b) {
    if (feature_greater(a.key, b.key)) return true;
    if (feature_greater(b.key, a.key)) return false;
    return a.doc < b.doc;
  }

 private:
  size_t n_;
  std::vector<Entry> buffer_;
  std::optional<Feature> threshold_;
};

using TopNEntry = BasicTopNEntry<uint64_t, uint32_t>;
using TopNComputer = BasicTopNComputer<uint64_t, uint32_t>;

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
