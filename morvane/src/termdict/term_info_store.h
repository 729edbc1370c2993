// The table from term ordinal to TermInfo, stored in blocks of 256 terms: each block keeps its
// first term in full (a 39-byte meta) and the others as bit-packed differences. Layout in
// FORMAT.md.
#pragma once

#include <cstdint>
#include <vector>

#include "morvane-common/file_slice.h"
#include "morvane-common/io_error.h"
#include "morvane-common/owned_bytes.h"
#include "morvane-common/result.h"
#include "morvane-fst/fst.h"
#include "morvane/src/termdict/term_info.h"

namespace morvane::termdict {

inline constexpr size_t kTermInfoBlockLen = 256;
inline constexpr size_t kTermInfoBlockMetaLen = 39;

class TermInfoStoreWriter {
 public:
  TermInfoStoreWriter() { pending_.reserve(kTermInfoBlockLen); }
  // The info of the next ordinal. Within a field, each term's postings (and positions) start
  // where the previous term's ended.
  void write_term_info(const TermInfo& info);
  // Writes the whole store; returns the number of bytes written.
  common::Result<uint64_t, common::IoErrorPtr> serialize(fst::raw::ByteSink& sink);
  uint64_t num_terms() const { return num_terms_; }

 private:
  void flush_block();

  std::vector<uint8_t> block_metas_;
  std::vector<uint8_t> term_info_bits_;
  std::vector<TermInfo> pending_;
  uint64_t num_terms_ = 0;
};

class TermInfoStore {
 public:
  // The section's first 16 bytes are read; a shorter section is "failed to fill whole buffer".
  static common::Result<TermInfoStore, common::IoErrorPtr> open(const common::FileSlice& slice);
  TermInfoStore() = default;

  // The info of `term_ord`. An ordinal past the end or a damaged block meta is an InvalidData
  // error, never an out-of-bounds read.
  common::Result<TermInfo, common::IoErrorPtr> get(uint64_t term_ord) const;
  uint64_t num_terms() const { return num_terms_; }

 private:
  common::OwnedBytes block_metas_;
  common::OwnedBytes term_info_bits_;
  uint64_t num_terms_ = 0;
};

}  // namespace morvane::termdict
