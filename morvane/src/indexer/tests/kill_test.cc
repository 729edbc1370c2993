// The index writer killed from outside its process. The program morvane_indexer_kill_child
// (kill_child.cc) indexes the rounds of the kill workload (kill_workload.h) into a folder and
// reports each acknowledged commit on a pipe. The crash harness starts it, lets it acknowledge one
// to three rounds (or none: one start in eight is killed during its open) and kills it with
// SIGKILL, aimed through the program's phase file at the end of one writer and the start of the
// next (its garbage collection, also a writer dropped without a commit after a clear), its adds,
// deletes, clearing (often while merges of the round before run), the start of a commit or its
// wait for merges, or at a random moment (mostly inside commits, their garbage collection and the
// merges they start). After each kill:
// - the folder opens;
// - it holds exactly the last acknowledged round or the one in flight, document by document (each
//   id with its version), and nothing else;
// - every live document is found once by its id and once by its own word;
// - a new writer can be created (it collects what the killed one left).
// The next program goes on after the round found. The test prints which phases the kills hit and
// how many clears met a merge.
//
// Fast tier: 40 kills; long tier (KEL_LONG_TESTS=1): 1,000. A failing run prints its seed;
// KEL_TEST_SEED=<seed> replays the same workloads and kill choices (not their timing).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "morvane-common/testing/crash_harness.h"
#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/directory/tests/test_util.h"
#include "morvane/src/indexer/index_writer.h"
#include "morvane/src/indexer/tests/kill_workload.h"
#include "morvane/src/indexer/tests/test_util.h"

namespace morvane::indexer {
namespace {

using common::testing::CommitReporter;
using common::testing::CrashHarness;
using common::testing::test_seed;
using common::testing::tier_count;
using testing::KillModel;
using testing::KillPhase;
using testing::PhaseBoard;

constexpr const char* kPhaseNames[] = {"start", "adds", "deletes", "clearing", "commit", "waiting for merges"};
static_assert(std::size(kPhaseNames) == static_cast<std::size_t>(KillPhase::Count));

using StoredDocs = std::multiset<std::pair<std::string, std::string>>;

StoredDocs expected_docs(const KillModel& model) {
  StoredDocs docs;
  for (const auto& [id, version] : model) docs.emplace(id, version.word);
  return docs;
}

// The phase file, mapped here too: the test aims kills at phases through it and reads, once the
// program is dead, where the kill landed.
class SharedBoard {
 public:
  explicit SharedBoard(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, sizeof(PhaseBoard)) != 0) {
      ADD_FAILURE() << "cannot make the phase file " << path;
      if (fd >= 0) ::close(fd);
      return;
    }
    void* at = ::mmap(nullptr, sizeof(PhaseBoard), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (at == MAP_FAILED) {
      ADD_FAILURE() << "cannot map the phase file " << path;
      return;
    }
    board_ = static_cast<PhaseBoard*>(at);
  }
  ~SharedBoard() {
    if (board_ != nullptr) ::munmap(board_, sizeof(PhaseBoard));
  }
  SharedBoard(const SharedBoard&) = delete;
  SharedBoard& operator=(const SharedBoard&) = delete;

  bool ok() const { return board_ != nullptr; }
  void reset() {
    board_->phase.store(0);
    board_->merges.store(0);
    board_->clears_during_merges.store(0);
  }
  KillPhase phase() const {
    const std::uint32_t p = board_->phase.load();
    return p < static_cast<std::uint32_t>(KillPhase::Count) ? static_cast<KillPhase>(p) : KillPhase::Start;
  }
  std::uint32_t merges() const { return board_->merges.load(); }
  std::uint32_t clears_during_merges() const { return board_->clears_during_merges.load(); }

 private:
  PhaseBoard* board_ = nullptr;
};

// Checks what a killed program left in `folder` against the rounds it may hold; returns the round
// found (nullopt after a failure).
std::optional<std::uint64_t> check_folder(const std::string& folder, std::uint64_t acknowledged,
                                          const KillModel& at_acknowledged, std::optional<std::uint64_t> in_flight,
                                          const KillModel& at_in_flight) {
  auto dir = directory::MmapDirectory::open(folder);
  EXPECT_TRUE(dir.ok());
  if (!dir.ok()) return std::nullopt;
  if (acknowledged > 0) {
    EXPECT_TRUE(index::Index::meta_file_exists(*dir).value_or(false));
  }
  auto index = index::Index::open_or_create(*dir, testing::test_schema().schema);
  EXPECT_TRUE(index.ok()) << index.error().display();
  if (!index.ok()) return std::nullopt;

  const core::Searcher searcher = testing::committed_searcher(*index);
  const StoredDocs found = testing::stored_docs(searcher);
  std::optional<std::uint64_t> round;
  const KillModel* model = nullptr;
  if (found == expected_docs(at_acknowledged)) {
    round = acknowledged;
    model = &at_acknowledged;
  } else if (in_flight && found == expected_docs(at_in_flight)) {
    round = in_flight;
    model = &at_in_flight;
  } else {
    const StoredDocs want = expected_docs(at_acknowledged);
    std::vector<std::pair<std::string, std::string>> extra, missing;
    std::ranges::set_difference(found, want, std::back_inserter(extra));
    std::ranges::set_difference(want, found, std::back_inserter(missing));
    ADD_FAILURE() << "the folder holds " << found.size() << " documents, round " << acknowledged << " has "
                  << want.size() << (in_flight ? " (a round was in flight)" : "")
                  << "; not in that round: " << ::testing::PrintToString(extra)
                  << "; missing: " << ::testing::PrintToString(missing);
    return std::nullopt;
  }
  for (const auto& [id, version] : *model) {
    const StoredDocs one{{id, version.word}};
    EXPECT_EQ(testing::stored_matching(searcher, testing::id_term(id)), one) << "by its id";
    EXPECT_EQ(testing::stored_matching(searcher, testing::body_term(version.word)), one) << "by its own word";
  }
  EXPECT_EQ(testing::stored_matching(searcher, testing::body_term("shared")).size(), model->size());

  auto writer = IndexWriter::create_with_num_threads(*index, 1, 15'000'000);
  EXPECT_TRUE(writer.ok()) << writer.error().display();
  if (::testing::Test::HasFailure()) return std::nullopt;
  return round;
}

// Where a kill is aimed: a phase of the program (the kill comes within 300 us of its start), or
// anywhere within the next 400 ms, which is mostly inside commits and the merges they start.
struct KillAim {
  std::optional<KillPhase> phase;
  std::chrono::microseconds anywhere_within{0};
  std::optional<std::chrono::steady_clock::time_point> since;
};

KillAim draw_aim(std::mt19937_64& rng) {
  const std::uint64_t pick = rng() % 100;
  if (pick < 10) return KillAim{KillPhase::Start};
  if (pick < 25) return KillAim{KillPhase::Add};
  if (pick < 35) return KillAim{KillPhase::Delete};
  if (pick < 38) return KillAim{KillPhase::Clear};
  if (pick < 53) return KillAim{KillPhase::Commit};
  if (pick < 80) return KillAim{KillPhase::MergeWait};
  return KillAim{std::nullopt, std::chrono::microseconds(rng() % 400'000)};
}

TEST(IndexWriterKillCrash, KilledIndexingProgramsLeaveTheLastAcknowledgedRound) {
  const std::uint64_t seed = test_seed("index writer killed from outside");
  directory::testing::TempDir tmp;
  const std::string folder = tmp.file("index");
  const std::string phase_file = tmp.file("phase");
  const std::string model_file = tmp.file("model");
  std::filesystem::create_directory(folder);
  SharedBoard board(phase_file);
  ASSERT_TRUE(board.ok());

  KillAim aim;
  CrashHarness::Options options;
  options.max_acks_before_kill = 5;
  options.kill_moment = [&] {
    if (aim.phase) return board.phase() == *aim.phase;
    const auto now = std::chrono::steady_clock::now();
    if (!aim.since) aim.since = now;
    return now - *aim.since >= aim.anywhere_within;
  };
  CrashHarness harness(seed, options);

  KillModel model;  // after round harness.acknowledged()
  std::array<std::uint64_t, static_cast<std::size_t>(KillPhase::Count)> kills_in{};
  std::uint64_t kills_during_merges = 0;
  std::uint64_t clears_during_merges = 0;
  const std::uint64_t cycles = tier_count(40, 1000);
  for (std::uint64_t cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE(::testing::Message() << "kill " << cycle << ", seed " << seed);
    board.reset();
    aim = draw_aim(harness.rng());
    const std::uint64_t first = harness.acknowledged() + 1;
    // One program in four indexes with eight threads: a commit then registers up to eight new
    // segments at once, enough for a merge of uncommitted segments to start inside the commit
    // (and, rarely, to end before its task runs, in a clear's window).
    const std::uint64_t threads = harness.rng()() % 4 == 0 ? 8 : 1 + harness.rng()() % 3;
    // Everything the started program needs is made before the fork; the child only formats its
    // pipe's number.
    ASSERT_TRUE(testing::write_model(model_file, model)) << model_file;
    std::vector<std::string> args = {KEL_KILL_CHILD,         folder, phase_file, model_file, std::to_string(seed),
                                     std::to_string(first), std::to_string(threads)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    char fd_text[16] = {};
    argv.push_back(fd_text);
    argv.push_back(nullptr);
    auto outcome = harness.run([&](CommitReporter& report) {
      std::snprintf(fd_text, sizeof fd_text, "%d", report.fd());
      ::execv(argv[0], argv.data());
      ::_exit(126);
    });
    ASSERT_TRUE(outcome.ok()) << outcome.error();

    ++kills_in[static_cast<std::size_t>(board.phase())];
    if (board.merges() > 0) ++kills_during_merges;
    clears_during_merges += board.clears_during_merges();

    KillModel at_acknowledged = model;
    testing::advance_model(seed, first - 1, outcome->acknowledged, at_acknowledged);
    KillModel at_in_flight = at_acknowledged;
    if (outcome->in_flight) {
      testing::advance_model(seed, outcome->acknowledged, *outcome->in_flight, at_in_flight);
    }
    const std::optional<std::uint64_t> round =
        check_folder(folder, outcome->acknowledged, at_acknowledged, outcome->in_flight, at_in_flight);
    if (!round) return;
    model = *round == outcome->acknowledged ? std::move(at_acknowledged) : std::move(at_in_flight);
    harness.set_acknowledged(*round);
  }
  std::cout << "kills during:";
  for (std::size_t p = 0; p < kills_in.size(); ++p) std::cout << ' ' << kPhaseNames[p] << ' ' << kills_in[p];
  std::cout << "; with a merge planned or running: " << kills_during_merges
            << "; clears while a merge was planned or running: " << clears_during_merges << "; rounds committed "
            << harness.acknowledged() << ", documents live " << model.size() << '\n';
  EXPECT_GT(harness.acknowledged(), 0u) << "the programs made progress";
}

}  // namespace
}  // namespace morvane::indexer
