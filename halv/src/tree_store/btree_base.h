// Node pages of the database's copy-on-write B-trees: the leaf and branch byte layouts, read
// views over them, page checksums, the page builders and writers, in-place editors, and the value
// guards through which stored bytes are handed out. The layouts are described in PAGES.md.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "halv/src/tree_store/page_store/bitmap.h"
#include "halv/src/tree_store/page_store/error.h"
#include "halv/src/tree_store/page_store/header.h"
#include "halv/src/tree_store/page_store/page_manager.h"
#include "halv/src/tree_store/page_store/xxh3.h"
#include "morvane-common/byte_order.h"
#include "morvane-common/fatal.h"

namespace halv::tree_store {

using BtreeHeader = page_store::BtreeHeader;
using PageManager = page_store::PageManager;
using PageNumber = page_store::PageNumber;
using PageRef = page_store::PageRef;
using PageTracker = page_store::PageTracker;
using SharedPageBytes = page_store::SharedPageBytes;
using StorageError = page_store::StorageError;
using u128 = page_store::u128;
using WritablePage = page_store::WritablePage;
template <class T, class E>
using Result = morvane::common::Result<T, E>;
template <class E>
using Status = morvane::common::Status<E>;
using Unit = morvane::common::Unit;

using Bytes = std::span<const uint8_t>;
using Checksum = u128;

inline constexpr uint8_t LEAF = 1;
inline constexpr uint8_t BRANCH = 2;
// Stands for the checksum of a page the running write transaction wrote, until finalisation.
inline constexpr Checksum PENDING_CHECKSUM = 999;

// Fields every node page shares: the type byte (0 for empty memory), the u16 pair or key count at
// bytes 2-3, and u32 end offsets.
inline uint8_t page_type(Bytes mem) { return mem.empty() ? 0 : mem[0]; }
// The readers are inline: a range walk reads them for every entry it hands out.
inline uint16_t load_count(Bytes mem) {
  KEL_ASSERT(mem.size() >= 4);
  return morvane::common::load_le<uint16_t>(mem.data() + 2);
}
void store_count(std::span<uint8_t> mem, size_t n);
// The u32 end offset at byte `at`; absent when it does not lie wholly inside `mem`.
inline std::optional<size_t> load_end_offset(Bytes mem, size_t at) {
  if (at > mem.size() || mem.size() - at < 4) return std::nullopt;
  return morvane::common::load_le<uint32_t>(mem.data() + at);
}
void store_end_offset(std::span<uint8_t> mem, size_t at, uint64_t v);

// Three-way order of two stored keys; the query is always the first operand.
using KeyCompare = std::strong_ordering (*)(Bytes, Bytes);

// "&str": unsigned bytes, a proper prefix first.
std::strong_ordering str_key_compare(Bytes a, Bytes b);
// "()": every key is equal.
std::strong_ordering unit_key_compare(Bytes a, Bytes b);
// 5 bytes: tag, then a u32 LE region compared only between two tag-0 keys.
std::strong_ordering allocator_state_key_compare(Bytes a, Bytes b);
// 16 bytes: u64 LE transaction id, then u64 LE pagination id (also the legacy freed key).
std::strong_ordering transaction_id_with_pagination_compare(Bytes a, Bytes b);
// 8 bytes: u64 LE.
std::strong_ordering savepoint_id_compare(Bytes a, Bytes b);

// The shape and order of one tree: fixed widths (absent = variable width) and the key order.
struct TreeKind {
  std::optional<uint32_t> fixed_key;
  std::optional<uint32_t> fixed_value;
  KeyCompare compare = str_key_compare;
};

// ---- Read views ----------------------------------------------------------------------------

// A leaf: u8 type, u8 reserved, u16 n, [n u32 key ends], [n u32 value ends], keys, values.
// Made unchecked (`LeafAccessor(...)`) over pages this process just wrote, or checked
// (`LeafAccessor::checked`) over pages read from the file: a checked view has every offset in
// order and inside the page, so its accessors never read outside it.
class LeafAccessor {
 public:
  LeafAccessor(Bytes mem, std::optional<uint32_t> fixed_key, std::optional<uint32_t> fixed_value);
  // Corrupted (naming `page`) unless the leaf holds at least one pair and every end offset
  // lies in order inside `mem`.
  static Result<LeafAccessor, StorageError> checked(Bytes mem, const PageNumber& page,
                                                    std::optional<uint32_t> fixed_key,
                                                    std::optional<uint32_t> fixed_value);

  size_t num_pairs() const { return n_; }
  // (index, found): the equal key, or the insertion position.
  std::pair<size_t, bool> search(Bytes query, KeyCompare compare) const;
  Bytes key_at(size_t i) const;
  std::optional<std::pair<Bytes, Bytes>> entry(size_t i) const;
  using Range = std::pair<size_t, size_t>;
  std::optional<std::pair<Range, Range>> entry_ranges(size_t i) const;
  std::optional<Range> value_range(size_t i) const;
  std::optional<size_t> value_offset(size_t i) const;
  size_t first_value_offset() const;
  size_t pairs_length(size_t start, size_t end) const;
  size_t keys_length(size_t start, size_t end) const;
  size_t total_length() const;
  std::pair<Bytes, Bytes> last_entry() const;

  // End offsets; absent when the slot is outside the page or the index out of range.
  std::optional<size_t> key_end(size_t i) const;
  std::optional<size_t> value_end(size_t i) const;
  size_t key_start(size_t i) const;
  size_t value_start(size_t i) const;
  size_t key_section_start() const;

 private:
  Bytes mem_;
  std::optional<uint32_t> fixed_key_;
  std::optional<uint32_t> fixed_value_;
  size_t n_;
};

inline LeafAccessor::LeafAccessor(Bytes mem, std::optional<uint32_t> fixed_key, std::optional<uint32_t> fixed_value)
    : mem_(mem), fixed_key_(fixed_key), fixed_value_(fixed_value), n_(load_count(mem)) {}

inline size_t LeafAccessor::key_section_start() const {
  return 4 + (fixed_key_ ? 0 : 4 * n_) + (fixed_value_ ? 0 : 4 * n_);
}

inline std::optional<size_t> LeafAccessor::key_end(size_t i) const {
  if (i >= n_) return std::nullopt;
  if (fixed_key_) return key_section_start() + size_t{*fixed_key_} * (i + 1);
  return load_end_offset(mem_, 4 + 4 * i);
}

inline std::optional<size_t> LeafAccessor::value_end(size_t i) const {
  if (i >= n_) return std::nullopt;
  if (fixed_value_) {
    auto last_key = key_end(n_ - 1);
    if (!last_key) return std::nullopt;
    return *last_key + size_t{*fixed_value_} * (i + 1);
  }
  return load_end_offset(mem_, 4 + 4 * i + (fixed_key_ ? 0 : 4 * n_));
}

inline std::optional<std::pair<LeafAccessor::Range, LeafAccessor::Range>> LeafAccessor::entry_ranges(size_t i) const {
  if (i >= n_) return std::nullopt;
  if (!fixed_key_ && !fixed_value_) {
    // Both end tables present (the "&str" layout): one bounds test covers all four loads.
    const size_t tables_end = key_section_start();
    if (tables_end > mem_.size()) return std::nullopt;
    const uint8_t* key_ends = mem_.data() + 4;
    const uint8_t* value_ends = key_ends + 4 * n_;
    size_t ks = i == 0 ? tables_end : morvane::common::load_le<uint32_t>(key_ends + 4 * (i - 1));
    size_t ke = morvane::common::load_le<uint32_t>(key_ends + 4 * i);
    size_t vs = morvane::common::load_le<uint32_t>(i == 0 ? key_ends + 4 * (n_ - 1) : value_ends + 4 * (i - 1));
    size_t ve = morvane::common::load_le<uint32_t>(value_ends + 4 * i);
    if (ks > ke || ke > mem_.size() || vs > ve || ve > mem_.size()) return std::nullopt;
    return std::pair{Range{ks, ke}, Range{vs, ve}};
  }
  auto ke = key_end(i);
  auto ks = i == 0 ? std::optional<size_t>(key_section_start()) : key_end(i - 1);
  auto ve = value_end(i);
  auto vs = i == 0 ? key_end(n_ - 1) : value_end(i - 1);
  if (!ke || !ks || !ve || !vs) return std::nullopt;
  // Reversed or outside offsets (an unchecked damaged page) give an absent entry, never a read
  // beyond the page.
  if (*ks > *ke || *ke > mem_.size() || *vs > *ve || *ve > mem_.size()) return std::nullopt;
  return std::pair{Range{*ks, *ke}, Range{*vs, *ve}};
}

// A branch: u8 type, u8 reserved, u16 n, u32 reserved, (n+1) u128 child checksums,
// (n+1) u64 child page numbers, [n u32 key ends], keys.
class BranchAccessor {
 public:
  BranchAccessor(Bytes mem, std::optional<uint32_t> fixed_key);
  // Corrupted unless the branch holds at least one key and every end offset lies in order
  // inside `mem`.
  static Result<BranchAccessor, StorageError> checked(Bytes mem, const PageNumber& page,
                                                      std::optional<uint32_t> fixed_key);

  size_t num_keys() const { return n_; }
  size_t child_count() const { return n_ + 1; }
  std::optional<Bytes> key(size_t i) const;
  std::optional<PageNumber> child_page(size_t i) const;
  std::optional<Checksum> child_checksum(size_t i) const;
  // (child index, child page): the first child whose separator is >= the query, else the last.
  std::pair<size_t, PageNumber> find_child(Bytes query, KeyCompare compare) const;
  size_t total_length() const;
  std::optional<size_t> key_end(size_t i) const;
  size_t key_start(size_t i) const;
  size_t key_section_start() const;

 private:
  Bytes mem_;
  std::optional<uint32_t> fixed_key_;
  size_t n_;
};

inline BranchAccessor::BranchAccessor(Bytes mem, std::optional<uint32_t> fixed_key)
    : mem_(mem), fixed_key_(fixed_key), n_(load_count(mem)) {}

inline size_t BranchAccessor::key_section_start() const { return 8 + 24 * (n_ + 1) + (fixed_key_ ? 0 : 4 * n_); }

inline std::optional<size_t> BranchAccessor::key_end(size_t i) const {
  if (i >= n_) return std::nullopt;
  if (fixed_key_) return key_section_start() + size_t{*fixed_key_} * (i + 1);
  return load_end_offset(mem_, 8 + 24 * (n_ + 1) + 4 * i);
}

// Checksums of a node page's used bytes, or Corrupted with the page named.
Result<Checksum, StorageError> leaf_page_checksum(Bytes mem, const PageNumber& page,
                                                  std::optional<uint32_t> fixed_key,
                                                  std::optional<uint32_t> fixed_value);
Result<Checksum, StorageError> branch_page_checksum(Bytes mem, const PageNumber& page,
                                                    std::optional<uint32_t> fixed_key);

// Corrupted for a type byte that is neither LEAF nor BRANCH.
StorageError bad_page_type(const PageNumber& page, uint8_t type);

// ---- Page writers and builders ---------------------------------------------------------------

// Required sizes of a node in bytes.
uint64_t leaf_required_bytes(const TreeKind& kind, uint64_t pairs, uint64_t key_bytes, uint64_t value_bytes);
uint64_t branch_required_bytes(std::optional<uint32_t> fixed_key, uint64_t keys, uint64_t key_bytes);

class LeafPageWriter {
 public:
  LeafPageWriter(std::span<uint8_t> mem, size_t num_pairs, std::optional<uint32_t> fixed_key,
                 std::optional<uint32_t> fixed_value, size_t provisioned_key_bytes);
  void append(Bytes key, Bytes value);
  void finish();

 private:
  std::span<uint8_t> mem_;
  std::optional<uint32_t> fixed_key_, fixed_value_;
  size_t n_, provisioned_, written_ = 0, next_key_, next_value_;
};

class BranchPageWriter {
 public:
  BranchPageWriter(std::span<uint8_t> mem, size_t num_keys, std::optional<uint32_t> fixed_key);
  void write_first_child(const PageNumber& page, Checksum checksum);
  void write_key_and_child(Bytes key, const PageNumber& page, Checksum checksum, size_t i);
  void finish();

 private:
  std::span<uint8_t> mem_;
  std::optional<uint32_t> fixed_key_;
  size_t n_, written_ = 0, next_key_;
};

class LeafBuilder {
 public:
  LeafBuilder(std::shared_ptr<PageManager> mem, std::shared_ptr<PageTracker> tracker, size_t capacity,
              std::optional<uint32_t> fixed_key, std::optional<uint32_t> fixed_value);
  void push(Bytes key, Bytes value);
  void push_all_except(const LeafAccessor& leaf, std::optional<size_t> skip);
  void push_all(const LeafAccessor& leaf) { push_all_except(leaf, std::nullopt); }
  size_t len() const { return pairs_.size(); }
  bool needs_split() const;
  Result<WritablePage, StorageError> build() &&;
  // (first page, separator = last key of the first page, as the pushed bytes, second page).
  Result<std::tuple<WritablePage, Bytes, WritablePage>, StorageError> build_two_pages() &&;

 private:
  Result<WritablePage, StorageError> write(size_t from, size_t to, uint64_t key_bytes, uint64_t value_bytes);
  std::shared_ptr<PageManager> mem_;
  std::shared_ptr<PageTracker> tracker_;
  std::optional<uint32_t> fixed_key_, fixed_value_;
  std::vector<std::pair<Bytes, Bytes>> pairs_;
  uint64_t key_bytes_ = 0, value_bytes_ = 0;
};

class BranchBuilder {
 public:
  BranchBuilder(std::shared_ptr<PageManager> mem, std::shared_ptr<PageTracker> tracker, size_t child_capacity,
                std::optional<uint32_t> fixed_key);
  void push_child(const PageNumber& page, Checksum checksum);
  void push_key(Bytes key);
  void push_all(const BranchAccessor& branch);
  void replace_child(size_t i, const PageNumber& page, Checksum checksum);
  std::optional<std::pair<PageNumber, Checksum>> only_child() const;
  bool needs_split() const;
  Result<WritablePage, StorageError> build() &&;
  Result<std::tuple<WritablePage, Bytes, WritablePage>, StorageError> build_two_pages() &&;

 private:
  Result<WritablePage, StorageError> write(size_t first_key, size_t end_key, uint64_t key_bytes);
  std::shared_ptr<PageManager> mem_;
  std::shared_ptr<PageTracker> tracker_;
  std::optional<uint32_t> fixed_key_;
  std::vector<std::pair<PageNumber, Checksum>> children_;
  std::vector<Bytes> keys_;
  uint64_t key_bytes_ = 0;
};

// Rewrites one child entry of a branch page that this writer holds alone.
class BranchMutator {
 public:
  explicit BranchMutator(WritablePage& page);
  void set_child(size_t i, const PageNumber& page, Checksum checksum);

 private:
  WritablePage& page_;
};

// Edits a leaf page that the running transaction allocated and this writer holds alone.
class LeafMutator {
 public:
  LeafMutator(WritablePage& page, std::optional<uint32_t> fixed_key, std::optional<uint32_t> fixed_value);
  // Whether insert(i, overwrite, key, value) can be done inside `page` (a checked leaf view).
  static bool fits_in_place(const PageRef& page, size_t i, bool overwrite, std::optional<uint32_t> fixed_key,
                            std::optional<uint32_t> fixed_value, Bytes key, Bytes value);
  void insert(size_t i, bool overwrite, Bytes key, Bytes value);
  void remove(size_t i);
  void shift_key_end(size_t j, int64_t delta);
  void shift_value_end(size_t j, int64_t delta);

 private:
  WritablePage& page_;
  std::optional<uint32_t> fixed_key_, fixed_value_;
};

// ---- Guards -----------------------------------------------------------------------------------

// A stored value (or key) handed out without copying. It keeps the bytes it points into alive;
// a remove-on-drop guard also finishes an in-place removal from its leaf when released.
class ValueGuard {
 public:
  using Owned = std::vector<uint8_t>;
  using Page = std::variant<PageRef, WritablePage, Owned, SharedPageBytes>;
  struct RemoveOnDrop {
    size_t position;
    std::optional<uint32_t> fixed_key;
    std::optional<uint32_t> fixed_value;
  };

  ValueGuard(Page page, size_t offset, size_t len, std::optional<RemoveOnDrop> action = std::nullopt);
  ValueGuard(ValueGuard&& other) noexcept;
  ValueGuard& operator=(ValueGuard&&) = delete;
  ValueGuard(const ValueGuard&) = delete;
  ~ValueGuard();

  Bytes value() const;
  bool removes_on_drop() const { return action_.has_value(); }
  // Which form holds the bytes: 0 Read, 1 Writable, 2 Owned, 3 Shared.
  size_t page_kind() const { return page_.index(); }

 private:
  Page page_;
  size_t offset_;
  size_t len_;
  std::optional<RemoveOnDrop> action_;
};

// A writable view of a value just stored in a leaf the running transaction allocated.
class WritableValueGuard {
 public:
  WritableValueGuard(WritablePage page, size_t offset, size_t len)
      : page_(std::move(page)), offset_(offset), len_(len) {}
  std::span<uint8_t> value_mut() { return page_.mem().subspan(offset_, len_); }
  Bytes value() const { return page_.mem().subspan(offset_, len_); }
  const PageNumber& page_number() const { return page_.page_number(); }

 private:
  WritablePage page_;
  size_t offset_;
  size_t len_;
};

}  // namespace halv::tree_store
