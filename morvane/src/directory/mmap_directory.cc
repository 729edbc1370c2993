/*
 * Serves one folder of the file system: reads come from shared memory maps, plain writes go
 * straight to new files, and atomic writes replace a file whole by a rename. A caller's path is
 * turned by join into a full path, which is also the key under which maps are cached and damage is
 * remembered. Clones share one Inner, and with it the cache, the damage records and the watcher. A
 * file made through open_write has its content synced by terminate_ref; its name in the folder is
 * synced separately, by sync_directory.
 */
#include "morvane/src/directory/mmap_directory.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "morvane-common/fmt.h"
#include "morvane-common/log.h"
#include "morvane-common/posix_file.h"
#include "morvane-common/sync.h"
#include "morvane-common/thread_annotations.h"
#include "morvane/src/directory/file_watcher.h"
#include "morvane/src/directory/mapped_file.h"

namespace morvane::directory {

using common::debug_str;
using common::err;
using common::IoErrorKind;
using common::make_io_error;
using common::FileHandlePtr;
using common::Result;
using common::Status;
using common::Unit;
using common::IoErrorPtr;

namespace os = common::posix;

namespace {

constexpr char kTarget[] = "morvane::directory::mmap_directory";
constexpr char kTempChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// An absolute `rel` is used as it stands and the root is ignored; otherwise root "/data" and
// "a.idx" give "/data/a.idx".
std::string join(const std::string& root, const std::string& rel) {
  if (!rel.empty() && rel.front() == '/') return rel;
  return root + "/" + rel;
}

std::string random_suffix() {
  std::uint8_t b[6];
  if (!os::fill_random(b).ok()) {
    // Names need only differ: a clash is retried by the caller.
    for (auto& c : b) c = static_cast<std::uint8_t>(std::rand());
  }
  std::string s;
  // The remainder picks one of 62 characters: a byte of 200 gives 200 % 62 = 14, the letter 'o'.
  // The 1 taken off leaves out the string's terminating zero.
  for (std::uint8_t c : b) s += kTempChars[c % (sizeof kTempChars - 1)];
  return s;
}

// Writes with the OS; the hasher-free file writer under BufferedWriter.
class SafeFileWriter final : public TerminatingWrite {
 public:
  explicit SafeFileWriter(os::Fd fd) : fd_(std::move(fd)) {}
  // The system may take fewer bytes than it was given; the count is handed back, and the rest is
  // the caller's to write.
  Result<std::size_t, IoErrorPtr> write(std::span<const std::uint8_t> bytes) override {
    auto n = os::write_some(fd_.get(), bytes);
    if (!n.ok()) return err(os_error(n.error()));
    return *n;
  }
  // This class holds no bytes back, so a flush has nothing to do and promises no durability.
  IoStatus flush() override { return Unit{}; }
  IoStatus terminate_ref() override {
    auto r = os::sync_file(fd_.get());
    if (!r.ok()) return err(os_error(r.error()));
    return Unit{};
  }

 private:
  os::Fd fd_;
};

// Stands for a lock already held: acquire_lock builds one only after locking succeeded. The
// destructor's body runs before fd_ is destroyed, so the unlock still has an open descriptor.
class LockFileGuard final : public DirectoryLockGuard {
 public:
  LockFileGuard(std::string path, os::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  ~LockFileGuard() override {
    KEL_LOG_DEBUG(kTarget, "Releasing lock {}", debug_str(path_));
    // Explicitly: a child forked meanwhile shares the open file description, and closing our
    // descriptor alone would leave the lock held until that child ends.
    os::unlock(fd_.get());
  }

 private:
  std::string path_;
  os::Fd fd_;
};

}  // namespace

// Must stay in step with random_suffix and the ".tmp" prefix in atomic_write, or leftovers would
// no longer be recognised by open. ".tmpAb3xYz" fits (4 + 6 characters from the set); ".tmp_lock1"
// has the right length but fails on '_'.
bool is_atomic_write_temp_name(std::string_view name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (char c : name.substr(4))
    if (std::string_view(kTempChars).find(c) == std::string_view::npos) return false;
  return true;
}

struct MmapDirectory::Inner {
  std::string root;
  // Which files are mapped now; never keeps a map alive. Guards the open-and-map sequence too, so
  // two threads opening one file end with the same map.
  mutable common::PoisonMutex cache_mutex;
  // Keyed by the full path exactly as join spells it; two spellings of one file get two entries
  // and two maps.
  mutable std::unordered_map<std::string, std::weak_ptr<const MappedState>> cache GUARDED_BY(cache_mutex);
  // Files whose bytes a check found wrong (shared with their maps).
  std::shared_ptr<DamagedFiles> damaged = std::make_shared<DamagedFiles>();
  FileWatcher watcher;

  // `r` has been moved from by the time the watcher is built, so the watcher's path is made from
  // root, which must stay declared before it.
  explicit Inner(std::string r) : root(std::move(r)), watcher(root + "/meta.json") {}
};

Result<MmapDirectory, OpenDirectoryError> MmapDirectory::open(const std::string& path) {
  auto is_dir = os::is_directory(path);
  if (!is_dir.ok()) return err(OpenDirectoryError(OpenDirectoryError::DoesNotExist{path}));
  auto canonical = os::canonicalize(path);
  if (!canonical.ok())
    return err(OpenDirectoryError(OpenDirectoryError::IoError{os_error(canonical.error()), path}));
  if (!*is_dir) return err(OpenDirectoryError(OpenDirectoryError::NotADirectory{path}));
  auto inner = std::make_shared<Inner>(*canonical);
  // Leftovers of atomic writes interrupted by a crash would otherwise pile up: remove those old
  // enough that no write can still be using them.
  if (auto names = os::list_directory(inner->root); names.ok()) {
    for (const auto& name : *names) {
      if (!is_atomic_write_temp_name(name)) continue;
      const std::string full = inner->root + "/" + name;
      // A younger file may belong to a write still running in another process, so it stays.
      // Cleaning up is best effort: a failure to list, date or remove a file does not fail the
      // open.
      if (auto age = os::age_seconds(full); age.ok() && *age > kStaleTempSeconds)
        (void)os::remove_file(full);
    }
  }
  return MmapDirectory(std::move(inner));
}

const std::string& MmapDirectory::root_path() const { return inner_->root; }

std::unique_ptr<Directory> MmapDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new MmapDirectory(inner_));
}

std::string MmapDirectory::debug() const {
  return common::format("MmapDirectory({})", debug_str(inner_->root));
}

Result<FileHandlePtr, OpenReadError> MmapDirectory::get_file_handle(const std::string& path) const {
  KEL_LOG_DEBUG(kTarget, "Open Read {}", debug_str(path));
  const std::string full = join(inner_->root, path);
  common::PoisonLock lock(inner_->cache_mutex);
  if (lock.poisoned()) {
    return err(OpenReadError::io_error(
        make_io_error(IoErrorKind::Other,
                      common::format("Failed to acquired write lock on mmap cache while reading {}",
                                     debug_str(path))),
        path));
  }
  std::shared_ptr<const MappedState> mapped;
  if (auto it = inner_->cache.find(full); it != inner_->cache.end()) {
    // Gives null once the last handle or view of the map is gone. Taking a strong reference here
    // also keeps the map alive while it is examined.
    mapped = it->second.lock();
    // A map whose read faulted holds only zeros now, and one whose file was found changed (or
    // could not be vouched for) serves other bytes: the file is mapped again as it is.
    if (mapped && mapped->stale()) mapped.reset();
    // Dropped before the file is opened again, so a failure below leaves no dead entry. Readers of
    // a stale map keep it through their own references.
    if (!mapped) inner_->cache.erase(it);
  }
  if (!mapped) {
    auto fd = os::open_read(full);
    if (!fd.ok()) {
      if (fd.error() == ENOENT) return err(OpenReadError::file_does_not_exist(full));
      return err(OpenReadError::io_error(os_error(fd.error()), full));
    }
    // Asked of the descriptor, not the path: a rename over the path meanwhile cannot pair one
    // file's version with another's bytes. It is taken before mapping, so a later change shows up
    // as a differing version.
    auto version = os::file_version(fd->get());
    if (!version.ok()) return err(OpenReadError::io_error(os_error(version.error()), full));
    // A mapping of length zero is refused by the system, so an empty file gets a plain empty
    // handle and no cache entry.
    if (version->size == 0) return common::make_bytes_handle(common::OwnedBytes());
    auto mapping = os::map_read_only(fd->get(), static_cast<std::size_t>(version->size));
    if (!mapping.ok()) return err(OpenReadError::io_error(os_error(mapping.error()), full));
    // For a file recorded as damaged this may read all its bytes, with the cache lock held. The
    // state can come back already given up; the handle is still returned, and its check_reads()
    // reports the finding.
    mapped = MappedState::create(std::move(*mapping), full, *version, inner_->damaged);
    inner_->cache[full] = mapped;
  }
  return mapped_file_handle(std::move(mapped));
}

Status<DeleteFileError> MmapDirectory::delete_file(const std::string& path) const {
  const std::string full = join(inner_->root, path);
  auto r = os::remove_file(full);
  if (r.ok()) {
    // Only after a successful removal: a new file later written under this name must not be judged
    // by the old one's finding.
    inner_->damaged->forget(full);
    return Unit{};
  }
  if (r.error() == ENOENT) return err(DeleteFileError{DeleteFileError::Kind::FileDoesNotExist, path, {}});
  return err(DeleteFileError{DeleteFileError::Kind::IoError, path, os_error(r.error())});
}

Result<bool, OpenReadError> MmapDirectory::exists(const std::string& path) const {
  auto r = os::exists(join(inner_->root, path));
  if (!r.ok()) return err(OpenReadError::io_error(os_error(r.error()), path));
  return *r;
}

Result<BufferedWriter, OpenWriteError> MmapDirectory::open_write(const std::string& path) const {
  KEL_LOG_DEBUG(kTarget, "Open Write {}", debug_str(path));
  auto fd = os::create_new(join(inner_->root, path));
  if (!fd.ok()) {
    if (fd.error() == EEXIST) return err(OpenWriteError::file_already_exists(path));
    return err(OpenWriteError::io_error(os_error(fd.error()), path));
  }
  return BufferedWriter(std::make_unique<SafeFileWriter>(std::move(*fd)));
}

// Reads through a descriptor, past the map cache. Since atomic_write replaces its target by a
// rename, the descriptor stays on the one file it opened, old or new, never a mix.
Result<std::vector<std::uint8_t>, OpenReadError> MmapDirectory::atomic_read(const std::string& path) const {
  auto fd = os::open_read(join(inner_->root, path));
  if (!fd.ok()) {
    if (fd.error() == ENOENT) return err(OpenReadError::file_does_not_exist(path));
    return err(OpenReadError::io_error(os_error(fd.error()), path));
  }
  auto bytes = os::read_to_end(fd->get());
  if (!bytes.ok()) return err(OpenReadError::io_error(os_error(bytes.error()), path));
  return std::move(*bytes);
}

IoStatus MmapDirectory::atomic_write(const std::string& path, std::span<const std::uint8_t> data) const {
  KEL_LOG_DEBUG(kTarget, "Atomic Write {}", debug_str(path));
  const std::string full = join(inner_->root, path);
  const auto slash = full.rfind('/');
  if (slash == std::string::npos) {
    return err(make_io_error(IoErrorKind::InvalidInput,
                             common::format("Path {} does not have parent directory.", debug_str(full))));
  }
  // "/data/meta.json" gives "/data"; for "/meta.json" the slash is at 0 and the parent is the root
  // itself. The temporary file goes in the same folder because a rename cannot cross file systems.
  const std::string parent = slash == 0 ? "/" : full.substr(0, slash);
  std::string temp;
  os::Fd fd;
  for (int attempt = 0;; ++attempt) {
    temp = parent + "/.tmp" + random_suffix();
    auto created = os::create_new(temp);
    if (created.ok()) {
      fd = std::move(*created);
      break;
    }
    // Only a name clash is retried. Attempts 0 to 100 may clash; a clash at attempt 101 is
    // returned as the error.
    if (created.error() != EEXIST || attempt > 100) return err(os_error(created.error()));
  }
  // On failure the temporary file goes and the target stays untouched.
  auto fail = [&](IoErrorPtr e) -> IoStatus {
    fd.reset();
    (void)os::remove_file(temp);
    return err(std::move(e));
  };
  // Writes may be partial: of 10000 bytes, a write of 4096 leaves 5904 for the next round. Empty
  // data skips the loop and still replaces the target, with an empty file.
  for (auto rest = data; !rest.empty();) {
    auto n = os::write_some(fd.get(), rest);
    IoErrorPtr e;
    if (!n.ok()) {
      e = os_error(n.error());
    } else if (*n == 0) {
      // No progress counts as a failure; otherwise the loop could turn forever on the same bytes.
      e = common::write_zero_error();
    } else {
      rest = rest.subspan(*n);
      continue;
    }
    return fail(make_io_error(e->kind(), common::format("{} at path {}", e->display(), debug_str(temp))));
  }
  // The content must reach the disk before the rename, or a crash could leave the target's name on
  // a file with missing bytes.
  if (auto s = os::sync_file(fd.get()); !s.ok()) return fail(os_error(s.error()));
  fd.reset();
  // Once this succeeds the target holds the new data, so a failed folder sync below is returned
  // without the cleanup: an error there does not mean the old content is still in place.
  if (auto r = os::rename_replace(temp, full); !r.ok()) return fail(os_error(r.error()));
  // The rename is durable only once the folder's entries are.
  if (auto s = os::sync_directory(parent); !s.ok()) return err(os_error(s.error()));
  return Unit{};
}

IoStatus MmapDirectory::sync_directory() const {
  auto s = os::sync_directory(inner_->root);
  if (!s.ok()) return err(os_error(s.error()));
  return Unit{};
}

Result<DirectoryLock, LockError> MmapDirectory::acquire_lock(const Lock& lock) const {
  // Each call opens the file anew, so two calls in one process compete like two processes. The
  // lock file is left in place on release; were it removed, a waiter could lock the old file while
  // another locks a new one.
  auto fd = os::open_or_create_rw(join(inner_->root, lock.filepath));
  if (!fd.ok()) return err(LockError::io_error(os_error(fd.error())));
  // Only a lock held elsewhere is busy; a lock call that fails otherwise (EIO, ENOLCK) is an I/O
  // error, whether or not the caller would have waited.
  if (lock.is_blocking) {
    if (auto locked = os::lock_exclusive(fd->get()); !locked.ok())
      return err(LockError::io_error(os_error(locked.error())));
  } else {
    auto taken = os::try_lock_exclusive(fd->get());
    if (!taken.ok()) return err(LockError::io_error(os_error(taken.error())));
    if (!*taken) return err(LockError::lock_busy());
  }
  return DirectoryLock(new LockFileGuard(lock.filepath, std::move(*fd)));
}

WatchHandle MmapDirectory::watch(WatchCallback callback) const {
  return inner_->watcher.watch(std::move(callback));
}

}  // namespace morvane::directory
