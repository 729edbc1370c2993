// Random allocations, frees, rollbacks and commits through the page manager, checked against a
// model: live pages never overlap in the file, every live page lies inside the file, rolled-back
// pages are free again, and a clean reopen reads back the same allocator state.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "halv/src/tree_store/page_store/tests/test_support.h"

namespace halv::tree_store::page_store {
namespace {

struct Live {
  uint64_t offset, len;
  bool committed;
};

TEST(AllocationModel, RandomWorkloadKeepsPagesDisjoint) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    PageManagerOptions o;
    o.region_size = 4096 * 128;  // many small regions: growth adds regions, commits remove them
    auto file = std::make_shared<MemoryFile>();
    auto pm = std::move(PageManager::open(std::move(InMemoryBackend::open(file).value()), true, o).value());
    testing::CounterTrees trees;
    ASSERT_TRUE(recover_and_begin_writable(*pm, trees, {}).ok());
    auto ignore = PageTracker::ignore();
    std::map<uint64_t, std::pair<PageNumber, Live>> live;  // by packed page number
    uint64_t txid = 0;
    uint64_t max_len = 0, shrinks = 0, last_len = pm->layout_len();
    for (int step = 0; step < 3000; ++step) {
        // A growing phase, then a shrinking one, so the file changes size both ways.
      const bool growing = step < 1500;
      uint64_t r = rng() % 100;
      int action = r < (growing ? 75u : 20u) ? 0 : r < 85 ? 1 : r < 88 ? 2 : 3;
      if (action == 0) {
        uint64_t size = 4096ull << (rng() % 4);
        auto page = pm->allocate(size, true);
        ASSERT_TRUE(page.ok());
        PageNumber p = page->page_number();
        ASSERT_EQ(live.count(p.to_u64()), 0u) << "handed out twice: " << p.to_string();
        live[p.to_u64()] = {p, Live{page->offset(), page->mem().size(), false}};
      } else if (action == 1 && !live.empty()) {
        auto it = live.begin();
        std::advance(it, rng() % live.size());
        pm->free(it->second.first, *ignore);
        live.erase(it);
      } else if (action == 2) {
        pm->rollback_uncommitted_writes();
        for (auto it = live.begin(); it != live.end();)
          it = it->second.second.committed ? std::next(it) : live.erase(it);
      } else if (action == 3) {
        ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, std::nullopt, ++txid, false, rng() % 2).ok());
        for (auto& [k, v] : live) v.second.committed = true;
      }
      // Disjoint and inside the file.
      std::map<uint64_t, uint64_t> ranges;
      for (auto& [k, v] : live) {
        ASSERT_LE(v.second.offset + v.second.len, pm->layout_len()) << v.first.to_string();
        ranges[v.second.offset] = v.second.len;
        ASSERT_EQ(pm->uncommitted(v.first), !v.second.committed);
      }
      max_len = std::max(max_len, pm->layout_len());
      if (pm->layout_len() < last_len) ++shrinks;
      last_len = pm->layout_len();
      uint64_t end = 0;
      for (auto& [off, len] : ranges) {
        ASSERT_GE(off, end) << "step " << step;
        end = off + len;
      }
    }
    EXPECT_GT(max_len, 4 * 128 * 4096u);  // grew over several regions
    EXPECT_GT(shrinks, 0u);                // and commits gave space back
    ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, std::nullopt, ++txid, false, false).ok());
    Allocators before = pm->allocators_copy();
    uint64_t len = pm->layout_len();
    pm.reset();  // clean shutdown: the state goes to the region headers
    auto again = PageManager::open(std::move(InMemoryBackend::open(file).value()), false, o);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->layout_len(), len);
    // The region allocators come back bit for bit (the tracker's hints may have been relaxed by the
    // shutdown's release of the tracker page).
    EXPECT_EQ((*again)->allocators_copy().region_allocators(), before.region_allocators());
  }
}

}  // namespace
}  // namespace halv::tree_store::page_store
