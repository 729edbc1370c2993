// Helpers for the database tests: in-memory databases that can be reopened, and table rows as
// std::map models.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "halv/src/database.h"
#include "halv/src/tree_store/btree.h"
#include "halv/src/tree_store/table_tree.h"

namespace halv {

// What the tests look at inside a database: its page manager and transaction tracker.
struct DatabaseTestAccess {
  static const std::shared_ptr<PageManager>& page_manager(const Database& db) { return db.mem_; }
  static const std::shared_ptr<TransactionTracker>& tracker(const Database& db) { return db.tracker_; }
};

}  // namespace halv

namespace halv::testing {

inline const std::shared_ptr<PageManager>& page_manager(const Database& db) {
  return DatabaseTestAccess::page_manager(db);
}
inline const std::shared_ptr<TransactionTracker>& tracker(const Database& db) { return DatabaseTestAccess::tracker(db); }

using InMemoryBackend = tree_store::page_store::InMemoryBackend;
using MemoryFile = tree_store::page_store::MemoryFile;

using Rows = std::map<std::string, std::string>;

inline PageManagerOptions small_options(bool version3 = false) {
  PageManagerOptions o;
  o.read_cache_bytes = 1 << 22;
  o.write_buffer_bytes = 1 << 22;
  o.new_file_format_3 = version3;
  return o;
}

inline Database open_memory(const std::shared_ptr<MemoryFile>& file, bool version3 = false) {
  auto backend = InMemoryBackend::open(file);
  EXPECT_TRUE(backend.ok());
  auto db = Database::open_backend(std::move(backend).value(), small_options(version3));
  if (!db.ok()) ADD_FAILURE() << db.error().to_string();
  return std::move(db).value();
}

// Inserts the rows into the table in one durable commit.
inline void put_rows(Database& db, const std::string& table, const Rows& rows) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn.ok());
  {
    auto t = txn->open_table(table);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    for (const auto& [k, v] : rows) ASSERT_TRUE(t->insert(k, v).ok());
  }
  auto st = txn->commit();
  ASSERT_TRUE(st.ok()) << st.error().to_string();
}

// Every row of the table as of a read transaction; none when the table does not exist.
inline std::optional<Rows> read_rows(const ReadTransaction& txn, const std::string& table) {
  auto t = txn.open_table(table);
  if (!t.ok()) return std::nullopt;
  Rows rows;
  auto range = t->range();
  EXPECT_TRUE(range.ok());
  while (true) {
    auto e = range->next();
    EXPECT_TRUE(e.ok()) << e.error().to_string();
    if (!e.ok() || !*e) break;
    rows.emplace(std::string((*e)->key()), std::string((*e)->value()));
  }
  EXPECT_EQ(rows.size(), t->len());
  return rows;
}

inline std::optional<Rows> read_rows(Database& db, const std::string& table) {
  auto txn = db.begin_read();
  EXPECT_TRUE(txn.ok());
  return read_rows(*txn, table);
}

// Where one entry of a page-list tree sits: its leaf page and the byte range of its value.
struct ListedEntry {
  PageNumber leaf;
  size_t value_offset;
  std::vector<PageNumber> pages;
};

// The entries of the page-list tree the next commit drains: the legacy freed tree (version 2) or
// "data_pages_unreachable" (version 3).
inline std::vector<ListedEntry> freed_entries(Database& db, bool version3) {
  auto mem = page_manager(db);
  std::optional<BtreeHeader> root = mem->get_freed_root();
  if (version3) {
    auto catalogue = tree_store::TableTree::open(mem->get_system_root(), nullptr, mem);
    auto d = catalogue->get_table<TransactionIdWithPaginationCodec, PageListCodec>("data_pages_unreachable",
                                                                                   tree_store::TableType::Normal);
    EXPECT_TRUE(d.ok() && d->has_value());
    root = (*d)->table_root;
  }
  auto tree = tree_store::Btree::open(root, tree_store::ReadHint::Any, nullptr, mem, tree_store::page_list_kind());
  auto it = tree->range(tree_store::RangeBounds::all());
  std::vector<ListedEntry> out;
  while (true) {
    auto e = it->next();
    EXPECT_TRUE(e.ok());
    if (!e.ok() || !*e) break;
    out.push_back({(*e)->page.page_number(), (*e)->value_range.first, *page_list_from_bytes((*e)->value())});
  }
  return out;
}

// Overwrites bytes of a page in the page cache, as damage on the disk would look once read.
// Between transactions only: the page then goes to the file, and readers of committed pages see it.
inline void overwrite(Database& db, const PageNumber& page, size_t offset, std::span<const uint8_t> bytes) {
  {
    auto w = page_manager(db)->get_page_mut(page);
    ASSERT_TRUE(w.ok());
    std::memcpy(w->mem().data() + offset, bytes.data(), bytes.size());
  }
  ASSERT_TRUE(page_manager(db)->storage().flush().ok());
}

inline std::vector<uint8_t> read_back(Database& db, const PageNumber& page, size_t offset, size_t len) {
  auto p = page_manager(db)->get_page(page);
  EXPECT_TRUE(p.ok());
  auto m = p->memory().subspan(offset, len);
  return {m.begin(), m.end()};
}

}  // namespace halv::testing
