// Crash safety of the index writer. A writer adds, deletes and commits round after round (round k
// adds the documents k-0 .. k-29, deletes k-29 again in the same round and k-1's first five, and
// every ninth round first clears the index). After a crash:
// - the index opens and its last commit holds exactly the documents of the last acknowledged
//   round (or of the round in flight, which may have landed), all searchable;
// - every file in the folder is a managed file (garbage collection can explain it) or one of the
//   engine's own dot files, and after the next writer's creation only what meta.json names is left.
// Two kinds of crash: a child process killed with SIGKILL at random moments (mid-commit and
// mid-collection included), and a power cut at a random step of an in-process writer over a
// PowerLossDirectory (only what was synced survives).
//
// Fast tier: 12 kills and 12 cut points. Long tier: KEL_LONG_TESTS=1. A failing run prints its
// seed; KEL_TEST_SEED=<seed> replays it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>

#include "morvane-common/testing/crash_harness.h"
#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/directory/power_loss_directory.h"
#include "morvane/src/directory/tests/test_util.h"
#include "morvane/src/indexer/index_writer.h"
#include "morvane/src/indexer/tests/test_util.h"

namespace morvane::indexer {
namespace {

using common::testing::CommitReporter;
using common::testing::CrashHarness;
using common::testing::test_seed;
using common::testing::tier_count;
using testing::id_term;
using testing::make_doc;
using testing::open_index;
using testing::read_committed;

constexpr int kDocsPerRound = 30;

std::string doc_id(std::uint64_t round, int i) { return std::to_string(round) + "-" + std::to_string(i); }
bool clears(std::uint64_t round) { return round % 9 == 0; }

// The live documents after round n.
std::multiset<std::string> model(std::uint64_t n) {
  std::set<std::string> ids;
  for (std::uint64_t k = 1; k <= n; ++k) {
    if (clears(k)) ids.clear();
    for (int j = 0; j < 5; ++j) ids.erase(doc_id(k - 1, j));
    for (int i = 0; i < kDocsPerRound - 1; ++i) ids.insert(doc_id(k, i));
  }
  return {ids.begin(), ids.end()};
}

// Round k, committed. False at the first failure.
bool write_round(IndexWriter& w, std::uint64_t k) {
  if (clears(k)) w.remove_all_documents();
  for (int j = 0; j < 5; ++j) w.delete_term(id_term(doc_id(k - 1, j)));
  for (int i = 0; i < kDocsPerRound; ++i) {
    const std::string body = "round" + std::to_string(k) + " word" + std::to_string(i % 7) + " shared";
    if (!w.add_document(make_doc(doc_id(k, i), "title " + std::to_string(i), body)).ok()) return false;
  }
  w.delete_term(id_term(doc_id(k, kDocsPerRound - 1)));
  return w.commit().ok();
}

// The round whose documents the index holds: the acknowledged one or the one in flight.
std::uint64_t expect_committed_round(const index::Index& index, std::uint64_t acknowledged,
                                     std::optional<std::uint64_t> in_flight) {
  const testing::Committed c = read_committed(index);
  if (c.ids == model(acknowledged)) {
    EXPECT_EQ(testing::count_matching(index, testing::body_term("shared")), c.ids.size());
    return acknowledged;
  }
  if (in_flight && c.ids == model(*in_flight)) return *in_flight;
  ADD_FAILURE() << "the index holds " << c.ids.size() << " documents, round " << acknowledged << " has "
                << model(acknowledged).size() << (in_flight ? " (a round was in flight)" : "");
  return acknowledged;
}

bool is_engine_dot_file(const std::string& name) { return name.starts_with("."); }

std::set<std::string> files_of(const std::string& path) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) names.insert(entry.path().filename().string());
  return names;
}

// Every file is managed or the engine's own; after a writer's creation only the living ones stay.
void expect_explained_files(const std::string& path, const index::Index& index) {
  const std::set<std::string> managed = index.directory().managed_paths();
  for (const std::string& name : files_of(path)) {
    EXPECT_TRUE(is_engine_dot_file(name) || managed.contains(name)) << name << " is left and not managed";
  }
  {
    auto w = IndexWriter::create_with_num_threads(index, 1, 15'000'000);
    ASSERT_TRUE(w.ok()) << w.error().display();
  }
  std::set<std::string> living{"meta.json"};
  auto meta = index.load_metas();
  ASSERT_TRUE(meta.ok());
  for (const auto& s : meta->segments) living.merge(s.list_files());
  for (const std::string& name : files_of(path)) {
    if (is_engine_dot_file(name)) continue;
    EXPECT_TRUE(living.contains(name)) << name << " outlived the garbage collection";
  }
}

// Kills writer children of `threads` indexing threads after up to `max_acks` commits each; every
// reopen must find the last acknowledged commit. Returns the largest segment seen after a reopen.
std::uint32_t crash_runs(const char* name, std::uint32_t threads, std::uint64_t max_acks, std::uint64_t runs) {
  const std::uint64_t seed = test_seed(name);
  CrashHarness::Options options;
  options.max_acks_before_kill = max_acks;
  CrashHarness harness(seed, options);
  directory::testing::TempDir tmp;
  std::uint32_t largest = 0;
  for (std::uint64_t run = 0; run < runs; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run << " seed " << seed);
    const std::uint64_t start = harness.acknowledged() + 1;
    auto outcome = harness.run([&](CommitReporter& report) {
      auto dir = directory::MmapDirectory::open(tmp.path());
      if (!dir.ok()) ::_exit(2);
      auto index = index::Index::open_or_create(*dir, testing::test_schema().schema);
      if (!index.ok()) ::_exit(3);
      auto w = IndexWriter::create_with_num_threads(*index, threads, 15'000'000ull * threads);
      if (!w.ok()) ::_exit(4);
      for (std::uint64_t k = start;; ++k) {
        report.begin(k);
        if (!write_round(*w, k)) ::_exit(5);
        report.done(k);
      }
    });
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    if (!outcome.ok()) return largest;
    auto dir = directory::MmapDirectory::open(tmp.path());
    EXPECT_TRUE(dir.ok());
    auto index = index::Index::open_or_create(*dir, testing::test_schema().schema);
    EXPECT_TRUE(index.ok()) << index.error().display();
    if (!index.ok()) return largest;
    const std::uint64_t round = expect_committed_round(*index, outcome->acknowledged, outcome->in_flight);
    if (auto meta = index->load_metas(); meta.ok()) {
      for (const auto& segment : meta->segments) largest = std::max(largest, segment.max_doc());
    }
    expect_explained_files(tmp.path(), *index);
    if (::testing::Test::HasFailure()) return largest;
    harness.set_acknowledged(round);
  }
  EXPECT_GT(harness.acknowledged(), 0u) << "the writers made progress";
  return largest;
}

TEST(IndexWriterCrash, KilledWritersLeaveTheLastAcknowledgedCommit) {
  crash_runs("index writer crash", 2, 4, tier_count(12, 400));
}

// One segment per commit and many commits per child: eight committed segments start a merge, so
// kills land while merges run, install their result and rewrite meta.json.
TEST(IndexWriterCrash, KillsDuringMergesLoseNoCommittedDocument) {
  const std::uint32_t largest = crash_runs("index writer crash during merges", 1, 14, tier_count(10, 300));
  // Whether a merge got installed before a kill depends on the timing; it is shown, not required.
  std::cout << "largest segment after a reopen: " << largest << " documents (one round writes "
            << kDocsPerRound << ")\n";
}

TEST(IndexWriterCrash, APowerCutKeepsTheLastSyncedCommit) {
  constexpr std::uint64_t kRounds = 4;
  // The steps of a whole run, to place the cuts.
  std::uint64_t total_steps = 0;
  {
    directory::PowerLossDirectory dir;
    const index::Index index = open_index(dir);
    auto w = IndexWriter::create_with_num_threads(index, 2, 30'000'000);
    ASSERT_TRUE(w.ok());
    for (std::uint64_t k = 1; k <= kRounds; ++k) ASSERT_TRUE(write_round(*w, k));
    total_steps = dir.steps();
  }
  const std::uint64_t seed = test_seed("index writer power cut");
  std::mt19937_64 rng(seed);
  const std::uint64_t cuts = tier_count(12, total_steps);
  for (std::uint64_t c = 0; c < cuts; ++c) {
    const std::uint64_t cut = common::testing::long_tier() ? c + 1 : 1 + rng() % total_steps;
    SCOPED_TRACE(::testing::Message() << "power cut at step " << cut << " of " << total_steps << ", seed " << seed);
    directory::PowerLossDirectory dir;
    std::uint64_t acknowledged = 0;
    {
      const index::Index index = open_index(dir);
      auto w = IndexWriter::create_with_num_threads(index, 2, 30'000'000);
      ASSERT_TRUE(w.ok());
      dir.cut_power_after(cut > dir.steps() ? cut - dir.steps() : 1);
      for (std::uint64_t k = 1; k <= kRounds; ++k) {
        if (!write_round(*w, k)) break;
        acknowledged = k;
      }
    }
    directory::PowerLossDirectory after = dir.reboot();
    auto index = index::Index::open_or_create(after, testing::test_schema().schema);
    ASSERT_TRUE(index.ok()) << index.error().display();
    const testing::Committed committed = read_committed(*index);
    // Nothing unsynced is visible: exactly the last commit that reported success, or the one that
    // was cut short after its meta.json became durable.
    const bool last_ok = committed.ids == model(acknowledged);
    const bool next_landed = acknowledged < kRounds && committed.ids == model(acknowledged + 1);
    EXPECT_TRUE(last_ok || next_landed) << "the index holds " << committed.ids.size()
                                        << " documents after round " << acknowledged;
    // The rebooted index takes a writer and commits.
    auto w = IndexWriter::create_with_num_threads(*index, 1, 15'000'000);
    ASSERT_TRUE(w.ok()) << w.error().display();
    ASSERT_TRUE(w->add_document(make_doc("after", "", "")).ok());
    ASSERT_TRUE(w->commit().ok());
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace morvane::indexer
