#include "morvane-common/testing/folder_faults.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

extern "C" {
dirent* __real_readdir(DIR* dir);
dirent64* __real_readdir64(DIR* dir);
dirent* __wrap_readdir(DIR* dir);
dirent64* __wrap_readdir64(DIR* dir);
}

namespace morvane::common::testing {

namespace {

// The thread's capabilities (capset acts on the calling thread only).
bool thread_caps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool set_thread_caps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

constexpr unsigned kDacBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

struct ListingFault {
  std::string path;
  std::size_t entries = 0;
  int error = 0;
  std::size_t failed = 0;
  std::map<DIR*, std::size_t> seen;  // entries handed out per open listing of the folder
};

std::mutex fault_mu;
std::optional<ListingFault> fault;

std::string real_path_of(DIR* dir) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(::dirfd(dir));
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// Whether the next entry of `dir` is to fail instead (errno set).
bool fails_now(DIR* dir) {
  std::lock_guard<std::mutex> l(fault_mu);
  if (!fault) return false;
  // Looked up on every call: a listing handle freed by closedir may come back for another folder.
  if (real_path_of(dir) != fault->path) {
    fault->seen.erase(dir);
    return false;
  }
  auto it = fault->seen.emplace(dir, 0).first;
  if (it->second < fault->entries) {
    ++it->second;
    return false;
  }
  fault->seen.erase(it);
  ++fault->failed;
  errno = fault->error;
  return true;
}

}  // namespace

Unreadable::Unreadable(std::string path) : path_(std::move(path)) {
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) mode_ = st.st_mode & 07777;
  if (::chmod(path_.c_str(), 0) != 0) std::abort();
  __user_cap_data_struct caps[2]{};
  if (thread_caps(caps) && (caps[0].effective & kDacBits) != 0) {
    caps[0].effective &= ~kDacBits;
    if (!set_thread_caps(caps)) std::abort();
    dropped_ = true;
  }
}

Unreadable::~Unreadable() {
  if (dropped_) {
    __user_cap_data_struct caps[2]{};
    if (!thread_caps(caps)) std::abort();
    caps[0].effective |= kDacBits & caps[0].permitted;
    if (!set_thread_caps(caps)) std::abort();
  }
  if (::chmod(path_.c_str(), mode_) != 0) std::abort();
}

bool Unreadable::really_unreadable() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EACCES;
}

void fail_listing(const std::string& path, std::size_t entries, int error) {
  std::lock_guard<std::mutex> l(fault_mu);
  fault = ListingFault{real_path(path), entries, error, 0, {}};
}

void clear_listing_fault() {
  std::lock_guard<std::mutex> l(fault_mu);
  fault.reset();
}

std::size_t listings_failed() {
  std::lock_guard<std::mutex> l(fault_mu);
  return fault ? fault->failed : 0;
}

}  // namespace morvane::common::testing

extern "C" dirent* __wrap_readdir(DIR* dir) {
  if (morvane::common::testing::fails_now(dir)) return nullptr;
  return __real_readdir(dir);
}

extern "C" dirent64* __wrap_readdir64(DIR* dir) {
  if (morvane::common::testing::fails_now(dir)) return nullptr;
  return __real_readdir64(dir);
}
