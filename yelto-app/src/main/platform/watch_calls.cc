#include "yelto-app/src/main/platform/watch_calls.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "morvane-common/log.h"
#include "morvane-common/thread.h"
#include "yelto-app/src/main/platform/watch_names.h"

namespace yelto::platform {

namespace mc = morvane::common;

namespace {

constexpr const char* kLog = "yelto_app::platform::watch_calls";

// One call handed to a prober.
struct Call {
  std::function<void()> body;
  std::string place;
  bool done = false;
  bool given_up = false;
  std::exception_ptr failure;
};

// A prober thread's slot: the call handed to it, and whether it is to end once that call has
// (its caller gave a call of it up: the next call goes to a new prober).
struct Prober {
  std::shared_ptr<Call> next;
  bool retired = false;
};

}  // namespace

struct PlaceCalls::Shared {
  std::chrono::milliseconds limit;
  std::function<void()> on_answer;
  mutable std::mutex mu;  // guards everything below
  std::condition_variable changed;
  bool stopped = false;
  std::shared_ptr<Prober> prober;      // the prober the next call goes to; none: start one
  std::multiset<std::string> stuck;    // the places of the given-up calls still under way, one each
  std::vector<std::string> answered;   // places whose given-up calls ended, not yet taken

  bool silent_locked(const std::string& path) const {
    return std::any_of(stuck.begin(), stuck.end(), [&](const std::string& place) { return at_or_below(path, place); });
  }
};

namespace {

// The prober's loop: each call handed to it, until it is retired or the calls stop.
void serve(const std::shared_ptr<PlaceCalls::Shared>& s, const std::shared_ptr<Prober>& p) {
  for (;;) {
    std::shared_ptr<Call> call;
    {
      std::unique_lock l(s->mu);
      s->changed.wait(l, [&] { return p->next != nullptr || p->retired || s->stopped; });
      if (p->next == nullptr) return;
      call = std::move(p->next);
    }
    std::exception_ptr failure;
    try {
      call->body();
    } catch (...) {
      failure = std::current_exception();
    }
    // What the call held goes before it is said to have ended.
    call->body = nullptr;
    bool given_up = false;
    {
      std::lock_guard l(s->mu);
      call->done = true;
      given_up = call->given_up;
      if (given_up) {
        s->stuck.erase(s->stuck.find(call->place));
        s->answered.push_back(call->place);
      } else {
        // Handed over whole: the exception is let go by the thread that caught it, not by this one.
        call->failure = std::move(failure);
      }
    }
    s->changed.notify_all();
    if (given_up) {
      KEL_LOG_INFO(kLog, "{} answers again", call->place);
      if (s->on_answer) s->on_answer();
      // Its caller has started another prober meanwhile.
      if (failure) std::rethrow_exception(failure);
      return;
    }
  }
}

}  // namespace

PlaceCalls::PlaceCalls(std::chrono::milliseconds limit, std::function<void()> on_answer)
    : shared_(std::make_shared<Shared>()) {
  shared_->limit = limit;
  shared_->on_answer = std::move(on_answer);
}

PlaceCalls::~PlaceCalls() { stop(); }

void PlaceCalls::stop() {
  {
    std::lock_guard l(shared_->mu);
    shared_->stopped = true;
  }
  shared_->changed.notify_all();
}

bool PlaceCalls::silent(const std::string& path) const {
  std::lock_guard l(shared_->mu);
  return shared_->silent_locked(path);
}

std::vector<std::string> PlaceCalls::take_answered() {
  std::lock_guard l(shared_->mu);
  return std::exchange(shared_->answered, {});
}

bool PlaceCalls::run_body(const std::string& place, std::function<void()> body) {
  const std::shared_ptr<Shared>& s = shared_;
  const auto deadline = std::chrono::steady_clock::now() + s->limit;
  auto call = std::make_shared<Call>();
  call->body = std::move(body);
  call->place = place;
  std::unique_lock l(s->mu);
  if (s->stopped || s->silent_locked(place)) return false;
  if (s->prober == nullptr) {
    auto prober = std::make_shared<Prober>();
    auto started = mc::try_spawn("yelto-watch-probe", [s, prober] { serve(s, prober); });
    if (!started.ok()) {
      KEL_LOG_WARN(kLog, "no thread could be started to look at {}: it is looked at again later", place);
      return false;
    }
    started->detach();
    s->prober = std::move(prober);
  }
  s->prober->next = call;
  s->changed.notify_all();
  if (s->changed.wait_until(l, deadline, [&] { return call->done || s->stopped; }) && call->done) {
    if (call->failure) std::rethrow_exception(std::exchange(call->failure, nullptr));
    return true;
  }
  if (s->prober->next == call) {
    // Not taken yet (the calls stopped): nothing runs it.
    s->prober->next = nullptr;
    return false;
  }
  call->given_up = true;
  s->stuck.insert(place);
  s->prober->retired = true;
  s->prober = nullptr;
  if (!s->stopped) KEL_LOG_INFO(kLog, "{} did not answer within {} ms: it is looked at again once it does", place,
                                s->limit.count());
  return false;
}

}  // namespace yelto::platform
