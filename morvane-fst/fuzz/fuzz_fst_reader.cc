// Opens arbitrary bytes as a transducer, looks keys up and streams it: never a crash or an
// out-of-bounds read, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "morvane-fst/src/raw/fst.h"
#include "morvane-fst/src/raw/stream.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fst = fst::raw::Fst::open(common::OwnedBytes::copy_from({data, size}));
  if (!fst.ok()) return 0;
  const uint8_t probes[][3] = {{'a', 'b', 'c'}, {0, 0, 0}, {0xFF, 'e', 't'}};
  for (const auto& p : probes) (void)fst->get({p, 3});
  fst::raw::FstStreamBuilder builder(*fst);
  if (size > 40) builder.ge({data + 32, 2}).lt({data + 36, 3});
  auto stream = std::move(builder).into_stream();
  if (!stream.ok()) return 0;
  for (int i = 0; i < 10000; ++i) {
    auto e = stream->next();
    if (!e.ok() || !e->has_value()) break;
  }
  return 0;
}
