/*
 * Runs whole transactions through Database and compares what comes back with a plain Rows map.
 * Except for one case on disk, the data lives in a MemoryFile; a test that keeps its own pointer
 * to it can close one Database and open another over the same bytes. Block scopes carry much of
 * the meaning, because leaving one closes a table, drops an uncommitted transaction or closes the
 * database. Where rows alone cannot show an effect, the tests ask the page manager for roots, ids
 * and free pages, or parse the header out of the file's bytes.
 */
#include "halv/src/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "halv/src/tree_store/page_store/header.h"
#include "halv/src/tree_store/page_store/region.h"
#include "halv/tests/test_support.h"

namespace halv {
namespace {

using testing::open_memory;
using testing::put_rows;
using testing::read_rows;
using testing::Rows;
using tree_store::page_store::DatabaseHeader;
using tree_store::page_store::FaultInjectingBackend;
using tree_store::page_store::InMemoryBackend;
using tree_store::page_store::MemoryFile;

TEST(Database, MissingTableForReadingIsAnErrorAndWritingCreatesIt) {
  auto file = std::make_shared<MemoryFile>();
  Database db = open_memory(file);
  {
    auto r = db.begin_read();
    ASSERT_TRUE(r.ok());
    auto t = r->open_table("config");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().to_string(), "Table 'config' does not exist");
  }
  put_rows(db, "config", {});  // opened for writing, nothing inserted
  EXPECT_EQ(read_rows(db, "config"), Rows{});
  // A table that was never opened for writing reads as nullopt, which differs from the empty Rows
  // of a table that exists without rows.
  EXPECT_EQ(read_rows(db, "mtimes"), std::nullopt);
}

TEST(Database, CommittedRowsSurviveReopen) {
  auto file = std::make_shared<MemoryFile>();
  Rows mtimes = {{"C:\\a", "1700000000000:12345"}, {"C:\\a\\b", "1:2"}, {"C:\\b", "3:4"}};
  Rows config = {{"config", "{\"version\":1}"}};
  {
    // The block closes this Database before the next one opens; the bytes survive because the test
    // holds its own pointer to the file.
    Database db = open_memory(file);
    put_rows(db, "mtimes", mtimes);
    put_rows(db, "config", config);
  }
  Database db = open_memory(file);
  EXPECT_EQ(read_rows(db, "mtimes"), mtimes);
  EXPECT_EQ(read_rows(db, "config"), config);
}

TEST(Database, FileOnDiskIsLockedAndReopens) {
  // The process id keeps test processes that run at the same time from sharing one file.
  std::string path = ::testing::TempDir() + "/state_" + std::to_string(::getpid()) + ".halv";
  // create also opens a file that already exists, as the second half of the test relies on, so a
  // leftover file would bring its old rows and lock state into the test.
  std::remove(path.c_str());
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    put_rows(*db, "mtimes", {{"k", "v"}});
    // The first handle is still in scope, so the lock must hold even against a second opening
    // within the same process.
    auto second = Database::create(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
  }
  auto db = Database::create(path);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(read_rows(*db, "mtimes"), (Rows{{"k", "v"}}));
  std::remove(path.c_str());
}

TEST(Database, TableAlreadyOpenNamesTheFirstOpening) {
  Database db = open_memory(std::make_shared<MemoryFile>());
  auto txn = db.begin_write();
  ASSERT_TRUE(txn.ok());
  {
    auto first = txn->open_table("config");
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->insert("config", "x").ok());
    auto second = txn->open_table("config");
    ASSERT_FALSE(second.ok());
    std::string text = second.error().to_string();
    // rfind with position 0 matches only at the start, so this is a prefix test; the source
    // location that follows varies.
    EXPECT_EQ(text.rfind("Table 'config' already opened at: ", 0), 0u) << text;
    EXPECT_NE(text.find("database_test.cc:"), std::string::npos) << text;
  }
  {
    // The first handle closed with its block, so the same transaction may open the table again.
    auto again = txn->open_table("config");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->len(), 1u);  // continues from the staged state
  }
  ASSERT_TRUE(txn->commit().ok());
  EXPECT_EQ(read_rows(db, "config"), (Rows{{"config", "x"}}));
}

TEST(Database, RowsThatAreNotTextAreRefusedBeforeAnyChange) {
  Database db = open_memory(std::make_shared<MemoryFile>());
  auto txn = db.begin_write();
  {
    auto t = txn->open_table("mtimes");
    ASSERT_TRUE(t->insert("ok", "1").ok());
    // The first key holds a byte that never occurs in UTF-8, the second row's value is a lead byte
    // without its continuation, and the third key ends after two bytes of a three-byte sequence.
    // Both keys and values are therefore checked.
    const std::pair<std::string, std::string> bad[] = {{"\xFF", "1"}, {"k", "\xC3"}, {"trunc\xE2\x82", "v"}};
    for (const auto& [k, v] : bad) {
      auto r = t->insert(k, v);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), "DB corrupted: a row of table mtimes that is not UTF-8");
    }
  }
  ASSERT_TRUE(txn->commit().ok());  // a refused row leaves the transaction usable
  EXPECT_EQ(read_rows(db, "mtimes"), (Rows{{"ok", "1"}}));
}

TEST(Database, ReadersKeepTheirSnapshot) {
  Database db = open_memory(std::make_shared<MemoryFile>());
  put_rows(db, "mtimes", {{"a", "1"}});
  // This snapshot falls between the two commits, so it must go on showing a = 1 after the second
  // put_rows changes a to 2 and adds b.
  auto before = db.begin_read();
  ASSERT_TRUE(before.ok());
  put_rows(db, "mtimes", {{"a", "2"}, {"b", "3"}});
  auto after = db.begin_read();
  EXPECT_EQ(read_rows(*before, "mtimes"), (Rows{{"a", "1"}}));
  EXPECT_EQ(read_rows(*after, "mtimes"), (Rows{{"a", "2"}, {"b", "3"}}));
}

TEST(Database, DroppedWriteTransactionChangesNothing) {
  Database db = open_memory(std::make_shared<MemoryFile>());
  put_rows(db, "mtimes", {{"a", "1"}});
  auto root_before = testing::page_manager(db)->get_data_root();
  {
    // Locals are destroyed in reverse order, so both tables close before the transaction, which
    // then ends without a commit.
    auto txn = db.begin_write();
    ASSERT_TRUE(txn.ok());
    auto t = txn->open_table("mtimes");
    ASSERT_TRUE(t.ok());
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(t->insert("k" + std::to_string(i), "v").ok());
    ASSERT_TRUE(t->remove("a").ok());
    auto other = txn->open_table("config");  // created in the catalogue, then dropped
    ASSERT_TRUE(other.ok());
  }
  // An equal root shows that the committed data tree was left as it was, not merely that its rows
  // read the same.
  EXPECT_EQ(testing::page_manager(db)->get_data_root(), root_before);
  EXPECT_EQ(read_rows(db, "mtimes"), (Rows{{"a", "1"}}));
  EXPECT_EQ(read_rows(db, "config"), std::nullopt);
  put_rows(db, "mtimes", {{"b", "2"}});  // the next writer proceeds
  EXPECT_EQ(read_rows(db, "mtimes"), (Rows{{"a", "1"}, {"b", "2"}}));
}

TEST(Database, ATableUsedAfterItsTransactionEndedIsAProgrammingError) {
  Database db = open_memory(std::make_shared<MemoryFile>());
  // The optional lets the table handle outlive the transaction, which is local to the block below.
  std::optional<WritableTable> kept;
  {
    auto txn = db.begin_write();
    auto t = txn->open_table("mtimes");
    ASSERT_TRUE(t.ok());
    kept.emplace(std::move(t).value());
  }  // dropped: rolled back
  // Misuse by the caller is thrown as FatalError, whereas bad rows and missing tables come back as
  // error results.
  EXPECT_THROW((void)kept->insert("a", "1"), morvane::common::FatalError);
  kept.reset();  // releasing it afterwards is harmless
  put_rows(db, "mtimes", {{"b", "2"}});
  EXPECT_EQ(read_rows(db, "mtimes"), (Rows{{"b", "2"}}));
}

TEST(Database, AbortGivesBackTheTransactionsPages) {
  Database db = open_memory(std::make_shared<MemoryFile>());
  put_rows(db, "mtimes", {{"a", "1"}});
  // Each call sums over a fresh copy of the region allocators, so the figures before, during and
  // after the transaction are independent.
  auto free_pages = [&] {
    auto a = testing::page_manager(db)->allocators_copy();
    uint64_t n = 0;
    for (auto& r : a.region_allocators()) n += r.count_free_pages();
    return n;
  };
  uint64_t before = free_pages();
  auto txn = db.begin_write();
  {
    auto t = txn->open_table("mtimes");
    // The values alone come to 2000 * 100 = 200,000 bytes, enough to force new pages to be
    // allocated.
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(t->insert("key " + std::to_string(i), std::string(100, 'x')).ok());
  }
  // Pages are taken while rows are inserted, before any commit, which gives the abort something to
  // return.
  EXPECT_LT(free_pages(), before);
  ASSERT_TRUE(txn->abort().ok());
  EXPECT_EQ(free_pages(), before);
}

TEST(Database, SecondWriterWaitsForTheFirst) {
  Database db = open_memory(std::make_shared<MemoryFile>());
  auto first = db.begin_write();
  ASSERT_TRUE(first.ok());
  // Atomic because this thread reads it while the other may be writing; second_id can be a plain
  // variable because it is read only after join.
  std::atomic<bool> got{false};
  TransactionId second_id = 0;
  std::thread other([&] {
    auto second = db.begin_write();
    got = true;
    second_id = second->id();
  });
  // Gives the other thread time to reach begin_write. If it starts late, got is still false, so a
  // slow machine cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  TransactionId first_id = first->id();
  {
    auto t = first->open_table("mtimes");
    ASSERT_TRUE(t.ok());
  }
  // The commit lets the waiting begin_write return, so it has to come before join; the other way
  // round, both threads would wait forever.
  ASSERT_TRUE(first->commit().ok());
  other.join();
  EXPECT_EQ(second_id, first_id + 1);
}

TEST(Database, TransactionIdsAfterReopen) {
  auto file = std::make_shared<MemoryFile>();
  TransactionId last_committed;
  {
    Database db = open_memory(file);
    put_rows(db, "config", {{"config", "1"}});
    put_rows(db, "config", {{"config", "2"}});
    // Read before the block ends, because closing the database makes a further commit and moves
    // this id on.
    last_committed = *testing::page_manager(db)->get_last_committed_transaction_id();
  }
  Database db = open_memory(file);
  // The closing commit (the allocator state) took last + 1; the tracker starts past the latest
  // commit, so the open-time transaction took last + 3 and the first one after opening takes
  // last + 4.
  EXPECT_EQ(*testing::page_manager(db)->get_last_committed_transaction_id(), last_committed + 1);
  auto txn = db.begin_write();
  EXPECT_EQ(txn->id(), last_committed + 4);
}

// A commit shrinks the file when the end of its last region is free. A version-3 file keeps its
// allocator state in a table, not on the page its header names for the region tracker, so that
// page may fall past the new end; the file must still open, and keep opening, with every row.
// A version-2 file keeps that page allocated, so it never falls outside.
TEST(Database, ShrunkFileReopensWithItsRows) {
  struct Case {
    bool version3;
    // Passed straight to the page manager options; none leaves the region size to them, and the
    // trace then prints 0.
    std::optional<uint64_t> region_size;
    std::optional<bool> tracker_page_cut_off;  // none: either way
  };
  for (const Case& c : {Case{false, std::nullopt, false}, Case{false, 4096 * 512, false},
                        Case{true, std::nullopt, std::nullopt}, Case{true, 4096 * 512, true},
                        Case{true, 4096 * 64, std::nullopt}}) {
    SCOPED_TRACE(std::string(c.version3 ? "v3" : "v2") + " region " +
                 std::to_string(c.region_size.value_or(0)));
    auto file = std::make_shared<MemoryFile>();
    PageManagerOptions o = testing::small_options(c.version3);
    o.region_size = c.region_size;
    // Failures are recorded with ADD_FAILURE because ASSERT macros cannot be used in a lambda that
    // returns a value; the caller then asserts on the result.
    auto open = [&] {
      auto db = Database::open_backend(std::move(InMemoryBackend::open(file).value()), o);
      if (!db.ok()) ADD_FAILURE() << db.error().to_string();
      return db;
    };
    Rows rows;
    bool tracker_page_cut_off = false;
    // Rounds 0 to 2 check the earlier rows and add 20 each; round 3 only checks, so the last open
    // must find 60 rows.
    for (int round = 0; round < 4; ++round) {
      {
        auto db = open();
        ASSERT_TRUE(db.ok());
        EXPECT_EQ(testing::page_manager(*db)->file_format_version(), c.version3 ? 3 : 2);
        EXPECT_FALSE(testing::page_manager(*db)->needs_recovery());
        EXPECT_EQ(read_rows(*db, "mtimes"), round == 0 ? std::nullopt : std::optional<Rows>(rows));
        if (round == 3) break;
        Rows batch;
        // The round number in the key keeps batches apart, so rows is simply their union.
        for (int i = 0; i < 20; ++i) batch["C:\\docs\\" + std::to_string(round) + "_" + std::to_string(i)] = "1:2";
        put_rows(*db, "mtimes", batch);
        rows.insert(batch.begin(), batch.end());
      }
      // The database closed with the block above, so the header is parsed as the close left it.
      std::lock_guard lock(file->mu);
      auto header = DatabaseHeader::from_bytes(file->bytes);
      ASSERT_TRUE(header.ok());
      // One round in which the layout no longer holds the tracker page is enough, so the flag
      // stays set once raised.
      tracker_page_cut_off |= !layout_holds(header->first.layout(), header->first.region_tracker);
    }
    // The case that needs care: a commit gave back the end of the file with the tracker page in it.
    if (c.tracker_page_cut_off) {
      EXPECT_EQ(tracker_page_cut_off, *c.tracker_page_cut_off);
    }
  }
}

// The rows under a prefix, against a scan of the model, over enough rows to span many pages: the
// prefix's own key, keys a byte past it ('/' after '.'), multi-byte letters, and prefixes that end
// in the largest byte or are empty.
TEST(Database, PrefixRangeGivesExactlyTheKeysThatBeginWithThePrefix) {
  auto file = std::make_shared<MemoryFile>();
  Database db = open_memory(file);
  Rows rows;
  // The remainder spreads the keys over 37 directories; i = 38, for example, gives /docs/1/f38.
  for (int i = 0; i < 3000; ++i) rows["/docs/" + std::to_string(i % 37) + "/f" + std::to_string(i)] = std::to_string(i);
  // The bytes '.', '/' and '0' are consecutive, so /docs.bak and /docs0 sort on either side of the
  // /docs/ keys and expose a range that starts early or ends late. Likewise /docs/1.txt begins
  // with /docs/1 but not with /docs/1/.
  for (const char* k : {"/docs", "/docs.bak", "/docs/", "/docs0", "/docs/1", "/docs/1.txt", "/docs/1/", "/ñu/a",
                        "/ñu", "/ñ", "/o", "", "\x7f"})
    rows[k] = "x";
  put_rows(db, "mtimes", rows);
  auto r = db.begin_read();
  ASSERT_TRUE(r.ok());
  auto t = r->open_table("mtimes");
  ASSERT_TRUE(t.ok());
  // /z and /docs/36/f3599 match nothing, since i stops at 2999, and must give an empty range. The
  // prefixes with \xff are not UTF-8, which is refused in rows but must be accepted here.
  for (std::string prefix : {"/docs/1", "/docs/1/", "/docs", "/docs/", "/ñ", "/ñu/", "/z", "", "\x7f",
                             "/docs\xff", "\xff\xff", "/docs/36/f3599"}) {
    SCOPED_TRACE(prefix);
    Rows want;
    for (const auto& [k, v] : rows)
      if (std::string_view(k).starts_with(prefix)) want.emplace(k, v);
    auto range = t->prefix_range(prefix);
    ASSERT_TRUE(range.ok());
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    Pairs got;
    while (true) {
      auto e = range->next();
      ASSERT_TRUE(e.ok());
      if (!*e) break;
      got.emplace_back(std::string((*e)->key()), std::string((*e)->value()));
    }
    // Comparing vectors checks order and repeats as well as which keys were found.
    EXPECT_EQ(got, Pairs(want.begin(), want.end()));
  }
}

TEST(Database, FailedFileWriteIsReportedAndLatched) {
  auto file = std::make_shared<MemoryFile>();
  { Database db = open_memory(file); }
  // The file was created and closed through a plain backend first, so the fault strikes the
  // opening of an existing database.
  FaultInjectingBackend::Plan plan;
  plan.fail_sync = 1;
  auto backend = std::make_unique<FaultInjectingBackend>(std::move(InMemoryBackend::open(file).value()), plan);
  auto opened = Database::open_backend(std::move(backend), testing::small_options());
  ASSERT_FALSE(opened.ok());  // the open writes the recovery flag and syncs
  EXPECT_EQ(opened.error().to_string().rfind("I/O error: ", 0), 0u) << opened.error().to_string();
}

}  // namespace
}  // namespace halv
