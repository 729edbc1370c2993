// Reads common vints from arbitrary bytes: every read either fails without moving the input or
// consumes 1..10 bytes, and a value read back re-encodes to a value that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "morvane-common/byte_reader.h"
#include "morvane-common/vint.h"

using namespace morvane::common;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // u64 stream.
  std::span<const uint8_t> in(data, size);
  while (!in.empty()) {
    const size_t before = in.size();
    auto v = vint::read_u64_checked(in);
    if (!v.ok()) {
      check(in.size() == before);
      break;
    }
    const size_t used = before - in.size();
    check(used >= 1 && used <= vint::kMaxLenU64);
    std::vector<uint8_t> again;
    vint::append_u64(*v, again);
    check(again.size() == vint::len_u64(*v));
    std::span<const uint8_t> back(again);
    auto w = vint::read_u64_checked(back);
    check(w.ok() && *w == *v && back.empty());
  }

  // u32 stream.
  in = std::span<const uint8_t>(data, size);
  while (!in.empty()) {
    const size_t before = in.size();
    auto v = vint::read_u32(in);
    if (!v.ok()) {
      check(in.size() == before);
      break;
    }
    check(before - in.size() <= 5);
  }

  // u128 stream.
  in = std::span<const uint8_t>(data, size);
  while (!in.empty()) {
    auto v = vint::read_u128_checked(in);
    if (!v.ok()) break;
    std::vector<uint8_t> again;
    vint::append_u128(*v, again);
    std::span<const uint8_t> back(again);
    auto w = vint::read_u128_checked(back);
    check(w.ok() && *w == *v);
  }

  // The same bytes through the cursor, mixing widths.
  ByteReader r(OwnedBytes::copy_from({data, size}));
  while (!r.at_end()) {
    const size_t pos = r.position();
    bool ok = (pos % 2 == 0) ? r.read_vint_u64().ok() : r.read_vint_u32().ok();
    if (!ok) {
      check(r.position() == pos);
      break;
    }
  }
  return 0;
}
