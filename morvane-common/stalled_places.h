// kel:facade
// Places that stopped answering. A network share whose server went away (or a disk that stopped
// answering) holds every call on it in the kernel, and nothing in the calling thread can end it.
// Such a place is known here as such, once, for the whole process: every file-system call on a path
// of it (a look-up, an open, a listing, a read) runs as a place call, on a thread of its own, while
// its caller waits only as long as the call keeps answering. A call that gets no answer within the
// place's patience marks the place as not answering: its caller goes on at once with no answer, and
// the stuck call is left to end on its own, as the place's one wait. While the place does not
// answer, every later call on a path of it is refused at once: no thread, no process, no wait. When
// the one wait ends (the place answered), the place answers again, and whoever was refused meanwhile
// is told (PlaceWatch), so that what waited is read again without anyone asking.
//
// A place is the mount that holds a path: the longest mount point of the process's mount table that
// is the path or a folder above it, found from the table alone, without asking the file system (a
// listed folder named through a link lies where the link leads: place_leads). It is known by its
// mount point.
//
// Two waits are told apart. A place call is judged by its progress: a call that says it made some
// (Progress::made, as each block of a read comes in) is waited for again from there, so a large file
// on a slow share is read to its end however long the whole read takes. Work on what was read (a
// reader busy with a file's content) is bounded by its caller, not here. A call's bound limits the
// patience it gets (a file's time); a place that answered late gets twice its patience the next time,
// so a slow share that still answers is still read.
//
// On a place served by someone else (a network share, a FUSE process: mount_table.h) a call starts
// only once every call started before it on that place has had an answer (its first block, or its
// end): a place that stops answering holds one call that never had one, not one per extraction
// thread. Calls on a disk of this machine run side by side, as the extraction threads ask them. Calls in flight that had answers (a read part way through a file) when a
// place stops answering stay in the kernel until it answers, each on its own thread, given up by
// their callers; none starts after.
//
// A wait that is no call on a thread of this process (a helper process that reads a file from the
// share) takes its turn as a PlaceClaim, and when it gets no answer marks the place with what to run
// until the place answers (the killed helper's end, or a read of the file where it stopped, past the
// cache), on one thread for the place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "morvane-common/bounded_call.h"

namespace morvane::common {

// How long a call on a place may go without an answer before the place is taken as not answering:
// long enough for a busy disk or a share that answers, short enough that a change in another folder
// is found within seconds while a pass over a share that stopped answering runs ahead of it.
inline constexpr std::chrono::milliseconds kPlacePatience{3'000};
// The longest patience a place that answered late is given (the ceiling of a file's time).
inline constexpr std::chrono::milliseconds kMostPlacePatience{300'000};

// The place the absolute path `path` lies on: the mount point that holds it (or that holds where its
// listed folder leads).
std::string place_of(std::string_view path);

// From now on the paths at or below `root` lie where `lead` lies: a listed folder named through a
// link is on the place its link leads to, which its own path does not show. A later call for the
// same root replaces it.
void place_leads(const std::string& root, const std::string& lead);

// Whether the place of `path` answers: no call on it is known stuck.
bool place_answers(std::string_view path);

namespace detail {
struct CallState;
}  // namespace detail

// What a place call tells of its progress.
class Progress {
 public:
  explicit Progress(detail::CallState* state) : state_(state) {}
  // The call got an answer: it is waited for again from now. `at` is where it got to (an offset of
  // a file, or a count), kept for whoever looks at where it stopped.
  void made(std::uint64_t at);

 private:
  detail::CallState* state_;
};

// One call on a place.
struct PlaceCall {
  // The path the call looks at: its place is where the call waits.
  std::string path;
  // Who waits for the place when the call is refused or given up (the listed folder of the path):
  // told once the place answers again. Empty: no one.
  std::string waiter;
  // `limit`: the most patience the call is given (a file's time); `entered`: called on the call's
  // own thread before the call, with the path (tests).
  CallBound bound;
};

enum class PlaceEnd {
  Answered,  // the call ended; its answer is there
  Refused,   // not started: the place does not answer (or no thread could be started)
  GaveUp,    // started, and given up: it got no answer within the patience; the place no longer answers
};

template <class T>
struct PlaceAnswer {
  std::optional<T> value;
  PlaceEnd end = PlaceEnd::Refused;
};

namespace detail {
// Runs `body` as a place call; how it ended. What `body` (or the bound's `entered`) threw before it
// was given up is thrown again here.
PlaceEnd run_place_call(const PlaceCall& call, std::function<void(Progress&)> body);
}  // namespace detail

// `call_fn(progress)` as a place call (PlaceEnd says how it went; its answer when it was Answered).
// `call_fn` owns what it uses (capture by value): a call given up runs on after its caller left.
template <class F>
PlaceAnswer<std::invoke_result_t<F&, Progress&>> place_call(const PlaceCall& call, F call_fn) {
  using T = std::invoke_result_t<F&, Progress&>;
  auto answer = std::make_shared<std::optional<T>>();
  const PlaceEnd end = detail::run_place_call(
      call, [answer, call_fn = std::move(call_fn)](Progress& p) mutable { answer->emplace(call_fn(p)); });
  PlaceAnswer<T> out;
  out.end = end;
  if (end == PlaceEnd::Answered) out.value = std::move(*answer);
  return out;
}

// The patience a call with `bound` gets on the place of `path` now.
std::chrono::milliseconds place_patience(std::string_view path, const CallBound& bound);

// A turn on a place held by a caller that waits for its answers itself (a helper process reading a
// file of the place): it counts as a call on the place that has had no answer until answered().
class PlaceClaim {
 public:
  // Waits for the turn of `call` on its place (the calls started before it had answers); none when
  // the place does not answer (then `call.waiter` waits for it). `call.bound.entered` is not run.
  static std::optional<PlaceClaim> take(const PlaceCall& call);
  PlaceClaim(PlaceClaim&& other) noexcept;
  PlaceClaim& operator=(PlaceClaim&&) = delete;
  PlaceClaim(const PlaceClaim&) = delete;
  PlaceClaim& operator=(const PlaceClaim&) = delete;
  ~PlaceClaim();

  // How long the holder waits for an answer before the place is taken as not answering.
  std::chrono::milliseconds patience() const;
  // An answer came: the next call on the place may start.
  void answered();
  // No answer came within the patience: the place no longer answers, with `until_answer`, run on a
  // thread of its own, as its one wait; the place answers again when it returns. When another wait
  // already stands for the place, or no thread can be started, nothing is run and false is
  // answered: the holder is left with what it would have waited on.
  bool stopped(std::function<void()> until_answer);

 private:
  explicit PlaceClaim(PlaceCall call, std::string place) : call_(std::move(call)), place_(std::move(place)) {}
  PlaceCall call_;
  std::string place_;
  bool held_ = true;      // its turn still counts on the place
  bool answered_ = false;
};

// `waiter` waits for the place of `path`: told when it answers again, or at once when it answers now.
void wait_for_place(std::string_view path, const std::string& waiter);

// The places (their mount points) not answering that `waiter` waits for.
std::vector<std::string> places_waited_for(const std::string& waiter);

// Who is told when a place answers again: `told(place, waiters)`, on the thread of the wait that
// ended, with the waiters noted since the place stopped answering. Telling stops when the watch goes
// (or stop() is called); neither returns while a telling of it runs. It must not wait for a place.
class PlaceWatch {
 public:
  using Told = std::function<void(const std::string& place, const std::vector<std::string>& waiters)>;
  PlaceWatch() = default;
  explicit PlaceWatch(Told told);
  ~PlaceWatch() { stop(); }
  PlaceWatch(PlaceWatch&&) noexcept = default;
  PlaceWatch& operator=(PlaceWatch&& other) noexcept;
  PlaceWatch(const PlaceWatch&) = delete;
  PlaceWatch& operator=(const PlaceWatch&) = delete;
  void stop();

  struct Slot;

 private:
  std::shared_ptr<Slot> slot_;
};

// What the registry holds now, for tests and benchmarks.
struct PlaceCounts {
  std::size_t calls_running = 0;  // place calls and waits whose thread has not ended (stuck ones among them)
  std::size_t not_answering = 0;  // places not answering
};
PlaceCounts place_counts();

// Tests: waits until every place call and wait started has ended.
void wait_for_place_calls();

}  // namespace morvane::common
