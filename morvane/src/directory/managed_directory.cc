#include "morvane/src/directory/managed_directory.h"

#include <mutex>

#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "morvane-common/log.h"
#include "morvane-common/utf8.h"
#include "morvane/src/directory/footer.h"

namespace morvane::directory {

namespace json = common::json;
using common::debug_str;
using common::err;
using common::format;
using common::FileHandlePtr;
using common::FileSlice;
using common::Result;
using common::Status;
using common::Unit;

namespace {

constexpr char kTarget[] = "morvane::directory::managed_directory";
constexpr char kManagedFile[] = ".managed.json";

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<std::vector<std::string>, json::Error> parse_managed_list(std::string_view text) {
  auto names = json::read_text(text, json::read_string_list);
  if (!names.ok()) return err(std::move(names).error());
  for (const auto& name : *names) {
    if (!is_plain_file_name(name))
      return err(json::Error{format("not a file name of the index folder: {}", debug_str(name))});
  }
  return std::move(*names);
}

Result<ManagedDirectory, EngineError> ManagedDirectory::open(std::unique_ptr<Directory> directory) {
  auto meta = std::make_shared<MetaInformation>();
  auto bytes = directory->atomic_read(kManagedFile);
  if (bytes.ok()) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto names = parse_managed_list(common::utf8::to_valid(raw));
    if (!names.ok()) {
      return err(EngineError(DataCorruption::with_path(
          kManagedFile,
          format("Managed file cannot be deserialized: {}. ", names.error().debug_string()))));
    }
    common::PoisonLock lock(meta->mutex);  // not shared yet; taken for the analysis
    meta->managed_paths.insert(names->begin(), names->end());
  } else {
    const OpenReadError& e = bytes.error();
    if (auto* incompatible = e.get_if<OpenReadError::IncompatibleIndex>())
      return err(EngineError(incompatible->incompatibility));
    if (!e.get_if<OpenReadError::FileDoesNotExist>()) return err(EngineError(e));
  }
  return ManagedDirectory(std::move(directory), std::move(meta));
}

std::unique_ptr<Directory> ManagedDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new ManagedDirectory(directory_->box_clone(), meta_));
}

std::string ManagedDirectory::debug() const {
  // Never waits: the list is held across the blocking meta lock by garbage collection, whose
  // living-files function may itself print this form.
  std::string data = "<locked>";
  if (meta_->mutex.try_lock()) {
    // Sorted, so that the text does not depend on the set's hashing.
    std::set<std::string> sorted(meta_->managed_paths.begin(), meta_->managed_paths.end());
    meta_->mutex.unlock();
    std::string paths;
    for (const auto& p : sorted) {
      if (!paths.empty()) paths += ", ";
      paths += debug_str(p);
    }
    data = format("MetaInformation { managed_paths: {{{}}} }", paths);
  }
  return format(
      "ManagedDirectory { directory: {}, meta_informations: RwLock { data: {}, poisoned: {}, .. } }",
      directory_->debug(), data, meta_->mutex.is_poisoned());
}

IoStatus ManagedDirectory::save_managed_paths_locked() const {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_array();
  for (const auto& p : meta_->managed_paths) w.string(p);
  for (const auto& p : meta_->removed_unsynced)
    if (!meta_->managed_paths.contains(p)) w.string(p);
  w.end_array();
  if (!w.ok()) {
    return err(common::make_io_error(common::IoErrorKind::InvalidData,
                                     "path contains invalid UTF-8 characters"));
  }
  out += '\n';
  KEL_TRY_STATUS(directory_->atomic_write(kManagedFile, as_bytes(out)));
  // The write ended with a sync of the folder: every removal made before it is durable now.
  meta_->removed_unsynced.clear();
  return Unit{};
}

IoStatus ManagedDirectory::register_file(const std::string& path) const {
  return register_files(std::span(&path, 1));
}

IoStatus ManagedDirectory::register_files(std::span<const std::string> paths) const {
  // Only plain names of the folder are recorded, so that the list never holds a name that
  // garbage collection would have to refuse.
  for (const std::string& path : paths) {
    if (!path.starts_with(".") && !is_plain_file_name(path)) {
      return err(common::make_io_error(common::IoErrorKind::InvalidInput,
                                       format("not a file name of the index folder: {}", debug_str(path))));
    }
  }
  common::PoisonLock lock(meta_->mutex);
  if (lock.poisoned()) common::fatal("Managed file lock poisoned");
  std::vector<std::string> added;
  for (const std::string& path : paths) {
    if (!path.starts_with(".") && meta_->managed_paths.insert(path).second) added.push_back(path);
  }
  if (added.empty()) return Unit{};
  // The names stay in the list only once a list holding them is saved: a name kept after a failed
  // save would make a retry succeed without ever saving it, and the file it creates would never be
  // collected.
  if (IoStatus saved = save_managed_paths_locked(); !saved.ok()) {
    for (const std::string& path : added) meta_->managed_paths.erase(path);
    return saved;
  }
  if (meta_->managed_paths.size() <= added.size()) return directory_->sync_directory();
  return Unit{};
}

Result<FileHandlePtr, OpenReadError> ManagedDirectory::get_file_handle(const std::string& path) const {
  return KEL_TRY(open_read(path)).as_handle();
}

Result<FileSlice, OpenReadError> ManagedDirectory::open_read(const std::string& path) const {
  FileSlice file = KEL_TRY(directory_->open_read(path));
  auto split = Footer::extract(file);
  if (!split.ok()) return err(OpenReadError::io_error(split.error(), path));
  const Footer& footer = split->first;
  if (!is_readable_index_format(footer.version.index_format_version)) {
    return err(OpenReadError::incompatible_index(
        Incompatibility::index_mismatch(kEngineVersion, footer.version)));
  }
  return split->second;
}

Status<DeleteFileError> ManagedDirectory::delete_file(const std::string& path) const {
  return directory_->delete_file(path);
}

Result<bool, OpenReadError> ManagedDirectory::exists(const std::string& path) const {
  return directory_->exists(path);
}

Result<BufferedWriter, OpenWriteError> ManagedDirectory::open_write(const std::string& path) const {
  if (auto r = register_file(path); !r.ok())
    return err(OpenWriteError::io_error(r.error(), path));
  BufferedWriter writer = KEL_TRY(directory_->open_write(path));
  auto inner = std::move(writer).into_inner();
  if (!inner.ok()) common::fatal("buffer should be empty");
  return BufferedWriter(std::make_unique<FooterProxy>(std::move(*inner)));
}

Result<std::vector<std::uint8_t>, OpenReadError> ManagedDirectory::atomic_read(const std::string& path) const {
  return directory_->atomic_read(path);
}

IoStatus ManagedDirectory::atomic_write(const std::string& path, std::span<const std::uint8_t> data) const {
  KEL_TRY_STATUS(register_file(path));
  return directory_->atomic_write(path, data);
}

IoStatus ManagedDirectory::sync_directory() const { return directory_->sync_directory(); }

Result<DirectoryLock, LockError> ManagedDirectory::acquire_lock(const Lock& lock) const {
  return directory_->acquire_lock(lock);
}

WatchHandle ManagedDirectory::watch(WatchCallback callback) const {
  return directory_->watch(std::move(callback));
}

std::set<std::string> ManagedDirectory::managed_paths() const {
  common::PoisonLock lock(meta_->mutex);
  return {meta_->managed_paths.begin(), meta_->managed_paths.end()};
}

Result<GcReport, EngineError> ManagedDirectory::garbage_collect(
    const std::function<std::set<std::string>()>& living_files) const {
  KEL_LOG_INFO(kTarget, "Garbage collect");
  std::vector<std::string> candidates;
  {
    common::PoisonLock read_lock(meta_->mutex);
    if (read_lock.poisoned()) common::fatal("Managed directory rlock poisoned in garbage collect.");
    auto meta_lock = directory_->acquire_lock(kMetaLock);
    if (!meta_lock.ok()) {
      KEL_LOG_ERROR(kTarget, "Failed to acquire lock for GC");
      return err(EngineError::lock_failure(meta_lock.error(), std::nullopt));
    }
    std::set<std::string> living = living_files();
    living.insert("meta.json");
    // Names beginning with "." (the lock files, this list, temporary files) are never collected,
    // even when a list written elsewhere names them: deleting the meta lock file held here would
    // let the next locker lock a new file while this holder still locks the unlinked one.
    for (const auto& p : meta_->managed_paths)
      if (!p.starts_with(".") && !living.contains(p)) candidates.push_back(p);
  }
  GcReport report;
  for (auto& path : candidates) {
    auto r = directory_->delete_file(path);
    if (r.ok()) {
      KEL_LOG_INFO(kTarget, "Deleted {}", debug_str(path));
      report.deleted.push_back(std::move(path));
    } else if (r.error().kind == DeleteFileError::Kind::FileDoesNotExist) {
      report.deleted.push_back(std::move(path));
    } else {
      report.not_deleted.push_back(std::move(path));
    }
  }
  if (!report.deleted.empty()) {
    // No save here: the saved list keeps the deleted names until a later save made their removal
    // durable (MetaInformation::removed_unsynced).
    common::PoisonLock write_lock(meta_->mutex);
    if (write_lock.poisoned()) common::fatal("Managed directory wlock poisoned (2).");
    for (auto& p : report.deleted) {
      if (meta_->managed_paths.erase(p) > 0) meta_->removed_unsynced.insert(p);
    }
  }
  return report;
}

}  // namespace morvane::directory
