/*
 * Hands out addresses by bumping the last page's used count, opening a page when there is none or
 * the request does not fit.
 */
#include "morvane-stacker/memory_arena.h"

#include "morvane-common/fatal.h"

namespace morvane::stacker {

MemoryArena::MemoryArena() = default;

Addr MemoryArena::add_page(size_t len) {
  KEL_ASSERT(len <= kPageSize);
  const size_t page_id = pages_.size();
  KEL_ASSERT(page_id < 4096);
  pages_.push_back(Page{std::make_unique_for_overwrite<uint8_t[]>(kPageSize), len});
  return static_cast<Addr>(page_id << kPageShift);
}

Addr MemoryArena::allocate(size_t len) {
  if (pages_.empty()) return add_page(len);
  Page& last = pages_.back();
  if (last.used + len > kPageSize) return add_page(len);
  // For len > 0, used is below 2^20 here, so the OR leaves the page id intact.
  const Addr addr = static_cast<Addr>(((pages_.size() - 1) << kPageShift) | last.used);
  last.used += len;
  return addr;
}

}  // namespace morvane::stacker
