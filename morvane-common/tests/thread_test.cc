/*
 * Runs threads from start to end and checks the name each side sees, the stack a thread gets, and
 * how an exception leaving its body comes back as the text from join(). What a thread body writes
 * to plain locals is read only after join(), which orders the two threads; the detached case has
 * nothing to join and polls an atomic instead. The tests that provoke a failure hold a LogCapture
 * while the thread runs.
 */
#include "morvane-common/thread.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "morvane-common/log.h"

namespace morvane::common {
namespace {

std::string os_thread_name() {
  // The zeros make the result an empty string if the call fails; a Linux thread name takes at most
  // 16 bytes with its terminator.
  char buf[64] = {};
  ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Thread, TruncateUtf8KeepsWholeCharacters) {
  struct Case {
    std::string_view name;
    std::string_view expected;
  };
  const Case cases[] = {
      {"merge_thread_", "merge_thread_"},
      {"thrd-morvane-index", "thrd-morvane-in"},
      {"thread-morvane-meta-file-watcher", "thread-morvane-"},
      {"docstore-compressor-thread", "docstore-compre"},
      {"123456789012345", "123456789012345"},
      // "ñ" is two bytes at offsets 14-15: cutting at 15 would split it.
      {"abcdefghijklmn\xc3\xb1o", "abcdefghijklmn"},
      // "€" is three bytes at offsets 13-15.
      {"abcdefghijklm\xe2\x82\xac", "abcdefghijklm"},
      // A four-byte character ending exactly at byte 15 is kept.
      {"abcdefghijk\xf0\x9f\x98\x80z", "abcdefghijk\xf0\x9f\x98\x80"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_utf8(c.name, kOsThreadNameMax), c.expected) << c.name;
  }
}

TEST(Thread, LogicalNameIsKeptWholeAndOsNameIsTruncated) {
  std::string logical, os;
  spawn("thread-morvane-meta-file-watcher", [&] {
    logical = std::string(current_thread_name());
    os = os_thread_name();
  }).join();
  EXPECT_EQ(logical, "thread-morvane-meta-file-watcher");
  EXPECT_EQ(os, "thread-morvane-");
}

TEST(Thread, MainThreadIsCalledMain) { EXPECT_EQ(current_thread_name(), "main"); }

TEST(Thread, FatalErrorEndsOnlyThatThreadAndIsLogged) {
  LogCapture capture;
  // The capture has to start before the thread does and be read after join(), since the thread
  // writes its line before it ends.
  testing::internal::CaptureStderr();
  JoinHandle h = spawn("thrd-morvane-index", [] { fatal("assertion failed: budget > 0"); });
  auto failure = h.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "thread 'thrd-morvane-index' ended by a fatal error: assertion failed: budget > 0\n");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, "assertion failed: budget > 0");
  EXPECT_TRUE(capture.contains(LogLevel::Error, "morvane::common::thread",
                               "'thrd-morvane-index' ended by a fatal error: "
                               "assertion failed: budget > 0"));

  // The process goes on and can start more threads.
  std::atomic<int> ran{0};
  spawn("after", [&] { ran = 1; }).join();
  EXPECT_EQ(ran.load(), 1);
}

TEST(Thread, OtherExceptionsAreCaughtToo) {
  LogCapture capture;
  auto failure = spawn("worker", [] { throw std::runtime_error("disk gone"); }).join();
  EXPECT_EQ(failure, std::optional<std::string>("disk gone"));
}

TEST(Thread, NormalEndHasNoFailure) {
  JoinHandle h = spawn("quiet", [] {});
  EXPECT_EQ(h.name(), "quiet");
  EXPECT_FALSE(h.join().has_value());
  // join() clears only the joinable flag; the handle keeps the shared state, so its queries still
  // work afterwards.
  EXPECT_TRUE(h.finished());
  EXPECT_FALSE(h.joinable());
}

std::size_t current_stack_size() {
  pthread_attr_t attr;
  ::pthread_getattr_np(::pthread_self(), &attr);
  std::size_t size = 0;
  ::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
  return size;
}

TEST(Thread, StackSizeOptionIsHonoured) {
  struct Case {
    std::size_t requested;
    std::size_t at_least;
  };
  // 8 MiB for the shell's context builder; a tiny request is raised to the system minimum. The
  // C library may hand out a larger cached stack, never a smaller one.
  const Case cases[] = {{8u << 20, 8u << 20}, {3u << 20, 3u << 20}, {1, static_cast<std::size_t>(PTHREAD_STACK_MIN)}};
  for (const Case& c : cases) {
    // Stays 0 if the body never ran, which then fails the size check below.
    std::size_t seen = 0;
    auto failure = spawn("stack", [&] { seen = current_stack_size(); },
                         SpawnOptions{c.requested}).join();
    EXPECT_FALSE(failure.has_value());
    EXPECT_GE(seen, c.at_least) << c.requested;
  }
}

TEST(Thread, DroppedHandleDetachesAndThreadRunsOn) {
  std::atomic<bool> done{false};
  { JoinHandle h = spawn("detached", [&] { done = true; }); }
  // Sleeps a millisecond at a time, up to 2000 times, and stops as soon as the flag is set.
  for (int i = 0; i < 2000 && !done.load(); ++i) ::usleep(1000);
  EXPECT_TRUE(done.load());
}

TEST(Thread, SpawnErrorMessageNamesTheOsError) {
  // EAGAIN is 11 on Linux, so the expected text is tied to that platform.
  EXPECT_EQ(SpawnError{EAGAIN}.message(), "Resource temporarily unavailable (os error 11)");
}

}  // namespace
}  // namespace morvane::common
