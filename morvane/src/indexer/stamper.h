// Operation stamps: every add, delete and commit of an index writer, and every look for merges of
// its segment updater, takes the next value of one shared counter. A delete removes exactly the
// matching documents whose stamp is lower than its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "morvane/src/index/segment_meta.h"

namespace morvane::indexer {

using Opstamp = index::Opstamp;

// A shared handle on one atomic counter; copies share it.
class Stamper {
 public:
  explicit Stamper(Opstamp start) : counter_(std::make_shared<std::atomic<Opstamp>>(start)) {}

  // The counter's value before adding one.
  Opstamp stamp() const { return counter_->fetch_add(1, std::memory_order_acq_rel); }
  // Moves the counter forward to `floor` when it is below it; it never goes back. A stamp that
  // was handed out once must never be handed out again: a segment's delete stamp names the deletes
  // it holds, and the deletes it still lacks are found by their stamps.
  void advance_to(Opstamp floor) const {
    Opstamp current = counter_->load(std::memory_order_acquire);
    while (current < floor && !counter_->compare_exchange_weak(current, floor, std::memory_order_acq_rel)) {
    }
  }
  // The stamp the next call to stamp() returns (for tests and diagnostics).
  Opstamp peek() const { return counter_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<Opstamp>> counter_;
};

}  // namespace morvane::indexer
