// Transducer nodes: the in-memory draft the builder writes, and the decoded view a reader walks.
// The byte layouts are described in FORMAT.md beside this code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvane-common/result.h"
#include "morvane-fst/src/raw/error.h"

namespace morvane::fst::raw {

// Address of the empty final node (final, no transitions, final output 0): never written.
inline constexpr uint64_t EMPTY_ADDRESS = 0;
// The builder's "no address yet" (empty registry slot, target not yet written).
inline constexpr uint64_t NONE_ADDRESS = 1;

// Bytes needed for v: 1 for v < 2^8 (0 included) up to 8.
uint8_t pack_size(uint64_t v);

struct Transition {
  uint8_t input = 0;
  uint64_t output = 0;
  uint64_t target = 0;
  bool operator==(const Transition&) const = default;
};

struct NodeDraft {
  bool is_final = false;
  uint64_t final_output = 0;
  std::vector<Transition> transitions;  // ascending input
  bool operator==(const NodeDraft&) const = default;
};

// Appends the encoding of `node` to `out`. `start` is the offset its first byte will have in the
// transducer (the base of the target deltas); `last_address` the address of the node written
// just before (for the one-byte SingleNext form).
void encode_node(const NodeDraft& node, uint64_t start, uint64_t last_address,
                 std::vector<uint8_t>& out);

enum class NodeKind : uint8_t { EmptyFinal, SingleNext, Single, Multi };

// A node decoded in place. Decoding checks that every byte of the node lies inside the data, so
// the accessors below never read out of bounds; targets are checked when they are decoded.
class Node {
 public:
  static common::Result<Node, FstError> decode(std::span<const uint8_t> data, uint64_t version,
                                               uint64_t addr);

  NodeKind kind() const { return kind_; }
  uint64_t addr() const { return addr_; }
  bool is_final() const { return final_; }
  uint64_t final_output() const { return final_output_; }
  uint32_t len() const { return ntrans_; }  // number of transitions
  bool is_empty() const { return ntrans_ == 0; }

  // Transition i, 0 <= i < len(), in ascending input order.
  Transition transition(uint32_t i) const;
  uint8_t input(uint32_t i) const;
  // Index of the transition on `b`.
  std::optional<uint32_t> find_input(uint8_t b) const;

 private:
  uint64_t read_packed(uint64_t at, uint8_t width) const;

  const uint8_t* data_ = nullptr;
  uint64_t addr_ = 0;
  uint64_t start_ = 0;
  uint64_t final_output_ = 0;
  // Single kinds: the one transition.
  uint64_t single_output_ = 0;
  uint64_t single_target_ = 0;
  // Multi: p = first byte after the inputs (where the index starts, when there is one).
  uint64_t p_ = 0;
  uint32_t ntrans_ = 0;
  NodeKind kind_ = NodeKind::EmptyFinal;
  bool final_ = false;
  bool has_index_ = false;
  uint8_t single_input_ = 0;
  uint8_t tsize_ = 0;  // delta width
  uint8_t osize_ = 0;  // output width (0: no outputs)
};

}  // namespace morvane::fst::raw
