// Helpers for the database tests: in-memory databases that can be reopened, and table rows as
// std::map models.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "halv/src/database.h"

namespace halv::testing {

using tree_store::page_store::InMemoryBackend;
using tree_store::page_store::MemoryFile;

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

}  // namespace halv::testing
