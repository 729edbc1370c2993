/*
 * Runs queued jobs on threads that each loop on a shared channel until it closes, which the
 * destructor brings about by dropping the sender.
 */
#include "morvane/src/indexer/thread_pool.h"

namespace morvane::indexer {

namespace {
// The pool the calling thread belongs to (compared by identity only).
thread_local const int* current_pool = nullptr;
}  // namespace

common::Result<std::unique_ptr<ThreadPool>, common::SpawnError> ThreadPool::create(
    std::size_t num_threads, const std::function<std::string(std::size_t)>& name_of) {
  std::unique_ptr<ThreadPool> pool(new ThreadPool());
  auto [tx, rx] = common::channel<Job>();
  pool->sender_ = std::move(tx);
  for (std::size_t i = 0; i < num_threads; ++i) {
    // Each thread shares ownership of the identity, so its address cannot be reused by another
    // pool while the thread runs.
    auto handle = common::try_spawn(name_of(i), [rx = rx, identity = pool->identity_]() mutable {
      current_pool = identity.get();
      while (true) {
        auto job = rx.recv();
        if (!job.ok()) return;
        (*job)();
      }
    });
    // Returning destroys the partly built pool, whose destructor ends the threads already started.
    if (!handle.ok()) return common::err(handle.error());
    pool->threads_.push_back(std::move(handle).value());
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  // Must precede the joins, or idle threads would wait in recv() forever.
  sender_.reset();
  const bool on_own_thread = current_pool == identity_.get();
  for (common::JoinHandle& t : threads_) {
    if (on_own_thread) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void ThreadPool::execute(Job job) { (void)sender_.send(std::move(job)); }

}  // namespace morvane::indexer
