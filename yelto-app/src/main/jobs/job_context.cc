#include "yelto-app/src/main/jobs/job_context.h"

#include <algorithm>
#include <thread>

#include "morvane-common/json.h"
#include "morvane-common/log.h"

namespace yelto::jobs {

namespace json = morvane::common::json;

std::optional<state::Indexing> read_indexing(const JobContext& ctx) {
  std::optional<state::Indexing> indexing;
  ctx.with_engine([&](state::Engine& e) {
    auto config = e.load_config();
    if (config.ok()) indexing = std::move(config->indexing);
  });
  return indexing;
}

std::uint64_t whole_millis(std::chrono::steady_clock::duration d) {
  if (d.count() <= 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

state::Engine* application_engine(app::Engine& engine) { return engine.jobs_engine(); }

namespace {

constexpr const char* kLog = "yelto_app::jobs::job_context";

// A place answered again: each listed folder switched on and each listed PST file among `waiters`
// (they could not be read while it did not answer) is read again, its job queued behind those
// already queued, as the settings list it now.
void read_again(const app::AppHandle& app, const std::string& place, const std::vector<std::string>& waiters) {
  if (!app.has_state()) return;
  const std::vector<std::string> folders = app::config_enabled_folders(app).value_or(std::vector<std::string>{});
  const std::vector<std::string> psts = app::config_pst_paths(app);
  const auto lists = [](const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
  };
  auto jobs = app.state().job_tx.lock();
  if (jobs.poisoned()) {
    KEL_LOG_WARN(kLog, "what waited for {} is not read again now: the job queue is not usable", place);
    return;
  }
  for (const std::string& waiter : waiters) {
    std::optional<app::Job> job;
    if (lists(folders, waiter)) {
      job = app::Job{app::Job::IndexFolder{waiter}};
    } else if (lists(psts, waiter)) {
      job = app::Job{app::Job::IndexPst{waiter}};
    }
    if (!job) continue;
    KEL_LOG_INFO(kLog, "{} answers again: {} is read again", place, waiter);
    if (!jobs->send(std::move(*job)).ok()) KEL_LOG_WARN(kLog, "{} is not read again: the worker is gone", waiter);
  }
}

}  // namespace

JobContext::JobContext(app::AppHandlePtr app, Flag paused, Flag cancel,
                       std::function<void(std::chrono::milliseconds)> sleep, extract::ExtractOptions extraction,
                       morvane::common::CallBound stalls)
    : app_(std::move(app)),
      paused_(std::move(paused)),
      cancel_(std::move(cancel)),
      sleep_(std::move(sleep)),
      extraction_(std::move(extraction)),
      stalls_(std::move(stalls)) {
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  places_ = morvane::common::PlaceWatch(
      [app = std::weak_ptr<app::AppHandle>(app_)](const std::string& place, const std::vector<std::string>& waiters) {
        if (const app::AppHandlePtr handle = app.lock()) read_again(*handle, place, waiters);
      });
}

// Nothing is queued once the context goes; the pool's threads end before the extractor's helpers go.
JobContext::~JobContext() {
  places_.stop();
  pool_.reset();
  extractor_.reset();
}

void JobContext::clear_cancel() {
  cancel_->store(false);
  // The quit sets `stopping` before the cancel flag, so a clear that came between the two is undone
  // here.
  if (app_->state().stopping.load()) cancel_->store(true);
}

bool JobContext::wait_while_paused() {
  bool waited = false;
  while (paused_->load() && !cancel_->load()) {
    emit_state(true, true);
    waited = true;
    sleep_(kPausePoll);
  }
  const bool cancelled = cancel_->load();
  if (waited && !cancelled) emit_state(true, false);
  return cancelled;
}

void JobContext::emit(std::string_view event, const std::string& payload_json) const {
  if (app_->events != nullptr) app_->events->emit(std::string(event), payload_json);
}

namespace {

// An event's payload: `fields` writes its own members, then come the job's name's. A name with no
// JSON form (a path that is not UTF-8) is left out rather than sending a broken payload.
template <class Fields>
std::string named_payload(const JobName& name, Fields&& fields) {
  for (const bool with_name : {true, false}) {
    std::string p;
    json::Writer w(p);
    w.begin_object();
    fields(w);
    if (with_name && !name.folders.empty()) {
      w.key("folders").begin_array();
      for (const std::string& f : name.folders) w.string(f);
      w.end_array();
    }
    if (with_name && name.pst) w.key("pst").string(*name.pst);
    w.end_object();
    if (w.ok()) return p;
  }
  return "{}";
}

}  // namespace

void JobContext::emit_state(bool running, bool paused) const {
  // An idle state also says what a removal left undone, for as long as it is undone: the page shows
  // it beside "Listo.", where nothing else would tell the user that removed documents are still found.
  std::string problem;
  if (!running && app_->has_state()) problem = *app_->state().removal_problem.lock();
  std::string p = named_payload(name_, [&](json::Writer& w) {
    w.key("running").boolean(running).key("paused").boolean(paused);
    if (!problem.empty()) w.key("removalError").string(problem);
  });
  if (app_->has_state()) {
    auto activity = app_->state().activity.lock();
    activity->state_json = p;
    if (!running) activity->progress_json.clear();
  }
  emit("index:state", p);
}

void JobContext::emit_progress(std::uint64_t done, std::uint64_t total) const {
  std::string p = named_payload(name_, [&](json::Writer& w) { w.key("done").u64(done).key("total").u64(total); });
  if (app_->has_state()) app_->state().activity.lock()->progress_json = p;
  emit("index:progress", p);
}

void JobContext::emit_docs_changed() const { app::emit_docs_changed(*app_); }

void JobContext::emit_idle() const {
  emit_state(false, false);
  emit_docs_changed();
}

extract::Extractor& JobContext::extractor() {
  if (!extractor_) extractor_ = std::make_unique<extract::Extractor>(extraction_);
  return *extractor_;
}

extract::ThreadPool& JobContext::pool() {
  if (!pool_) pool_ = std::make_unique<extract::ThreadPool>();
  return *pool_;
}

}  // namespace yelto::jobs
