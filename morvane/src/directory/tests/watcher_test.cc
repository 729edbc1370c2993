#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "morvane-common/log.h"
#include "morvane/src/directory/file_watcher.h"
#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/directory/tests/test_util.h"
#include "morvane/src/directory/watch_event_router.h"

namespace morvane::directory {
namespace {

using namespace std::chrono_literals;

TEST(MetaFileChecksum, IgnoresLineTerminators) {
  const auto base = meta_file_checksum("{\n  \"a\": 1\n}\n");
  ASSERT_TRUE(base);
  EXPECT_EQ(meta_file_checksum("{\r\n  \"a\": 1\r\n}\r\n"), base);
  EXPECT_EQ(meta_file_checksum("{  \"a\": 1}"), base) << "joined lines give the same checksum";
  EXPECT_EQ(meta_file_checksum("{\n  \"a\": 1\n}"), base);
  EXPECT_NE(meta_file_checksum("{\n  \"a\": 2\n}\n"), base);
  EXPECT_FALSE(meta_file_checksum("ok\n\xFF\n"));
}

TEST(WatchCallbackList, BroadcastCallsLiveCallbacksInOrder) {
  WatchCallbackList list;
  EXPECT_EQ(list.broadcast().get(), std::nullopt) << "no callbacks: complete at once";
  std::vector<int> calls;
  std::mutex mu;
  auto h1 = list.subscribe([&] { std::lock_guard l(mu); calls.push_back(1); });
  auto h2 = std::make_unique<WatchHandle>(list.subscribe([&] { std::lock_guard l(mu); calls.push_back(2); }));
  auto h3 = list.subscribe([&] { std::lock_guard l(mu); calls.push_back(3); });
  EXPECT_EQ(list.broadcast().get(), std::nullopt);
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
  h2.reset();
  EXPECT_EQ(list.entry_count(), 3u);
  calls.clear();
  EXPECT_EQ(list.broadcast().get(), std::nullopt);
  EXPECT_EQ(list.entry_count(), 2u) << "the dead entry was pruned";
  EXPECT_EQ(calls.size(), 2u);
}

TEST(WatchCallbackList, AFailingCallbackStopsTheBroadcast) {
  WatchCallbackList list;
  std::atomic<int> first{0}, third{0};
  auto h1 = list.subscribe([&] { ++first; });
  auto h2 = list.subscribe([] { common::fatal("callback failed"); });
  auto h3 = list.subscribe([&] { ++third; });
  common::LogCapture quiet;
  EXPECT_EQ(list.broadcast().get(), std::optional<std::string>("One of the callback panicked."));
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(third.load(), 0);
}

TEST(WatchCallbackList, ACallbackMayEndItsOwnRegistration) {
  WatchCallbackList list;
  std::atomic<int> calls{0};
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = held;
  std::optional<WatchHandle> handle;
  handle = list.subscribe([&, held = std::move(held)] {
    ++calls;
    handle.reset();  // does not wait for this very call
  });
  EXPECT_EQ(list.broadcast().get(), std::nullopt);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(watched.expired()) << "the callback is released once its call returned";
  EXPECT_EQ(list.broadcast().get(), std::nullopt);
  EXPECT_EQ(calls.load(), 1);
}

TEST(FileWatcher, CallsOnceAtStartThenOnlyOnChange) {
  testing::TempDir tmp;
  const std::string meta = tmp.file("meta.json");
  { std::ofstream(meta) << "{\n  \"opstamp\": 1\n}\n"; }
  auto dir = *MmapDirectory::open(tmp.path());
  std::atomic<int> calls{0};
  auto handle = dir.watch([&] { ++calls; });
  auto wait_for = [&](int n) {
    for (int i = 0; i < 40 && calls.load() < n; ++i) std::this_thread::sleep_for(100ms);
    return calls.load();
  };
  EXPECT_EQ(wait_for(1), 1);
  // Same content, other line endings: no call.
  ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes("{\r\n  \"opstamp\": 1\r\n}\r\n")).ok());
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes("{\n  \"opstamp\": 2\n}\n")).ok());
  EXPECT_EQ(wait_for(2), 2);
}

// Threads of this process whose OS name starts with the watcher's (cut to 15 bytes by the OS).
int watcher_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("thread-morvane-")) ++n;
  }
  return n;
}

TEST(FileWatcher, OneThreadPerDirectoryEndingWithIt) {
  testing::TempDir tmp;
  // Watchers of earlier tests end within a polling period.
  for (int i = 0; i < 30 && watcher_threads() != 0; ++i) std::this_thread::sleep_for(100ms);
  const int before = watcher_threads();
  {
    auto dir = *MmapDirectory::open(tmp.path());
    EXPECT_EQ(watcher_threads(), before) << "no thread before the first watch";
    auto h1 = dir.watch([] {});
    auto h2 = dir.watch([] {});
    auto h3 = dir.box_clone()->watch([] {});
    // The thread names itself once it runs.
    for (int i = 0; i < 30 && watcher_threads() == before; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(watcher_threads(), before + 1);
  }
  int now = watcher_threads();
  for (int i = 0; i < 30 && now != before; ++i) {
    std::this_thread::sleep_for(100ms);
    now = watcher_threads();
  }
  EXPECT_EQ(now, before) << "the thread ends after the directory is dropped";
}

TEST(FileWatcher, MissingFileWarnsAndCallsNothingUntilItReturns) {
  testing::TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  common::LogCapture logs;
  std::atomic<int> calls{0};
  auto dropped = std::make_unique<WatchHandle>(dir.watch([&] { calls += 100; }));
  dropped.reset();
  auto handle = dir.watch([&] { ++calls; });
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(calls.load(), 0);
  int warnings = 0;
  for (const auto& r : logs.records()) {
    if (r.level == common::LogLevel::Warn && r.target == "morvane::directory::file_watcher" &&
        r.message.starts_with("Failed to open meta file \"" + dir.root_path() + "/meta.json\": "))
      ++warnings;
  }
  EXPECT_GE(warnings, 2) << "the warning repeats every pass";
  ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes("{}")).ok());
  for (int i = 0; i < 30 && calls.load() == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1) << "only the live callback runs";
  EXPECT_TRUE(logs.contains(common::LogLevel::Info, "morvane::directory::file_watcher",
                            "Meta file \"" + dir.root_path() + "/meta.json\" was modified"));
}

// Waits for `f` a minute at most: a watcher that never gets there ends the test program with a
// message rather than hang the test run.
void wait_or_abort(const std::shared_future<void>& f, const char* what) {
  if (f.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return;
  std::fprintf(stderr, "%s did not happen within a minute\n", what);
  std::abort();
}

// Waits until the polling threads of the process are `n`, a minute at most.
bool running_watchers_become(std::size_t n) {
  for (int i = 0; i < 6000 && running_meta_file_watchers() != n; ++i)
    std::this_thread::sleep_for(10ms);
  return running_meta_file_watchers() == n;
}

// A watcher dropped while its thread sleeps, waits for the callbacks of a broadcast, or from
// inside its own callback (the directory going from a reload): its thread has ended when the drop
// returns. It went on for up to a period on its own, and one still running when the process ended
// was a thread that LeakSanitizer could fail to scan (it then reported what the thread held as
// leaked).
TEST(FileWatcher, ItsThreadHasEndedWhenTheDropReturns) {
  enum class When { Asleep, DuringACallback, FromItsOwnCallback };
  for (const When when : {When::Asleep, When::DuringACallback, When::FromItsOwnCallback}) {
    SCOPED_TRACE(static_cast<int>(when));
    testing::TempDir tmp;
    { std::ofstream(tmp.file("meta.json")) << "{}"; }
    const std::size_t before = running_meta_file_watchers();
    // A period long enough that the thread never reads again within the test.
    auto watcher = std::make_unique<FileWatcher>(tmp.file("meta.json"), std::chrono::hours(1));
    std::promise<void> calling, releasing, returning, counted;
    const std::shared_future<void> called = calling.get_future().share();
    // The callback drops the watcher only once its thread was counted: dropped sooner, the thread
    // could end before the count below looked.
    const std::shared_future<void> was_counted = counted.get_future().share();
    const std::shared_future<void> released = releasing.get_future().share();
    const std::shared_future<void> returned = returning.get_future().share();
    std::size_t running_after_own_drop = 0;
    WatchHandle handle = watcher->watch([&, released] {
      calling.set_value();
      if (when == When::DuringACallback) wait_or_abort(released, "the release of the callback");
      if (when == When::FromItsOwnCallback) {
        wait_or_abort(was_counted, "the count of the running watchers");
        watcher.reset();
        running_after_own_drop = running_meta_file_watchers();
      }
      returning.set_value();
    });
    EXPECT_EQ(running_meta_file_watchers(), before + 1);
    counted.set_value();
    wait_or_abort(called, "the first call");
    if (when == When::Asleep) wait_or_abort(returned, "the return of the first call");
    if (when == When::FromItsOwnCallback) {
      wait_or_abort(returned, "the return of the first call");
      EXPECT_EQ(running_after_own_drop, before);
      continue;
    }
    watcher.reset();
    EXPECT_EQ(running_meta_file_watchers(), before);
    releasing.set_value();
    wait_or_abort(returned, "the return of the first call");
  }
}

// The one wait a drop does not do: a file system that hangs in the watcher's read (here a pipe
// that nobody writes to) must not hold whoever drops the directory. That thread ends once the read
// returns, and calls nothing: the directory is gone.
TEST(FileWatcher, ADropDoesNotWaitForAHungReadAndTheReadCallsNothing) {
  testing::TempDir tmp;
  const std::string meta = tmp.file("meta.json");
  ASSERT_EQ(::mkfifo(meta.c_str(), 0600), 0);
  const std::size_t before = running_meta_file_watchers();
  auto watcher = std::make_unique<FileWatcher>(meta, std::chrono::hours(1));
  std::atomic<int> calls{0};
  WatchHandle handle = watcher->watch([&] { ++calls; });
  // Opens once the watcher opened the pipe to read: the thread then waits in its read.
  const int writer = ::open(meta.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  auto dropped = std::async(std::launch::async, [&] { watcher.reset(); });
  const bool returned = dropped.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  ASSERT_EQ(::write(writer, "{}", 2), 2);
  ::close(writer);
  dropped.wait();
  EXPECT_TRUE(returned) << "the drop waited for the read";
  EXPECT_TRUE(running_watchers_become(before)) << "the thread did not end after its read";
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace morvane::directory
