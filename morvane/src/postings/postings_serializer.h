// PostingsSerializer and PositionSerializer: the bytes of one term's postings and positions.
//
// Postings of a term with n documents (B = n / 128 full blocks, T = n % 128 tail documents):
//   [n >= 128: vint S, S bytes of skip entries (skip.h)]
//   B × (document block [, frequency block])      four-lane packed, 16 × bits bytes each
//   T vint document deltas [, T vint frequencies]
// Document blocks hold doc[i] - doc[i-1] - 1 (doc[-1] = last document of the previous block, the
// first block of a term stores doc[0] as is); frequency blocks hold tf - 1; the tail holds plain
// deltas (the first against the last block's last document, or 0) and plain frequencies.
// Positions of a term: vint N, N bit widths, N four-lane blocks of 128 deltas, then the remaining
// deltas as vints. See FORMAT.md for worked examples.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvane-bitpacker/bitpacker.h"
#include "morvane/src/fieldnorm/reader.h"
#include "morvane/src/postings/skip.h"

namespace morvane::postings {

class PostingsSerializer {
 public:
  // `norms` (when given) and the field's token total decide the block-max data.
  PostingsSerializer(schema::IndexRecordOption mode, std::optional<fieldnorm::FieldNormReader> norms,
                     uint64_t total_num_tokens);

  // Starts a term; `term_doc_freq` is the number of documents that will follow (it only prepares
  // the block-max data). Fatal when it exceeds the norms' document count.
  void new_term(uint32_t term_doc_freq, bool record_term_freq);
  // Documents strictly increasing within the term.
  void write_doc(uint32_t doc, uint32_t term_freq);
  // Appends the term's postings to `out`; `doc_freq` is the number of documents written.
  void close_term(uint32_t doc_freq, std::vector<uint8_t>& out);

  schema::IndexRecordOption mode() const { return mode_; }
  bool term_has_freqs() const { return term_has_freqs_; }

 private:
  void write_block();

  bitpacker::BlockPacker packer_;
  schema::IndexRecordOption mode_;
  std::optional<fieldnorm::FieldNormReader> norms_;
  float average_fieldnorm_ = 0.0f;
  std::array<uint32_t, kBlockLen> docs_{};
  std::array<uint32_t, kBlockLen> freqs_{};
  size_t len_ = 0;
  std::array<uint8_t, bitpacker::kMaxCompressedBlockBytes> packed_{};
  SkipSerializer skip_;
  std::vector<uint8_t> blocks_;
  uint32_t last_doc_encoded_ = 0;
  bool term_has_freqs_ = false;
  std::optional<std::array<float, 256>> bm25_cache_;
};

class PositionSerializer {
 public:
  PositionSerializer();
  void write_positions_delta(std::span<const uint32_t> deltas);
  // Appends the term's positions to `out` and resets for the next term.
  void close_term(std::vector<uint8_t>& out);

 private:
  void flush_block();

  bitpacker::BlockPacker packer_;
  std::array<uint32_t, kBlockLen> block_{};
  size_t len_ = 0;
  std::vector<uint8_t> encoded_;
  std::vector<uint8_t> bit_widths_;
  std::array<uint8_t, bitpacker::kMaxCompressedBlockBytes> packed_{};
};

}  // namespace morvane::postings
