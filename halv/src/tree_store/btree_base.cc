// Leaf and branch read views, key orders and page checksums.
#include "halv/src/tree_store/btree_base.h"

#include <algorithm>
#include <cstring>

#include "morvane-common/byte_order.h"
#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"

namespace halv::tree_store {

using morvane::common::err;
using morvane::common::format;
using page_store::xxh3_128;

// ---- Key orders ----

std::strong_ordering str_key_compare(Bytes a, Bytes b) {
  // Bytewise order over the common length, after which the shorter key comes first: "ab" and "abc"
  // agree in 2 bytes, and 2 < 3 puts "ab" in front. With an empty key memcmp is skipped, as its
  // data pointer may be null.
  size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

// All keys are equal, so a search matches the first entry it probes.
std::strong_ordering unit_key_compare(Bytes, Bytes) { return std::strong_ordering::equal; }

namespace {
// Yields 0 where fewer than 8 bytes remain. The comparisons below test the key width before they
// call it, so they do not depend on that value.
uint64_t le64_at(Bytes b, size_t at) { return b.size() >= at + 8 ? morvane::common::load_le<uint64_t>(b.data() + at) : 0; }
}  // namespace

std::strong_ordering allocator_state_key_compare(Bytes a, Bytes b) {
  // Keys of another width are not keys of this kind; they order by their bytes so that the
  // order stays total and no byte outside them is read.
  if (a.size() != 5 || b.size() != 5) return str_key_compare(a, b);
  if (auto c = a[0] <=> b[0]; c != 0) return c;
  // The four bytes after the first count only when the first is 0; otherwise two keys with the
  // same first byte are the same key. Keys {0, 255,0,0,0} and {0, 0,1,0,0} compare as 255 < 256,
  // although plain byte order would reverse them.
  if (a[0] != 0) return std::strong_ordering::equal;
  return morvane::common::load_le<uint32_t>(a.data() + 1) <=> morvane::common::load_le<uint32_t>(b.data() + 1);
}

std::strong_ordering transaction_id_with_pagination_compare(Bytes a, Bytes b) {
  if (a.size() != 16 || b.size() != 16) return str_key_compare(a, b);
  // The leading 8 bytes decide, and the trailing 8 order keys that share them. Both are
  // little-endian numbers, so a bytewise comparison would give another order.
  if (auto c = le64_at(a, 0) <=> le64_at(b, 0); c != 0) return c;
  return le64_at(a, 8) <=> le64_at(b, 8);
}

std::strong_ordering savepoint_id_compare(Bytes a, Bytes b) {
  if (a.size() != 8 || b.size() != 8) return str_key_compare(a, b);
  return le64_at(a, 0) <=> le64_at(b, 0);
}

namespace {

// Bisection shared by both searches: (index, found).
template <class KeyAt>
std::pair<size_t, bool> bisect(size_t n, Bytes query, KeyCompare compare, KeyAt key_at) {
  // Keys below lo are less than the query and keys from hi on are greater, which requires the keys
  // to be sorted by the same compare function.
  size_t lo = 0, hi = n;
  while (lo < hi) {
    // The midpoint rounded down, without forming lo + hi, which could overflow. For lo = 3 and hi
    // = 6: 3 & 6 is 2, (3 ^ 6) >> 1 is 2, so mid is 4.
    size_t mid = (lo & hi) + ((lo ^ hi) >> 1);
    auto c = compare(query, key_at(mid));
    if (c < 0) {
      hi = mid;
    } else if (c > 0) {
      lo = mid + 1;
    } else {
      return {mid, true};
    }
  }
  // Not found: lo is the index of the first key greater than the query, or n when there is none,
  // which is where the key would be inserted.
  return {lo, false};
}

}  // namespace

StorageError bad_page_type(const PageNumber& page, uint8_t type) {
  return StorageError::corrupted(format("Page {} corrupted. Unknown page type {}", page, unsigned{type}));
}

// ---- LeafAccessor ----

size_t LeafAccessor::key_start(size_t i) const {
  if (i == 0) return key_section_start();
  auto e = key_end(i - 1);
  KEL_ASSERT(e.has_value());
  return *e;
}

size_t LeafAccessor::value_start(size_t i) const {
  // The values follow directly after the keys, so the first value starts where the last key ends.
  // This needs at least one pair, which checked() ensures.
  auto e = i == 0 ? key_end(n_ - 1) : value_end(i - 1);
  KEL_ASSERT(e.has_value());
  return *e;
}

Result<LeafAccessor, StorageError> LeafAccessor::checked(Bytes mem, const PageNumber& page,
                                                         std::optional<uint32_t> fixed_key,
                                                         std::optional<uint32_t> fixed_value) {
  // Tested before the view is built, because the pair count is part of the four bytes in front of
  // the offsets.
  if (mem.size() < 4) return err(StorageError::corrupted(format("Leaf page {} corrupted. Page too short", page)));
  LeafAccessor leaf(mem, fixed_key, fixed_value);
  size_t n = leaf.n_;
  if (n == 0) return err(StorageError::corrupted(format("Leaf page {} corrupted. Number of pairs is zero", page)));
  // Every end must lie between its start and the end of the page, in order: keys from the key
  // section start, values from the last key end.
  size_t pos = leaf.key_section_start();
  if (pos > mem.size()) {
    return err(StorageError::corrupted(
        format("Leaf page {} corrupted. Last offset {} beyond end of data {}", page, pos, mem.size())));
  }
  if (!fixed_key && !fixed_value) {
    // The "&str" layout: the n key ends and then the n value ends lie back to back inside the
    // page (their end, the key section start, was just tested), and together they must ascend.
    const uint8_t* ends = mem.data() + 4;
    // With keys "a", "bc" and values "x", "yz" the key section starts at 4 + 16 = 20 and the ends
    // are 21, 23, 24, 26. Equal neighbours are accepted, they mean an empty key or value. j % n
    // turns a position among the value ends back into its pair number.
    for (size_t j = 0; j < 2 * n; ++j) {
      size_t end = morvane::common::load_le<uint32_t>(ends + 4 * j);
      if (end < pos || end > mem.size()) {
        return err(StorageError::corrupted(
            format("Leaf page {} corrupted. Offset of pair {} out of bounds", page, j % n)));
      }
      pos = end;
    }
    return leaf;
  }
  // Side 0 walks the key ends and side 1 the value ends. pos carries over between them, so the
  // first value may not end before the last key does.
  for (int side = 0; side < 2; ++side) {
    for (size_t i = 0; i < n; ++i) {
      auto end = side == 0 ? leaf.key_end(i) : leaf.value_end(i);
      if (!end || *end < pos || *end > mem.size()) {
        return err(StorageError::corrupted(
            format("Leaf page {} corrupted. Offset of pair {} out of bounds", page, i)));
      }
      pos = *end;
      // With a fixed width the ends are computed and not read from the page, so the first and the
      // last one are enough to test.
      if (side == 0 && fixed_key) break;  // computed ends are in order once the last one fits
      if (side == 1 && fixed_value) break;
    }
    if (side == 0 && fixed_key) {
      auto last = leaf.key_end(n - 1);
      if (*last > mem.size()) {
        return err(StorageError::corrupted(
            format("Leaf page {} corrupted. Last offset {} beyond end of data {}", page, *last, mem.size())));
      }
      // The loop stopped after the first key, so pos has to be moved to the last key's end before
      // the values are measured against it.
      pos = *last;
    }
    if (side == 1 && fixed_value) {
      auto last = leaf.value_end(n - 1);
      if (*last > mem.size()) {
        return err(StorageError::corrupted(
            format("Leaf page {} corrupted. Last offset {} beyond end of data {}", page, *last, mem.size())));
      }
    }
  }
  return leaf;
}

// Call it on a view that passed checked(): key_at treats a missing range as a programming error
// and not as a damaged page.
std::pair<size_t, bool> LeafAccessor::search(Bytes query, KeyCompare compare) const {
  return bisect(n_, query, compare, [&](size_t i) { return key_at(i); });
}

Bytes LeafAccessor::key_at(size_t i) const {
  auto e = entry_ranges(i);
  KEL_ASSERT(e.has_value());
  return mem_.subspan(e->first.first, e->first.second - e->first.first);
}

std::optional<std::pair<Bytes, Bytes>> LeafAccessor::entry(size_t i) const {
  auto r = entry_ranges(i);
  if (!r) return std::nullopt;
  return std::pair{mem_.subspan(r->first.first, r->first.second - r->first.first),
                   mem_.subspan(r->second.first, r->second.second - r->second.first)};
}

std::optional<LeafAccessor::Range> LeafAccessor::value_range(size_t i) const {
  auto r = entry_ranges(i);
  if (!r) return std::nullopt;
  return r->second;
}

// Where value i starts; i may equal the pair count and then gives the end of the last value. In a
// leaf with keys "a", "bc" and values "x", "yz" the offsets for 0, 1 and 2 are 23, 24 and 26.
std::optional<size_t> LeafAccessor::value_offset(size_t i) const {
  if (n_ == 0 || i > n_) return std::nullopt;
  if (i == n_) return value_end(n_ - 1);
  return i == 0 ? key_end(n_ - 1) : value_end(i - 1);
}

size_t LeafAccessor::first_value_offset() const {
  auto e = value_offset(0);
  KEL_ASSERT(e.has_value());
  return *e;
}

// Bytes of the keys and values of pairs start up to but not including end, without their offset
// entries. With keys "a", "bc" and values "x", "yz", pair 1 alone gives 2 + 2 = 4. An end of 0 is
// handled apart because end - 1 would wrap.
size_t LeafAccessor::pairs_length(size_t start, size_t end) const {
  return keys_length(start, end) + (end == 0 ? 0 : *value_end(end - 1) - value_start(start));
}

size_t LeafAccessor::keys_length(size_t start, size_t end) const {
  KEL_ASSERT(start <= end && end <= n_);
  if (end == 0) return 0;
  return *key_end(end - 1) - key_start(start);
}

// Counts from the start of the page, so header and offsets are included. It is the same length
// that leaf_page_checksum hashes.
size_t LeafAccessor::total_length() const {
  KEL_ASSERT(n_ > 0);
  auto e = value_end(n_ - 1);
  KEL_ASSERT(e.has_value());
  return *e;
}

std::pair<Bytes, Bytes> LeafAccessor::last_entry() const {
  KEL_ASSERT(n_ > 0);
  auto e = entry(n_ - 1);
  KEL_ASSERT(e.has_value());
  return *e;
}

// ---- BranchAccessor ----


size_t BranchAccessor::key_start(size_t i) const {
  if (i == 0) return key_section_start();
  auto e = key_end(i - 1);
  KEL_ASSERT(e.has_value());
  return *e;
}

Result<BranchAccessor, StorageError> BranchAccessor::checked(Bytes mem, const PageNumber& page,
                                                             std::optional<uint32_t> fixed_key) {
  if (mem.size() < 4) return err(StorageError::corrupted(format("Branch page {} corrupted. Page too short", page)));
  BranchAccessor b(mem, fixed_key);
  if (b.n_ == 0) return err(StorageError::corrupted(format("Branch page {} corrupted. Number of keys is zero", page)));
  size_t pos = b.key_section_start();
  // The child checksums, the child numbers and any stored key ends lie in front of the key
  // section. Once its start is inside the page, they can be read without further tests.
  if (pos > mem.size()) {
    return err(StorageError::corrupted(
        format("Branch page {} corrupted. Last offset {} beyond end of data {}", page, pos, mem.size())));
  }
  if (fixed_key) {
    // Fixed-width key ends are computed and ascend by themselves, so the last one bounds them all.
    size_t last = *b.key_end(b.n_ - 1);
    if (last > mem.size()) {
      return err(StorageError::corrupted(
          format("Branch page {} corrupted. Last offset {} beyond end of data {}", page, last, mem.size())));
    }
    return b;
  }
  // The n key ends lie inside the page (their end, the key section start, was just tested).
  const uint8_t* ends = mem.data() + 8 + 24 * (b.n_ + 1);
  for (size_t i = 0; i < b.n_; ++i) {
    size_t end = morvane::common::load_le<uint32_t>(ends + 4 * i);
    if (end < pos || end > mem.size()) {
      return err(StorageError::corrupted(format("Branch page {} corrupted. Offset of key {} out of bounds", page, i)));
    }
    pos = end;
  }
  return b;
}

std::optional<Bytes> BranchAccessor::key(size_t i) const {
  if (i >= n_) return std::nullopt;
  auto e = key_end(i);
  auto s = i == 0 ? std::optional<size_t>(key_section_start()) : key_end(i - 1);
  // These tests make the call usable on a view that did not pass checked(): offsets that are out
  // of order or beyond the page give no key, and nothing outside the page is read.
  if (!e || !s || *s > *e || *e > mem_.size()) return std::nullopt;
  return mem_.subspan(*s, *e - *s);
}

std::optional<PageNumber> BranchAccessor::child_page(size_t i) const {
  if (i > n_) return std::nullopt;
  // The child numbers follow 8 header bytes and n + 1 checksums of 16 bytes. With n = 2 they start
  // at 56, so child 1 is at 64. An index equal to n_ is valid, since there is one child more than
  // keys.
  size_t at = 8 + 16 * (n_ + 1) + 8 * i;
  if (at + 8 > mem_.size()) return std::nullopt;
  return PageNumber::from_le_bytes(mem_.data() + at);
}

std::optional<Checksum> BranchAccessor::child_checksum(size_t i) const {
  if (i > n_) return std::nullopt;
  size_t at = 8 + 16 * i;
  if (at + 16 > mem_.size()) return std::nullopt;
  return morvane::common::load_le<u128>(mem_.data() + at);
}

// A key is the inclusive upper bound of the child with the same index. With keys 10 and 20, a
// query of 10 goes to child 0, 15 and 20 go to child 1, and 25, above both, goes to child 2.
std::pair<size_t, PageNumber> BranchAccessor::find_child(Bytes query, KeyCompare compare) const {
  auto [i, found] = bisect(n_, query, compare, [&](size_t k) {
    auto key_bytes = key(k);
    KEL_ASSERT(key_bytes.has_value());
    return *key_bytes;
  });
  auto child = child_page(i);
  KEL_ASSERT(child.has_value());
  return {i, *child};
}

size_t BranchAccessor::total_length() const {
  KEL_ASSERT(n_ > 0);
  auto e = key_end(n_ - 1);
  KEL_ASSERT(e.has_value());
  return *e;
}

// ---- Checksums ----

Result<Checksum, StorageError> leaf_page_checksum(Bytes mem, const PageNumber& page,
                                                  std::optional<uint32_t> fixed_key,
                                                  std::optional<uint32_t> fixed_value) {
  LeafAccessor leaf(mem, fixed_key, fixed_value);
  size_t n = leaf.num_pairs();
  if (n == 0) return err(StorageError::corrupted(format("Leaf page {} corrupted. Number of pairs is zero", page)));
  auto end = leaf.value_end(n - 1);
  if (!end) {
    return err(StorageError::corrupted(format("Leaf page {} corrupted. Couldn't find offset for pair {}", page, n - 1)));
  }
  // Must precede first(), which requires a length within the span. Just the last end is tested
  // here; whether the ends before it ascend is for checked() to establish.
  if (*end > mem.size()) {
    return err(StorageError::corrupted(
        format("Leaf page {} corrupted. Last offset {} beyond end of data {}", page, *end, mem.size())));
  }
  // The hash stops at the last value's end, so leftover bytes behind it do not affect the
  // checksum.
  return xxh3_128(mem.first(*end), 0);
}

Result<Checksum, StorageError> branch_page_checksum(Bytes mem, const PageNumber& page,
                                                    std::optional<uint32_t> fixed_key) {
  BranchAccessor branch(mem, fixed_key);
  size_t n = branch.num_keys();
  if (n == 0) return err(StorageError::corrupted(format("Branch page {} corrupted. Number of keys is zero", page)));
  auto end = branch.key_end(n - 1);
  if (!end) {
    return err(StorageError::corrupted(format("Branch page {} corrupted. Can't find offset for key {}", page, n - 1)));
  }
  if (*end > mem.size()) {
    return err(StorageError::corrupted(
        format("Branch page {} corrupted. Last offset {} beyond end of data {}", page, *end, mem.size())));
  }
  // The hashed bytes include the children's numbers and checksums, so a branch's checksum depends
  // on everything below it. After a child's entry has changed, the sum has to be taken anew.
  return xxh3_128(mem.first(*end), 0);
}

}  // namespace halv::tree_store
