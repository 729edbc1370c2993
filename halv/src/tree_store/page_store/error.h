// The database engine's errors: five closed enumerations with fixed display texts.
//
// StorageError is the storage layer's failure; the other four wrap it under a `Storage` variant
// whose display is the wrapped error's text, unchanged. Users only ever see `to_string()`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#if !defined(__clang__)
#include <source_location>
#endif
#include <string>
#include <variant>

#include "morvane-common/byte_reader.h"
#include "morvane-common/io_error.h"
#include "morvane-common/result.h"

namespace halv::tree_store::page_store {

template <class T, class E>
using Result = morvane::common::Result<T, E>;
template <class E>
using Status = morvane::common::Status<E>;
using Unit = morvane::common::Unit;

// Where in the source a lock was found poisoned or a table was opened; shown "file:line:column".
struct CodeLocation {
  const char* file = "";
  uint32_t line = 0;
  uint32_t column = 0;
#if defined(__clang__)
  static CodeLocation here(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE(),
                           uint32_t column = __builtin_COLUMN()) {
    return CodeLocation{file, line, column};
  }
#else
  static CodeLocation here(std::source_location loc = std::source_location::current()) {
    return CodeLocation{loc.file_name(), loc.line(), loc.column()};
  }
#endif
  std::string to_string() const;
};

using IoErrorKind = morvane::common::IoErrorKind;
using IoErrorPtr = morvane::common::IoErrorPtr;

// The I/O failures this layer detects itself.
IoErrorPtr invalid_data_error();    // "invalid data": a file that is not a database
IoErrorPtr other_io_error(std::string text);

class StorageError {
 public:
  enum class Kind : uint8_t { Corrupted, ValueTooLarge, Io, PreviousIo, LockPoisoned };

  static StorageError corrupted(std::string text);
  static StorageError value_too_large(uint64_t length);
  static StorageError io(IoErrorPtr error);
  static StorageError previous_io();
  static StorageError lock_poisoned(CodeLocation where);

  Kind kind() const { return kind_; }
  // Corrupted: the text; Io: the I/O error's text; LockPoisoned: the location.
  const std::string& detail() const { return text_; }
  uint64_t value_length() const { return length_; }
  const IoErrorPtr& io_error() const { return io_; }

  std::string to_string() const;

 private:
  Kind kind_ = Kind::PreviousIo;
  std::string text_;
  uint64_t length_ = 0;
  IoErrorPtr io_;
};

class DatabaseError {
 public:
  enum class Kind : uint8_t { DatabaseAlreadyOpen, RepairAborted, UpgradeRequired, Storage };

  static DatabaseError already_open() { return DatabaseError(Kind::DatabaseAlreadyOpen); }
  static DatabaseError repair_aborted() { return DatabaseError(Kind::RepairAborted); }
  static DatabaseError upgrade_required(uint8_t file_version);
  DatabaseError(StorageError e);  // NOLINT: the conversion the layers above rely on

  Kind kind() const { return kind_; }
  uint8_t file_version() const { return version_; }
  const std::optional<StorageError>& storage() const { return storage_; }
  std::string to_string() const;

 private:
  explicit DatabaseError(Kind k) : kind_(k) {}
  Kind kind_;
  uint8_t version_ = 0;
  std::optional<StorageError> storage_;
};

class TransactionError {
 public:
  enum class Kind : uint8_t { Storage, StillInUse };
  TransactionError(StorageError e);  // NOLINT
  // The transaction that is still in use travels as an opaque shared handle owned by the caller.
  static TransactionError still_in_use(std::shared_ptr<void> transaction);

  Kind kind() const { return kind_; }
  const std::optional<StorageError>& storage() const { return storage_; }
  const std::shared_ptr<void>& transaction() const { return transaction_; }
  std::string to_string() const;
  // Opening converts a transaction error into a database error; StillInUse cannot occur there.
  DatabaseError into_database_error() const;

 private:
  TransactionError() = default;
  Kind kind_ = Kind::Storage;
  std::optional<StorageError> storage_;
  std::shared_ptr<void> transaction_;
};

class CommitError {
 public:
  CommitError(StorageError e) : storage_(std::move(e)) {}  // NOLINT
  const StorageError& storage() const { return storage_; }
  std::string to_string() const { return storage_.to_string(); }

 private:
  StorageError storage_;
};

class TableError {
 public:
  enum class Kind : uint8_t {
    TypeMismatch, IsMultimap, IsNotMultimap, DefinitionChanged, DoesNotExist, AlreadyExists,
    AlreadyOpen, Storage
  };
  static TableError type_mismatch(std::string table, std::string key_type, std::string value_type);
  static TableError is_multimap(std::string table);
  static TableError is_not_multimap(std::string table);
  static TableError definition_changed(std::string table, std::optional<uint64_t> width,
                                       uint64_t alignment);
  static TableError does_not_exist(std::string table);
  static TableError already_exists(std::string table);
  static TableError already_open(std::string table, CodeLocation where);
  TableError(StorageError e);  // NOLINT

  Kind kind() const { return kind_; }
  const std::string& table() const { return table_; }
  const std::optional<StorageError>& storage() const { return storage_; }
  std::string to_string() const;

 private:
  explicit TableError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string table_;
  std::string key_type_;
  std::string value_type_;
  std::optional<uint64_t> width_;
  uint64_t alignment_ = 0;
  CodeLocation where_;
  std::optional<StorageError> storage_;
};

// The display texts, for the project's format("{}", ...).
inline void append_display(std::string& out, const StorageError& e) { out += e.to_string(); }
inline void append_display(std::string& out, const DatabaseError& e) { out += e.to_string(); }
inline void append_display(std::string& out, const TransactionError& e) { out += e.to_string(); }
inline void append_display(std::string& out, const CommitError& e) { out += e.to_string(); }
inline void append_display(std::string& out, const TableError& e) { out += e.to_string(); }

}  // namespace halv::tree_store::page_store
