// Opens arbitrary bytes as a document store: looks documents up, scans checkpoints and walks the
// raw documents, then stacks it into a new store between two documents of its own; damage must
// give errors, never a crash or a read outside the bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "morvane/src/store/reader.h"
#include "morvane/src/store/tests/store_test_util.h"
#include "morvane/src/store/writer.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = store::StoreReader::open(
      common::FileSlice::from_bytes(std::vector<uint8_t>(data, data + size)), 2);
  if (!reader.ok()) return 0;
  for (uint32_t doc = 0; doc < 64; ++doc) (void)reader->get_document_bytes(doc);
  auto scan = reader->checkpoint_scan();
  for (int i = 0; i < 4096; ++i) {
    auto c = scan.next();
    if (!c.ok() || !c.value()) break;
    (void)reader->read_block(*c.value());
  }
  auto it = reader->iter_raw(std::nullopt);
  for (int i = 0; i < 4096; ++i) {
    if (!it.next()) break;
  }
  auto out = std::make_shared<store::testing::MemFile>();
  auto writer =
      store::StoreWriter::create(store::testing::mem_writer(out), reader->compressor(), 4096, false);
  if (!writer.ok()) return 0;
  const uint8_t own[] = {1, 2, 3};
  (void)writer->store_bytes(own);
  (void)writer->stack(*reader);
  (void)writer->store_bytes(own);
  (void)std::move(*writer).close();
  return 0;
}
