// The frame every background job runs in. The worker thread runs one job at a time; each job body
// gets a JobContext, through which it reaches:
//   - the application engine, one short step at a time under the engine lock (with_engine);
//   - the pause and cancel flags the commands set;
//   - the page, through events (the shell sends them to every window; tests record them);
//   - the extraction machinery shared by every job of the worker (one pool, one extractor);
//   - the bound on the file-system calls a job makes on a listed place (looking a listed folder or
//     PST file up, walking it, opening and reading its files): each runs as a call on its place
//     (morvane-common/stalled_places.h), given up once the place stops answering, so a network
//     share that stopped answering never holds the worker; and while the context lives, each listed
//     folder and PST file that waited for a place is read again once the place answers (its pass
//     queued behind the jobs already queued), without anyone asking for it;
//   - the silencing of the process's standard streams while it runs (QuietStdio).
//
// A job body reports no error: every engine and store failure inside it is dropped and the job
// goes on, and a poisoned engine lock skips the step that needed it (with_engine answers false).
// Bodies that other parts of the program supply (the PST and Outlook jobs) come in through
// JobBodies (worker.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane-common/bounded_call.h"
#include "morvane-common/stalled_places.h"
#include "yelto-app/src/main/platform/std_streams.h"
#include "yelto-app/src/main/shell/app_state.h"
#include "yelto-extract/extract.h"
#include "yelto-state/state.h"

namespace yelto::jobs {

using Flag = app::Flag;

// What a job's "index:state" and "index:progress" name, so that the page tells whose progress it is: a folder
// job its folders ({"folders": [...]}), a PST job its file ({"pst": path}); the other jobs nothing.
struct JobName {
  std::vector<std::string> folders;
  std::optional<std::string> pst;

  static JobName of_folders(std::vector<std::string> roots) { return JobName{std::move(roots), std::nullopt}; }
  static JobName of_pst(std::string path) { return JobName{{}, std::move(path)}; }
};

// How long the folder job sleeps between two looks at the pause flag.
inline constexpr std::chrono::milliseconds kPausePoll{150};

// Milliseconds of a duration: whole seconds times 1000 plus the sub-second nanoseconds divided by
// 1,000,000, truncated (never negative).
std::uint64_t whole_millis(std::chrono::steady_clock::duration d);

class JobContext {
 public:
  // `sleep` waits between pause polls (tests pass one that records the waits instead); `extraction`
  // configures the extractor (where its helper program is, its limits); `stalls` bounds the jobs'
  // file-system calls on listed places (tests shorten it and make a call hang).
  JobContext(app::AppHandlePtr app, Flag paused, Flag cancel,
             std::function<void(std::chrono::milliseconds)> sleep = {}, extract::ExtractOptions extraction = {},
             morvane::common::CallBound stalls = {});
  ~JobContext();
  JobContext(const JobContext&) = delete;
  JobContext& operator=(const JobContext&) = delete;

  const app::AppHandle& app() const { return *app_; }
  const app::AppHandlePtr& app_ptr() const { return app_; }

  // --- Pause and cancel -----------------------------------------------------------------------
  // Forgets a cancel asked for before the job started (the folder and PST jobs call it first), but
  // never the quit's (AppState::stopping): that one holds for every job until the program ends.
  void clear_cancel();
  bool cancel_requested() const { return cancel_->load(); }
  bool pause_requested() const { return paused_->load(); }
  // While the pause flag is set and the cancel flag is not: emits "index:state" {running: true,
  // paused: true}, then sleeps kPausePoll. A wait that ends with the pause lifted announces
  // {running: true, paused: false}: a paused announcement still on its way when the page resumed
  // is then followed by one that says the job runs. Answers whether a cancel is asked for
  // afterwards.
  bool wait_while_paused();
  const Flag& paused_flag() const { return paused_; }
  const Flag& cancel_flag() const { return cancel_; }

  // --- The application engine -----------------------------------------------------------------
  // Runs step(state::Engine&) under the engine lock and answers true; answers false without
  // running it when the lock is poisoned or no application engine is open. Keep steps short
  // (reads, opening the writer, reload and row writes after a commit): commands wait for the lock.
  // Never emit an event from inside a step (emitting "docs:changed" takes the lock).
  template <class Step>
  bool with_engine(Step&& step) const;

  // --- Events to the page ---------------------------------------------------------------------
  // `payload_json` is one JSON object (build it with morvane-common/json.h's Writer). Emission
  // failures are dropped; without an event sink nothing is sent.
  void emit(std::string_view event, const std::string& payload_json) const;
  // Names the job whose events follow (JobName), until the returned guard goes; the worker names
  // each folder and PST job it runs.
  class Naming {
   public:
    Naming(JobContext& ctx, JobName name) : ctx_(ctx), previous_(std::exchange(ctx.name_, std::move(name))) {}
    ~Naming() { ctx_.name_ = std::move(previous_); }
    Naming(const Naming&) = delete;
    Naming& operator=(const Naming&) = delete;

   private:
    JobContext& ctx_;
    JobName previous_;
  };
  [[nodiscard]] Naming name_job(JobName name) { return Naming(*this, std::move(name)); }
  // "index:state" {running, paused} with the job's name. The shared state keeps it (and drops the
  // last progress when the job ends) for the page that asks what runs (app::IndexActivity).
  void emit_state(bool running, bool paused) const;
  // "index:progress" {done, total} with the job's name; kept as emit_state's.
  void emit_progress(std::uint64_t done, std::uint64_t total) const;
  // "docs:changed" {count}: the documents the index's reader sees (0 when the lock is poisoned).
  void emit_docs_changed() const;
  // "index:state" {running: false, paused: false}, then "docs:changed".
  void emit_idle() const;

  // --- Extraction shared by the jobs ----------------------------------------------------------
  // Made on first use and kept for the life of the context (the worker keeps one context).
  extract::Extractor& extractor();
  extract::ThreadPool& pool();

  // --- File-system calls on listed places -----------------------------------------------------
  // `limit` bounds the patience of a call on a place (the PST job's reads wait that long each);
  // `entered` runs before each look-up of a listed folder or PST file (tests).
  const morvane::common::CallBound& stall_bound() const { return stalls_; }

  // --- Commits of the index -------------------------------------------------------------------
  // How the last commit of a job went. A commit refused for want of space leaves out what it held
  // (the folders holding it are told so, UnreadWhy::DiskFull); once a later commit succeeds there is
  // room again, and the worker reads those folders again (take_commit_stored).
  void note_commit(bool stored) { commit_stored_ = stored; }
  // Whether a commit succeeded after the last one refused (or since the last look); forgets it.
  bool take_commit_stored() { return std::exchange(commit_stored_, false); }
  // Forgets that a commit succeeded: a cancelled pass's commit brings no pass at once.
  void forget_commit_stored() { commit_stored_ = false; }

 private:
  app::AppHandlePtr app_;
  Flag paused_;
  Flag cancel_;
  std::function<void(std::chrono::milliseconds)> sleep_;
  JobName name_;
  extract::ExtractOptions extraction_;
  morvane::common::CallBound stalls_;
  bool commit_stored_ = false;  // the worker's thread alone
  std::unique_ptr<extract::Extractor> extractor_;
  std::unique_ptr<extract::ThreadPool> pool_;
  morvane::common::PlaceWatch places_;  // reads again what waited for a place
};

// The application engine behind the shell's engine seam; null while none is open.
state::Engine* application_engine(app::Engine& engine);

template <class Step>
bool JobContext::with_engine(Step&& step) const {
  auto guard = app_->state().engine.lock();
  if (guard.poisoned()) return false;
  state::Engine* engine = application_engine(*guard);
  if (engine == nullptr) return false;
  std::forward<Step>(step)(*engine);
  return true;
}

// The indexing settings as they are stored now, for a write that must know which folders are
// listed and switched on (state::in_enabled_folder); none when the engine lock is poisoned or the
// settings cannot be read (the caller then writes no file's document).
std::optional<state::Indexing> read_indexing(const JobContext& ctx);

// Silences the process's standard streams for the length of a job (platform/std_streams.h).
using QuietStdio = platform::QuietStdStreams;

}  // namespace yelto::jobs
