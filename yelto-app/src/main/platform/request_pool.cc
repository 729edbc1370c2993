#include "yelto-app/src/main/platform/request_pool.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "morvane-common/thread.h"
#include "yelto-app/src/main/platform/guard.h"

namespace yelto::platform {

struct RequestPool::State {
  struct Request {
    std::string lane;
    std::function<void()> task;
    std::uint64_t number = 0;
  };
  const std::size_t threads, per_lane;
  std::mutex mu;
  std::condition_variable ready;
  // Guarded by mu.
  std::deque<Request> queue;
  std::map<std::string, std::size_t> busy;  // threads per lane, lanes in use only
  std::size_t started = 0, idle = 0;
  std::uint64_t submitted = 0;
  bool stopping = false;

  State(std::size_t t, std::size_t p) : threads(t), per_lane(p) {}

  // The first queued request whose lane has a thread to spare; end() when none.
  std::deque<Request>::iterator next() {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      auto b = busy.find(it->lane);
      if (b == busy.end() || b->second < per_lane) return it;
    }
    return queue.end();
  }

  static void serve(const std::shared_ptr<State>& self) {
    std::unique_lock lock(self->mu);
    for (;;) {
      ++self->idle;
      self->ready.wait(lock, [&] { return self->stopping || self->next() != self->queue.end(); });
      --self->idle;
      if (self->stopping) return;
      auto it = self->next();
      Request request = std::move(*it);
      self->queue.erase(it);
      ++self->busy[request.lane];
      lock.unlock();
      run_guarded([&] { request.task(); });
      request.task = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
      if (--self->busy[request.lane] == 0) self->busy.erase(request.lane);
      // A lane that had no thread to spare may have one now.
      self->ready.notify_all();
    }
  }
};

RequestPool::RequestPool(std::size_t threads, std::size_t per_lane)
    : state_(std::make_shared<State>(threads == 0 ? 1 : threads, per_lane == 0 ? 1 : per_lane)) {}

RequestPool::~RequestPool() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->ready.notify_all();
}

bool RequestPool::submit(std::string lane, std::function<void()> task) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  const std::uint64_t number = ++s.submitted;
  s.queue.push_back(State::Request{std::move(lane), std::move(task), number});
  // A thread more while none is idle and the bound allows it; started outside the lock.
  if (s.idle == 0 && s.started < s.threads) {
    ++s.started;
    lock.unlock();
    auto t = morvane::common::try_spawn("yelto-file", [self = state_] { State::serve(self); });
    lock.lock();
    if (t.ok()) {
      t->detach();
    } else {
      --s.started;
      if (s.started == 0) {
        std::erase_if(s.queue, [&](const State::Request& r) { return r.number == number; });
        return false;
      }
    }
  }
  s.ready.notify_all();
  return true;
}

}  // namespace yelto::platform
