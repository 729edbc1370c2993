// Opens arbitrary bytes as sorted-string tables (void and byte-range values), looks blocks up and
// streams: damaged tables give errors, never a crash or an out-of-bounds read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "morvane-sstable/src/dictionary.h"

using namespace morvane;

template <class Kind>
static void exercise(const uint8_t* data, size_t size) {
  auto d = sstable::Dictionary<Kind>::from_bytes(common::OwnedBytes::copy_from({data, size}));
  if (!d.ok()) return;
  const uint8_t key[] = {'m'};
  (void)d->index().block_for_key(key);
  (void)d->index().block_for_ord(3);
  (void)d->index().block_addr(1);
  for (int bounded = 0; bounded < 2; ++bounded) {
    auto builder = d->stream();
    if (bounded) builder.ge(key).limit(4);
    auto s = builder.into_stream();
    if (!s.ok()) continue;
    for (int i = 0; i < 5000; ++i) {
      auto more = s->advance();
      if (!more.ok() || !*more) break;
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exercise<sstable::VoidSSTable>(data, size);
  exercise<sstable::RangeSSTable>(data, size);
  return 0;
}
