// Opens arbitrary bytes as a ".term" section and as a bare term info store, then looks up and
// streams: damaged data must give errors, never a crash or an out-of-bounds read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "morvane/src/termdict/term_dictionary.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  auto store = termdict::TermInfoStore::open(common::FileSlice::from_bytes(bytes));
  if (store.ok()) {
    for (uint64_t ord : {uint64_t{0}, uint64_t{1}, uint64_t{255}, uint64_t{256}, uint64_t{1} << 40})
      (void)store->get(ord);
  }
  auto dict = termdict::TermDictionary::open(common::FileSlice::from_bytes(std::move(bytes)));
  if (!dict.ok()) return 0;
  const uint8_t key[] = {'a', 'b'};
  (void)dict->get(key);
  auto stream = dict->stream();
  if (!stream.ok()) return 0;
  for (int i = 0; i < 5000; ++i) {
    auto more = stream->advance();
    if (!more.ok() || !*more) break;
    (void)stream->value();
  }
  return 0;
}
