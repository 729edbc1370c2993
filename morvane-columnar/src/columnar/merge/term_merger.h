// TermMerger: the k-way merge of the term streams of several dictionaries. Each step yields the
// next smallest term of the union once (unsigned byte order, a prefix before its extensions), with
// the (input, term ordinal) of every input holding it, in increasing input order.
//
// Keys of one stream must rise strictly: a stream whose next key is not above the current one
// (a damaged dictionary), or that gives more or fewer keys than its dictionary counts, ends the merge
// with an InvalidData error: the merged dictionary's writer never sees keys out of order, and every
// ordinal a column may hold has its term.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvane-columnar/src/dictionary/bytes_column.h"
#include "morvane-columnar/src/errors.h"
#include "morvane-common/result.h"

namespace morvane::columnar {

using TermStreamer = sstable::Streamer<sstable::VoidSSTable>;

struct TermMatch {
  uint32_t segment_ord = 0;
  uint64_t term_ord = 0;
  bool operator==(const TermMatch&) const = default;
};

class TermMerger {
 public:
  // One entry per input, in input order; an absent entry is an input without terms. `num_terms`
  // gives each input's dictionary term count (0 for an absent one).
  TermMerger(std::vector<std::optional<TermStreamer>> streams, std::vector<uint64_t> num_terms);

  // Moves to the next term: false when every stream is exhausted.
  common::Result<bool, IoErrorPtr> advance();

  std::span<const uint8_t> key() const { return key_; }
  std::span<const TermMatch> matching_segments() const { return matches_; }

 private:
  struct HeapLess;

  common::Status<IoErrorPtr> step(uint32_t input);

  std::vector<std::optional<TermStreamer>> streams_;
  std::vector<uint64_t> num_terms_;
  std::vector<uint64_t> yielded_;  // keys each stream has given, so its current term's ordinal + 1
  std::vector<uint32_t> heap_;     // inputs whose stream has a current key
  std::vector<uint32_t> current_;  // inputs positioned on key_
  std::vector<uint8_t> key_;
  std::vector<TermMatch> matches_;
  bool started_ = false;
};

}  // namespace morvane::columnar
