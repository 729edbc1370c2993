// Threads checking one mapped index file at once after its time of change moved; also run under
// ThreadSanitizer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <latch>
#include <string>
#include <vector>

#include "morvane-common/log.h"
#include "morvane-common/thread.h"
#include "morvane/src/directory/managed_directory.h"
#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/directory/tests/test_util.h"

namespace morvane::directory {
namespace {

// Each time the file's times move, every thread checks at once: all are vouched for, and the
// file's bytes are read once for that change (logged once), not once per thread: the others wait
// for that look and take its result.
TEST(MappedFileConcurrency, ChecksMadeAtOnceAfterATimeChangeLookAtTheBytesOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  testing::TempDir tmp;
  auto managed = *ManagedDirectory::open(std::make_unique<MmapDirectory>(*MmapDirectory::open(tmp.path())));
  {
    auto w = *managed.open_write("seg.store");
    std::string block(1 << 16, '\0');
    for (int i = 0; i < 64; ++i) {
      for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>(i * 31 + j % 257);
      ASSERT_TRUE(w.write_all(block).ok());
    }
    ASSERT_TRUE(w.terminate().ok());
  }
  const std::string path = tmp.file("seg.store");
  const common::FileSlice file = *managed.open_read("seg.store");
  const common::FileHandlePtr handle = file.handle();
  ASSERT_TRUE(handle->check_reads().ok());

  common::LogCapture logs;
  for (int round = 0; round < kRounds; ++round) {
    const struct timespec times[2] = {{1'000'000'000 + round, 0}, {1'000'000'000 + round, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    std::latch start(kThreads);
    std::vector<int> failed(kThreads, 0);
    std::vector<common::JoinHandle> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(common::spawn("checker", [&, t] {
        start.arrive_and_wait();
        failed[t] = handle->check_reads().ok() ? 0 : 1;
      }));
    }
    for (common::JoinHandle& t : threads) ASSERT_FALSE(t.join().has_value());
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failed[t], 0) << "thread " << t << ", round " << round;
  }
  std::size_t looked = 0;
  for (const common::LogRecord& r : logs.records()) looked += r.message.find("its bytes are the same") != std::string::npos;
  EXPECT_EQ(looked, static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace morvane::directory
