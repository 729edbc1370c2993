/*
 * Opens a transducer from shared bytes and looks up single keys in it. Opening reads the version
 * and type from the first 16 bytes and the key count and root address from the last 16, then
 * decodes the root, so a damaged root fails here. A lookup walks down from the root one key byte
 * at a time, decoding each node as it is reached.
 */
#include "morvane-fst/src/raw/fst.h"

#include "morvane-common/byte_order.h"

namespace morvane::fst::raw {

common::Result<Fst, FstError> Fst::open(common::OwnedBytes bytes) {
  const size_t len = bytes.len();
  if (len < 32) return common::err(FstError::not_a_transducer());
  const uint8_t* p = bytes.data();
  const uint64_t version = common::load_le<uint64_t>(p);
  if (version != 1 && version != 2)
    return common::err(FstError::version_mismatch(2, version));
  Fst fst;
  fst.version_ = version;
  fst.type_ = common::load_le<uint64_t>(p + 8);
  fst.num_keys_ = common::load_le<uint64_t>(p + len - 16);
  fst.root_ = common::load_le<uint64_t>(p + len - 8);
  if (fst.root_ == 0 && len != 32) return common::err(FstError::not_a_transducer());
  fst.bytes_ = std::move(bytes);
  auto root = fst.root();
  if (!root.ok()) return common::err(std::move(root).error());
  if (root->is_final()) fst.root_final_output_ = root->final_output();
  return fst;
}

std::optional<uint64_t> Fst::root_final_output() const { return root_final_output_; }

common::Result<std::optional<uint64_t>, FstError> Fst::get(std::span<const uint8_t> key) const {
  Node node = KEL_TRY(root());
  uint64_t out = 0;
  for (uint8_t b : key) {
    const std::optional<uint32_t> i = node.find_input(b);
    if (!i) return std::optional<uint64_t>{};
    const Transition t = node.transition(*i);
    // Outputs add up along the path: 5, then 2, then a final output of 1 give 8.
    out += t.output;
    node = KEL_TRY(this->node(t.target));
  }
  if (!node.is_final()) return std::optional<uint64_t>{};
  return std::optional<uint64_t>{out + node.final_output()};
}

}  // namespace morvane::fst::raw
