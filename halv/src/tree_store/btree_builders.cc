// Page writers and builders: new leaf and branch pages, whole or split in two, and the in-place
// rewrite of one branch child entry.
#include <cstring>

#include "halv/src/tree_store/btree_base.h"
#include "morvane-common/byte_order.h"
#include "morvane-common/fatal.h"

namespace halv::tree_store {


// Bytes 2 and 3 hold the count as little-endian u16, so a node can hold no more than 65535 pairs
// or keys.
void store_count(std::span<uint8_t> mem, size_t n) {
  KEL_ASSERT(n <= 0xFFFF && mem.size() >= 4);
  morvane::common::store_le<uint16_t>(mem.data() + 2, static_cast<uint16_t>(n));
}

// Stored ends count from the start of the page, not from the start of the key or value section.
void store_end_offset(std::span<uint8_t> mem, size_t at, uint64_t v) {
  // Testing `at <= mem.size()` first keeps the unsigned subtraction from wrapping.
  KEL_ASSERT(v <= 0xFFFFFFFFu && at <= mem.size() && mem.size() - at >= 4);
  morvane::common::store_le<uint32_t>(mem.data() + at, static_cast<uint32_t>(v));
}

namespace {
void copy_to(std::span<uint8_t> mem, size_t at, Bytes b) {
  KEL_ASSERT(at <= mem.size() && b.size() <= mem.size() - at);
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(mem.data() + at, b.data(), b.size());
}
}  // namespace

// With both widths variable, 3 pairs with 10 key bytes and 20 value bytes need 4 + 12 + 12 + 10 +
// 20 = 58 bytes; a fixed key width drops one table and gives 46.
uint64_t leaf_required_bytes(const TreeKind& kind, uint64_t pairs, uint64_t key_bytes, uint64_t value_bytes) {
  return 4 + (kind.fixed_key ? 0 : 4 * pairs) + (kind.fixed_value ? 0 : 4 * pairs) + key_bytes + value_bytes;
}

// Each child costs 24 bytes, a 16-byte checksum and an 8-byte page number. Two variable-width keys
// of 10 bytes in total need 8 + 72 + 8 + 10 = 98.
uint64_t branch_required_bytes(std::optional<uint32_t> fixed_key, uint64_t keys, uint64_t key_bytes) {
  return 8 + 24 * (keys + 1) + (fixed_key ? 0 : 4 * keys) + key_bytes;
}

// ---- LeafPageWriter ----

LeafPageWriter::LeafPageWriter(std::span<uint8_t> mem, size_t num_pairs, std::optional<uint32_t> fixed_key,
                               std::optional<uint32_t> fixed_value, size_t provisioned_key_bytes)
    : mem_(mem), fixed_key_(fixed_key), fixed_value_(fixed_value), n_(num_pairs), provisioned_(provisioned_key_bytes) {
  KEL_ASSERT(mem.size() >= 4 && num_pairs <= 0xFFFF);
  mem_[0] = LEAF;
  store_count(mem_, n_);
  next_key_ = 4 + (fixed_key_ ? 0 : 4 * n_) + (fixed_value_ ? 0 : 4 * n_);
  // Keys and values are filled side by side, so the total key size must be known before the first
  // append to place the value section.
  next_value_ = next_key_ + provisioned_;
}

void LeafPageWriter::append(Bytes key, Bytes value) {
  KEL_ASSERT(written_ < n_);
  if (fixed_key_) KEL_ASSERT(key.size() == *fixed_key_);
  if (fixed_value_) KEL_ASSERT(value.size() == *fixed_value_);
  size_t section = 4 + (fixed_key_ ? 0 : 4 * n_) + (fixed_value_ ? 0 : 4 * n_);
  // For two variable-width pairs with keys of 1 and 2 bytes, the keys start at 4 + 8 + 8 = 20, the
  // stored key ends are 21 and 23, and the first value starts at 23.
  if (!fixed_key_) store_end_offset(mem_, 4 + 4 * written_, next_key_ + key.size());
  copy_to(mem_, next_key_, key);
  next_key_ += key.size();
  // Keys past the provisioned size would run into the value section.
  KEL_ASSERT(next_key_ - section <= provisioned_);
  if (!fixed_value_) store_end_offset(mem_, 4 + 4 * written_ + (fixed_key_ ? 0 : 4 * n_), next_value_ + value.size());
  copy_to(mem_, next_value_, value);
  next_value_ += value.size();
  ++written_;
}

void LeafPageWriter::finish() {
  size_t section = 4 + (fixed_key_ ? 0 : 4 * n_) + (fixed_value_ ? 0 : 4 * n_);
  // The keys must fill their section exactly, because readers take the last key's end as the start
  // of the first value; a gap would shift that start.
  KEL_ASSERT(written_ == n_ && section + provisioned_ == next_key_);
}

// ---- BranchPageWriter ----

BranchPageWriter::BranchPageWriter(std::span<uint8_t> mem, size_t num_keys, std::optional<uint32_t> fixed_key)
    : mem_(mem), fixed_key_(fixed_key), n_(num_keys) {
  KEL_ASSERT(num_keys >= 1 && num_keys <= 0xFFFF && mem.size() >= 8 + 24 * (num_keys + 1));
  mem_[0] = BRANCH;
  store_count(mem_, n_);
  next_key_ = 8 + 24 * (n_ + 1) + (fixed_key_ ? 0 : 4 * n_);
}

// Child 0 has no key before it, so it is written apart from the others. It is not counted in
// `written_`, so `finish` does not vouch for it.
void BranchPageWriter::write_first_child(const PageNumber& page, Checksum checksum) {
  morvane::common::store_le<u128>(mem_.data() + 8, checksum);
  page.to_le_bytes(mem_.data() + 8 + 16 * (n_ + 1));
}

// Key i separates children i and i + 1, so this call stores child i + 1. With n = 2 and i = 0 the
// checksum goes to byte 24, the page number to 64 and the key end to 80.
void BranchPageWriter::write_key_and_child(Bytes key, const PageNumber& page, Checksum checksum, size_t i) {
  // Calls must come in index order, since each key is placed directly after the previous one.
  KEL_ASSERT(i < n_ && i == written_);
  morvane::common::store_le<u128>(mem_.data() + 8 + 16 * (i + 1), checksum);
  page.to_le_bytes(mem_.data() + 8 + 16 * (n_ + 1) + 8 * (i + 1));
  if (fixed_key_) {
    KEL_ASSERT(key.size() == *fixed_key_);
  } else {
    store_end_offset(mem_, 8 + 24 * (n_ + 1) + 4 * i, next_key_ + key.size());
  }
  copy_to(mem_, next_key_, key);
  next_key_ += key.size();
  ++written_;
}

void BranchPageWriter::finish() { KEL_ASSERT(written_ == n_); }

// ---- LeafBuilder ----

LeafBuilder::LeafBuilder(std::shared_ptr<PageManager> mem, std::shared_ptr<PageTracker> tracker, size_t capacity,
                         std::optional<uint32_t> fixed_key, std::optional<uint32_t> fixed_value)
    : mem_(std::move(mem)), tracker_(std::move(tracker)), fixed_key_(fixed_key), fixed_value_(fixed_value) {
  pairs_.reserve(capacity);
}

void LeafBuilder::push(Bytes key, Bytes value) {
  // Only the spans are kept, so the bytes behind them must stay alive and unchanged until the
  // pages are built. Pairs are written in push order, with no sorting.
  pairs_.emplace_back(key, value);
  key_bytes_ += key.size();
  value_bytes_ += value.size();
}

void LeafBuilder::push_all_except(const LeafAccessor& leaf, std::optional<size_t> skip) {
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    if (skip && *skip == i) continue;
    auto e = leaf.entry(i);
    KEL_ASSERT(e.has_value());
    push(e->first, e->second);
  }
}

// A single pair cannot be divided, so it never asks for a split, however large; `write` then
// requests a page of the size it needs.
bool LeafBuilder::needs_split() const {
  TreeKind kind{fixed_key_, fixed_value_, nullptr};
  return leaf_required_bytes(kind, pairs_.size(), key_bytes_, value_bytes_) > mem_->get_page_size() &&
         pairs_.size() > 1;
}

// `key_bytes` must be the exact key total of pairs [from, to), since it fixes where the values
// start and `finish` checks it.
Result<WritablePage, StorageError> LeafBuilder::write(size_t from, size_t to, uint64_t key_bytes,
                                                      uint64_t value_bytes) {
  TreeKind kind{fixed_key_, fixed_value_, nullptr};
  uint64_t size = leaf_required_bytes(kind, to - from, key_bytes, value_bytes);
  // End offsets are stored as u32, so the whole node must stay within that range.
  KEL_ASSERT(size <= 0xFFFFFFFFu);
  auto page = KEL_TRY(mem_->allocate_tracked_page(size, *tracker_));
  LeafPageWriter writer(page.mem(), to - from, fixed_key_, fixed_value_, key_bytes);
  for (size_t i = from; i < to; ++i) writer.append(pairs_[i].first, pairs_[i].second);
  writer.finish();
  return page;
}

Result<WritablePage, StorageError> LeafBuilder::build() && {
  return write(0, pairs_.size(), key_bytes_, value_bytes_);
}

Result<std::tuple<WritablePage, Bytes, WritablePage>, StorageError> LeafBuilder::build_two_pages() && {
  size_t p = pairs_.size();
  KEL_ASSERT(p >= 2);
  uint64_t total = key_bytes_ + value_bytes_;
  uint64_t half = total / 2;
  uint64_t sum = 0, first_keys = 0;
  size_t d = 0;
  // Pairs go to the first page until it holds at least half the bytes; stopping at p - 1 leaves
  // one for the second. Pair sizes 10, 10, 50, 10 have half = 40 and running sums 10, 20, 70, so
  // three pairs go first and one second.
  while (d < p - 1) {
    sum += pairs_[d].first.size() + pairs_[d].second.size();
    first_keys += pairs_[d].first.size();
    ++d;
    if (sum >= half) break;
  }
  auto first = KEL_TRY(write(0, d, first_keys, sum - first_keys));
  auto second = KEL_TRY(write(d, p, key_bytes_ - first_keys, total - sum - (key_bytes_ - first_keys)));
  // The separator is the first page's last key because `find_child` takes the first child whose
  // separator is not below the query. It still points into the pushed bytes, not into the new
  // page.
  return std::tuple<WritablePage, Bytes, WritablePage>{std::move(first), pairs_[d - 1].first, std::move(second)};
}

// ---- BranchBuilder ----

BranchBuilder::BranchBuilder(std::shared_ptr<PageManager> mem, std::shared_ptr<PageTracker> tracker,
                             size_t child_capacity, std::optional<uint32_t> fixed_key)
    : mem_(std::move(mem)), tracker_(std::move(tracker)), fixed_key_(fixed_key) {
  // A capacity of zero would wrap in the subtraction below.
  KEL_ASSERT(child_capacity >= 1);
  children_.reserve(child_capacity);
  keys_.reserve(child_capacity - 1);
}

void BranchBuilder::push_child(const PageNumber& page, Checksum checksum) { children_.emplace_back(page, checksum); }

void BranchBuilder::push_key(Bytes key) {
  keys_.push_back(key);
  key_bytes_ += key.size();
}

// Appending to a builder that already holds children needs a `push_key` for the separator between
// the two groups first; otherwise the keys end up one short of what `build` expects.
void BranchBuilder::push_all(const BranchAccessor& branch) {
  for (size_t i = 0; i < branch.child_count(); ++i) {
    auto page = branch.child_page(i);
    auto checksum = branch.child_checksum(i);
    KEL_ASSERT(page.has_value() && checksum.has_value());
    push_child(*page, *checksum);
  }
  for (size_t i = 0; i < branch.num_keys(); ++i) {
    auto key = branch.key(i);
    KEL_ASSERT(key.has_value());
    push_key(*key);
  }
}

// The separators stay as they are, so the new child must cover the same key range as the old one.
void BranchBuilder::replace_child(size_t i, const PageNumber& page, Checksum checksum) {
  KEL_ASSERT(i < children_.size());
  children_[i] = {page, checksum};
}

// A lone child has no separator, and a branch page needs at least one key, so such a node cannot
// be built as a branch.
std::optional<std::pair<PageNumber, Checksum>> BranchBuilder::only_child() const {
  KEL_ASSERT(!children_.empty());
  if (children_.size() == 1) return children_[0];
  return std::nullopt;
}

// Three keys are the minimum because a split hands one key to the caller and each half must keep
// at least one.
bool BranchBuilder::needs_split() const {
  return branch_required_bytes(fixed_key_, keys_.size(), key_bytes_) > mem_->get_page_size() && keys_.size() >= 3;
}

Result<WritablePage, StorageError> BranchBuilder::write(size_t first_key, size_t end_key, uint64_t key_bytes) {
  size_t q = end_key - first_key;
  uint64_t size = branch_required_bytes(fixed_key_, q, key_bytes);
  KEL_ASSERT(size <= 0xFFFFFFFFu);
  auto page = KEL_TRY(mem_->allocate_tracked_page(size, *tracker_));
  BranchPageWriter writer(page.mem(), q, fixed_key_);
  // Keys first_key .. end_key-1 sit between children first_key .. end_key.
  writer.write_first_child(children_[first_key].first, children_[first_key].second);
  for (size_t i = first_key; i < end_key; ++i) {
    writer.write_key_and_child(keys_[i], children_[i + 1].first, children_[i + 1].second, i - first_key);
  }
  writer.finish();
  return page;
}

Result<WritablePage, StorageError> BranchBuilder::build() && {
  KEL_ASSERT(children_.size() == keys_.size() + 1);
  return write(0, keys_.size(), key_bytes_);
}

// The split is by key count, and the middle key goes into neither page. With 5 keys, d = 2: the
// first page takes keys 0-1 and children 0-2, key 2 is returned as separator, and the second takes
// keys 3-4 and children 3-5.
Result<std::tuple<WritablePage, Bytes, WritablePage>, StorageError> BranchBuilder::build_two_pages() && {
  size_t q = keys_.size();
  KEL_ASSERT(q >= 3 && children_.size() == q + 1);
  size_t d = q / 2;
  uint64_t first_bytes = 0;
  for (size_t i = 0; i < d; ++i) first_bytes += keys_[i].size();
  auto first = KEL_TRY(write(0, d, first_bytes));
  auto second = KEL_TRY(write(d + 1, q, key_bytes_ - first_bytes - keys_[d].size()));
  return std::tuple<WritablePage, Bytes, WritablePage>{std::move(first), keys_[d], std::move(second)};
}

// ---- BranchMutator ----

BranchMutator::BranchMutator(WritablePage& page) : page_(page) {
  KEL_ASSERT(page.mem().size() >= 4 && page.mem()[0] == BRANCH);
}

// Both fields have fixed width, so nothing else in the page moves. The page's own bytes change, so
// a checksum taken of it earlier no longer matches.
void BranchMutator::set_child(size_t i, const PageNumber& page, Checksum checksum) {
  auto mem = page_.mem();
  size_t n = load_count(mem);
  // `i` may equal n, because n keys have n + 1 children.
  KEL_ASSERT(i <= n && 8 + 24 * (n + 1) <= mem.size());
  morvane::common::store_le<u128>(mem.data() + 8 + 16 * i, checksum);
  page.to_le_bytes(mem.data() + 8 + 16 * (n + 1) + 8 * i);
}

}  // namespace halv::tree_store
