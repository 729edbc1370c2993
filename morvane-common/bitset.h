// kel:facade
// Bit sets over u32 values below a bound (max_value). A segment's ".del" file holds its alive
// documents as a serialised bit set: a set bit is a live document.
//
// Value v is bit (v mod 64) of word (v div 64); there are ceil(max_value / 64) words.
//
// Serialised form (written by BitSet::serialize, read by ReadOnlyBitSet::open):
//   offset 0  4 bytes                     max_value, u32 little-endian
//   offset 4  8 x ceil(max_value / 64)    the words, each u64 little-endian, word 0 first
// Example: BitSet::new_empty(100) is 64 00 00 00 followed by 16 zero bytes; with 3 inserted,
// byte 4 becomes 08.
//
// Bits at or above max_value are never set by BitSet. ReadOnlyBitSet reads outside bytes, so it
// checks the word area's length on open and never counts or yields a bit at or above max_value,
// whatever the bytes hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvane-common/io_error.h"
#include "morvane-common/owned_bytes.h"
#include "morvane-common/result.h"

namespace morvane::common {

class ReadOnlyBitSet;

// Number of 64-bit words that hold values below max_value.
inline size_t bitset_num_words(uint32_t max_value) { return (size_t{max_value} + 63) / 64; }

class BitSet {
 public:
  static BitSet new_empty(uint32_t max_value);
  // Every value below max_value.
  static BitSet new_full(uint32_t max_value);

  // v < 64 x the word count is the caller's contract.
  void insert(uint32_t v);
  void remove(uint32_t v);
  bool contains(uint32_t v) const;

  uint64_t len() const { return len_; }
  uint32_t max_value() const { return max_value_; }
  std::span<const uint64_t> words() const { return words_; }

  // Keeps only the values also in `other`; words beyond other's are cleared.
  void intersect_update(const ReadOnlyBitSet& other);

  // Index of the first non-zero word at or after word `from` (from <= word count is required).
  std::optional<size_t> next_nonempty_word(size_t from) const;

  // Appends the serialised form to `out`; the caller writes and flushes it.
  void serialize(std::vector<uint8_t>& out) const;

 private:
  BitSet(std::vector<uint64_t> words, uint64_t len, uint32_t max_value)
      : words_(std::move(words)), len_(len), max_value_(max_value) {}

  std::vector<uint64_t> words_;
  uint64_t len_;
  uint32_t max_value_;
};

class ReadOnlyBitSet {
 public:
  // Reads the serialised form. Corrupted data (InvalidData errors): fewer than four bytes
  // ("mid > len"), or a word area that is not exactly 8 x ceil(max_value / 64) bytes.
  static Result<ReadOnlyBitSet, IoErrorPtr> open(OwnedBytes bytes);
  static ReadOnlyBitSet from_bitset(const BitSet& set);

  // a AND b, in a fresh buffer. Equal max_value is the caller's contract.
  static ReadOnlyBitSet intersect(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b);

  uint32_t max_value() const { return max_value_; }
  size_t num_words() const { return words_.len() / 8; }
  uint64_t word(size_t i) const;
  // False for any v at or above max_value.
  bool contains(uint32_t v) const;
  // Number of values in the set (population count over the words, below max_value).
  uint64_t count() const;
  // The words, u64 little-endian.
  const OwnedBytes& word_bytes() const { return words_; }

  // The values in increasing order.
  class Iterator {
   public:
    std::optional<uint32_t> next();
    // Moves past n values (fewer when the set ends first).
    void skip(uint64_t n);

   private:
    friend class ReadOnlyBitSet;
    explicit Iterator(const ReadOnlyBitSet* set);
    const ReadOnlyBitSet* set_;
    size_t word_index_ = 0;
    uint64_t current_ = 0;  // bits of word_index_ not yet yielded
  };
  // The set must outlive the iterator.
  Iterator iter() const { return Iterator(this); }

 private:
  ReadOnlyBitSet(OwnedBytes words, uint32_t max_value) : words_(std::move(words)), max_value_(max_value) {}
  // Word i with the bits at or above max_value cleared.
  uint64_t masked_word(size_t i) const;

  OwnedBytes words_;
  uint32_t max_value_;
};

}  // namespace morvane::common
