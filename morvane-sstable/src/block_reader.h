// Reading side of sorted-string-table blocks: BlockReader walks the blocks of a byte range and
// DeltaReader decodes their keys and values. Damaged bytes give errors, never out-of-bounds reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvane-common/io_error.h"
#include "morvane-common/owned_bytes.h"
#include "morvane-common/result.h"
#include "morvane-sstable/src/vint.h"

namespace morvane::sstable {

common::IoErrorPtr corruption_error();  // InvalidData "SSTable corruption"

class BlockReader {
 public:
  explicit BlockReader(common::OwnedBytes data) : data_(std::move(data)) {}

  // Loads the next block: false at the end (no byte left, or the end mark).
  common::Result<bool, common::IoErrorPtr> read_block();
  std::span<const uint8_t> block() const { return block_; }
  size_t offset() const { return offset_; }
  void advance(size_t n) { offset_ += n; }
  std::span<const uint8_t> rest() const { return std::span<const uint8_t>(block_).subspan(offset_); }
  bool block_exhausted() const { return offset_ >= block_.size(); }
  std::optional<uint64_t> read_vint() { return vint::read_u64(block_, offset_); }

 private:
  common::OwnedBytes data_;
  size_t pos_ = 0;  // in data_
  std::vector<uint8_t> block_;
  size_t offset_ = 0;  // in block_
};

template <class Kind>
class DeltaReader {
 public:
  explicit DeltaReader(common::OwnedBytes data) : reader_(std::move(data)) {}

  // Decodes the next key: false at the end.
  common::Result<bool, common::IoErrorPtr> advance() {
    if (reader_.block_exhausted()) {
      if (!KEL_TRY(reader_.read_block())) return false;
      const std::optional<size_t> used = values_.load(reader_.rest());
      if (!used) return common::err(corruption_error());
      reader_.advance(*used);
      idx_ = 0;
    } else {
      ++idx_;
    }
    if (reader_.block_exhausted()) return false;
    const uint8_t h = reader_.block()[reader_.offset()];
    reader_.advance(1);
    uint64_t keep, len;
    if (h == 0x01) {
      const auto k = reader_.read_vint();
      const auto l = reader_.read_vint();
      if (!k || !l) return common::err(corruption_error());
      keep = *k;
      len = *l;
    } else {
      keep = h & 0x0F;
      len = h >> 4;
    }
    if (len > reader_.rest().size()) return common::err(corruption_error());
    keep_ = keep;
    suffix_ = reader_.rest().subspan(0, len);
    reader_.advance(len);
    return true;
  }

  uint64_t common_prefix_len() const { return keep_; }
  std::span<const uint8_t> suffix() const { return suffix_; }
  std::optional<typename Kind::Value> value() const { return values_.value(idx_); }

 private:
  BlockReader reader_;
  typename Kind::Reader values_;
  size_t idx_ = 0;
  uint64_t keep_ = 0;
  std::span<const uint8_t> suffix_;
};

}  // namespace morvane::sstable
