// Dictionary: an opened sorted-string table. Opening reads the footer and the index only; blocks
// are read when a stream needs them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvane-common/byte_reader.h"
#include "morvane-common/file_slice.h"
#include "morvane-common/result.h"
#include "morvane-fst/fst.h"
#include "morvane-sstable/src/block_reader.h"
#include "morvane-sstable/src/sstable_index.h"

namespace morvane::sstable {

// Range reads pass through three stages: the builder collects bounds, the dictionary turns them
// through the index into one contiguous run of blocks, and the streamer decodes that run key by
// key. The index narrows the run to whole blocks only, so the streamer still tests both bounds on
// the decoded keys. The builder points at its dictionary, which must stay alive and in place until
// into_stream() returns. Ordinals are not stored beside the keys: they are counted on from the
// first ordinal of the first block read.
inline constexpr size_t kFooterLen = 20;

template <class Kind>
class Streamer;
template <class Kind>
class StreamerBuilder;

template <class Kind>
class Dictionary {
 public:
  static common::Result<Dictionary, common::IoErrorPtr> open(const common::FileSlice& slice) {
    if (slice.len() < kFooterLen) return common::err(common::unexpected_eof_error());
    auto [body, footer_slice] = slice.split_from_end(kFooterLen);
    const common::OwnedBytes footer = KEL_TRY(footer_slice.read_bytes());
    common::ByteReader r(footer);
    // Two 8-byte fields and one 4-byte field fill the 20 bytes exactly; the order must match what
    // SSTableWriter::finish() appends.
    const uint64_t index_offset = KEL_TRY(r.read_u64_le());
    const uint64_t num_terms = KEL_TRY(r.read_u64_le());
    const uint32_t version = KEL_TRY(r.read_u32_le());
    if (index_offset > body.len()) return common::err(corruption_error());
    auto [table, index_slice] = body.split(index_offset);
    common::OwnedBytes index_bytes = KEL_TRY(index_slice.read_bytes());
    SSTableIndex index = KEL_TRY(SSTableIndex::open(version, std::move(index_bytes), index_offset));
    return Dictionary(std::move(table), std::move(index), num_terms);
  }
  static common::Result<Dictionary, common::IoErrorPtr> from_bytes(common::OwnedBytes bytes) {
    return open(common::FileSlice::from_owned_bytes(std::move(bytes)));
  }

  uint64_t num_terms() const { return num_terms_; }
  const SSTableIndex& index() const { return index_; }

  // The blocks that can hold keys of the range (and, with a limit, at least `limit` keys from
  // the lower bound on when the table has them).
  common::Result<common::FileSlice, common::IoErrorPtr> slice_for_key_range(const fst::raw::KeyBound& lower, const fst::raw::KeyBound& upper,
                                                                    std::optional<uint64_t> limit) const {
    uint64_t start = 0;
    std::optional<uint64_t> b0;
    if (!lower.is_unbounded()) {
      b0 = KEL_TRY(index_.block_for_key(lower.key));
      // No recorded block key reaches the lower bound, so the whole table lies below it.
      if (!b0) return common::FileSlice::empty();
      const std::optional<BlockAddr> a = KEL_TRY(index_.block_addr(*b0));
      if (!a) return common::FileSlice::empty();
      start = a->byte_range.start;
    }
    std::optional<uint64_t> b1;
    if (!upper.is_unbounded()) b1 = KEL_TRY(index_.block_for_key(upper.key));
    std::optional<uint64_t> last = b1;
    if (limit) {
      // The lower bound may match only the last key of its block, so the limit is counted from the
      // block after it. With 3 keys a block, a lower bound in block 0 and limit 2, s is 1, its
      // first ordinal is 3, and ordinal 5 lies in block 1: blocks 0 and 1 are read. When no block
      // follows, the limit changes nothing.
      const uint64_t s = b0 ? *b0 + 1 : 0;
      const std::optional<BlockAddr> sa = KEL_TRY(index_.block_addr(s));
      if (sa) {
        const uint64_t bl = KEL_TRY(index_.block_for_ord(sa->first_ordinal + *limit));
        last = b1 ? std::min(*b1, bl) : bl;
      }
    }
    // Without a last block (no upper bound, or one above every recorded key) the run goes to the
    // end of the table, end mark included.
    uint64_t end = table_.len();
    if (last) {
      const std::optional<BlockAddr> la = KEL_TRY(index_.block_addr(*last));
      if (la) end = la->byte_range.end;
    }
    // The end comes from the index bytes, so it is checked against the table before slicing.
    if (end > table_.len()) return common::err(corruption_error());
    // An upper bound below the lower bound selects nothing.
    if (start >= end) return common::FileSlice::empty();
    return table_.slice(start, end);
  }

  StreamerBuilder<Kind> stream() const { return StreamerBuilder<Kind>(*this); }
  StreamerBuilder<Kind> range() const { return StreamerBuilder<Kind>(*this); }

 private:
  Dictionary(common::FileSlice table, SSTableIndex index, uint64_t num_terms)
      : table_(std::move(table)), index_(std::move(index)), num_terms_(num_terms) {}

  common::FileSlice table_;  // blocks and end mark
  SSTableIndex index_;
  uint64_t num_terms_;
};

template <class Kind>
class StreamerBuilder {
 public:
  // Keeps a pointer, not a copy, of the dictionary.
  explicit StreamerBuilder(const Dictionary<Kind>& dict) : dict_(&dict) {}
  // ge and gt set the same bound, as do le and lt, so the last call for a side wins.
  StreamerBuilder& ge(std::span<const uint8_t> k) { return lower(fst::raw::KeyBound::included(k)); }
  StreamerBuilder& gt(std::span<const uint8_t> k) { return lower(fst::raw::KeyBound::excluded(k)); }
  StreamerBuilder& le(std::span<const uint8_t> k) { return upper(fst::raw::KeyBound::included(k)); }
  StreamerBuilder& lt(std::span<const uint8_t> k) { return upper(fst::raw::KeyBound::excluded(k)); }
  StreamerBuilder& lower(fst::raw::KeyBound b) {
    lower_ = std::move(b);
    return *this;
  }
  StreamerBuilder& upper(fst::raw::KeyBound b) {
    upper_ = std::move(b);
    return *this;
  }
  // Narrows the blocks read and is not passed to the streamer, so a stream can yield more than n
  // keys; a caller that needs exactly n must stop by itself.
  StreamerBuilder& limit(uint64_t n) {
    limit_ = n;
    return *this;
  }

  common::Result<Streamer<Kind>, common::IoErrorPtr> into_stream() const {
    const common::FileSlice slice = KEL_TRY(dict_->slice_for_key_range(lower_, upper_, limit_));
    common::OwnedBytes bytes = KEL_TRY(slice.read_bytes());
    std::optional<uint64_t> ord;
    if (!lower_.is_unbounded()) {
      const std::optional<BlockAddr> a = KEL_TRY(dict_->index().block_addr_for_key(lower_.key));
      // advance() adds one before it reports a key, so the count starts one short: a block whose
      // first ordinal is 3 gives 2 here. A first ordinal of 0 leaves it unset, which advance()
      // turns into 0.
      if (a && a->first_ordinal > 0) ord = a->first_ordinal - 1;
    }
    return Streamer<Kind>(std::move(bytes), lower_, upper_, ord);
  }

 private:
  const Dictionary<Kind>* dict_;
  fst::raw::KeyBound lower_;
  fst::raw::KeyBound upper_;
  std::optional<uint64_t> limit_;
};

template <class Kind>
class Streamer {
 public:
  // Moves to the next key of the range: false at the end (for good). A block that cannot be
  // read or decoded ends the stream with the error.
  common::Result<bool, common::IoErrorPtr> advance() {
    if (done_) return false;
    for (;;) {
      auto more = reader_.advance();
      if (!more.ok() || !*more) {
        done_ = true;
        if (!more.ok()) return common::err(std::move(more).error());
        return false;
      }
      // Counted before the bounds are tested, because keys skipped below the lower bound also take
      // up ordinals.
      ord_ = ord_ ? *ord_ + 1 : 0;
      const uint64_t keep = reader_.common_prefix_len();
      // A prefix longer than the previous key would make resize() invent zero bytes. In the keys
      // "a", "ab", "b", the second is stored as keep 1 plus "b", and the third as keep 0 plus "b".
      if (keep > key_.size()) return fail();
      key_.resize(keep);
      key_.insert(key_.end(), reader_.suffix().begin(), reader_.suffix().end());
      const auto v = reader_.value();
      if (!v) return fail();
      value_ = *v;
      if (!lower_.is_unbounded()) {
        // An included bound skips keys smaller than it; an excluded one also skips the equal key.
        const bool below = lower_.kind == fst::raw::KeyBound::Kind::Included ? less(key_, lower_.key) : !less(lower_.key, key_);
        if (below) continue;
        // Keys increase, so once one passes the lower bound all later ones do, and the comparison
        // is dropped.
        lower_ = fst::raw::KeyBound::unbounded();
      }
      if (!upper_.is_unbounded()) {
        const bool beyond = upper_.kind == fst::raw::KeyBound::Kind::Included ? less(upper_.key, key_) : !less(key_, upper_.key);
        if (beyond) {
          // The first key beyond the upper bound ends the stream for the same reason. key_ and
          // value_ already hold that rejected entry, so key() and value() count only after
          // advance() returned true.
          done_ = true;
          return false;
        }
      }
      return true;
    }
  }

  // The span points into key_, which the next advance() rewrites; copy the bytes to keep them.
  std::span<const uint8_t> key() const { return key_; }
  const typename Kind::Value& value() const { return value_; }
  uint64_t term_ord() const { return ord_.value_or(0); }

 private:
  friend class StreamerBuilder<Kind>;
  Streamer(common::OwnedBytes bytes, fst::raw::KeyBound lower, fst::raw::KeyBound upper, std::optional<uint64_t> ord)
      : reader_(std::move(bytes)), lower_(std::move(lower)), upper_(std::move(upper)), ord_(ord) {}

  // Compares unsigned bytes, a prefix before its extensions: the order the writer enforces on
  // insert.
  static bool less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
  // Sets done_ first, so the error is reported once and later calls return false.
  common::Result<bool, common::IoErrorPtr> fail() {
    done_ = true;
    return common::err(corruption_error());
  }

  DeltaReader<Kind> reader_;
  fst::raw::KeyBound lower_;
  fst::raw::KeyBound upper_;
  std::optional<uint64_t> ord_;
  std::vector<uint8_t> key_;
  typename Kind::Value value_{};
  bool done_ = false;
};

}  // namespace morvane::sstable
