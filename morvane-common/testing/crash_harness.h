// kel:facade
// Test tiers and the crash harness shared by the storage layers' crash tests.
//
// Tiers: every build runs the fast tier (seconds per test). KEL_LONG_TESTS=1 selects the long tier
// (thousands of crash cycles, long fault sweeps) in the same binaries. A randomised test prints its
// seed; KEL_TEST_SEED=<seed> replays it.
//
// The crash harness runs a writer in a child process that commits forever and reports each commit
// through a pipe: "begin n" before commit n starts, "done n" once it is durable. The parent lets the
// child acknowledge a random number of commits (at least one, so every run makes progress however
// loaded the machine is), waits a random fraction of the time the child took per commit, and kills
// it with SIGKILL: the kill lands anywhere, mid-commit included. One run in eight instead kills the
// child before its first acknowledgement, during its open (recovery, repair). The caller then
// reopens what the child left and compares it with its model of commit `acknowledged` (or of the
// one commit in flight, which may have landed; never anything later). A caller may aim the kill
// at a moment of its choosing instead (Options::kill_moment).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "morvane-common/result.h"

namespace morvane::common::testing {

// Whether KEL_LONG_TESTS selects the long tier.
bool long_tier();
// `fast` in the fast tier, `long_count` in the long one.
std::uint64_t tier_count(std::uint64_t fast, std::uint64_t long_count);
// KEL_TEST_SEED when set, else a random seed; printed with the test's name either way.
std::uint64_t test_seed(std::string_view test_name);

// The child's side of the pipe. Each report is one 8-byte record; a failed write ends the child.
class CommitReporter {
 public:
  explicit CommitReporter(int fd) : fd_(fd) {}
  void begin(std::uint64_t n);  // commit n starts
  void done(std::uint64_t n);   // commit n is durable
  // The pipe's descriptor, open across exec: a program the child starts reports on it itself.
  int fd() const { return fd_; }

 private:
  void send(std::uint64_t record);
  int fd_;
};

struct CrashOutcome {
  std::uint64_t acknowledged = 0;           // the last commit acknowledged, in this run or before
  std::optional<std::uint64_t> in_flight;   // begun and not acknowledged: may or may not be there
  std::uint64_t acknowledged_this_run = 0;  // how many commits this run's child acknowledged
  bool killed_before_first_ack = false;
};

class CrashHarness {
 public:
  struct Options {
    // The kill comes after 1 .. this many acknowledged commits of the run.
    std::uint64_t max_acks_before_kill = 3;
    // One run in this many kills before the first acknowledgement (0: never).
    std::uint64_t early_kill_one_in = 8;
    // A child that reports nothing for this long is stuck: the run fails.
    std::chrono::seconds stall_timeout{300};
    // When set, the kill after the acknowledgements waits instead until this returns true (asked
    // about every 50 us, for at most `moment_wait`; the kill comes then in any case), then a random
    // delay of up to `moment_jitter`: a caller that sees what the child is doing aims at a phase
    // too short for a random moment to find.
    std::function<bool()> kill_moment;
    std::chrono::milliseconds moment_wait{2000};
    std::chrono::microseconds moment_jitter{300};
  };

  explicit CrashHarness(std::uint64_t seed) : CrashHarness(seed, Options{}) {}
  CrashHarness(std::uint64_t seed, Options options) : rng_(seed), options_(options) {}

  // One run: forks a child running `writer` (which must never return), kills it as described
  // above and returns what it acknowledged. A child that ends by itself or stalls is an error
  // whose text says how it ended.
  Result<CrashOutcome, std::string> run(const std::function<void(CommitReporter&)>& writer);

  // The last commit acknowledged over every run so far.
  std::uint64_t acknowledged() const { return acknowledged_; }
  // Tells the harness what the caller found after a reopen: the commit in flight landed.
  void set_acknowledged(std::uint64_t n) { acknowledged_ = n; }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  Options options_;
  std::uint64_t acknowledged_ = 0;
  // How long the latest child took from its start to its first acknowledgement (its open).
  std::chrono::microseconds startup_{20000};
};

}  // namespace morvane::common::testing
