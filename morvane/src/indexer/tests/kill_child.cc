// The indexing program of the outside kill test (kill_test.cc): indexes the rounds of the kill
// workload into a folder with one writer, round after round, until it is killed.
//
//   morvane_indexer_kill_child <index folder> <phase file> <model file> <seed> <first round> <threads>
//                              <report fd>
//
// The model file holds the documents live after the round before the first one (the folder holds
// that round's result). Most
// rounds start with a new writer (kill_workload.h: new_writer_for); an abandoned round drops its
// writer without a commit and goes on with a new one. Each round is announced on the report pipe before its first operation ("begin") and acknowledged once
// its commit returned ("done"). The phase file (PhaseBoard) shows what it is doing. It never ends by
// itself: an exit status says what failed (2 arguments or model file, 3 phase file, 4 folder, 5 index, 6 writer,
// 7 add, 8 commit).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "morvane-common/testing/crash_harness.h"
#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/indexer/index_writer.h"
#include "morvane/src/indexer/tests/kill_workload.h"
#include "morvane/src/indexer/tests/test_util.h"

namespace morvane::indexer::testing {
namespace {

bool parse_u64(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  out = std::strtoull(text, &end, 10);
  return end != text && *end == '\0';
}

PhaseBoard* map_board(const char* path) {
  const int fd = ::open(path, O_RDWR);
  if (fd < 0) return nullptr;
  void* at = ::mmap(nullptr, sizeof(PhaseBoard), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return at == MAP_FAILED ? nullptr : static_cast<PhaseBoard*>(at);
}

int run(int argc, char** argv) {
  std::uint64_t seed = 0, first = 0, threads = 0, fd = 0;
  if (argc != 8 || !parse_u64(argv[4], seed) || !parse_u64(argv[5], first) || first == 0 ||
      !parse_u64(argv[6], threads) || threads == 0 || threads > kMaxNumThreads || !parse_u64(argv[7], fd)) {
    return 2;
  }
  PhaseBoard* board = map_board(argv[2]);
  if (board == nullptr) return 3;
  common::testing::CommitReporter report(static_cast<int>(fd));

  KillModel live;
  if (!read_model(argv[3], live)) return 2;

  auto dir = directory::MmapDirectory::open(argv[1]);
  if (!dir.ok()) return 4;
  auto index = index::Index::open_or_create(*dir, test_schema().schema);
  if (!index.ok()) return 5;

  std::optional<IndexWriter> w;
  KillPhase current = KillPhase::Start;
  const auto enter = [&](KillPhase phase) {
    if (phase == current) return;
    current = phase;
    board->merges.store(w ? static_cast<std::uint32_t>(w->segment_updater().merge_operations().len()) : 0);
    board->phase.store(static_cast<std::uint32_t>(phase));
  };
  // The writer's end (its merges cancelled, its uncommitted work lost), then a new writer over the
  // last commit.
  const auto renew_writer = [&] {
    enter(KillPhase::Start);
    w.reset();
    auto made =
        IndexWriter::create_with_num_threads(*index, static_cast<std::uint32_t>(threads), 15'000'000 * threads);
    if (!made.ok()) return false;
    w.emplace(std::move(made).value());
    return true;
  };
  for (std::uint64_t round = first;; ++round) {
    const std::vector<KillOp> ops = kill_round(seed, round, live);
    report.begin(round);
    if ((!w || new_writer_for(seed, round)) && !renew_writer()) return 6;
    for (const KillOp& op : ops) {
      switch (op.kind) {
        case KillOp::Kind::Clear:
          enter(KillPhase::Clear);
          if (w->segment_updater().merge_operations().len() > 0) board->clears_during_merges.fetch_add(1);
          w->remove_all_documents();
          break;
        case KillOp::Kind::Abandon:
          if (!renew_writer()) return 6;
          break;
        case KillOp::Kind::Add:
          enter(KillPhase::Add);
          if (!w->add_document(kill_document(op)).ok()) return 7;
          break;
        case KillOp::Kind::DeleteId:
          enter(KillPhase::Delete);
          w->delete_term(id_term(op.id));
          break;
        case KillOp::Kind::DeleteGroup:
          enter(KillPhase::Delete);
          w->delete_term(body_term(group_word(op.group)));
          break;
      }
    }
    enter(KillPhase::Commit);
    if (!w->commit().ok()) return 8;
    report.done(round);
    apply_ops(ops, live);
    if (waits_for_merges(seed, round)) {
      enter(KillPhase::MergeWait);
      w->segment_updater().wait_merging_threads();
    }
  }
}

}  // namespace
}  // namespace morvane::indexer::testing

// The exit status is the whole report: no exit-time leak check may replace it.
int main(int argc, char** argv) { ::_exit(morvane::indexer::testing::run(argc, argv)); }
