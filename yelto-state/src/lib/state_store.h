// The state store: the program's small persistent state in the database file "state.halv".
//
// Two tables, both "&str" to "&str" (state_format.md):
//   "mtimes"  one row per document key with its signature (document_keys.h);
//   "config"  at most one row, key "config", the settings record as compact JSON (config_format.md).
// The store keeps no cache. Each operation opens its own transaction, so the file always holds the
// committed truth, and each write operation puts its whole list into one durable commit: when it
// fails, nothing of the list is stored.
//
// Errors: database failures are AppError::Other with the database error's text; settings JSON
// failures are AppError::Serialization. A table that a read transaction cannot open (a new file
// has neither table) reads as empty.
//
// Not thread-safe on its own: the engine's lock is held around every call. The database admits
// one write transaction at a time; the file is locked against other processes while open.
#pragma once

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
inline constexpr char kConfigTable[] = "config";
inline constexpr char kConfigKey[] = "config";

// A (document key, stored value) row of "mtimes".
using MtimeRow = std::pair<std::string, std::string>;

class StateStore {
 public:
  // Opens (creating it when absent) the database file at `path`, then ensures the settings row.
  // On failure the database is closed again. Another process holding the file gives
  // "Database already open. Cannot acquire lock.".
  static AppResult<StateStore> open(const std::string& path);
  // Wraps an open database (any storage backend) and ensures the settings row.
  static AppResult<StateStore> from_database(halv::Database db);

  StateStore(StateStore&&) noexcept = default;
  StateStore& operator=(StateStore&&) noexcept = default;

  // Every "mtimes" row, ascending by key in byte order (a key before every longer key it begins).
  AppResult<std::vector<MtimeRow>> all_mtimes() const;
  // The value stored under `key` in `table`, or none (also when the table does not exist).
  AppResult<std::optional<std::string>> get(const std::string& table, std::string_view key) const;
  AppResult<std::optional<std::string>> get_mtime(std::string_view key) const { return get(kMtimesTable, key); }

  // Inserts the rows in order (a later row for a key replaces an earlier one). An empty list
  // begins no transaction.
  AppStatus put_mtimes(std::span<const MtimeRow> rows);
  // Removes the keys (a key that is not stored is no error). An empty list begins no transaction.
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
  explicit StateStore(std::unique_ptr<halv::Database> db) : db_(std::move(db)) {}
  // Opens `table` in a new write transaction (creating it when absent), runs `apply` on it and
  // commits; the first error aborts the transaction.
  template <class Apply>
  AppStatus write(const std::string& table, Apply&& apply);

  std::unique_ptr<halv::Database> db_;
};

// open_state_store: StateStore::open.
inline AppResult<StateStore> open_state_store(const std::string& path) { return StateStore::open(path); }

}  // namespace yelto::state
