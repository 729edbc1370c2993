// Crash safety of the directory layer. A writer creates and finishes the managed segment file n
// and then replaces "meta.json" atomically with version n, round after round. After a crash:
// - the folder opens and its managed list reads;
// - "meta.json" holds one whole version: the last acknowledged one, or the one in flight;
// - the segment file of that version and of every older one exists, is managed and reads back
//   whole; every segment file on disk is managed, and an unfinished one is refused, never misread.
// Two kinds of crash: a child process killed with SIGKILL at random moments (the file system keeps
// what reached it), and a power cut after every possible step of the writer on a PowerLossDirectory
// (only what was synced survives).
//
// Fast tier: 25 kills and every cut point of 6 rounds. Long tier: KEL_LONG_TESTS=1. A failing run
// prints its seed; KEL_TEST_SEED=<seed> replays it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "morvane-common/testing/crash_harness.h"
#include "morvane/src/directory/managed_directory.h"
#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/directory/power_loss_directory.h"
#include "morvane/src/directory/tests/test_util.h"

namespace morvane::directory {
namespace {

using common::testing::CommitReporter;
using common::testing::CrashHarness;
using common::testing::test_seed;
using common::testing::tier_count;

// Version n of "meta.json" (and the content of segment file n): a header naming n and a body whose
// size and bytes depend on n, so a torn or mixed file is recognisable.
std::string meta_version(std::uint64_t n) {
  std::string s = "gen " + std::to_string(n) + "\n";
  const std::size_t body = 1000 + (n * 7919) % 30000;
  for (std::size_t i = 0; i < body; ++i) s += static_cast<char>('a' + (n + i) % 26);
  return s;
}

// The version a whole file holds, or none for a torn or foreign one.
std::optional<std::uint64_t> whole_version(std::span<const std::uint8_t> bytes) {
  std::string content(bytes.begin(), bytes.end());
  if (!content.starts_with("gen ")) return std::nullopt;
  const std::uint64_t n = std::strtoull(content.c_str() + 4, nullptr, 10);
  if (content != meta_version(n)) return std::nullopt;
  return n;
}

std::string segment_name(std::uint64_t n) { return "seg" + std::to_string(n) + ".idx"; }

// The version "meta.json" names: where the next writer continues.
std::uint64_t current_version(const Directory& dir) {
  auto bytes = dir.atomic_read("meta.json");
  if (!bytes.ok()) return 0;
  return whole_version(*bytes).value_or(0);
}

// Round n of the writer, as the index commits: segment file n is written and finished, then
// "meta.json" version n, which refers to it, replaces the old one. A segment file left by a round
// that crashed is removed first. False at the first failure.
bool write_round(const ManagedDirectory& managed, std::uint64_t n) {
  const std::string v = meta_version(n);
  auto leftover = managed.exists(segment_name(n));
  if (!leftover.ok()) return false;
  if (*leftover && !managed.delete_file(segment_name(n)).ok()) return false;
  auto w = managed.open_write(segment_name(n));
  if (!w.ok() || !w->write_all(v).ok() || !w->terminate().ok()) return false;
  return managed.atomic_write("meta.json", as_bytes(v)).ok();
}

// What a crash must leave (see the top of the file); the version "meta.json" holds.
std::uint64_t expect_survivors(const Directory& dir, std::uint64_t acknowledged, std::optional<std::uint64_t> in_flight,
                               const std::vector<std::string>& names) {
  auto managed = ManagedDirectory::open(dir.box_clone());
  EXPECT_TRUE(managed.ok()) << managed.error().display();
  if (!managed.ok()) return 0;
  std::uint64_t version = 0;
  if (auto meta = dir.atomic_read("meta.json"); meta.ok()) {
    auto v = whole_version(*meta);
    EXPECT_TRUE(v.has_value()) << "torn meta.json";
    version = v.value_or(0);
  }
  EXPECT_TRUE(version == acknowledged || (in_flight && version == *in_flight))
      << "meta.json holds version " << version << ", acknowledged " << acknowledged << ", in flight "
      << in_flight.value_or(0);
  const auto recorded = managed->managed_paths();
  for (std::uint64_t k = 1; k <= version; ++k) {
    auto payload = managed->open_read(segment_name(k));
    EXPECT_TRUE(payload.ok()) << segment_name(k) << " of a committed version is missing or unreadable";
    if (payload.ok()) {
      EXPECT_EQ(whole_version(*payload->read_bytes()), k) << segment_name(k);
    }
  }
  for (const std::string& name : names) {
    if (!name.starts_with("seg")) continue;
    EXPECT_TRUE(recorded.contains(name)) << name << " exists but is not managed";
    if (auto payload = managed->open_read(name); payload.ok()) {
      EXPECT_TRUE(whole_version(*payload->read_bytes()).has_value()) << name << " misread";
    }
  }
  return version;
}

TEST(Crash, KilledWritersLeaveWholeFiles) {
  const std::uint64_t runs = tier_count(25, 1000);
  // Every check reads back every version of its folder, so the writers start over in a new folder
  // after this many runs: a run costs the same at the thousandth as at the first.
  constexpr std::uint64_t kRunsPerFolder = 50;
  const std::uint64_t seed = test_seed("directory crash");
  CrashHarness harness(seed);
  testing::TempDir tmp;
  std::filesystem::path folder;
  for (std::uint64_t run = 0; run < runs; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run << " seed " << seed);
    if (run % kRunsPerFolder == 0) {
      folder = std::filesystem::path(tmp.path()) / ("history" + std::to_string(run / kRunsPerFolder));
      std::filesystem::create_directory(folder);
      harness.set_acknowledged(0);
    }
    auto outcome = harness.run([&](CommitReporter& report) {
      auto dir = MmapDirectory::open(folder);
      if (!dir.ok()) ::_exit(2);
      auto managed = ManagedDirectory::open(dir->box_clone());
      if (!managed.ok()) ::_exit(3);
      for (std::uint64_t n = current_version(*dir) + 1;; ++n) {
        report.begin(n);
        if (!write_round(*managed, n)) ::_exit(4);
        report.done(n);
      }
    });
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    auto dir = MmapDirectory::open(folder);
    ASSERT_TRUE(dir.ok());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::uint64_t version = expect_survivors(*dir, outcome->acknowledged, outcome->in_flight, names);
    if (::testing::Test::HasFailure()) return;
    harness.set_acknowledged(version);
  }
  EXPECT_GT(harness.acknowledged(), 0u) << "the writers made progress";
}

// Every step of the writer in turn finds the power gone.
TEST(Crash, PowerCutAfterAnyStepLeavesWholeFiles) {
  const std::uint64_t rounds = tier_count(6, 40);
  std::uint64_t steps_of_all_rounds = 0;
  {
    PowerLossDirectory dir;
    auto managed = ManagedDirectory::open(dir.box_clone());
    ASSERT_TRUE(managed.ok());
    for (std::uint64_t n = 1; n <= rounds; ++n) ASSERT_TRUE(write_round(*managed, n));
    steps_of_all_rounds = dir.steps();
  }
  for (std::uint64_t cut = 1; cut <= steps_of_all_rounds + 1; ++cut) {
    SCOPED_TRACE(::testing::Message() << "power cut at step " << cut);
    PowerLossDirectory dir;
    std::uint64_t acknowledged = 0;
    std::optional<std::uint64_t> in_flight;
    {
      auto managed = ManagedDirectory::open(dir.box_clone());
      ASSERT_TRUE(managed.ok());
      dir.cut_power_after(cut);
      for (std::uint64_t n = 1; n <= rounds; ++n) {
        in_flight = n;
        if (!write_round(*managed, n)) break;
        acknowledged = n;
        in_flight.reset();
      }
    }
    EXPECT_EQ(dir.power_is_cut(), cut <= steps_of_all_rounds);
    PowerLossDirectory after = dir.reboot();
    std::vector<std::string> names;
    for (std::uint64_t k = 1; k <= rounds; ++k)
      if (*after.exists(segment_name(k))) names.push_back(segment_name(k));
    expect_survivors(after, acknowledged, in_flight, names);
    if (::testing::Test::HasFailure()) return;
  }
}

// The writer as the index runs it: the two files of segment n are recorded with one save of the
// list, written, "meta.json" version n names them, and garbage collection then deletes the files
// of round n - 1 (it saves no list of its own). After a power cut at any step and a reboot, every
// file on disk is in the saved list, the files of the version "meta.json" holds read whole, and a
// collection over the rebooted folder leaves exactly those.
std::vector<std::string> segment_pair(std::uint64_t n) {
  return {"seg" + std::to_string(n) + ".idx", "seg" + std::to_string(n) + ".pos"};
}

bool write_collected_round(const ManagedDirectory& managed, std::uint64_t n) {
  const std::string v = meta_version(n);
  const std::vector<std::string> files = segment_pair(n);
  if (!managed.register_files(files).ok()) return false;
  for (const std::string& name : files) {
    auto w = managed.open_write(name);
    if (!w.ok() || !w->write_all(v).ok() || !w->terminate().ok()) return false;
  }
  if (!managed.atomic_write("meta.json", as_bytes(v)).ok()) return false;
  return managed.garbage_collect([&] { return std::set<std::string>(files.begin(), files.end()); }).ok();
}

TEST(Crash, PowerCutWhileSegmentsAreRecordedTogetherAndCollected) {
  const std::uint64_t rounds = tier_count(6, 40);
  std::uint64_t steps_of_all_rounds = 0;
  {
    PowerLossDirectory dir;
    auto managed = ManagedDirectory::open(dir.box_clone());
    ASSERT_TRUE(managed.ok());
    for (std::uint64_t n = 1; n <= rounds; ++n) ASSERT_TRUE(write_collected_round(*managed, n));
    steps_of_all_rounds = dir.steps();
  }
  for (std::uint64_t cut = 1; cut <= steps_of_all_rounds + 1; ++cut) {
    SCOPED_TRACE(::testing::Message() << "power cut at step " << cut);
    PowerLossDirectory dir;
    std::uint64_t acknowledged = 0;
    {
      auto managed = ManagedDirectory::open(dir.box_clone());
      ASSERT_TRUE(managed.ok());
      dir.cut_power_after(cut);
      for (std::uint64_t n = 1; n <= rounds; ++n) {
        if (!write_collected_round(*managed, n)) break;
        acknowledged = n;
      }
    }
    PowerLossDirectory after = dir.reboot();
    auto managed = ManagedDirectory::open(after.box_clone());
    ASSERT_TRUE(managed.ok()) << managed.error().display();
    const std::uint64_t version = current_version(after);
    EXPECT_TRUE(version == acknowledged || version == acknowledged + 1) << version << " " << acknowledged;
    const std::set<std::string> recorded = managed->managed_paths();
    std::vector<std::string> on_disk;
    for (std::uint64_t k = 1; k <= rounds; ++k) {
      for (const std::string& name : segment_pair(k)) {
        if (!*after.exists(name)) continue;
        on_disk.push_back(name);
        EXPECT_TRUE(recorded.contains(name)) << name << " exists but is not managed";
      }
    }
    std::set<std::string> living;
    if (version > 0) {
      for (const std::string& name : segment_pair(version)) {
        living.insert(name);
        auto payload = managed->open_read(name);
        ASSERT_TRUE(payload.ok()) << name << " of the committed version is missing or unreadable";
        EXPECT_EQ(whole_version(*payload->read_bytes()), version) << name;
      }
    }
    ASSERT_TRUE(managed->garbage_collect([&] { return living; }).ok());
    for (const std::string& name : on_disk)
      EXPECT_EQ(*after.exists(name), living.contains(name)) << name << " after collecting the rebooted folder";
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace morvane::directory
