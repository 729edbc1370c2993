// An atomically replaceable shared handle (a shared_ptr, or a class holding one) whose loads take
// no lock.
//
// The slot points at a heap cell holding the current handle. A load announces itself in the
// reader counter of the epoch's parity, checks that the epoch has not moved meanwhile (else it
// withdraws and tries again), reads the cell pointer, copies the shared_ptr out of the cell and
// withdraws. A store swaps in a new cell, flips the epoch so that later loads count on the other
// counter, waits until the counter of the old parity drops to zero and only then frees the old
// cell. Stores are serialised among themselves.
//
// Why the old cell is free of readers: a load that read it announced itself while the epoch still
// had the value this store flips (it checked the epoch after announcing, and read the cell before
// this store's swap), so it is counted on the parity the store waits for; or it announced itself
// under an earlier epoch, and then the store that flipped that epoch waited for it before any
// later store could start. All operations are sequentially consistent. Loads never wait for a
// store; a store waits only for loads already in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace morvane::reader {

// `Handle`: copying it takes a new shared reference (an atomic count increment, no allocation).
template <class Handle>
class SharedSlot {
 public:
  explicit SharedSlot(Handle value) : cell_(new Handle(std::move(value))) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;
  ~SharedSlot() { delete cell_.load(); }

  // A new shared reference of the current value.
  Handle load() const {
    uint64_t parity;
    for (;;) {
      const uint64_t epoch = epoch_.load();
      parity = epoch & 1;
      readers_[parity].fetch_add(1);
      if (epoch_.load() == epoch) break;
      readers_[parity].fetch_sub(1);
    }
    Handle copy = *cell_.load();
    readers_[parity].fetch_sub(1);
    return copy;
  }

  // Replaces the value; the slot's reference to the old value is released once no load in flight
  // can still be copying it (holders keep their own references).
  void store(Handle value) {
    auto* fresh = new Handle(std::move(value));
    std::lock_guard lock(store_mutex_);
    Handle* old = cell_.exchange(fresh);
    const uint64_t parity = epoch_.fetch_add(1) & 1;
    while (readers_[parity].load() != 0) std::this_thread::yield();
    delete old;
  }

 private:
  std::atomic<Handle*> cell_;
  std::atomic<uint64_t> epoch_{0};
  mutable std::atomic<uint64_t> readers_[2] = {0, 0};
  std::mutex store_mutex_;
};

}  // namespace morvane::reader
