// kel:facade
// A call that may never come back, run where it can be given up. A file-system call on a network
// share that stopped answering (a hard-mounted server gone) blocks in the kernel for as long as the
// server stays away, and nothing in the calling thread can end it. Such a call runs on a thread of
// its own while its caller waits at most a limit; a call that has not ended by then is given up:
// the caller goes on with no answer, the thread is left to end when its call does, and it owns
// everything the call touches (capture by value, never a reference into the caller's stack).
//
// Calls are known by a key (the path they look at). While a call given up is still stuck, a new
// call of its key starts no thread and has no answer at once: a file that holds one thread is not
// given a second one, however often it is asked for. A call that finds an earlier call of its key
// under way, not yet given up, waits for it to end (within its own limit) and then runs.
//
// A call that throws (a fatal error) has ended: its key is let go, and the exception reaches the
// caller that still waits, as if the call had run on its own thread; one given up before it threw
// ends its thread alone, which tells of it (thread.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace morvane::common {

// How long a call on a file may block before it is given up: long enough for a slow share that
// still answers, short of holding a thread for good.
inline constexpr std::chrono::milliseconds kStallLimit{std::chrono::seconds(60)};

struct CallBound {
  std::chrono::milliseconds limit = kStallLimit;
  // Called on the call's own thread before the call, with its key (tests: a step that blocks until
  // the test lets it go, and counts the threads started).
  std::function<void(const std::string& key)> entered;
};

namespace detail {
// Runs `body` on a thread of its own; true when it ended within the bound's limit. What `body` (or
// the bound's `entered`) threw, within the limit, is thrown again here.
bool run_bounded(const std::string& key, const CallBound& bound, std::function<void()> body);
}  // namespace detail

// `call()` on a thread of its own: its answer, or none when it was given up (still running at the
// limit), when its key's earlier call is stuck, or when no thread could be started. What `call`
// throws before the limit is thrown to the caller.
template <class F>
std::optional<std::invoke_result_t<F&>> bounded_call(const std::string& key, const CallBound& bound, F call) {
  using T = std::invoke_result_t<F&>;
  auto answer = std::make_shared<std::optional<T>>();
  if (!detail::run_bounded(key, bound, [answer, call = std::move(call)]() mutable { answer->emplace(call()); }))
    return std::nullopt;
  return std::move(*answer);
}

// Tests: waits until every call started has ended and let go of what it held.
void wait_for_bounded_calls();

}  // namespace morvane::common
