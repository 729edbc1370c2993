// Executor: runs the per-item tasks of a search (one item per segment) or of a warming, either one
// after another on the calling thread or on the worker threads of a pool. Results come back in
// item order whatever the order in which tasks finish.
//
// Every search of the program uses the calling-thread executor; pools serve the warming of new
// searchers when warmers are registered.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvane-common/channel.h"
#include "morvane-common/fmt.h"
#include "morvane-common/log.h"
#include "morvane-common/result.h"
#include "morvane-common/thread.h"
#include "morvane/src/error/engine_error.h"

namespace morvane::core {

template <class T, class E>
using Result = common::Result<T, E>;

class Executor {
 public:
  // The executor without threads (shared; it has no state).
  static const Executor& calling_thread();
  // A pool of `num_threads` workers named prefix + index ("morvane-warm-0", ...). A thread that
  // cannot be started is a SystemError with the system's text.
  static Result<std::unique_ptr<Executor>, EngineError> pool(size_t num_threads, const std::string& name_prefix);

  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // A pool waits for its workers to finish the jobs already handed to them.
  ~Executor();

  bool is_pool() const { return pool_ != nullptr; }

  // task(i) for i in 0 .. num_items - 1; the results in item order or the first error.
  // Calling thread: items in order, the first error stops the map (later items do not run).
  // Pool: every task runs; the first error to arrive is returned; a task that ends by a fatal
  // error leaves its slot empty and the map fails with InternalError
  // "One of the mapped execution failed.". `task` is called from several threads at once.
  template <class R, class Task>
  Result<std::vector<R>, EngineError> map(const Task& task, size_t num_items) const;

 private:
  struct Pool {
    common::Sender<std::function<void()>> jobs;
    std::vector<common::JoinHandle> workers;
  };
  // Counts the jobs of one map still running; wait() returns when all have finished.
  class Scope {
   public:
    void add() {
      std::lock_guard l(mu_);
      ++running_;
    }
    void done() {
      {
        std::lock_guard l(mu_);
        --running_;
      }
      cv_.notify_all();
    }
    void wait() {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return running_ == 0; });
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t running_ = 0;
  };

  Executor() = default;
  // False when no worker is left to take the job (it is then dropped without running).
  bool submit(std::function<void()> job) const;

  std::unique_ptr<Pool> pool_;
};

template <class R, class Task>
Result<std::vector<R>, EngineError> Executor::map(const Task& task, size_t num_items) const {
  std::vector<R> results;
  if (pool_ == nullptr) {
    results.reserve(num_items);
    for (size_t i = 0; i < num_items; ++i) results.push_back(KEL_TRY(task(i)));
    return results;
  }
  using Message = std::pair<size_t, Result<R, EngineError>>;
  // Named variables, not a structured binding: lambdas capture the sending side.
  auto channel = common::channel<Message>();
  common::Sender<Message> tx = std::move(channel.first);
  common::Receiver<Message> rx = std::move(channel.second);
  Scope scope;
  for (size_t i = 0; i < num_items; ++i) {
    scope.add();
    const bool taken = submit([&task, &scope, i, tx]() mutable {
      // Runs at the end of the job, also when the task ends by a fatal error.
      struct Done {
        Scope* scope;
        ~Done() { scope->done(); }
      } done{&scope};
      auto sent = tx.send(Message(i, task(i)));
      if (!sent.ok()) {
        KEL_LOG_ERROR("morvane::core::executor",
                      "Failed to send search task. It probably means all search threads have panicked. "
                      "SendError {{ item: {} }}",
                      i);
      }
      tx.reset();
    });
    if (!taken) scope.done();
  }
  scope.wait();
  tx.reset();
  std::vector<std::optional<R>> slots(num_items);
  for (;;) {
    auto message = rx.recv();
    if (!message.ok()) break;
    auto& [i, result] = *message;
    if (!result.ok()) return common::err(std::move(result).error());
    slots[i] = std::move(result).value();
  }
  results.reserve(num_items);
  for (auto& slot : slots) {
    if (!slot) return common::err(EngineError::internal_error("One of the mapped execution failed."));
    results.push_back(std::move(*slot));
  }
  return results;
}

}  // namespace morvane::core
