// What deletions and the state store's reads cost as the "mtimes" table grows, side by side with
// how they were made before, in one run. For each table size N (rows shaped like real ones: paths of
// 40 to 160 bytes under one root, signatures "1700000000000:12345"-like):
//
//   lookup_full        the read a removal of a path without a row used to make under the engine
//                      lock: every row copied (all_mtimes), the keys below the path picked; with
//                      the database's default cache (as the store was opened before) and with the
//                      state store's
//   lookup_range       the reads it makes now: the path's row, and the rows under "path/" (a bounded
//                      range read), both finding nothing
//   folder_full        the same for a folder holding 100 rows (folder removal, the settings page's
//                      count): every row copied and filtered
//   folder_range       the rows under the folder read as a range
//   remove_unknown     one RemoveFile job through the worker for a path without a row: median and
//                      max of 20 runs (before, each also committed the index: see commit_one)
//   commit_one         one RemoveFile job for a file with a row: one writer, one commit
//   burst              B RemoveFile jobs queued at once for paths without rows (a build clean) run
//                      by the worker, then B with rows (one commit for all of them)
//   rss                in a fresh process each: the store opened with the database's default cache
//                      (before) or with the state store's (now), one full read of the rows (the
//                      folder job's no-change check, what a full pass makes), resident memory after
//                      it, and once the heap the copy freed is given back (what the store holds),
//                      in MiB
//
//   KEL_ROWS=100000,1000000 KEL_BURST=1000 bench_state_removal
// Work folders go to $TMPDIR/kel-bench-removal-* and are removed.
#include <malloc.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "morvane-common/channel.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/tests/jobs_engine_handles.h"

namespace fs = std::filesystem;
namespace mc = morvane::common;
using namespace yelto;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kDocs = "/home/someone/Documentos";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double rss_mib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::vector<state::MtimeRow> rows_under(const std::string& root, std::size_t n, std::uint64_t seed) {
  std::vector<std::string> words;
  std::ifstream in("/usr/share/dict/american-english");
  for (std::string w; std::getline(in, w);)
    if (!w.empty() && w.find('\'') == std::string::npos && static_cast<unsigned char>(w[0]) < 0x80) words.push_back(w);
  if (words.empty()) words = {"alpha", "beta", "gamma", "delta"};
  std::mt19937_64 rng(seed);
  std::map<std::string, std::string> unique;
  while (unique.size() < n) {
    std::string path = root;
    const std::size_t len = root.size() + 16 + rng() % 121;
    while (path.size() < len) path += "/" + words[rng() % words.size()];
    path += ".pdf";
    unique[path] = state::file_signature(1700000000000 + static_cast<std::int64_t>(rng() % 100000000000),
                                         rng() % 10000000);
  }
  return {unique.begin(), unique.end()};
}

std::string fresh_folder() {
  std::string tpl = (fs::temp_directory_path() / "kel-bench-removal-XXXXXX").string();
  if (::mkdtemp(tpl.data()) == nullptr) std::abort();
  return tpl;
}

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::stoul(text) : fallback;
}

std::vector<std::size_t> sizes_from_env() {
  const char* text = std::getenv("KEL_ROWS");
  std::vector<std::size_t> sizes;
  std::stringstream ss(text != nullptr ? text : "100000,1000000");
  for (std::string item; std::getline(ss, item, ',');) sizes.push_back(std::stoul(item));
  return sizes;
}

// The median of `runs` timings of `op`, in ms.
template <class Op>
double median_ms(int runs, Op&& op) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point t0 = Clock::now();
    op();
    t.push_back(ms_since(t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The state file at `path` filled with N rows: N - 100 - B under kDocs, 100 under a project folder,
// and B "indexed" files whose removal the burst makes.
void fill(const std::string& path, std::size_t n, std::size_t burst) {
  auto store = state::StateStore::open(path);
  if (!store.ok()) std::abort();
  std::vector<state::MtimeRow> rows = rows_under(kDocs, n - 100 - burst, 42);
  for (auto& r : rows_under(kDocs + "/zz-project", 100, 7)) rows.push_back(std::move(r));
  for (std::size_t i = 0; i < burst; ++i) rows.emplace_back(kDocs + "/zz-indexed/f" + std::to_string(i) + ".txt", "1:1");
  if (!store->put_mtimes(rows).ok()) std::abort();
}

// Opens the file with these cache budgets, reads every row once and prints the resident memory
// before, after, and after the heap the copy freed is given back (what the store holds), in MiB. Run in a process of its own (rss_of_full_read): a forked child would
// inherit the heap the bench filled and freed, and the cache would grow into those pages unseen.
int full_read_child(const std::string& path, std::uint64_t read_cache, std::uint64_t write_buffer) {
  halv::DatabaseOptions o;
  o.read_cache_bytes = read_cache;
  o.write_buffer_bytes = write_buffer;
  const double before = rss_mib();
  {
    auto db = halv::Database::create(path, o);
    if (!db.ok()) return 2;
    auto store = state::StateStore::from_database(std::move(db).value());
    if (!store.ok()) return 3;
    {
      auto rows = store->all_mtimes();
      if (!rows.ok()) return 4;
    }
    const double after = rss_mib();
    // What the store itself holds: the heap the copy of the rows freed given back first.
    ::malloc_trim(0);
    std::printf("%.3f %.3f %.3f\n", before, after, rss_mib());
  }
  return 0;
}

struct FullReadRss {
  double before, after, held;
};

FullReadRss rss_of_full_read(const std::string& path, std::uint64_t read_cache, std::uint64_t write_buffer) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(5);
    const std::string cache = std::to_string(read_cache), buffer = std::to_string(write_buffer);
    ::execl("/proc/self/exe", "bench_state_removal", "--full-read", path.c_str(), cache.c_str(), buffer.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(6);
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  FullReadRss r{};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%lf %lf %lf", &r.before, &r.after, &r.held) != 3) {
    std::fprintf(stderr, "the full read in its own process failed (status %d)\n", status);
    std::abort();
  }
  return r;
}

// The median time of a full copy of the rows (what a removal without a row made before) with the
// file opened with these cache budgets.
double full_scan_ms(const std::string& path, const halv::DatabaseOptions& o, const std::string& unknown) {
  auto db = halv::Database::create(path, o);
  if (!db.ok()) std::abort();
  auto store = state::StateStore::from_database(std::move(db).value());
  if (!store.ok()) std::abort();
  return median_ms(5, [&] {
    auto rows = store->all_mtimes();
    std::size_t below = 0;
    for (const auto& r : *rows) below += state::is_key_under_folder(r.first, unknown) ? 1 : 0;
    if (below != 0) std::abort();
  });
}

void run(std::size_t n, std::size_t burst) {
  const std::string root = fresh_folder();
  const std::string path = root + "/state.halv";
  fill(path, n, burst + 5);  // 5 more for commit_one
  std::printf("rows=%zu file=%.1f MiB\n", n, static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0));

  const halv::DatabaseOptions defaults;
  const auto before = rss_of_full_read(path, defaults.read_cache_bytes, defaults.write_buffer_bytes);
  const auto now = rss_of_full_read(path, state::kStateReadCacheBytes, state::kStateWriteBufferBytes);
  for (const auto& [name, cache, r] : {std::tuple("default cache", defaults.read_cache_bytes, before),
                                        std::tuple("state cache", state::kStateReadCacheBytes, now)}) {
    std::printf("rows=%zu rss %s (%.0f MiB): %.1f -> %.1f MiB (+%.1f), freed heap given back: %.1f MiB (+%.1f)\n", n,
                name, static_cast<double>(cache) / (1 << 20), r.before, r.after, r.after - r.before, r.held,
                r.held - r.before);
  }
  const std::string unknown = kDocs + "/build/tmp.o";
  {
    auto index = state::open_index_folder(root + "/index");
    auto store = state::StateStore::open(path);
    if (!index.ok() || !store.ok()) std::abort();
    auto engine = std::make_shared<state::Engine>(std::move(index).value(), std::move(store).value());

    const std::string project = kDocs + "/zz-project/";
    const double lookup_full = median_ms(5, [&] {
      auto rows = engine->all_mtimes();
      std::size_t below = 0;
      for (const auto& r : *rows) below += state::is_key_under_folder(r.first, unknown) ? 1 : 0;
      if (below != 0) std::abort();
    });
    const double lookup_range = median_ms(21, [&] {
      auto own = engine->get_mtime(unknown);
      auto rows = engine->mtimes_with_prefix(unknown + "/");
      if (!own.ok() || own->has_value() || !rows.ok() || !rows->empty()) std::abort();
    });
    const double folder_full = median_ms(5, [&] {
      auto rows = engine->all_mtimes();
      std::size_t below = 0;
      for (const auto& r : *rows) below += std::string_view(r.first).starts_with(project) ? 1 : 0;
      if (below != 100) std::abort();
    });
    const double folder_range = median_ms(21, [&] {
      auto count = engine->count_keys_with_prefix(project);
      if (!count.ok() || *count != 100) std::abort();
    });
    std::printf("rows=%zu lookup_full (state cache)=%.3f ms lookup_range=%.4f ms folder_full=%.3f ms "
                "folder_range=%.4f ms\n",
                n, lookup_full, lookup_range, folder_full, folder_range);

    app::Flag paused = std::make_shared<std::atomic<bool>>(false);
    app::Flag cancel = std::make_shared<std::atomic<bool>>(false);
    auto [job_tx, job_rx] = mc::channel<app::Job>();
    auto [watch_tx, watch_rx] = mc::channel<app::WatchCommand>();
    auto st = std::make_shared<app::AppState>(
        paused, cancel,
        app::Engine(std::make_unique<jobs::testing::EngineIndex>(engine),
                    std::make_unique<jobs::testing::EngineStore>(engine)),
        std::move(job_tx), std::move(watch_tx));
    auto app = std::make_shared<app::AppHandle>();
    app->manage(st);
    {
      jobs::JobContext ctx(app, paused, cancel);
      int i = 0;
      std::size_t spare = burst + 5;
      const double single = median_ms(21, [&] {
        jobs::run_job(ctx, {}, app::Job{app::Job::RemoveFile{kDocs + "/build/tmp" + std::to_string(i++) + ".o"}});
      });
      const double commit = median_ms(5, [&] {
        jobs::run_job(ctx, {}, app::Job{app::Job::RemoveFile{kDocs + "/zz-indexed/f" + std::to_string(--spare) + ".txt"}});
      });
      std::printf("rows=%zu remove_unknown median=%.3f ms commit_one median=%.1f ms\n", n, single, commit);
    }
    for (const bool indexed : {false, true}) {
      auto [tx, rx] = mc::channel<app::Job>();
      for (std::size_t i = 0; i < burst; ++i) {
        const std::string p = indexed ? kDocs + "/zz-indexed/f" + std::to_string(i) + ".txt"
                                      : kDocs + "/build/obj" + std::to_string(i) + ".o";
        if (!tx.send(app::Job{app::Job::RemoveFile{p}}).ok()) std::abort();
      }
      { auto gone = std::move(tx); }
      const Clock::time_point t0 = Clock::now();
      jobs::run_worker(app, std::move(rx), paused, cancel, {});
      const double total = ms_since(t0);
      std::printf("rows=%zu burst=%zu %s total=%.1f ms per_removal=%.3f ms\n", n, burst,
                  indexed ? "with_rows" : "without_rows", total, total / static_cast<double>(burst));
    }
    auto g = st->engine.lock();
    g->close();
  }
  // After the engine's reads, so that neither cache is measured on a file still being written back.
  std::printf("rows=%zu lookup_full (default cache)=%.3f ms\n", n, full_scan_ms(path, defaults, unknown));
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--full-read") {
    return full_read_child(argv[2], std::stoull(argv[3]), std::stoull(argv[4]));
  }
  const std::size_t burst = env_size("KEL_BURST", 1000);
  for (std::size_t n : sizes_from_env()) run(n, burst);
  return 0;
}
