#include "yelto-extract/src/lib/helper_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morvane-common/fmt.h"
#include "morvane-common/log.h"
#include "morvane-common/posix_file.h"
#include "morvane-common/stalled_places.h"
#include "morvane-common/thread.h"
#include "yelto-extract/src/lib/partial_text.h"

extern char** environ;

namespace yelto::extract {

namespace hp = helper_protocol;
using morvane::common::format;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLog = "yelto_extract::helper_pool";

std::atomic<bool> g_silenced{false};

struct Slot {
  pid_t pid = -1;
  int fd = -1;  // our end of the helper's socket
};

// Waits until `fd` is ready for `events` or the deadline passes; false on time-out.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the read or write report the error
  }
}

// Reset: the peer ended with data of ours still unread (a helper that never took the request).
enum class IoResult { Done, Closed, Reset, TimedOut };

IoResult send_all(int fd, const char* data, std::size_t len, Clock::time_point deadline) {
  while (len > 0) {
    if (!wait_ready(fd, POLLOUT, deadline)) return IoResult::TimedOut;
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return IoResult::Closed;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return IoResult::Done;
}

// Sends a request header, with `file` (when not -1) passed along as a descriptor.
IoResult send_header(int fd, const unsigned char* header, std::size_t len, int file,
                     Clock::time_point deadline) {
  if (file < 0) return send_all(fd, reinterpret_cast<const char*>(header), len, deadline);
  for (;;) {
    if (!wait_ready(fd, POLLOUT, deadline)) return IoResult::TimedOut;
    iovec iov{const_cast<unsigned char*>(header), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &file, sizeof(int));
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return IoResult::Closed;
    }
    // The descriptor went with the first byte; the rest of the header follows plainly.
    return send_all(fd, reinterpret_cast<const char*>(header) + n, len - static_cast<std::size_t>(n),
                    deadline);
  }
}

IoResult recv_all(int fd, char* data, std::size_t len, Clock::time_point deadline) {
  while (len > 0) {
    if (!wait_ready(fd, POLLIN, deadline)) return IoResult::TimedOut;
    const ssize_t n = ::recv(fd, data, len, MSG_DONTWAIT);
    if (n == 0) return IoResult::Closed;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno == ECONNRESET ? IoResult::Reset : IoResult::Closed;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return IoResult::Done;
}

// Starts the helpers on one thread that lives as long as their pool. A helper's parent-death
// signal comes when the thread that started it ends, not only the program, and the pool's callers
// are threads that may come and go (an extraction thread, a command, a test): started from one of
// them, a helper would be killed with it and started again for the next file.
class Starter {
 public:
  Starter() : thread_(morvane::common::spawn("extract-helper-starter", [this] { loop(); })) {}
  ~Starter() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // The loop runs nothing that fails fatally but posix_spawn itself; a failure there is logged.
    if (auto failed = thread_.join()) KEL_LOG_ERROR(kLog, "the helpers' starter ended by a fatal error: {}", *failed);
  }
  Starter(const Starter&) = delete;
  Starter& operator=(const Starter&) = delete;

  // Runs `start` on the starter's thread and answers its result; one start at a time.
  int run(const std::function<int()>& start) {
    std::lock_guard<std::mutex> one(calls_);
    std::unique_lock<std::mutex> l(mu_);
    task_ = &start;
    done_ = false;
    cv_.notify_all();
    cv_.wait(l, [&] { return done_; });
    return result_;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stopping_ || task_ != nullptr; });
      if (task_ == nullptr) return;
      const std::function<int()>* task = task_;
      l.unlock();
      const int result = (*task)();
      l.lock();
      result_ = result;
      task_ = nullptr;
      done_ = true;
      cv_.notify_all();
    }
  }

  std::mutex calls_;  // held by the caller whose start is under way
  std::mutex mu_;     // guards everything below
  std::condition_variable cv_;
  const std::function<int()>* task_ = nullptr;
  bool done_ = false;
  bool stopping_ = false;
  int result_ = 0;
  morvane::common::JoinHandle thread_;
};

// Whether the child `pid` has ended and is reaped now (without waiting).
bool reaped(pid_t pid) {
  int status = 0;
  pid_t r = 0;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  return r == pid || (r < 0 && errno == ECHILD);
}

// Waits until the child `pid` has ended, and reaps it; false when `deadline` came first.
bool reap_by(pid_t pid, Clock::time_point deadline) {
  const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  while (!reaped(pid)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      if (watch >= 0) ::close(watch);
      return false;
    }
    if (watch >= 0) {
      // Readable once the process has ended.
      pollfd p{watch, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (watch >= 0) ::close(watch);
  return true;
}

// The number of a system call that reads a file's bytes into memory (x86-64, aarch64 numbers).
bool is_read_call([[maybe_unused]] long nr) {
#if defined(__x86_64__)
  return nr == 0 /*read*/ || nr == 17 /*pread64*/ || nr == 19 /*readv*/ || nr == 295 /*preadv*/ || nr == 327 /*preadv2*/;
#elif defined(__aarch64__)
  return nr == 63 /*read*/ || nr == 67 /*pread64*/ || nr == 65 /*readv*/ || nr == 69 /*preadv*/ || nr == 286 /*preadv2*/;
#else
  return false;
#endif
}

// The first line of a file of /proc; empty when it cannot be read.
std::string proc_line(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return {};
  std::string line(buf, static_cast<std::size_t>(n));
  if (const std::size_t eol = line.find('\n'); eol != std::string::npos) line.resize(eol);
  return line;
}

// Whether a thread of a helper waits in a read of a file, and where the read stopped when that can
// be told (0 otherwise).
struct ReadWait {
  bool waits = false;
  std::uint64_t at = 0;
};

// Where the descriptor `fd` of process `pid` stands (its "pos:" in /proc); 0 when it cannot be told.
std::uint64_t position_of(pid_t pid, long fd) {
  const std::string info = "/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd);
  const std::string line = proc_line(info);
  if (!line.starts_with("pos:")) return 0;
  return std::strtoull(line.c_str() + 4, nullptr, 10);
}

// Whether a thread of the helper `pid` waits in a read of a file: asleep in the kernel beyond
// interruption (state D: a page the kernel reads ahead, a request the share did not answer), or
// asleep in a read of a descriptor that names a file on disk (not the program's socket, nor the
// helper's copy in memory), or asleep outside any call (a fault on a mapped file). A reader busy with
// what the file holds is running, not asleep. Everything is read from /proc, which asks nothing of
// the share the file is on.
ReadWait read_wait_of(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(base.c_str());
  ReadWait found;
  if (tasks == nullptr) return found;
  while (!found.waits) {
    const dirent* e = ::readdir(tasks);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string task = base + "/" + e->d_name;
    // "tid (name) S ...": the state follows the name, which may hold anything but ends at the last ')'.
    const std::string stat = proc_line(task + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    const char state = stat[close + 2];
    if (state != 'D' && state != 'S') continue;
    // "nr arg1 ... arg6 sp pc" while in a call, "-1 sp pc" while asleep outside one, "running".
    const std::string call = proc_line(task + "/syscall");
    char* end = nullptr;
    const long nr = std::strtol(call.c_str(), &end, 10);
    const bool in_call = end != call.c_str();
    if (in_call && nr == -1) {
      found.waits = true;
      continue;
    }
    bool reads_file = false;
    long fd = -1;
    if (in_call && is_read_call(nr)) {
      fd = std::strtol(end, &end, 16);
      char target[256];
      const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      const std::string_view named(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      reads_file = named.starts_with("/") && !named.starts_with("/memfd:");
    }
    if (!reads_file && state != 'D') continue;
    found.waits = true;
    if (!reads_file) continue;
    // pread64 and preadv take the offset as their fourth argument (after the buffer and its size);
    // read and readv read at the descriptor's position.
    for (int skipped = 0; skipped < 2; ++skipped) std::strtoull(end, &end, 16);
    const std::uint64_t offset = std::strtoull(end, &end, 16);
#if defined(__x86_64__)
    const bool positioned = nr == 17 || nr == 295 || nr == 327;
#elif defined(__aarch64__)
    const bool positioned = nr == 67 || nr == 69 || nr == 286;
#else
    const bool positioned = false;
#endif
    found.at = positioned ? offset : position_of(pid, fd);
  }
  ::closedir(tasks);
  return found;
}

// The bytes the helper `pid` has read through read calls so far ("rchar" in /proc); a reader that
// waits in a read reads none.
std::uint64_t bytes_read_by(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/io").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* rchar = std::strstr(buf, "rchar:");
  return rchar == nullptr ? 0 : std::strtoull(rchar + 6, nullptr, 10);
}

// Waits until the killed helper `pid` has ended (the read the kernel kept it in returned: its share
// answered), and reaps it.
void reap_when_ended(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads the open file `fd` at `at`, past any copy of it the kernel keeps (its cached pages there are
// let go first): a read that the share answers only once it answers again. The descriptor is the
// caller's to close.
void read_past_cache(int fd, std::uint64_t at) {
  const off_t page = static_cast<off_t>(at & ~std::uint64_t{4095});
  ::posix_fadvise(fd, page, 1 << 20, POSIX_FADV_DONTNEED);
  char buf[4096];
  while (::pread(fd, buf, sizeof buf, page) < 0 && errno == EINTR) {
  }
}

// How long a killed helper is waited for before it is left to be reaped later.
constexpr std::chrono::milliseconds kKillGrace{200};

}  // namespace

void silence_helper_errors() { g_silenced.store(true); }
bool helper_errors_silenced() { return g_silenced.load(); }

std::string default_helper_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "yelto-extract-helper";
  std::string exe(buf, static_cast<std::size_t>(n));
  const std::size_t slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) +
         "yelto-extract-helper";
}

struct HelperPool::Impl {
  HelperOptions options;
  ExtractLimits limits;
  std::mutex mu;
  std::condition_variable freed;
  std::vector<Slot> slots;           // slot i is used by one caller at a time
  std::vector<std::size_t> idle;     // slots no caller holds (under mu)
  std::atomic<std::uint64_t> starts{0};
  std::once_flag starter_made;
  std::unique_ptr<Starter> starter;  // made on the first start
  std::vector<pid_t> unreaped;       // killed helpers that had not ended (under mu)

  std::size_t acquire() {
    std::unique_lock<std::mutex> lock(mu);
    freed.wait(lock, [&] { return !idle.empty(); });
    const std::size_t i = idle.back();
    idle.pop_back();
    return i;
  }

  void release(std::size_t i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      idle.push_back(i);
    }
    freed.notify_one();
  }

  // Ends the helper of a slot at once (it failed, hung or answered nonsense). A helper the kernel
  // holds in a read that does not return (a share that does not answer) ends only when the read
  // does: it is not waited for beyond a moment, but reaped later (reap_ended), or, when `left` is
  // given, handed there for its caller to reap. Whether it ended.
  bool kill_helper(Slot& slot, pid_t* left = nullptr) {
    bool ended = true;
    if (slot.pid > 0) {
      ::kill(slot.pid, SIGKILL);
      if (!reap_by(slot.pid, Clock::now() + kKillGrace)) {
        ended = false;
        KEL_LOG_WARN(kLog, "the helper {} did not end when killed (a read it waits for does not return); it is "
                           "reaped once it ends", slot.pid);
        if (left != nullptr) {
          *left = slot.pid;
        } else {
          std::lock_guard<std::mutex> lock(mu);
          unreaped.push_back(slot.pid);
        }
      }
    }
    if (slot.fd >= 0) ::close(slot.fd);
    slot = Slot{};
    return ended;
  }

  // Reaps the killed helpers that have ended since.
  void reap_ended() {
    std::lock_guard<std::mutex> lock(mu);
    std::erase_if(unreaped, reaped);
  }

  // Starts a helper in an empty slot; an error text when it cannot.
  std::optional<std::string> start(Slot& slot) {
    reap_ended();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return format("socketpair: {}", std::strerror(errno));
    }
    // The helper's end is moved above 3 so that placing it at 3 always makes a fresh descriptor
    // (without close-on-exec).
    const int child_fd = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
    ::close(sv[1]);
    if (child_fd < 0) {
      ::close(sv[0]);
      return format("fcntl: {}", std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_fd, 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (helper_errors_silenced()) {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<std::string> args = {options.path,
                                     "--serve",
                                     "3",
                                     "--parent",
                                     std::to_string(::getpid()),
                                     "--memory-limit",
                                     std::to_string(limits.helper_memory),
                                     "--text-limit",
                                     std::to_string(limits.document_text),
                                     "--zip-limit",
                                     std::to_string(limits.zip_inflate),
                                     "--copy-limit",
                                     std::to_string(limits.helper_copy)};
    if (options.test_hooks) args.push_back("--test-hooks");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A helper built with AddressSanitizer cannot limit its address space (the sanitizer reserves
    // terabytes of it); it is told to end itself past the same resident size instead.
    std::vector<std::string> env_store;
    std::string asan = "ASAN_OPTIONS=hard_rss_limit_mb=" +
                       std::to_string(std::max<std::uint64_t>(1, limits.helper_memory >> 20));
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
        asan = std::string(*e) + ":" + asan.substr(13);
      } else {
        env_store.emplace_back(*e);
      }
    }
    env_store.push_back(asan);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    std::call_once(starter_made, [&] { starter = std::make_unique<Starter>(); });
    const int rc = starter->run([&] {
      return ::posix_spawn(&pid, options.path.c_str(), &actions, nullptr, argv.data(), envp.data());
    });
    posix_spawn_file_actions_destroy(&actions);
    ::close(child_fd);
    if (rc != 0) {
      ::close(sv[0]);
      return format("no se pudo iniciar {}: {}", options.path, std::strerror(rc));
    }
    ++starts;
    slot.pid = pid;
    slot.fd = sv[0];
    // The helper says when it can take requests; one that ends or stays silent first is not used.
    char ready = 0;
    if (recv_all(slot.fd, &ready, 1, Clock::now() + options.start_limit) != IoResult::Done ||
        static_cast<unsigned char>(ready) != hp::kReady) {
      kill_helper(slot);
      return format("{} no arrancó", options.path);
    }
    return std::nullopt;
  }

  // The place of a file that stopped answering while a helper read it (helper_pool.h): the killed
  // helper is its one wait while the kernel keeps it in the read (it is reaped when the read
  // returns), and a read of the file where the helper stopped, past any cached copy, when the kill
  // ended it at once. Either lasts until the share answers. What no wait takes is reaped later.
  void place_stopped(morvane::common::PlaceClaim& claim, int file, std::uint64_t at, Slot& slot) {
    pid_t left = -1;
    kill_helper(slot, &left);
    if (left > 0) {
      if (!claim.stopped([left] { reap_when_ended(left); })) {
        std::lock_guard<std::mutex> lock(mu);
        unreaped.push_back(left);
      }
      return;
    }
    auto probe = std::make_shared<morvane::common::posix::Fd>(::fcntl(file, F_DUPFD_CLOEXEC, 3));
    if (probe->get() < 0) return;
    claim.stopped([probe, at] { read_past_cache(probe->get(), at); });
  }

  // One request and its answer. `sent` tells whether the helper took the request (a helper that
  // died before that, while idle, is no fault of this file). A helper killed from outside may
  // still be ending when the request is sent: the send then succeeds, and the answer's read finds
  // the connection reset, which the socket reports only when the helper ended with the request
  // unread (one that read it and then crashed gives a plain end instead).
  // `file` (when not -1, storing `stored` bytes) is sent as a descriptor in place of `bytes`; with
  // `call`, the helper's reads of it are judged as calls on its place (helper_pool.h).
  HelperOutcome exchange(Slot& slot, hp::Job job, std::string_view bytes, int file, std::uint64_t stored,
                         const morvane::common::PlaceCall* call, bool& sent) {
    sent = false;
    const auto limit = file_time_limit(limits, file >= 0 ? stored : bytes.size());
    // The file's turn on its place, from the request on: the helper is there and started, so its
    // first block comes as soon as the disk or the share gives it.
    const bool judged = file >= 0 && call != nullptr;
    std::optional<morvane::common::PlaceClaim> turn =
        judged ? morvane::common::PlaceClaim::take(*call) : std::optional<morvane::common::PlaceClaim>();
    if (judged && !turn) return HelperOutcome{HelperOutcome::Kind::Unavailable, "su sitio no responde", limit};
    morvane::common::PlaceClaim* const place = turn ? &*turn : nullptr;
    // Reading the file waits at most its place's patience for each block; without a place, the
    // file's time for all of it.
    const auto patience = place != nullptr ? place->patience() : limit;
    auto deadline = Clock::now() + limit;
    // Whether the helper's reader reads the file itself (the helper kept no copy of it).
    bool reader_reads_file = false;
    auto failed = [&](IoResult r) {
      // Looked at before the kill, which may end it at once (a share whose reads go through the
      // page cache lets a killed reader go) or not before the read returns (one that waits for its
      // own request keeps it).
      const bool in_read = r == IoResult::TimedOut && reader_reads_file && read_wait_of(slot.pid).waits;
      const bool ended = kill_helper(slot);
      if (r == IoResult::TimedOut && reader_reads_file && (in_read || !ended)) {
        // Killed in the middle of a read of the file that the kernel holds: its reader was waiting
        // for the disk or the share, not busy with what the file holds.
        return read_timed_out(limit);
      }
      return HelperOutcome{r == IoResult::TimedOut ? HelperOutcome::Kind::TimedOut
                                                   : HelperOutcome::Kind::Crashed,
                           {}, limit};
    };
    unsigned char header[hp::kHeaderSize];
    std::uint8_t code = static_cast<std::uint8_t>(job);
    if (file >= 0) {
      code |= hp::kFromFile;
      bytes = {};
    }
    hp::write_header(code, bytes.size(), header);
    IoResult r = send_header(slot.fd, header, sizeof header, file, deadline);
    if (r == IoResult::Done) r = send_all(slot.fd, bytes.data(), bytes.size(), deadline);
    if (r != IoResult::Done) return failed(r);
    sent = true;
    char* const response = reinterpret_cast<char*>(header);
    if (file >= 0) {
      // First the word that the file has been read (a read that failed is answered at once), after
      // the helper's word of each block it read.
      std::uint64_t at = 0;
      const auto next_block = [&] { return place != nullptr ? Clock::now() + patience : deadline; };
      for (;;) {
        r = recv_all(slot.fd, response, 1, next_block());
        if (r != IoResult::Done || static_cast<unsigned char>(response[0]) != hp::kProgress) break;
        r = recv_all(slot.fd, response + 1, hp::kProgressSize - 1, next_block());
        if (r != IoResult::Done) break;
        std::uint8_t said = 0;
        hp::read_header(header, said, at);
        if (place != nullptr) place->answered();
      }
      if (r == IoResult::Reset) sent = false;
      if (r == IoResult::TimedOut) {
        // The share the file is on does not answer: its place is known so, and nothing more of it is
        // asked until it answers.
        if (place != nullptr) {
          place_stopped(*place, file, at, slot);
          return read_timed_out(patience);
        }
        kill_helper(slot);
        return read_timed_out(limit);
      }
      if (r == IoResult::Closed) {
        // Ended (killed from outside, say) before it had read the file, so before any reader saw
        // what the file holds: that says nothing of the file, as a read that failed.
        kill_helper(slot);
        return HelperOutcome{HelperOutcome::Kind::ReadFailed, "el proceso auxiliar terminó mientras leía el fichero",
                             limit};
      }
      if (r != IoResult::Done) return failed(r);
      const auto first = static_cast<unsigned char>(response[0]);
      reader_reads_file = first == hp::kFileReadUncopied;
      const bool read = first == hp::kFileRead || reader_reads_file;
      // The file's time is its reader's, from here: a slow share's copy did not use it up.
      if (read) deadline = Clock::now() + limit;
      if (read && reader_reads_file && place != nullptr) {
        // A reader that reads the file itself is looked at once per patience: asleep in a read of
        // the file with no byte read since the last look, it waits for a share that stopped
        // answering, however long its file's time.
        std::uint64_t seen = bytes_read_by(slot.pid);
        while (!wait_ready(slot.fd, POLLIN, std::min(deadline, Clock::now() + patience)) && Clock::now() < deadline) {
          const ReadWait wait = read_wait_of(slot.pid);
          const std::uint64_t now_read = bytes_read_by(slot.pid);
          if (wait.waits && now_read == seen) {
            place_stopped(*place, file, wait.at, slot);
            return read_timed_out(patience);
          }
          seen = now_read;
        }
      }
      r = read ? recv_all(slot.fd, response, sizeof header, deadline)
               : recv_all(slot.fd, response + 1, sizeof header - 1, deadline);
    } else {
      r = recv_all(slot.fd, response, sizeof header, deadline);
      if (r == IoResult::Reset) sent = false;
    }
    if (r != IoResult::Done) return failed(r);
    std::uint8_t status = 0;
    std::uint64_t length = 0;
    hp::read_header(header, status, length);
    // The answer is outside input too: its length is checked before anything is allocated.
    if (length > limits.document_text + 4096 ||
        status > static_cast<std::uint8_t>(hp::Status::Partial)) {
      return failed(IoResult::Closed);
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    r = recv_all(slot.fd, text.data(), text.size(), deadline);
    if (r != IoResult::Done) return failed(r);
    if (status == static_cast<std::uint8_t>(hp::Status::Partial)) {
      auto read = read_in_part(std::move(text), limit);
      return read ? std::move(*read) : failed(IoResult::Closed);
    }
    const auto kind = status == static_cast<std::uint8_t>(hp::Status::Text)    ? HelperOutcome::Kind::Text
                      : status == static_cast<std::uint8_t>(hp::Status::Error) ? HelperOutcome::Kind::Error
                                                                                : HelperOutcome::Kind::ReadFailed;
    return HelperOutcome{kind, std::move(text), limit};
  }

  // The outcome of a text read in part; none when its payload is garbled. The text stays in the
  // payload's own buffer (up to the document text limit): a copy would hold it twice at once.
  static std::optional<HelperOutcome> read_in_part(std::string payload, std::chrono::milliseconds limit) {
    const auto split = hp::split_partial_payload(payload, kMaxPartialReason);
    if (!split) return std::nullopt;
    std::string why(split->why);
    payload.erase(0, static_cast<std::size_t>(split->text.data() - payload.data()));
    return HelperOutcome{HelperOutcome::Kind::Text, std::move(payload), limit, std::move(why)};
  }

  static HelperOutcome read_timed_out(std::chrono::milliseconds limit) {
    return HelperOutcome{HelperOutcome::Kind::ReadTimedOut,
                         format("la lectura del fichero no terminó en {} s", limit.count() / 1000), limit};
  }
};

HelperPool::HelperPool(HelperOptions options, ExtractLimits limits)
    : options_(std::move(options)), limits_(limits), impl_(std::make_unique<Impl>()) {
  if (options_.path.empty()) options_.path = default_helper_path();
  if (options_.count == 0) {
    options_.count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  }
  impl_->options = options_;
  impl_->limits = limits_;
  impl_->slots.resize(options_.count);
  for (std::size_t i = options_.count; i-- > 0;) impl_->idle.push_back(i);
}

HelperPool::~HelperPool() {
  // Closing our end is the helper's signal to end; one that does not end soon is killed.
  for (Slot& slot : impl_->slots) {
    if (slot.fd >= 0) ::close(slot.fd);
    slot.fd = -1;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  for (Slot& slot : impl_->slots) {
    if (slot.pid <= 0) continue;
    int status = 0;
    pid_t r = 0;
    while ((r = ::waitpid(slot.pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (r == 0) impl_->kill_helper(slot);
    slot = Slot{};
  }
  impl_->reap_ended();
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->unreaped.empty()) {
    KEL_LOG_WARN(kLog, "{} killed helpers have not ended yet (each waits for a read that does not return)",
                 impl_->unreaped.size());
  }
}

std::uint64_t HelperPool::starts() const { return impl_->starts.load(); }

HelperOutcome HelperPool::run(hp::Job job, std::string_view bytes) { return run_on(job, bytes, -1, 0, nullptr); }

HelperOutcome HelperPool::run_file(hp::Job job, int fd, std::optional<std::uint64_t> stored,
                                   const morvane::common::PlaceCall* place) {
  if (!stored) {
    struct stat st;
    stored = ::fstat(fd, &st) == 0 ? stored_bytes(st) : 0;
  }
  return run_on(job, {}, fd, *stored, place);
}

HelperOutcome HelperPool::run_on(hp::Job job, std::string_view bytes, int file, std::uint64_t stored,
                                 const morvane::common::PlaceCall* place) {
  const std::size_t i = impl_->acquire();
  Slot& slot = impl_->slots[i];
  HelperOutcome outcome{HelperOutcome::Kind::Unavailable, {}};
  // A helper that had ended while idle (killed from outside, say) is replaced and the request sent
  // again, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool fresh = slot.pid <= 0;
    if (fresh) {
      if (auto error = impl_->start(slot)) {
        outcome = HelperOutcome{HelperOutcome::Kind::Unavailable, std::move(*error)};
        break;
      }
    }
    bool sent = false;
    outcome = impl_->exchange(slot, job, bytes, file, stored, place, sent);
    if (sent || fresh || outcome.kind != HelperOutcome::Kind::Crashed) break;
  }
  impl_->release(i);
  return outcome;
}

}  // namespace yelto::extract
