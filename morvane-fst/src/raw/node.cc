/*
 * Writes transducer nodes as compact bytes and decodes them in place. A node's address is the
 * offset of its last byte, the state byte, so the encoder puts the headers last and the decoder
 * reads backwards from the address. Targets are stored as distances back from the node's first
 * byte, so a target other than the empty final node must be written before the nodes that point to
 * it. Decoding records the positions and widths from which transition() and find_input() later
 * compute their reads.
 */
#include "morvane-fst/src/raw/node.h"

#include "morvane-common/byte_order.h"
#include "morvane-common/fatal.h"
#include "morvane-fst/src/raw/common_inputs.h"

namespace morvane::fst::raw {

// The n < 8 test also keeps the shift below 64 bits, where it would be undefined. For v = 256, v
// >> 8 is 1 and v >> 16 is 0, so the result is 2.
uint8_t pack_size(uint64_t v) {
  uint8_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

namespace {

// 0 is free to stand for the empty final node because a written target lies before start, which
// makes its delta at least 1.
uint64_t delta_of(uint64_t start, uint64_t target) {
  return target == EMPTY_ADDRESS ? 0 : start - target;
}

}  // namespace

void encode_node(const NodeDraft& node, uint64_t start, uint64_t last_address,
                 std::vector<uint8_t>& out) {
  const size_t n = node.transitions.size();
  KEL_ASSERT(n <= 256);
  // Neither single form has a final bit, so a final node with one transition takes the multi form.
  if (n == 1 && !node.is_final) {
    const Transition& t = node.transitions[0];
    const uint8_t code = common_input_code(t.input);
    // No target is stored here: the decoder takes the byte just before this node as the target's
    // address, which holds only for the node written last.
    if (t.target == last_address && t.output == 0) {
      if (code == 0) out.push_back(t.input);
      out.push_back(static_cast<uint8_t>(0xC0 | code));
      return;
    }
    const uint8_t osize = t.output == 0 ? 0 : pack_size(t.output);
    const uint64_t delta = delta_of(start, t.target);
    const uint8_t tsize = pack_size(delta);
    common::append_le_n(out, t.output, osize);
    common::append_le_n(out, delta, tsize);
    out.push_back(static_cast<uint8_t>((tsize << 4) | osize));
    if (code == 0) out.push_back(t.input);
    out.push_back(static_cast<uint8_t>(0x80 | code));
    return;
  }
  // Multi.
  uint8_t osize = pack_size(node.final_output);
  uint8_t tsize = 0;
  // When all outputs are 0 they are left out and the stored width is 0. One nonzero output makes
  // the node store all of them, a final node's final output included, because the decoder applies
  // one shared width.
  bool any_outputs = node.final_output != 0;
  for (const Transition& t : node.transitions) {
    osize = std::max(osize, pack_size(t.output));
    tsize = std::max(tsize, pack_size(delta_of(start, t.target)));
    any_outputs = any_outputs || t.output != 0;
  }
  if (any_outputs) {
    if (node.is_final) common::append_le_n(out, node.final_output, osize);
    // Outputs, deltas and inputs run from last to first, so transition i is found by counting down
    // from the end of its block.
    for (size_t i = n; i-- > 0;) common::append_le_n(out, node.transitions[i].output, osize);
  }
  for (size_t i = n; i-- > 0;) common::append_le_n(out, delta_of(start, node.transitions[i].target), tsize);
  for (size_t i = n; i-- > 0;) out.push_back(node.transitions[i].input);
  if (n > 32) {
    uint8_t index[256];
    // 255 marks an absent byte. It is also a real transition index only when n is 256, and then
    // each byte has its own entry.
    std::fill(std::begin(index), std::end(index), uint8_t{255});
    for (size_t i = 0; i < n; ++i) index[node.transitions[i].input] = static_cast<uint8_t>(i);
    out.insert(out.end(), std::begin(index), std::end(index));
  }
  out.push_back(static_cast<uint8_t>((tsize << 4) | (any_outputs ? osize : 0)));
  // Counts 1 to 63 fit in the state byte, while 100 gives count bits 0 and a count byte of 100.
  // 256 does not fit in a byte and is stored as 1, which is free because a count of 1 goes into
  // the state byte.
  if (n == 0 || n >= 64) out.push_back(n == 256 ? 1 : static_cast<uint8_t>(n));
  const uint8_t count_bits = (n >= 1 && n <= 63) ? static_cast<uint8_t>(n) : 0;
  out.push_back(static_cast<uint8_t>((node.is_final ? 0x40 : 0) | count_bits));
}

uint64_t Node::read_packed(uint64_t at, uint8_t width) const {
  return common::load_le_n(&data_[at], width);
}

common::Result<Node, FstError> Node::decode(std::span<const uint8_t> data, uint64_t version,
                                            uint64_t addr) {
  Node node;
  node.data_ = data.data();
  node.addr_ = addr;
  if (addr == EMPTY_ADDRESS) {
    node.kind_ = NodeKind::EmptyFinal;
    node.final_ = true;
    return node;
  }
  const auto bad = [] { return common::err(FstError::not_a_transducer()); };
  if (addr >= data.size()) return bad();
  const uint8_t state = data[addr];
  // `need` bytes must exist before the state byte: [addr - need, addr).
  const auto fits = [addr](uint64_t need) { return need <= addr; };
  if (state >= 0x80) {
    const uint8_t code = state & 0x3F;
    const uint64_t input_len = code == 0 ? 1 : 0;
    if (!fits(input_len)) return bad();
    node.single_input_ = code == 0 ? data[addr - 1] : common_input_byte(code);
    node.ntrans_ = 1;
    if (state >= 0xC0) {
      node.kind_ = NodeKind::SingleNext;
      node.start_ = addr - input_len;
      // Start 0 leaves no room for an earlier node, and start_ - 1 would wrap around.
      if (node.start_ == 0) return bad();
      node.single_target_ = node.start_ - 1;
      return node;
    }
    node.kind_ = NodeKind::Single;
    if (!fits(input_len + 1)) return bad();
    const uint8_t sizes = data[addr - input_len - 1];
    node.tsize_ = sizes >> 4;
    node.osize_ = sizes & 0x0F;
    if (node.tsize_ > 8 || node.osize_ > 8) return bad();
    const uint64_t header = input_len + 1 + node.tsize_ + node.osize_;
    if (!fits(header)) return bad();
    node.start_ = addr - header;
    node.single_output_ = node.read_packed(node.start_, node.osize_);
    const uint64_t delta = node.read_packed(node.start_ + node.osize_, node.tsize_);
    if (delta > node.start_) return bad();
    node.single_target_ = delta == 0 ? EMPTY_ADDRESS : node.start_ - delta;
    return node;
  }
  node.kind_ = NodeKind::Multi;
  node.final_ = (state & 0x40) != 0;
  uint64_t count_len = 0;
  uint32_t n = state & 0x3F;
  if (n == 0) {
    if (!fits(1)) return bad();
    n = data[addr - 1];
    if (n == 1) n = 256;
    count_len = 1;
  }
  node.ntrans_ = n;
  if (!fits(count_len + 1)) return bad();
  const uint8_t sizes = data[addr - count_len - 1];
  node.tsize_ = sizes >> 4;
  node.osize_ = sizes & 0x0F;
  if (node.tsize_ > 8 || node.osize_ > 8) return bad();
  // Version 1 nodes have no index, so find_input() scans their inputs. The index length also
  // shifts every field before it, so a wrong version would misplace them all.
  node.has_index_ = version >= 2 && n > 32;
  const uint64_t index_len = node.has_index_ ? 256 : 0;
  const uint64_t final_len = node.final_ ? node.osize_ : 0;
  const uint64_t total = count_len + 1 + index_len + uint64_t{n} * (1 + node.tsize_ + node.osize_) +
                         final_len;
  if (!fits(total)) return bad();
  node.p_ = addr - count_len - 1 - index_len;
  node.start_ = addr - total;
  node.final_output_ = (node.final_ && node.osize_ > 0) ? node.read_packed(node.start_, node.osize_)
                                                        : 0;
  return node;
}

uint8_t Node::input(uint32_t i) const {
  if (kind_ != NodeKind::Multi) return single_input_;
  return data_[p_ - 1 - i];
}

Transition Node::transition(uint32_t i) const {
  switch (kind_) {
    case NodeKind::SingleNext:
    case NodeKind::Single:
      return Transition{single_input_, single_output_, single_target_};
    case NodeKind::Multi: {
      const uint64_t n = ntrans_;
      // With n = 3 and tsize_ = 2, the inputs fill p_ - 3 to p_ - 1, delta 0 starts at p_ - 5 and
      // delta 2 at p_ - 9; the outputs end where the deltas begin.
      const uint64_t delta = read_packed(p_ - n - uint64_t{i + 1} * tsize_, tsize_);
      const uint64_t output =
          osize_ == 0 ? 0 : read_packed(p_ - n - n * tsize_ - uint64_t{i + 1} * osize_, osize_);
      // A delta reaching before offset 0 (damaged bytes) gives an address no node can have, so
      // decoding the target fails instead of wrapping around.
      const uint64_t target =
          delta == 0 ? EMPTY_ADDRESS : (delta > start_ ? ~uint64_t{0} : start_ - delta);
      return Transition{data_[p_ - 1 - i], output, target};
    }
    case NodeKind::EmptyFinal:
      break;
  }
  common::fatal("transition of a node without transitions");
}

std::optional<uint32_t> Node::find_input(uint8_t b) const {
  switch (kind_) {
    case NodeKind::EmptyFinal:
      return std::nullopt;
    case NodeKind::SingleNext:
    case NodeKind::Single:
      if (single_input_ == b) return 0u;
      return std::nullopt;
    case NodeKind::Multi:
      if (has_index_) {
        const uint8_t i = data_[p_ + b];
        // Rejects the 255 of an absent byte, and also a damaged entry that would lead past the
        // transitions.
        if (i >= ntrans_) return std::nullopt;
        return uint32_t{i};
      }
      for (uint32_t i = 0; i < ntrans_; ++i)
        if (data_[p_ - 1 - i] == b) return i;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace morvane::fst::raw
