// Registered watch callbacks, held weakly: a registration lasts as long as its WatchHandle.
//
// broadcast() calls every live callback once, in registration order, on a new thread named
// "watch-callbacks", and returns a future that completes when all have returned. A callback that
// ends its thread with a fatal error stops the broadcast; the future then holds the error text
// "One of the callback panicked.". No callback runs under the list's lock. A `done` function
// given to broadcast() is told the same answer once the future has it, on the thread that gave it
// (the caller's, when there was no callback to call or no thread could be started).
//
// Ending a registration is final: once the handle is dropped no call of its callback starts, a
// broadcast already under way skips it, and the drop itself waits for calls already running on
// other threads (a callback reloads its owner's state: after the drop that owner may be closing
// or deleting what the callback would read). A drop from inside the callback does not wait for
// itself. The callback, and what it holds, is released by the drop or, from inside it, when its
// call returns.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morvane-common/sync.h"
#include "morvane-common/thread_annotations.h"

namespace morvane::directory {

using WatchCallback = std::function<void()>;

// One registered callback and the calls of it in progress.
class WatchRegistration {
 public:
  explicit WatchRegistration(WatchCallback callback) : callback_(std::move(callback)) {}

  // Calls the callback unless the registration has ended.
  void call();
  // Ends the registration: waits for calls running on other threads, then releases the callback.
  void end();

 private:
  common::AnnotatedMutex mutex_;
  common::CondVar calls_done_;
  bool ended_ GUARDED_BY(mutex_) = false;
  // One entry per call in progress (broadcasts of a directory may overlap).
  std::vector<std::thread::id> calling_threads_ GUARDED_BY(mutex_);
  // Empty once released. Called without the lock: while a call runs it is neither moved nor
  // destroyed.
  WatchCallback callback_;
};

// The only strong reference to a registered callback; dropping it ends the registration.
class WatchHandle {
 public:
  WatchHandle() = default;
  explicit WatchHandle(std::shared_ptr<WatchRegistration> registration) : registration_(std::move(registration)) {}
  WatchHandle(WatchHandle&&) noexcept = default;
  WatchHandle& operator=(WatchHandle&& other) noexcept;
  WatchHandle(const WatchHandle&) = delete;
  WatchHandle& operator=(const WatchHandle&) = delete;
  ~WatchHandle();

 private:
  std::shared_ptr<WatchRegistration> registration_;
};

// The result of a broadcast: empty on success, else the error text.
using BroadcastResult = std::future<std::optional<std::string>>;
using BroadcastDone = std::function<void(const std::optional<std::string>&)>;

class WatchCallbackList {
 public:
  WatchHandle subscribe(WatchCallback callback);
  BroadcastResult broadcast(BroadcastDone done = {});
  // Entries in the list, dead ones included until the next broadcast prunes them.
  std::size_t entry_count() const;

 private:
  // A holder that failed while holding it leaves the list poisoned: a fatal error afterwards.
  mutable common::PoisonMutex mutex_;
  std::vector<std::weak_ptr<WatchRegistration>> router_ GUARDED_BY(mutex_);
};

}  // namespace morvane::directory
