/*
 * Tests OwnedBytes, a view of bytes that shares ownership of the memory behind it. Slices and
 * splits point into the same memory and keep its owner alive. Each range operation comes in two
 * forms: slice and split throw FatalError on a bad range, while try_slice and try_split return an
 * InvalidData error.
 */
#include "morvane-common/owned_bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <numeric>

namespace morvane::common {
namespace {

// Gives n consecutive values from first on; iota_bytes(3) is 1, 2, 3.
std::vector<uint8_t> iota_bytes(size_t n, uint8_t first = 1) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// The list stops after ten bytes without an ellipsis, so only len tells that 12 bytes were there.
TEST(OwnedBytes, DebugListsAtMostTenBytes) {
  struct Case {
    size_t n;
    const char* text;
  };
  const Case cases[] = {
      {0, "OwnedBytes([], len=0)"},
      {3, "OwnedBytes([1, 2, 3], len=3)"},
      {9, "OwnedBytes([1, 2, 3, 4, 5, 6, 7, 8, 9], len=9)"},
      {10, "OwnedBytes([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], len=10)"},
      {12, "OwnedBytes([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], len=12)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OwnedBytes(iota_bytes(c.n)).debug(), c.text);
  }
  EXPECT_EQ(OwnedBytes(std::vector<uint8_t>{255, 0}).debug(), "OwnedBytes([255, 0], len=2)");
}

TEST(OwnedBytes, SlicesShareTheOwnerAndKeepItAlive) {
  auto owner = std::make_shared<std::array<uint8_t, 6>>(std::array<uint8_t, 6>{9, 8, 7, 6, 5, 4});
  std::weak_ptr<std::array<uint8_t, 6>> watch = owner;
  OwnedBytes tail;
  {
    OwnedBytes all(owner, std::span<const uint8_t>(owner->data(), owner->size()));
    // From here on the views alone hold the array, so the weak pointer shows when the last one
    // lets go.
    owner.reset();
    // The end is exclusive: slice(2, 5) of 9, 8, 7, 6, 5, 4 is 7, 6, 5.
    tail = all.slice(2, 5);
    auto [head, rest] = all.split(4);
    EXPECT_EQ(head, OwnedBytes(std::vector<uint8_t>{9, 8, 7, 6}));
    EXPECT_EQ(rest, OwnedBytes(std::vector<uint8_t>{5, 4}));
    EXPECT_EQ(tail.data(), all.data() + 2);  // no copy
  }
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(tail, OwnedBytes(std::vector<uint8_t>{7, 6, 5}));
  // Assigning an empty value drops the last share, which frees the array.
  tail = OwnedBytes();
  EXPECT_TRUE(watch.expired());
}

TEST(OwnedBytes, EmptyViewsPointAtValidMemory) {
  OwnedBytes e = OwnedBytes::empty();
  EXPECT_TRUE(e.is_empty());
  EXPECT_NE(e.data(), nullptr);
  // An empty vector's own data() may be null, so the view can't simply pass it on.
  EXPECT_NE(OwnedBytes(std::vector<uint8_t>{}).data(), nullptr);
  auto [a, b] = e.split(0);
  EXPECT_TRUE(a.is_empty());
  EXPECT_TRUE(b.is_empty());
}

TEST(OwnedBytes, SplitPastTheEndIsMidGreaterThanLen) {
  OwnedBytes b(iota_bytes(3));
  try {
    (void)b.split(4);
    FAIL() << "split(4) of 3 bytes succeeded";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "mid > len");
  }
  auto checked = b.try_split(4);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error()->kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(checked.error()->message(), "mid > len");
  // A split exactly at the length is valid and leaves the second half empty.
  auto whole = b.try_split(3);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->first.len(), 3u);
  EXPECT_TRUE(whole->second.is_empty());
}

TEST(OwnedBytes, BadRangesAreFatalOrCheckedErrors) {
  OwnedBytes b(iota_bytes(4));
  struct Range {
    size_t from, to;
  };
  // In turn: end too large, start after end, an empty range past the end, and a huge start. For
  // the last, to - from wraps round to 2, so checking the length alone would let it through.
  for (Range r : {Range{0, 5}, Range{3, 2}, Range{5, 5}, Range{SIZE_MAX, 1}}) {
    SCOPED_TRACE(testing::Message() << r.from << ".." << r.to);
    EXPECT_THROW((void)b.slice(r.from, r.to), FatalError);
    auto checked = b.try_slice(r.from, r.to);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error()->kind(), IoErrorKind::InvalidData);
  }
  EXPECT_THROW((void)b[4], FatalError);
  // An empty range right at the end is allowed, unlike 5..5 above.
  EXPECT_EQ(b.try_slice(4, 4)->len(), 0u);
}

}  // namespace
}  // namespace morvane::common
