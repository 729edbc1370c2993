/*
 * Merges sorted term streams through a heap of input numbers ordered by each stream's current key.
 * An input waits in heap_ until its key is the smallest, then stays in current_ while its term is
 * the one yielded. Each advance() first moves the streams of current_ on by one key through
 * step(), which checks the key and puts the input back in the heap, and then pops the smallest key
 * with all its equals.
 */
#include "morvane-columnar/src/columnar/merge/term_merger.h"

#include <algorithm>

namespace morvane::columnar {

namespace {

bool key_less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// std::*_heap keep the largest element first: "less" here means "comes later".
struct TermMerger::HeapLess {
  const TermMerger* m;
  bool operator()(uint32_t a, uint32_t b) const {
    const std::span<const uint8_t> ka = m->streams_[a]->key();
    const std::span<const uint8_t> kb = m->streams_[b]->key();
    if (key_less(kb, ka)) return true;
    if (key_less(ka, kb)) return false;
    // Equal keys leave the heap in increasing input order, which gives matches_ its order: of
    // inputs 0 and 2 on one term, 0 pops first.
    return b < a;
  }
};

TermMerger::TermMerger(std::vector<std::optional<TermStreamer>> streams, std::vector<uint64_t> num_terms)
    : streams_(std::move(streams)), num_terms_(std::move(num_terms)) {
  num_terms_.resize(streams_.size(), 0);
  yielded_.resize(streams_.size(), 0);
  for (uint32_t i = 0; i < streams_.size(); ++i)
    if (streams_[i]) current_.push_back(i);
}

common::Status<IoErrorPtr> TermMerger::step(uint32_t input) {
  TermStreamer& s = *streams_[input];
  if (!KEL_TRY(s.advance())) {
    // Every ordinal below the count may be read from the column: each must have its term.
    if (yielded_[input] != num_terms_[input])
      return common::err(invalid_data("column dictionary holding fewer terms than it counts"));
    return common::Unit{};
  }
  // Every stream of the current list stood on key_: its next key must lie above it.
  if (started_ && !key_less(key_, s.key()))
    return common::err(invalid_data("column dictionary with terms out of order"));
  if (++yielded_[input] > num_terms_[input])
    return common::err(invalid_data("column dictionary holding more terms than it counts"));
  heap_.push_back(input);
  std::push_heap(heap_.begin(), heap_.end(), HeapLess{this});
  return common::Unit{};
}

common::Result<bool, IoErrorPtr> TermMerger::advance() {
  for (uint32_t input : current_) KEL_TRY_STATUS(step(input));
  // Set after the first round of steps, when key_ is still empty: the order check in step() would
  // otherwise refuse an empty first term as not above it.
  started_ = true;
  current_.clear();
  matches_.clear();
  if (heap_.empty()) return false;
  const HeapLess less{this};
  std::pop_heap(heap_.begin(), heap_.end(), less);
  const uint32_t first = heap_.back();
  heap_.pop_back();
  const std::span<const uint8_t> k = streams_[first]->key();
  // A copy, because step() compares it with the stream's next key after the stream has left this
  // one.
  key_.assign(k.begin(), k.end());
  current_.push_back(first);
  while (!heap_.empty()) {
    const std::span<const uint8_t> top = streams_[heap_.front()]->key();
    if (!std::equal(top.begin(), top.end(), key_.begin(), key_.end())) break;
    std::pop_heap(heap_.begin(), heap_.end(), less);
    current_.push_back(heap_.back());
    heap_.pop_back();
  }
  // The count already includes the current key, so a stream's third term has ordinal 2.
  for (uint32_t input : current_) matches_.push_back({input, yielded_[input] - 1});
  return true;
}

}  // namespace morvane::columnar
