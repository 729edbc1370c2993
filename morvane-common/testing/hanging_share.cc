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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "morvane-common/thread.h"

namespace morvane::common::testing {

namespace {

// An entry of the share: a folder or a file, known to the kernel by its node number.
struct Entry {
  std::uint64_t node = 0;
  bool folder = false;
  std::string bytes;
  std::int64_t mtime = 0;
  std::optional<std::uint64_t> stored;  // what the share says the file stores, when not its length
  int listing_error = 0;                // a folder whose listing fails: the errno it fails with
};

// The kinds of request the share can hold.
enum class Held { Read, Listing, Lookup };
constexpr std::size_t kHeldKinds = 3;

// A request the share holds: answered as it came once its kind is answered again.
struct HeldRequest {
  Held kind = Held::Read;
  std::string request;  // the whole request as the kernel sent it
  std::chrono::steady_clock::time_point since;
};

constexpr std::chrono::minutes kLongestHold{2};

// The folder holding `path` ("" for an entry at the top).
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

fuse_attr attr_of(const Entry& e) {
  fuse_attr a{};
  a.ino = e.node;
  a.blksize = 4096;
  a.atime = a.mtime = a.ctime = static_cast<std::uint64_t>(e.mtime);
  if (e.folder) {
    a.mode = S_IFDIR | 0755;
    a.nlink = 2;
  } else {
    a.mode = S_IFREG | 0644;
    a.nlink = 1;
    a.size = e.bytes.size();
    a.blocks = (e.stored.value_or(e.bytes.size()) + 511) / 512;
  }
  return a;
}

}  // namespace

struct HangingShare::Server {
  ReadMode mode = ReadMode::Synchronous;
  int device = -1;
  int stop = -1;  // an eventfd: the serving thread ends when it is written
  std::mutex mu;  // guards everything below, and the writes of answers to `device`
  std::condition_variable held_changed;
  std::map<std::string, Entry> entries;          // by path below the top ("" is the top)
  std::map<std::uint64_t, std::string> paths;    // node -> path
  std::uint64_t next_node = FUSE_ROOT_ID + 1;
  bool holding[kHeldKinds] = {false, false, false};
  std::uint64_t answered_before_hanging = 0;  // read bytes still to answer once reads hang
  std::vector<HeldRequest> held;
  JoinHandle thread;

  Server() {
    Entry top;
    top.node = FUSE_ROOT_ID;
    top.folder = true;
    entries.emplace("", top);
    paths.emplace(FUSE_ROOT_ID, "");
  }

  Entry* entry_of(std::uint64_t node) {
    const auto p = paths.find(node);
    if (p == paths.end()) return nullptr;
    const auto e = entries.find(p->second);
    return e == entries.end() ? nullptr : &e->second;
  }

  // The entry at `path`, made (with the folders above it) when missing.
  Entry& make(const std::string& path, bool folder) {
    if (const auto it = entries.find(path); it != entries.end()) return it->second;
    if (!path.empty()) make(parent_of(path), true);
    Entry e;
    e.node = next_node++;
    e.folder = folder;
    paths.emplace(e.node, path);
    return entries.emplace(path, e).first->second;
  }

  std::size_t held_count(Held kind) const {
    return static_cast<std::size_t>(
        std::count_if(held.begin(), held.end(), [&](const HeldRequest& r) { return r.kind == kind; }));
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
  std::size_t answer_read(std::uint64_t unique, std::uint64_t node, const fuse_read_in& in) {
    const Entry* f = entry_of(node);
    if (f == nullptr || f->folder) {
      answer(unique, -EIO);
      return 0;
    }
    const std::size_t from = std::min<std::size_t>(in.offset, f->bytes.size());
    const std::size_t n = std::min<std::size_t>(in.size, f->bytes.size() - from);
    answer(unique, 0, {iovec{const_cast<char*>(f->bytes.data() + from), n}});
    return n;
  }

  void answer_readdir(std::uint64_t unique, std::uint64_t node, const fuse_read_in& in) {
    const Entry* folder = entry_of(node);
    if (folder == nullptr || !folder->folder) return answer(unique, -ENOTDIR);
    if (folder->listing_error != 0) return answer(unique, -folder->listing_error);
    const std::string& path = paths.at(node);
    std::vector<std::pair<std::string, const Entry*>> list = {{".", folder}, {"..", folder}};
    for (const auto& [p, e] : entries) {
      if (!p.empty() && parent_of(p) == path) list.emplace_back(name_of(p), &e);
    }
    std::string out;
    for (std::size_t i = in.offset; i < list.size(); ++i) {
      const std::string& name = list[i].first;
      const std::size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
      if (out.size() + size > in.size) break;
      std::string record(size, '\0');
      fuse_dirent d{};
      d.ino = list[i].second->node;
      d.off = i + 1;
      d.namelen = static_cast<std::uint32_t>(name.size());
      d.type = list[i].second->folder ? DT_DIR : DT_REG;
      std::memcpy(record.data(), &d, FUSE_NAME_OFFSET);
      std::memcpy(record.data() + FUSE_NAME_OFFSET, name.data(), name.size());
      out += record;
    }
    answer(unique, 0, {iovec{out.data(), out.size()}});
  }

  // The kind a request is held as, when it is one the share can hold.
  static std::optional<Held> held_kind(std::uint32_t opcode) {
    switch (opcode) {
      case FUSE_READ: return Held::Read;
      case FUSE_READDIR: return Held::Listing;
      case FUSE_LOOKUP:
      case FUSE_GETATTR:
      case FUSE_OPEN:
      case FUSE_OPENDIR: return Held::Lookup;
      default: return std::nullopt;
    }
  }

  // Answers one request, or holds it while its kind is held (mu held).
  void handle(const char* request, std::size_t length) {
    if (length < sizeof(fuse_in_header)) return;
    fuse_in_header h;
    std::memcpy(&h, request, sizeof h);
    const char* arg = request + sizeof h;
    const std::size_t arg_length = length - sizeof h;
    if (const auto kind = held_kind(h.opcode); kind && holding[static_cast<std::size_t>(*kind)]) {
      // Reads may be let through for a while after the share went away.
      if (!(*kind == Held::Read && answered_before_hanging > 0)) {
        held.push_back(HeldRequest{*kind, std::string(request, length), std::chrono::steady_clock::now()});
        held_changed.notify_all();
        return;
      }
    }
    switch (h.opcode) {
      case FUSE_INIT: {
        fuse_init_in in{};
        std::memcpy(&in, arg, std::min(arg_length, sizeof in));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = in.max_readahead;
        // Synchronous: a reader waits for its own read request. Asynchronous: the kernel reads ahead
        // through the page cache, and a reader waits for the page.
        out.flags = mode == ReadMode::Asynchronous ? (in.flags & FUSE_ASYNC_READ) : 0;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.max_write = 128 * 1024;
        out.time_gran = 1;
        return answer_with(h.unique, out);
      }
      case FUSE_LOOKUP: {
        const std::string name(arg, ::strnlen(arg, arg_length));
        const auto parent = paths.find(h.nodeid);
        if (parent == paths.end()) return answer(h.unique, -ENOENT);
        const auto it = entries.find(parent->second.empty() ? name : parent->second + "/" + name);
        if (it == entries.end()) return answer(h.unique, -ENOENT);
        fuse_entry_out out{};
        out.nodeid = it->second.node;
        out.attr = attr_of(it->second);
        // Nothing is cached: every look-up comes here, so that an entry put anew is seen at once.
        return answer_with(h.unique, out);
      }
      case FUSE_GETATTR: {
        const Entry* e = entry_of(h.nodeid);
        if (e == nullptr) return answer(h.unique, -ENOENT);
        fuse_attr_out out{};
        out.attr = attr_of(*e);
        return answer_with(h.unique, out);
      }
      case FUSE_MKDIR: {
        // A folder made through the share, as a user makes one on a network share: the kernel
        // tells the folder above of it (a change notifier watching it sees it come).
        if (arg_length < sizeof(fuse_mkdir_in)) return answer(h.unique, -EINVAL);
        const char* at = arg + sizeof(fuse_mkdir_in);
        const std::string name(at, ::strnlen(at, arg_length - sizeof(fuse_mkdir_in)));
        const auto parent = paths.find(h.nodeid);
        if (parent == paths.end() || name.empty()) return answer(h.unique, -ENOENT);
        const std::string path = parent->second.empty() ? name : parent->second + "/" + name;
        if (entries.count(path) != 0) return answer(h.unique, -EEXIST);
        fuse_entry_out out{};
        const Entry& made = make(path, true);
        out.nodeid = made.node;
        out.attr = attr_of(made);
        return answer_with(h.unique, out);
      }
      case FUSE_OPEN:
      case FUSE_OPENDIR: {
        if (entry_of(h.nodeid) == nullptr) return answer(h.unique, -ENOENT);
        // No kept cache: each open reads the file from the share again.
        fuse_open_out out{};
        return answer_with(h.unique, out);
      }
      case FUSE_READ: {
        fuse_read_in in{};
        std::memcpy(&in, arg, std::min(arg_length, sizeof in));
        const std::size_t n = answer_read(h.unique, h.nodeid, in);
        if (holding[static_cast<std::size_t>(Held::Read)]) {
          answered_before_hanging -= std::min<std::uint64_t>(n, answered_before_hanging);
        }
        return;
      }
      case FUSE_READDIR: {
        fuse_read_in in{};
        std::memcpy(&in, arg, std::min(arg_length, sizeof in));
        return answer_readdir(h.unique, h.nodeid, in);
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

  // Stops holding `kind` and answers what was held of it (mu held).
  void release(Held kind) {
    holding[static_cast<std::size_t>(kind)] = false;
    if (kind == Held::Read) answered_before_hanging = 0;
    std::vector<HeldRequest> now;
    std::erase_if(held, [&](HeldRequest& r) {
      if (r.kind != kind) return false;
      now.push_back(std::move(r));
      return true;
    });
    for (const HeldRequest& r : now) handle(r.request.data(), r.request.size());
    held_changed.notify_all();
  }

  // Answers the requests held longer than kLongestHold.
  void answer_overdue() {
    std::lock_guard<std::mutex> l(mu);
    const auto now = std::chrono::steady_clock::now();
    std::vector<HeldRequest> overdue;
    std::erase_if(held, [&](HeldRequest& r) {
      if (now - r.since < kLongestHold) return false;
      overdue.push_back(std::move(r));
      return true;
    });
    if (overdue.empty()) return;
    // Answered as if nothing were held, whatever is held now.
    bool was[kHeldKinds];
    std::copy(std::begin(holding), std::end(holding), was);
    std::fill(std::begin(holding), std::end(holding), false);
    for (const HeldRequest& r : overdue) {
      std::fprintf(stderr, "hanging share: a request held for %lld s is answered\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - r.since).count()));
      handle(r.request.data(), r.request.size());
    }
    std::copy(std::begin(was), std::end(was), holding);
    held_changed.notify_all();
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
      std::lock_guard<std::mutex> l(mu);
      handle(buf.data(), static_cast<std::size_t>(n));
    }
  }

  bool wait_for(Held kind, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu);
    return held_changed.wait_for(l, limit, [&] { return held_count(kind) >= count; });
  }
};

HangingShare::HangingShare(std::string mount_point, ReadMode mode)
    : mount_point_(std::move(mount_point)), mode_(mode), server_(std::make_unique<Server>()) {
  Server& s = *server_;
  s.mode = mode;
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
  answer_all();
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
  Entry& f = server_->make(name, false);
  f.bytes = std::move(bytes);
  f.mtime = mtime_secs;
  f.stored = stored;
}

void HangingShare::make_folder(const std::string& name) {
  std::lock_guard<std::mutex> l(server_->mu);
  server_->make(name, true);
}

void HangingShare::remove(const std::string& name) {
  std::lock_guard<std::mutex> l(server_->mu);
  Server& s = *server_;
  std::erase_if(s.entries, [&](const auto& item) {
    const std::string& path = item.first;
    const bool gone = !name.empty() && (path == name || path.starts_with(name + "/"));
    if (gone) s.paths.erase(item.second.node);
    return gone;
  });
}

void HangingShare::hang_reads(std::uint64_t after_bytes) {
  std::lock_guard<std::mutex> l(server_->mu);
  server_->holding[static_cast<std::size_t>(Held::Read)] = true;
  server_->answered_before_hanging = after_bytes;
}

void HangingShare::answer_reads() {
  std::lock_guard<std::mutex> l(server_->mu);
  server_->release(Held::Read);
}

bool HangingShare::wait_for_held_reads(std::size_t count, std::chrono::milliseconds limit) {
  return server_->wait_for(Held::Read, count, limit);
}

void HangingShare::hang_listings() {
  std::lock_guard<std::mutex> l(server_->mu);
  server_->holding[static_cast<std::size_t>(Held::Listing)] = true;
}

void HangingShare::answer_listings() {
  std::lock_guard<std::mutex> l(server_->mu);
  server_->release(Held::Listing);
}

bool HangingShare::wait_for_held_listings(std::size_t count, std::chrono::milliseconds limit) {
  return server_->wait_for(Held::Listing, count, limit);
}

void HangingShare::hang_lookups() {
  std::lock_guard<std::mutex> l(server_->mu);
  server_->holding[static_cast<std::size_t>(Held::Lookup)] = true;
}

void HangingShare::answer_lookups() {
  std::lock_guard<std::mutex> l(server_->mu);
  server_->release(Held::Lookup);
}

bool HangingShare::wait_for_held_lookups(std::size_t count, std::chrono::milliseconds limit) {
  return server_->wait_for(Held::Lookup, count, limit);
}

void HangingShare::fail_listing(const std::string& name, int error) {
  std::lock_guard<std::mutex> l(server_->mu);
  server_->make(name, true).listing_error = error;
}

void HangingShare::answer_all() {
  std::lock_guard<std::mutex> l(server_->mu);
  for (const Held kind : {Held::Lookup, Held::Listing, Held::Read}) server_->release(kind);
}

}  // namespace morvane::common::testing
