// Opens arbitrary bytes as a serialised bit set. Whatever the bytes, opening either fails or gives a
// set whose iteration, membership, count, skip and intersection agree and stay below max_value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "morvane-common/bitset.h"

using namespace morvane::common;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto opened = ReadOnlyBitSet::open(OwnedBytes::copy_from({data, size}));
  if (!opened.ok()) return 0;
  const ReadOnlyBitSet& set = *opened;

  uint64_t n = 0;
  std::optional<uint32_t> last;
  auto it = set.iter();
  while (auto v = it.next()) {
    check(*v < set.max_value());
    check(!last || *last < *v);
    check(set.contains(*v));
    last = v;
    ++n;
  }
  check(n == set.count());

  // Skipping k values lands where k calls to next() land.
  if (n > 0) {
    const uint64_t k = data[0] % n;
    auto a = set.iter();
    a.skip(k);
    auto b = set.iter();
    for (uint64_t i = 0; i < k; ++i) (void)b.next();
    check(a.next() == b.next());
  }

  // Intersecting with itself keeps the set; with an everything set too.
  ReadOnlyBitSet self = ReadOnlyBitSet::intersect(set, set);
  check(self.count() == n);
  BitSet full = BitSet::new_full(set.max_value());
  full.intersect_update(set);
  check(full.len() == n);
  if (set.max_value() > 0) check(full.next_nonempty_word(0).has_value() == (n > 0));
  return 0;
}
