// Value kinds of sorted-string tables and the per-block value sections they write and read.
//
//   void         nothing; empty value section
//   byte range   [start, end); VInt m = values + 1, then the first offset, then each next offset
//                minus the one before (the ranges of a block form a chain)
//   block addr   VInt n, VInt start of the first address, then per address VInt (end - start)
//                and VInt (first_ordinal - previous first_ordinal, the first counted from 0);
//                each address starts where the previous one ends (only in version-2 indexes)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvane-common/fatal.h"
#include "morvane-sstable/src/vint.h"

namespace morvane::sstable {

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

struct BlockAddr {
  ByteRange byte_range;    // the whole block, from its length field to its last byte
  uint64_t first_ordinal;  // ordinal of the block's first key
  bool operator==(const BlockAddr&) const = default;
};

struct VoidValue {
  bool operator==(const VoidValue&) const = default;
};

// The value section of the current block; load() returns the bytes it used, none when damaged.
struct VoidSSTable {
  using Value = VoidValue;
  struct Writer {
    void write(const Value&) {}
    void serialize_block(std::vector<uint8_t>&) {}
  };
  struct Reader {
    std::optional<size_t> load(std::span<const uint8_t>) { return 0; }
    // Any index is fine: every value is the same nothing.
    std::optional<Value> value(size_t) const { return Value{}; }
  };
};

struct RangeSSTable {
  using Value = ByteRange;
  struct Writer {
    void write(const Value& v) {
      if (offsets_.empty()) {
        offsets_.push_back(v.start);
      } else if (offsets_.back() != v.start) {
        common::fatal("byte range values of a block must follow one another");
      }
      offsets_.push_back(v.end);
    }
    void serialize_block(std::vector<uint8_t>& out) {
      vint::append_u64(offsets_.size(), out);
      uint64_t prev = 0;
      for (size_t i = 0; i < offsets_.size(); ++i) {
        vint::append_u64(i == 0 ? offsets_[0] : offsets_[i] - prev, out);
        prev = offsets_[i];
      }
      offsets_.clear();
    }
    std::vector<uint64_t> offsets_;
  };
  struct Reader {
    std::optional<size_t> load(std::span<const uint8_t> data) {
      size_t pos = 0;
      offsets_.clear();
      const auto m = vint::read_u64(data, pos);
      if (!m || *m == 0 || *m > data.size()) return std::nullopt;  // each offset takes >= 1 byte
      uint64_t acc = 0;
      for (uint64_t i = 0; i < *m; ++i) {
        const auto d = vint::read_u64(data, pos);
        if (!d) return std::nullopt;
        acc = i == 0 ? *d : acc + *d;
        offsets_.push_back(acc);
      }
      return pos;
    }
    std::optional<Value> value(size_t i) const {
      if (i + 1 >= offsets_.size()) return std::nullopt;
      return Value{offsets_[i], offsets_[i + 1]};
    }
    std::vector<uint64_t> offsets_;
  };
};

struct BlockAddrSSTable {
  using Value = BlockAddr;
  struct Writer {
    void write(const Value& v) {
      if (!addrs_.empty() && addrs_.back().byte_range.end != v.byte_range.start)
        common::fatal("block addresses of an index block must follow one another");
      addrs_.push_back(v);
    }
    void serialize_block(std::vector<uint8_t>& out) {
      vint::append_u64(addrs_.size(), out);
      vint::append_u64(addrs_.empty() ? 0 : addrs_[0].byte_range.start, out);
      uint64_t prev_ord = 0;
      for (const BlockAddr& a : addrs_) {
        vint::append_u64(a.byte_range.end - a.byte_range.start, out);
        vint::append_u64(a.first_ordinal - prev_ord, out);
        prev_ord = a.first_ordinal;
      }
      addrs_.clear();
    }
    std::vector<BlockAddr> addrs_;
  };
  struct Reader {
    std::optional<size_t> load(std::span<const uint8_t> data) {
      size_t pos = 0;
      addrs_.clear();
      const auto n = vint::read_u64(data, pos);
      const auto start = vint::read_u64(data, pos);
      if (!n || !start || *n > data.size()) return std::nullopt;
      uint64_t at = *start, ord = 0;
      for (uint64_t i = 0; i < *n; ++i) {
        const auto len = vint::read_u64(data, pos);
        const auto dord = vint::read_u64(data, pos);
        if (!len || !dord) return std::nullopt;
        ord += *dord;
        addrs_.push_back(BlockAddr{{at, at + *len}, ord});
        at += *len;
      }
      return pos;
    }
    std::optional<Value> value(size_t i) const {
      if (i >= addrs_.size()) return std::nullopt;
      return addrs_[i];
    }
    std::vector<BlockAddr> addrs_;
  };
};

}  // namespace morvane::sstable
