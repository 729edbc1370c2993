// Registered watch callbacks, held weakly: a registration lasts as long as its WatchHandle.
//
// broadcast() calls every live callback once, in registration order, on a new thread named
// "watch-callbacks", and returns a future that completes when all have returned. A callback that
// ends its thread with a fatal error stops the broadcast; the future then holds the error text
// "One of the callback panicked.". No callback runs under the list's lock.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morvane-common/sync.h"
#include "morvane-common/thread_annotations.h"

namespace morvane::directory {

using WatchCallback = std::function<void()>;

// The only strong reference to a registered callback; dropping it ends the registration.
class WatchHandle {
 public:
  WatchHandle() = default;
  explicit WatchHandle(std::shared_ptr<WatchCallback> cb) : cb_(std::move(cb)) {}

 private:
  std::shared_ptr<WatchCallback> cb_;
};

// The result of a broadcast: empty on success, else the error text.
using BroadcastResult = std::future<std::optional<std::string>>;

class WatchCallbackList {
 public:
  WatchHandle subscribe(WatchCallback callback);
  BroadcastResult broadcast();
  // Entries in the list, dead ones included until the next broadcast prunes them.
  std::size_t entry_count() const;

 private:
  // A holder that failed while holding it leaves the list poisoned: a fatal error afterwards.
  mutable common::PoisonMutex mutex_;
  std::vector<std::weak_ptr<WatchCallback>> router_ GUARDED_BY(mutex_);
};

}  // namespace morvane::directory
