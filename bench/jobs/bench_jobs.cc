// The background jobs end to end, over a folder of real documents (make-corpus's full set):
//
//   folder_job     the folder job from an empty data folder to committed: files, MB, files/s, MB/s,
//                  index size, peak RSS of this process and of its extraction helpers
//   peer           recollindex over the same folder (a fresh configuration and index), after the
//                  folder job: files/s, index size, peak RSS of its own processes (KEL_RECOLL=1 and
//                  recollindex installed)
//   no_change      the folder job again over the unchanged folder, and over a folder of 10,000 small
//                  files: wall time, and whether a writer was opened
//   save_latency   a file saved in a watched folder until a search finds its new word, through the
//                  real notifier, change handler and worker: p50/p99/max over 200 saves
//
//   KEL_CORPUS=<make-corpus folder> [KEL_RECOLL=1] [KEL_SAVES=200] bench_jobs
// Work folders go to $TMPDIR/kel-bench-jobs-* and are removed at the end.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvane-common/channel.h"
#include "morvane-common/thread.h"
#include "yelto-app/src/main/jobs/folder_job.h"
#include "yelto-app/src/main/jobs/watch.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/tests/jobs_engine_handles.h"

namespace fs = std::filesystem;
namespace mc = morvane::common;
using namespace yelto;
using Clock = std::chrono::steady_clock;

namespace {

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::uint64_t folder_bytes(const fs::path& p) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(p, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  return n;
}

double mib(std::uint64_t b) { return static_cast<double>(b) / (1024.0 * 1024.0); }

long peak_rss_kib(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_maxrss;
}

// A shell command run to its end: its exit code and the peak RSS of its own process tree (the
// largest of the shell and the descendants it waited for), not of every child this process had.
struct ChildRun {
  int exit_code = -1;
  long peak_rss_kib = 0;
};

ChildRun run_shell(const std::string& command) {
  ChildRun run;
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage u{};
  while (::wait4(pid, &status, 0, &u) < 0) {
    if (errno != EINTR) return run;
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peak_rss_kib = u.ru_maxrss;
  return run;
}

// Counts events by name; remembers the last "index:timing" payload.
class CountingSink final : public app::EventSink {
 public:
  void emit(const std::string& event, const std::string& payload) override {
    if (event == "index:timing") timing = payload;
    if (event == "index:progress") ++progress;
    ++events;
  }
  std::atomic<std::uint64_t> events{0}, progress{0};
  std::string timing;
};

struct App {
  std::shared_ptr<state::Engine> engine;
  app::AppHandlePtr handle;
  CountingSink sink;
  mc::Receiver<app::Job> jobs_rx;
  mc::Sender<app::Job> jobs_tx;

  static std::unique_ptr<App> open(const fs::path& data) {
    auto e = state::Engine::open(data.string());
    if (!e.ok()) {
      std::fprintf(stderr, "cannot open the engine: %s\n", e.error().display().c_str());
      std::exit(1);
    }
    auto a = std::make_unique<App>();
    a->engine = std::make_shared<state::Engine>(std::move(e).value());
    auto [jtx, jrx] = mc::channel<app::Job>();
    auto [wtx, wrx] = mc::channel<app::WatchCommand>();
    a->jobs_tx = jtx;
    a->jobs_rx = std::move(jrx);
    auto st = std::make_shared<app::AppState>(
        std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
        app::Engine(std::make_unique<jobs::testing::EngineIndex>(a->engine),
                    std::make_unique<jobs::testing::EngineStore>(a->engine)),
        std::move(jtx), std::move(wtx));
    a->handle = std::make_shared<app::AppHandle>();
    a->handle->manage(st);
    a->handle->events = &a->sink;
    return a;
  }
  ~App() {
    auto g = handle->state().engine.lock();
    g->close();
  }
  std::unique_ptr<jobs::JobContext> context() const {
    extract::ExtractOptions o;
    o.helpers.path = KEL_EXTRACT_HELPER;
    const app::AppState& s = handle->state();
    return std::make_unique<jobs::JobContext>(handle, s.paused, s.cancel, nullptr, o);
  }
  std::uint64_t hits(const std::string& word) {
    state::SearchRequest r;
    r.text = word;
    r.limit = 0;
    auto g = handle->state().engine.lock();
    auto page = g->jobs_engine()->search(r);
    return page.ok() ? page->total : 0;
  }
};

void folder_job_and_rerun(const fs::path& corpus, const fs::path& work) {
  auto app = App::open(work / "data");
  const std::uint64_t bytes = folder_bytes(corpus);
  auto ctx = app->context();
  auto t0 = Clock::now();
  jobs::index_folders(*ctx, {corpus.string()});
  const double s = secs_since(t0);
  const std::uint64_t files = app->engine->mtimes_map()->size();
  std::printf("folder_job: %llu files, %.1f MiB scanned in %.2f s: %.1f files/s, %.2f MiB/s; %llu documents\n",
              static_cast<unsigned long long>(files), mib(bytes), s, files / s, mib(bytes) / s,
              static_cast<unsigned long long>(app->engine->num_docs()));
  std::printf("folder_job: timing event %s\n", app->sink.timing.c_str());
  std::printf("folder_job: index %.1f MiB, state file %.1f MiB; peak RSS %.1f MiB (process)\n",
              mib(folder_bytes(work / "data/index")), mib(fs::file_size(work / "data/state.halv")),
              peak_rss_kib(RUSAGE_SELF) / 1024.0);

  // The same folder again: nothing changed.
  app->sink.timing.clear();
  const std::uint64_t events_before = app->sink.events;
  t0 = Clock::now();
  jobs::index_folders(*ctx, {corpus.string()});
  std::printf("no_change (%llu files): %.3f s, %llu events, timing sent: %s\n", static_cast<unsigned long long>(files),
              secs_since(t0), static_cast<unsigned long long>(app->sink.events - events_before),
              app->sink.timing.empty() ? "no (no writer opened)" : "yes");
  ctx.reset();  // the helpers end
  std::printf("folder_job: peak RSS of the extraction helpers %.1f MiB\n", peak_rss_kib(RUSAGE_CHILDREN) / 1024.0);
}

void no_change_10000(const fs::path& work) {
  const fs::path folder = work / "small";
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(folder / std::to_string(d));
    for (int i = 0; i < 100; ++i)
      std::ofstream(folder / std::to_string(d) / ("n" + std::to_string(i) + ".txt")) << "nota " << d * 100 + i;
  }
  auto app = App::open(work / "data-small");
  auto ctx = app->context();
  auto t0 = Clock::now();
  jobs::index_folders(*ctx, {folder.string()});
  std::printf("no_change: first run over 10,000 small files %.2f s\n", secs_since(t0));
  app->sink.timing.clear();
  std::vector<double> runs;
  for (int r = 0; r < 5; ++r) {
    t0 = Clock::now();
    jobs::index_folders(*ctx, {folder.string()});
    runs.push_back(secs_since(t0));
  }
  std::sort(runs.begin(), runs.end());
  std::printf("no_change: 10,000 unchanged files, median of 5 runs %.3f s (min %.3f, max %.3f), timing sent: %s\n",
              runs[2], runs[0], runs[4], app->sink.timing.empty() ? "no (no writer opened)" : "yes");
}

void save_latency(const fs::path& work, int saves) {
  const fs::path folder = work / "watched";
  fs::create_directories(folder);
  for (int i = 0; i < 50; ++i) std::ofstream(folder / ("otro" + std::to_string(i) + ".txt")) << "relleno " << i;
  auto app = App::open(work / "data-watch");
  const app::AppState& s = app->handle->state();
  auto worker = mc::spawn("bench-worker", [&, rx = std::move(app->jobs_rx)]() mutable {
    extract::ExtractOptions o;
    o.helpers.path = KEL_EXTRACT_HELPER;
    jobs::run_worker(app->handle, std::move(rx), s.paused, s.cancel, jobs::JobBodies{}, {}, o);
  });
  {
    auto g = app->handle->state().job_tx.lock();
    (void)g->send(app::Job{app::Job::IndexFolder{folder.string()}});
  }
  auto notifier = platform::make_inotify_notifier(
      [tx = app->jobs_tx](platform::WatchNotification n) mutable { jobs::on_watch_event(tx, std::move(n)); });
  if (!notifier.ok() || !(*notifier)->watch(folder.string()).ok()) {
    std::fprintf(stderr, "cannot watch %s\n", folder.c_str());
    std::exit(1);
  }
  while (app->hits("relleno") < 50) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::vector<double> ms;
  for (int i = 0; i < saves; ++i) {
    const std::string word = "marca" + std::to_string(i) + "fin";
    const auto t0 = Clock::now();
    std::ofstream(folder / "editado.txt") << "texto guardado " << word;
    while (app->hits(word) == 0) {
      if (secs_since(t0) > 30) {
        std::fprintf(stderr, "save %d never became searchable\n", i);
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ms.push_back(secs_since(t0) * 1000.0);
  }
  notifier->reset();
  app->jobs_tx = mc::Sender<app::Job>();
  {
    auto g = app->handle->state().job_tx.lock();
    *g = mc::Sender<app::Job>();
  }
  worker.join();
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
  std::printf("save_latency: %d saves, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", saves, pct(0.50), pct(0.99),
              ms.back());
}

void peer(const fs::path& corpus, const fs::path& work) {
  if (std::getenv("KEL_RECOLL") == nullptr || std::system("command -v recollindex > /dev/null") != 0) {
    std::printf("peer: skipped (set KEL_RECOLL=1 with recoll installed)\n");
    return;
  }
  const fs::path conf = work / "recoll";
  fs::create_directories(conf);
  std::ofstream(conf / "recoll.conf") << "topdirs = " << corpus.string() << "\n";
  const std::string cmd = "recollindex -c '" + conf.string() + "' > '" + (conf / "index.log").string() + "' 2>&1";
  const auto t0 = Clock::now();
  const ChildRun run = run_shell(cmd);
  const double s = secs_since(t0);
  const int rc = run.exit_code;
  const std::uint64_t bytes = folder_bytes(corpus);
  std::uint64_t files = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(corpus, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    files += it->is_regular_file(ec) ? 1 : 0;
  std::printf("peer: recollindex exit %d, %llu files in the folder, %.1f MiB in %.2f s: %.1f files/s, %.2f MiB/s\n",
              rc, static_cast<unsigned long long>(files), mib(bytes), s, files / s, mib(bytes) / s);
  std::printf("peer: index %.1f MiB (xapiandb %.1f MiB); peak RSS %.1f MiB (its own processes)\n",
              mib(folder_bytes(conf)), mib(folder_bytes(conf / "xapiandb")), run.peak_rss_kib / 1024.0);
}

}  // namespace

int main() {
  const char* corpus_env = std::getenv("KEL_CORPUS");
  if (corpus_env == nullptr || !fs::is_directory(corpus_env)) {
    std::fprintf(stderr, "set KEL_CORPUS to a make-corpus folder\n");
    return 2;
  }
  const fs::path corpus = fs::canonical(corpus_env);
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = (fs::path(tmp != nullptr ? tmp : "/tmp") / "kel-bench-jobs-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path work = tmpl;
  const int saves = std::getenv("KEL_SAVES") ? std::atoi(std::getenv("KEL_SAVES")) : 200;

  // The folder job first: the peak RSS of this process's children is then the extraction helpers'
  // alone. The peer's figure comes from its own process (wait4), whatever ran before it.
  folder_job_and_rerun(corpus, work);
  peer(corpus, work);
  no_change_10000(work);
  save_latency(work, saves);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
