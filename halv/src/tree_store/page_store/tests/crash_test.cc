// Crash safety: after a writer dies at any moment, the database reopens (repairing when needed)
// and holds the last commit that was acknowledged; the one commit in flight may also have landed,
// nothing later.
//
// Fast tier: a few hundred kills. Long tier, same binary:
//   KEL_LONG_TESTS=1 ./halv_page_store_tests --gtest_filter='CrashSafety.*'
// A failing run prints its seed; KEL_TEST_SEED=<seed> replays it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "halv/src/tree_store/page_store/tests/test_support.h"
#include "morvane-common/testing/crash_harness.h"

namespace halv::tree_store::page_store {
namespace {

using testing::CounterTrees;
using morvane::common::testing::CommitReporter;
using morvane::common::testing::CrashHarness;
using morvane::common::testing::test_seed;
using morvane::common::testing::tier_count;

PageManagerOptions small_pages() {
  PageManagerOptions o;
  o.page_size = 4096;
  o.region_size = 4096 * 512;  // small regions, so growth and shrink happen often
  o.read_cache_bytes = 1 << 20;
  o.write_buffer_bytes = 64 * 4096;
  return o;
}

// Child: open, recover, then commit counters forever, reporting each.
[[noreturn]] void run_writer(const std::string& path, CommitReporter& report, uint64_t seed) {
  auto backend = FileBackend::open(path);
  if (!backend.ok()) _exit(3);
  auto pm = PageManager::open(std::move(backend).value(), false, small_pages());
  if (!pm.ok()) _exit(4);
  CounterTrees trees;
  if (!recover_and_begin_writable(**pm, trees, {}).ok()) _exit(5);
  auto current = testing::read_counter(**pm);
  if (!current.ok()) _exit(6);
  uint64_t n = current->value_or(0);
  std::mt19937_64 rng(seed);
  std::vector<PageNumber> ballast;  // extra pages, so the file grows and shrinks
  auto ignore = PageTracker::ignore();
  for (;;) {
    ++n;
    report.begin(n);
    if (rng() % 4 == 0) {
      for (int i = 0; i < 40; ++i) {
        auto p = (*pm)->allocate(4096 << (rng() % 3), true);
        if (!p.ok()) _exit(8);
        ballast.push_back(p->page_number());
      }
    } else if (!ballast.empty() && rng() % 3 == 0) {
      // Ballast pages of earlier commits are not reachable from any root: free them.
      for (const auto& p : ballast) (*pm)->free(p, *ignore);
      ballast.clear();
    }
    if (!testing::commit_counter(**pm, n, rng() % 5 == 0).ok()) _exit(9);
    report.done(n);
  }
}

TEST(CrashSafety, KilledWriterLeavesLastAcknowledgedCommit) {
  const uint64_t runs = tier_count(200, 5000);
  const uint64_t seed = test_seed("page store crash");
  CrashHarness harness(seed);
  auto dir = std::filesystem::temp_directory_path() / ("halv-crash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "state.halv").string();
  {
    auto pm = PageManager::open(std::move(FileBackend::open(path).value()), true, small_pages());
    ASSERT_TRUE(pm.ok());
  }
  uint64_t repaired_opens = 0;
  for (uint64_t run = 0; run < runs; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run << " seed " << seed);
    uint64_t child_seed = harness.rng()();
    auto outcome = harness.run([&](CommitReporter& report) { run_writer(path, report, child_seed); });
    ASSERT_TRUE(outcome.ok()) << outcome.error();

    auto pm = PageManager::open(std::move(FileBackend::open(path).value()), false, small_pages());
    ASSERT_TRUE(pm.ok()) << pm.error().to_string();
    if ((*pm)->needs_repair()) ++repaired_opens;
    // Every other run the writer's next open does the recovery itself.
    if (run % 2 == 0) {
      CounterTrees trees;
      auto st = recover_and_begin_writable(**pm, trees, {});
      ASSERT_TRUE(st.ok()) << st.error().to_string();
    }
    auto counter = testing::read_counter(**pm);
    ASSERT_TRUE(counter.ok()) << counter.error().to_string();
    uint64_t got = counter->value_or(0);
    if (outcome->in_flight && got == *outcome->in_flight) harness.set_acknowledged(got);  // it landed
    ASSERT_EQ(got, harness.acknowledged());
  }
  std::printf("%llu of %llu reopen(s) found an unclean close; last commit %llu\n",
              static_cast<unsigned long long>(repaired_opens), static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(harness.acknowledged()));
  EXPECT_GT(harness.acknowledged(), 0u);
  std::filesystem::remove_all(dir);
}

// A program killed during its very first open must find a usable database (or none) next time:
// never a file at the final name that every later open refuses.
TEST(CrashSafety, KilledCreationLeavesNoHalfMadeFile) {
  const uint64_t runs = tier_count(30, 500);
  const uint64_t seed = test_seed("creation crash");
  CrashHarness harness(seed);
  auto dir = std::filesystem::temp_directory_path() / ("halv-create-crash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "state.halv").string();
  uint64_t killed_while_missing = 0;
  for (uint64_t run = 0; run < runs; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run << " seed " << seed);
    // Creates the database over and over (each creation is acknowledged), so the kill lands
    // anywhere in a creation.
    auto outcome = harness.run([&](CommitReporter& report) {
      for (uint64_t n = 1;; ++n) {
        report.begin(n);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) _exit(3);
        if (!PageManager::open_path(path, small_pages()).ok()) _exit(4);
        report.done(n);
      }
    });
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    if (!std::filesystem::exists(path)) ++killed_while_missing;
    // Whatever is left (a complete file, none, a leftover temporary file) opens or is created.
    auto pm = PageManager::open_path(path, small_pages());
    ASSERT_TRUE(pm.ok()) << pm.error().to_string();
  }
  std::printf("%llu of %llu kill(s) found no database file\n", static_cast<unsigned long long>(killed_while_missing),
              static_cast<unsigned long long>(runs));
  std::filesystem::remove_all(dir);
}

enum class Fault { Write, Sync };

// One run: a fresh database whose Nth write or sync fails; then power loss or process death.
void run_fault(Fault fault, uint64_t n, uint64_t seed) {
  SCOPED_TRACE(::testing::Message() << (fault == Fault::Write ? "write " : "sync ") << n << " seed " << seed);
  auto file = std::make_shared<MemoryFile>();
  {
    auto pm = PageManager::open(std::move(InMemoryBackend::open(file).value()), true, small_pages());
    ASSERT_TRUE(pm.ok());
  }
  {
    std::lock_guard lock(file->mu);
    file->track_durability = true;
    file->durable = file->bytes;
  }
  FaultInjectingBackend::Plan plan;
  (fault == Fault::Write ? plan.fail_write : plan.fail_sync) = n;
  plan.fail_everything_after = true;
  uint64_t last_ok = 0;
  bool failed_in_commit = false;
  {
    auto pm = PageManager::open(
        std::make_unique<FaultInjectingBackend>(std::move(InMemoryBackend::open(file).value()), plan), false,
        small_pages());
    if (pm.ok()) {
      CounterTrees trees;
      std::mt19937_64 rng(seed);
      auto ignore = PageTracker::ignore();
      std::vector<PageNumber> ballast;
      if (recover_and_begin_writable(**pm, trees, {}).ok()) {
        for (uint64_t i = 1; i <= 40; ++i) {
          bool ok = true;
          if (rng() % 3 == 0) {
            for (int k = 0; k < 30 && ok; ++k) {
              auto p = (*pm)->allocate(4096 << (rng() % 3), true);
              ok = p.ok();
              if (ok) ballast.push_back(p->page_number());
            }
          } else if (!ballast.empty() && rng() % 2 == 0) {
            for (const auto& p : ballast) (*pm)->free(p, *ignore);
            ballast.clear();
          }
          if (!ok) break;
          if (!testing::commit_counter(**pm, i, rng() % 4 == 0).ok()) {
            failed_in_commit = true;
            break;
          }
          last_ok = i;
        }
      }
    }
  }
  // A commit that failed after a durable point (a sync of its two-phase first half, or a header
  // write that completed) may have landed; nothing later can.
  auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    auto pm = PageManager::open(std::move(InMemoryBackend::open(file).value()), false, small_pages());
    ASSERT_TRUE(pm.ok()) << pm.error().to_string();
    CounterTrees trees;
    auto st = recover_and_begin_writable(**pm, trees, {});
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    uint64_t got = testing::read_counter(**pm)->value_or(0);
    if (failed_in_commit && got == last_ok + 1) return;
    ASSERT_EQ(got, last_ok);
    // The recovered database takes new commits and survives a clean reopen.
    ASSERT_TRUE(testing::commit_counter(**pm, 1000).ok());
    pm->reset();
    auto again = PageManager::open(std::move(InMemoryBackend::open(file).value()), false, small_pages());
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE((*again)->needs_repair());
    EXPECT_EQ(testing::read_counter(**again)->value_or(0), 1000u);
  };
  std::vector<uint8_t> durable;
  {
    std::lock_guard lock(file->mu);
    durable = file->durable;
  }
  // Process death: every write that was made reached the file.
  check("process death");
  // Power loss: only what was synced survives.
  {
    std::lock_guard lock(file->mu);
    file->bytes = durable;
    file->track_durability = false;
  }
  check("power loss");
}

TEST(CrashSafety, FailingNthWriteOrSync) {
  const uint64_t ops = tier_count(120, 1500);
  const uint64_t seed = morvane::common::testing::long_tier() ? test_seed("page store fault sweep") : 99;
  for (uint64_t n = 1; n <= ops; ++n) {
    run_fault(Fault::Write, n, seed + n);
    run_fault(Fault::Sync, n, seed + n);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace halv::tree_store::page_store
