#include "yelto-extract/src/lib/thread_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "morvane-common/fmt.h"
#include "morvane-common/thread.h"

namespace yelto::extract {

namespace {

struct Batch {
  std::size_t n = 0;         // indices to hand out; lowered to `next` when `stop` answers true
  const std::function<bool()>* stop = nullptr;
  std::size_t next = 0;      // next index to hand out (under the pool lock)
  std::size_t finished = 0;  // indices that have run (under the pool lock)
  const std::function<void(std::size_t)>* body = nullptr;
  std::exception_ptr failure;
  std::condition_variable done;
};

}  // namespace

struct ThreadPool::State {
  std::mutex mu;
  std::condition_variable work;
  std::deque<Batch*> batches;  // batches with indices not yet handed out, oldest first
  bool stopping = false;
  std::vector<morvane::common::JoinHandle> threads;

  void run_worker() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      work.wait(lock, [&] { return stopping || !batches.empty(); });
      if (batches.empty()) return;  // stopping and nothing left
      Batch* batch = batches.front();
      if (batch->stop != nullptr && (*batch->stop)()) {
        // Nothing more of this batch: it ends when the indices already handed out have run.
        batch->n = batch->next;
        batches.pop_front();
        if (batch->finished == batch->n) batch->done.notify_all();
        continue;
      }
      const std::size_t i = batch->next++;
      if (batch->next == batch->n) batches.pop_front();
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*batch->body)(i);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure && !batch->failure) batch->failure = failure;
      if (++batch->finished == batch->n) batch->done.notify_all();
    }
  }
};

ThreadPool::ThreadPool(std::size_t threads) : state_(std::make_shared<State>()) {
  if (threads == 0) threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  workers_ = threads;
  for (std::size_t i = 0; i < threads; ++i) {
    state_->threads.push_back(morvane::common::spawn(
        morvane::common::format("extract-pool-{}", i), [state = state_] { state->run_worker(); }));
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
  }
  state_->work.notify_all();
  for (auto& t : state_->threads) t.join();
}

void ThreadPool::for_each_index(std::size_t n, const std::function<void(std::size_t)>& body) {
  for_each_index_until(n, body, {});
}

std::size_t ThreadPool::for_each_index_until(std::size_t n, const std::function<void(std::size_t)>& body,
                                             const std::function<bool()>& stop) {
  if (n == 0) return 0;
  Batch batch;
  batch.n = n;
  batch.body = &body;
  if (stop) batch.stop = &stop;
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->batches.push_back(&batch);
  state_->work.notify_all();
  batch.done.wait(lock, [&] { return batch.finished == batch.n; });
  lock.unlock();
  if (batch.failure) std::rethrow_exception(batch.failure);
  return batch.n;
}

}  // namespace yelto::extract
