#include "yelto-state/src/lib/state_store.h"

#include <algorithm>

namespace yelto::state {

using morvane::common::err;
using morvane::common::Unit;

namespace {

// Rows reserved at most before the listing reads them.
constexpr std::uint64_t kMaxRowsReserved = 1 << 16;

template <class E>
AppError database_error(const E& e) {
  return AppError::other(e.to_string());
}

}  // namespace

AppResult<StateStore> StateStore::open(const std::string& path) {
  auto db = halv::Database::create(path);
  if (!db.ok()) return err(database_error(db.error()));
  return from_database(std::move(db).value());
}

AppResult<StateStore> StateStore::from_database(halv::Database db) {
  StateStore store(std::make_unique<halv::Database>(std::move(db)));
  // On failure the store, and with it the database, is dropped (closed) here.
  KEL_TRY_STATUS(store.ensure_config());
  return store;
}

AppResult<std::vector<MtimeRow>> StateStore::all_mtimes() const {
  auto txn = db_->begin_read();
  if (!txn.ok()) return err(database_error(txn.error()));
  std::vector<MtimeRow> rows;
  auto table = txn->open_table(kMtimesTable);
  if (!table.ok()) return rows;  // no table yet: no rows
  auto range = table->range();
  if (!range.ok()) return err(database_error(range.error()));
  // The table's length is read from the file: it only hints the buffer's size, within a bound.
  rows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(table->len(), kMaxRowsReserved)));
  while (true) {
    auto entry = range->next();
    if (!entry.ok()) return err(database_error(entry.error()));
    if (!*entry) break;
    rows.emplace_back(std::string((*entry)->key()), std::string((*entry)->value()));
  }
  return rows;
}

AppResult<std::optional<std::string>> StateStore::get(const std::string& table_name, std::string_view key) const {
  auto txn = db_->begin_read();
  if (!txn.ok()) return err(database_error(txn.error()));
  auto table = txn->open_table(table_name);
  if (!table.ok()) return std::optional<std::string>();
  auto found = table->get(key);
  if (!found.ok()) return err(database_error(found.error()));
  if (!*found) return std::optional<std::string>();
  const auto bytes = (*found)->value();
  return std::optional<std::string>(std::in_place, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

template <class Apply>
AppStatus StateStore::write(const std::string& table_name, Apply&& apply) {
  auto txn = db_->begin_write();
  if (!txn.ok()) return err(database_error(txn.error()));
  {
    // The table is released before the commit; on an early return the transaction is dropped
    // after it, which aborts it.
    auto table = txn->open_table(table_name);
    if (!table.ok()) return err(database_error(table.error()));
    auto applied = apply(*table);
    if (!applied.ok()) return err(database_error(applied.error()));
  }
  auto committed = txn->commit();
  if (!committed.ok()) return err(database_error(committed.error()));
  return Unit{};
}

AppStatus StateStore::put_mtimes(std::span<const MtimeRow> rows) {
  if (rows.empty()) return Unit{};
  return write(kMtimesTable, [&](halv::WritableTable& t) -> morvane::common::Status<halv::StorageError> {
    for (const auto& [key, value] : rows) {
      auto previous = t.insert(key, value);  // the previous value is released unread
      if (!previous.ok()) return err(std::move(previous).error());
    }
    return Unit{};
  });
}

AppStatus StateStore::remove_mtimes(std::span<const std::string> keys) {
  if (keys.empty()) return Unit{};
  return write(kMtimesTable, [&](halv::WritableTable& t) -> morvane::common::Status<halv::StorageError> {
    for (const std::string& key : keys) {
      auto removed = t.remove(key);
      if (!removed.ok()) return err(std::move(removed).error());
    }
    return Unit{};
  });
}

AppResult<std::optional<Config>> StateStore::load_config() const {
  auto text = KEL_TRY(get(kConfigTable, kConfigKey));
  if (!text) return std::optional<Config>();
  auto config = Config::from_json(*text);
  if (!config.ok()) return err(AppError::serialization(std::move(config).error()));
  return std::optional<Config>(std::move(config).value());
}

AppResult<Config> StateStore::load_config_or_default() const {
  auto config = KEL_TRY(load_config());
  if (!config) return default_config();
  return std::move(*config);
}

AppStatus StateStore::save_config(const Config& config) {
  auto text = config.to_json();
  if (!text.ok()) return err(AppError::serialization(std::move(text).error()));
  return write(kConfigTable, [&](halv::WritableTable& t) -> morvane::common::Status<halv::StorageError> {
    auto previous = t.insert(kConfigKey, *text);
    if (!previous.ok()) return err(std::move(previous).error());
    return Unit{};
  });
}

AppStatus StateStore::ensure_config() {
  auto stored = KEL_TRY(load_config());
  if (!stored) return save_config(default_config());
  if (stored->version == 1) return Unit{};
  stored->version = 1;
  return save_config(*stored);
}

}  // namespace yelto::state
