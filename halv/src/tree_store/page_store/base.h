// Page numbers and page trackers: what the B-tree layer passes around.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "morvane-common/byte_order.h"

namespace halv::tree_store::page_store {

// A page of order k spans 2^k base pages; `page_index` counts in units of 2^k pages.
// Packed (u64): bits 0-19 index, bits 20-39 region, bits 59-63 order, other bits zero.
struct PageNumber {
  uint32_t region = 0;
  uint32_t page_index = 0;
  uint8_t page_order = 0;

  uint64_t to_u64() const {
    return (uint64_t{page_order} << 59) | ((uint64_t{region} & 0xFFFFF) << 20) |
           (uint64_t{page_index} & 0xFFFFF);
  }
  static PageNumber from_u64(uint64_t v) {
    uint8_t order = static_cast<uint8_t>(v >> 59);
    // An order above 20 leaves no index bits.
    uint64_t mask = order >= 20 ? 0 : (uint64_t{0xFFFFF} >> order);
    return PageNumber{static_cast<uint32_t>((v >> 20) & 0xFFFFF), static_cast<uint32_t>(v & mask),
                      order};
  }
  void to_le_bytes(uint8_t out[8]) const { morvane::common::store_le<uint64_t>(out, to_u64()); }
  static PageNumber from_le_bytes(const uint8_t in[8]) { return from_u64(morvane::common::load_le<uint64_t>(in)); }
  std::string to_string() const;  // "r{region}.{index}/{order}"

  bool operator==(const PageNumber&) const = default;
};

inline void append_display(std::string& out, const PageNumber& p) { out += p.to_string(); }

struct PageNumberHash {
  size_t operator()(const PageNumber& p) const noexcept {
    uint64_t x = p.to_u64() ^ salt;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }
  uint64_t salt = 0;
};

// A per-instance random seed, so a hash set's layout cannot be predicted from its keys.
uint64_t random_hash_seed();

// What the B-tree layer passes along with allocations and frees to list the pages a tree used.
class PageTracker {
 public:
  enum class State : uint8_t { Ignore, Track, Closed };

  static std::shared_ptr<PageTracker> ignore() { return std::make_shared<PageTracker>(State::Ignore); }
  static std::shared_ptr<PageTracker> track() { return std::make_shared<PageTracker>(State::Track); }
  static std::shared_ptr<PageTracker> closed() { return std::make_shared<PageTracker>(State::Closed); }

  explicit PageTracker(State s) : state_(s) {}

  State state() const;
  void close();
  // Track: adds the page, which must not be there yet. Closed: fatal "Page tracker is closed".
  void on_allocate(const PageNumber& page);
  // Track: removes the page, which must be there. Closed: fatal.
  void on_release(const PageNumber& page);
  std::unordered_set<PageNumber, PageNumberHash> pages() const;

 private:
  mutable std::mutex mu_;
  State state_;  // guarded by mu_
  std::unordered_set<PageNumber, PageNumberHash> pages_;  // guarded by mu_
};

}  // namespace halv::tree_store::page_store
