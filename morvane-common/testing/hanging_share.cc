#include "morvane-common/testing/hanging_share.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "morvane-common/thread.h"

namespace morvane::common::testing {

namespace {

struct File {
  std::uint64_t node = 0;
  std::string bytes;
  std::int64_t mtime = 0;
  std::optional<std::uint64_t> stored;  // what the share says the file stores, when not its length
};

// A read the share holds: the request to answer once reads are answered again.
struct HeldRead {
  std::uint64_t unique = 0;
  std::uint64_t node = 0;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::chrono::steady_clock::time_point since;
};

constexpr std::chrono::minutes kLongestHold{2};

fuse_attr folder_attr() {
  fuse_attr a{};
  a.ino = FUSE_ROOT_ID;
  a.mode = S_IFDIR | 0755;
  a.nlink = 2;
  a.blksize = 4096;
  return a;
}

fuse_attr file_attr(const File& f) {
  fuse_attr a{};
  a.ino = f.node;
  a.size = f.bytes.size();
  a.blocks = (f.stored.value_or(f.bytes.size()) + 511) / 512;
  a.atime = a.mtime = a.ctime = static_cast<std::uint64_t>(f.mtime);
  a.mode = S_IFREG | 0644;
  a.nlink = 1;
  a.blksize = 4096;
  return a;
}

}  // namespace

struct HangingShare::Server {
  int device = -1;
  int stop = -1;  // an eventfd: the serving thread ends when it is written
  std::mutex mu;  // guards everything below, and the writes of answers to `device`
  std::condition_variable held_changed;
  std::map<std::string, File> files;
  std::uint64_t next_node = FUSE_ROOT_ID + 1;
  bool hanging = false;
  std::uint64_t answered_before_hanging = 0;  // bytes still to answer once `hanging` is set
  std::vector<HeldRead> held;
  JoinHandle thread;

  const File* file_of(std::uint64_t node) const {
    for (const auto& [name, f] : files) {
      if (f.node == node) return &f;
    }
    return nullptr;
  }

  // Writes one answer: the header with `error` (0 or a negative errno) and the payload pieces.
  void answer(std::uint64_t unique, int error, std::vector<iovec> payload = {}) {
    fuse_out_header out{};
    out.unique = unique;
    out.error = error;
    out.len = sizeof out;
    for (const iovec& v : payload) out.len += static_cast<std::uint32_t>(v.iov_len);
    payload.insert(payload.begin(), iovec{&out, sizeof out});
    // The kernel takes an answer whole, or refuses one to a request it no longer waits for.
    if (::writev(device, payload.data(), static_cast<int>(payload.size())) < 0 && errno != ENOENT) {
      std::fprintf(stderr, "hanging share: an answer was refused: %s\n", std::strerror(errno));
    }
  }

  template <class T>
  void answer_with(std::uint64_t unique, const T& value) {
    answer(unique, 0, {iovec{const_cast<T*>(&value), sizeof value}});
  }

  // Answers a read; the bytes it answered.
  std::size_t answer_read(const HeldRead& r) {
    const File* f = file_of(r.node);
    if (f == nullptr) {
      answer(r.unique, -EIO);
      return 0;
    }
    const std::size_t from = std::min<std::size_t>(r.offset, f->bytes.size());
    const std::size_t n = std::min<std::size_t>(r.size, f->bytes.size() - from);
    answer(r.unique, 0, {iovec{const_cast<char*>(f->bytes.data() + from), n}});
    return n;
  }

  void answer_readdir(std::uint64_t unique, const fuse_read_in& in) {
    std::vector<std::pair<std::string, std::uint64_t>> entries = {{".", FUSE_ROOT_ID}, {"..", FUSE_ROOT_ID}};
    for (const auto& [name, f] : files) entries.emplace_back(name, f.node);
    std::string out;
    for (std::size_t i = in.offset; i < entries.size(); ++i) {
      const std::string& name = entries[i].first;
      const std::size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
      if (out.size() + size > in.size) break;
      std::string record(size, '\0');
      fuse_dirent d{};
      d.ino = entries[i].second;
      d.off = i + 1;
      d.namelen = static_cast<std::uint32_t>(name.size());
      d.type = i < 2 ? DT_DIR : DT_REG;
      std::memcpy(record.data(), &d, FUSE_NAME_OFFSET);
      std::memcpy(record.data() + FUSE_NAME_OFFSET, name.data(), name.size());
      out += record;
    }
    answer(unique, 0, {iovec{out.data(), out.size()}});
  }

  // Answers one request (a read is held instead while reads hang).
  void handle(const char* request, std::size_t length) {
    if (length < sizeof(fuse_in_header)) return;
    fuse_in_header h;
    std::memcpy(&h, request, sizeof h);
    const char* arg = request + sizeof h;
    std::lock_guard<std::mutex> l(mu);
    switch (h.opcode) {
      case FUSE_INIT: {
        fuse_init_in in{};
        std::memcpy(&in, arg, std::min(length - sizeof h, sizeof in));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = in.max_readahead;
        // No asynchronous reads: a reader waits for its own read request, as on most shares.
        out.flags = 0;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.max_write = 128 * 1024;
        out.time_gran = 1;
        return answer_with(h.unique, out);
      }
      case FUSE_LOOKUP: {
        const std::string name(arg, ::strnlen(arg, length - sizeof h));
        const auto it = files.find(name);
        if (h.nodeid != FUSE_ROOT_ID || it == files.end()) return answer(h.unique, -ENOENT);
        fuse_entry_out out{};
        out.nodeid = it->second.node;
        out.attr = file_attr(it->second);
        // Nothing is cached: every look-up comes here, so that a file put anew is seen at once.
        return answer_with(h.unique, out);
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        if (h.nodeid == FUSE_ROOT_ID) {
          out.attr = folder_attr();
        } else if (const File* f = file_of(h.nodeid)) {
          out.attr = file_attr(*f);
        } else {
          return answer(h.unique, -ENOENT);
        }
        return answer_with(h.unique, out);
      }
      case FUSE_OPEN:
      case FUSE_OPENDIR: {
        // No kept cache: each open reads the file from the share again.
        fuse_open_out out{};
        return answer_with(h.unique, out);
      }
      case FUSE_READ: {
        fuse_read_in in{};
        std::memcpy(&in, arg, std::min(length - sizeof h, sizeof in));
        const HeldRead r{h.unique, h.nodeid, in.offset, in.size, std::chrono::steady_clock::now()};
        if (hanging && answered_before_hanging == 0) {
          held.push_back(r);
          held_changed.notify_all();
          return;
        }
        const std::size_t n = answer_read(r);
        if (hanging) answered_before_hanging -= std::min<std::uint64_t>(n, answered_before_hanging);
        return;
      }
      case FUSE_READDIR: {
        fuse_read_in in{};
        std::memcpy(&in, arg, std::min(length - sizeof h, sizeof in));
        return answer_readdir(h.unique, in);
      }
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = 4096;
        out.st.namelen = 255;
        out.st.frsize = 4096;
        return answer_with(h.unique, out);
      }
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR:
      case FUSE_FLUSH:
      case FUSE_ACCESS:
      case FUSE_DESTROY:
        return answer(h.unique, 0);
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        // No answer: forgetting needs none, and a share that stopped answering does not hear an
        // interruption either.
        return;
      default:
        return answer(h.unique, -ENOSYS);
    }
  }

  // Answers the reads held longer than kLongestHold.
  void answer_overdue() {
    std::lock_guard<std::mutex> l(mu);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(held, [&](const HeldRead& r) {
      if (now - r.since < kLongestHold) return false;
      std::fprintf(stderr, "hanging share: a read held for %lld s is answered\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - r.since).count()));
      answer_read(r);
      return true;
    });
  }

  void serve() {
    std::vector<char> buf(FUSE_MIN_READ_BUFFER + (1 << 20));
    for (;;) {
      answer_overdue();
      pollfd p[2] = {{device, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(p, 2, 1000) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      if (p[0].revents == 0) continue;
      const ssize_t n = ::read(device, buf.data(), buf.size());
      if (n < 0) {
        // ENOENT: a request the kernel dropped before it was read.
        if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
        return;  // ENODEV: unmounted
      }
      handle(buf.data(), static_cast<std::size_t>(n));
    }
  }
};

HangingShare::HangingShare(std::string mount_point)
    : mount_point_(std::move(mount_point)), server_(std::make_unique<Server>()) {
  Server& s = *server_;
  s.device = ::open("/dev/fuse", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (s.device < 0) {
    why_ = std::string("/dev/fuse: ") + std::strerror(errno);
    return;
  }
  const std::string options = "fd=" + std::to_string(s.device) + ",rootmode=40000,user_id=" +
                              std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid()) +
                              ",default_permissions";
  if (::mount("kel-hanging-share", mount_point_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = std::string("mount: ") + std::strerror(errno);
    ::close(s.device);
    s.device = -1;
    return;
  }
  s.stop = ::eventfd(0, EFD_CLOEXEC);
  s.thread = spawn("hanging-share", [&s] { s.serve(); });
}

HangingShare::~HangingShare() {
  Server& s = *server_;
  if (s.device < 0) return;
  answer_reads();
  // Detached at once (a process may still hold a file of it); the serving thread then ends, and
  // closing the device ends the share for whatever still uses it.
  ::umount2(mount_point_.c_str(), MNT_DETACH);
  const std::uint64_t one = 1;
  if (::write(s.stop, &one, sizeof one) != sizeof one) std::abort();
  if (s.thread.join()) std::abort();
  ::close(s.stop);
  ::close(s.device);
}

bool HangingShare::mounted() const { return server_->device >= 0; }

const std::string& HangingShare::why() const { return why_; }

void HangingShare::put(const std::string& name, std::string bytes, std::int64_t mtime_secs,
                       std::optional<std::uint64_t> stored) {
  std::lock_guard<std::mutex> l(server_->mu);
  File& f = server_->files[name];
  if (f.node == 0) f.node = server_->next_node++;
  f.bytes = std::move(bytes);
  f.mtime = mtime_secs;
  f.stored = stored;
}

void HangingShare::hang_reads(std::uint64_t after_bytes) {
  std::lock_guard<std::mutex> l(server_->mu);
  server_->hanging = true;
  server_->answered_before_hanging = after_bytes;
}

void HangingShare::answer_reads() {
  std::lock_guard<std::mutex> l(server_->mu);
  server_->hanging = false;
  for (const HeldRead& r : server_->held) server_->answer_read(r);
  server_->held.clear();
  server_->held_changed.notify_all();
}

bool HangingShare::wait_for_held_reads(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(server_->mu);
  return server_->held_changed.wait_for(l, limit, [&] { return server_->held.size() >= count; });
}

}  // namespace morvane::common::testing
