#include "morvane/src/directory/watch_event_router.h"

#include <algorithm>

#include "morvane-common/log.h"
#include "morvane-common/thread.h"

namespace morvane::directory {

namespace {
constexpr char kTarget[] = "morvane::directory::watch_event_router";
constexpr char kPanicText[] = "One of the callback panicked.";
}  // namespace

void WatchRegistration::call() {
  const std::thread::id self = std::this_thread::get_id();
  {
    common::MutexLock lock(mutex_);
    if (ended_) return;
    calling_threads_.push_back(self);
  }
  // Runs also when the callback ends its thread by a fatal error.
  struct Finish {
    WatchRegistration& r;
    std::thread::id self;
    ~Finish() {
      WatchCallback released;
      {
        common::MutexLock lock(r.mutex_);
        r.calling_threads_.erase(std::find(r.calling_threads_.begin(), r.calling_threads_.end(), self));
        if (r.ended_ && r.calling_threads_.empty()) released = std::move(r.callback_);
      }
      r.calls_done_.notify_all();
    }
  } finish{*this, self};
  callback_();
}

void WatchRegistration::end() {
  const std::thread::id self = std::this_thread::get_id();
  // Released after the lock: what the callback holds may take its time to go.
  WatchCallback released;
  common::MutexLock lock(mutex_);
  ended_ = true;
  const auto others_calling = [&]() REQUIRES(mutex_) {
    return std::any_of(calling_threads_.begin(), calling_threads_.end(), [&](std::thread::id t) { return t != self; });
  };
  while (others_calling()) calls_done_.wait(mutex_);
  if (calling_threads_.empty()) released = std::move(callback_);
}

WatchHandle& WatchHandle::operator=(WatchHandle&& other) noexcept {
  if (this != &other) {
    if (registration_) registration_->end();
    registration_ = std::move(other.registration_);
  }
  return *this;
}

WatchHandle::~WatchHandle() {
  if (registration_) registration_->end();
}

WatchHandle WatchCallbackList::subscribe(WatchCallback callback) {
  auto cell = std::make_shared<WatchRegistration>(std::move(callback));
  common::PoisonLock lock(mutex_);
  if (lock.poisoned()) common::fatal("watch callback list lock poisoned");
  router_.push_back(cell);
  return WatchHandle(std::move(cell));
}

std::size_t WatchCallbackList::entry_count() const {
  common::PoisonLock lock(mutex_);
  return router_.size();
}

BroadcastResult WatchCallbackList::broadcast(BroadcastDone done) {
  std::vector<std::shared_ptr<WatchRegistration>> live;
  {
    common::PoisonLock lock(mutex_);
    if (lock.poisoned()) common::fatal("watch callback list lock poisoned");
    for (std::size_t i = 0; i < router_.size();) {
      if (auto cb = router_[i].lock()) {
        live.push_back(std::move(cb));
        ++i;
      } else {
        router_[i] = std::move(router_.back());
        router_.pop_back();
      }
    }
  }
  // The future's promise and the caller's `done`, told together.
  struct Reply {
    std::promise<std::optional<std::string>> promise;
    BroadcastDone done;
    void operator()(std::optional<std::string> answer) {
      promise.set_value(answer);
      if (done) done(answer);
    }
  };
  auto reply = std::make_shared<Reply>();
  reply->done = std::move(done);
  BroadcastResult result = reply->promise.get_future();
  if (live.empty()) {
    (*reply)(std::nullopt);
    return result;
  }
  // The reply is given only when every callback returned; if a callback ends the thread, the
  // guard answers with the panic text.
  struct Answer {
    std::shared_ptr<Reply> reply;
    bool answered = false;
    ~Answer() {
      if (!answered) (*reply)(std::string(kPanicText));
    }
  };
  auto spawned = common::try_spawn("watch-callbacks", [live = std::move(live), reply]() mutable {
    Answer answer{reply};
    for (auto& registration : live) registration->call();
    live.clear();
    answer.answered = true;
    (*reply)(std::nullopt);
  });
  if (!spawned.ok()) {
    KEL_LOG_ERROR(kTarget, "Failed to spawn thread to call watch callbacks. Cause: {}",
                  spawned.error());
    // The unstarted work (and its answer guard) is gone; answer as a broken sender would.
    (*reply)(std::string(kPanicText));
    return result;
  }
  spawned->detach();
  return result;
}

}  // namespace morvane::directory
