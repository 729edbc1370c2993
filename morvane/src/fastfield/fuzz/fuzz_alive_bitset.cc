// Opens arbitrary bytes as a ".del" payload and reads every answer it gives: damaged payloads are
// errors, and an opened set never yields or counts a document at or above its max_value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "morvane/src/fastfield/alive_bitset.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto set = fastfield::AliveBitSet::open(common::OwnedBytes::copy_from({data, size}));
  if (!set.ok()) return 0;
  uint64_t n = 0;
  auto it = set->iter_alive();
  while (auto d = it.next()) {
    if (*d >= set->max_value() || !set->is_alive(*d)) std::abort();
    ++n;
  }
  if (n != set->num_alive_docs()) std::abort();
  for (uint32_t d : {0u, set->max_value(), set->max_value() + 1, 0xFFFFFFFFu}) (void)set->is_alive(d);
  const auto both = fastfield::AliveBitSet::intersect(*set, *set);
  if (both.num_alive_docs() != n) std::abort();
  return 0;
}
