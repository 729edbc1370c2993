#include "yelto-app/src/main/shell/startup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <unistd.h>

#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"
#include "morvane-common/log.h"
#include "morvane-common/thread.h"
#include "yelto-app/src/main/platform/paths.h"
#include "yelto-app/src/main/shell/window_handlers.h"

namespace yelto::app {

namespace mc = morvane::common;

namespace {

constexpr const char* kLog = "yelto_app::shell::startup";
constexpr char kDamagedInfix[] = ".dañado-";

// "index.dañado-20261216-013005" beside the index, by the UTC time; "-2", "-3"… when that is taken.
std::string damaged_index_name(const std::string& folder, std::chrono::system_clock::time_point now, int attempt) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  std::string name = folder + kDamagedInfix + stamp;
  if (attempt > 1) name += "-" + std::to_string(attempt);
  return name;
}

// The order of a copy set aside, from what follows "<index>.dañado-" in its name: the date and
// time, then the attempt ("-2", "-3"…; none is the first). None for a name that is not one of ours.
std::optional<std::pair<std::string, int>> damaged_copy_order(std::string_view rest) {
  constexpr std::size_t kStamp = 15;  // YYYYMMDD-HHMMSS
  if (rest.size() < kStamp) return std::nullopt;
  for (std::size_t i = 0; i < kStamp; ++i) {
    const bool digit = rest[i] >= '0' && rest[i] <= '9';
    if (i == 8 ? rest[i] != '-' : !digit) return std::nullopt;
  }
  int attempt = 1;
  std::string_view tail = rest.substr(kStamp);
  if (!tail.empty()) {
    if (tail[0] != '-' || tail.size() < 2 || tail.size() > 4) return std::nullopt;
    attempt = 0;
    for (char c : tail.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      attempt = attempt * 10 + (c - '0');
    }
  }
  return std::make_pair(std::string(rest.substr(0, kStamp)), attempt);
}

// Every start that finds the index damaged (an index of another format version counts, so an older
// and a newer build run by turns find it so each time) sets a whole copy aside: only the newest
// kKeptDamagedIndexes stay, the older ones go once a new index is open in its place. The copy
// `just_set_aside` is one of them whatever the others' names say (a clock set back makes older
// copies look newer): it is the one the user's message names. What cannot be removed stays, and is
// logged.
void remove_older_damaged_copies(const std::string& folder, const std::string& just_set_aside) {
  namespace fs = std::filesystem;
  const fs::path index(folder);
  const std::string prefix = index.filename().string() + kDamagedInfix;
  std::vector<std::pair<std::pair<std::string, int>, fs::path>> copies;
  std::error_code ec;
  for (fs::directory_iterator it(index.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0 || it->path() == fs::path(just_set_aside)) continue;
    if (auto order = damaged_copy_order(std::string_view(name).substr(prefix.size()))) {
      copies.emplace_back(std::move(*order), it->path());
    }
  }
  if (ec) {
    KEL_LOG_WARN(kLog, "the damaged copies of the index beside {} could not be listed, older ones stay: {}", folder,
                 ec.message());
    return;
  }
  static_assert(kKeptDamagedIndexes >= 1, "the copy just set aside is always kept");
  constexpr std::size_t kOthersKept = kKeptDamagedIndexes - 1;
  if (copies.size() <= kOthersKept) return;
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kOthersKept; i < copies.size(); ++i) {
    std::error_code removed;
    fs::remove_all(copies[i].second, removed);
    if (removed) {
      KEL_LOG_WARN(kLog, "the old damaged copy of the index {} could not be removed: {}", copies[i].second.string(),
                   removed.message());
    } else {
      KEL_LOG_INFO(kLog, "the old damaged copy of the index {} was removed", copies[i].second.string());
    }
  }
}

// Bounds what is left of a quit once the window is gone: when the steps have not ended within
// `bound`, `end_now` ends the process where it stands. Disarmed as it goes out of scope.
class QuitDeadline {
 public:
  QuitDeadline(std::chrono::milliseconds bound, std::function<void()> end_now) {
    if (!end_now) return;
    auto started = mc::try_spawn("yelto-quit-bound", [this, bound, end = std::move(end_now)] {
      bool passed = false;
      {
        std::unique_lock<std::mutex> l(mu_);
        passed = !finished_.wait_for(l, bound, [this] { return done_; });
      }
      if (!passed) return;
      KEL_LOG_WARN(kLog, "the quit did not end within {} ms: the process ends where it stands", bound.count());
      end();
    });
    if (started.ok()) {
      thread_ = std::move(started).value();
    } else {
      KEL_LOG_WARN(kLog, "the quit runs unbounded: its watch could not be started");
    }
  }
  ~QuitDeadline() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    finished_.notify_all();
    if (!thread_.joinable()) return;
    if (std::optional<std::string> failure = thread_.join())
      KEL_LOG_ERROR(kLog, "the quit's watch ended by a fatal error: {}", *failure);
  }
  QuitDeadline(const QuitDeadline&) = delete;
  QuitDeadline& operator=(const QuitDeadline&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable finished_;
  bool done_ = false;  // guarded by mu_
  mc::JoinHandle thread_;
};

// The quit once the event loop has ended and the window is off the screen, so that nothing the
// running job waits for keeps it there.
void finish_quit(AppState& state, const StartupDeps& d) {
  QuitDeadline deadline(d.quit_bound, d.end_now);
  const bool stopped = !d.background.stop_jobs || d.background.stop_jobs(state);
  if (stopped) {
    auto guard = state.engine.lock();
    guard->close();
  } else {
    // Closed now, the index and the store would go from under the job's writer. Left to the
    // process's end, they are as a kill leaves them: every commit stays, and the next start reads
    // again what the job had not committed.
    KEL_LOG_WARN(kLog, "the running job did not stop in time: the engine is left open to the process's end");
  }
  if (d.temp) d.temp->empty_except_kept();
}

}  // namespace

std::string damaged_index_notice(const std::string& set_aside_to, const AppError& damage) {
  // The engine's error may carry the whole of a damaged file (a garbled meta.json, tens of KB): the
  // box says how it begins, and stays a box the user can read and close.
  constexpr std::size_t kMaxDamageBytes = 300;
  std::string told = damage.display();
  if (told.size() > kMaxDamageBytes) told = std::string(mc::truncate_utf8(told, kMaxDamageBytes)) + "…";
  return mc::format(
      "El índice de búsqueda estaba dañado y no se podía abrir ({}).\n\nSe ha apartado en {} y se crea uno "
      "nuevo: las carpetas configuradas se vuelven a indexar. La configuración se conserva.\n\nSolo se guardan "
      "las {} copias dañadas más recientes: las anteriores se borran.",
      told, set_aside_to, kKeptDamagedIndexes);
}

mc::Result<std::unique_ptr<DocumentIndexHandle>, AppError> open_index(EngineBackend& backend, const std::string& folder,
                                                                      std::vector<StartupNotice>* notices) {
  auto opened = backend.open_index_folder(folder);
  if (opened.ok()) return std::move(opened).value();
  IndexOpenFailure failure = std::move(opened).error();
  if (!failure.damaged) return mc::err(std::move(failure.error));
  // Nothing of it is deleted: the user may want it, and it may show how it came to harm.
  const auto now = std::chrono::system_clock::now();
  std::string aside;
  for (int attempt = 1;; ++attempt) {
    aside = damaged_index_name(folder, now, attempt);
    auto moved = platform::move_path_to_new_name(folder, aside);
    if (moved.ok()) break;
    // A damaged index that cannot be moved stays where it is, and so does the failure.
    if (moved.error()->kind() != mc::IoErrorKind::AlreadyExists || attempt == 100) return mc::err(std::move(failure.error));
  }
  auto fresh = backend.open_index_folder(folder);
  if (!fresh.ok()) return mc::err(std::move(fresh).error().error);
  remove_older_damaged_copies(folder, aside);
  if (notices) notices->push_back(StartupNotice{kNoticeTitle, damaged_index_notice(aside, failure.error)});
  return std::move(fresh).value();
}

mc::Result<Engine, AppError> open_engine(const platform::Environment& env, EngineBackend& backend,
                                         std::vector<StartupNotice>* notices) {
  std::string dir = platform::data_dir(env);
  if (auto made = platform::create_dir_all_naming_folder(dir); !made.ok()) return mc::err(AppError::io(made.error()));
  std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  auto index = KEL_TRY(open_index(backend, base + "index", notices));
  auto store = backend.open_state_store(base + "state.halv");
  if (!store.ok()) {
    index->close();
    return mc::err(std::move(store).error());
  }
  if (index->num_docs() == 0) {
    auto rows = (*store)->all_mtimes();
    mc::Status<AppError> removed = mc::ok_unit;
    if (rows.ok() && !rows->empty()) {
      std::vector<std::string> keys;
      keys.reserve(rows->size());
      for (auto& [k, v] : *rows) keys.push_back(std::move(k));
      removed = (*store)->remove_mtimes(keys);
    }
    if (!rows.ok() || !removed.ok()) {
      AppError e = rows.ok() ? std::move(removed).error() : std::move(rows).error();
      (*store)->close();
      index->close();
      return mc::err(std::move(e));
    }
  }
  return Engine(std::move(index), std::move(store).value());
}

int run_startup(StartupDeps& d) {
  if (d.claim_instance) {
    if (std::optional<int> code = d.claim_instance()) return *code;
  }
  if (d.install_pdf_panic_filter) d.install_pdf_panic_filter();

  std::vector<StartupNotice> notices;
  auto engine = open_engine(*d.env, *d.engine, &notices);
  if (!engine.ok()) mc::fatal("no se pudo abrir el motor de Yelto: " + engine.error().debug());
  // Only now: a second program stops above, while the first still holds the database, and must not
  // take away the files the first one is using.
  if (d.temp) d.temp->empty();

  auto [job_tx, job_rx] = mc::channel<Job>();
  auto [watch_tx, watch_rx] = mc::channel<WatchCommand>();
  Flag paused = std::make_shared<std::atomic<bool>>(false);
  Flag cancel = std::make_shared<std::atomic<bool>>(false);

  auto captures = std::make_shared<SetupCaptures>();
  captures->job_tx = job_tx;
  captures->paused = paused;
  captures->cancel = cancel;
  captures->job_rx = std::make_shared<mc::Mutex<std::optional<mc::Receiver<Job>>>>(std::move(job_rx));
  captures->watch_rx =
      std::make_shared<mc::Mutex<std::optional<mc::Receiver<WatchCommand>>>>(std::move(watch_rx));
  captures->store_notice = engine->store().recovery_notice();
  captures->notices = std::move(notices);
  auto state = std::make_shared<AppState>(paused, cancel, std::move(engine).value(), std::move(job_tx),
                                          std::move(watch_tx));
  // A removal queued by the last run may not have completed (a quit drops queued jobs, a kill stops
  // one part way): the worker looks for what no listed folder or PST file holds before its first job.
  state->unlisted_documents.store(true);

  Shell& shell = *d.shell;
  shell.add_dialog_service();
  shell.add_hotkey_service(&on_global_shortcut);
  shell.manage(state);
  shell.set_command_handler(d.commands);
  auto icon = std::make_shared<platform::RgbaImage>();
  shell.set_setup([captures, background = d.background, icon, err = d.err](const AppHandlePtr& app) {
    return setup_app(app, *captures, background, *icon, err);
  });
  shell.set_close_handler(&on_main_window_close_requested);

  std::optional<AppContext> context;
  auto builder = mc::try_spawn(
      "yelto-context", [&context, build = d.build_context] { context = build(); },
      mc::SpawnOptions{kContextStackSize});
  if (!builder.ok())
    mc::fatal("unable to create thread with 8MiB stack: " +
              mc::io_error_from_errno(builder.error().os_error)->debug());
  if (auto failure = builder->join(); failure || !context) {
    std::fputs("building the application context failed\n", d.err);
    return mc::kFatalExitCode;
  }
  *icon = context->default_icon;

  auto ran = shell.run(std::move(*context));
  if (!ran.ok()) mc::fatal("error al ejecutar Yelto: " + ran.error());
  finish_quit(*state, d);
  return *ran;
}

void end_process_now(int code) {
  for (std::FILE* stream : {stdout, stderr}) {
    if (::ftrylockfile(stream) == 0) {
      ::fflush_unlocked(stream);
      ::funlockfile(stream);
    }
  }
  ::_exit(code);
}

}  // namespace yelto::app
