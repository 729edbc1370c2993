/*
 * Formats page numbers, supplies hash seeds and keeps a mutex-guarded set of pages for a tracker.
 * Allocations and releases change the set only in the Track state; Ignore drops them, and Closed
 * makes them fatal.
 */
#include "halv/src/tree_store/page_store/base.h"

#include <random>

#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"

namespace halv::tree_store::page_store {

std::string PageNumber::to_string() const {
  return morvane::common::format("r{}.{}/{}", region, page_index, page_order);
}

uint64_t random_hash_seed() {
  // Each thread seeds its own generator once, so calls share no state and need no lock.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

PageTracker::State PageTracker::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void PageTracker::close() {
  std::lock_guard lock(mu_);
  state_ = State::Closed;
  // Closing also forgets the pages, so callers must fetch pages() first.
  pages_.clear();
}

void PageTracker::on_allocate(const PageNumber& page) {
  std::lock_guard lock(mu_);
  if (state_ == State::Closed) morvane::common::fatal("Page tracker is closed");
  if (state_ == State::Track) KEL_ASSERT(pages_.insert(page).second);
}

void PageTracker::on_release(const PageNumber& page) {
  std::lock_guard lock(mu_);
  if (state_ == State::Closed) morvane::common::fatal("Page tracker is closed");
  if (state_ == State::Track) KEL_ASSERT(pages_.erase(page) == 1);
}

std::unordered_set<PageNumber, PageNumberHash> PageTracker::pages() const {
  std::lock_guard lock(mu_);
  return pages_;
}

}  // namespace halv::tree_store::page_store
