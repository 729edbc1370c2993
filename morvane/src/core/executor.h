// Executor: runs the per-item tasks of a search (one item per segment) or of a warming, either one
// after another on the calling thread or on the worker threads of a pool. Results come back in
// item order whatever the order in which tasks finish.
//
// Every search of the program uses the calling-thread executor; pools serve the warming of new
// searchers when warmers are registered.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvane-common/channel.h"
#include "morvane-common/fatal.h"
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

  // Test seam: runs on a worker each time one of its jobs has finished, while the job still holds
  // its share of the map's state (the caller may already have returned). Set before any map.
  void set_job_finished_hook_for_testing(std::function<void()> hook) { job_finished_hook_ = std::move(hook); }

  // task(i) for i in 0 .. num_items - 1; the results in item order or the first error.
  // Calling thread: items in order, the first error stops the map (later items do not run).
  // Pool: every task runs, and the map returns only once every one of them has finished; the
  // first error to arrive is returned. A task that ends by an exception other than a fatal error,
  // or that never ran (no worker left to take it), leaves its slot empty and the map fails with
  // InternalError "One of the mapped execution failed."; the worker lives on and serves the next
  // task. A fatal error of a task is raised again on the calling thread once every task has
  // finished, as it would be had the task run there. `task` is called from several threads at
  // once. A task must not map on the pool that runs it (it would wait for a worker it holds).
  template <class R, class Task>
  Result<std::vector<R>, EngineError> map(const Task& task, size_t num_items) const;

 private:
  struct Pool {
    common::Sender<std::function<void()>> jobs;
    std::vector<common::JoinHandle> workers;
  };

  // The jobs of one map not yet finished, and the first fatal error one of them ended by. Shared
  // by the map's caller and each of its jobs: the caller may see the count reach zero and return
  // while the job that brought it there is still inside done().
  class Scope {
   public:
    explicit Scope(std::function<void()> job_finished_hook) : job_finished_hook_(std::move(job_finished_hook)) {}
    void add() {
      std::lock_guard l(mu_);
      ++unfinished_;
    }
    void done() {
      std::lock_guard l(mu_);
      if (--unfinished_ == 0) all_done_.notify_all();
    }
    void keep_fatal(std::exception_ptr e) {
      std::lock_guard l(mu_);
      if (!fatal_) fatal_ = std::move(e);
    }
    // Returns once every job has finished; then raises the first fatal error of one of them. The
    // error leaves the scope before it is raised: a job may still be releasing its share of the
    // scope after the caller has caught the error, and it must not be the one to free it.
    void wait() {
      std::exception_ptr fatal;
      {
        std::unique_lock l(mu_);
        all_done_.wait(l, [&] { return unfinished_ == 0; });
        fatal = std::exchange(fatal_, nullptr);
      }
      if (fatal) std::rethrow_exception(std::move(fatal));
    }
    void job_finished() const {
      if (job_finished_hook_) job_finished_hook_();
    }

   private:
    std::mutex mu_;
    std::condition_variable all_done_;
    size_t unfinished_ = 0;
    std::exception_ptr fatal_;
    const std::function<void()> job_finished_hook_;
  };

  // What one job of a map holds; the job is unfinished for as long as its ticket lives. The ticket
  // goes with the job, whether the job ran to its end, ended by an exception, or was dropped
  // without running. Its sending side goes first, so that once every job has finished only the
  // caller's is left.
  template <class Message>
  struct Ticket {
    Ticket(std::shared_ptr<Scope> s, common::Sender<Message> r) : scope(std::move(s)), results(std::move(r)) {
      scope->add();
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      results.reset();
      scope->done();
      scope->job_finished();
    }
    std::shared_ptr<Scope> scope;
    common::Sender<Message> results;
  };

  Executor() = default;
  // Queues the job for the workers. With no worker left to take it, the job is dropped without
  // running (which finishes it).
  void submit(std::function<void()> job) const;

  std::unique_ptr<Pool> pool_;
  std::function<void()> job_finished_hook_;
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
  const auto scope = std::make_shared<Scope>(job_finished_hook_);
  const auto job = [&](size_t i) {
    return [&task, i, ticket = std::make_shared<Ticket<Message>>(scope, tx)] {
      std::optional<Result<R, EngineError>> result;
      try {
        result.emplace(task(i));
      } catch (const common::FatalError&) {
        ticket->scope->keep_fatal(std::current_exception());
        return;
      }
      auto sent = ticket->results.send(Message(i, std::move(*result)));
      if (!sent.ok()) {
        KEL_LOG_ERROR("morvane::core::executor",
                      "Failed to send search task. It probably means all search threads have panicked. "
                      "SendError {{ item: {} }}",
                      i);
      }
    };
  };
  try {
    for (size_t i = 0; i < num_items; ++i) submit(job(i));
  } catch (...) {
    // Out of memory while queueing: the jobs already queued use `task`, which must outlive them.
    scope->wait();
    throw;
  }
  scope->wait();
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
