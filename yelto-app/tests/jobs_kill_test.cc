// The folder job killed from outside its process. A job runner (a child process: the real
// application engine on a data folder, the worker's job runner) runs the folder job over a folder of
// a few hundred real text files (Debian's Python documentation sources) while another child moves
// files out of the folder and back in, unchanged (a synced folder or a mount that is briefly
// absent). The runner is killed with SIGKILL at a random moment of its job; then a fresh runner opens
// what it left, as the program does at its next start, runs a full pass to its end and checks:
// - every file on disk is found exactly once (one live document under its key);
// - no file that is off the folder is found;
// - every stored signature names a file on disk, and the index holds nothing else.
// Between cycles some files are moved out, some moved back, some rewritten.
//
// Fast tier: a few cycles; long tier (KEL_LONG_TESTS=1): 120. A failing run prints its seed;
// KEL_TEST_SEED=<seed> replays the same changes and kill choices (not their timing).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morvane-common/testing/crash_harness.h"
#include "morvane/morvane.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/tests/jobs_engine_handles.h"
#include "yelto-app/tests/test_support.h"
#include "yelto-state/state.h"

namespace yelto::jobs::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFiles = 300;

// The real files: the Python documentation's sources (setup.sh installs them), else any text of
// /usr/share/doc. Sorted, so a seed picks the same files.
std::vector<fs::path> corpus_files() {
  std::vector<fs::path> found;
  for (const char* dir : {"/usr/share/doc/python3.11/html/_sources", "/usr/share/doc"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string name = it->path().filename().string();
      if (name.ends_with(".txt") && it->file_size(ec) > 0 && it->file_size(ec) < 400'000) found.push_back(it->path());
    }
    if (found.size() >= kFiles) break;
  }
  std::sort(found.begin(), found.end());
  if (found.size() > kFiles) found.resize(kFiles);
  return found;
}

// Drops every event: the runner has no page.
class NoPage final : public app::EventSink {
 public:
  void emit(const std::string&, const std::string&) override {}
};

// The program's engine on `data` with `root` as its one folder, the way it starts: the index folder
// and the state file opened (every signature forgotten when the index holds no document), the
// settings stored, a job context over them. Runs in a child: any failure ends the process.
struct Runner {
  NoPage page;
  std::shared_ptr<state::Engine> engine;
  app::AppHandlePtr app;
  std::unique_ptr<JobContext> ctx;
  std::optional<mc::Receiver<app::Job>> jobs_rx;

  Runner(const std::string& data, const std::string& root) {
    auto opened = state::Engine::open(data);
    if (!opened.ok()) {
      std::fprintf(stderr, "the engine did not open: %s\n", opened.error().display().c_str());
      ::_exit(3);
    }
    engine = std::make_shared<state::Engine>(std::move(opened).value());
    state::Config c = state::default_config();
    c.indexing.paths = {root};
    if (!engine->save_config(c).ok()) ::_exit(3);
    auto paused = std::make_shared<std::atomic<bool>>(false);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto [job_tx, job_rx] = mc::channel<app::Job>();
    auto [watch_tx, watch_rx] = mc::channel<app::WatchCommand>();
    jobs_rx.emplace(std::move(job_rx));
    auto st = std::make_shared<app::AppState>(
        paused, cancel, app::Engine(std::make_unique<EngineIndex>(engine), std::make_unique<EngineStore>(engine)),
        std::move(job_tx), std::move(watch_tx));
    app = std::make_shared<app::AppHandle>();
    app->manage(st);
    app->events = &page;
    ctx = std::make_unique<JobContext>(app, paused, cancel);
  }

  void folder_job(const std::string& root) { run_job(*ctx, {}, app::Job{app::Job::IndexFolder{root}}); }
};

// The files directly in `dir`, by path.
std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().string());
  return out;
}

// What the checking runner found wrong after its full pass, one line each; empty when all is well.
std::string check_after_full_pass(Runner& r, const std::string& root, const std::string& away) {
  std::string wrong;
  const auto say = [&](const std::string& line) {
    if (wrong.size() < 4000) wrong += line + "\n";
  };
  auto reader = morvane::reader::IndexReaderBuilder(r.engine->index().index()).try_into_reader();
  if (!reader.ok()) return "no reader: " + reader.error().display() + "\n";
  const morvane::core::Searcher searcher = reader->searcher();
  const morvane::schema::Field id = r.engine->index().fields().id;
  const auto found = [&](const std::string& key) -> std::uint64_t {
    morvane::query::TermQuery q(morvane::schema::Term::from_field_text(id, key),
                                morvane::schema::IndexRecordOption::Basic);
    auto n = searcher.search(q, morvane::collector::CountCollector{});
    if (!n.ok()) say("search failed for " + key + ": " + n.error().display());
    return n.ok() ? *n : 0;
  };
  const std::set<std::string> on_disk = files_in(root);
  for (const std::string& f : on_disk) {
    if (const std::uint64_t n = found(f); n != 1) say("on disk, found " + std::to_string(n) + " times: " + f);
  }
  for (const std::string& f : files_in(away)) {
    const std::string key = root + "/" + fs::path(f).filename().string();
    if (const std::uint64_t n = found(key); n != 0) say("removed, found " + std::to_string(n) + " times: " + key);
  }
  if (searcher.num_docs() != on_disk.size())
    say("the index holds " + std::to_string(searcher.num_docs()) + " documents for " + std::to_string(on_disk.size()) +
        " files");
  auto rows = r.engine->all_mtimes();
  if (!rows.ok()) return wrong + "no rows: " + rows.error().display() + "\n";
  for (const auto& [key, value] : *rows) {
    if (!on_disk.contains(key)) say("a row names no file on disk: " + key);
  }
  if (rows->size() != on_disk.size())
    say(std::to_string(rows->size()) + " rows for " + std::to_string(on_disk.size()) + " files");
  return wrong;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Starts a child running `body`, which ends the child with its exit code.
template <class Body>
pid_t start_child(Body&& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(body());
  }
  return pid;
}

// Waits for the child; its exit code, or -signal when a signal ended it.
int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1000;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1000;
}

// Moves a file between the folder and the place off it; the name stays, and so do the file's time
// and size: a file moved back is unchanged.
void move_between(const std::string& from_dir, const std::string& to_dir, const std::string& name) {
  std::error_code ec;
  fs::rename(from_dir + "/" + name, to_dir + "/" + name, ec);
}

TEST(FolderJobKill, AfterAKillAndAFullPassEveryFileOnDiskIsFoundOnceAndNoRemovedFile) {
  const std::vector<fs::path> corpus = corpus_files();
  if (corpus.size() < 100) GTEST_SKIP() << "no real text files here (setup.sh installs python3.11-doc)";
  const std::uint64_t seed = morvane::common::testing::test_seed("FolderJobKill");
  std::mt19937_64 rng(seed);
  const std::uint64_t cycles = morvane::common::testing::tier_count(4, 120);

  yelto::testing::TempDir tmp;
  const std::string data = tmp / "data";
  const std::string root = tmp / "docs";
  const std::string away = tmp / "away";
  fs::create_directories(data);
  fs::create_directories(root);
  fs::create_directories(away);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    // Names of their own: several sources share a name in different folders.
    const std::string name = std::to_string(i) + "-" + corpus[i].filename().string();
    fs::copy_file(corpus[i], root + "/" + name);
    names.push_back(name);
  }

  // How long a job takes: the kill comes at a random moment within it. A job that ended before its
  // kill says how long it took; a kill that came first stretches the guess a little, so the kills
  // spread over the whole job, its open, its scan, its batches and its commits.
  std::chrono::microseconds job_time = std::chrono::milliseconds(1500);
  std::uint64_t kills_in_job = 0, finished_first = 0;
  for (std::uint64_t cycle = 0; cycle < cycles; ++cycle) {
    // Between runs: some files leave the folder, some come back unchanged, a few are rewritten.
    for (const std::string& name : names) {
      const std::uint64_t roll = rng() % 100;
      if (roll < 12) {
        move_between(root, away, name);
      } else if (roll < 30) {
        move_between(away, root, name);
      } else if (roll < 33 && fs::exists(root + "/" + name)) {
        std::ofstream(root + "/" + name, std::ios::app) << "\nrevisado " << cycle << "\n";
      }
    }
    const std::uint64_t mover_seed = rng();
    const auto kill_after = std::chrono::microseconds(rng() % static_cast<std::uint64_t>(job_time.count() * 6 / 5 + 1));

    // While the runner works, files keep leaving and coming back.
    const pid_t mover = start_child([&] {
      std::mt19937_64 r(mover_seed);
      for (;;) {
        const std::string& name = names[r() % names.size()];
        if (r() % 2 == 0) {
          move_between(root, away, name);
        } else {
          move_between(away, root, name);
        }
        ::usleep(static_cast<useconds_t>(2000 + r() % 8000));
      }
      return 0;
    });
    ASSERT_GT(mover, 0);
    const Clock::time_point began = Clock::now();
    const pid_t runner = start_child([&] {
      Runner r(data, root);
      r.folder_job(root);
      return 0;
    });
    ASSERT_GT(runner, 0);
    // Kill at the chosen moment unless the job ended first.
    int ended = 0;
    bool killed = false;
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(runner, &status, WNOHANG);
      if (got == runner) {
        ended = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      if (Clock::now() - began >= kill_after) {
        ::kill(runner, SIGKILL);
        ended = wait_child(runner);
        killed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(mover, SIGKILL);
    wait_child(mover);
    if (killed) {
      ++kills_in_job;
      job_time += job_time / 8;
    } else {
      ASSERT_EQ(ended, 0) << "the runner failed; seed " << seed << ", cycle " << cycle;
      ++finished_first;
      job_time = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
    }

    // The next start: what the killed runner left is opened, and a full pass runs to its end.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t checker = start_child([&] {
      ::close(report[0]);
      Runner r(data, root);
      r.folder_job(root);
      const std::string wrong = check_after_full_pass(r, root, away);
      for (std::size_t off = 0; off < wrong.size();) {
        const ssize_t n = ::write(report[1], wrong.data() + off, wrong.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      return wrong.empty() ? 0 : 1;
    });
    ::close(report[1]);
    const std::string wrong = read_all(report[0]);
    ::close(report[0]);
    const int checked = wait_child(checker);
    ASSERT_EQ(checked, 0) << "after cycle " << cycle << (killed ? " (killed)" : " (ended by itself)") << ", seed "
                          << seed << ":\n"
                          << wrong;
  }
  std::printf("FolderJobKill: %llu cycles, %llu killed during the job, %llu ended before the kill; seed %llu\n",
              static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(kills_in_job),
              static_cast<unsigned long long>(finished_first), static_cast<unsigned long long>(seed));
}

}  // namespace
}  // namespace yelto::jobs::testing
