/*
 * Compares the messages of the page store's error types with fixed texts and checks one conversion
 * between them. A storage error can be wrapped in a database, transaction, commit or table error,
 * and the wrapper is expected to print the inner text with nothing added. Each row pairs a message
 * already built with the wanted text, so a change of wording shows up as a failed row.
 */
#include "halv/src/tree_store/page_store/error.h"

#include <gtest/gtest.h>

namespace halv::tree_store::page_store {

using morvane::common::io_error_from_errno;

namespace {

TEST(Errors, DisplayTexts) {
  // File, line and column. The two messages that carry a location print them joined by colons,
  // here halv/src/x.cc:12:7.
  CodeLocation where{"halv/src/x.cc", 12, 7};
  struct Case {
    std::string got, want;
  } cases[] = {
      {StorageError::corrupted("boom").to_string(), "DB corrupted: boom"},
      {StorageError::value_too_large(5).to_string(),
       "The value (length=5) being inserted exceeds the maximum of 3GiB"},
      {StorageError::io(invalid_data_error()).to_string(), "I/O error: invalid data"},
      {StorageError::previous_io().to_string(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {StorageError::lock_poisoned(where).to_string(), "Poisoned internal lock: halv/src/x.cc:12:7"},
      {DatabaseError::already_open().to_string(), "Database already open. Cannot acquire lock."},
      {DatabaseError::repair_aborted().to_string(), "Database repair aborted."},
      {DatabaseError::upgrade_required(1).to_string(),
       "Manual upgrade required. Expected file format version 2, but file is version 1"},
      {DatabaseError(StorageError::corrupted("Both commit slots are corrupted")).to_string(),
       "DB corrupted: Both commit slots are corrupted"},
      {TransactionError(StorageError::previous_io()).to_string(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {TransactionError::still_in_use(nullptr).to_string(), "Transaction still in use"},
      {CommitError(StorageError::corrupted("x")).to_string(), "DB corrupted: x"},
      {TableError::type_mismatch("t", "&str", "u64").to_string(), "t is of type Table<&str, u64>"},
      {TableError::is_multimap("t").to_string(), "t is a multimap table"},
      {TableError::is_not_multimap("t").to_string(), "t is not a multimap table"},
      {TableError::definition_changed("t", std::nullopt, 1).to_string(),
       "Current definition of t does not match stored definition (width=None, alignment=1)"},
      {TableError::definition_changed("t", 8, 8).to_string(),
       "Current definition of t does not match stored definition (width=Some(8), alignment=8)"},
      {TableError::does_not_exist("mtimes").to_string(), "Table 'mtimes' does not exist"},
      {TableError::already_exists("mtimes").to_string(), "Table 'mtimes' already exists"},
      {TableError::already_open("mtimes", where).to_string(),
       "Table 'mtimes' already opened at: halv/src/x.cc:12:7"},
      {TableError(StorageError::io(io_error_from_errno(5))).to_string(),
       "I/O error: Input/output error (os error 5)"},
  };
  // EXPECT lets the remaining rows run after a mismatch, so one run lists all changed messages;
  // the two texts in the failure identify the row.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A storage failure met inside a transaction has to reach a caller that handles DatabaseError
// without losing what it was: the kind is Storage, and the text stays that of the inner error.
TEST(Errors, TransactionErrorIntoDatabaseErrorKeepsTheStorageError) {
  DatabaseError d = TransactionError(StorageError::corrupted("k")).into_database_error();
  EXPECT_EQ(d.kind(), DatabaseError::Kind::Storage);
  EXPECT_EQ(d.to_string(), "DB corrupted: k");
}

}  // namespace
}  // namespace halv::tree_store::page_store
