// The bookkeeping behind commits: system tables, freed-page lists, readers pinning pages,
// savepoints found in a file, and type checks against stored definitions.
#include <gtest/gtest.h>

#include "halv/src/write_state.h"
#include "halv/tests/test_support.h"

namespace halv {

struct WriteTransactionTestAccess {
  static detail::WriteState& state(WriteTransaction& t) { return *t.s_; }
};

namespace {

using testing::open_memory;
using testing::put_rows;
using testing::read_rows;
using testing::Rows;
using tree_store::Btree;
using tree_store::page_store::AllocatorStateKey;
using tree_store::ReadHint;
using tree_store::TableTree;
using tree_store::TableType;
using tree_store::page_store::MemoryFile;
using tree_store::page_store::SerializedSavepoint;

std::vector<std::string> system_table_names(Database& db) {
  auto catalogue = TableTree::open(testing::page_manager(db)->get_system_root(), nullptr, testing::page_manager(db));
  EXPECT_TRUE(catalogue.ok());
  std::vector<std::string> names;
  auto list = catalogue->list();
  EXPECT_TRUE(list.ok());
  for (auto& [name, d] : *list) names.push_back(name);
  return names;
}

// (transaction id, pagination id, page count) of every entry of a page-list system table.
std::vector<std::tuple<TransactionId, uint64_t, size_t>> page_list_entries(Database& db, const std::string& name) {
  auto mem = testing::page_manager(db);
  auto catalogue = TableTree::open(mem->get_system_root(), nullptr, mem);
  auto d = catalogue->get_table<TransactionIdWithPaginationCodec, PageListCodec>(name, TableType::Normal);
  EXPECT_TRUE(d.ok() && d->has_value()) << name;
  auto tree = Btree::open((*d)->table_root, ReadHint::Any, nullptr, mem, tree_store::page_list_kind());
  auto it = tree->range(tree_store::RangeBounds::all());
  std::vector<std::tuple<TransactionId, uint64_t, size_t>> out;
  while (true) {
    auto e = it->next();
    if (!e.ok() || !*e) break;
    auto key = TransactionIdWithPagination::from_bytes((*e)->key());
    out.emplace_back(key.transaction_id, key.pagination_id, page_list_from_bytes((*e)->value())->size());
  }
  return out;
}

Rows numbered_rows(int n, char fill, size_t value_len) {
  Rows rows;
  for (int i = 0; i < n; ++i) rows["row " + std::to_string(100000 + i)] = std::string(value_len, fill);
  return rows;
}

TEST(SystemTables, EveryCommitLeavesThePageListTables) {
  Database db = open_memory(std::make_shared<MemoryFile>());
  // Opening committed nothing: the savepoint tables of the open-time transaction were discarded.
  EXPECT_TRUE(system_table_names(db).empty());
  {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn->commit().ok());  // no table opened
  }
  EXPECT_EQ(system_table_names(db),
            (std::vector<std::string>{"data_pages_allocated", "data_pages_unreachable", "system_pages_unreachable"}));
  put_rows(db, "mtimes", {{"a", "1"}});
  EXPECT_TRUE(page_list_entries(db, "data_pages_allocated").empty());
}

TEST(SystemTables, FreedPagesAreListedInChunksOf400AndFreedByTheNextCommit) {
  Database db = open_memory(std::make_shared<MemoryFile>(), /*version3=*/true);
  put_rows(db, "mtimes", numbered_rows(3000, 'a', 600));  // about 450 leaves of 4 KiB
  put_rows(db, "mtimes", numbered_rows(3000, 'b', 600));  // rewrites every one of them
  TransactionId n = *testing::page_manager(db)->get_last_committed_transaction_id();
  auto entries = page_list_entries(db, "data_pages_unreachable");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(std::get<0>(entries[0]), n);
  EXPECT_EQ(std::get<1>(entries[0]), 0u);
  EXPECT_EQ(std::get<2>(entries[0]), 400u);  // the tail of the list first
  EXPECT_EQ(std::get<1>(entries[1]), 1u);
  EXPECT_GT(std::get<2>(entries[1]), 0u);
  put_rows(db, "config", {{"config", "x"}});
  for (auto& [id, pagination, count] : page_list_entries(db, "data_pages_unreachable")) EXPECT_NE(id, n);
  EXPECT_EQ(read_rows(db, "mtimes"), numbered_rows(3000, 'b', 600));
}

TEST(SystemTables, AReaderPinsItsPagesAcrossTwoCommits) {
  Database db = open_memory(std::make_shared<MemoryFile>(), /*version3=*/true);
  put_rows(db, "mtimes", numbered_rows(500, 'a', 300));
  auto reader = db.begin_read();
  ASSERT_TRUE(reader.ok());
  put_rows(db, "mtimes", numbered_rows(500, 'b', 300));  // N+1 frees the reader's pages
  TransactionId n1 = *testing::page_manager(db)->get_last_committed_transaction_id();
  put_rows(db, "mtimes", numbered_rows(500, 'c', 300));  // N+2 must not give them back
  auto has_entries_of = [&](TransactionId id) {
    for (auto& [t, p, c] : page_list_entries(db, "data_pages_unreachable"))
      if (t == id) return true;
    return false;
  };
  EXPECT_TRUE(has_entries_of(n1));
  // Rewriting more pages must not reuse the pinned ones: the reader still sees its commit.
  put_rows(db, "config", numbered_rows(500, 'd', 300));
  EXPECT_EQ(read_rows(*reader, "mtimes"), numbered_rows(500, 'a', 300));
  reader = db.begin_read();  // the old reader is dropped
  put_rows(db, "config", {{"x", "y"}});
  EXPECT_FALSE(has_entries_of(n1));
}

// Closing a database commits its allocator state into "allocator_state", whatever the file's
// version, so an open after a crash that came later still finds it current and need not walk
// every table.
TEST(SystemTables, CloseSavesTheAllocatorState) {
  for (bool version3 : {false, true}) {
    SCOPED_TRACE(version3 ? "v3" : "v2");
    auto file = std::make_shared<MemoryFile>();
    TransactionId last_before_close;
    std::optional<tree_store::page_store::Allocators> at_close;
    {
      Database db = open_memory(file, version3);
      put_rows(db, "mtimes", numbered_rows(200, 'a', 100));
      auto names = system_table_names(db);
      EXPECT_EQ(std::count(names.begin(), names.end(), "allocator_state"), 0);
      last_before_close = *testing::page_manager(db)->get_last_committed_transaction_id();
    }
    {
      Database db = open_memory(file, version3);
      auto mem = testing::page_manager(db);
      EXPECT_TRUE(mem->used_two_phase_commit());
      EXPECT_EQ(*mem->get_last_committed_transaction_id(), last_before_close + 1);  // the closing commit
      auto catalogue = TableTree::open(mem->get_system_root(), nullptr, mem);
      auto d = catalogue->get_table<AllocatorStateKeyCodec, BytesCodec>("allocator_state", TableType::Normal);
      ASSERT_TRUE(d.ok() && d->has_value());
      auto tree = Btree::open((*d)->table_root, ReadHint::Any, nullptr, mem, tree_store::allocator_state_kind());
      size_t regions = mem->allocators_copy().region_allocators().size();
      EXPECT_EQ((*d)->table_root->length, regions + 2);  // one entry per region, the tracker, the id
      auto id = tree->get(AllocatorStateKey::transaction_id_key().to_bytes());
      ASSERT_TRUE(id.ok() && id->has_value());
      EXPECT_EQ(morvane::common::load_le<uint64_t>((*id)->value().data()), last_before_close + 1);
      EXPECT_EQ(read_rows(db, "mtimes"), numbered_rows(200, 'a', 100));
      at_close = mem->allocators_copy();
    }
    // A crash right after the closing commit: the next open takes the recovery path and loads the
    // saved state instead of repairing.
    {
      std::lock_guard lock(file->mu);
      auto header = tree_store::page_store::DatabaseHeader::from_bytes(file->bytes);
      ASSERT_TRUE(header.ok());
      header->first.recovery_required = true;
      auto bytes = header->first.to_bytes(true);
      std::copy(bytes.begin(), bytes.end(), file->bytes.begin());
    }
    bool repaired = false;
    auto db = Database::open_backend(std::move(tree_store::page_store::InMemoryBackend::open(file).value()),
                                     testing::small_options(version3),
                                     [&](tree_store::page_store::RepairStatus&) { repaired = true; });
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_FALSE(repaired);
    EXPECT_TRUE(testing::page_manager(*db)->allocators_copy() == *at_close);
    EXPECT_EQ(read_rows(*db, "mtimes"), numbered_rows(200, 'a', 100));
    put_rows(*db, "mtimes", {{"z", "1"}});  // the next durable commit deletes it again
    auto names = system_table_names(*db);
    EXPECT_EQ(std::count(names.begin(), names.end(), "allocator_state"), 0);
  }
}

TEST(SystemTables, StoredTypesAreCheckedOnOpen) {
  Database db = open_memory(std::make_shared<MemoryFile>());
  {
    auto txn = db.begin_write();
    auto& s = WriteTransactionTestAccess::state(*txn);
    morvane::common::PoisonLock lock(s.tables_mu);
    auto made = s.table_tree->get_or_create_table<TransactionIdWithPaginationCodec, PageListCodec>(
        "mtimes", TableType::Normal);
    ASSERT_TRUE(made.ok());
  }
  // The table created above was dropped with its transaction; create it for real.
  {
    auto txn = db.begin_write();
    {
      auto& s = WriteTransactionTestAccess::state(*txn);
      morvane::common::PoisonLock lock(s.tables_mu);
      ASSERT_TRUE((s.table_tree->get_or_create_table<TransactionIdWithPaginationCodec, PageListCodec>(
                       "mtimes", TableType::Normal))
                      .ok());
    }
    ASSERT_TRUE(txn->commit().ok());
  }
  const std::string text = "mtimes is of type Table<halv::TransactionIdWithPagination, halv::PageList>";
  auto r = db.begin_read();
  auto t = r->open_table("mtimes");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().to_string(), text);
  auto w = db.begin_write();
  auto wt = w->open_table("mtimes");
  ASSERT_FALSE(wt.ok());
  EXPECT_EQ(wt.error().to_string(), text);
}

// Writes a persistent savepoint record (and the savepoint counter) the way an engine that creates
// savepoints would have left them in the file.
void plant_savepoint(Database& db, const std::vector<uint8_t>& record, SavepointId id, SavepointId next) {
  auto txn = db.begin_write();
  auto& s = WriteTransactionTestAccess::state(*txn);
  {
    auto table = detail::open_system_table<SavepointIdCodec, SerializedSavepointCodec>(s, "persistent_savepoints");
    ASSERT_TRUE(table.ok());
    ASSERT_TRUE((*table)->tree().insert(savepoint_id_to_bytes(id), record).ok());
    auto counter = detail::open_system_table<UnitCodec, SavepointIdCodec>(s, "next_savepoint_id");
    ASSERT_TRUE(counter.ok());
    ASSERT_TRUE((*counter)->tree().insert(Bytes(), savepoint_id_to_bytes(next)).ok());
  }
  ASSERT_TRUE(txn->commit().ok());
}

TEST(Savepoints, AFoundSavepointHoldsItsCommitsPages) {
  auto file = std::make_shared<MemoryFile>();
  TransactionId captured;
  {
    Database db = open_memory(file, true);
    put_rows(db, "mtimes", numbered_rows(300, 'a', 300));
    captured = *testing::page_manager(db)->get_last_committed_transaction_id();
    SerializedSavepoint sp;
    sp.savepoint_id = 1;
    sp.transaction_id = captured;
    sp.data_root = testing::page_manager(db)->get_data_root();
    plant_savepoint(db, sp.to_bytes(), 1, 2);
  }
  Database db = open_memory(file, true);
  EXPECT_TRUE(testing::tracker(db)->any_savepoint_exists());
  EXPECT_EQ(testing::tracker(db)->next_savepoint_id(), 2u);
  EXPECT_EQ(testing::tracker(db)->oldest_live_read_transaction(), captured);
  put_rows(db, "mtimes", numbered_rows(300, 'b', 300));
  TransactionId later = *testing::page_manager(db)->get_last_committed_transaction_id();
  put_rows(db, "mtimes", numbered_rows(300, 'c', 300));
  // Pages freed after the savepoint's commit stay listed; allocations from it on are kept.
  bool listed = false;
  for (auto& [t, p, c] : page_list_entries(db, "data_pages_unreachable")) listed |= t == later;
  EXPECT_TRUE(listed);
  auto allocated = page_list_entries(db, "data_pages_allocated");
  ASSERT_FALSE(allocated.empty());
  for (auto& [t, p, c] : allocated) EXPECT_GE(t, captured);
  // Deleting the savepoint releases its hold once the commit is durable.
  {
    auto txn = db.begin_write();
    auto removed = txn->delete_persistent_savepoint(1);
    ASSERT_TRUE(removed.ok() && *removed);
    EXPECT_TRUE(testing::tracker(db)->any_savepoint_exists());
    ASSERT_TRUE(txn->commit().ok());
  }
  EXPECT_FALSE(testing::tracker(db)->any_savepoint_exists());
  EXPECT_EQ(testing::tracker(db)->oldest_live_read_transaction(), std::nullopt);
}

TEST(Savepoints, AMalformedRecordFailsTheOpen) {
  auto file = std::make_shared<MemoryFile>();
  {
    Database db = open_memory(file, true);
    std::vector<uint8_t> record = SerializedSavepoint{}.to_bytes();
    record.push_back(0);  // a version-3 record of 51 bytes
    plant_savepoint(db, record, 1, 2);
  }
  auto backend = tree_store::page_store::InMemoryBackend::open(file);
  auto db = Database::open_backend(std::move(backend).value(), testing::small_options(true));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().to_string().rfind("DB corrupted: ", 0), 0u) << db.error().to_string();
}

// A savepoint table whose leaf lists an id that a lookup cannot find (its keys out of order after
// damage) fails the open as a damaged file, naming the savepoint; it does not stop the program.
TEST(Savepoints, AListedIdALookupCannotFindFailsTheOpen) {
  auto file = std::make_shared<MemoryFile>();
  {
    Database db = open_memory(file, true);
    put_rows(db, "mtimes", numbered_rows(10, 'a', 30));
    SerializedSavepoint sp;
    sp.transaction_id = *testing::page_manager(db)->get_last_committed_transaction_id();
    sp.data_root = testing::page_manager(db)->get_data_root();
    for (SavepointId id : {1, 2}) {
      sp.savepoint_id = id;
      plant_savepoint(db, sp.to_bytes(), id, 3);
    }
    // The first key of the leaf becomes 7: the leaf reads [7, 2], so a search for 7 looks right
    // of 2 and finds nothing.
    PageNumber leaf;
    size_t key_offset = 0;
    {
      auto txn = db.begin_write();
      {
        auto table = detail::open_system_table<SavepointIdCodec, SerializedSavepointCodec>(
            WriteTransactionTestAccess::state(*txn), "persistent_savepoints");
        ASSERT_TRUE(table.ok());
        auto it = (*table)->tree().range(tree_store::RangeBounds::all());
        ASSERT_TRUE(it.ok());
        auto first = it->next();
        ASSERT_TRUE(first.ok() && first->has_value());
        ASSERT_EQ(savepoint_id_from_bytes((*first)->key()), 1u);
        leaf = (*first)->page.page_number();
        key_offset = (*first)->key_range.first;
      }
      ASSERT_TRUE(txn->abort().ok());
    }
    testing::overwrite(db, leaf, key_offset, savepoint_id_to_bytes(7));
  }
  auto backend = tree_store::page_store::InMemoryBackend::open(file);
  auto db = Database::open_backend(std::move(backend).value(), testing::small_options(true));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().to_string(), "DB corrupted: persistent_savepoints lists savepoint 7, which has no record");
}

}  // namespace
}  // namespace halv
