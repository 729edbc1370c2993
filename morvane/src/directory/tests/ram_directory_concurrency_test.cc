// Threads sharing one in-memory directory; also run under ThreadSanitizer.
#include "morvane/src/directory/ram_directory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane-common/thread.h"

namespace morvane::directory {
namespace {

// Writers append to their own files while readers open, copy and test the same files: every read
// sees a prefix of what its writer wrote, and at the end every file is whole.
TEST(RamDirectoryConcurrency, ReadersSeePrefixesOfFilesBeingWritten) {
  constexpr int kWriters = 3;
  constexpr int kChunks = 200;
  RamDirectory dir;
  auto chunk = [](int writer, int i) { return std::string(16, static_cast<char>('a' + (writer * 7 + i) % 26)); };
  auto expected = [&](int writer) {
    std::string all;
    for (int i = 0; i < kChunks; ++i) all += chunk(writer, i);
    return all;
  };

  std::vector<common::JoinHandle> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.push_back(common::spawn("writer", [&dir, &chunk, w] {
      auto out = dir.open_write("f" + std::to_string(w));
      ASSERT_TRUE(out.ok());
      for (int i = 0; i < kChunks; ++i) {
        ASSERT_TRUE(out->write_all(chunk(w, i)).ok());
        ASSERT_TRUE(out->flush().ok());
      }
      ASSERT_TRUE(out->terminate().ok());
    }));
  }
  for (int r = 0; r < 2; ++r) {
    threads.push_back(common::spawn("reader", [&dir, &expected, r] {
      for (int round = 0; round < 300; ++round) {
        const int w = (round + r) % kWriters;
        const std::string path = "f" + std::to_string(w);
        const std::string whole = expected(w);
        if (round % 2 == 0) {
          auto bytes = dir.atomic_read(path);
          if (!bytes.ok()) continue;  // not created yet
          const std::string seen(bytes->begin(), bytes->end());
          ASSERT_EQ(whole.substr(0, seen.size()), seen);
        } else {
          auto handle = dir.get_file_handle(path);
          if (!handle.ok()) continue;
          auto bytes = (*handle)->read_bytes(0, (*handle)->len());
          ASSERT_TRUE(bytes.ok());
          const std::string seen(reinterpret_cast<const char*>(bytes->data()), bytes->len());
          ASSERT_EQ(whole.substr(0, seen.size()), seen);
        }
        (void)dir.exists(path);
      }
    }));
  }
  for (auto& t : threads) t.join();
  for (int w = 0; w < kWriters; ++w) {
    auto bytes = dir.atomic_read("f" + std::to_string(w));
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected(w));
  }
}

// A blocking lock excludes the other holders of the same name, across clones of the directory:
// the counter below is touched only by lock holders, without any other synchronisation.
TEST(RamDirectoryConcurrency, BlockingLocksExcludeEachOther) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  RamDirectory dir;
  int inside = 0;
  int total = 0;
  std::vector<common::JoinHandle> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(common::spawn("locker", [clone = dir.box_clone(), &inside, &total] {
      for (int i = 0; i < kRounds; ++i) {
        auto lock = clone->acquire_lock(Lock{".lock", true});
        ASSERT_TRUE(lock.ok());
        ASSERT_EQ(++inside, 1);
        ++total;
        --inside;
      }
    }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kThreads * kRounds);
  auto again = dir.acquire_lock(Lock{".lock", false});
  EXPECT_TRUE(again.ok());
}

}  // namespace
}  // namespace morvane::directory
