// A live-object inventory: it knows every tracked object that still has a handle somewhere.
//
// `track(value)` returns the first shared handle of a new item; the inventory keeps only a weak
// entry for it. When the item's last handle goes, the live count drops (waiters are woken) and
// the value is freed. `list()` returns a new handle for every item that still has one.
//
// The entry list is compacted lazily: every time the lock is taken, when the list holds entries
// and their number is at least twice the live count, entries of gone items are removed (the last
// entry moving into each removed place), so the list stays within twice the live count.
//
// Lock order: the inventory's mutex is a leaf lock; no other lock is taken while it is held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace morvane::index {

template <class T>
class Inventory {
 public:
  Inventory() : state_(std::make_shared<State>()) {}

  // Registers `value`; the returned handle (and its copies) keeps it alive and listed.
  std::shared_ptr<const T> track(T value) {
    // The deleter holds the state weakly: the state's entries keep the item's control block (and
    // so the deleter) alive, and a strong reference here would make a cycle.
    std::weak_ptr<State> weak_state = state_;
    std::shared_ptr<const T> item(new T(std::move(value)), [weak_state](const T* p) {
      if (auto state = weak_state.lock()) {
        {
          std::unique_lock lock(state->mutex);
          state->live -= 1;
        }
        state->changed.notify_all();
      }
      delete p;
    });
    {
      std::unique_lock lock(state_->mutex);
      state_->compact_locked();
      state_->entries.push_back(item);
      state_->live += 1;
    }
    state_->changed.notify_all();
    return item;
  }

  // A handle for every item that still has one, in the inventory's internal order.
  std::vector<std::shared_ptr<const T>> list() const {
    std::unique_lock lock(state_->mutex);
    state_->compact_locked();
    std::vector<std::shared_ptr<const T>> out;
    out.reserve(state_->entries.size());
    for (const auto& weak : state_->entries)
      if (auto strong = weak.lock()) out.push_back(std::move(strong));
    return out;
  }

  // Blocks until the number of live items is `count`.
  void wait_until_live_count(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->live == count; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::weak_ptr<const T>> entries;
    std::size_t live = 0;

    void compact_locked() {
      if (entries.empty() || entries.size() < 2 * live) return;
      for (std::size_t i = 0; i < entries.size();) {
        if (entries[i].expired()) {
          entries[i] = std::move(entries.back());
          entries.pop_back();
        } else {
          ++i;
        }
      }
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace morvane::index
