// In-place editing of uncommitted leaf pages and the value guards.
//
// An insert opens a gap for the new pair's end slots, key and value by moving the tail of every
// section towards the end of the page, back to front; a removal closes the gaps front to back.
// Stored end offsets are updated in their old slots first and moved with their sections.
#include <cstring>

#include "halv/src/tree_store/btree_base.h"
#include "morvane-common/byte_order.h"
#include "morvane-common/fatal.h"

namespace halv::tree_store {


// Edits a leaf directly in its page bytes and provides the guards through which values are read. A
// leaf is a 4-byte header with type and pair count, then key end slots, value end slots, keys and
// values; a fixed width drops the matching slots. Callers ask `fits_in_place` before `insert`,
// which asserts that there is room and does not split. A `ValueGuard` views a byte range in one of
// several page holders, and if given a removal action it runs `LeafMutator::remove` when
// destroyed.
LeafMutator::LeafMutator(WritablePage& page, std::optional<uint32_t> fixed_key, std::optional<uint32_t> fixed_value)
    : page_(page), fixed_key_(fixed_key), fixed_value_(fixed_value) {
  KEL_ASSERT(page.mem().size() >= 4 && page.mem()[0] == LEAF);
}

bool LeafMutator::fits_in_place(const PageRef& page, size_t i, bool overwrite, std::optional<uint32_t> fixed_key,
                                std::optional<uint32_t> fixed_value, Bytes key, Bytes value) {
  LeafAccessor leaf(page.memory(), fixed_key, fixed_value);
  size_t n = leaf.num_pairs();
  KEL_ASSERT(n >= 1);
  int64_t remaining = static_cast<int64_t>(page.memory().size()) - static_cast<int64_t>(leaf.total_length());
  if (overwrite) {
    // Signed, because a smaller pair gives a negative growth. An old pair of 30 bytes replaced by
    // 36 needs 6 free bytes.
    int64_t growth = static_cast<int64_t>(key.size() + value.size()) - static_cast<int64_t>(leaf.pairs_length(i, i + 1));
    return growth <= remaining;
  }
  // The pair count must stay within 16 bits; a full leaf is rebuilt (and split) instead.
  if (n >= 0xFFFF) return false;
  // On a page of order above 0 only an append counts as fitting; an insert before existing pairs
  // would have to shift their bytes.
  if (page.page_number().page_order > 0 && i < n) return false;
  // Each part of variable width also needs a 4-byte end slot: a 5-byte key and a 7-byte value,
  // both variable, take 20 bytes.
  int64_t growth = static_cast<int64_t>(key.size() + value.size() + (fixed_key ? 0 : 4) + (fixed_value ? 0 : 4));
  return growth <= remaining;
}

namespace {
void move_bytes(std::span<uint8_t> mem, size_t from, size_t to, size_t dest) {
  // The length is compared with the space left after `dest` rather than added to it, so the check
  // cannot wrap. Source and target often overlap, hence memmove.
  KEL_ASSERT(from <= to && to <= mem.size() && dest <= mem.size() && to - from <= mem.size() - dest);
  if (to > from) std::memmove(mem.data() + dest, mem.data() + from, to - from);
}
// Adds `delta` to the end offset stored at `at`; the result must stay a u32.
void shift_end_at(std::span<uint8_t> mem, size_t at, int64_t delta) {
  KEL_ASSERT(at <= mem.size() && mem.size() - at >= 4);
  int64_t v = int64_t{morvane::common::load_le<uint32_t>(mem.data() + at)} + delta;
  KEL_ASSERT(v >= 0);
  store_end_offset(mem, at, static_cast<uint64_t>(v));
}
}  // namespace

void LeafMutator::shift_key_end(size_t j, int64_t delta) {
  if (!fixed_key_) shift_end_at(page_.mem(), 4 + 4 * j, delta);
}

void LeafMutator::shift_value_end(size_t j, int64_t delta) {
  if (fixed_value_) return;
  auto mem = page_.mem();
  // The value slots start after the key slots, so their place depends on the count stored in the
  // page. With 3 pairs and variable keys, value slot 1 is at 4 + 4 + 12 = 20. The stored count
  // must stay the old one until the last value slot has been shifted.
  shift_end_at(mem, 4 + 4 * j + (fixed_key_ ? 0 : 4 * size_t{load_count(mem)}), delta);
}

// `key` and `value` must not point into this page, since its sections move before they are copied
// in. The index `i` must already be the pair's sorted place; no order is checked here.
void LeafMutator::insert(size_t i, bool overwrite, Bytes key, Bytes value) {
  auto mem = page_.mem();
  LeafAccessor leaf(mem, fixed_key_, fixed_value_);
  size_t n = leaf.num_pairs();
  KEL_ASSERT(n >= 1);
  if (fixed_key_) KEL_ASSERT(key.size() == *fixed_key_);
  if (fixed_value_) KEL_ASSERT(value.size() == *fixed_value_);
  const size_t kp = fixed_key_ ? 0 : 4, vp = fixed_value_ ? 0 : 4;
  const size_t kl = key.size(), vl = value.size();
  // The old bounds are read before any slot changes, because the accessor looks at the same bytes.
  const size_t last_key_end = *leaf.key_end(n - 1);
  const size_t last_value_end = leaf.total_length();

  if (overwrite) {
    KEL_ASSERT(i < n);
    const size_t shift_value_start = *leaf.value_end(i);
    const size_t old_len = shift_value_start - leaf.value_start(i);
    const int64_t delta = static_cast<int64_t>(vl) - static_cast<int64_t>(old_len);
    KEL_ASSERT(static_cast<int64_t>(last_value_end) + delta <= static_cast<int64_t>(mem.size()));
    // Pair `i` is included because its own value end moves too. The key bytes are left as they
    // are, so an overwrite must come with the key already stored there.
    for (size_t j = i; j < n; ++j) shift_value_end(j, delta);
    store_count(mem, n);
    const size_t d = static_cast<size_t>(static_cast<int64_t>(shift_value_start) + delta);
    // The tail moves before the new value is written, or a longer value would run over the next
    // one. If value `i` spans 100 to 110 and the new one has 14 bytes, the tail goes from 110 to
    // 114 and the value is written at 100.
    move_bytes(mem, shift_value_start, last_value_end, d);
    KEL_ASSERT(d <= 0xFFFFFFFFu);
    if (vl > 0) std::memcpy(mem.data() + d - vl, value.data(), vl);
    return;
  }

  KEL_ASSERT(i <= n && n + 1 <= 0xFFFF);
  KEL_ASSERT(last_value_end + kp + vp + kl + vl <= mem.size());
  const size_t shift_key_start = i == n ? last_key_end : leaf.key_start(i);
  const size_t shift_value_start = i == n ? last_value_end : leaf.value_start(i);
  // Each end moves by whatever is inserted before it. With variable widths, a 3-byte key and a
  // 5-byte value, key ends before `i` grow by 8, value ends before `i` and key ends from `i` on by
  // 11, and value ends from `i` on by 16.
  for (size_t j = 0; j < n; ++j) {
    if (j < i) {
      shift_key_end(j, static_cast<int64_t>(kp + vp));
      shift_value_end(j, static_cast<int64_t>(kp + vp + kl));
    } else {
      shift_key_end(j, static_cast<int64_t>(kp + vp + kl));
      shift_value_end(j, static_cast<int64_t>(kp + vp + kl + vl));
    }
  }
  // The value slots are addressed with the old count until every section has moved.
  const size_t d = shift_value_start + kp + vp + kl + vl;
  move_bytes(mem, shift_value_start, last_value_end, d);
  const size_t e_v = d;
  KEL_ASSERT(e_v <= 0xFFFFFFFFu);
  if (vl > 0) std::memcpy(mem.data() + d - vl, value.data(), vl);
  // The keys from `i` on and the values before `i` lie side by side and move by the same distance,
  // so one move carries both.
  const size_t block6 = shift_value_start - shift_key_start;
  const size_t block6_dest = d - vl - block6;
  move_bytes(mem, shift_key_start, shift_value_start, block6_dest);
  const size_t e_k = block6_dest;
  KEL_ASSERT(e_k <= 0xFFFFFFFFu);
  if (kl > 0) std::memcpy(mem.data() + e_k - kl, key.data(), kl);
  // The value slots from `i` on and the keys before `i` move together, past one new key slot and
  // one new value slot. With 2 variable pairs and `i` = 1 the block goes from 16 to 24, the new
  // value slot is at 20, and the next block goes from 8 to 12, which frees 8 for the new key slot.
  const size_t block7_from = 4 + kp * n + vp * i;
  const size_t block7_dest = 4 + kp * (n + 1) + vp * (i + 1);
  KEL_ASSERT(block7_dest + (shift_key_start - block7_from) == e_k - kl);
  move_bytes(mem, block7_from, shift_key_start, block7_dest);
  if (vp) store_end_offset(mem, block7_dest - 4, e_v);
  const size_t block8_from = 4 + kp * i;
  move_bytes(mem, block8_from, block7_from, 4 + kp * (i + 1));
  if (kp) store_end_offset(mem, 4 + 4 * i, e_k);
  store_count(mem, n + 1);
}

void LeafMutator::remove(size_t i) {
  auto mem = page_.mem();
  LeafAccessor leaf(mem, fixed_key_, fixed_value_);
  size_t n = leaf.num_pairs();
  // The last remaining pair cannot be removed here, since a leaf must not be left with zero pairs;
  // the caller has to deal with the whole page instead.
  KEL_ASSERT(i < n && n > 1);
  const size_t kp = fixed_key_ ? 0 : 4, vp = fixed_value_ ? 0 : 4;
  auto ranges = leaf.entry_ranges(i);
  KEL_ASSERT(ranges.has_value());
  const auto [ks, ke] = ranges->first;
  const auto [vs, ve] = ranges->second;
  const size_t kl = ke - ks, vl = ve - vs;
  const size_t used = leaf.total_length();
  // Pair `i` is skipped because its slots disappear with it.
  for (size_t j = 0; j < n; ++j) {
    if (j < i) {
      shift_key_end(j, -static_cast<int64_t>(kp + vp));
      shift_value_end(j, -static_cast<int64_t>(kp + vp + kl));
    } else if (j > i) {
      shift_key_end(j, -static_cast<int64_t>(kp + vp + kl));
      shift_value_end(j, -static_cast<int64_t>(kp + vp + kl + vl));
    }
  }
  // Written only now because the loop above finds the value slots through the old count.
  store_count(mem, n - 1);
  size_t dest = 4 + kp * i;
  auto block = [&](size_t from, size_t to) {
    move_bytes(mem, from, to, dest);
    dest += to - from;
  };
  // With 3 variable pairs and `i` = 1, bytes 12 to 20 (key slot 2 and value slot 0) move to 8, and
  // the next block, starting at 24, moves to 16. Each target lies below its source, so front to
  // back loses nothing.
  block(4 + kp * (i + 1), 4 + kp * n + vp * i);
  block(4 + kp * n + vp * (i + 1), ks);
  block(ke, vs);
  block(ve, used);
  KEL_ASSERT(dest == used - (kp + vp + kl + vl));
}

// ---- ValueGuard ----

ValueGuard::ValueGuard(Page page, size_t offset, size_t len, std::optional<RemoveOnDrop> action)
    : page_(std::move(page)), offset_(offset), len_(len), action_(action) {
  // The removal edits the page when the guard dies, which needs the writable holder.
  KEL_ASSERT(!action_ || std::holds_alternative<WritablePage>(page_));
  Bytes all = std::visit(
      [](const auto& p) -> Bytes {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, PageRef>) {
          return p.memory();
        } else if constexpr (std::is_same_v<T, WritablePage>) {
          return p.mem();
        } else if constexpr (std::is_same_v<T, Owned>) {
          return Bytes(p);
        } else {
          return Bytes(*p);
        }
      },
      page_);
  // Checked once here, so that `value()` can cut its view without checking again.
  KEL_ASSERT(offset_ <= all.size() && len_ <= all.size() - offset_);
}

// The action is taken away from the source; otherwise both guards would remove a pair.
ValueGuard::ValueGuard(ValueGuard&& other) noexcept
    : page_(std::move(other.page_)), offset_(other.offset_), len_(other.len_), action_(std::exchange(other.action_, std::nullopt)) {}

// The pair stays in the page, and its value readable, until this point. `position` must still name
// the same pair, so the leaf must not be edited in between, and it must hold at least two pairs.
ValueGuard::~ValueGuard() {
  if (action_) {
    auto& page = std::get<WritablePage>(page_);
    LeafMutator(page, action_->fixed_key, action_->fixed_value).remove(action_->position);
  }
}

// The view is built anew from the holder on each call, so moving the guard leaves no stored
// pointer behind. A returned view must not be used after the guard is gone.
Bytes ValueGuard::value() const {
  return std::visit(
      [&](const auto& p) -> Bytes {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, PageRef>) {
          return p.memory().subspan(offset_, len_);
        } else if constexpr (std::is_same_v<T, WritablePage>) {
          return p.mem().subspan(offset_, len_);
        } else if constexpr (std::is_same_v<T, Owned>) {
          return Bytes(p).subspan(offset_, len_);
        } else {
          return Bytes(*p).subspan(offset_, len_);
        }
      },
      page_);
}

}  // namespace halv::tree_store
