/*
 * Walks the set bits of a bit set as ascending document ids. `word_` holds the bits of the current
 * word not yet returned; advance() takes the lowest and loads the next nonempty word when none are
 * left.
 */
#include "morvane/src/query/bitset/bitset_doc_set.h"

#include <bit>

namespace morvane::query {

BitSetDocSet::BitSetDocSet(common::BitSet bits)
    : bits_(std::move(bits)), size_hint_(static_cast<uint32_t>(bits_.len())) {
  word_ = bits_.max_value() > 0 ? bits_.words()[0] : 0;
  advance();
}

DocId BitSetDocSet::advance() {
  if (word_ == 0) {
    const std::optional<size_t> next =
        word_index_ + 1 <= bits_.words().size() ? bits_.next_nonempty_word(word_index_ + 1) : std::nullopt;
    if (!next) {
      doc_ = TERMINATED;
      return doc_;
    }
    word_index_ = *next;
    word_ = bits_.words()[word_index_];
  }
  const uint32_t bit = static_cast<uint32_t>(std::countr_zero(word_));
  word_ &= word_ - 1;
  doc_ = static_cast<DocId>(word_index_ * 64 + bit);
  return doc_;
}

DocId BitSetDocSet::seek(DocId target) {
  if (target >= bits_.max_value()) {
    doc_ = TERMINATED;
    return doc_;
  }
  const size_t w = target / 64;
  if (w > word_index_) {
    word_index_ = w;
    // Clears the bits below the target: for 70, word 1 loses bits 0 to 5, so advance() starts at
    // 70.
    word_ = bits_.words()[w] & (~uint64_t{0} << (target % 64));
    return advance();
  }
  while (doc_ < target) advance();
  return doc_;
}

}  // namespace morvane::query
