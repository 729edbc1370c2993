#include "yelto-app/src/main/platform/request_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "morvane-common/log.h"
#include "morvane-common/thread.h"
#include "yelto-app/src/main/platform/guard.h"

namespace yelto::platform {

namespace {
constexpr const char* kLog = "yelto_app::platform::request_pool";
}  // namespace

struct RequestPool::State {
  struct Request {
    std::string lane;
    std::function<void()> task;
    std::function<bool()> dropped;
    std::uint64_t number = 0;

    bool given_up() const { return dropped && dropped(); }
  };
  const std::size_t threads, per_lane;
  const std::string name;
  std::mutex mu;
  std::condition_variable ready;
  // Guarded by mu.
  std::deque<Request> queue;
  std::map<std::string, std::size_t> busy;    // threads per lane, lanes in use only
  std::map<std::string, std::size_t> queued;  // requests waiting per lane, lanes with some only
  std::size_t started = 0, idle = 0, running = 0;
  std::uint64_t submitted = 0;
  bool stopping = false;

  State(std::size_t t, std::size_t p, std::string n) : threads(t), per_lane(p), name(std::move(n)) {}

  // Takes `it` out of the queue; the request after it is next.
  std::deque<Request>::iterator take(std::deque<Request>::iterator it, Request& out) {
    if (auto q = queued.find(it->lane); --q->second == 0) queued.erase(q);
    out = std::move(*it);
    return queue.erase(it);
  }

  // Takes every request given up out of the queue into `out`, whose owner destroys them once the
  // lock is let go (what a task holds goes with it, on no lock of the pool's).
  void drop_given_up(std::vector<Request>& out) {
    for (auto it = queue.begin(); it != queue.end();) {
      if (it->given_up()) {
        it = take(it, out.emplace_back());
      } else {
        ++it;
      }
    }
  }

  // The first queued request that may run now: its lane holds no thread, or fewer than its share
  // and taking one more still leaves a thread free for the other lanes (one not started yet of
  // those kept counts as free); end() when none.
  std::deque<Request>::iterator next() {
    const bool one_stays_free = std::max(started, threads) - running >= 2;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      auto b = busy.find(it->lane);
      if (b == busy.end() || (b->second < per_lane && one_stays_free)) return it;
    }
    return queue.end();
  }

  // Whether a thread is to be started: a queued request may run and no thread is idle, and the pool
  // has fewer than it keeps, or every thread runs a request (the lanes that hold them may hang: the
  // request is then of a lane that holds none), below the bound. Asked as a request is queued and
  // as a thread takes one (the idle thread a request was queued for may take another first).
  bool wants_thread() {
    if (idle != 0 || stopping || next() == queue.end()) return false;
    if (started < threads) return true;
    return running == started && started < std::max(threads, kMostThreads);
  }

  // Starts a thread when one is wanted, with `lock` (on mu) let go meanwhile; false when one was
  // wanted and could not be started.
  static bool grow(const std::shared_ptr<State>& self, std::unique_lock<std::mutex>& lock) {
    if (!self->wants_thread()) return true;
    ++self->started;
    lock.unlock();
    auto t = morvane::common::try_spawn(self->name, [self] { State::serve(self); });
    lock.lock();
    if (t.ok()) {
      t->detach();
      return true;
    }
    --self->started;
    return false;
  }

  static void serve(const std::shared_ptr<State>& self) {
    std::unique_lock lock(self->mu);
    for (;;) {
      // A thread beyond those kept ends once nothing it could run waits.
      if (self->started > self->threads && self->next() == self->queue.end()) {
        --self->started;
        return;
      }
      ++self->idle;
      self->ready.wait(lock, [&] { return self->stopping || self->next() != self->queue.end(); });
      --self->idle;
      if (self->stopping) return;
      Request request;
      self->take(self->next(), request);
      if (request.given_up()) {
        // Its sender has moved on: it goes unrun, and what it holds goes off the lock.
        lock.unlock();
        request = Request{};
        lock.lock();
        continue;
      }
      ++self->busy[request.lane];
      ++self->running;
      // Every thread may now be held: a request still queued that could run gets one of its own.
      if (!grow(self, lock)) KEL_LOG_WARN(kLog, "no thread more could be started for the local-file requests");
      lock.unlock();
      run_guarded([&] { request.task(); });
      request.task = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
      --self->running;
      if (--self->busy[request.lane] == 0) self->busy.erase(request.lane);
      // A lane that had no thread to spare may have one now.
      self->ready.notify_all();
    }
  }
};

RequestPool::RequestPool(std::size_t threads, std::size_t per_lane, std::string name)
    : state_(std::make_shared<State>(threads == 0 ? 1 : threads, per_lane == 0 ? 1 : per_lane, std::move(name))) {}

RequestPool::~RequestPool() {
  std::deque<State::Request> unrun;  // destroyed once the lock is let go
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    unrun.swap(state_->queue);
    state_->queued.clear();
  }
  state_->ready.notify_all();
}

bool RequestPool::submit(std::string lane, std::function<void()> task, std::function<bool()> dropped) {
  State& s = *state_;
  std::vector<State::Request> given_up;  // destroyed once the lock is let go
  std::unique_lock lock(s.mu);
  const auto lane_full = [&] {
    auto q = s.queued.find(lane);
    return s.queue.size() >= kMostQueued || (q != s.queued.end() && q->second >= kMostQueuedPerLane);
  };
  // Requests given up go as soon as one more comes (they may wait behind a lane that hangs), and
  // make room before this one could be refused.
  s.drop_given_up(given_up);
  if (lane_full()) return false;
  const std::uint64_t number = ++s.submitted;
  ++s.queued[lane];
  s.queue.push_back(State::Request{std::move(lane), std::move(task), std::move(dropped), number});
  if (!State::grow(state_, lock) && s.started == 0) {
    // Not a single thread to run it: refused rather than left in the queue for good.
    auto it = std::find_if(s.queue.begin(), s.queue.end(), [&](const State::Request& r) { return r.number == number; });
    s.take(it, given_up.emplace_back());
    return false;
  }
  s.ready.notify_all();
  return true;
}

}  // namespace yelto::platform
