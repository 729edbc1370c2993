// A fixed set of named threads taking jobs from one queue, in the order they were queued.
//
// Dropping the pool ends the queue: the threads finish the queued jobs and end. The pool waits for
// them, unless the drop happens on one of its own threads (a job released the last handle of
// what owns the pool): a thread cannot wait for itself, so the threads are then left to end on
// their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "morvane-common/channel.h"
#include "morvane-common/result.h"
#include "morvane-common/thread.h"

namespace morvane::indexer {

class ThreadPool {
 public:
  using Job = std::function<void()>;

  // Threads named name_of(0), name_of(1), ...; the OS's refusal of the first thread it refuses.
  static common::Result<std::unique_ptr<ThreadPool>, common::SpawnError> create(
      std::size_t num_threads, const std::function<std::string(std::size_t)>& name_of);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a job; a job that ends by an exception ends its thread (reported as every thread
  // failure is) and the pool goes on with one thread fewer.
  void execute(Job job);

 private:
  ThreadPool() = default;
  common::Sender<Job> sender_;
  std::vector<common::JoinHandle> threads_;
  // Marks the pool's own threads (each thread holds a copy).
  std::shared_ptr<const int> identity_ = std::make_shared<const int>(0);
};

}  // namespace morvane::indexer
