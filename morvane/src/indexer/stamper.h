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
  // Sets the counter back (or forward) to `to`.
  void revert(Opstamp to) const { counter_->store(to, std::memory_order_release); }
  // The stamp the next call to stamp() returns (for tests and diagnostics).
  Opstamp peek() const { return counter_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<Opstamp>> counter_;
};

}  // namespace morvane::indexer
