// Opens a database file made of fuzzer bytes: either the bytes as they are (mode byte even), or a
// small valid database with the bytes applied as (u16 offset, value) patches to its first 64 KiB,
// where the header, the region headers and the tracker page live (mode byte odd).
// An open that succeeds then recovers (no trees), allocates, commits and closes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "halv/src/tree_store/page_store/repair.h"

using namespace halv::tree_store::page_store;
using morvane::common::err;

namespace {

PageManagerOptions options() {
  PageManagerOptions o;
  o.page_size = 512;
  o.region_size = 512 * 256;
  o.read_cache_bytes = 1 << 20;
  o.write_buffer_bytes = 1 << 20;
  return o;
}

struct NoTrees : RepairSource {
  Result<std::unique_ptr<AllocatorStateTable>, StorageError> open_allocator_state(PageManager&) override {
    return std::unique_ptr<AllocatorStateTable>();
  }
  Result<bool, StorageError> verify_primary(PageManager&) override { return true; }
  Status<StorageError> visit_data_pages(PageManager&, const PageVisitor&) override { return Unit{}; }
  Status<StorageError> visit_freed_pages(PageManager&, const PageVisitor&) override { return Unit{}; }
  Status<StorageError> visit_system_pages(PageManager&, const PageVisitor&) override { return Unit{}; }
};

const std::vector<uint8_t>& valid_file() {
  static const std::vector<uint8_t> bytes = [] {
    auto file = std::make_shared<MemoryFile>();
    {
      auto pm = PageManager::open(std::move(InMemoryBackend::open(file).value()), true, options());
      if (!pm.ok()) __builtin_trap();
    }
    return file->bytes;
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto file = std::make_shared<MemoryFile>();
  if (data[0] % 2 == 0) {
    file->bytes.assign(data + 1, data + size);
  } else {
    file->bytes = valid_file();
    for (size_t i = 1; i + 3 <= size; i += 3) {
      size_t off = (size_t{data[i]} | size_t{data[i + 1]} << 8) % file->bytes.size();
      file->bytes[off] = data[i + 2];
    }
  }
  auto pm = PageManager::open(std::move(InMemoryBackend::open(file).value()), false, options());
  if (!pm.ok()) return 0;
  NoTrees trees;
  if (!recover_and_begin_writable(**pm, trees, {}).ok()) return 0;
  auto page = (*pm)->allocate(700, true);
  if (!page.ok()) return 0;
  PageNumber p = page->page_number();
  std::memset(page->mem().data(), 0xAB, page->mem().size());
  page = Result<WritablePage, StorageError>(err(StorageError::previous_io()));  // release the page
  (void)(*pm)->commit(BtreeHeader{p, 0, 1}, std::nullopt, std::nullopt, 1 + *(*pm)->get_last_committed_transaction_id(),
                      false, false);
  return 0;
}
