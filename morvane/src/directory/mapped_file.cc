#include "morvane/src/directory/mapped_file.h"

#include <cerrno>
#include <span>

#include "morvane-common/fmt.h"
#include "morvane-common/log.h"

namespace morvane::directory {

using common::debug_str;
using common::err;
using common::IoErrorKind;
using common::IoErrorPtr;
using common::make_io_error;
using common::Result;
using common::Status;
using common::Unit;

namespace os = common::posix;

namespace {

constexpr char kTarget[] = "morvane::directory::mmap_directory";
// A file whose bytes differ from those its footer's checksum vouches for, however that was found.
constexpr char kBytesNotSealed[] = "its bytes do not match its checksum; the index must be rebuilt";

std::span<const std::uint8_t> bytes_of(const os::Mapping& m) { return {m.data(), m.size()}; }

// A file read through its shared mapping; views of it share the mapping and copy nothing.
class MappedFile final : public common::FileHandle {
 public:
  explicit MappedFile(std::shared_ptr<const MappedState> state) : state_(std::move(state)) {}
  size_t len() const override { return state_->mapping().size(); }
  Result<common::OwnedBytes, IoErrorPtr> read_bytes(size_t from, size_t to) const override {
    KEL_TRY_STATUS(common::check_read_range(from, to, len()));
    return common::OwnedBytes(state_, std::span(state_->mapping().data() + from, to - from));
  }
  std::string debug() const override { return common::OwnedBytes(state_, bytes_of(state_->mapping())).debug(); }
  Status<IoErrorPtr> check_reads() const override { return state_->check(); }
  bool given_up() const override { return state_->stale(); }
  Status<IoErrorPtr> check_bytes() const override { return state_->check_bytes(); }

 private:
  std::shared_ptr<const MappedState> state_;
};

}  // namespace

void DamagedFiles::record(const std::string& path, Finding finding) {
  common::MutexLock lock(mutex_);
  files_.insert_or_assign(path, std::move(finding));
}

std::optional<DamagedFiles::Finding> DamagedFiles::find(const std::string& path) const {
  common::MutexLock lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

void DamagedFiles::forget(const std::string& path) {
  common::MutexLock lock(mutex_);
  files_.erase(path);
}

MappedState::MappedState(std::unique_ptr<const os::Mapping> mapping, std::string path, os::FileVersion version,
                         std::shared_ptr<DamagedFiles> damaged)
    : mapping_(std::move(mapping)),
      path_(std::move(path)),
      device_(version.device),
      inode_(version.inode),
      seal_(FooterSeal::of(bytes_of(*mapping_))),
      damaged_(std::move(damaged)),
      version_(version) {}

std::shared_ptr<const MappedState> MappedState::create(std::unique_ptr<const os::Mapping> mapping, std::string path,
                                                       os::FileVersion version, std::shared_ptr<DamagedFiles> damaged) {
  auto state = std::make_shared<MappedState>(std::move(mapping), std::move(path), version, std::move(damaged));
  const std::optional<DamagedFiles::Finding> known = state->damaged_->find(state->path_);
  if (!known) return state;
  common::MutexLock lock(state->mutex_);
  if (known->version == version) {
    // As it was when found damaged: nothing was put right.
    state->finding_ = known->error;
    state->given_up_.store(true, std::memory_order_release);
  } else if (state->sealed()) {
    KEL_LOG_INFO(kTarget, "{} was found damaged earlier and is whole again (checked against its checksum)",
                 debug_str(state->path_));
    state->damaged_->forget(state->path_);
  } else {
    state->give_up(make_io_error(IoErrorKind::InvalidData,
                                 common::format("the file was found damaged earlier, and still {}", kBytesNotSealed)),
                   version);
  }
  return state;
}

bool MappedState::sealed() const {
  const bool same = seal_ && seal_->holds(bytes_of(*mapping_));
  return same && !mapping_->faulted();
}

IoErrorPtr MappedState::fault_error() const {
  if (!fault_logged_.exchange(true)) {
    KEL_LOG_ERROR(kTarget, "{} could not be read while in use (it was cut short, or the disk failed)",
                  debug_str(path_));
  }
  return make_io_error(IoErrorKind::InvalidData,
                       "the file could not be read while in use (it was cut short, or the disk failed); "
                       "the index must be rebuilt");
}

Result<std::optional<os::FileVersion>, IoErrorPtr> MappedState::current_version() const {
  const auto now = os::file_version(path_);
  if (!now.ok()) {
    if (now.error() == ENOENT || now.error() == ENOTDIR) return std::optional<os::FileVersion>();
    IoErrorPtr error = common::io_error_from_errno(now.error(), common::format("{} could not be checked", debug_str(path_)));
    // Once while it lasts: every search checks the file again.
    if (!check_error_logged_.exchange(true)) KEL_LOG_WARN(kTarget, "{}", error->display());
    return err(std::move(error));
  }
  if (check_error_logged_.load(std::memory_order_relaxed)) check_error_logged_.store(false, std::memory_order_relaxed);
  if (now->device != device_ || now->inode != inode_) return std::optional<os::FileVersion>();
  return std::optional<os::FileVersion>(*now);
}

Status<IoErrorPtr> MappedState::check() const {
  if (mapping_->faulted()) return err(fault_error());
  if (given_up_.load(std::memory_order_acquire)) {
    common::MutexLock lock(mutex_);
    return err(finding_);
  }
  const std::optional<os::FileVersion> now = KEL_TRY(current_version());
  if (!now) return Unit{};
  common::MutexLock lock(mutex_);
  if (*now == version_) return Unit{};
  return recheck();
}

Status<IoErrorPtr> MappedState::recheck() const {
  if (given_up_.load(std::memory_order_acquire)) return err(finding_);
  // Read again now that no other check of this map runs: one that held the lock meanwhile may
  // have taken this very change in already, and a change is looked into once.
  const std::optional<os::FileVersion> now = KEL_TRY(current_version());
  if (!now || *now == version_) return Unit{};
  // Opened again, a file of another length fails on its own: its footer is not where the length
  // says. No need to keep it among the damaged files.
  if (now->size != version_.size) {
    return err(give_up(make_io_error(IoErrorKind::InvalidData,
                                     common::format("the file's length changed from {} to {} bytes while in use (it "
                                                    "was cut short or grown); the index must be rebuilt",
                                                    version_.size, now->size)),
                       std::nullopt));
  }
  if (!seal_) {
    return err(give_up(make_io_error(IoErrorKind::InvalidData,
                                     "the file's times or status changed while in use, and it carries no checksum "
                                     "to tell whether its bytes are the same; it is read again as it is now"),
                       std::nullopt));
  }
  const bool same = sealed();
  if (mapping_->faulted()) return err(fault_error());
  if (!same) {
    return err(give_up(make_io_error(IoErrorKind::InvalidData, common::format("the file was written over while in use: {}",
                                                                              kBytesNotSealed)),
                       *now));
  }
  KEL_LOG_INFO(kTarget, "the times or status of {} changed while in use; its bytes are the same (checked against "
                        "its checksum)", debug_str(path_));
  version_ = *now;
  return Unit{};
}

Status<IoErrorPtr> MappedState::check_bytes() const {
  if (mapping_->faulted()) return err(fault_error());
  if (given_up_.load(std::memory_order_acquire)) {
    common::MutexLock lock(mutex_);
    return err(finding_);
  }
  const std::optional<os::FileVersion> now = KEL_TRY(current_version());
  common::MutexLock lock(mutex_);
  // Changed since it was mapped: the change is looked into as a check does, once.
  if (now && *now != version_) KEL_TRY_STATUS(recheck());
  if (given_up_.load(std::memory_order_acquire)) return err(finding_);
  if (!seal_ || bytes_vouched_) return Unit{};
  const bool same = sealed();
  if (mapping_->faulted()) return err(fault_error());
  if (same) {
    // Bytes that some reader cannot make sense of, as they were written: no damage of the file.
    bytes_vouched_ = true;
    return Unit{};
  }
  // Damaged before it was mapped (in this program's life or before it): the same finding as a
  // check of a file written over under its readers gives, and known to the folder's next maps of
  // this version of the file as well.
  return err(give_up(make_io_error(IoErrorKind::InvalidData, kBytesNotSealed), version_));
}

IoErrorPtr MappedState::give_up(IoErrorPtr error, std::optional<os::FileVersion> damaged_at) const {
  KEL_LOG_ERROR(kTarget, "{}: {}", debug_str(path_), error->message());
  if (damaged_at) damaged_->record(path_, {*damaged_at, error});
  finding_ = std::move(error);
  given_up_.store(true, std::memory_order_release);
  return finding_;
}

common::FileHandlePtr mapped_file_handle(std::shared_ptr<const MappedState> state) {
  return std::make_shared<const MappedFile>(std::move(state));
}

}  // namespace morvane::directory
