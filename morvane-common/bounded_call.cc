#include "morvane-common/bounded_call.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>

#include "morvane-common/thread.h"

namespace morvane::common {

namespace {

struct Calls {
  std::mutex mu;
  std::condition_variable changed;
  // The keys of the calls under way, each with whether its caller gave it up.
  std::map<std::string, bool, std::less<>> under_way;
};

// Never destroyed: a stuck thread may still end after the program's statics are gone.
Calls& calls() {
  static Calls* c = new Calls;
  return *c;
}

}  // namespace

namespace detail {

bool run_bounded(const std::string& key, const CallBound& bound, std::function<void()> body) {
  Calls& c = calls();
  const auto deadline = std::chrono::steady_clock::now() + bound.limit;
  {
    std::unique_lock lock(c.mu);
    for (;;) {
      const auto earlier = c.under_way.find(key);
      if (earlier == c.under_way.end()) break;
      if (earlier->second) return false;
      if (c.changed.wait_until(lock, deadline) == std::cv_status::timeout && c.under_way.contains(key)) return false;
    }
    c.under_way.emplace(key, false);
  }
  // How the call ended, guarded by c.mu: the caller reads it only when it did not give the call up.
  struct Ended {
    bool done = false;
    std::exception_ptr failure;
  };
  auto ended = std::make_shared<Ended>();
  auto started = try_spawn("kel-bounded-call", [key, body = std::move(body), entered = bound.entered, ended]() mutable {
    // A call that throws has ended too: its key is let go like any other's, and the error is its
    // caller's, as it would have been had the call run on the caller's thread.
    std::exception_ptr failure;
    try {
      if (entered) entered(key);
      body();
    } catch (...) {
      failure = std::current_exception();
    }
    // What the call held goes before it is said to have ended.
    body = nullptr;
    entered = nullptr;
    Calls& c = calls();
    bool given_up = false;
    {
      std::lock_guard lock(c.mu);
      const auto own = c.under_way.find(key);
      given_up = own->second;
      c.under_way.erase(own);
      ended->done = true;
      if (!given_up) ended->failure = failure;
    }
    c.changed.notify_all();
    // No one waits for it any more: it ends this thread alone, which tells of it (thread.h).
    if (given_up && failure) std::rethrow_exception(failure);
  });
  std::unique_lock lock(c.mu);
  if (!started.ok()) {
    c.under_way.erase(key);
    c.changed.notify_all();
    return false;
  }
  started->detach();
  if (c.changed.wait_until(lock, deadline, [&] { return ended->done; })) {
    const std::exception_ptr failure = ended->failure;
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
    return true;
  }
  c.under_way[key] = true;
  // Whoever waits behind this call hears now that its key is stuck, not at the end of its own limit.
  c.changed.notify_all();
  return false;
}

}  // namespace detail

void wait_for_bounded_calls() {
  Calls& c = calls();
  std::unique_lock lock(c.mu);
  c.changed.wait(lock, [&] { return c.under_way.empty(); });
}

}  // namespace morvane::common
