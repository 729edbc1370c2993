// Crash safety at the table level: a writer commits batches of rows into an "mtimes"-like and a
// "config"-like table and dies at any moment; every reopen must show exactly the tables of the last
// acknowledged commit (or of the one commit in flight, which may have landed).
//
// Fast tier: 60 kills and a sweep of failing writes and syncs. Long run, same binary:
//   HALV_TABLE_CRASH_RUNS=2000 ./halv_tests --gtest_filter='*TableCrash*:TableFault*'
// A failing run prints its seed; HALV_TABLE_CRASH_SEED=<seed> replays it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "halv/tests/test_support.h"

namespace halv {
namespace {

using testing::Rows;
using tree_store::page_store::FaultInjectingBackend;
using tree_store::page_store::FileBackend;
using tree_store::page_store::InMemoryBackend;
using tree_store::page_store::MemoryFile;

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

PageManagerOptions crash_options(bool version3 = false) {
  PageManagerOptions o;
  o.new_file_format_3 = version3;  // used only when the file is created
  o.region_size = 4096 * 512;  // small regions make the file grow and shrink often
  o.read_cache_bytes = 1 << 20;
  o.write_buffer_bytes = 64 * 4096;
  return o;
}

std::string path_key(std::mt19937_64& rng) {
  std::string k = "C:\\Users\\someone\\Documents\\";
  size_t len = 40 + rng() % 121;
  while (k.size() < len) k += static_cast<char>('a' + rng() % 26);
  return k.substr(0, len);
}

// The rows commit `i` inserts, and the keys it removes (rows of commit i - 3, in part).
struct Batch {
  Rows puts;
  std::vector<std::string> removes;
  std::string config;
};

Rows puts_of(uint64_t seed, uint64_t i) {
  std::mt19937_64 rng(seed * 1000003 + i);
  Rows puts;
  size_t n = 1 + rng() % 60;
  for (size_t j = 0; j < n; ++j)
    puts[path_key(rng)] = std::to_string(1700000000000 + rng() % 1000000000) + ":" + std::to_string(rng() % 100000);
  return puts;
}

Batch batch(uint64_t seed, uint64_t i) {
  Batch b;
  b.puts = puts_of(seed, i);
  if (i > 3) {
    std::mt19937_64 rng(seed * 7 + i);
    for (const auto& [k, v] : puts_of(seed, i - 3))
      if (rng() % 2 == 0) b.removes.push_back(k);
  }
  b.config = "{\"version\":1,\"commit\":" + std::to_string(i) + "}";
  return b;
}

void apply_batch(Rows& mtimes, const Batch& b) {
  for (const auto& [k, v] : b.puts) mtimes[k] = v;
  for (const auto& k : b.removes) mtimes.erase(k);
}

// One commit of the batch; false on any error.
bool commit_batch(Database& db, uint64_t i, const Batch& b) {
  auto txn = db.begin_write();
  if (!txn.ok()) return false;
  {
    auto m = txn->open_table("mtimes");
    if (!m.ok()) return false;
    for (const auto& [k, v] : b.puts)
      if (!m->insert(k, v).ok()) return false;
    for (const auto& k : b.removes)
      if (!m->remove(k).ok()) return false;
    auto c = txn->open_table("config");
    if (!c.ok()) return false;
    if (!c->insert("config", b.config).ok() || !c->insert("n", std::to_string(i)).ok()) return false;
  }
  return txn->commit().ok();
}

uint64_t committed_number(Database& db) {
  auto rows = testing::read_rows(db, "config");
  if (!rows || !rows->count("n")) return 0;
  return std::stoull(rows->at("n"));
}

// Child: reopen (repairing), then commit batches forever, reporting "begin n" and "done n".
[[noreturn]] void run_writer(const std::string& path, int report_fd, uint64_t seed, bool version3) {
  auto db = Database::create(path, crash_options(version3));
  if (!db.ok()) _exit(3);
  for (uint64_t i = committed_number(*db) + 1;; ++i) {
    uint64_t rec = i << 1;
    if (::write(report_fd, &rec, 8) != 8) _exit(7);
    if (!commit_batch(*db, i, batch(seed, i))) _exit(9);
    rec = (i << 1) | 1;
    if (::write(report_fd, &rec, 8) != 8) _exit(10);
  }
}

// The model of the tables after commit n.
struct Model {
  uint64_t seed;
  uint64_t at = 0;
  Rows mtimes;
  void advance_to(uint64_t n) {
    for (; at < n; ++at) apply_batch(mtimes, batch(seed, at + 1));
  }
  Rows config() const {
    if (at == 0) return {};
    return {{"config", batch(seed, at).config}, {"n", std::to_string(at)}};
  }
};

void expect_model(Database& db, Model& model, uint64_t acknowledged, uint64_t in_flight) {
  uint64_t got = committed_number(db);
  if (in_flight != 0 && got == in_flight) acknowledged = got;  // the commit in flight landed
  ASSERT_EQ(got, acknowledged);
  model.advance_to(got);
  auto mtimes = testing::read_rows(db, "mtimes");
  ASSERT_EQ(mtimes.value_or(Rows{}), model.mtimes);
  ASSERT_EQ(testing::read_rows(db, "config").value_or(Rows{}), model.config());
}

class TableCrash : public ::testing::TestWithParam<bool> {};

TEST_P(TableCrash, KilledWriterLeavesTheLastAcknowledgedTables) {
  const bool version3 = GetParam();
  const uint64_t runs = env_or("HALV_TABLE_CRASH_RUNS", 40);
  const uint64_t seed = env_or("HALV_TABLE_CRASH_SEED", std::random_device{}());
  std::printf("table crash seed %llu, %llu runs, version %d\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(runs), version3 ? 3 : 2);
  std::mt19937_64 rng(seed);
  auto dir = std::filesystem::temp_directory_path() / ("halv-table-crash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "state.halv").string();
  // Created before the first kill: a file killed while it is being created is refused as "not a
  // database" (its header gets the magic last), which is the storage layer's own test.
  ASSERT_TRUE(Database::create(path, crash_options(version3)).ok());
  Model model{seed};
  uint64_t acknowledged = 0;
  for (uint64_t run = 0; run < runs; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run << " seed " << seed);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_writer(path, fds[1], seed, version3);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
    uint64_t in_flight = 0, rec;
    while (::read(fds[0], &rec, 8) == 8) {
      if (rec & 1) {
        acknowledged = rec >> 1;
        in_flight = 0;
      } else {
        in_flight = rec >> 1;
      }
    }
    ::close(fds[0]);
    auto db = Database::create(path, crash_options(version3));
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_EQ(db->page_manager()->file_format_version(), version3 ? 3 : 2);
    expect_model(*db, model, acknowledged, in_flight);
    acknowledged = model.at;
  }
  std::printf("last commit %llu, %zu rows\n", static_cast<unsigned long long>(model.at), model.mtimes.size());
  EXPECT_GT(model.at, 0u);
  std::filesystem::remove_all(dir);
}

// A database whose Nth write or sync fails (and every operation after it), then process death
// (all writes made reached the file) or power loss (only synced bytes survive).
// Returns whether the fault hit a commit (so the sweep can show it tested failures).
bool run_fault(bool fail_sync, uint64_t n, uint64_t seed, bool version3) {
  SCOPED_TRACE(::testing::Message() << (fail_sync ? "sync " : "write ") << n << " seed " << seed
                                    << (version3 ? " v3" : " v2"));
  auto file = std::make_shared<MemoryFile>();
  { Database db = testing::open_memory(file, version3); }
  {
    std::lock_guard lock(file->mu);
    file->track_durability = true;
    file->durable = file->bytes;
  }
  FaultInjectingBackend::Plan plan;
  (fail_sync ? plan.fail_sync : plan.fail_write) = n;
  plan.fail_everything_after = true;
  uint64_t last_ok = 0;
  bool failed = false;
  {
    auto backend = std::make_unique<FaultInjectingBackend>(std::move(InMemoryBackend::open(file).value()), plan);
    auto opts = crash_options();
    opts.new_file_format_3 = version3;
    auto db = Database::open_backend(std::move(backend), opts);
    if (db.ok()) {
      for (uint64_t i = 1; i <= 25; ++i) {
        if (!commit_batch(*db, i, batch(seed, i))) {
          failed = true;
          break;
        }
        last_ok = i;
      }
    }
  }
  std::vector<uint8_t> durable;
  {
    std::lock_guard lock(file->mu);
    durable = file->durable;
  }
  auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    Database db = testing::open_memory(file, version3);
    Model model{seed};
    expect_model(db, model, last_ok, failed ? last_ok + 1 : 0);
    // The reopened database takes new commits.
    ASSERT_TRUE(commit_batch(db, model.at + 1, batch(seed, model.at + 1)));
  };
  check("process death");
  {
    std::lock_guard lock(file->mu);
    file->bytes = durable;
    file->track_durability = false;
  }
  check("power loss");
  return failed;
}

INSTANTIATE_TEST_SUITE_P(FileVersions, TableCrash, ::testing::Bool());

TEST(TableFault, FailingNthWriteOrSync) {
  const uint64_t seed = env_or("HALV_TABLE_CRASH_SEED", std::random_device{}());
  const uint64_t ops = env_or("HALV_TABLE_FAULT_OPS", 120);
  uint64_t runs = 0, failed_commits = 0;
  for (bool version3 : {false, true})
    for (uint64_t n = 1; n <= ops; n += 1 + n / 8) {
      failed_commits += run_fault(false, n, seed, version3);
      failed_commits += run_fault(true, 1 + n / 3, seed, version3);
      runs += 2;
      if (::testing::Test::HasFatalFailure()) return;
    }
  std::printf("%llu fault runs, %llu failed inside a commit\n", static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(failed_commits));
  EXPECT_GT(failed_commits, runs / 2);
}

}  // namespace
}  // namespace halv
