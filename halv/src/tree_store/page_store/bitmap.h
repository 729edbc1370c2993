// Bitmaps of the page allocators: a flat WordBitmap and a hierarchical BtreeBitmap.
//
// In a BtreeBitmap a set bit means "taken" and a clear bit "available". Level 0 is the root (one
// word); bit w of level k-1 is set exactly when word w of level k is all ones, spare bits included,
// so the lowest clear leaf bit is found by following lowest clear bits from the root down.
//
// Byte forms (little-endian), see FORMAT.md beside this file:
//   WordBitmap:  u32 len, then ceil(len/64) u64 words.
//   BtreeBitmap: u32 height h, h u32 end offsets (from the record start), then the levels' forms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "halv/src/tree_store/page_store/error.h"
#include "morvane-common/byte_reader.h"

namespace halv::tree_store::page_store {

class WordBitmap {
 public:
  static WordBitmap new_empty(uint32_t len);
  static WordBitmap new_full(uint32_t len);

  uint32_t len() const { return len_; }
  const std::vector<uint64_t>& words() const { return words_; }
  uint64_t word(size_t i) const { return words_[i]; }

  bool get(uint32_t i) const;
  void set(uint32_t i);
  void clear(uint32_t i);
  // Whether every bit of the word holding bit i is set (spare bits included).
  bool word_full(uint32_t i) const { return words_[i / 64] == ~uint64_t{0}; }

  void to_bytes(std::vector<uint8_t>& out) const;
  size_t serialized_len() const { return 4 + 8 * words_.size(); }
  // Requires 4 + 8k bytes with k = ceil(len/64); anything else is a corrupted record.
  static Result<WordBitmap, StorageError> from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const WordBitmap&) const = default;

 private:
  uint32_t len_ = 0;
  std::vector<uint64_t> words_;
};

class BtreeBitmap {
 public:
  // Every bit of every level set: all entries taken. capacity >= 1.
  static BtreeBitmap make(uint32_t capacity);

  uint32_t capacity() const { return levels_.back().len(); }
  uint32_t get_height() const { return static_cast<uint32_t>(levels_.size()); }
  const std::vector<WordBitmap>& levels() const { return levels_; }

  bool get(uint32_t i) const { return levels_.back().get(i); }
  void set(uint32_t i);
  void clear(uint32_t i);
  std::optional<uint32_t> find_first_unset() const;
  // Whether any leaf bit is clear (a root that is not all ones).
  bool any_unset() const { return levels_[0].word(0) != ~uint64_t{0}; }

  void to_bytes(std::vector<uint8_t>& out) const;
  size_t serialized_len() const;
  // The length of the byte form of a bitmap of `capacity` bits, without building one.
  static size_t serialized_len_for(uint32_t capacity);
  // Checks the whole structure (level shapes, spare bits, parent bits), so that a loaded bitmap
  // holds the same invariants as one built in memory; a breach is a corrupted record.
  static Result<BtreeBitmap, StorageError> from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const BtreeBitmap&) const = default;

 private:
  void propagate(uint32_t i, bool full);
  std::vector<WordBitmap> levels_;
};

}  // namespace halv::tree_store::page_store
