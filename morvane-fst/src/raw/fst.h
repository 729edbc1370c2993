// An opened transducer: an ordered map from byte-string keys to u64 values, read in place from
// shared bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "morvane-common/owned_bytes.h"
#include "morvane-common/result.h"
#include "morvane-fst/src/raw/error.h"
#include "morvane-fst/src/raw/node.h"

namespace morvane::fst::raw {

class Fst {
 public:
  // Checks the length (at least 32 bytes), the version (1 or 2) and that a root address of 0
  // only appears in a 32-byte transducer.
  static common::Result<Fst, FstError> open(common::OwnedBytes bytes);

  // The value of `key`, none when absent. Damaged nodes give NotATransducer.
  common::Result<std::optional<uint64_t>, FstError> get(std::span<const uint8_t> key) const;
  // The value of the empty key.
  std::optional<uint64_t> root_final_output() const;

  uint64_t num_keys() const { return num_keys_; }
  uint64_t version() const { return version_; }
  uint64_t type() const { return type_; }
  uint64_t root_address() const { return root_; }
  size_t size() const { return bytes_.len(); }
  const common::OwnedBytes& bytes() const { return bytes_; }

  common::Result<Node, FstError> node(uint64_t addr) const {
    return Node::decode(bytes_.as_span(), version_, addr);
  }
  common::Result<Node, FstError> root() const { return node(root_); }

 private:
  common::OwnedBytes bytes_;
  uint64_t version_ = 0;
  uint64_t type_ = 0;
  uint64_t root_ = 0;
  uint64_t num_keys_ = 0;
  std::optional<uint64_t> root_final_output_;
};

}  // namespace morvane::fst::raw
