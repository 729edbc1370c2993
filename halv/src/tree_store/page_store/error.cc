/*
 * Builds the error values and turns them into their display texts. Each factory sets a kind and
 * only the fields that kind uses, and to_string later picks the text by kind and reads just those
 * fields. The Storage kind of the wrapping errors is paired with a filled storage_, which is why
 * to_string dereferences it without a check.
 */
#include "halv/src/tree_store/page_store/error.h"


#include "morvane-common/fmt.h"

namespace halv::tree_store::page_store {

using morvane::common::format;

std::string CodeLocation::to_string() const { return format("{}:{}:{}", file, line, column); }

IoErrorPtr invalid_data_error() { return morvane::common::make_io_error(IoErrorKind::InvalidData, "invalid data"); }
IoErrorPtr other_io_error(std::string text) {
  return morvane::common::make_io_error(IoErrorKind::Other, std::move(text));
}

StorageError StorageError::corrupted(std::string text) {
  StorageError e;
  e.kind_ = Kind::Corrupted;
  e.text_ = std::move(text);
  return e;
}
StorageError StorageError::value_too_large(uint64_t length) {
  StorageError e;
  e.kind_ = Kind::ValueTooLarge;
  e.length_ = length;
  return e;
}
StorageError StorageError::io(IoErrorPtr error) {
  StorageError e;
  e.kind_ = Kind::Io;
  // The text must be taken before the pointer is moved away on the next line. The error must not
  // be null.
  e.text_ = error->display();
  e.io_ = std::move(error);
  return e;
}
// A default-constructed StorageError already has the kind PreviousIo, so nothing needs setting.
StorageError StorageError::previous_io() { return StorageError(); }
StorageError StorageError::lock_poisoned(CodeLocation where) {
  StorageError e;
  e.kind_ = Kind::LockPoisoned;
  // The location is rendered at once, so the error does not keep the file name pointer.
  e.text_ = where.to_string();
  return e;
}

std::string StorageError::to_string() const {
  switch (kind_) {
    case Kind::Corrupted: return format("DB corrupted: {}", text_);
    case Kind::ValueTooLarge:
      // Only the text is made here; the limit itself is not checked. A length of 4000000000 reads
      // "The value (length=4000000000) being inserted exceeds the maximum of 3GiB".
      return format("The value (length={}) being inserted exceeds the maximum of {}GiB", length_, 3);
    case Kind::Io: return format("I/O error: {}", text_);
    case Kind::PreviousIo:
      return "Previous I/O error occurred. Please close and re-open the database.";
    case Kind::LockPoisoned: return format("Poisoned internal lock: {}", text_);
  }
  // Reached only if kind_ holds a value outside the enumeration, because each case returns.
  return {};
}

DatabaseError DatabaseError::upgrade_required(uint8_t file_version) {
  DatabaseError e(Kind::UpgradeRequired);
  e.version_ = file_version;
  return e;
}
DatabaseError::DatabaseError(StorageError e) : kind_(Kind::Storage), storage_(std::move(e)) {}

std::string DatabaseError::to_string() const {
  switch (kind_) {
    case Kind::DatabaseAlreadyOpen: return "Database already open. Cannot acquire lock.";
    case Kind::RepairAborted: return "Database repair aborted.";
    case Kind::UpgradeRequired:
      // The expected version is a literal in this text, so it has to be changed by hand if the
      // file format version moves on.
      return format("Manual upgrade required. Expected file format version {}, but file is version {}",
                    2, version_);
    case Kind::Storage: return storage_->to_string();
  }
  return {};
}

TransactionError::TransactionError(StorageError e) : kind_(Kind::Storage), storage_(std::move(e)) {}
// The private default constructor starts with kind Storage and an empty storage_, a pair that
// to_string could not display. The kind therefore has to be replaced before the error is returned.
// The shared handle keeps the transaction alive as long as the error or a copy of it exists.
TransactionError TransactionError::still_in_use(std::shared_ptr<void> transaction) {
  TransactionError e;
  e.kind_ = Kind::StillInUse;
  e.transaction_ = std::move(transaction);
  return e;
}
std::string TransactionError::to_string() const {
  return kind_ == Kind::Storage ? storage_->to_string() : std::string("Transaction still in use");
}
// Copies the wrapped error, so this object stays usable. Calling it on a StillInUse error fails
// the assertion, as there is no storage error to pass on.
DatabaseError TransactionError::into_database_error() const {
  KEL_ASSERT(kind_ == Kind::Storage);
  return DatabaseError(*storage_);
}

// The type names are shown exactly as given: table "t" with "u64" and "str" reads "t is of type
// Table<u64, str>".
TableError TableError::type_mismatch(std::string table, std::string key_type,
                                     std::string value_type) {
  TableError e(Kind::TypeMismatch);
  e.table_ = std::move(table);
  e.key_type_ = std::move(key_type);
  e.value_type_ = std::move(value_type);
  return e;
}
TableError TableError::is_multimap(std::string table) {
  TableError e(Kind::IsMultimap);
  e.table_ = std::move(table);
  return e;
}
TableError TableError::is_not_multimap(std::string table) {
  TableError e(Kind::IsNotMultimap);
  e.table_ = std::move(table);
  return e;
}
// An absent width is kept apart from a width of zero: the display shows "None" for the first and
// "Some(0)" for the second.
TableError TableError::definition_changed(std::string table, std::optional<uint64_t> width,
                                          uint64_t alignment) {
  TableError e(Kind::DefinitionChanged);
  e.table_ = std::move(table);
  e.width_ = width;
  e.alignment_ = alignment;
  return e;
}
TableError TableError::does_not_exist(std::string table) {
  TableError e(Kind::DoesNotExist);
  e.table_ = std::move(table);
  return e;
}
TableError TableError::already_exists(std::string table) {
  TableError e(Kind::AlreadyExists);
  e.table_ = std::move(table);
  return e;
}
TableError TableError::already_open(std::string table, CodeLocation where) {
  TableError e(Kind::AlreadyOpen);
  e.table_ = std::move(table);
  // Unlike lock_poisoned, this keeps the location itself, whose file member is a plain pointer.
  // The name it points to must outlive the error; names from CodeLocation::here do, as they have
  // static storage.
  e.where_ = where;
  return e;
}
TableError::TableError(StorageError e) : kind_(Kind::Storage), storage_(std::move(e)) {}

std::string TableError::to_string() const {
  switch (kind_) {
    case Kind::TypeMismatch:
      return format("{} is of type Table<{}, {}>", table_, key_type_, value_type_);
    case Kind::IsMultimap: return format("{} is a multimap table", table_);
    case Kind::IsNotMultimap: return format("{} is not a multimap table", table_);
    case Kind::DefinitionChanged: {
      std::string width = width_ ? format("Some({})", *width_) : std::string("None");
      return format("Current definition of {} does not match stored definition (width={}, alignment={})",
                    table_, width, alignment_);
    }
    case Kind::DoesNotExist: return format("Table '{}' does not exist", table_);
    case Kind::AlreadyExists: return format("Table '{}' already exists", table_);
    case Kind::AlreadyOpen: return format("Table '{}' already opened at: {}", table_, where_.to_string());
    case Kind::Storage: return storage_->to_string();
  }
  return {};
}

}  // namespace halv::tree_store::page_store
