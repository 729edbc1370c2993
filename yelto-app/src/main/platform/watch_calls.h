// The file-system calls the change notifier (watcher.cc) and the change handler (jobs/watch.h)
// make on the places of listed folders, where a share that stops answering cannot hold them. A
// call on such a share blocks in the kernel for as long as the server stays away, and nothing ends
// it; each call therefore runs on a prober thread while its caller waits at most a limit. A call
// not ended by then is given up: the caller goes on without an answer, and the place it was made
// for does not answer until that call ends. Meanwhile a call for that place, or for anything below
// it, is not made at all (it would only hold a second thread): it has no answer at once. So a place
// that stops answering costs its caller one wait, and holds one thread, however often it is asked.
//
// One prober thread serves the calls one after another; the one a given-up call holds is left to
// end with its call, and the next call starts a new one. A call owns everything it touches (capture
// by value, descriptors shared): it may end long after its caller, and its owner, have gone.
//
// Once a given-up call ends, its place answers again: `on_answer` is called then (on the ended
// call's thread, with no lock held; it must be safe to call at any time, also once this object is
// gone, so it holds only shared state), and take_answered() names the places that answered since
// it was last asked. Calls are made by one thread at a time.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace yelto::platform {

// How long a call on a listed place may take before the place is taken for one that does not
// answer: far above what a local disk or a share that answers takes for one folder, short enough
// that what waits behind it (the walks of other folders, the changes told after it) goes on soon.
inline constexpr std::chrono::milliseconds kPlaceAnswerLimit{2000};

class PlaceCalls {
 public:
  explicit PlaceCalls(std::chrono::milliseconds limit = kPlaceAnswerLimit, std::function<void()> on_answer = {});
  // Gives up the call under way, if any; calls still stuck end on their own.
  ~PlaceCalls();
  PlaceCalls(const PlaceCalls&) = delete;
  PlaceCalls& operator=(const PlaceCalls&) = delete;

  // `call()` for `place`: its answer, or none when it was given up at the limit, when `place` lies at
  // or below a place whose given-up call is still stuck, when no thread could be started, or once
  // stop() was called. What `call` throws reaches the caller, when it still waits.
  template <class F>
  std::optional<std::invoke_result_t<F&>> run(const std::string& place, F call) {
    using T = std::invoke_result_t<F&>;
    auto answer = std::make_shared<std::optional<T>>();
    if (!run_body(place, [answer, call = std::move(call)]() mutable { answer->emplace(call()); })) return std::nullopt;
    return std::move(*answer);
  }

  // Whether `path` lies at or below a place whose given-up call is still stuck.
  bool silent(const std::string& path) const;
  // The places whose given-up calls ended since the last time this was asked.
  std::vector<std::string> take_answered();
  // From now on no call waits (the one under way is given up) and none is made: a quit.
  void stop();

  struct Shared;

 private:
  bool run_body(const std::string& place, std::function<void()> body);

  std::shared_ptr<Shared> shared_;
};

}  // namespace yelto::platform
