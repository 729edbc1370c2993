// Readers on other threads while one writer commits: every snapshot is one whole commit.
// Run under ThreadSanitizer with a -DKEL_TSAN=ON build.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "halv/tests/test_support.h"

namespace halv {
namespace {

using tree_store::page_store::MemoryFile;

// Commit g rewrites every row to the generation number g and sets "generation" in config, so a
// snapshot is consistent exactly when all rows and the config row carry one number.
TEST(Concurrency, ReadersSeeWholeCommitsDuringWrites) {
  Database db = testing::open_memory(std::make_shared<MemoryFile>());
  constexpr int kRows = 300;
  constexpr int kCommits = 40;
  auto write_generation = [&](int g) {
    testing::Rows rows;
    for (int i = 0; i < kRows; ++i) rows["row " + std::to_string(i)] = std::to_string(g);
    testing::put_rows(db, "mtimes", rows);
    testing::put_rows(db, "config", {{"generation", std::to_string(g)}});
  };
  write_generation(0);
  std::atomic<bool> done{false};
  std::atomic<int> snapshots{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto txn = db.begin_read();
        ASSERT_TRUE(txn.ok());
        auto mtimes = testing::read_rows(*txn, "mtimes");
        auto config = testing::read_rows(*txn, "config");
        ASSERT_TRUE(mtimes && config);
        ASSERT_EQ(mtimes->size(), size_t{kRows});
        const std::string& g = mtimes->begin()->second;
        for (const auto& [k, v] : *mtimes) ASSERT_EQ(v, g) << k;
        // Both tables are written in separate commits: config lags mtimes by at most one.
        int gm = std::stoi(g), gc = std::stoi(config->at("generation"));
        ASSERT_TRUE(gc == gm || gc == gm - 1) << gm << " " << gc;
        ++snapshots;
      }
    });
  }
  for (int g = 1; g <= kCommits; ++g) write_generation(g);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_EQ(testing::read_rows(db, "config"), (testing::Rows{{"generation", std::to_string(kCommits)}}));
}

}  // namespace
}  // namespace halv
