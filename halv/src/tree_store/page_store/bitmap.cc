/*
 * Keeps bits in 64-bit words and stacks such maps into a tree whose upper levels record which
 * words below are full. A change writes the leaf bit first and then refreshes one bit per level up
 * to the root, which lets a search walk down reading one word per level. Loading a tree checks its
 * shape first and then its contents, because the content checks index words by that shape.
 */
#include "halv/src/tree_store/page_store/bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "morvane-common/byte_order.h"
#include "morvane-common/fmt.h"

namespace halv::tree_store::page_store {

using morvane::common::err;
using morvane::common::format;

namespace {
constexpr uint64_t kAllOnes = ~uint64_t{0};
// Rounds up: 64 bits need 1 word, 65 need 2. Widening before the addition keeps lengths near 2^32
// from wrapping where size_t is 64 bits.
size_t words_for(uint32_t len) { return (static_cast<size_t>(len) + 63) / 64; }
}  // namespace

WordBitmap WordBitmap::new_empty(uint32_t len) {
  WordBitmap b;
  b.len_ = len;
  b.words_.assign(words_for(len), 0);
  return b;
}

WordBitmap WordBitmap::new_full(uint32_t len) {
  WordBitmap b;
  b.len_ = len;
  // Whole words are filled, spare bits included. With len 70 the second word has 58 spare bits;
  // were they clear, that word could never count as full.
  b.words_.assign(words_for(len), kAllOnes);
  return b;
}

bool WordBitmap::get(uint32_t i) const {
  KEL_ASSERT(i < len_);
  return (words_[i / 64] >> (i % 64)) & 1;
}
void WordBitmap::set(uint32_t i) {
  KEL_ASSERT(i < len_);
  words_[i / 64] |= uint64_t{1} << (i % 64);
}
void WordBitmap::clear(uint32_t i) {
  // Checking against len_ rather than the word count keeps spare bits out of reach, so they stay
  // as they were built.
  KEL_ASSERT(i < len_);
  words_[i / 64] &= ~(uint64_t{1} << (i % 64));
}

void WordBitmap::to_bytes(std::vector<uint8_t>& out) const {
  morvane::common::append_le<uint32_t>(out, len_);
  size_t at = out.size();
  out.resize(at + 8 * words_.size());
  for (size_t i = 0; i < words_.size(); ++i) morvane::common::store_le<uint64_t>(out.data() + at + 8 * i, words_[i]);
}

Result<WordBitmap, StorageError> WordBitmap::from_bytes(std::span<const uint8_t> bytes) {
  // The size is tested against 4 first because the unsigned subtraction would wrap on a shorter
  // record.
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0)
    return err(StorageError::corrupted(format("bitmap record of {} bytes", bytes.size())));
  WordBitmap b;
  b.len_ = morvane::common::load_le<uint32_t>(bytes.data());
  size_t n = (bytes.size() - 4) / 8;
  if (n != words_for(b.len_))
    return err(StorageError::corrupted(
        format("bitmap of {} bits stored in {} words", b.len_, n)));
  b.words_.resize(n);
  for (size_t i = 0; i < n; ++i) b.words_[i] = morvane::common::load_le<uint64_t>(bytes.data() + 4 + 8 * i);
  return b;
}

BtreeBitmap BtreeBitmap::make(uint32_t capacity) {
  KEL_ASSERT(capacity >= 1);
  BtreeBitmap b;
  uint32_t n = capacity;
  b.levels_.push_back(WordBitmap::new_full(n));
  // Levels are built leaf first and then reversed. A capacity of 5000 gives 5000, 79 and 2 bits,
  // so the root has 2; up to 64 bits the leaf level is itself the root.
  while (n > 64) {
    n = static_cast<uint32_t>(words_for(n));
    b.levels_.push_back(WordBitmap::new_full(n));
  }
  std::reverse(b.levels_.begin(), b.levels_.end());
  return b;
}

void BtreeBitmap::set(uint32_t i) {
  levels_.back().set(i);
  propagate(i, levels_.back().word_full(i));
}

void BtreeBitmap::clear(uint32_t i) {
  levels_.back().clear(i);
  propagate(i, false);
}

// Dividing by 64 turns a bit index into the index of its word, which is its parent's bit: leaf
// 4500 maps to bit 70, then to root bit 1. Once `full` is false it stays false on the way up,
// since a clear bit below keeps the words above from being full. With a single level the loop does
// nothing.
void BtreeBitmap::propagate(uint32_t i, bool full) {
  for (size_t k = levels_.size() - 1; k-- > 0;) {
    i /= 64;
    if (full) {
      levels_[k].set(i);
      full = levels_[k].word_full(i);
    } else {
      levels_[k].clear(i);
    }
  }
}

std::optional<uint32_t> BtreeBitmap::find_first_unset() const {
  uint64_t root = levels_[0].word(0);
  if (root == kAllOnes) return std::nullopt;
  // The count of trailing ones is the index of the lowest clear bit.
  uint64_t i = static_cast<uint64_t>(std::countr_one(root));
  for (size_t k = 1; k < levels_.size(); ++k) {
    uint64_t w = levels_[k].word(i);
    // from_bytes and every mutation keep the parent bits exact, so this word has a clear bit.
    KEL_ASSERT(w != kAllOnes);
    // Word i of this level lies under parent bit i. From root bit 1, a word with 6 trailing ones
    // leads to 64 + 6 = 70, and leaf word 70 with 20 trailing ones gives 4500.
    i = i * 64 + static_cast<uint64_t>(std::countr_one(w));
  }
  return static_cast<uint32_t>(i);
}

size_t BtreeBitmap::serialized_len() const {
  size_t n = 4 + 4 * levels_.size();
  for (const auto& l : levels_) n += l.serialized_len();
  return n;
}

size_t BtreeBitmap::serialized_len_for(uint32_t capacity) {
  KEL_ASSERT(capacity >= 1);
  size_t n = 4, levels = 0;
  uint64_t bits = capacity;
  for (;;) {
    uint64_t words = (bits + 63) / 64;
    // For a capacity of 100, the leaf level adds 8 + 16 bytes and the root 8 + 8, which with the
    // height field makes 44.
    n += 4 + 4 + 8 * words;  // end offset, then the level's len and words
    ++levels;
    if (bits <= 64) break;
    bits = words;
  }
  return n;
}

void BtreeBitmap::to_bytes(std::vector<uint8_t>& out) const {
  size_t base = out.size();
  morvane::common::append_le<uint32_t>(out, get_height());
  // Only ends are stored: a level starts where the one before it ended, the first right after the
  // offsets. A capacity of 100 stores 24 and 44.
  size_t end = 4 + 4 * levels_.size();
  for (const auto& l : levels_) {
    end += l.serialized_len();
    KEL_ASSERT(end <= UINT32_MAX);
    morvane::common::append_le<uint32_t>(out, static_cast<uint32_t>(end));
  }
  for (const auto& l : levels_) l.to_bytes(out);
  KEL_ASSERT(out.size() - base == end);
}

Result<BtreeBitmap, StorageError> BtreeBitmap::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return err(StorageError::corrupted("hierarchical bitmap record too short"));
  uint32_t h = morvane::common::load_le<uint32_t>(bytes.data());
  // A capacity of 2^32 needs 6 levels; more is damage.
  if (h == 0 || h > 6 || bytes.size() < 4 + 4 * static_cast<size_t>(h))
    return err(StorageError::corrupted(format("hierarchical bitmap of height {}", h)));
  BtreeBitmap b;
  size_t start = 4 + 4 * static_cast<size_t>(h);
  for (uint32_t k = 0; k < h; ++k) {
    size_t end = morvane::common::load_le<uint32_t>(bytes.data() + 4 + 4 * k);
    if (end < start || end > bytes.size())
      return err(StorageError::corrupted("hierarchical bitmap level out of range"));
    auto level = WordBitmap::from_bytes(bytes.subspan(start, end - start));
    if (!level.ok()) return err(std::move(level).error());
    b.levels_.push_back(std::move(level).value());
    start = end;
  }
  // Shapes: root of 1..64 bits; each level has one bit per word of the level below.
  if (b.levels_[0].len() == 0 || b.levels_[0].len() > 64)
    return err(StorageError::corrupted("hierarchical bitmap root of a bad size"));
  for (uint32_t k = 1; k < h; ++k) {
    // A lower level of 64 bits or fewer would have been the root itself, so each capacity has just
    // one accepted height.
    if (b.levels_[k - 1].len() != b.levels_[k].words().size() || b.levels_[k].len() <= 64)
      return err(StorageError::corrupted("hierarchical bitmap levels do not match"));
  }
  for (uint32_t k = 0; k < h; ++k) {
    const WordBitmap& l = b.levels_[k];
    uint32_t spare = static_cast<uint32_t>(l.words().size() * 64 - l.len());
    // With len 70, the top 58 bits of the last word must be ones. The spare > 0 test also avoids a
    // shift by 64, which is undefined.
    if (spare > 0 && (l.words().back() >> (64 - spare)) != (kAllOnes >> (64 - spare)))
      return err(StorageError::corrupted("hierarchical bitmap spare bits cleared"));
    if (k + 1 < h) {
      const WordBitmap& child = b.levels_[k + 1];
      for (uint32_t w = 0; w < l.len(); ++w) {
        if (l.get(w) != (child.word(w) == kAllOnes))
          return err(StorageError::corrupted("hierarchical bitmap parent bit out of step"));
      }
    }
  }
  return b;
}

}  // namespace halv::tree_store::page_store
