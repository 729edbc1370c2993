/*
 * Stores sets of u32 values as one bit per value in 64-bit words, value v being bit v % 64 of word
 * v / 64. The mutable form keeps a running element count beside its words, so every change to the
 * words has to update both. The read-only form works directly on little-endian bytes and computes
 * its count on demand. `serialize` writes the bound and then the words, which is the layout `open`
 * checks and wraps. Iteration walks the read-only words in order, consuming a masked copy of the
 * current one.
 */
#include "morvane-common/bitset.h"

#include <bit>

#include "morvane-common/byte_reader.h"
#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"

namespace morvane::common {

namespace {

// Mask of the valid bits of the last word of a set bounded by max_value.
uint64_t last_word_mask(uint32_t max_value) {
  const unsigned rem = max_value % 64;
  // A remainder of 0 means the last word is fully used; the shift formula would give 0 there and
  // wipe it. For max_value 70 the remainder is 6 and the mask 0x3F, which keeps values 64 to 69.
  return rem == 0 ? ~uint64_t{0} : (uint64_t{1} << rem) - 1;
}

}  // namespace

BitSet BitSet::new_empty(uint32_t max_value) {
  return BitSet(std::vector<uint64_t>(bitset_num_words(max_value), 0), 0, max_value);
}

BitSet BitSet::new_full(uint32_t max_value) {
  std::vector<uint64_t> words(bitset_num_words(max_value), ~uint64_t{0});
  // Clearing the bits past the bound keeps the words in step with the length of max_value passed
  // below. With no words, `back()` would be undefined.
  if (!words.empty()) words.back() &= last_word_mask(max_value);
  return BitSet(std::move(words), max_value, max_value);
}

void BitSet::insert(uint32_t v) {
  KEL_ASSERT(v / 64 < words_.size());
  uint64_t& w = words_[v / 64];
  const uint64_t bit = uint64_t{1} << (v % 64);
  // The count moves only when the bit flips, so inserting a value twice counts it once.
  if (!(w & bit)) ++len_;
  w |= bit;
}

void BitSet::remove(uint32_t v) {
  KEL_ASSERT(v / 64 < words_.size());
  uint64_t& w = words_[v / 64];
  const uint64_t bit = uint64_t{1} << (v % 64);
  if (w & bit) --len_;
  w &= ~bit;
}

bool BitSet::contains(uint32_t v) const {
  return v / 64 < words_.size() && (words_[v / 64] >> (v % 64)) & 1;
}

void BitSet::intersect_update(const ReadOnlyBitSet& other) {
  // A word `other` does not have counts as empty, so len always equals the bits left set.
  uint64_t len = 0;
  for (size_t i = 0; i < words_.size(); ++i) {
    words_[i] &= i < other.num_words() ? other.word(i) : 0;
    len += static_cast<uint64_t>(std::popcount(words_[i]));
  }
  len_ = len;
}

// The search includes `from` itself. `from` may equal the word count, so a caller can resume at i
// + 1 after the last word and get nullopt.
std::optional<size_t> BitSet::next_nonempty_word(size_t from) const {
  KEL_ASSERT(from <= words_.size());
  for (size_t i = from; i < words_.size(); ++i) {
    if (words_[i] != 0) return i;
  }
  return std::nullopt;
}

void BitSet::serialize(std::vector<uint8_t>& out) const {
  out.reserve(out.size() + 4 + 8 * words_.size());
  append_le<uint32_t>(out, max_value_);
  for (uint64_t w : words_) append_le<uint64_t>(out, w);
}

Result<ReadOnlyBitSet, IoErrorPtr> ReadOnlyBitSet::open(OwnedBytes bytes) {
  // This length check guarantees the four header bytes that the unchecked dereference below relies
  // on.
  if (bytes.len() < 4) return err(make_io_error(IoErrorKind::InvalidData, "mid > len"));
  ByteReader reader(std::move(bytes));
  const uint32_t max_value = *reader.read_u32_le();
  OwnedBytes words = reader.rest();
  if (words.len() % 8 != 0) {
    return err(make_io_error(
        IoErrorKind::InvalidData,
        format("bit set word area of {} bytes is not a whole number of 8-byte words", words.len())));
  }
  const size_t expected = 8 * bitset_num_words(max_value);
  if (words.len() != expected) {
    return err(make_io_error(IoErrorKind::InvalidData,
                             format("bit set with max value {} needs {} bytes of words, found {}",
                                    max_value, expected, words.len())));
  }
  return ReadOnlyBitSet(std::move(words), max_value);
}

ReadOnlyBitSet ReadOnlyBitSet::from_bitset(const BitSet& set) {
  std::vector<uint8_t> bytes;
  bytes.reserve(8 * set.words().size());
  for (uint64_t w : set.words()) append_le<uint64_t>(bytes, w);
  return ReadOnlyBitSet(OwnedBytes(std::move(bytes)), set.max_value());
}

ReadOnlyBitSet ReadOnlyBitSet::intersect(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b) {
  KEL_ASSERT(a.max_value_ == b.max_value_);
  KEL_ASSERT(a.words_.len() == b.words_.len());
  std::vector<uint8_t> bytes;
  bytes.reserve(a.words_.len());
  // Words are combined unmasked, so bits past the bound that both inputs carry survive here;
  // `count` and the iterator mask them out when reading.
  for (size_t i = 0; i < a.num_words(); ++i) append_le<uint64_t>(bytes, a.word(i) & b.word(i));
  return ReadOnlyBitSet(OwnedBytes(std::move(bytes)), a.max_value_);
}

uint64_t ReadOnlyBitSet::word(size_t i) const {
  KEL_ASSERT(i < num_words());
  return load_le<uint64_t>(words_.data() + 8 * i);
}

// `open` validates sizes but not the padding bits of the last word, so readers that look at whole
// words go through this mask.
uint64_t ReadOnlyBitSet::masked_word(size_t i) const {
  const uint64_t w = word(i);
  return i + 1 == num_words() ? w & last_word_mask(max_value_) : w;
}

bool ReadOnlyBitSet::contains(uint32_t v) const {
  // The bound test comes first, so an out-of-range value returns false before `word` can assert.
  return v < max_value_ && (word(v / 64) >> (v % 64)) & 1;
}

uint64_t ReadOnlyBitSet::count() const {
  uint64_t n = 0;
  for (size_t i = 0; i < num_words(); ++i) n += static_cast<uint64_t>(std::popcount(masked_word(i)));
  return n;
}

// The iterator keeps a plain pointer, so the set must outlive it.
ReadOnlyBitSet::Iterator::Iterator(const ReadOnlyBitSet* set) : set_(set) {
  if (set_->num_words() > 0) current_ = set_->masked_word(0);
}

std::optional<uint32_t> ReadOnlyBitSet::Iterator::next() {
  const size_t n = set_->num_words();
  while (word_index_ < n) {
    if (current_ != 0) {
      const unsigned bit = static_cast<unsigned>(std::countr_zero(current_));
      // Clears the lowest set bit, the one just found. With word index 1 and current_ 0b1010, the
      // call yields 65 and leaves 0b1000.
      current_ &= current_ - 1;
      // Masking keeps every yielded value below max_value, which fits in u32.
      return static_cast<uint32_t>(word_index_ * 64 + bit);
    }
    ++word_index_;
    if (word_index_ < n) current_ = set_->masked_word(word_index_);
  }
  return std::nullopt;
}

void ReadOnlyBitSet::Iterator::skip(uint64_t n) {
  const size_t words = set_->num_words();
  // Whole words are skipped by their population count, the last partial one bit by bit.
  while (n > 0 && word_index_ < words) {
    const uint64_t here = static_cast<uint64_t>(std::popcount(current_));
    // Equality also moves on, since the word is then used up. With 3 bits left here and n = 5, n
    // drops to 2; if the next word has 4 bits, its lowest two are cleared and `next` yields the
    // third. Skipping more than remains leaves the iterator exhausted.
    if (here <= n) {
      n -= here;
      current_ = 0;
      ++word_index_;
      if (word_index_ < words) current_ = set_->masked_word(word_index_);
    } else {
      for (; n > 0; --n) current_ &= current_ - 1;
    }
  }
}

}  // namespace morvane::common
