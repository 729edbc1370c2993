#include "morvane/src/core/executor.h"

#include <exception>

namespace morvane::core {

namespace {
constexpr char kLogTarget[] = "morvane::core::executor";
}

const Executor& Executor::calling_thread() {
  static const Executor* executor = new Executor();
  return *executor;
}

Result<std::unique_ptr<Executor>, EngineError> Executor::pool(size_t num_threads, const std::string& name_prefix) {
  std::unique_ptr<Executor> executor(new Executor());
  executor->pool_ = std::make_unique<Pool>();
  auto channel = common::channel<std::function<void()>>();
  executor->pool_->jobs = std::move(channel.first);
  common::Receiver<std::function<void()>> rx = std::move(channel.second);
  for (size_t i = 0; i < num_threads; ++i) {
    auto worker = common::try_spawn(common::format("{}{}", name_prefix, i), [rx]() mutable {
      for (;;) {
        auto job = rx.recv();
        if (!job.ok()) return;  // the pool is gone
        // A job hands a fatal error of its task to its map's caller; anything else that escapes
        // it ends only that job (its slot stays empty, which fails its map), never the worker:
        // a pool without workers would leave every later map with jobs that never run.
        try {
          (*job)();
        } catch (const std::exception& e) {
          KEL_LOG_ERROR(kLogTarget, "A task ended by an exception: {}", e.what());
        } catch (...) {
          KEL_LOG_ERROR(kLogTarget, "A task ended by an exception of unknown type.");
        }
      }
    });
    if (!worker.ok()) return common::err(EngineError::system_error(worker.error().message()));
    executor->pool_->workers.push_back(std::move(worker).value());
  }
  return executor;
}

Executor::~Executor() {
  if (pool_ == nullptr) return;
  pool_->jobs.reset();
  for (common::JoinHandle& w : pool_->workers) (void)w.join();
}

void Executor::submit(std::function<void()> job) const {
  // Workers hold the receiving side for the pool's whole life; only a pool without workers
  // refuses, and the job handed back is dropped here.
  if (!pool_->jobs.send(std::move(job)).ok()) KEL_LOG_ERROR(kLogTarget, "No worker left to run a task.");
}

}  // namespace morvane::core
