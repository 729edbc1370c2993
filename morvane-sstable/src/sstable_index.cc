/*
 * Answers three lookups (key to block, ordinal to block, block to address) over whichever index
 * form open() chose from the version and the bytes. Each lookup branches on that form. In the full
 * version 3 form the transducer maps a key to a block number, and the address store rebuilds the
 * address from a straight-line estimate per group plus a small bit-packed correction. Lookups
 * change no state, and they rely on block keys and first ordinals being in ascending order.
 */
#include "morvane-sstable/src/sstable_index.h"

#include <algorithm>
#include <cstring>

#include "morvane-bitpacker/bitpacker.h"
#include "morvane-common/byte_order.h"
#include "morvane-common/byte_reader.h"
#include "morvane-common/fmt.h"
#include "morvane-fst/fst.h"
#include "morvane-sstable/src/block_reader.h"

namespace morvane::sstable {

using common::IoErrorPtr;

namespace {


// Corrections can be negative but are stored unsigned, raised by half their range: at 4 bits the
// bias is 8, so a stored 9 means +1 and a stored 5 means -3. Width 0 is handled apart because bits
// - 1 would wrap and the shift would be undefined.
uint64_t bias(uint32_t bits) { return bits == 0 ? 0 : uint64_t{1} << (bits - 1); }

}  // namespace

// Decodes one group record; the caller must pass g below num_groups(), as no check is made here.
common::Result<BlockAddrStore::GroupMeta, IoErrorPtr> BlockAddrStore::meta(size_t g) const {
  const uint8_t* p = metas_.data() + g * kGroupMetaLen;
  GroupMeta m{common::load_le<uint64_t>(p), common::load_le<uint64_t>(p + 8), common::load_le<uint64_t>(p + 16),
              common::load_le<uint32_t>(p + 24), common::load_le<uint32_t>(p + 28),
              p[32], p[33], common::load_le<uint16_t>(p + 34)};
  // The offset check keeps subspan() in group_bits() within its precondition, and the width limit
  // keeps the shift in bias() valid.
  if (m.ordinal_bits > 56 || m.byte_bits > 56 || m.offset > bits_.len()) return common::err(corruption_error());
  return m;
}

// The span runs to the end of the store, not of the group, because the record holds no length.
std::span<const uint8_t> BlockAddrStore::group_bits(const GroupMeta& m) const {
  return bits_.as_span().subspan(m.offset);
}

// Entry j - 1 holds the byte correction, then the ordinal correction; block 0 of a group has its
// values in the record itself. With reference 384, slope 3, j = 5, 4 ordinal bits and a stored 9,
// the result is 384 + 15 + 9 - 8 = 400.
uint64_t BlockAddrStore::first_ordinal(const GroupMeta& m, std::span<const uint8_t> data, uint64_t j) const {
  if (j == 0) return m.ref_ordinal;
  const uint64_t e = (j - 1) * (uint64_t{m.byte_bits} + m.ordinal_bits);
  return m.ref_ordinal + uint64_t{m.ordinal_slope} * j + bitpacker::read_bits(data, e + m.byte_bits, m.ordinal_bits) -
         bias(m.ordinal_bits);
}

common::Result<std::optional<BlockAddr>, IoErrorPtr> BlockAddrStore::get(uint64_t block) const {
  const uint64_t g = block / kBlockAddrGroup, j = block % kBlockAddrGroup;
  if (g >= num_groups()) return std::optional<BlockAddr>{};
  const GroupMeta m = KEL_TRY(meta(g));
  const std::span<const uint8_t> data = group_bits(m);
  const uint64_t bb = m.byte_bits, ob = m.ordinal_bits;
  BlockAddr a;
  if (j == 0) {
    a.byte_range.start = m.ref_start;
    a.first_ordinal = m.ref_ordinal;
    // No block lengths are stored: a block ends where the next one is estimated to start, here
    // entry 0.
    a.byte_range.end = m.ref_start + m.byte_slope + bitpacker::read_bits(data, 0, m.byte_bits) - bias(m.byte_bits);
    return std::optional<BlockAddr>(a);
  }
  // Block j needs all entries before j and the byte part of entry j. With 10 byte bits, 4 ordinal
  // bits and j = 3 that is 52 bits, so 7 bytes must be present.
  if (j - 1 >= m.count || data.size() < (j * (bb + ob) + bb + 7) / 8) return std::optional<BlockAddr>{};
  const uint64_t e = (j - 1) * (bb + ob);
  a.byte_range.start = m.ref_start + uint64_t{m.byte_slope} * j + bitpacker::read_bits(data, e, m.byte_bits) - bias(m.byte_bits);
  a.first_ordinal = first_ordinal(m, data, j);
  // The start formula at j + 1. For the last block of a group this entry supplies the end only.
  a.byte_range.end =
      m.ref_start + uint64_t{m.byte_slope} * (j + 1) + bitpacker::read_bits(data, j * (bb + ob), m.byte_bits) - bias(m.byte_bits);
  return std::optional<BlockAddr>(a);
}

// Searches the group records first, then the entries of one group. With groups of 128 blocks, 3
// keys a block and ordinal 400, the references 0, 384 and 768 select group 1, then j = 5 (399 <=
// 400), giving block 133. An ordinal past the table gives the last block.
common::Result<uint64_t, IoErrorPtr> BlockAddrStore::block_for_ord(uint64_t ord) const {
  const size_t groups = num_groups();
  if (groups == 0) return uint64_t{0};
  // Last group whose reference ordinal is <= ord (group 0 when none is).
  size_t lo = 0, hi = groups;
  // Throughout, group lo qualifies or is 0, and hi is past the answer.
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    const GroupMeta m = KEL_TRY(meta(mid));
    if (m.ref_ordinal <= ord) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const GroupMeta m = KEL_TRY(meta(lo));
  if (m.ref_ordinal == ord) return uint64_t{lo} * kBlockAddrGroup;
  const std::span<const uint8_t> data = group_bits(m);
  // Last block j in 1..count whose first ordinal is <= ord; 0 when none.
  uint64_t a = 0, b = uint64_t{m.count} + 1;
  while (b - a > 1) {
    const uint64_t mid = (a + b) / 2;
    if (first_ordinal(m, data, mid) <= ord) {
      a = mid;
    } else {
      b = mid;
    }
  }
  return uint64_t{lo} * kBlockAddrGroup + a;
}

common::Result<SSTableIndex, IoErrorPtr> SSTableIndex::open(uint32_t version, common::OwnedBytes index_bytes,
                                                            uint64_t index_offset) {
  if (version == 2) {
    // A version 2 index is itself a run of table blocks: each key is a block's recorded last key
    // and each value its address.
    DeltaReader<BlockAddrSSTable> reader(std::move(index_bytes));
    V2 v2;
    std::vector<uint8_t> key;
    for (;;) {
      auto more = reader.advance();
      if (!more.ok()) return common::err(corruption_error());
      if (!*more) break;
      if (reader.common_prefix_len() > key.size()) return common::err(corruption_error());
      key.resize(reader.common_prefix_len());
      key.insert(key.end(), reader.suffix().begin(), reader.suffix().end());
      const auto addr = reader.value();
      if (!addr) return common::err(corruption_error());
      // Stores a copy of key, which the next round reuses as its prefix.
      v2.blocks.push_back(BlockMeta{key, *addr});
    }
    return SSTableIndex(std::move(v2));
  }
  if (version != 3) {
    return common::err(common::make_io_error(
        common::IoErrorKind::Other,
        common::format("Unsuported sstable version, expected one of [2, 3], found {}", version)));
  }
  if (index_bytes.len() < 8) return common::err(common::unexpected_eof_error());
  // The layout is transducer, address store, then the transducer's length in the last 8 bytes.
  const uint64_t fst_len = common::load_le<uint64_t>(index_bytes.data() + index_bytes.len() - 8);
  // A zero length marks the single-block form, whose one address spans everything before the
  // index, end mark included.
  if (fst_len == 0) return SSTableIndex(V3Empty{BlockAddr{{0, index_offset}, 0}});
  const size_t body = index_bytes.len() - 8;
  if (fst_len > body) return common::err(corruption_error());
  auto fst = fst::raw::Fst::open(index_bytes.slice(0, fst_len));
  if (!fst.ok()) return common::err(corruption_error());
  common::OwnedBytes store = index_bytes.slice(fst_len, body);
  if (store.len() < 8) return common::err(corruption_error());
  const uint64_t metas_len = common::load_le<uint64_t>(store.data());
  // Subtracting from the checked length, rather than adding 8 to metas_len, keeps a huge value
  // from wrapping past the test.
  if (metas_len > store.len() - 8) return common::err(corruption_error());
  BlockAddrStore addrs(store.slice(8, 8 + metas_len), store.slice(8 + metas_len, store.len()));
  return SSTableIndex(V3{std::move(fst).value(), std::move(addrs)});
}

common::Result<std::optional<uint64_t>, IoErrorPtr> SSTableIndex::block_for_key(std::span<const uint8_t> key) const {
  if (const auto* v2 = std::get_if<V2>(&form_)) {
    // Recorded keys may be shortened: "abcdef" followed by "abx" is kept as "abce". A key between
    // two blocks can thus land in a block that lacks it, but no other block could hold it.
    const auto it = std::lower_bound(v2->blocks.begin(), v2->blocks.end(), key, [](const BlockMeta& b, std::span<const uint8_t> k) {
      return std::lexicographical_compare(b.last_key.begin(), b.last_key.end(), k.begin(), k.end());
    });
    if (it == v2->blocks.end()) return std::optional<uint64_t>{};
    return std::optional<uint64_t>(static_cast<uint64_t>(it - v2->blocks.begin()));
  }
  if (const auto* v3 = std::get_if<V3>(&form_)) {
    // The first key at or after the bound is the smallest recorded key >= key, and its value is
    // the block number.
    fst::raw::FstStreamBuilder builder(v3->fst);
    builder.ge(key);
    auto stream = std::move(builder).into_stream();
    if (!stream.ok()) return common::err(corruption_error());
    auto e = stream->next();
    if (!e.ok()) return common::err(corruption_error());
    if (!e->has_value()) return std::optional<uint64_t>{};
    return std::optional<uint64_t>((*e)->value);
  }
  // This form records no keys, so even a key above the whole table gets block 0.
  return std::optional<uint64_t>(0);
}

common::Result<uint64_t, IoErrorPtr> SSTableIndex::block_for_ord(uint64_t ord) const {
  if (const auto* v2 = std::get_if<V2>(&form_)) {
    // Finds the first block starting after ord and steps back one: with first ordinals 0, 3, 6 and
    // ord 4 it finds index 2 and returns 1. The begin() case also covers an empty list.
    const auto it = std::upper_bound(v2->blocks.begin(), v2->blocks.end(), ord,
                                     [](uint64_t o, const BlockMeta& b) { return o < b.block_addr.first_ordinal; });
    return it == v2->blocks.begin() ? uint64_t{0} : static_cast<uint64_t>(it - v2->blocks.begin() - 1);
  }
  if (const auto* v3 = std::get_if<V3>(&form_)) return v3->store.block_for_ord(ord);
  return uint64_t{0};
}

common::Result<std::optional<BlockAddr>, IoErrorPtr> SSTableIndex::block_addr(uint64_t block) const {
  if (const auto* v2 = std::get_if<V2>(&form_)) {
    if (block >= v2->blocks.size()) return std::optional<BlockAddr>{};
    return std::optional<BlockAddr>(v2->blocks[block].block_addr);
  }
  if (const auto* v3 = std::get_if<V3>(&form_)) return v3->store.get(block);
  // The block number is ignored here, so a loop that counts blocks until none is returned would
  // not end on this form.
  return std::optional<BlockAddr>(std::get<V3Empty>(form_).addr);
}

common::Result<std::optional<BlockAddr>, IoErrorPtr> SSTableIndex::block_addr_for_key(std::span<const uint8_t> key) const {
  const std::optional<uint64_t> b = KEL_TRY(block_for_key(key));
  if (!b) return std::optional<BlockAddr>{};
  return block_addr(*b);
}

}  // namespace morvane::sstable
