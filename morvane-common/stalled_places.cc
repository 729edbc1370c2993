#include "morvane-common/stalled_places.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "morvane-common/log.h"
#include "morvane-common/mount_table.h"
#include "morvane-common/thread.h"

namespace morvane::common {

// A watch's telling, and whether it still tells (under mu: a telling runs under it, so stop() does
// not return while one runs).
struct PlaceWatch::Slot {
  std::mutex mu;
  bool live = true;
  Told told;
};

namespace detail {

// What a call's caller and its thread share.
struct CallState {
  std::string place;
  std::atomic<std::chrono::steady_clock::rep> answered_at{0};  // the last answer (or the start), steady-clock ticks
  std::atomic<std::uint64_t> at{0};                            // where the call got to
  std::atomic<bool> had_answer{false};  // set once its first answer was counted (a hint; `answered` decides)
  // Guarded by the registry's mu.
  bool answered = false;  // it had an answer, or no longer counts as waiting for one
  bool done = false;      // the call returned (or threw)
  bool given_up = false;  // its caller left without its answer
  bool is_wait = false;   // it is its place's one wait
  std::exception_ptr failure;
};

}  // namespace detail

namespace {

constexpr const char* kLog = "morvane_common::stalled_places";
using Clock = std::chrono::steady_clock;

Clock::rep now_ticks() { return Clock::now().time_since_epoch().count(); }

// Whether `path` is `root` or lies below it, compared as text, name by name.
bool holds(std::string_view root, std::string_view path) {
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/';
}

// Runs `task` on a thread of its own, started by the caller's thread (so with its credentials: a
// thread that gave up its capabilities asks as itself); false when none could be started.
bool run_on_own_thread(std::function<void()> task) {
  auto started = try_spawn("kel-place-call", std::move(task));
  if (!started.ok()) return false;
  started->detach();
  return true;
}

struct Place {
  bool answering = true;
  std::chrono::milliseconds patience = kPlacePatience;
  // When it stopped answering, and the patience the call given up had then.
  Clock::time_point stopped_at;
  std::chrono::milliseconds stopped_after{0};
  std::size_t unanswered = 0;  // calls and claims started that have had no answer yet
  std::set<std::string> waiters;
};

struct Registry {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, Place, std::less<>> places;       // by mount point; guarded by mu
  std::size_t running = 0;                                // calls and waits whose thread has not ended; guarded by mu
  std::map<std::string, std::string, std::less<>> leads;  // listed folder -> where it leads; guarded by mu

  std::mutex table_mu;  // guards the mount table below
  int table_fd = -1;
  bool table_read = false;
  MountTable table;
  std::set<std::string> served;  // mount points of file systems served by someone else (a server, a process)

  std::mutex watches_mu;  // guards watches
  std::vector<std::weak_ptr<PlaceWatch::Slot>> watches;
};

// Never destroyed: a stuck call may end after the program's statics are gone.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The mount point holding `path` (already where its listed folder leads), from the mount table,
// read again whenever the kernel says it changed.
std::string mount_of(Registry& r, std::string_view path) {
  std::lock_guard lock(r.table_mu);
  if (r.table_fd < 0) r.table_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  bool stale = !r.table_read;
  if (!stale && r.table_fd >= 0) {
    pollfd p{r.table_fd, POLLPRI, 0};
    stale = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0;
  }
  if (stale && r.table_fd >= 0) {
    if (std::optional<std::string> text = read_mount_text(r.table_fd)) {
      r.table = parse_mount_table(*text);
      r.served = served_mount_points(*text);
      r.table_read = true;
    }
  }
  return mount_point_holding(r.table, path);
}

// Whether calls on `place` take turns: on a file system served by someone else (a share, a FUSE
// process) one call at a time waits for its first answer, so that a server that stops answering
// holds one call. A disk of this machine answers calls side by side, as the extraction threads ask.
bool takes_turns(Registry& r, const std::string& place) {
  std::lock_guard lock(r.table_mu);
  return r.served.contains(place);
}

// `path` where its listed folder leads, when one that holds it leads elsewhere (mu held).
std::string led(const Registry& r, std::string_view path) {
  const std::pair<const std::string, std::string>* best = nullptr;
  for (const auto& entry : r.leads) {
    if (holds(entry.first, path) && (best == nullptr || entry.first.size() > best->first.size())) best = &entry;
  }
  if (best == nullptr) return std::string(path);
  std::string_view rest = path.substr(best->first.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::string out = best->second;
  if (!rest.empty()) {
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(rest);
  }
  return out;
}

void note_waiter(Place& p, const std::string& waiter) {
  if (!waiter.empty()) p.waiters.insert(waiter);
}

std::chrono::milliseconds patience_of(const Place& p, const CallBound& bound) {
  return std::max(std::chrono::milliseconds(1), std::min(p.patience, bound.limit));
}

// Waits for a call's turn on `p` (mu held): on a place that takes turns, the calls started before
// it have had answers. False when the place does not answer (now, or by then): `waiter` waits for it.
bool take_turn(Registry& r, std::unique_lock<std::mutex>& lock, Place& p, const std::string& waiter,
               bool one_at_a_time) {
  if (one_at_a_time) r.changed.wait(lock, [&] { return !p.answering || p.unanswered == 0; });
  if (!p.answering) {
    note_waiter(p, waiter);
    return false;
  }
  ++p.unanswered;
  return true;
}

// A call or claim of `p` had its first answer, or no longer waits for one (mu held).
void counts_as_answered(Registry& r, Place& p, bool& answered) {
  if (answered) return;
  answered = true;
  --p.unanswered;
  r.changed.notify_all();
}

// Tells the watches that `place` answers again, with its waiters; outside the registry's mu.
void tell(Registry& r, const std::string& place, const std::vector<std::string>& waiters) {
  if (waiters.empty()) return;
  std::vector<std::shared_ptr<PlaceWatch::Slot>> live;
  {
    std::lock_guard lock(r.watches_mu);
    std::erase_if(r.watches, [](const std::weak_ptr<PlaceWatch::Slot>& w) { return w.expired(); });
    for (const auto& w : r.watches) {
      if (auto slot = w.lock()) live.push_back(std::move(slot));
    }
  }
  for (const auto& slot : live) {
    std::lock_guard lock(slot->mu);
    if (slot->live && slot->told) slot->told(place, waiters);
  }
}

// Marks `p` as not answering (mu held): a call given up after `patience` got no answer.
void stops_answering(Place& p, const std::string& waiter, std::chrono::milliseconds patience) {
  p.answering = false;
  p.stopped_at = Clock::now();
  p.stopped_after = patience;
  note_waiter(p, waiter);
}

// The place's one wait ended: it answers again (mu held); its waiters, to tell once mu is let go.
std::vector<std::string> answers_again(Place& p) {
  p.answering = true;
  // It answered late, within the patience it was given up after once more: a slow place that still
  // answers gets a longer patience next time. One that answered only after a longer outage (a server
  // away for a while, a network gone) was not slow: were its patience doubled at each outage, a few
  // would leave every later one holding the worker for minutes.
  if (Clock::now() - p.stopped_at <= p.stopped_after) p.patience = std::min(p.patience * 2, kMostPlacePatience);
  std::vector<std::string> waiters(p.waiters.begin(), p.waiters.end());
  p.waiters.clear();
  return waiters;
}

void told_answering(Registry& r, const std::string& place, const std::vector<std::string>& waiters) {
  KEL_LOG_INFO(kLog, "{} answers again: {} waited for it", place, waiters.size());
  tell(r, place, waiters);
}

// The end of a call's thread: what it did is told to its caller, or, when it was its place's one
// wait, the place answers again.
void call_ended(Registry& r, const std::shared_ptr<detail::CallState>& state, std::exception_ptr failure) {
  std::vector<std::string> waiters;
  bool given_up = false;
  bool was_wait = false;
  {
    std::lock_guard lock(r.mu);
    Place& p = r.places[state->place];
    state->done = true;
    given_up = state->given_up;
    was_wait = state->is_wait;
    if (!given_up) {
      counts_as_answered(r, p, state->answered);
      state->failure = failure;
    }
    if (was_wait) waiters = answers_again(p);
  }
  r.changed.notify_all();
  if (was_wait) told_answering(r, state->place, waiters);
  // Counted out once its place's waiters were told (wait_for_place_calls waits for both).
  {
    std::lock_guard lock(r.mu);
    --r.running;
  }
  r.changed.notify_all();
  // No one waits for it any more: it ends this thread alone, which tells of it (thread.h).
  if (given_up && failure) std::rethrow_exception(failure);
}

// Runs `until_answer` on a thread of its own as the one wait of `place`, already marked as not
// answering (running counted); when it cannot be started the place is taken as answering again.
bool run_wait(Registry& r, const std::string& place, std::function<void()> until_answer) {
  const bool started = run_on_own_thread([&r, place, until_answer = std::move(until_answer)]() mutable {
    std::exception_ptr failure;
    try {
      until_answer();
    } catch (...) {
      failure = std::current_exception();
    }
    until_answer = nullptr;
    std::vector<std::string> waiters;
    {
      std::lock_guard lock(r.mu);
      waiters = answers_again(r.places[place]);
    }
    r.changed.notify_all();
    told_answering(r, place, waiters);
    {
      std::lock_guard lock(r.mu);
      --r.running;
    }
    r.changed.notify_all();
    if (failure) std::rethrow_exception(failure);
  });
  if (started) return true;
  // Nothing can stand for the place: it is taken as answering, rather than refused for good.
  std::vector<std::string> waiters;
  {
    std::lock_guard lock(r.mu);
    --r.running;
    Place& p = r.places[place];
    p.answering = true;
    waiters.assign(p.waiters.begin(), p.waiters.end());
    p.waiters.clear();
  }
  r.changed.notify_all();
  tell(r, place, waiters);
  return false;
}

}  // namespace

void Progress::made(std::uint64_t at) {
  state_->at.store(at, std::memory_order_relaxed);
  state_->answered_at.store(now_ticks(), std::memory_order_release);
  if (state_->had_answer.exchange(true)) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  counts_as_answered(r, r.places[state_->place], state_->answered);
}

std::string place_of(std::string_view path) {
  Registry& r = registry();
  std::string where;
  {
    std::lock_guard lock(r.mu);
    where = led(r, path);
  }
  return mount_of(r, where);
}

void place_leads(const std::string& root, const std::string& lead) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (root == lead) {
    r.leads.erase(root);
  } else {
    r.leads.insert_or_assign(root, lead);
  }
}

bool place_answers(std::string_view path) {
  const std::string place = place_of(path);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const auto found = r.places.find(place);
  return found == r.places.end() || found->second.answering;
}

std::chrono::milliseconds place_patience(std::string_view path, const CallBound& bound) {
  const std::string place = place_of(path);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return patience_of(r.places[place], bound);
}

namespace detail {

PlaceEnd run_place_call(const PlaceCall& call, std::function<void(Progress&)> body) {
  Registry& r = registry();
  auto state = std::make_shared<CallState>();
  state->place = place_of(call.path);
  const bool one_at_a_time = takes_turns(r, state->place);
  std::unique_lock lock(r.mu);
  Place& p = r.places[state->place];
  if (!take_turn(r, lock, p, call.waiter, one_at_a_time)) return PlaceEnd::Refused;
  ++r.running;
  state->answered_at.store(now_ticks());
  lock.unlock();
  const bool started = run_on_own_thread(
      [&r, state, body = std::move(body), entered = call.bound.entered, path = call.path]() mutable {
        // A call that throws has ended too; its error is its caller's, unless its caller left.
        std::exception_ptr failure;
        try {
          if (entered) entered(path);
          Progress progress(state.get());
          body(progress);
        } catch (...) {
          failure = std::current_exception();
        }
        // What the call held goes before it is said to have ended.
        body = nullptr;
        entered = nullptr;
        call_ended(r, state, failure);
      });
  lock.lock();
  if (!started) {
    counts_as_answered(r, p, state->answered);
    --r.running;
    KEL_LOG_WARN(kLog, "{} is not looked at now: no thread could be started", call.path);
    return PlaceEnd::Refused;
  }
  for (;;) {
    if (state->done) {
      const std::exception_ptr failure = state->failure;
      lock.unlock();
      if (failure) std::rethrow_exception(failure);
      return PlaceEnd::Answered;
    }
    if (!p.answering) {
      // Another call found the place not answering: this one waits on it too, and is given up.
      state->given_up = true;
      counts_as_answered(r, p, state->answered);
      note_waiter(p, call.waiter);
      return PlaceEnd::Refused;
    }
    const auto since = Clock::time_point(Clock::duration(state->answered_at.load(std::memory_order_acquire)));
    const auto deadline = since + patience_of(p, call.bound);
    if (Clock::now() >= deadline) break;
    r.changed.wait_until(lock, deadline);
  }
  // No answer within the patience: the place does not answer, and this call is its one wait.
  state->given_up = true;
  state->is_wait = true;
  counts_as_answered(r, p, state->answered);
  const auto patience = patience_of(p, call.bound);
  stops_answering(p, call.waiter, patience);
  lock.unlock();
  r.changed.notify_all();
  KEL_LOG_WARN(kLog, "{} does not answer: a call on {} got no answer in {} ms; nothing on it is asked until it "
               "answers", state->place, call.path, patience.count());
  return PlaceEnd::GaveUp;
}

}  // namespace detail

std::optional<PlaceClaim> PlaceClaim::take(const PlaceCall& call) {
  Registry& r = registry();
  std::string place = place_of(call.path);
  const bool one_at_a_time = takes_turns(r, place);
  std::unique_lock lock(r.mu);
  if (!take_turn(r, lock, r.places[place], call.waiter, one_at_a_time)) return std::nullopt;
  return PlaceClaim(call, std::move(place));
}

PlaceClaim::PlaceClaim(PlaceClaim&& other) noexcept
    : call_(std::move(other.call_)),
      place_(std::move(other.place_)),
      held_(std::exchange(other.held_, false)),
      answered_(other.answered_) {}

PlaceClaim::~PlaceClaim() {
  if (!held_) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  counts_as_answered(r, r.places[place_], answered_);
}

std::chrono::milliseconds PlaceClaim::patience() const {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return patience_of(r.places[place_], call_.bound);
}

void PlaceClaim::answered() {
  if (answered_ || !held_) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  counts_as_answered(r, r.places[place_], answered_);
}

bool PlaceClaim::stopped(std::function<void()> until_answer) {
  if (!held_) return false;
  held_ = false;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    Place& p = r.places[place_];
    counts_as_answered(r, p, answered_);
    if (!p.answering) {
      note_waiter(p, call_.waiter);
      return false;
    }
    stops_answering(p, call_.waiter, patience_of(p, call_.bound));
    ++r.running;
  }
  r.changed.notify_all();
  KEL_LOG_WARN(kLog, "{} does not answer: {} got no answer in {} ms; nothing on it is asked until it answers",
               place_, call_.path, patience().count());
  return run_wait(r, place_, std::move(until_answer));
}

void wait_for_place(std::string_view path, const std::string& waiter) {
  Registry& r = registry();
  const std::string place = place_of(path);
  {
    std::lock_guard lock(r.mu);
    Place& p = r.places[place];
    if (!p.answering) {
      note_waiter(p, waiter);
      return;
    }
  }
  tell(r, place, {waiter});
}

std::vector<std::string> places_waited_for(const std::string& waiter) {
  Registry& r = registry();
  std::vector<std::string> out;
  std::lock_guard lock(r.mu);
  for (const auto& [place, p] : r.places) {
    if (!p.answering && p.waiters.contains(waiter)) out.push_back(place);
  }
  return out;
}

PlaceWatch::PlaceWatch(Told told) : slot_(std::make_shared<Slot>()) {
  slot_->told = std::move(told);
  Registry& r = registry();
  std::lock_guard lock(r.watches_mu);
  r.watches.push_back(slot_);
}

PlaceWatch& PlaceWatch::operator=(PlaceWatch&& other) noexcept {
  if (this != &other) {
    stop();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void PlaceWatch::stop() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mu);
    slot_->live = false;
    slot_->told = nullptr;
  }
  slot_.reset();
}

PlaceCounts place_counts() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  PlaceCounts counts;
  counts.calls_running = r.running;
  for (const auto& [place, p] : r.places) {
    if (!p.answering) ++counts.not_answering;
  }
  return counts;
}

void wait_for_place_calls() {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.changed.wait(lock, [&] { return r.running == 0; });
}

}  // namespace morvane::common
