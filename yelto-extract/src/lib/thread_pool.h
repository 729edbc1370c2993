// The data-parallel pool of extraction: a fixed set of worker threads that run the indices of a
// batch, and an ordered map over it that keeps input order and drops the items that give nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace yelto::extract {

class ThreadPool {
 public:
  // `threads` workers (0: one per hardware thread), named "extract-pool-N".
  explicit ThreadPool(std::size_t threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t threads() const { return workers_; }

  // Runs body(i) for every i in [0, n) on the workers, each index once, and returns when all have
  // run. Workers take the next index as they become free, so slow items do not hold up a whole
  // chunk. An exception from body is rethrown here after the batch ends. Many callers may use one
  // pool at once; their batches run in arrival order.
  void for_each_index(std::size_t n, const std::function<void(std::size_t)>& body);

  // The same, except that before handing out each index the workers ask `stop`; once it answers
  // true no further index is handed out. Answers k: body ran for exactly the indices [0, k), all of
  // them finished. `stop` runs under the pool's lock, on any worker: it must be quick and take no
  // lock of the pool's callers.
  std::size_t for_each_index_until(std::size_t n, const std::function<void(std::size_t)>& body,
                                   const std::function<bool()>& stop);

  struct State;

 private:
  std::size_t workers_;
  std::shared_ptr<State> state_;
};

// f(item) -> std::optional<R> for every item on the pool; the values in input order, the empty
// results left out.
template <class T, class F>
auto ordered_filter_map(ThreadPool& pool, const std::vector<T>& items, F&& f) {
  using R = typename std::invoke_result_t<F&, const T&>::value_type;
  std::vector<std::optional<R>> slots(items.size());
  pool.for_each_index(items.size(), [&](std::size_t i) { slots[i] = f(items[i]); });
  std::vector<R> out;
  out.reserve(items.size());
  for (auto& slot : slots) {
    if (slot) out.push_back(std::move(*slot));
  }
  return out;
}

}  // namespace yelto::extract
