/*
 * Drives the page manager over an in-memory file, and over real files where locking by path and
 * creation are concerned. The usual path is to open a file, recover it and make it writable,
 * allocate pages and commit under a transaction id, then let the manager go, which closes the file
 * cleanly. To imitate a crash, the bytes are copied while the manager is still alive and put back
 * once it is gone, so that the next open finds the recovery flag set. Order matters: a second
 * manager on the same file is refused as long as the first one lives.
 */
#include "halv/src/tree_store/page_store/page_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "halv/src/tree_store/page_store/repair.h"
#include "halv/src/tree_store/page_store/tests/test_support.h"

namespace halv::tree_store::page_store {

using morvane::common::err;

namespace {

using testing::CounterTrees;
using testing::MapAllocatorStateTable;

PageManagerOptions defaults() { return PageManagerOptions{}; }

// Holds the file's bytes apart from the manager, so that they outlast it and a test can reopen,
// damage or restore them. An open that gets as far as the fault-injecting backend replaces the
// counters, so the figures belong to the latest such open.
struct Db {
  std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>();
  std::shared_ptr<FaultInjectingBackend::Counters> counters;

  Result<std::shared_ptr<PageManager>, DatabaseError> open(PageManagerOptions o = defaults(), bool init = true,
                                                           FaultInjectingBackend::Plan plan = {}) {
    auto mem = InMemoryBackend::open(file);
    if (!mem.ok()) return err(std::move(mem).error());
    counters = std::make_shared<FaultInjectingBackend::Counters>();
    return PageManager::open(std::make_unique<FaultInjectingBackend>(std::move(mem).value(), plan, counters), init, o);
  }
  // Opens and makes the database writable (recovering when needed), as the database handle does.
  std::shared_ptr<PageManager> open_writable(PageManagerOptions o = defaults()) {
    auto pm = open(o);
    EXPECT_TRUE(pm.ok()) << pm.error().to_string();
    CounterTrees trees;
    auto st = recover_and_begin_writable(**pm, trees, {});
    EXPECT_TRUE(st.ok()) << st.error().to_string();
    return *pm;
  }
  size_t size() {
    std::lock_guard lock(file->mu);
    return file->bytes.size();
  }
};

TEST(PageManager, NewFileLayoutAndCleanReopen) {
  Db db;
  // The end of the lambda destroys the manager, so the clean close happens before the open below,
  // which would otherwise be refused. The allocators are copied first, for the comparison after
  // reopening.
  Allocators before = [&] {
    auto pm = db.open_writable();
    DatabaseHeader h = pm->header_copy();
    // The region has the 256 pages of the order-8 block and one more for the tracker. With 130
    // header pages and the page in front, the file is 388 pages long.
    EXPECT_EQ(h.full_region_count, 0u);
    EXPECT_EQ(h.trailing_region_data_pages, 257u);
    EXPECT_EQ(h.region_header_pages, 130u);
    // The lowest free block of order 0 is the single page after the order-8 block 0..255.
    EXPECT_EQ(h.region_tracker, (PageNumber{0, 256, 0}));
    EXPECT_EQ(db.size(), 4096u + (130u + 257u) * 4096u);
    return pm->allocators_copy();
  }();
  auto pm = db.open();
  ASSERT_TRUE(pm.ok());
  EXPECT_FALSE((*pm)->needs_repair());
  EXPECT_FALSE((*pm)->needs_recovery());
  EXPECT_EQ((*pm)->allocators_copy(), before);  // read back from the region headers
}

TEST(PageManager, RefusesFilesThatAreNotDatabases) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool may_initialize;
  } cases[] = {
      {"5 bytes", std::vector<uint8_t>(5, 'x'), true},
      {"4096 zero bytes", std::vector<uint8_t>(4096, 0), true},
      {"empty without initialisation", {}, false},
  };
  for (const auto& c : cases) {
    Db db;
    db.file->bytes = c.bytes;
    auto pm = db.open(defaults(), c.may_initialize);
    ASSERT_FALSE(pm.ok()) << c.what;
    EXPECT_EQ(pm.error().to_string(), "I/O error: invalid data") << c.what;
    // A refused file must stay byte for byte as it was, since it may hold something else's data.
    // The empty file is in the table only because initialisation is switched off for it.
    EXPECT_EQ(db.file->bytes, c.bytes) << c.what;
  }
}

TEST(PageManager, SecondOpenIsRefusedAtOnce) {
  Db db;
  auto pm = db.open_writable();
  auto again = db.open();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "Database already open. Cannot acquire lock.");
}

TEST(PageManager, FileIsLockedPerOpen) {
  auto dir = std::filesystem::temp_directory_path() / ("halv-pm-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "state.halv").string();
  {
    // Both opens come from the same process, so the lock has to belong to the single open and not
    // to the process. It is released when first goes away at the end of the block.
    auto first = PageManager::open_path(path, defaults());
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    auto second = PageManager::open_path(path, defaults());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
  }
  auto reopened = PageManager::open_path(path, defaults());
  ASSERT_TRUE(reopened.ok());
  EXPECT_FALSE((*reopened)->needs_repair());
  // A missing parent directory has to surface as the system's own error, not as a damaged
  // database.
  reopened = PageManager::open_path((dir / "no-such-dir" / "state.halv").string(), defaults());
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.error().to_string(), "I/O error: No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

// What an open finds at the final name and at the temporary name a creation builds under.
TEST(PageManager, CreationThroughTheTemporaryFile) {
  // A non-empty file at the final name decides the outcome alone: if it is not a database, the
  // open fails and both it and a leftover stay. With nothing at the final name, a leftover is
  // neither reused nor an obstacle, whatever its length, and is gone once the open succeeds.
  struct Case {
    const char* what;
    std::optional<std::vector<uint8_t>> final_file, temp_file;
    bool opens;
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, true},
      {"a leftover of an interrupted creation", std::nullopt, std::vector<uint8_t>(70000, 0x5A), true},
      {"an empty leftover", std::nullopt, std::vector<uint8_t>{}, true},
      {"an empty file (made in place)", std::vector<uint8_t>{}, std::nullopt, true},
      {"a file that is not a database", std::vector<uint8_t>(4096, 0), std::nullopt, false},
      {"a non-database beside a leftover", std::vector<uint8_t>(5, 'x'), std::vector<uint8_t>(9, 1), false},
  };
  auto dir = std::filesystem::temp_directory_path() / ("halv-create-" + std::to_string(::getpid()));
  auto write_file = [](const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
  };
  auto read_file = [](const std::filesystem::path& p) {
    std::vector<uint8_t> bytes(std::filesystem::file_size(p));
    std::FILE* f = std::fopen(p.c_str(), "rb");
    // Only EXPECT works here: ASSERT leaves the function without a value, which a lambda that
    // returns bytes cannot do.
    EXPECT_NE(f, nullptr);
    if (f) {
      EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
      std::fclose(f);
    }
    return bytes;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto final_path = dir / "state.halv", temp_path = dir / "state.halv.creating";
    if (c.final_file) write_file(final_path, *c.final_file);
    if (c.temp_file) write_file(temp_path, *c.temp_file);
    {
      auto pm = PageManager::open_path(final_path.string(), defaults());
      if (!c.opens) {
        ASSERT_FALSE(pm.ok());
        EXPECT_EQ(pm.error().to_string(), "I/O error: invalid data");
        EXPECT_EQ(read_file(final_path), *c.final_file);  // refused, not touched
        EXPECT_EQ(std::filesystem::exists(temp_path), c.temp_file.has_value());
        continue;
      }
      ASSERT_TRUE(pm.ok()) << pm.error().to_string();
      EXPECT_FALSE(std::filesystem::exists(temp_path));
      EXPECT_EQ((*pm)->header_copy().trailing_region_data_pages, 257u);
      // Held under its final name: a second open finds it locked.
      auto second = PageManager::open_path(final_path.string(), defaults());
      ASSERT_FALSE(second.ok());
      EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
    }
    auto bytes = read_file(final_path);
    // std::equal below reads kMagic.size() bytes, so a shorter file has to stop the test here.
    ASSERT_GE(bytes.size(), kMagic.size());
    EXPECT_TRUE(std::equal(kMagic.begin(), kMagic.end(), bytes.begin()));
    auto reopened = PageManager::open_path(final_path.string(), defaults());
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    EXPECT_FALSE((*reopened)->needs_repair());
  }
  std::filesystem::remove_all(dir);
}

TEST(PageManager, AllocationOrders) {
  Db db;
  auto pm = db.open_writable();
  // The order is the smallest whose block, 4096 << order, holds the request: 4097 bytes need two
  // pages (order 1), and 12288 bytes are three pages, rounded up to four (order 2).
  struct Case {
    uint64_t size;
    uint8_t order;
  } cases[] = {{1, 0}, {4096, 0}, {4097, 1}, {8192, 1}, {12288, 2}, {65536, 4}};
  for (const auto& c : cases) {
    auto page = pm->allocate(c.size, true);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->page_number().page_order, c.order) << c.size;
    EXPECT_EQ(page->mem().size(), 4096u << c.order);
  }
  EXPECT_EQ(pm->allocate(uint64_t{8} << 30, true).error().kind(), StorageError::Kind::ValueTooLarge);
}

TEST(PageManager, GrowthFigures) {
  // With 1024 pages per region, a trailing region of 1000 lacks 24. An order-5 request is 32
  // pages, doubled 64, which exceeds 24, so the target is three full regions; an order-0 request
  // doubled is 2 and fits, so the target is two. In the last row doubling the 10 pages would not
  // make room for a block of 64, so the target is 10 + 128 pages.
  struct Case {
    uint32_t max_pages, full, trailing;
    uint8_t order;
    uint64_t want_bytes;
  } cases[] = {
      // A new file's single region of 257 pages doubles.
      {1u << 20, 0, 257, 0, 2 * 257 * 4096ull},
      // Twice the request is more than what the trailing region lacks: a further full region.
      {1024, 1, 1000, 5, 3 * 1024 * 4096ull},
      {1024, 1, 1000, 0, 2 * 1024 * 4096ull},
      {1024, 2, 0, 0, 3 * 1024 * 4096ull},
      {1024, 0, 10, 6, 10 * 4096ull + 2 * (4096ull << 6)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(growth_target_bytes(c.max_pages, 4096, c.full, c.trailing, c.order), c.want_bytes);

  Db db;
  auto pm = db.open_writable();
  // One of the 257 pages holds the region tracker, so 256 requests fit and the last one makes the
  // region double.
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(pm->allocate(4096, true).ok());
  EXPECT_EQ(pm->header_copy().trailing_region_data_pages, 514u);
  EXPECT_EQ(db.size(), 4096u + (130u + 514u) * 4096u);
}

TEST(PageManager, ShrinkFigures) {
  RegionLayout full{1024, 2, 4096};
  // Half of the free tail is given back, if the tail is large enough: 300 free pages of 514 remove
  // 150 and leave 364, while 256, just under half of the region, remove nothing. A last region
  // that is entirely free goes as a whole, unless it is the only one: then half of it stays, as a
  // trailing region of 512 pages.
  struct Case {
    DatabaseLayout layout;
    uint64_t free_tail;
    std::optional<DatabaseLayout> want;
  } cases[] = {
      {DatabaseLayout(full, 0, RegionLayout{514, 2, 4096}), 300,
       DatabaseLayout(full, 0, RegionLayout{364, 2, 4096})},
      {DatabaseLayout(full, 0, RegionLayout{514, 2, 4096}), 256, std::nullopt},
      {DatabaseLayout(full, 2, std::nullopt), 1024, DatabaseLayout(full, 1, std::nullopt)},
      {DatabaseLayout(full, 1, std::nullopt), 1024, DatabaseLayout(full, 0, RegionLayout{512, 2, 4096})},
      {DatabaseLayout(full, 1, RegionLayout{10, 2, 4096}), 10, DatabaseLayout(full, 1, std::nullopt)},
  };
  for (const auto& c : cases) EXPECT_EQ(shrunk_layout(c.layout, c.free_tail), c.want);

  // Through a commit: a grown file gives back half of its free tail, truncating after the sync.
  Db db;
  auto pm = db.open_writable();
  std::vector<PageNumber> pages;
  for (int i = 0; i < 300; ++i) pages.push_back(pm->allocate(4096, true)->page_number());
  ASSERT_EQ(pm->header_copy().trailing_region_data_pages, 514u);
  auto ignore = PageTracker::ignore();
  for (const auto& p : pages) pm->free(p, *ignore);
  ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false).ok());
  uint32_t left = pm->header_copy().trailing_region_data_pages;
  // How much is given back depends on where the last used page lies, so only the direction is
  // checked here, and then that the file length agrees with the new layout.
  EXPECT_LT(left, 514u);
  EXPECT_EQ(db.size(), 4096u + (130u + left) * 4096u);
}

TEST(PageManager, UncommittedPagesFreeRollbackAndReuse) {
  Db db;
  auto pm = db.open_writable();
  auto tracker = PageTracker::track();
  PageNumber a = pm->allocate_tracked_page(4096, *tracker)->page_number();
  EXPECT_TRUE(pm->uncommitted(a));
  EXPECT_EQ(tracker->pages().count(a), 1u);
  pm->free(a, *tracker);
  EXPECT_FALSE(pm->uncommitted(a));
  EXPECT_EQ(pm->allocate_tracked_page(4096, *tracker)->page_number(), a);  // reusable at once

  PageNumber b = pm->allocate_tracked_page(4096, *tracker)->page_number();
  pm->rollback_uncommitted_writes();
  EXPECT_FALSE(pm->uncommitted(a));
  EXPECT_EQ(pm->allocate(4096, true)->page_number(), a);  // the same requests, the same pages
  EXPECT_EQ(pm->allocate(4096, true)->page_number(), b);

  // The commit ends the uncommitted state of both pages. From then on free_if_uncommitted leaves a
  // alone, which the committed root refers to, while c, allocated afterwards, may still go.
  ASSERT_TRUE(pm->commit(BtreeHeader{a, 0, 0}, std::nullopt, std::nullopt, 1, false, false).ok());
  EXPECT_FALSE(pm->uncommitted(b));
  auto ignore = PageTracker::ignore();
  EXPECT_FALSE(pm->free_if_uncommitted(a, *ignore));
  auto c = pm->allocate(4096, true)->page_number();
  EXPECT_NE(c, a);
  EXPECT_TRUE(pm->free_if_uncommitted(c, *ignore));
}

TEST(PageManager, ClosedTrackerStops) {
  Db db;
  auto pm = db.open_writable();
  auto closed = PageTracker::closed();
  // A closed tracker is a mistake of the caller and not a storage failure, so it arrives as an
  // exception and not in the Result.
  try {
    (void)pm->allocate_tracked_page(4096, *closed);
    FAIL();
  } catch (const morvane::common::FatalError& e) {
    EXPECT_STREQ(e.what(), "Page tracker is closed");
  }
}

TEST(PageManager, PageNumbersOutsideTheFileAreCorrupted) {
  Db db;
  auto pm = db.open_writable();
  // An index counts blocks of the page's own order: index 200 of order 3 starts at page 1600, far
  // beyond the 257 pages, although 200 as a single page would fit. Index 257 is one past the end;
  // 256, checked after the loop, is the last page.
  for (PageNumber p : {PageNumber{1, 0, 0}, PageNumber{0, 257, 0}, PageNumber{0, 0, 25}, PageNumber{0, 200, 3},
                       PageNumber{0xFFFFF, 0xFFFFF, 0}}) {
    auto r = pm->get_page(p);
    ASSERT_FALSE(r.ok()) << p.to_string();
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted) << p.to_string();
  }
  EXPECT_TRUE(pm->get_page(PageNumber{0, 256, 0}).ok());
}

TEST(PageManager, CommitFlushesAndSyncs) {
  for (bool two_phase : {false, true}) {
    Db db;
    auto pm = db.open_writable();
    // Creating the file and making it writable cause writes and syncs of their own, so the counts
    // are taken afterwards and only differences are compared.
    uint64_t syncs = db.counters->syncs.load();
    uint64_t writes = db.counters->writes.load();
    ASSERT_TRUE(testing::commit_counter(*pm, 1, two_phase).ok());
    EXPECT_EQ(db.counters->syncs.load() - syncs, two_phase ? 2u : 1u);
    // One data page and the header, plus the header again for two-phase.
    EXPECT_EQ(db.counters->writes.load() - writes, two_phase ? 3u : 2u);
    EXPECT_EQ(pm->used_two_phase_commit(), two_phase);
    EXPECT_EQ(*pm->get_last_committed_transaction_id(), 1u);
  }
}

TEST(PageManager, RepairAfterCrashAndCallbackAbort) {
  Db db;
  std::vector<uint8_t> crashed;
  {
    auto pm = db.open_writable();
    for (uint64_t i = 1; i <= 5; ++i) ASSERT_TRUE(testing::commit_counter(*pm, i).ok());
    {
      std::lock_guard lock(db.file->mu);
      crashed = db.file->bytes;  // the file as a killed process leaves it
    }
  }
  // The clean close at the end of the block above cleared the recovery flag in the shared bytes;
  // putting the copy back undoes that.
  db.file->bytes = crashed;
  {
    auto pm = db.open();
    ASSERT_TRUE(pm.ok());
    EXPECT_TRUE((*pm)->needs_repair());
    CounterTrees trees;
    std::vector<double> seen;
    auto abort_at_start = [&](RepairStatus& s) {
      seen.push_back(s.progress);
      s.aborted = true;
    };
    auto st = recover_and_begin_writable(**pm, trees, abort_at_start);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "Database repair aborted.");
    // Setting aborted takes effect at once: the callback is not called for a further step.
    EXPECT_EQ(seen, std::vector<double>{0.0});
  }
  // Byte 9 follows the 9 bytes of magic and holds the flags, with 2 for recovery. The manager of
  // the aborted repair has been closed by now, and that close must not mark the file as clean.
  EXPECT_EQ(db.file->bytes[9] & 2, 2);  // still needs recovery
  {
    auto pm = db.open();
    ASSERT_TRUE(pm.ok());
    CounterTrees trees;
    std::vector<double> seen;
    auto st = recover_and_begin_writable(**pm, trees, [&](RepairStatus& s) { seen.push_back(s.progress); });
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(seen, (std::vector<double>{0.0, 0.6, 0.9}));
    EXPECT_EQ(*testing::read_counter(**pm), 5u);
    // The repaired allocators hold the root page and the tracker page, and hand out others.
    auto next = testing::commit_counter(**pm, 6);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*testing::read_counter(**pm), 6u);
  }
  auto pm = db.open();
  ASSERT_TRUE(pm.ok());
  EXPECT_FALSE((*pm)->needs_repair());
  EXPECT_EQ(*testing::read_counter(**pm), 6u);
}

TEST(PageManager, DamagedPrimaryFallsBackToSecondary) {
  Db db;
  std::vector<uint8_t> crashed;
  PageNumber newest;
  {
    auto pm = db.open_writable();
    for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(testing::commit_counter(*pm, i).ok());
    // Commit 4 without freeing 3's page, so the secondary slot's tree stays intact.
    BtreeHeader root = *testing::write_counter_root(*pm, 4);
    newest = root.root;
    ASSERT_TRUE(pm->commit(root, std::nullopt, std::nullopt, 4, false, false).ok());
    // Declared after pm, the lock is released before the manager is destroyed and closes the file.
    std::lock_guard lock(db.file->mu);
    crashed = db.file->bytes;
  }
  db.file->bytes = crashed;
  // Damage the newest root page: its tree no longer verifies.
  auto h = DatabaseHeader::from_bytes(db.file->bytes)->first;
  // The place of a page depends on the size of the regions and their headers, so the offset is
  // worked out from the crashed file's own layout.
  uint64_t off = page_offset(h.layout(), newest);
  db.file->bytes[off + 100] ^= 0xFF;
  auto pm = db.open();
  ASSERT_TRUE(pm.ok());
  CounterTrees trees;
  std::vector<double> seen;
  auto st = recover_and_begin_writable(**pm, trees, [&](RepairStatus& s) { seen.push_back(s.progress); });
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  // The 0.3 step is missing from a repair whose primary tree verifies. Here it shows that the tree
  // of commit 4 failed and the secondary slot took over, which leaves the counter at 3.
  EXPECT_EQ(seen, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
  EXPECT_EQ(*testing::read_counter(**pm), 3u);
}

TEST(PageManager, AllocatorStateSaveValidateLoad) {
  Db db;
  MapAllocatorStateTable table;
  std::vector<uint8_t> crashed;
  // Only a starting value, with one region of one page; it is overwritten with the manager's
  // allocators after the saving commit.
  Allocators saved_allocators = Allocators::make(DatabaseLayout(RegionLayout{1, 1, 4096}, 1, std::nullopt));
  {
    auto pm = db.open_writable();
    ASSERT_TRUE(testing::commit_counter(*pm, 1).ok());
    // The saving transaction: its tree changes first, then the state, then a two-phase commit.
    BtreeHeader root = *testing::write_counter_root(*pm, 2);
    // Saved state belongs to one transaction: reserved for 2, it is not valid while 1 is the last
    // commit, becomes valid when 2 is committed, and is stale again after 3. The crash copy is
    // taken between the last two, when it is valid.
    uint32_t n = *pm->reserve_allocator_state(table, 2);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(table.rows.size(), 3u);
    ASSERT_TRUE(*pm->try_save_allocator_state(table, n));
    EXPECT_FALSE(*pm->is_valid_allocator_state(table));  // saved for transaction 2, not yet committed
    ASSERT_TRUE(pm->commit(root, std::nullopt, std::nullopt, 2, false, true).ok());
    EXPECT_TRUE(*pm->is_valid_allocator_state(table));
    saved_allocators = pm->allocators_copy();
    {
      std::lock_guard lock(db.file->mu);
      crashed = db.file->bytes;
    }
    ASSERT_TRUE(testing::commit_counter(*pm, 3).ok());
    EXPECT_FALSE(*pm->is_valid_allocator_state(table));  // another commit followed
  }
  db.file->bytes = crashed;
  auto pm = db.open();
  ASSERT_TRUE(pm.ok());
  CounterTrees trees;
  // The table lives in the test and not in the file, so recovery gets a copy of it through the
  // trees. If it were missing or stale, the allocators would have to be rebuilt.
  trees.saved = std::make_unique<MapAllocatorStateTable>(table);
  bool called = false;
  auto st = recover_and_begin_writable(**pm, trees, [&](RepairStatus&) { called = true; });
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  EXPECT_FALSE(called);  // loaded, not repaired
  EXPECT_EQ((*pm)->allocators_copy(), saved_allocators);
  EXPECT_EQ(*testing::read_counter(**pm), 2u);
}

TEST(PageManager, TrySaveRefusesWhenRegionCountChanged) {
  PageManagerOptions small;
  small.region_size = 4096 * 256;
  Db db;
  auto pm = db.open_writable(small);
  MapAllocatorStateTable table;
  uint32_t n = *pm->reserve_allocator_state(table, 1);
  // With 256 pages per region, 600 pages need at least three regions. The count n reserved
  // beforehand no longer fits, so saving refuses until the rows are reserved again for the new
  // count.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(pm->allocate(4096, true).ok());
  EXPECT_FALSE(*pm->try_save_allocator_state(table, n));
  n = *pm->reserve_allocator_state(table, 1);
  EXPECT_TRUE(*pm->try_save_allocator_state(table, n));
}

TEST(PageManager, ShutdownOfVersion3OnlyClearsRecoveryFlag) {
  PageManagerOptions v3;
  v3.new_file_format_3 = true;
  Db db;
  std::vector<uint8_t> before;
  {
    auto pm = db.open_writable(v3);
    EXPECT_EQ(pm->file_format_version(), 3);
    std::lock_guard lock(db.file->mu);
    before = db.file->bytes;
  }
  // Read once the manager is gone, so these are the bytes as the clean close left them, to be
  // compared with those of the open database.
  std::vector<uint8_t> after = db.file->bytes;
  ASSERT_EQ(before.size(), after.size());
  EXPECT_EQ(before[9] & 2, 2);
  EXPECT_EQ(after[9] & 2, 0);
  before[9] &= ~2;
  EXPECT_EQ(before, after);  // nothing but the flag changed
}

TEST(PageManager, IoFailureLatchesAndBlocksCommits) {
  Db db;
  { db.open_writable(); }
  FaultInjectingBackend::Plan plan;
  plan.fail_sync = 2;  // the first sync is begin_writable's
  auto pm = db.open(defaults(), true, plan);
  ASSERT_TRUE(pm.ok());
  CounterTrees trees;
  ASSERT_TRUE(recover_and_begin_writable(**pm, trees, {}).ok());
  auto st = testing::commit_counter(**pm, 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), StorageError::Kind::Io);
  EXPECT_TRUE((*pm)->needs_recovery());
  // Page 100 lies within the file, so the refusal comes from the remembered failure and not from
  // the page number.
  EXPECT_EQ((*pm)->get_page(PageNumber{0, 100, 0}).error().to_string(),
            "Previous I/O error occurred. Please close and re-open the database.");
}


TEST(PageManager, PoisonedStateLock) {
  Db db;
  auto pm = db.open_writable();
  // A broken invariant inside the state lock (a page of a region that does not exist).
  EXPECT_THROW(pm->mark_page_allocated(PageNumber{7, 0, 0}), morvane::common::FatalError);
  // The exception left the call while the state lock was held, so the lock now counts as poisoned.
  // A method that returns a Result reports this as an error; needs_repair returns a plain bool and
  // can only throw.
  auto id = pm->get_last_committed_transaction_id();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().kind(), StorageError::Kind::LockPoisoned);
  // rfind from position 0 matches only at the start of the text.
  EXPECT_EQ(id.error().to_string().rfind("Poisoned internal lock: ", 0), 0u);
  EXPECT_NE(id.error().to_string().find("page_manager.cc:"), std::string::npos);
  EXPECT_THROW((void)pm->needs_repair(), morvane::common::FatalError);
}


TEST(PageManager, DamagedAllocatorStateOfCleanFileIsCorrupted) {
  Db clean;
  { clean.open_writable(); }
  auto h = DatabaseHeader::from_bytes(clean.file->bytes)->first;
  // With the recovery flag clear, the open reads the allocators from the file, so the damage has
  // to be noticed there and cannot be replaced by a rebuild.
  ASSERT_FALSE(h.recovery_required);
  uint64_t region0 = h.layout().region_base_address(0);
  uint64_t tracker = page_offset(h.layout(), h.region_tracker);
  struct Case {
    const char* what;
    uint64_t offset;
    uint8_t value;
  } cases[] = {
      {"region header version", region0, 7},
      {"region record length", region0 + 7, 0x7F},
      {"region allocator order", region0 + 8, 30},
      {"region allocator bitmap offset", region0 + 8 + 8 + 3, 0x7F},
      {"tracker order count", tracker, 22},
      {"tracker level length", tracker + 7, 0x7F},
      {"tracker bitmap height", tracker + 8, 0},
  };
  for (const auto& c : cases) {
    Db db;
    db.file->bytes = clean.file->bytes;
    db.file->bytes[c.offset] = c.value;
    auto pm = db.open();
    ASSERT_FALSE(pm.ok()) << c.what;
    EXPECT_EQ(pm.error().storage()->kind(), StorageError::Kind::Corrupted) << c.what;
    EXPECT_EQ(pm.error().to_string().rfind("DB corrupted: ", 0), 0u) << c.what;
  }
}


// Regions of two pages: a file of more than 1,000 regions is a few megabytes. Its region tracker
// then outgrows one page, and the clean close moves it to a page of order 1 that only a later
// region has room for.
TEST(PageManager, RegionTrackerPageOutsideRegionZeroReopens) {
  PageManagerOptions small;
  small.region_size = 8192;
  Db db;
  PageNumber moved;
  {
    auto pm = db.open_writable(small);
    while (pm->header_copy().full_region_count < 1100) ASSERT_TRUE(pm->allocate(4096, false).ok());
    ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false).ok());
  }
  // Taken from the file after the close, because the close is what moves the tracker.
  moved = DatabaseHeader::from_bytes(db.file->bytes)->first.region_tracker;
  ASSERT_NE(moved.region, 0u);
  ASSERT_EQ(moved.page_order, 1);
  auto pm = db.open(small);
  ASSERT_TRUE(pm.ok()) << pm.error().to_string();
  EXPECT_FALSE((*pm)->needs_recovery());
  EXPECT_EQ((*pm)->header_copy().region_tracker, moved);
  // The tracker's page must also be marked as taken in its region, or a later allocation could
  // hand it out and the tracker would be overwritten.
  EXPECT_TRUE((*pm)->allocators_copy().region_allocators()[moved.region].is_allocated(moved.page_index, 1));
}

// A cleanly closed file whose primary slot fails its checksum: the slot is not taken as it is (a
// damaged version byte used to read as an empty database); the file takes the recovery path, which
// falls back to the secondary slot or, after a two-phase commit, refuses.
TEST(PageManager, DamagedPrimarySlotOfCleanFileIsRecovered) {
  // The slot bytes 0, 8 and 104 all lie within the 112 bytes that a slot's checksum covers, so
  // damage to one of them must show as a corrupt slot, whatever the field would then mean.
  struct Case {
    const char* what;
    size_t slot_byte;
    bool two_phase;
    const char* error;  // nullptr: recovers the secondary's commit
  } cases[] = {
      {"version byte", 0, false, nullptr},
      {"transaction id", 104, false, nullptr},
      {"root record", 8, false, nullptr},
      {"version byte after two-phase commit", 0, true,
       "DB corrupted: Primary is corrupted despite 2-phase commit"},
  };
  for (const auto& c : cases) {
    Db db;
    {
      auto pm = db.open_writable();
      ASSERT_TRUE(testing::commit_counter(*pm, 1).ok());
      // Commit 2 keeps commit 1's page, so the secondary slot's tree stays intact.
      BtreeHeader root = *testing::write_counter_root(*pm, 2);
      ASSERT_TRUE(pm->commit(root, std::nullopt, std::nullopt, 2, false, c.two_phase).ok());
    }
    auto h = DatabaseHeader::from_bytes(db.file->bytes)->first;
    ASSERT_FALSE(h.recovery_required);
    // The slots start at byte 64 and are 128 bytes each. XOR with a nonzero value changes the byte
    // whatever it held before.
    db.file->bytes[64 + 128 * h.primary_slot + c.slot_byte] ^= 0x77;
    auto pm = db.open();
    // The two-phase case has to fail in the open itself. The other cases have to get as far as
    // recovery, which then returns commit 1 from the secondary slot.
    if (!pm.ok()) {
      ASSERT_NE(c.error, nullptr) << c.what << ": " << pm.error().to_string();
      EXPECT_EQ(pm.error().to_string(), c.error) << c.what;
      continue;
    }
    ASSERT_EQ(c.error, nullptr) << c.what;
    EXPECT_TRUE((*pm)->needs_repair()) << c.what;
    CounterTrees trees;
    auto st = recover_and_begin_writable(**pm, trees, {});
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.error().to_string();
    EXPECT_EQ(*testing::read_counter(**pm), 1u) << c.what;
  }
}


// Regions of two pages hold no block above order 1: a larger request is an error, not a failed
// allocation after growing the file (which stopped the program and left its lock poisoned).
TEST(PageManager, PageLargerThanARegionIsRefused) {
  PageManagerOptions small;
  small.region_size = 8192;
  Db db;
  auto pm = db.open_writable(small);
  uint64_t len = db.size();
  ASSERT_TRUE(pm->allocate(8192, true).ok());
  // 8193 bytes take three pages, rounded up to a block of four (order 2), twice what a region
  // holds.
  auto big = pm->allocate(8193, true);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().to_string(), "DB corrupted: a page of 8193 bytes does not fit in a region of 2 pages");
  EXPECT_LE(db.size(), len + 3 * 4096);  // at most the one region the order-1 page needed
  // The manager has to stay usable after the refusal: a poisoned lock or a remembered failure
  // would make these two calls fail.
  EXPECT_TRUE(pm->allocate(4096, true).ok());
  EXPECT_TRUE(pm->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, false).ok());
}

}  // namespace
}  // namespace halv::tree_store::page_store
