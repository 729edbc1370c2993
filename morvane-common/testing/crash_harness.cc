/*
 * Forks a child that reports commits through a pipe, kills it at a random or chosen moment, and
 * works out from the records which commit was last acknowledged and which was under way. The
 * reports travel as fixed-size integers: the reporter packs a commit number and a begun/done bit,
 * and the parent's reader gathers the bytes and unpacks them. Every draw for a kill comes from one
 * generator, and the acknowledged count and the measured start-up time carry over from run to run.
 * The environment sets the tier and the seed.
 */
#include "morvane-common/testing/crash_harness.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "morvane-common/fmt.h"

namespace morvane::common::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::uint64_t> env_u64(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::strtoull(v, nullptr, 10);
}

// The read end of the child's pipe: records as they come, with a deadline per record.
class Reports {
 public:
  explicit Reports(int fd) : fd_(fd) {}
  ~Reports() { ::close(fd_); }
  enum class Got { Record, End, Stalled };
  // The record's bytes gather in place, so `record` is whole only when Record is returned; a pipe
  // that closes part way through one gives End. The timeout starts afresh at each poll.
  Got next(std::uint64_t& record, std::chrono::milliseconds timeout) {
    std::size_t have = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&record);
    while (have < sizeof record) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return Got::Stalled;
      ssize_t n = ::read(fd_, bytes + have, sizeof record - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Got::End;
      have += static_cast<std::size_t>(n);
    }
    return Got::Record;
  }

 private:
  int fd_;
};

}  // namespace

bool long_tier() {
  const char* v = std::getenv("KEL_LONG_TESTS");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

std::uint64_t tier_count(std::uint64_t fast, std::uint64_t long_count) { return long_tier() ? long_count : fast; }

std::uint64_t test_seed(std::string_view test_name) {
  // random_device yields 32 bits a draw, so two are joined to fill the seed.
  std::uint64_t seed = env_u64("KEL_TEST_SEED").value_or((std::uint64_t{std::random_device{}()} << 32) |
                                                          std::random_device{}());
  std::printf("%.*s: seed %llu (KEL_TEST_SEED=%llu replays it)%s\n", static_cast<int>(test_name.size()),
              test_name.data(), static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed),
              long_tier() ? ", long tier" : "");
  std::fflush(stdout);
  return seed;
}

// The low bit tells the two kinds apart: begin 5 is sent as 10, done 5 as 11. The shift costs the
// top bit, so n must stay below 2^63.
void CommitReporter::begin(std::uint64_t n) { send(n << 1); }
void CommitReporter::done(std::uint64_t n) { send((n << 1) | 1); }

void CommitReporter::send(std::uint64_t record) {
  auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  std::size_t sent = 0;
  while (sent < sizeof record) {
    ssize_t n = ::write(fd_, bytes + sent, sizeof record - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(120);  // the parent is gone
    sent += static_cast<std::size_t>(n);
  }
}

Result<CrashOutcome, std::string> CrashHarness::run(const std::function<void(CommitReporter&)>& writer) {
  int fds[2];
  if (::pipe(fds) != 0) return err(format("pipe failed: errno {}", errno));
  std::fflush(nullptr);  // nothing buffered may be written twice
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return err(format("fork failed: errno {}", errno));
  }
  // The child works on its own copy of the parent's memory: what `writer` changes there never
  // reaches the parent, which learns of it through the pipe alone.
  if (pid == 0) {
    ::close(fds[0]);
    CommitReporter reporter(fds[1]);
    writer(reporter);
    ::_exit(121);  // a writer never returns
  }
  ::close(fds[1]);
  // The parent's write end had to be closed first: while it is open, the child's death would not
  // bring End.
  Reports reports(fds[0]);
  const auto started = Clock::now();
  const auto stall = std::chrono::duration_cast<std::chrono::milliseconds>(options_.stall_timeout);

  CrashOutcome out;
  // Starts from the earlier runs' count, so a child killed before reporting anything leaves it
  // unchanged.
  out.acknowledged = acknowledged_;
  // Records 10, 11, 12 give acknowledged 5 with 6 in flight.
  auto take = [&](std::uint64_t record) {
    if (record & 1) {
      out.acknowledged = record >> 1;
      out.in_flight.reset();
      ++out.acknowledged_this_run;
    } else {
      out.in_flight = record >> 1;
    }
  };
  // Records written before the kill stay in the pipe, so it is drained after the signal; a done
  // left unread would make a durable commit look unacknowledged. acknowledged_ moves on only when
  // the child died by SIGKILL.
  auto reap = [&](bool killed) -> Result<CrashOutcome, std::string> {
    if (killed) ::kill(pid, SIGKILL);
    std::uint64_t record;
    while (reports.next(record, stall) == Reports::Got::Record) take(record);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      if (WIFEXITED(status)) return err(format("the writer exited by itself with status {}", WEXITSTATUS(status)));
      return err(format("the writer ended by signal {}", WIFSIGNALED(status) ? WTERMSIG(status) : -1));
    }
    acknowledged_ = out.acknowledged;
    return out;
  };

  // Testing for 0 first avoids a division by zero.
  const bool early = options_.early_kill_one_in != 0 && rng_() % options_.early_kill_one_in == 0;
  if (early) {
    // Somewhere in the child's start (open, recovery), as long as the last one took.
    out.killed_before_first_ack = true;
    // Adding 1 includes the upper end and keeps the divisor above zero: at first 0 to 20000 us.
    std::this_thread::sleep_for(std::chrono::microseconds(rng_() % (startup_.count() + 1)));
    return reap(true);
  }

  const std::uint64_t target = 1 + rng_() % options_.max_acks_before_kill;
  std::optional<Clock::time_point> first_ack;
  while (out.acknowledged_this_run < target) {
    std::uint64_t record;
    switch (reports.next(record, stall)) {
      case Reports::Got::Record:
        take(record);
        if ((record & 1) && !first_ack) {
          first_ack = Clock::now();
          startup_ = std::chrono::duration_cast<std::chrono::microseconds>(*first_ack - started);
        }
        break;
      case Reports::Got::End:
        // The child closed the pipe unasked, so no signal is sent and its exit status supplies the
        // error.
        return reap(false);
      case Reports::Got::Stalled:
        ::kill(pid, SIGKILL);
        (void)reap(false);
        return err(format("the writer reported nothing for {} s", options_.stall_timeout.count()));
    }
  }
  if (options_.kill_moment) {
    const auto give_up = Clock::now() + options_.moment_wait;
    while (!options_.kill_moment() && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const auto jitter = static_cast<std::uint64_t>(options_.moment_jitter.count());
    std::this_thread::sleep_for(std::chrono::microseconds(rng_() % (jitter + 1)));
    return reap(true);
  }
  // A random moment within about one commit's time from now: between commits or inside one.
  Clock::duration per_commit = target > 1 ? (Clock::now() - *first_ack) / static_cast<int64_t>(target - 1)
                                          : (Clock::now() - started) / 4;
  // The first acknowledgement starts the clock, so three span two commits: 8 ms gives 4 ms each
  // and a window of 6 ms.
  auto window = std::chrono::duration_cast<std::chrono::microseconds>(per_commit * 3 / 2).count();
  std::this_thread::sleep_for(std::chrono::microseconds(rng_() % (static_cast<std::uint64_t>(window) + 1)));
  return reap(true);
}

}  // namespace morvane::common::testing
