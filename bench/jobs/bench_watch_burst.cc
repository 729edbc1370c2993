// Files written at once into a listed folder (a documentation build, an export) until a search
// finds every one, through the real notifier, change handler and worker:
//
//   burst  N files of one kind written one after another as fast as the disk takes them; from the
//          first write until a search finds all N: wall time and files/s, the median (and the
//          range) of R rounds, each in a fresh data folder and a fresh listed folder. The kinds are
//          measured in turn, round by round, so that a busy moment of the machine falls on both.
//   wait   meanwhile, what the window's thread sees: a command that takes the engine lock every
//          5 ms (as the count of documents does), the longest it waited for it in the round; the
//          median of the rounds' longest waits.
//
//   KEL_BURST=1000 KEL_ROUNDS=3 KEL_BURST_KINDS=html,txt KEL_BURST_KIB=2 bench_watch_burst
// HTML pages of about 2 KiB each, as a documentation build writes them (KEL_BURST_KIB: more words
// each, up to that size); the text files hold the same words. Work folders go to
// $TMPDIR/kel-bench-burst-* and are removed at the end.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morvane-common/channel.h"
#include "morvane-common/thread.h"
#include "yelto-app/src/main/jobs/watch.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/tests/jobs_engine_handles.h"

namespace fs = std::filesystem;
namespace mc = morvane::common;
using namespace yelto;
using Clock = std::chrono::steady_clock;

namespace {

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A command on the window's thread: takes the engine lock every 5 ms, as the count of documents
// does, and keeps the longest wait for it, until stopped.
class LockWaits {
 public:
  explicit LockWaits(app::AppHandlePtr handle) : handle_(std::move(handle)) {
    thread_ = mc::spawn("bench-window", [this] {
      while (!stop_.load()) {
        const auto t0 = Clock::now();
        { auto engine = handle_->state().engine.lock(); }
        longest_ = std::max(longest_.load(), secs_since(t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // Stops the command; the longest wait in seconds.
  double stop() {
    stop_.store(true);
    thread_.join();
    return longest_.load();
  }

 private:
  app::AppHandlePtr handle_;
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_{0};
  mc::JoinHandle thread_;
};

class NoEvents final : public app::EventSink {
 public:
  void emit(const std::string&, const std::string&) override {}
};

// One program as it runs: the engine over `data`, the settings listing `folder`, the worker on a
// thread of its own, and the notifier watching the folder with the change handler.
class Program {
 public:
  Program(const fs::path& data, const fs::path& folder) {
    auto e = state::Engine::open(data.string());
    if (!e.ok()) {
      std::fprintf(stderr, "cannot open the engine: %s\n", e.error().display().c_str());
      std::exit(1);
    }
    engine_ = std::make_shared<state::Engine>(std::move(e).value());
    state::Config config = state::default_config();
    config.indexing.paths = {folder.string()};
    if (!engine_->save_config(config).ok()) {
      std::fprintf(stderr, "cannot store the settings\n");
      std::exit(1);
    }
    auto [jtx, jrx] = mc::channel<app::Job>();
    auto [wtx, wrx] = mc::channel<app::WatchCommand>();
    handler_tx_ = jtx;
    auto st = std::make_shared<app::AppState>(
        std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
        app::Engine(std::make_unique<jobs::testing::EngineIndex>(engine_),
                    std::make_unique<jobs::testing::EngineStore>(engine_)),
        std::move(jtx), std::move(wtx));
    handle_ = std::make_shared<app::AppHandle>();
    handle_->manage(st);
    handle_->events = &events_;
    worker_ = mc::spawn("bench-worker", [h = handle_, rx = std::move(jrx)]() mutable {
      extract::ExtractOptions o;
      o.helpers.path = KEL_EXTRACT_HELPER;
      const app::AppState& s = h->state();
      jobs::run_worker(h, std::move(rx), s.paused, s.cancel, jobs::JobBodies{}, {}, o);
    });
    auto notifier = platform::make_inotify_notifier(
        [tx = handler_tx_](platform::WatchNotification n) mutable { jobs::on_watch_event(tx, std::move(n)); });
    if (!notifier.ok() || !(*notifier)->watch(folder.string()).ok()) {
      std::fprintf(stderr, "cannot watch %s\n", folder.c_str());
      std::exit(1);
    }
    notifier_ = std::move(notifier).value();
  }

  ~Program() {
    notifier_.reset();
    handler_tx_ = mc::Sender<app::Job>();
    *handle_->state().job_tx.lock() = mc::Sender<app::Job>();
    worker_.join();
    handle_->state().engine.lock()->close();
  }

  std::uint64_t hits(const std::string& word) {
    state::SearchRequest r;
    r.text = word;
    r.limit = 0;
    auto g = handle_->state().engine.lock();
    auto page = g->jobs_engine()->search(r);
    return page.ok() ? page->total : 0;
  }

  const app::AppHandlePtr& handle() const { return handle_; }

 private:
  std::shared_ptr<state::Engine> engine_;
  app::AppHandlePtr handle_;
  NoEvents events_;
  mc::Sender<app::Job> handler_tx_;
  mc::JoinHandle worker_;
  std::unique_ptr<platform::ChangeNotifier> notifier_;
};

// About 2 KiB of a page (`kib` KiB with more words), with the word every file holds and one of its own.
std::string body(const std::string& kind, int i, int kib) {
  std::ostringstream words;
  const int count = std::max(200, kib * 1024 / 10);
  for (int w = 0; w < count; ++w) words << "palabra" << (i * 7 + w) % 997 << ' ';
  const std::string own = "ficha" + std::to_string(i) + "fin";
  if (kind == "html") {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Página " + std::to_string(i) +
           "</title><style>body{margin:0}</style></head><body><nav><a href=\"index.html\">Índice</a></nav>"
           "<h1>Sección " + std::to_string(i) + "</h1><p>comunburst " + own + "</p><p>" + words.str() +
           "</p></body></html>\n";
  }
  return "Sección " + std::to_string(i) + "\ncomunburst " + own + "\n" + words.str() + "\n";
}

struct Round {
  double found_after = -1;  // seconds; negative when not all were found in time
  double longest_wait = 0;  // seconds the window's thread waited for the engine lock at most
};

// One round: seconds from the first write until all `n` files are found; negative when they were
// not all found within `limit` seconds. Printed once the program is gone: while a job runs, the
// worker silences standard output.
Round round_of(const fs::path& work, const std::string& kind, int n, int kib, int round, double limit) {
  const fs::path base = work / (kind + std::to_string(round));
  const fs::path folder = base / "docs";
  fs::create_directories(folder / "api");
  double written = 0;
  Round out;
  std::uint64_t found = 0;
  {
    Program program(base / "data", folder);
    LockWaits window(program.handle());
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::ofstream(folder / "api" / ("pagina" + std::to_string(i) + "." + kind)) << body(kind, i, kib);
    }
    written = secs_since(t0);
    while ((found = program.hits("comunburst")) < static_cast<std::uint64_t>(n) && secs_since(t0) <= limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (found == static_cast<std::uint64_t>(n)) out.found_after = secs_since(t0);
    out.longest_wait = window.stop();
  }
  if (out.found_after < 0) {
    std::printf("burst %s round %d: only %llu of %d found after %.0f s\n", kind.c_str(), round,
                static_cast<unsigned long long>(found), n, limit);
  } else {
    std::printf("burst %s round %d: %d files written in %.2f s, all found after %.2f s, engine lock waited for "
                "%.0f ms at most\n", kind.c_str(), round, n, written, out.found_after, out.longest_wait * 1000);
  }
  std::fflush(stdout);
  return out;
}

std::vector<std::string> kinds_from(const char* env) {
  std::vector<std::string> kinds;
  std::stringstream in(env != nullptr ? env : "html,txt");
  for (std::string k; std::getline(in, k, ',');)
    if (!k.empty()) kinds.push_back(k);
  return kinds;
}

}  // namespace

int main() {
  const int n = std::getenv("KEL_BURST") ? std::atoi(std::getenv("KEL_BURST")) : 1000;
  const int rounds = std::getenv("KEL_ROUNDS") ? std::atoi(std::getenv("KEL_ROUNDS")) : 3;
  const int kib = std::getenv("KEL_BURST_KIB") ? std::atoi(std::getenv("KEL_BURST_KIB")) : 2;
  const std::vector<std::string> kinds = kinds_from(std::getenv("KEL_BURST_KINDS"));
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = (fs::path(tmp != nullptr ? tmp : "/tmp") / "kel-bench-burst-XXXXXX").string();
  if (n <= 0 || rounds <= 0 || ::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path work = tmpl;

  std::vector<std::vector<double>> seconds(kinds.size());
  std::vector<std::vector<double>> waits(kinds.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const Round got = round_of(work, kinds[k], n, kib, r, 600);
      seconds[k].push_back(got.found_after);
      waits[k].push_back(got.longest_wait);
    }
  }
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    std::vector<double>& w = waits[k];
    std::sort(w.begin(), w.end());
    std::printf("wait %s: the engine lock waited for at most %.0f ms (median of %d rounds; min %.0f, max %.0f)\n",
                kinds[k].c_str(), w[w.size() / 2] * 1000, rounds, w.front() * 1000, w.back() * 1000);
    std::vector<double>& s = seconds[k];
    if (std::any_of(s.begin(), s.end(), [](double x) { return x < 0; })) {
      std::printf("burst %s: %d files: not all found in every round\n", kinds[k].c_str(), n);
      continue;
    }
    std::sort(s.begin(), s.end());
    const double median = s[s.size() / 2];
    std::printf("burst %s: %d files all found after %.2f s median of %d (min %.2f, max %.2f): %.0f files/s\n",
                kinds[k].c_str(), n, median, rounds, s.front(), s.back(), n / median);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
