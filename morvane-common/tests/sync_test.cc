#include "morvane-common/sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane-common/thread.h"

namespace morvane::common {
namespace {

TEST(Mutex, FatalErrorOnAnotherThreadPoisonsTheLockItHeld) {
  Mutex<std::vector<int>> m;
  JoinHandle h = spawn("poisoner", [&] {
    auto g = m.lock();
    g->push_back(1);
    fatal("half-way through an update");
  });
  auto failure = h.join();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, "half-way through an update");

  EXPECT_TRUE(m.is_poisoned());
  auto g = m.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(g->size(), 1u);  // the data stays reachable for whoever wants to recover it
}

TEST(Mutex, PoisoningIsStickyUntilCleared) {
  Mutex<int> m(0);
  try {
    auto g = m.lock();
    *g = 7;
    fatal("boom");
  } catch (const FatalError&) {
  }
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(m.lock().poisoned());
  m.clear_poison();
  EXPECT_FALSE(m.lock().poisoned());
  EXPECT_EQ(*m.lock(), 7);
}

TEST(Mutex, ExceptionCaughtWhileStillHoldingDoesNotPoison) {
  Mutex<int> m(0);
  {
    auto g = m.lock();
    try {
      fatal("handled inside the critical section");
    } catch (const FatalError&) {
    }
    *g = 1;
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(Mutex, LockTakenDuringUnwindingAndReleasedNormallyDoesNotPoison) {
  // A destructor that runs during unwinding and takes a lock around a complete update: the count
  // of exceptions in flight is the same at acquisition and release, so nothing is poisoned.
  Mutex<int> m(0);
  struct Flusher {
    Mutex<int>& m;
    ~Flusher() { *m.lock() += 1; }
  };
  try {
    Flusher f{m};
    fatal("unwinding");
  } catch (const FatalError&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(*m.lock(), 1);
}

TEST(Mutex, TryLockFailsWhileHeldAndGuardMovesOwnership) {
  Mutex<std::string> m("a");
  auto g = m.lock();
  EXPECT_FALSE(m.try_lock().has_value());
  auto moved = std::move(g);
  *moved += "b";
  {
    auto sink = std::move(moved);
  }
  auto again = m.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, "ab");
  EXPECT_FALSE(again->poisoned());
}

struct Account {
  PoisonMutex mu;
  int balance GUARDED_BY(mu) = 0;
  int moves GUARDED_BY(mu) = 0;

  void deposit(int amount, bool fail_midway) EXCLUDES(mu) {
    PoisonLock l(mu);
    balance += amount;
    if (fail_midway) fatal("failed before counting the move");
    ++moves;
  }
};

TEST(PoisonMutex, UnwindingHolderPoisonsAndLaterHoldersSeeIt) {
  Account a;
  a.deposit(5, false);
  {
    PoisonLock l(a.mu);
    EXPECT_FALSE(l.poisoned());
  }
  EXPECT_THROW(a.deposit(3, true), FatalError);
  EXPECT_TRUE(a.mu.is_poisoned());
  PoisonLock l(a.mu);
  EXPECT_TRUE(l.poisoned());
  EXPECT_EQ(a.balance, 8);
  EXPECT_EQ(a.moves, 1);
}

// Whether try_lock succeeds on a free lock and fails on a held one (outside the checker: it
// cannot follow the test macros).
void check_try_lock(PoisonMutex& mu) NO_THREAD_SAFETY_ANALYSIS {
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
}

TEST(PoisonMutex, TryLockAndClear) {
  PoisonMutex mu;
  check_try_lock(mu);
  try {
    PoisonLock l(mu);
    fatal("x");
  } catch (const FatalError&) {
  }
  EXPECT_TRUE(mu.is_poisoned());
  mu.clear_poison();
  EXPECT_FALSE(mu.is_poisoned());
}

}  // namespace
}  // namespace morvane::common
