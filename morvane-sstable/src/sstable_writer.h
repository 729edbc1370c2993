// SSTableWriter: writes a sorted-string table of one value kind (value.h) into a byte sink.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "morvane-common/byte_order.h"
#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"
#include "morvane-fst/fst.h"
#include "morvane-sstable/src/block_writer.h"

namespace morvane::sstable {

template <class Kind>
class SSTableWriter {
 public:
  using Value = typename Kind::Value;

  // `sink` must outlive the writer; nothing is written before the first block is full.
  explicit SSTableWriter(fst::raw::ByteSink& sink) : out_(sink) { previous_key_.reserve(50); }

  // Keys must be strictly increasing (a caller error otherwise); the empty key may only come first.
  common::Status<common::IoErrorPtr> insert(std::span<const uint8_t> key, const Value& value) {
    if (first_ordinal_of_the_block_ == num_terms_ && !index_.blocks().empty()) {
      // previous_key_ is empty at a block start; the order is checked against the last block's
      // key, still unshortened here, or a smaller key would silently corrupt the table.
      check_increasing(index_.blocks().back().last_key, key);
      index_.shorten_last_key(key);
    }
    const size_t keep = common_prefix_len(previous_key_, key);
    if (!(num_terms_ == 0 && key.empty())) check_increasing(previous_key_, key);
    previous_key_.assign(key.begin(), key.end());
    delta_.write_key_delta(keep, key.subspan(keep));
    values_.write(value);
    ++num_terms_;
    if (delta_.key_section_len() > kBlockThreshold) KEL_TRY_STATUS(flush_block(key));
    return common::Unit{};
  }

  // The last block, the end mark, the index and the 20-byte footer; then flushes.
  common::Status<common::IoErrorPtr> finish() {
    KEL_TRY_STATUS(flush_block(previous_key_));
    static constexpr uint8_t kEndMark[4] = {0, 0, 0, 0};
    KEL_TRY_STATUS(out_.write(kEndMark));
    const uint64_t index_offset = out_.written();
    KEL_TRY_STATUS(index_.write_v3(out_));
    std::vector<uint8_t> footer;
    common::append_le<uint64_t>(footer, index_offset);
    common::append_le<uint64_t>(footer, num_terms_);
    common::append_le<uint32_t>(footer, kIndexVersion);
    KEL_TRY_STATUS(out_.write(footer));
    return out_.flush();
  }

  uint64_t num_terms() const { return num_terms_; }

 private:
  static void check_increasing(std::span<const uint8_t> previous, std::span<const uint8_t> key) {
    if (!std::lexicographical_compare(previous.begin(), previous.end(), key.begin(), key.end())) {
      common::fatal(common::format("Keys should be increasing. ({} > {})", fst::raw::bytes_list_display(previous),
                                   fst::raw::bytes_list_display(key)));
    }
  }

  common::Status<common::IoErrorPtr> flush_block(std::span<const uint8_t> last_key) {
    if (delta_.empty()) return common::Unit{};
    value_section_.clear();
    values_.serialize_block(value_section_);
    const ByteRange range = KEL_TRY(delta_.flush_block(value_section_, out_));
    // `last_key` may alias previous_key_: record it before clearing.
    index_.add_block(last_key, range, first_ordinal_of_the_block_);
    first_ordinal_of_the_block_ = num_terms_;
    previous_key_.clear();
    return common::Unit{};
  }

  BufferedSink out_;
  DeltaWriter delta_;
  typename Kind::Writer values_;
  std::vector<uint8_t> value_section_;
  SSTableIndexBuilder index_;
  std::vector<uint8_t> previous_key_;
  uint64_t num_terms_ = 0;
  uint64_t first_ordinal_of_the_block_ = 0;
};

}  // namespace morvane::sstable
