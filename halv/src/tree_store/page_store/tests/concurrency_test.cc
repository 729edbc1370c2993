// Readers on other threads while a writer allocates, writes, commits and grows the file: every
// reader sees a whole committed page that matches its root record. Run it under ThreadSanitizer
// too (-DKEL_TSAN=ON).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "halv/src/tree_store/page_store/tests/test_support.h"

namespace halv::tree_store::page_store {
namespace {

TEST(Concurrency, ReadersSeeWholeCommittedPagesDuringCommits) {
  PageManagerOptions o;
  o.region_size = 4096 * 256;
  o.read_cache_bytes = 64 * 4096;   // small budgets: eviction runs all the time
  o.write_buffer_bytes = 8 * 4096;
  auto file = std::make_shared<MemoryFile>();
  auto pm = std::move(PageManager::open(std::move(InMemoryBackend::open(file).value()), true, o).value());
  testing::CounterTrees trees;
  ASSERT_TRUE(recover_and_begin_writable(*pm, trees, {}).ok());

  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0}, bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto root = pm->get_data_root();
        if (!root) continue;
        // Old roots are never freed in this test, so every root stays readable.
        auto page = pm->get_page_hinted(root->root, true);
        if (!page.ok() || xxh3_128(page->memory(), 0) != root->checksum) bad.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  for (uint64_t i = 1; i <= 300; ++i) {
    BtreeHeader root = *testing::write_counter_root(*pm, i, i % 7 == 0 ? 3 * 4096 : 0);
    ASSERT_TRUE(pm->commit(root, std::nullopt, std::nullopt, i, false, i % 10 == 0).ok());
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(*testing::read_counter(*pm), 300u);
}

}  // namespace
}  // namespace halv::tree_store::page_store
