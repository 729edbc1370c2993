#include "morvane-common/bounded_call.h"

#include <condition_variable>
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
  auto ended = std::make_shared<bool>(false);  // guarded by c.mu
  auto started = try_spawn("kel-bounded-call", [key, body = std::move(body), entered = bound.entered, ended]() mutable {
    if (entered) entered(key);
    body();
    // What the call held goes before it is said to have ended.
    body = nullptr;
    entered = nullptr;
    Calls& c = calls();
    {
      std::lock_guard lock(c.mu);
      c.under_way.erase(key);
      *ended = true;
    }
    c.changed.notify_all();
  });
  std::unique_lock lock(c.mu);
  if (!started.ok()) {
    c.under_way.erase(key);
    c.changed.notify_all();
    return false;
  }
  started->detach();
  if (c.changed.wait_until(lock, deadline, [&] { return *ended; })) return true;
  c.under_way[key] = true;
  return false;
}

}  // namespace detail

void wait_for_bounded_calls() {
  Calls& c = calls();
  std::unique_lock lock(c.mu);
  c.changed.wait(lock, [&] { return c.under_way.empty(); });
}

}  // namespace morvane::common
