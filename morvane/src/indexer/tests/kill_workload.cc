#include "morvane/src/indexer/tests/kill_workload.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ranges>
#include <random>
#include <vector>

#include "morvane/src/indexer/tests/test_util.h"

namespace morvane::indexer::testing {

namespace {

constexpr std::uint32_t kGroups = 16;

std::string live_id(std::mt19937_64& rng, const KillModel& live) {
  auto it = live.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(rng() % live.size()));
  return it->first;
}

// The round that wrote a version: the number after the "w" of its word.
std::uint64_t round_of(const std::string& word) { return std::strtoull(word.c_str() + 1, nullptr, 10); }

// A live id of the last three rounds (this one included), or any live id; the index is not empty.
std::string recent_id(std::mt19937_64& rng, const KillModel& live, std::uint64_t round) {
  std::vector<const std::string*> recent;
  for (const auto& [id, version] : live)
    if (round_of(version.word) + 3 > round) recent.push_back(&id);
  return recent.empty() ? live_id(rng, live) : *recent[rng() % recent.size()];
}

}  // namespace

std::vector<KillOp> kill_round(std::uint64_t seed, std::uint64_t round, const KillModel& before) {
  std::mt19937_64 rng(seed ^ (round * 0x9E3779B97F4A7C15ull));
  KillModel live = before;
  std::vector<KillOp> ops;
  auto push = [&](KillOp op) {
    if (op.kind == KillOp::Kind::Abandon) {
      live = before;
    } else {
      apply_ops({op}, live);
    }
    ops.push_back(std::move(op));
  };
  const auto group = [&] { return static_cast<std::uint32_t>(rng() % kGroups); };
  // A writer that committed the round before, clears and goes on; its merges may still run.
  const bool same_writer = round > 1 && !new_writer_for(seed, round);
  bool cleared = false;
  if (rng() % 32 == 0 || (same_writer && rng() % 4 == 0)) {
    push(KillOp{KillOp::Kind::Clear, "", "", 0});
    cleared = true;
  }
  // Most rounds begin as a job of the program does after a save: the new writer's first operations
  // replace or delete documents that the last commit wrote.
  if (rng() % 8 != 0) {
    const std::string previous = "w" + std::to_string(round - 1) + "x";
    std::vector<std::string> recent;
    for (const auto& [id, version] : live)
      if (version.word.starts_with(previous)) recent.push_back(id);
    for (std::uint64_t n = 1 + rng() % 3; n > 0 && !recent.empty(); --n) {
      const std::string id = recent[rng() % recent.size()];
      std::erase(recent, id);
      push(KillOp{KillOp::Kind::DeleteId, id, "", 0});
      if (rng() % 2 == 0) {
        push(KillOp{KillOp::Kind::Add, id, "w" + std::to_string(round) + "u" + std::to_string(n), group()});
      }
    }
  }
  // Now and then a round reaches anywhere in the index: an upsert or a delete of any document, or
  // a delete of every document with a group word.
  if (rng() % 4 == 0 && !live.empty()) {
    const std::string id = live_id(rng, live);
    push(KillOp{KillOp::Kind::DeleteId, id, "", 0});
    if (rng() % 2 == 0) push(KillOp{KillOp::Kind::Add, id, "w" + std::to_string(round) + "a", group()});
  }
  if (rng() % 16 == 0) push(KillOp{KillOp::Kind::DeleteGroup, "", "", group()});
  // A clear after the round's first deletes and upserts, some of them still on their way into a
  // segment.
  if (rng() % 16 == 0) {
    push(KillOp{KillOp::Kind::Clear, "", "", 0});
    cleared = true;
  }
  // A job that cleared and then gave up: its writer ends without a commit; what the clear did must
  // not show, and the round goes on with a new writer over the last commit.
  if (cleared && rng() % 3 == 0) push(KillOp{KillOp::Kind::Abandon, "", "", 0});
  // Mostly small rounds; one in eight long enough for a kill to land among its adds; some empty.
  const std::uint64_t count = rng() % 8 == 0 ? 100 + rng() % 200 : rng() % 40;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string name = std::to_string(round) + "x" + std::to_string(i);
    // Shares out of a hundred: upserts and deletes of recent documents (the deletes grow with the
    // index and keep it near a few hundred documents), deletes of an absent id; the rest adds new
    // documents. Recent documents sit in the small new segments: a commit changes the deletes of
    // some segments and leaves the others, the large merged ones above all.
    const std::uint64_t upserts = live.empty() ? 0 : 6;
    const std::uint64_t deletes = upserts + (live.size() < 200 ? 2 : live.size() < 350 ? 30 : 60);
    const std::uint64_t absent_deletes = deletes + 2;
    const std::uint64_t pick = rng() % 100;
    if (pick < upserts) {
      const std::string id = recent_id(rng, live, round);
      push(KillOp{KillOp::Kind::DeleteId, id, "", 0});
      push(KillOp{KillOp::Kind::Add, id, "w" + name, group()});
    } else if (pick < deletes && !live.empty()) {
      push(KillOp{KillOp::Kind::DeleteId, recent_id(rng, live, round), "", 0});
    } else if (pick >= deletes && pick < absent_deletes) {
      push(KillOp{KillOp::Kind::DeleteId, "none" + name, "", 0});
    } else {
      push(KillOp{KillOp::Kind::Add, "d" + name, "w" + name, group()});
    }
  }
  // Most rounds end by deleting their last document again: the commit then writes new deletes of
  // the segment it sits in, which the next round's first operations reach into.
  if (rng() % 4 != 0) {
    for (auto op = ops.rbegin(); op != ops.rend(); ++op) {
      if (op->kind != KillOp::Kind::Add) continue;
      if (live.contains(op->id)) push(KillOp{KillOp::Kind::DeleteId, op->id, "", 0});
      break;
    }
  }
  return ops;
}

bool new_writer_for(std::uint64_t seed, std::uint64_t round) {
  return std::mt19937_64(seed ^ ~(round * 0xC2B2AE3D27D4EB4Full))() % 4 != 0;
}

bool waits_for_merges(std::uint64_t seed, std::uint64_t round) {
  return new_writer_for(seed, round + 1) && std::mt19937_64(~seed ^ (round * 0x9E3779B97F4A7C15ull))() % 2 == 0;
}

void apply_ops(const std::vector<KillOp>& ops, KillModel& model) {
  auto from = ops.begin();
  for (auto op = ops.begin(); op != ops.end(); ++op)
    if (op->kind == KillOp::Kind::Abandon) from = op + 1;
  for (const KillOp& op : std::ranges::subrange(from, ops.end())) {
    switch (op.kind) {
      case KillOp::Kind::Abandon:
        break;
      case KillOp::Kind::Clear:
        model.clear();
        break;
      case KillOp::Kind::Add:
        // A second add of a live id would make two documents; the workload always deletes first.
        model[op.id] = LiveVersion{op.word, op.group};
        break;
      case KillOp::Kind::DeleteId:
        model.erase(op.id);
        break;
      case KillOp::Kind::DeleteGroup:
        std::erase_if(model, [&](const auto& entry) { return entry.second.group == op.group; });
        break;
    }
  }
}

void advance_model(std::uint64_t seed, std::uint64_t from, std::uint64_t to, KillModel& model) {
  for (std::uint64_t round = from + 1; round <= to; ++round) apply_ops(kill_round(seed, round, model), model);
}

bool write_model(const std::string& path, const KillModel& model) {
  std::ofstream out(path, std::ios::trunc);
  for (const auto& [id, version] : model) out << id << ' ' << version.word << ' ' << version.group << '\n';
  out.close();
  return static_cast<bool>(out);
}

bool read_model(const std::string& path, KillModel& model) {
  std::ifstream in(path);
  if (!in) return false;
  model.clear();
  std::string id, word;
  std::uint32_t group = 0;
  while (in >> id >> word >> group) model[id] = LiveVersion{word, group};
  return in.eof();
}

schema::Document kill_document(const KillOp& add) {
  return make_doc(add.id, add.word, add.word + " " + group_word(add.group) + " shared");
}

std::string group_word(std::uint32_t group) { return "g" + std::to_string(group); }

}  // namespace morvane::indexer::testing
