// Writing side of sorted-string tables: the block encoder, the index builder with its
// block-address store, and the output buffer. The byte layout is in FORMAT.md.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvane-common/io_error.h"
#include "morvane-common/result.h"
#include "morvane-fst/fst.h"
#include "morvane-sstable/src/value.h"

namespace morvane::sstable {

inline constexpr size_t kBlockThreshold = 4000;
inline constexpr size_t kCompressAbove = 2048;
inline constexpr int kZstdLevel = 3;
inline constexpr uint32_t kIndexVersion = 3;
inline constexpr size_t kBlockAddrGroup = 128;
inline constexpr size_t kGroupMetaLen = 36;

size_t common_prefix_len(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Output through an 8192-byte buffer, counting every byte written.
class BufferedSink final : public fst::raw::ByteSink {
 public:
  explicit BufferedSink(fst::raw::ByteSink& inner) : inner_(&inner) { buf_.reserve(8192); }
  common::Status<common::IoErrorPtr> write(std::span<const uint8_t> bytes) override;
  common::Status<common::IoErrorPtr> flush() override;
  uint64_t written() const { return written_; }

 private:
  fst::raw::ByteSink* inner_;
  std::vector<uint8_t> buf_;
  uint64_t written_ = 0;
};

// The current block's key section, and the block encoder.
class DeltaWriter {
 public:
  DeltaWriter() { keys_.reserve(2 * kBlockThreshold); }
  void write_key_delta(size_t keep, std::span<const uint8_t> suffix);
  size_t key_section_len() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  // Writes one block made of `values` (the value section) and the key section; returns its byte
  // range within the table. Empties the key section.
  common::Result<ByteRange, common::IoErrorPtr> flush_block(std::vector<uint8_t>& values, BufferedSink& out);

 private:
  std::vector<uint8_t> keys_;
  std::vector<uint8_t> scratch_;
};

struct BlockMeta {
  std::vector<uint8_t> last_key;
  BlockAddr block_addr;
};

class SSTableIndexBuilder {
 public:
  void add_block(std::span<const uint8_t> last_key, ByteRange range, uint64_t first_ordinal);
  // Shortens the last recorded key toward `next` while keeping last <= it < next.
  void shorten_last_key(std::span<const uint8_t> next);
  // The version-3 index: transducer of the block keys and the block-address store (nothing when
  // there are fewer than two blocks), then u64 transducer length.
  common::Status<common::IoErrorPtr> write_v3(BufferedSink& out);
  const std::vector<BlockMeta>& blocks() const { return blocks_; }

 private:
  std::vector<BlockMeta> blocks_;
};

// The version-3 block-address store: groups of 128 addresses, each a 36-byte meta and bit-packed
// residuals from a fitted line.
class BlockAddrStoreWriter {
 public:
  void push(const BlockAddr& addr);
  void flush_group();
  // u64 M, the group metas, the packed bits.
  std::vector<uint8_t> serialize();

 private:
  std::vector<BlockAddr> group_;
  std::vector<uint8_t> metas_;
  std::vector<uint8_t> bits_;
};

// The fit of a group's points (j, v_j), exposed for tests.
struct LineFit {
  uint32_t slope;
  uint8_t bits;
};
LineFit fit_line(std::span<const std::pair<uint64_t, uint64_t>> points);

}  // namespace morvane::sstable
