// Builds a transducer from keys inserted in strictly increasing byte order, streaming each
// finished node to the sink at once (see FORMAT.md for the bytes).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "morvane-common/result.h"
#include "morvane-fst/src/raw/error.h"
#include "morvane-fst/src/raw/node.h"
#include "morvane-fst/src/raw/registry.h"
#include "morvane-fst/src/raw/sink.h"

namespace morvane::fst::raw {

inline constexpr uint64_t kFstVersion = 2;

class FstBuilder {
 public:
  // Writes the header (version 2, then `type`) to `sink`, which must outlive the builder.
  static common::Result<FstBuilder, FstError> create(ByteSink& sink, uint64_t type = 0);
  // A builder writing into a byte vector it owns; take the bytes with into_bytes() after finish.
  static FstBuilder memory();

  FstBuilder(FstBuilder&&) noexcept;
  FstBuilder& operator=(FstBuilder&&) noexcept;
  ~FstBuilder();

  // Adds one key. A key equal to or smaller than the previous one fails (DuplicateKey /
  // KeyOutOfOrder) and leaves the builder unchanged.
  common::Status<FstError> insert(std::span<const uint8_t> key, uint64_t value);
  // Writes the remaining nodes and the footer (number of keys, root address), then flushes.
  common::Status<FstError> finish();

  // The memory builder's bytes (after finish).
  std::vector<uint8_t> into_bytes();
  // Bytes written so far, header included.
  uint64_t bytes_written() const { return sink_.count(); }
  uint64_t num_keys() const { return num_keys_; }

 private:
  struct Pending {
    uint8_t input;
    uint64_t output;
  };
  struct Unfinished {
    NodeDraft node;
    std::optional<Pending> last;
  };

  FstBuilder(std::unique_ptr<VecSink> owned, ByteSink& sink);
  Unfinished& push_entry(bool is_final);
  common::Status<FstError> compile_from(size_t depth);
  common::Result<uint64_t, FstError> compile_node(const NodeDraft& node);
  common::Status<FstError> write(std::span<const uint8_t> bytes);

  std::unique_ptr<VecSink> owned_;  // only for the memory builder
  CountingSink sink_;
  std::vector<Unfinished> stack_;  // entries [0, live_) spell the previous key
  size_t live_ = 0;
  std::unique_ptr<NodeRegistry> registry_;
  std::optional<std::vector<uint8_t>> previous_key_;
  uint64_t last_address_ = NONE_ADDRESS;
  uint64_t num_keys_ = 0;
  std::vector<uint8_t> scratch_;
};

}  // namespace morvane::fst::raw
