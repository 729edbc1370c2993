// Damaged table catalogues and table pages: a small database (two tables, a few hundred rows) is
// built once; each input is a list of (offset, byte) patches applied past the file header. Opening
// the result and reading every table must end in values or errors, never in a crash or a read
// outside the file's bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "halv/src/database.h"

using namespace halv;
using tree_store::page_store::InMemoryBackend;
using tree_store::page_store::MemoryFile;

namespace {

PageManagerOptions options() {
  PageManagerOptions o;
  o.page_size = 512;  // small pages: a few hundred rows make real branch pages
  o.read_cache_bytes = 1 << 20;
  o.write_buffer_bytes = 1 << 20;
  return o;
}

const std::vector<uint8_t>& pristine() {
  static std::vector<uint8_t> bytes = [] {
    auto file = std::make_shared<MemoryFile>();
    {
      auto db = Database::open_backend(std::move(InMemoryBackend::open(file).value()), options());
      if (!db.ok()) __builtin_trap();
      auto txn = db->begin_write();
      {
        auto m = txn->open_table("mtimes");
        for (int i = 0; i < 300; ++i)
          (void)m->insert("C:\\docs\\file " + std::to_string(i), std::to_string(1700000000000 + i) + ":12");
        auto c = txn->open_table("config");
        (void)c->insert("config", "{\"version\":1}");
      }
      if (!txn->commit().ok()) __builtin_trap();
    }
    std::lock_guard lock(file->mu);
    return file->bytes;
  }();
  return bytes;
}

void read_table(const ReadTransaction& txn, const char* name) {
  auto t = txn.open_table(name);
  if (!t.ok()) return;
  (void)t->get("config");
  (void)t->get("C:\\docs\\file 7");
  auto range = t->range();
  if (!range.ok()) return;
  for (int steps = 0; steps < 100000; ++steps) {
    auto e = range->next();
    if (!e.ok() || !*e) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t>& base = pristine();
  auto file = std::make_shared<MemoryFile>();
  file->bytes = base;
  const size_t header = 512;  // the database header has its own fuzz target
  for (size_t i = 0; i + 3 <= size; i += 3) {
    size_t at = header + ((size_t{data[i]} << 8 | data[i + 1]) % (base.size() - header));
    file->bytes[at] = data[i + 2];
  }
  auto db = Database::open_backend(std::move(InMemoryBackend::open(file).value()), options());
  if (!db.ok()) return 0;
  auto txn = db->begin_read();
  if (!txn.ok()) return 0;
  read_table(*txn, "mtimes");
  read_table(*txn, "config");
  return 0;
}
