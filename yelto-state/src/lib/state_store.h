// The state store: the program's small persistent state in the database file "state.halv".
//
// Three tables, all "&str" to "&str" (state_format.md):
//   "mtimes"  one row per document key with its signature (document_keys.h);
//   "unread"  one row per file indexed by its name alone because its text could not be read, with
//             why, or whose text was read in part, with a tab and why the rest could not be read
//             (document_keys.h, read_text_note); always written in the same transaction as the
//             key's "mtimes" row;
//   "config"  at most one row, key "config", the settings record as compact JSON (config_format.md).
// The store keeps no rows of its own. Each operation opens its own transaction, so the file always
// holds the committed truth, and each write operation puts its whole list into one durable commit:
// when it fails, nothing of the list is stored.
//
// Errors: database failures are AppError::Other with the database error's text; settings JSON
// failures are AppError::Serialization. A table that a read transaction cannot open because it
// does not exist (a new file has neither table) reads as empty.
//
// The file outlives its failures:
//   - After one failed file write (a full disk) the database refuses every later write and every
//     read of a page it does not hold ("Previous I/O error occurred. Please close and re-open the
//     database."), and after a failed commit every write. The operation after such a failure
//     closes the database and opens it again first (the open repairs what the failure left, back
//     to the last commit); the first reopen is logged. The failed operation itself reports its
//     error (nothing of it is stored).
//   - At open, a file that the database cannot open as damaged, or whose tables cannot be read, or
//     that is empty, is set aside under a dated name ("state.halv.damaged-YYYYMMDD-HHMMSS") and a
//     new one is started; the settings are carried over when they could still be read. The
//     message for the user says so (recovery_notice). Signatures are not carried over: the next
//     folder pass compares every file again. A file held by another process, or of a version this
//     program does not write, is never set aside.
//   - At open, a file that is mostly free space (rows removed since it grew) is rewritten with its
//     rows only (compact_if_mostly_free), as after a rebuild.
// The database's page cache is sized for this store (kStateReadCacheBytes, kStateWriteBufferBytes).
//
// Not thread-safe on its own: the engine's lock is held around every call. The database admits
// one write transaction at a time; the file is locked against other processes while open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halv/halv.h"
#include "morvane-common/result.h"
#include "yelto-state/src/lib/app_error.h"
#include "yelto-state/src/lib/config.h"

namespace yelto::state {

inline constexpr char kStateFileName[] = "state.halv";
inline constexpr char kMtimesTable[] = "mtimes";
inline constexpr char kUnreadTable[] = "unread";
inline constexpr char kConfigTable[] = "config";
inline constexpr char kConfigKey[] = "config";

// The page cache of the state file: enough for the pages a folder pass reads over and over (the
// branch pages of "mtimes"), not the whole file, which one full read would otherwise leave in memory.
inline constexpr std::uint64_t kStateReadCacheBytes = 32ull << 20;
inline constexpr std::uint64_t kStateWriteBufferBytes = 16ull << 20;
// The name of a damaged file set aside: "<path>.damaged-YYYYMMDD-HHMMSS" (UTC).
inline constexpr char kDamagedSuffix[] = ".damaged-";

// A (document key, stored value) row of "mtimes".
using MtimeRow = std::pair<std::string, std::string>;

// The database options the state file is opened with.
halv::DatabaseOptions state_database_options();

class StateStore {
 public:
  // Opens (creating it when absent) the database file at `path`, then ensures the settings row. A
  // damaged or empty file is set aside and a new one started (see above); a mostly free one is
  // compacted. On failure the database is closed again. Another process holding the file gives
  // "Database already open. Cannot acquire lock.".
  static AppResult<StateStore> open(const std::string& path);
  // Wraps an open database (any storage backend) and ensures the settings row. Such a store is
  // never reopened: after a failed write its operations keep failing.
  static AppResult<StateStore> from_database(halv::Database db);

  StateStore(StateStore&&) noexcept;
  StateStore& operator=(StateStore&&) noexcept;
  ~StateStore();

  // What the user is told about the file found at open: none when it opened as it was; else one
  // message saying it was damaged, where it was set aside and whether the settings were kept.
  const std::optional<std::string>& recovery_notice() const { return notice_; }
  // How many times the database was closed and opened again after a failed write.
  std::uint64_t reopen_count() const;

  // Rewrites the file with its rows only when most of it is free space and it has grown past a few
  // megabytes; answers whether it did. A failure leaves the file as it was.
  AppResult<bool> compact_if_mostly_free();

  // Every "mtimes" row, ascending by key in byte order (a key before every longer key it begins).
  AppResult<std::vector<MtimeRow>> all_mtimes() const;
  // The "mtimes" rows whose key begins with the bytes of `prefix` (plain byte prefix, no separator
  // test), ascending by key. A bounded range read: it costs one descent plus the rows found,
  // whatever the table holds. An empty prefix gives every row.
  AppResult<std::vector<MtimeRow>> mtimes_with_prefix(std::string_view prefix) const;
  // How many "mtimes" keys begin with the bytes of `prefix`; the same read, nothing copied.
  AppResult<std::uint64_t> count_mtimes_with_prefix(std::string_view prefix) const;
  // The value stored under `key` in `table`, or none (also when the table does not exist).
  AppResult<std::optional<std::string>> get(const std::string& table, std::string_view key) const;
  AppResult<std::optional<std::string>> get_mtime(std::string_view key) const { return get(kMtimesTable, key); }

  // The files whose text could not be read, wholly or in part ("unread": key and its note,
  // read_text_note), by key under `prefix` (a plain byte prefix; empty for all of them).
  AppResult<std::vector<MtimeRow>> unread_with_prefix(std::string_view prefix) const;
  // The note of why the text of each key's file could not be read, wholly or in part
  // (read_text_note), or none when it was read whole (element i answers keys[i]): one look-up per
  // key in one read transaction, whatever the table holds.
  AppResult<std::vector<std::optional<std::string>>> unread_of(std::span<const std::string> keys) const;

  // Inserts the rows in order (a later row for a key replaces an earlier one). A value of
  // unread_file_row_value or partial_file_row_value stores its signature in "mtimes" and its note
  // in "unread"; any other value takes its key out of "unread". An empty list begins no transaction.
  AppStatus put_mtimes(std::span<const MtimeRow> rows);
  // Removes the keys from "mtimes" and "unread" (a key that is not stored is no error). An empty
  // list begins no transaction.
  AppStatus remove_mtimes(std::span<const std::string> keys);

  // The stored settings, or none. A stored text that does not read as settings is an error
  // (Serialization), never replaced by defaults.
  AppResult<std::optional<Config>> load_config() const;
  // The stored settings, or the fresh-installation defaults when none are stored.
  AppResult<Config> load_config_or_default() const;
  AppStatus save_config(const Config& config);
  // Stores the defaults when no settings are stored, and rewrites stored settings whose version
  // is not 1 with version 1 (every other field as read). Stored settings of version 1 are not
  // touched.
  AppStatus ensure_config();

 private:
  struct Connection;
  explicit StateStore(std::unique_ptr<Connection> c);

  // Runs `op` on the database, after closing and opening it again when an earlier failure left it
  // refusing writes (halv::Database::needs_reopen).
  template <class Op>
  auto with_database(Op&& op) const -> decltype(op(std::declval<halv::Database&>()));
  AppStatus reopen() const;
  // The AppError of a database error; keeps its storage error for open's damage test.
  template <class E>
  AppError failed(const E& e) const;

  // Opens `table` in a new write transaction (creating it when absent), runs `apply` on it and
  // commits; the first error aborts the transaction.
  template <class Apply>
  AppStatus write(const std::string& table, Apply&& apply);
  // The same with "mtimes" and "unread" open together: apply(mtimes, unread).
  template <class Apply>
  AppStatus write_rows(Apply&& apply);
  // Calls `row(key, value)` for each row of `table` under `prefix`, in key order.
  template <class Row>
  AppStatus for_each_row_with_prefix(const char* table, std::string_view prefix, Row&& row) const;
  // Reads every page of every table: a storage error, or the bytes the rows hold.
  AppResult<std::uint64_t> check_readable() const;

  std::unique_ptr<Connection> c_;
  std::optional<std::string> notice_;
};

// open_state_store: StateStore::open.
inline AppResult<StateStore> open_state_store(const std::string& path) { return StateStore::open(path); }

}  // namespace yelto::state
