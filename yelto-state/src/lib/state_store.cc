#include "yelto-state/src/lib/state_store.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "morvane-common/fmt.h"
#include "morvane-common/log.h"
#include "morvane-common/posix_file.h"
#include "yelto-state/src/lib/document_keys.h"

namespace yelto::state {

using morvane::common::err;
using morvane::common::format;
using morvane::common::Unit;
namespace posix = morvane::common::posix;

struct StateStore::Connection {
  std::string path;                  // empty: a database over a backend the caller gave
  std::optional<halv::Database> db;  // none after an open that failed
  std::optional<halv::StorageError> last_failure;  // the storage error of the last failure
  std::uint64_t reopens = 0;
};

namespace {

constexpr const char* kLog = "yelto_state::state_store";

// What a row costs in the file beyond its key and value bytes (offsets in its leaf), and what
// a file that holds nothing takes: used to judge how much of a file is free.
constexpr std::uint64_t kRowOverhead = 16;
// A file is compacted when it is at least this large and four times what its rows need (twice
// their bytes, as leaves are half full at worst, plus an empty file's size).
constexpr std::uint64_t kCompactFromBytes = 8ull << 20;
constexpr std::uint64_t kEmptyFileAllowance = 2ull << 20;
// Rows per commit while copying into the compacted file.
constexpr std::uint64_t kCopyRowsPerCommit = 1 << 16;

const halv::StorageError* storage_of(const halv::StorageError& e) { return &e; }
const halv::StorageError* storage_of(const halv::CommitError& e) { return &e.storage(); }
template <class E>
const halv::StorageError* storage_of(const E& e) {
  return e.storage() ? &*e.storage() : nullptr;
}

AppError database_error(const halv::DatabaseError& e) { return AppError::other(e.to_string()); }

// Whether a failure comes from the file's bytes (a damaged header, a file cut short, a page that
// does not read as one), as opposed to a file held elsewhere, of another version, or out of reach.
bool is_damage(const halv::StorageError* s) {
  if (s == nullptr) return false;
  using Kind = halv::StorageError::Kind;
  if (s->kind() == Kind::Corrupted) return !s->detail().starts_with("Expected file format version");
  if (s->kind() == Kind::Io && s->io_error()) {
    const auto kind = s->io_error()->kind();
    return kind == morvane::common::IoErrorKind::InvalidData || kind == morvane::common::IoErrorKind::UnexpectedEof;
  }
  return false;
}

bool is_damage(const halv::DatabaseError& e) {
  return e.kind() == halv::DatabaseError::Kind::Storage && is_damage(storage_of(e));
}

// The file's length; none when it does not exist or cannot be read.
std::optional<std::uint64_t> file_length(const std::string& path) {
  auto fd = posix::open_read(path);
  if (!fd.ok()) return std::nullopt;
  auto len = posix::file_size(fd->get());
  if (!len.ok()) return std::nullopt;
  return *len;
}

bool mostly_free(std::uint64_t file_len, std::uint64_t live_bytes) {
  return file_len >= kCompactFromBytes && file_len / 4 > 2 * live_bytes + kEmptyFileAllowance;
}

std::string os_text(int errnum) { return morvane::common::IoError::from_errno(errnum).display(); }

// Renames the damaged file to "<path>.damaged-YYYYMMDD-HHMMSS" (UTC), with "-2", "-3"... when that
// name is taken; answers the new name.
AppResult<std::string> set_aside(const std::string& path) {
  const time_t now = ::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&now, &utc);
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &utc);
  const std::string base = path + kDamagedSuffix + stamp.data();
  for (int n = 1; n <= 100; ++n) {
    const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
    auto renamed = posix::rename_no_replace(path, target);
    if (renamed.ok()) {
      if (auto synced = posix::sync_directory(posix::parent_folder(path)); !synced.ok()) {
        KEL_LOG_WARN(kLog, "the folder of {} was not synced after setting it aside: {}", path, os_text(synced.error()));
      }
      return target;
    }
    if (renamed.error() != EEXIST) {
      return err(AppError::other(format("the damaged state file {} could not be set aside: {}", path,
                                        os_text(renamed.error()))));
    }
  }
  return err(AppError::other(format("the damaged state file {} could not be set aside: every name is taken", path)));
}

std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string recovery_text(const std::string& path, const std::string& aside, const std::string& damage,
                          bool settings_kept) {
  return format(
      "El archivo de estado «{}» estaba dañado ({}) y se ha apartado como «{}»; se ha empezado uno nuevo. {} "
      "Los documentos indexados se conservan: la próxima indexación vuelve a comprobar cada archivo.",
      file_name_of(path), damage, file_name_of(aside),
      settings_kept ? "Se han conservado las carpetas y los ajustes."
                    : "No se pudieron leer los ajustes: se han restablecido los predeterminados.");
}

}  // namespace

halv::DatabaseOptions state_database_options() {
  halv::DatabaseOptions o;
  o.read_cache_bytes = kStateReadCacheBytes;
  o.write_buffer_bytes = kStateWriteBufferBytes;
  return o;
}

StateStore::StateStore(std::unique_ptr<Connection> c) : c_(std::move(c)) {}
StateStore::StateStore(StateStore&&) noexcept = default;
StateStore& StateStore::operator=(StateStore&&) noexcept = default;
StateStore::~StateStore() = default;

std::uint64_t StateStore::reopen_count() const { return c_->reopens; }

template <class E>
AppError StateStore::failed(const E& e) const {
  const halv::StorageError* s = storage_of(e);
  c_->last_failure.reset();
  if (s != nullptr) c_->last_failure = *s;
  return AppError::other(e.to_string());
}

template <class Op>
auto StateStore::with_database(Op&& op) const -> decltype(op(std::declval<halv::Database&>())) {
  if (!c_->db || c_->db->needs_reopen()) KEL_TRY_STATUS(reopen());
  return op(*c_->db);
}

AppStatus StateStore::reopen() const {
  if (c_->path.empty()) {
    if (c_->db) return Unit{};  // a caller's backend: it stays as it is
    return err(AppError::other("the state store is not open"));
  }
  // Closing a database whose writes failed writes nothing more; the open repairs what the failed
  // write left, back to the last commit that completed.
  c_->db.reset();
  auto db = halv::Database::create(c_->path, state_database_options());
  if (!db.ok()) {
    KEL_LOG_ERROR(kLog, "the state file {} could not be opened again: {}", c_->path, db.error().to_string());
    return err(database_error(db.error()));
  }
  c_->db.emplace(std::move(db).value());
  if (c_->reopens++ == 0) {
    KEL_LOG_WARN(kLog, "a write to the state file {} failed; it was closed and opened again, back to its last commit",
                 c_->path);
  }
  return Unit{};
}

AppResult<StateStore> StateStore::open(const std::string& path) {
  std::string damage;
  std::optional<Config> kept;
  if (file_length(path) == std::optional<std::uint64_t>(0)) {
    damage = "el archivo está vacío";
  } else {
    auto db = halv::Database::create(path, state_database_options());
    if (!db.ok() && !is_damage(db.error())) return err(database_error(db.error()));
    if (!db.ok()) {
      damage = db.error().to_string();
    } else {
      auto c = std::make_unique<Connection>();
      c->path = path;
      c->db.emplace(std::move(db).value());
      StateStore store(std::move(c));
      auto live = store.check_readable();
      if (live.ok()) {
        const std::optional<std::uint64_t> len = file_length(path);
        if (len && mostly_free(*len, *live)) {
          if (auto compacted = store.compact_if_mostly_free(); !compacted.ok()) {
            KEL_LOG_WARN(kLog, "the state file {} was not compacted: {}", path, compacted.error().display());
          }
        }
        // On failure the store, and with it the database, is dropped (closed) here.
        KEL_TRY_STATUS(store.ensure_config());
        return store;
      }
      const bool damaged = is_damage(store.c_->last_failure ? &*store.c_->last_failure : nullptr);
      if (!damaged) return err(std::move(live).error());
      damage = live.error().display();
      auto config = store.load_config();
      if (config.ok() && *config) kept = std::move(**config);
    }  // the damaged file is closed here
  }
  const std::string aside = KEL_TRY(set_aside(path));
  auto db = halv::Database::create(path, state_database_options());
  if (!db.ok()) return err(database_error(db.error()));
  auto c = std::make_unique<Connection>();
  c->path = path;
  c->db.emplace(std::move(db).value());
  StateStore store(std::move(c));
  if (kept) KEL_TRY_STATUS(store.save_config(*kept));
  KEL_TRY_STATUS(store.ensure_config());
  store.notice_ = recovery_text(path, aside, damage, kept.has_value());
  KEL_LOG_WARN(kLog, "{}", *store.notice_);
  return store;
}

AppResult<StateStore> StateStore::from_database(halv::Database db) {
  auto c = std::make_unique<Connection>();
  c->db.emplace(std::move(db));
  StateStore store(std::move(c));
  // On failure the store, and with it the database, is dropped (closed) here.
  KEL_TRY_STATUS(store.ensure_config());
  return store;
}

AppResult<std::uint64_t> StateStore::check_readable() const {
  return with_database([&](halv::Database& db) -> AppResult<std::uint64_t> {
    auto txn = db.begin_read();
    if (!txn.ok()) return err(failed(txn.error()));
    std::uint64_t bytes = 0;
    for (const char* name : {kMtimesTable, kUnreadTable, kConfigTable}) {
      auto table = txn->open_table(name);
      if (!table.ok()) {
        if (table.error().kind() == halv::TableError::Kind::DoesNotExist) continue;
        return err(failed(table.error()));
      }
      auto range = table->range();
      if (!range.ok()) return err(failed(range.error()));
      while (true) {
        auto entry = range->next();
        if (!entry.ok()) return err(failed(entry.error()));
        if (!*entry) break;
        bytes += (*entry)->key().size() + (*entry)->value().size() + kRowOverhead;
      }
    }
    return bytes;
  });
}

AppResult<bool> StateStore::compact_if_mostly_free() {
  if (c_->path.empty()) return false;
  const std::optional<std::uint64_t> before = file_length(c_->path);
  if (!before) return false;
  const std::uint64_t live = KEL_TRY(check_readable());
  if (!mostly_free(*before, live)) return false;
  const std::string copy_path = c_->path + ".compacting";
  if (auto gone = posix::remove_file(copy_path); !gone.ok() && gone.error() != ENOENT) {
    return err(AppError::other(format("{} could not be removed: {}", copy_path, os_text(gone.error()))));
  }
  // Every row into a new file, a batch of rows per commit; the old file is not touched.
  AppStatus copied = [&]() -> AppStatus {
    auto copy = halv::Database::create(copy_path, state_database_options());
    if (!copy.ok()) return err(database_error(copy.error()));
    auto txn = c_->db->begin_read();
    if (!txn.ok()) return err(failed(txn.error()));
    for (const char* name : {kConfigTable, kMtimesTable, kUnreadTable}) {
      auto table = txn->open_table(name);
      if (!table.ok()) continue;  // check_readable read it: only an absent table gets here
      auto range = table->range();
      if (!range.ok()) return err(failed(range.error()));
      bool more = true;
      while (more) {
        auto out = copy->begin_write();
        if (!out.ok()) return err(failed(out.error()));
        {
          auto into = out->open_table(name);
          if (!into.ok()) return err(failed(into.error()));
          for (std::uint64_t n = 0; n < kCopyRowsPerCommit; ++n) {
            auto entry = range->next();
            if (!entry.ok()) return err(failed(entry.error()));
            if (!*entry) {
              more = false;
              break;
            }
            auto put = into->insert((*entry)->key(), (*entry)->value());
            if (!put.ok()) return err(failed(put.error()));
          }
        }
        auto committed = out->commit();
        if (!committed.ok()) return err(failed(committed.error()));
      }
    }
    return Unit{};
  }();
  if (!copied.ok()) {
    if (auto gone = posix::remove_file(copy_path); !gone.ok() && gone.error() != ENOENT) {
      KEL_LOG_WARN(kLog, "{} stays behind: {}", copy_path, os_text(gone.error()));
    }
    return err(std::move(copied).error());
  }
  // The new file takes the old one's name only once it is complete and closed; the old one is
  // closed first, so nothing more reaches it.
  c_->db.reset();
  auto renamed = posix::rename_replace(copy_path, c_->path);
  if (renamed.ok()) {
    if (auto synced = posix::sync_directory(posix::parent_folder(c_->path)); !synced.ok()) {
      KEL_LOG_WARN(kLog, "the folder of {} was not synced after compacting it: {}", c_->path, os_text(synced.error()));
    }
  }
  auto db = halv::Database::create(c_->path, state_database_options());
  if (!db.ok()) return err(database_error(db.error()));
  c_->db.emplace(std::move(db).value());
  if (!renamed.ok()) {
    return err(AppError::other(format("the compacted copy of {} could not replace it: {}", c_->path,
                                      os_text(renamed.error()))));
  }
  KEL_LOG_INFO(kLog, "the state file {} was compacted from {} to {} bytes", c_->path, *before,
               file_length(c_->path).value_or(0));
  return true;
}

template <class Row>
AppStatus StateStore::for_each_row_with_prefix(const char* table_name, std::string_view prefix, Row&& row) const {
  return with_database([&](halv::Database& db) -> AppStatus {
    auto txn = db.begin_read();
    if (!txn.ok()) return err(failed(txn.error()));
    auto table = txn->open_table(table_name);
    if (!table.ok()) return Unit{};  // no table yet: no rows
    auto range = table->prefix_range(prefix);
    if (!range.ok()) return err(failed(range.error()));
    while (true) {
      auto entry = range->next();
      if (!entry.ok()) return err(failed(entry.error()));
      if (!*entry) return Unit{};
      row((*entry)->key(), (*entry)->value());
    }
  });
}

AppResult<std::vector<MtimeRow>> StateStore::all_mtimes() const { return mtimes_with_prefix(""); }

AppResult<std::vector<MtimeRow>> StateStore::mtimes_with_prefix(std::string_view prefix) const {
  std::vector<MtimeRow> rows;
  KEL_TRY_STATUS(for_each_row_with_prefix(kMtimesTable, prefix, [&](std::string_view key, std::string_view value) {
    rows.emplace_back(key, value);
  }));
  return rows;
}

AppResult<std::vector<MtimeRow>> StateStore::unread_with_prefix(std::string_view prefix) const {
  std::vector<MtimeRow> rows;
  KEL_TRY_STATUS(for_each_row_with_prefix(kUnreadTable, prefix, [&](std::string_view key, std::string_view value) {
    rows.emplace_back(key, value);
  }));
  return rows;
}

AppResult<std::uint64_t> StateStore::count_mtimes_with_prefix(std::string_view prefix) const {
  std::uint64_t n = 0;
  KEL_TRY_STATUS(for_each_row_with_prefix(kMtimesTable, prefix, [&](std::string_view, std::string_view) { ++n; }));
  return n;
}

AppResult<std::vector<std::optional<std::string>>> StateStore::unread_of(std::span<const std::string> keys) const {
  using Found = std::vector<std::optional<std::string>>;
  if (keys.empty()) return Found();
  return with_database([&](halv::Database& db) -> AppResult<Found> {
    Found found(keys.size());
    auto txn = db.begin_read();
    if (!txn.ok()) return err(failed(txn.error()));
    auto table = txn->open_table(kUnreadTable);
    if (!table.ok()) return found;  // no table yet: no file went unread
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto row = table->get(keys[i]);
      if (!row.ok()) return err(failed(row.error()));
      if (!*row) continue;
      const auto bytes = (*row)->value();
      found[i].emplace(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return found;
  });
}

AppResult<std::optional<std::string>> StateStore::get(const std::string& table_name, std::string_view key) const {
  return with_database([&](halv::Database& db) -> AppResult<std::optional<std::string>> {
    auto txn = db.begin_read();
    if (!txn.ok()) return err(failed(txn.error()));
    auto table = txn->open_table(table_name);
    if (!table.ok()) return std::optional<std::string>();
    auto found = table->get(key);
    if (!found.ok()) return err(failed(found.error()));
    if (!*found) return std::optional<std::string>();
    const auto bytes = (*found)->value();
    return std::optional<std::string>(std::in_place, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
}

template <class Apply>
AppStatus StateStore::write(const std::string& table_name, Apply&& apply) {
  return with_database([&](halv::Database& db) -> AppStatus {
    auto txn = db.begin_write();
    if (!txn.ok()) return err(failed(txn.error()));
    {
      // The table is released before the commit; on an early return the transaction is dropped
      // after it, which aborts it.
      auto table = txn->open_table(table_name);
      if (!table.ok()) return err(failed(table.error()));
      auto applied = apply(*table);
      if (!applied.ok()) return err(failed(applied.error()));
    }
    auto committed = txn->commit();
    if (!committed.ok()) return err(failed(committed.error()));
    return Unit{};
  });
}

template <class Apply>
AppStatus StateStore::write_rows(Apply&& apply) {
  return with_database([&](halv::Database& db) -> AppStatus {
    auto txn = db.begin_write();
    if (!txn.ok()) return err(failed(txn.error()));
    {
      auto mtimes = txn->open_table(kMtimesTable);
      if (!mtimes.ok()) return err(failed(mtimes.error()));
      auto unread = txn->open_table(kUnreadTable);
      if (!unread.ok()) return err(failed(unread.error()));
      auto applied = apply(*mtimes, *unread);
      if (!applied.ok()) return err(failed(applied.error()));
    }
    auto committed = txn->commit();
    if (!committed.ok()) return err(failed(committed.error()));
    return Unit{};
  });
}

AppStatus StateStore::put_mtimes(std::span<const MtimeRow> rows) {
  if (rows.empty()) return Unit{};
  return write_rows([&](halv::WritableTable& mtimes,
                        halv::WritableTable& unread) -> morvane::common::Status<halv::StorageError> {
    for (const auto& [key, value] : rows) {
      const RowValue row = split_row_value(value);
      auto previous = mtimes.insert(key, row.signature);  // the previous value is released unread
      if (!previous.ok()) return err(std::move(previous).error());
      if (row.unread) {
        auto told = unread.insert(key, *row.unread);
        if (!told.ok()) return err(std::move(told).error());
      } else if (unread.len() > 0) {  // a file read now is no longer told; while none is, no look-up
        auto untold = unread.remove(key);
        if (!untold.ok()) return err(std::move(untold).error());
      }
    }
    return Unit{};
  });
}

AppStatus StateStore::remove_mtimes(std::span<const std::string> keys) {
  if (keys.empty()) return Unit{};
  return write_rows([&](halv::WritableTable& mtimes,
                        halv::WritableTable& unread) -> morvane::common::Status<halv::StorageError> {
    for (const std::string& key : keys) {
      auto removed = mtimes.remove(key);
      if (!removed.ok()) return err(std::move(removed).error());
      if (unread.len() == 0) continue;
      auto untold = unread.remove(key);
      if (!untold.ok()) return err(std::move(untold).error());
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
