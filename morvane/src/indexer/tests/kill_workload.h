// The workload of the outside kill test (kill_test.cc, kill_child.cc). Round k of a run is drawn
// from the run's seed, k and the documents live before it, so the indexing program and the test
// that kills it agree on every round once the test has handed over the documents live before the
// program's first round (write_model). A round now and then clears the index first, more often when it goes on with the writer
// of the round before (which committed and may still be merging); some clear in their middle, and
// a round that cleared may drop its writer without a commit and go on with a new one, which loses
// everything the round did before (a clear that reached "meta.json" without a commit would show
// then). Most rounds then replace or delete a few
// documents of the round before (as a job of the program does after a save: the first operations
// of a new writer reach into what the last commit wrote), and some reach anywhere in the index;
// then they add documents, upsert and delete recent ones and delete an absent id; most end by
// deleting their last document again, and every round ends with a commit. Its size varies from
// nothing to a few hundred documents; deletes grow with the index, which stays near a few hundred
// documents, and touch mostly the small new segments, so that a commit changes the deletes of some
// segments and leaves the others, the large merged ones above all.
//
// Every document has its id, its own word (in its title, stored, and in its body; new for every
// version) and one of sixteen group words, plus the word "shared".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "morvane/src/schema/value.h"

namespace morvane::indexer::testing {

struct KillOp {
  // Abandon: the writer ends without a commit and a new one takes over.
  enum class Kind : std::uint8_t { Clear, Add, DeleteId, DeleteGroup, Abandon };
  Kind kind = Kind::Add;
  std::string id;          // Add, DeleteId
  std::string word;        // Add: the version's own word
  std::uint32_t group = 0;  // Add, DeleteGroup
};

struct LiveVersion {
  std::string word;
  std::uint32_t group = 0;
};
// The live documents by id.
using KillModel = std::map<std::string, LiveVersion>;

std::vector<KillOp> kill_round(std::uint64_t seed, std::uint64_t round, const KillModel& before);
// Whether round `round` starts with a new writer, as every job of the program does (three rounds in
// four; the others go on with the writer of the round before).
bool new_writer_for(std::uint64_t seed, std::uint64_t round);
// Whether the program waits after round `round`'s commit until the merges it started are installed,
// as a job of the program does before it lets its writer go (one round in two, and never when the
// next round goes on with the same writer: its clears and deletes then meet the running merges).
bool waits_for_merges(std::uint64_t seed, std::uint64_t round);
// The model after the operations of one round, applied in order as one writer does (an Abandon
// drops what came before it).
void apply_ops(const std::vector<KillOp>& ops, KillModel& model);
// Moves `model`, the state after round `from`, to the state after round `to` (to >= from).
void advance_model(std::uint64_t seed, std::uint64_t from, std::uint64_t to, KillModel& model);
// The model handed from the test to the indexing program it starts, one document a line ("<id>
// <word> <group>"), so that the program need not replay every round before its first: that replay
// grew with the run and came to take most of each kill's time. False when the file cannot be
// written or read whole.
bool write_model(const std::string& path, const KillModel& model);
bool read_model(const std::string& path, KillModel& model);

// The document an Add makes, and the body word of a group.
schema::Document kill_document(const KillOp& add);
std::string group_word(std::uint32_t group);

// What the indexing program is doing, in a small file both processes map: after a kill it tells
// which phases the kills hit. Written by the program, read by the test once the program is dead.
enum class KillPhase : std::uint32_t { Start, Add, Delete, Clear, Commit, MergeWait, Count };
struct PhaseBoard {
  std::atomic<std::uint32_t> phase;
  // Merges planned or running when the phase began.
  std::atomic<std::uint32_t> merges;
  // Clears made while a merge was planned or running, over the program's life.
  std::atomic<std::uint32_t> clears_during_merges;
};

}  // namespace morvane::indexer::testing
