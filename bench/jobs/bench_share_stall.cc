// A listed share that stops answering while files on it have changed, through the worker, the
// extraction helpers and the index, as the program runs them (the test share of morvane-common, served
// by this process over FUSE):
//
//   local   a pass over the share is queued, and behind it the single-file job of a file saved in
//           another, local listed folder, as the change handler queues it: seconds from queueing
//           until a search finds the saved file, while the share still does not answer;
//   waiting meanwhile, what is left waiting on the share: the calls the share holds (its requests),
//           the threads of this process asleep in the kernel on it, and the helper processes;
//   back    the share answers again: seconds until a search finds every changed file on it, with no
//           job sent (no Reindexar, no change);
// for each count of changed files, the median (and the range) of R rounds, each with a fresh data
// folder, a fresh share and a fresh local folder.
//
//   KEL_STALL_FILES=10,1000 KEL_ROUNDS=3 KEL_STALL_HOLD=all bench_share_stall
// KEL_STALL_HOLD: what the share stops answering: all (look-ups, listings and reads, as a server
// gone away), reads (only the reads of the files' bytes), listings or lookups. Needs /dev/fuse and the
// right to mount (root). Work folders go to $TMPDIR/kel-bench-stall-* and are removed at the end.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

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
#include "morvane-common/stalled_places.h"
#include "morvane-common/testing/hanging_share.h"
#include "morvane-common/thread.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/tests/jobs_engine_handles.h"

namespace fs = std::filesystem;
namespace mc = morvane::common;
using namespace yelto;
using Clock = std::chrono::steady_clock;

namespace {

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

class NoEvents final : public app::EventSink {
 public:
  void emit(const std::string&, const std::string&) override {}
};

// One program as it runs: the engine over `data`, the settings listing `folders`, and the worker on
// a thread of its own over the application's own job queue (the one the jobs queue passes on).
class Program {
 public:
  Program(const fs::path& data, const std::vector<std::string>& folders) {
    auto e = state::Engine::open(data.string());
    if (!e.ok()) {
      std::fprintf(stderr, "cannot open the engine: %s\n", e.error().display().c_str());
      std::exit(1);
    }
    engine_ = std::make_shared<state::Engine>(std::move(e).value());
    state::Config config = state::default_config();
    config.indexing.paths = folders;
    if (!engine_->save_config(config).ok()) {
      std::fprintf(stderr, "cannot store the settings\n");
      std::exit(1);
    }
    auto [jtx, jrx] = mc::channel<app::Job>();
    auto [wtx, wrx] = mc::channel<app::WatchCommand>();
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
  }

  ~Program() {
    *handle_->state().job_tx.lock() = mc::Sender<app::Job>();
    worker_.join();
    handle_->state().engine.lock()->close();
  }

  void send(app::Job job) {
    if (!handle_->state().job_tx.lock()->send(std::move(job)).ok()) std::fprintf(stderr, "the worker is gone\n");
  }

  std::uint64_t hits(const std::string& word) {
    state::SearchRequest r;
    r.text = word;
    r.limit = 0;
    auto g = handle_->state().engine.lock();
    auto page = g->jobs_engine()->search(r);
    return page.ok() ? page->total : 0;
  }

 private:
  std::shared_ptr<state::Engine> engine_;
  app::AppHandlePtr handle_;
  NoEvents events_;
  mc::JoinHandle worker_;
};

// The first line of a file of /proc; empty when it cannot be read.
std::string proc_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Whether the task at `task` (a /proc/<pid>/task/<tid> folder) sleeps in the kernel on a share:
// beyond interruption, or in a function of the FUSE client (a request that got no answer).
bool asleep_on_share(const fs::path& task) {
  const std::string stat = proc_line(task / "stat");
  const std::size_t close = stat.rfind(')');
  const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
  const std::string wchan = proc_line(task / "wchan");
  return state == 'D' || wchan.find("fuse") != std::string::npos || wchan.find("request_wait") != std::string::npos;
}

// The threads of this process asleep on a share, and the processes it started (the helpers) of which a
// thread is.
std::pair<int, int> waiting_on_share() {
  int threads = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) threads += asleep_on_share(task.path());
  int processes = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool mine = false;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) mine = line.substr(line.find_first_not_of(" \t", 5)) == me;
    }
    if (!mine) continue;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(entry.path() / "task", ec)) {
      if (asleep_on_share(task.path())) {
        ++processes;
        break;
      }
    }
  }
  return {threads, processes};
}

enum class Hold { All, Reads, Listings, Lookups };

// The requests the share holds now, of every kind (up to 64 of each looked for).
std::size_t held(mc::testing::HangingShare& share) {
  std::size_t all = 0;
  for (const auto wait : {&mc::testing::HangingShare::wait_for_held_reads,
                          &mc::testing::HangingShare::wait_for_held_listings,
                          &mc::testing::HangingShare::wait_for_held_lookups}) {
    std::size_t k = 0;
    while (k < 64 && (share.*wait)(k + 1, std::chrono::milliseconds(0))) ++k;
    all += k;
  }
  return all;
}

struct Round {
  double local = -1;  // seconds until the local save was found; negative when not within the limit
  double back = -1;   // seconds after the share answered until every changed file was found
  std::size_t requests = 0;
  int threads = 0;
  int processes = 0;
  std::size_t calls = 0;  // place calls whose thread has not ended (stalled_places.h)
};

Round round_of(const fs::path& work, int n, Hold hold, int round, double limit) {
  const fs::path base = work / ("r" + std::to_string(n) + "-" + std::to_string(round));
  const fs::path share_dir = base / "share";
  const fs::path local = base / "local";
  fs::create_directories(share_dir);
  fs::create_directories(local);
  Round out;
  {
    mc::testing::HangingShare share(share_dir.string(), mc::testing::HangingShare::ReadMode::Asynchronous);
    if (!share.mounted()) {
      std::fprintf(stderr, "no share can be mounted here: %s\n", share.why().c_str());
      std::exit(1);
    }
    constexpr std::int64_t kTime = 1'700'000'000;
    const auto name = [](int i) { return "carpeta" + std::to_string(i % 10) + "/nota" + std::to_string(i) + ".txt"; };
    for (int i = 0; i < n; ++i) share.put(name(i), "nota antigua numero" + std::to_string(i), kTime);
    std::ofstream(local / "previo.txt") << "documento previo";
    Program program(base / "data", {share_dir.string(), local.string()});
    program.send(app::Job{app::Job::IndexFolder{share_dir.string()}});
    program.send(app::Job{app::Job::IndexFolder{local.string()}});
    const auto t_index = Clock::now();
    while ((program.hits("antigua") < static_cast<std::uint64_t>(n) || program.hits("previo") < 1) &&
           secs_since(t_index) <= limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // The files change, and the share stops answering.
    for (int i = 0; i < n; ++i) share.put(name(i), "nota nueva numero" + std::to_string(i), kTime + 60);
    if (hold == Hold::All || hold == Hold::Reads) share.hang_reads();
    if (hold == Hold::All || hold == Hold::Listings) share.hang_listings();
    if (hold == Hold::All || hold == Hold::Lookups) share.hang_lookups();
    const fs::path saved = local / "guardado.txt";
    std::ofstream(saved) << "documento guardado localmente";
    const auto t0 = Clock::now();
    program.send(app::Job{app::Job::IndexFolder{share_dir.string()}});
    program.send(app::Job{app::Job::UpsertFile{saved.string()}});
    while (program.hits("localmente") < 1 && secs_since(t0) <= limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (program.hits("localmente") == 1) out.local = secs_since(t0);
    // What waits on the share once the worker has gone on (the pass ended, the save found).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    out.requests = held(share);
    std::tie(out.threads, out.processes) = waiting_on_share();
    out.calls = mc::place_counts().calls_running;

    const auto t1 = Clock::now();
    share.answer_all();
    while (program.hits("nueva") < static_cast<std::uint64_t>(n) && secs_since(t1) <= limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (program.hits("nueva") == static_cast<std::uint64_t>(n)) out.back = secs_since(t1);
  }
  mc::wait_for_place_calls();
  std::printf("stall %d files round %d: local save found after %.2f s; waiting on the share: %zu requests, %d "
              "threads, %d processes (%zu place calls); all %d found %.2f s after it answered\n",
              n, round, out.local, out.requests, out.threads, out.processes, out.calls, n, out.back);
  std::fflush(stdout);
  return out;
}

std::vector<int> counts_from(const char* env) {
  std::vector<int> counts;
  std::stringstream in(env != nullptr ? env : "10,1000");
  for (std::string k; std::getline(in, k, ',');)
    if (!k.empty()) counts.push_back(std::atoi(k.c_str()));
  return counts;
}

Hold hold_from(const char* env) {
  const std::string h = env != nullptr ? env : "all";
  if (h == "reads") return Hold::Reads;
  if (h == "listings") return Hold::Listings;
  if (h == "lookups") return Hold::Lookups;
  return Hold::All;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::vector<int> counts = counts_from(std::getenv("KEL_STALL_FILES"));
  const int rounds = std::getenv("KEL_ROUNDS") ? std::atoi(std::getenv("KEL_ROUNDS")) : 3;
  const Hold hold = hold_from(std::getenv("KEL_STALL_HOLD"));
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = (fs::path(tmp != nullptr ? tmp : "/tmp") / "kel-bench-stall-XXXXXX").string();
  if (counts.empty() || rounds <= 0 || ::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path work = tmpl;
  for (const int n : counts) {
    std::vector<double> local, back;
    std::size_t most_requests = 0;
    int most_threads = 0, most_processes = 0;
    bool all_found = true;
    for (int r = 0; r < rounds; ++r) {
      const Round got = round_of(work, n, hold, r, 600);
      local.push_back(got.local);
      back.push_back(got.back);
      most_requests = std::max(most_requests, got.requests);
      most_threads = std::max(most_threads, got.threads);
      most_processes = std::max(most_processes, got.processes);
      all_found = all_found && got.local >= 0 && got.back >= 0;
    }
    std::printf("stall %d files: local save found after %.2f s median of %d (min %.2f, max %.2f); at most %zu "
                "requests, %d threads and %d processes waiting on the share; every file found %.2f s median "
                "(min %.2f, max %.2f) after it answered%s\n",
                n, median(local), rounds, *std::min_element(local.begin(), local.end()),
                *std::max_element(local.begin(), local.end()), most_requests, most_threads, most_processes,
                median(back), *std::min_element(back.begin(), back.end()), *std::max_element(back.begin(), back.end()),
                all_found ? "" : " (NOT all found in every round)");
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
