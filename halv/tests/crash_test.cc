// Crash safety at the table level: a writer commits batches of rows into an "mtimes"-like and a
// "config"-like table and dies at any moment; every reopen must show exactly the tables of the last
// acknowledged commit (or of the one commit in flight, which may have landed).
//
// Fast tier: 40 kills per file version and a sweep of failing writes and syncs. Long tier:
// KEL_LONG_TESTS=1 ./halv_tests --gtest_filter='*TableCrash*:TableFault*'
// A failing run prints its seed; KEL_TEST_SEED=<seed> replays it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include "halv/tests/test_support.h"
#include "morvane-common/testing/crash_harness.h"

namespace halv {
namespace {

using testing::Rows;
using tree_store::page_store::FaultInjectingBackend;
using tree_store::page_store::FileBackend;
using tree_store::page_store::InMemoryBackend;
using tree_store::page_store::MemoryFile;

using morvane::common::testing::CommitReporter;
using morvane::common::testing::CrashHarness;
using morvane::common::testing::test_seed;
using morvane::common::testing::tier_count;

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

// The rows commit `i` inserts, and the keys it removes: half of the rows of commit i - 3, and the
// rest of those of commit i - 8. The tables then hold the rows of the last eight commits at most,
// so a kill cycle of the long tier (its reopen and its full read of the tables) costs as much after
// thousands of commits as after the first few.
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
  if (i > 8) {
    // Keys commit i - 5 removed already are removed again: a remove of an absent key is a no-op.
    for (const auto& [k, v] : puts_of(seed, i - 8)) b.removes.push_back(k);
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

// Child: reopen (repairing), then commit batches forever, reporting each.
[[noreturn]] void run_writer(const std::string& path, CommitReporter& report, uint64_t seed, bool version3) {
  auto db = Database::create(path, crash_options(version3));
  if (!db.ok()) _exit(3);
  for (uint64_t i = committed_number(*db) + 1;; ++i) {
    report.begin(i);
    if (!commit_batch(*db, i, batch(seed, i))) _exit(9);
    report.done(i);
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
  const uint64_t runs = tier_count(40, 2000);
  const uint64_t seed = test_seed(version3 ? "table crash, version 3" : "table crash, version 2");
  CrashHarness harness(seed);
  auto dir = std::filesystem::temp_directory_path() / ("halv-table-crash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "state.halv").string();
  // Created before the first kill: a file killed while it is being created is refused as "not a
  // database" (its header gets the magic last), which is the storage layer's own test.
  ASSERT_TRUE(Database::create(path, crash_options(version3)).ok());
  Model model{seed};
  for (uint64_t run = 0; run < runs; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run << " seed " << seed);
    auto outcome = harness.run([&](CommitReporter& report) { run_writer(path, report, seed, version3); });
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    auto db = Database::create(path, crash_options(version3));
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_EQ(testing::page_manager(*db)->file_format_version(), version3 ? 3 : 2);
    expect_model(*db, model, outcome->acknowledged, outcome->in_flight.value_or(0));
    harness.set_acknowledged(model.at);
    if ((run + 1) % 100 == 0)
      std::printf("run %llu of %llu: commit %llu, %zu rows\n", static_cast<unsigned long long>(run + 1),
                  static_cast<unsigned long long>(runs), static_cast<unsigned long long>(model.at),
                  model.mtimes.size());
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
  {
    // Created with the crash test's small regions, so every allocator state saved and every
    // growth of the file stays small (the sweep runs hundreds of commits).
    auto db = Database::open_backend(std::move(InMemoryBackend::open(file).value()), crash_options(version3));
    if (!db.ok()) {
      ADD_FAILURE() << db.error().to_string();
      return false;
    }
  }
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
    auto db = Database::open_backend(std::move(backend), crash_options(version3));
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
  const uint64_t seed = test_seed("table fault sweep");
  const uint64_t ops = tier_count(120, 1000);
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

// Rows of a table as far as they can be read: `failed` when reading met an error (a damaged page),
// else the rows (none when the table does not exist).
struct Read {
  bool failed = false;
  std::optional<Rows> rows;
};

Read try_read_rows(Database& db, const std::string& table) {
  auto txn = db.begin_read();
  if (!txn.ok()) return {true, {}};
  auto t = txn->open_table(table);
  if (!t.ok()) return t.error().kind() == TableError::Kind::DoesNotExist ? Read{} : Read{true, {}};
  Rows rows;
  auto range = t->range();
  if (!range.ok()) return {true, {}};
  while (true) {
    auto e = range->next();
    if (!e.ok()) return {true, {}};
    if (!*e) break;
    rows.emplace(std::string((*e)->key()), std::string((*e)->value()));
  }
  return {false, rows};
}

// What a damaged database may show: an error, or the tables of one commit no later than the last
// acknowledged one; never rows that match no commit.
void expect_some_commit(Database& db, uint64_t seed, uint64_t last_ok) {
  Read config = try_read_rows(db, "config");
  if (config.failed) return;
  uint64_t n = 0;
  if (config.rows && config.rows->count("n")) n = std::stoull(config.rows->at("n"));
  ASSERT_LE(n, last_ok);
  Model model{seed};
  model.advance_to(n);
  EXPECT_EQ(config.rows.value_or(Rows{}), model.config());
  Read mtimes = try_read_rows(db, "mtimes");
  if (!mtimes.failed) {
    EXPECT_EQ(mtimes.rows.value_or(Rows{}), model.mtimes);
  }
}

// Damage a file can suffer between two commits. Each is one a reader must detect (a page of the
// wrong type, a page list that cannot be right); false when the database holds nothing to damage.
struct Damage {
  const char* what;
  std::function<bool(Database&, bool version3)> apply;
};

void zero_page(Database& db, const PageNumber& page) {
  auto size = testing::page_manager(db)->get_page(page)->memory().size();
  std::vector<uint8_t> zeros(size, 0);
  testing::overwrite(db, page, 0, zeros);
}

bool damage_second_entry(Database& db, bool version3, size_t offset, std::span<const uint8_t> bytes) {
  auto entries = testing::freed_entries(db, version3);
  if (entries.size() < 2) return false;
  testing::overwrite(db, entries[1].leaf, entries[1].value_offset + offset, bytes);
  return true;
}

bool name_in_second_entry(Database& db, bool version3, PageNumber page) {
  uint8_t slot[8];
  page.to_le_bytes(slot);
  return damage_second_entry(db, version3, 2, slot);
}

const Damage kDamages[] = {
    {"freed list: a page count beyond its value",
     [](Database& db, bool v3) {
       const uint8_t count[2] = {0xFF, 0xFF};
       return damage_second_entry(db, v3, 0, count);
     }},
    {"freed list: a page outside the file",
     [](Database& db, bool v3) { return name_in_second_entry(db, v3, PageNumber{900, 0, 0}); }},
    {"freed list: a page never handed out",
     [](Database& db, bool v3) {
       auto a = testing::page_manager(db)->allocators_copy();
       auto& r0 = a.region_allocators()[0];
       uint32_t i = r0.len() - 1;
       while (i > 0 && r0.is_allocated(i, 0)) --i;
       return name_in_second_entry(db, v3, PageNumber{0, i, 0});
     }},
    {"freed list: a page listed twice",
     [](Database& db, bool v3) {
       auto entries = testing::freed_entries(db, v3);
       return !entries.empty() && !entries[0].pages.empty() && name_in_second_entry(db, v3, entries[0].pages[0]);
     }},
    {"freed list: its leaf zeroed",
     [](Database& db, bool v3) {
       auto entries = testing::freed_entries(db, v3);
       if (entries.empty()) return false;
       zero_page(db, entries[0].leaf);
       return true;
     }},
    {"user catalogue root zeroed",
     [](Database& db, bool) {
       auto root = testing::page_manager(db)->get_data_root();
       if (!root) return false;
       zero_page(db, root->root);
       return true;
     }},
    {"system catalogue root zeroed",
     [](Database& db, bool) {
       auto root = testing::page_manager(db)->get_system_root();
       if (!root) return false;
       zero_page(db, root->root);
       return true;
     }},
};

// Commits up to `at`, damages the file, then goes on committing, closes and reopens. Nothing may
// stop the program; a commit that meets the damage fails and applies nothing; what is read is an
// error or the tables of a commit that was acknowledged. Returns whether a commit failed.
bool run_damage(const Damage& damage, bool version3, uint64_t at, uint64_t seed) {
  SCOPED_TRACE(::testing::Message() << damage.what << " before commit " << at << (version3 ? " v3" : " v2")
                                    << " seed " << seed);
  auto file = std::make_shared<MemoryFile>();
  uint64_t last_ok = 0;
  bool failed = false;
  {
    Database db = testing::open_memory(file, version3);
    {
      std::optional<ReadTransaction> pin;  // keeps the last two commits' freed pages listed
      for (uint64_t i = 1; i < at; ++i) {
        if (i + 2 == at) pin.emplace(std::move(db.begin_read()).value());
        EXPECT_TRUE(commit_batch(db, i, batch(seed, i)));
        last_ok = i;
      }
    }
    if (!damage.apply(db, version3)) return false;
    for (int attempt = 0; attempt < 4; ++attempt) {
      bool ok = false;
      EXPECT_NO_THROW(ok = commit_batch(db, last_ok + 1, batch(seed, last_ok + 1)));
      if (ok) {
        ++last_ok;
      } else {
        failed = true;
      }
      expect_some_commit(db, seed, last_ok);
    }
  }
  auto reopened =
      Database::open_backend(std::move(InMemoryBackend::open(file).value()), testing::small_options(version3));
  if (!reopened.ok()) {
    EXPECT_EQ(reopened.error().to_string().rfind("DB corrupted: ", 0), 0u) << reopened.error().to_string();
    return failed;
  }
  expect_some_commit(*reopened, seed, last_ok);
  EXPECT_NO_THROW((void)commit_batch(*reopened, last_ok + 1, batch(seed, last_ok + 1)));
  return failed;
}

TEST(TableFault, DamagedPages) {
  const uint64_t seed = test_seed("table damage sweep");
  const uint64_t last_at = tier_count(9, 40);
  uint64_t runs = 0, failed_commits = 0;
  for (bool version3 : {false, true})
    for (const Damage& damage : kDamages)
      for (uint64_t at = 3; at <= last_at; at += 3) {
        failed_commits += run_damage(damage, version3, at, seed);
        ++runs;
        if (::testing::Test::HasFatalFailure()) return;
      }
  std::printf("%llu damage runs, %llu met the damage in a commit\n", static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(failed_commits));
  EXPECT_GT(failed_commits, runs / 2);
}

}  // namespace
}  // namespace halv
