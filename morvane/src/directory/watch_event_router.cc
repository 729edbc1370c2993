#include "morvane/src/directory/watch_event_router.h"

#include "morvane-common/log.h"
#include "morvane-common/thread.h"

namespace morvane::directory {

namespace {
constexpr char kTarget[] = "morvane::directory::watch_event_router";
constexpr char kPanicText[] = "One of the callback panicked.";
}  // namespace

WatchHandle WatchCallbackList::subscribe(WatchCallback callback) {
  auto cell = std::make_shared<WatchCallback>(std::move(callback));
  common::PoisonLock lock(mutex_);
  if (lock.poisoned()) common::fatal("watch callback list lock poisoned");
  router_.push_back(cell);
  return WatchHandle(std::move(cell));
}

std::size_t WatchCallbackList::entry_count() const {
  common::PoisonLock lock(mutex_);
  return router_.size();
}

BroadcastResult WatchCallbackList::broadcast() {
  std::vector<std::shared_ptr<WatchCallback>> live;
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
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  BroadcastResult result = promise->get_future();
  if (live.empty()) {
    promise->set_value(std::nullopt);
    return result;
  }
  // The promise is answered only when every callback returned; if a callback ends the thread,
  // the guard answers with the panic text.
  struct Answer {
    std::shared_ptr<std::promise<std::optional<std::string>>> promise;
    bool done = false;
    ~Answer() {
      if (!done) promise->set_value(std::string(kPanicText));
    }
  };
  auto spawned = common::try_spawn("watch-callbacks", [live = std::move(live), promise]() mutable {
    Answer answer{promise};
    for (auto& cb : live) (*cb)();
    live.clear();
    answer.done = true;
    promise->set_value(std::nullopt);
  });
  if (!spawned.ok()) {
    KEL_LOG_ERROR(kTarget, "Failed to spawn thread to call watch callbacks. Cause: {}",
                  spawned.error());
    // The unstarted work (and its answer guard) is gone; answer as a broken sender would.
    promise->set_value(std::string(kPanicText));
    return result;
  }
  spawned->detach();
  return result;
}

}  // namespace morvane::directory
