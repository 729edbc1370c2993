#include "yelto-app/src/main/platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "morvane-common/log.h"
#include "morvane-common/thread.h"

extern char** environ;

namespace yelto::platform {

namespace mc = morvane::common;

namespace {

constexpr const char* kLog = "yelto_app::platform::process";

// The exit status of a child reaped with wait status `st`.
ExitStatus exit_status_of(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

class FdPipe final : public InputPipe {
 public:
  explicit FdPipe(int fd) : fd_(fd) {}
  ~FdPipe() override { ::close(fd_); }
  mc::Result<std::size_t, mc::IoErrorPtr> read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return mc::err(mc::last_os_error());
    }
  }

 private:
  int fd_;
};

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, int out, int errfd, bool group) : pid_(pid), out_(out), err_(errfd), group_(group) {}
  ~PosixChild() override {
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    if (!reaped()) {
      // Never leave a zombie behind: a child nobody waited for is killed and reaped.
      kill();
      wait();
    }
  }
  std::unique_ptr<InputPipe> take_stdout() override { return take(out_); }
  std::unique_ptr<InputPipe> take_stderr() override { return take(err_); }
  ExitStatus wait() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (status_) return *status_;
    }
    // Wait for the end without reaping, so that kill() from another thread meanwhile still
    // signals this child (a zombie ignores it) and never a process that reused its id.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> l(mu_);
    if (status_) return *status_;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    const ExitStatus s = r == pid_ ? exit_status_of(st) : ExitStatus{};
    status_ = s;
    return s;
  }
  void kill() override {
    std::lock_guard<std::mutex> l(mu_);
    if (status_) return;
    if (group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

 private:
  bool reaped() {
    std::lock_guard<std::mutex> l(mu_);
    return status_.has_value();
  }
  static std::unique_ptr<InputPipe> take(int& fd) {
    if (fd < 0) return nullptr;
    auto p = std::make_unique<FdPipe>(fd);
    fd = -1;
    return p;
  }
  pid_t pid_;
  int out_;
  int err_;
  bool group_;
  std::mutex mu_;  // guards status_: reaping and signalling never overlap
  std::optional<ExitStatus> status_;
};

struct Attrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  Attrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~Attrs() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
};

// The program argv[0] names: as it is when it holds a "/", else the first executable file of that
// name in a folder of PATH (or of "/bin:/usr/bin" without one), as posix_spawnp looks it up.
mc::Result<std::string, mc::IoErrorPtr> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = ::getenv("PATH");
  const std::string path = env != nullptr ? env : "/bin:/usr/bin";
  int last_error = ENOENT;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_error = EACCES;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return mc::err(mc::io_error_from_errno(last_error));
}

// Places `fd` at `target` in a child being set up, or /dev/null there (fd -1), or leaves the
// program's own (fd -2). Only async-signal-safe calls: the child of a threaded program.
bool place(int fd, int target, int null_flags) {
  if (fd == -2) return true;
  if (fd >= 0) return ::dup2(fd, target) == target;
  const int null_fd = ::open("/dev/null", null_flags | O_CLOEXEC);
  if (null_fd < 0) return false;
  const bool placed = ::dup2(null_fd, target) == target;
  ::close(null_fd);
  return placed;
}

// Starts a child that is killed when the thread that started it ends, and with it the program:
// the child asks for the parent-death signal before it runs the program, and gives up when its
// parent ended before it could ask. So a child the program waits for (a PowerShell run, say) never
// runs on after the program, however the program ends. Between fork and exec the child makes only
// async-signal-safe calls; an exec failure comes back through a close-on-exec pipe.
mc::Result<pid_t, mc::IoErrorPtr> spawn_bound_child(const std::string& program, std::vector<char*>& args,
                                                    int out_fd, int err_fd, bool new_group) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return mc::err(mc::last_os_error());
  const pid_t parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  // No signal handler of the program may run in the child before exec.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int error = 0;
    int report_fd = report[1];
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (new_group && ::setpgid(0, 0) != 0) error = errno;
    for (int sig = 1; sig < NSIG && error == 0; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    if (error == 0 && !(place(-1, 0, O_RDONLY) && place(out_fd, 1, O_WRONLY) && place(err_fd, 2, O_WRONLY))) {
      error = errno;
    }
    // The report pipe at 3 (close-on-exec), every other descriptor past 2 closed.
    if (error == 0 && report_fd != 3) {
      if (::dup3(report_fd, 3, O_CLOEXEC) == 3) {
        report_fd = 3;
      } else {
        error = errno;
      }
    }
    if (error == 0) {
      ::syscall(SYS_close_range, 4u, ~0u, 0u);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(program.c_str(), args.data(), environ);
      error = errno;
    }
    while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int fork_error = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return mc::err(mc::io_error_from_errno(fork_error));
  }
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return mc::err(mc::io_error_from_errno(child_error != 0 ? child_error : ECHILD));
  }
  return pid;
}

// Starts argv with the given descriptors for standard output and error (-1: /dev/null, -2: keep
// the program's own). A detached child (`new_session`) runs on by itself; any other is bound to
// the program (spawn_bound_child).
mc::Result<pid_t, mc::IoErrorPtr> spawn_child(const std::vector<std::string>& argv, int out_fd,
                                              int err_fd, bool new_session, bool new_group = false) {
  if (argv.empty() || argv[0].empty())
    return mc::err(mc::make_io_error(mc::IoErrorKind::InvalidInput, "no program to start"));
  std::vector<char*> args;
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos)
      return mc::err(mc::make_io_error(mc::IoErrorKind::InvalidInput, "argument holds a NUL byte"));
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  if (!new_session) {
    const std::string program = KEL_TRY(find_program(argv[0]));
    return spawn_bound_child(program, args, out_fd, err_fd, new_group);
  }

  Attrs a;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&a.attr, &empty);
  posix_spawnattr_setsigdefault(&a.attr, &all);
  posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&a.actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&a.actions, out_fd, 1);
  } else if (out_fd == -1) {
    posix_spawn_file_actions_addopen(&a.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&a.actions, err_fd, 2);
  } else if (err_fd == -1) {
    posix_spawn_file_actions_addopen(&a.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &a.actions, &a.attr, args.data(), environ);
  if (rc != 0) return mc::err(mc::io_error_from_errno(rc));
  return pid;
}

// Waits for detached children: one thread polls a pidfd per child (plus an eventfd that announces
// new ones) and reaps each child as it ends. Without pidfd support each child gets a small
// waiting thread of its own.
class Reaper {
 public:
  static Reaper& get() {
    static Reaper* r = new Reaper();  // lives as long as the process; its thread never ends
    return *r;
  }

  void adopt(pid_t pid) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::lock_guard<std::mutex> l(mu_);
    ++running_;
    if (pidfd < 0 || wake_ < 0) {
      if (pidfd >= 0) ::close(pidfd);
      auto h = mc::try_spawn("yelto-reap", [this, pid] {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        done();
      }, {64 * 1024});
      if (!h.ok()) KEL_LOG_WARN(kLog, "cannot wait for child {}: {}", pid, h.error());
      return;
    }
    pending_[pidfd] = pid;
    if (!started_) {
      started_ = true;
      auto h = mc::try_spawn("yelto-reaper", [this] { loop(); }, {256 * 1024});
      if (!h.ok()) started_ = false;
    }
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  std::size_t running() {
    std::lock_guard<std::mutex> l(mu_);
    return running_;
  }

 private:
  Reaper() { wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

  void done() {
    std::lock_guard<std::mutex> l(mu_);
    --running_;
  }

  void loop() {
    for (;;) {
      std::vector<pollfd> fds;
      {
        std::lock_guard<std::mutex> l(mu_);
        fds.push_back({wake_, POLLIN, 0});
        for (auto& [fd, pid] : pending_) fds.push_back({fd, POLLIN, 0});
      }
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        pid_t pid;
        {
          std::lock_guard<std::mutex> l(mu_);
          pid = pending_[fds[i].fd];
          pending_.erase(fds[i].fd);
        }
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        ::close(fds[i].fd);
        done();
      }
    }
  }

  std::mutex mu_;
  int wake_ = -1;
  bool started_ = false;
  std::size_t running_ = 0;
  std::unordered_map<int, pid_t> pending_;  // pidfd -> child
};

}  // namespace

mc::Result<std::unique_ptr<ChildProcess>, mc::IoErrorPtr> PosixProcessLauncher::start(
    const std::vector<std::string>& argv, const ChildOptions& options) {
  int out[2] = {-1, -1}, errp[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out[0], out[1], errp[0], errp[1]})
      if (fd >= 0) ::close(fd);
  };
  if (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) return mc::err(mc::last_os_error());
  if (options.pipe_stderr && ::pipe2(errp, O_CLOEXEC) != 0) {
    auto e = mc::last_os_error();
    close_all();
    return mc::err(e);
  }
  auto pid = spawn_child(argv, options.pipe_stdout ? out[1] : -1,
                         options.pipe_stderr ? errp[1] : -2, false, options.own_process_group);
  if (out[1] >= 0) ::close(out[1]);
  if (errp[1] >= 0) ::close(errp[1]);
  out[1] = errp[1] = -1;
  if (!pid.ok()) {
    close_all();
    return mc::err(pid.error());
  }
  return std::unique_ptr<ChildProcess>(
      std::make_unique<PosixChild>(*pid, out[0], errp[0], options.own_process_group));
}

mc::Status<mc::IoErrorPtr> PosixProcessLauncher::start_detached(const std::vector<std::string>& argv) {
  auto pid = spawn_child(argv, -1, -2, true);
  if (!pid.ok()) return mc::err(pid.error());
  Reaper::get().adopt(*pid);
  return mc::ok_unit;
}

namespace {

// Reaps `pid` when it ends within `window`; waits on its pidfd, or (without pidfd support) looks
// every few milliseconds.
std::optional<ExitStatus> reap_within(pid_t pid, std::chrono::milliseconds window) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + window;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::optional<ExitStatus> status;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      status = exit_status_of(st);
      break;
    }
    if (r < 0 && errno != EINTR) break;  // not ours to wait for
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    } else {
      ::usleep(static_cast<useconds_t>(std::min<std::int64_t>(left.count(), 10) * 1000));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return status;
}

}  // namespace

mc::Result<std::optional<ExitStatus>, mc::IoErrorPtr> PosixProcessLauncher::start_and_watch(
    const std::vector<std::string>& argv, std::chrono::milliseconds window) {
  auto pid = spawn_child(argv, -1, -2, true);
  if (!pid.ok()) return mc::err(pid.error());
  if (std::optional<ExitStatus> status = reap_within(*pid, window)) return status;
  Reaper::get().adopt(*pid);
  return std::optional<ExitStatus>();
}

std::string read_pipe_to_end(std::unique_ptr<InputPipe> pipe) {
  std::string out;
  if (!pipe) return out;
  char buf[16384];
  for (;;) {
    auto n = pipe->read(buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::size_t detached_children_running() { return Reaper::get().running(); }

}  // namespace yelto::platform
