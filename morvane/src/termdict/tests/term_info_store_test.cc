#include "morvane/src/termdict/term_info_store.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace morvane::termdict {
namespace {

// Contiguous infos: each term's ranges start where the previous term's ended.
std::vector<TermInfo> make_infos(size_t n, bool positions, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<TermInfo> infos;
  uint64_t p = 1000, q = positions ? 77 : 0;
  for (size_t i = 0; i < n; ++i) {
    TermInfo t;
    t.doc_freq = 1 + rng() % (i % 7 == 0 ? 100000 : 50);
    const uint64_t plen = rng() % 300;
    t.postings_range = {p, p + plen};
    p += plen;
    if (positions) {
      const uint64_t qlen = rng() % 500;
      t.positions_range = {q, q + qlen};
      q += qlen;
    }
    infos.push_back(t);
  }
  return infos;
}

std::vector<uint8_t> serialize(const std::vector<TermInfo>& infos) {
  TermInfoStoreWriter w;
  for (const auto& t : infos) w.write_term_info(t);
  fst::raw::VecSink sink;
  auto n = w.serialize(sink);
  EXPECT_TRUE(n.ok());
  EXPECT_EQ(*n, sink.bytes().size());
  return sink.take();
}

uint64_t u64_at(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

TEST(TermInfoStore, RoundTripBlockShapes) {
  struct Case { size_t n; bool positions; size_t blocks; };
  const Case cases[] = {{0, true, 0},   {1, true, 1},   {2, false, 1},  {255, true, 1},
                        {256, true, 1}, {257, true, 2}, {512, false, 2}, {1000, true, 4}};
  for (const auto& c : cases) {
    const auto infos = make_infos(c.n, c.positions, static_cast<uint32_t>(c.n));
    const auto bytes = serialize(infos);
    EXPECT_EQ(u64_at(bytes, 0), 39 * c.blocks) << c.n;
    EXPECT_EQ(u64_at(bytes, 8), c.n);
    auto store = TermInfoStore::open(common::FileSlice::from_bytes(bytes));
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store->num_terms(), c.n);
    for (size_t i = 0; i < c.n; ++i) {
      auto got = store->get(i);
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(*got, infos[i]) << "n=" << c.n << " ord=" << i;
    }
    EXPECT_FALSE(store->get(c.n).ok());
  }
  EXPECT_EQ(serialize({}), std::vector<uint8_t>(16, 0));
}

TEST(TermInfoStore, SingleTermBlockLayout) {
  TermInfo t{5, {10, 30}, {0, 0}};
  const auto bytes = serialize({t});
  const std::vector<uint8_t> want = {
      0x27, 0, 0, 0, 0, 0, 0, 0,  // block-meta length 39
      0x01, 0, 0, 0, 0, 0, 0, 0,  // one term
      0x00, 0, 0, 0, 0, 0, 0, 0,  // meta: offset 0 in the bits
      0x05, 0, 0, 0,              // reference doc_freq
      0x0A, 0, 0, 0, 0, 0, 0, 0,  // postings start 10
      0x14, 0, 0, 0,              // postings length 20
      0x00, 0, 0, 0, 0, 0, 0, 0,  // positions start
      0x00, 0, 0, 0,              // positions length
      0x00, 0x05, 0x00,           // widths: doc_freq 0 (no term after the reference), 5, 0
      0x14,                       // the closing pair: postings end - start (20 in 5 bits)
  };
  EXPECT_EQ(bytes, want);
}

TEST(TermInfoStore, DamagedSections) {
  const auto good = serialize(make_infos(300, true, 1));
  EXPECT_EQ(TermInfoStore::open(common::FileSlice::from_bytes({1, 2, 3})).error()->message(),
            "failed to fill whole buffer");
  // Block metas longer than the section.
  auto long_metas = good;
  long_metas[0] = 0xFF;
  long_metas[1] = 0xFF;
  EXPECT_EQ(TermInfoStore::open(common::FileSlice::from_bytes(long_metas)).error()->kind(),
            common::IoErrorKind::InvalidData);
  // More terms claimed than metas exist: an error for the missing block, not a read past it.
  auto more_terms = good;
  more_terms[9] = 0x10;
  auto store = TermInfoStore::open(common::FileSlice::from_bytes(more_terms));
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE(store->get(299).ok());
  auto missing = store->get(4096);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error()->message(), "Failed to deserialize terminfoblockmeta");
  // A width above 56 is refused; offsets past the bits read as zero.
  auto wide = good;
  wide[16 + 36] = 60;
  store = TermInfoStore::open(common::FileSlice::from_bytes(wide));
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE(store->get(0).ok());
  EXPECT_FALSE(store->get(1).ok());
  auto far = good;
  far[16 + 39 + 7] = 0x7F;  // second block's offset
  store = TermInfoStore::open(common::FileSlice::from_bytes(far));
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE(store->get(260).ok());
}

}  // namespace
}  // namespace morvane::termdict
