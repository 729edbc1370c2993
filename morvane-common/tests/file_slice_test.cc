/*
 * These tests check views over a range of a file-like handle, where slicing adjusts the range and
 * bytes are fetched when a read is asked for. Ranges are relative to the slice they are applied
 * to, and a slice can itself serve as a handle for another. Bad ranges throw FatalError from the
 * plain slicing calls and come back as errors from the checked and reading calls. Errors of the
 * underlying handle reach the caller unchanged.
 */
#include "morvane-common/file_slice.h"

#include <gtest/gtest.h>

#include <atomic>

namespace morvane::common {
namespace {

std::string fatal_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const FatalError& e) {
    return e.what();
  }
  // Returning a marker text makes a missing throw show up as a readable mismatch in the caller's
  // comparison.
  return "(no fatal error)";
}

OwnedBytes bytes_of(const FileSlice& s) {
  auto r = s.read_bytes();
  // A failed read is recorded but does not stop the test; the caller goes on with empty bytes.
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : OwnedBytes();
}

TEST(FileSlice, EmptySliceReadsNothing) {
  FileSlice s = FileSlice::empty();
  EXPECT_EQ(s.len(), 0u);
  EXPECT_TRUE(s.is_empty());
  EXPECT_TRUE(bytes_of(s).is_empty());
}

TEST(FileSlice, DebugNamesHandleAndAbsoluteRange) {
  FileSlice s = FileSlice::from_bytes({1, 2});
  EXPECT_EQ(s.debug(), "FileSlice(OwnedBytes([1, 2], len=2), 0..2)");
  // Offsets add up: 1..4, then 1..2 within it, gives 1 + 1 to 1 + 2, so the absolute range is
  // 2..3.
  FileSlice inner = FileSlice::from_bytes({1, 2, 3, 4, 5}).slice(1, 4).slice(1, 2);
  EXPECT_EQ(inner.debug(), "FileSlice(OwnedBytes([1, 2, 3, 4, 5], len=5), 2..3)");
  EXPECT_EQ(inner.as_handle()->debug(), inner.debug());
}

TEST(FileSlice, SlicingHelpersAtTheBoundaries) {
  const FileSlice s = FileSlice::from_bytes({10, 11, 12, 13, 14});
  const OwnedBytes all = bytes_of(s);
  const size_t len = s.len();

  FileSlice end = s.slice_from_end(0);
  EXPECT_TRUE(end.is_empty());
  EXPECT_EQ(end.start(), len);

  auto [whole, none] = s.split(len);
  EXPECT_EQ(bytes_of(whole), all);
  EXPECT_TRUE(none.is_empty());

  // The argument counts the bytes of the right part, so the full length leaves the left part
  // empty.
  auto [none2, whole2] = s.split_from_end(len);
  EXPECT_TRUE(none2.is_empty());
  EXPECT_EQ(bytes_of(whole2), all);

  auto [body, last2] = s.split_from_end(2);
  EXPECT_EQ(bytes_of(body), OwnedBytes(std::vector<uint8_t>{10, 11, 12}));
  EXPECT_EQ(bytes_of(last2), OwnedBytes(std::vector<uint8_t>{13, 14}));
  // The end given to slice_to counts from the start of the new slice, so 2 covers the bytes 11 and
  // 12.
  EXPECT_EQ(bytes_of(s.slice_from(1).slice_to(2)), OwnedBytes(std::vector<uint8_t>{11, 12}));
  EXPECT_EQ(bytes_of(s.slice_from_end(1)), OwnedBytes(std::vector<uint8_t>{14}));
}

TEST(FileSlice, ReadBytesSliceIsBoundedByTheSliceLength) {
  const FileSlice s = FileSlice::from_bytes({1, 2, 3, 4, 5, 6}).slice(1, 5);
  const size_t len = s.len();
  auto full = s.read_bytes_slice(0, len);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, bytes_of(s));

  // The end 5 would be absolute offset 6, which the six underlying bytes do have. The refusal must
  // therefore come from the slice's own length of 4.
  auto over = s.read_bytes_slice(0, len + 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error()->kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(over.error()->display(), "end of requested range exceeds the fileslice length (5 > 4)");

  // a > b is refused too, even with an `a` that would wrap around start + a.
  for (size_t a : {size_t{3}, SIZE_MAX}) {
    // With the slice starting at 1, an a of SIZE_MAX would wrap to absolute offset 0 and look
    // valid if the sum were taken before the check.
    auto inverted = s.read_bytes_slice(a, 2);
    ASSERT_FALSE(inverted.ok());
    EXPECT_EQ(inverted.error()->kind(), IoErrorKind::InvalidInput);
  }
}

TEST(FileSlice, BrokenSliceContractsNameThemselves) {
  const FileSlice s = FileSlice::from_bytes({1, 2, 3, 4}).slice(1, 3);  // len 2
  struct Case {
    size_t a, b;
    const char* text;
  };
  // The start is tested first, then the order, then the end, and the text names the first test
  // that fails. {2, 1} passes the first, as a start equal to the length is allowed. {1, 3} would
  // fit the four underlying bytes but not the slice.
  const Case cases[] = {
      {3, 3, "assertion failed: start <= orig_range.end"},
      {2, 1, "assertion failed: end >= start"},
      {1, 3, "assertion failed: end <= orig_range.end"},
      {0, SIZE_MAX, "assertion failed: end <= orig_range.end"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fatal_text([&] { (void)s.slice(c.a, c.b); }), c.text);
    auto checked = s.try_slice(c.a, c.b);
    ASSERT_FALSE(checked.ok());
    // The same broken range is InvalidData here, but InvalidInput when given to read_bytes_slice.
    EXPECT_EQ(checked.error()->kind(), IoErrorKind::InvalidData);
  }
  EXPECT_THROW((void)s.slice_from_end(3), FatalError);
  EXPECT_THROW((void)s.split_from_end(3), FatalError);
  auto ok = s.try_slice(1, 2);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(bytes_of(*ok), OwnedBytes(std::vector<uint8_t>{3}));
}

// A handle that fails every read, standing in for an I/O error of a real file.
class FailingHandle final : public FileHandle {
 public:
  // A length of 100 lets the slice 10..20 pass the range checks, so the read gets as far as the
  // handle's error.
  size_t len() const override { return 100; }
  Result<OwnedBytes, IoErrorPtr> read_bytes(size_t, size_t) const override {
    return err(io_error_from_errno(EIO));
  }
  std::string debug() const override { return "FailingHandle"; }
};

TEST(FileSlice, HandleErrorsPassThroughUnchanged) {
  FileSlice s(std::make_shared<const FailingHandle>());
  EXPECT_EQ(s.len(), 100u);
  auto r = s.slice(10, 20).read_bytes();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->os_code(), EIO);
  EXPECT_EQ(s.slice(10, 20).debug(), "FileSlice(FailingHandle, 10..20)");
}

TEST(FileSlice, ASliceIsAHandleWithRelativeRanges) {
  FileSlice s = FileSlice::from_bytes({0, 1, 2, 3, 4, 5, 6, 7}).slice(2, 7);
  // The nested slice sees 2..7 as 0..5, so its range 1..3 reads the absolute offsets 3 and 4.
  FileSlice nested(s.as_handle());
  EXPECT_EQ(nested.len(), 5u);
  EXPECT_EQ(bytes_of(nested.slice(1, 3)), OwnedBytes(std::vector<uint8_t>{3, 4}));
  // Six bytes from offset 2 exist in the underlying eight, yet the handle stands for five and must
  // refuse. An inverted range is refused on an empty handle too.
  EXPECT_FALSE(s.as_handle()->read_bytes(0, 6).ok());
  EXPECT_FALSE(make_bytes_handle(OwnedBytes())->read_bytes(1, 0).ok());
}

TEST(FileSlice, ReadsShareTheBytesWithoutCopying) {
  OwnedBytes owned(std::vector<uint8_t>{5, 6, 7, 8});
  FileSlice s = FileSlice::from_owned_bytes(owned);
  // Matching addresses show that the read returns a view of the original buffer.
  EXPECT_EQ(bytes_of(s.slice(1, 3)).data(), owned.data() + 1);
}

}  // namespace
}  // namespace morvane::common
