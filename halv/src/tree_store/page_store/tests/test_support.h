// Shared helpers for the page-store tests: an "allocator_state" table over a std::map, and a
// one-page "tree" whose root page holds a counter, for commit and crash tests.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "halv/src/tree_store/page_store/repair.h"

namespace halv::tree_store::page_store::testing {

class MapAllocatorStateTable : public AllocatorStateTable {
 public:
  std::map<AllocatorStateKey, std::vector<uint8_t>> rows;

  Result<std::optional<std::vector<uint8_t>>, StorageError> get(const AllocatorStateKey& key) override {
    auto it = rows.find(key);
    if (it == rows.end()) return std::optional<std::vector<uint8_t>>();
    return std::optional<std::vector<uint8_t>>(it->second);
  }
  Status<StorageError> insert(const AllocatorStateKey& key, std::span<const uint8_t> value) override {
    rows[key].assign(value.begin(), value.end());
    return Unit{};
  }
  Status<StorageError> insert_inplace(const AllocatorStateKey& key, std::span<const uint8_t> value) override {
    auto it = rows.find(key);
    KEL_ASSERT(it != rows.end() && it->second.size() == value.size());
    it->second.assign(value.begin(), value.end());
    return Unit{};
  }
  Result<std::vector<std::vector<uint8_t>>, StorageError> region_states() override {
    std::vector<std::vector<uint8_t>> out;
    for (auto& [k, v] : rows)
      if (k.tag == 0) out.push_back(v);
    return out;
  }
};

// A "tree" of one page: bytes 0..7 the counter, then a marker pattern derived from it. The root
// record's checksum covers the whole page.
inline void fill_counter_page(std::span<uint8_t> page, uint64_t counter) {
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(counter * 31 + i);
  for (int i = 0; i < 8; ++i) page[i] = static_cast<uint8_t>(counter >> (8 * i));
}

inline Result<BtreeHeader, StorageError> write_counter_root(PageManager& pm, uint64_t counter,
                                                            uint64_t size = 0) {
  auto tracker = PageTracker::ignore();
  auto page = KEL_TRY(pm.allocate_tracked_page(size ? size : pm.get_page_size(), *tracker));
  fill_counter_page(page.mem(), counter);
  return BtreeHeader{page.page_number(), xxh3_128(page.mem(), 0), counter};
}

// Reads the counter of the latest commit back, checking the page against its root record.
inline Result<std::optional<uint64_t>, StorageError> read_counter(PageManager& pm) {
  auto root = pm.get_data_root();
  if (!root) return std::optional<uint64_t>();
  auto page = KEL_TRY(pm.get_page(root->root));
  if (xxh3_128(page.memory(), 0) != root->checksum) return morvane::common::err(StorageError::corrupted("root page checksum"));
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | page.memory()[i];
  if (v != root->length) return morvane::common::err(StorageError::corrupted("root page counter"));
  return std::optional<uint64_t>(v);
}

// The repair's view of the one-page tree.
class CounterTrees : public RepairSource {
 public:
  std::unique_ptr<MapAllocatorStateTable> saved;  // handed out once when set

  Result<std::unique_ptr<AllocatorStateTable>, StorageError> open_allocator_state(PageManager&) override {
    return std::unique_ptr<AllocatorStateTable>(std::move(saved));
  }
  Result<bool, StorageError> verify_primary(PageManager& pm) override {
    auto root = pm.get_data_root();
    if (!root) return true;
    auto page = pm.get_page(root->root);
    if (!page.ok()) {
      if (page.error().kind() == StorageError::Kind::Corrupted) return false;
      return morvane::common::err(std::move(page).error());
    }
    return xxh3_128(page->memory(), 0) == root->checksum;
  }
  Status<StorageError> visit_data_pages(PageManager& pm, const PageVisitor& mark) override {
    mark(pm.get_data_root()->root);
    return Unit{};
  }
  Status<StorageError> visit_freed_pages(PageManager&, const PageVisitor&) override { return Unit{}; }
  Status<StorageError> visit_system_pages(PageManager&, const PageVisitor&) override { return Unit{}; }
};

// One transaction of the counter workload: a new root page, a durable commit, then the old root
// page freed (no reader can see the old state any more).
inline Status<StorageError> commit_counter(PageManager& pm, uint64_t counter, bool two_phase = false) {
  auto old = pm.get_data_root();
  BtreeHeader root = KEL_TRY(write_counter_root(pm, counter));
  uint64_t id = KEL_TRY(pm.get_last_committed_transaction_id()) + 1;
  KEL_TRY_STATUS(pm.commit(root, std::nullopt, std::nullopt, id, false, two_phase));
  if (old) {
    auto ignore = PageTracker::ignore();
    pm.free(old->root, *ignore);
  }
  return Unit{};
}

}  // namespace halv::tree_store::page_store::testing
