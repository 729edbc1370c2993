/*
 * Checks the composite file format from both sides: the exact bytes CompositeWrite produces, and
 * how CompositeFile::open reads or refuses given bytes. A file is its sections, a footer, and the
 * footer's length in four little-endian bytes. The footer's count, starts and indexes are
 * variable-length integers whose last byte has the high bit set, so 0x80 is 0.
 */
#include "morvane/src/directory/composite_file.h"

#include <gtest/gtest.h>

#include "morvane/src/directory/ram_directory.h"

namespace morvane::directory {

using common::FileSlice;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes write_composite(const std::vector<std::pair<std::uint32_t, std::string>>& sections) {
  RamDirectory dir;
  auto w = CompositeWrite::wrap(std::move(*dir.open_write("c")));
  for (const auto& [field, body] : sections) {
    auto& s = w.for_field(field);
    EXPECT_TRUE(s.write_all(body).ok());
    EXPECT_TRUE(s.flush().ok());
  }
  EXPECT_TRUE(std::move(w).close().ok());
  return *dir.atomic_read("c");
}

TEST(CompositeFile, NoSectionsGoldenBytes) {
  const Bytes file = write_composite({});
  EXPECT_EQ(file, (Bytes{0x80, 0x01, 0x00, 0x00, 0x00}));
  auto c = CompositeFile::open(FileSlice::from_bytes(file));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->num_sections(), 0u);
  EXPECT_FALSE(c->open_read(0));
}

TEST(CompositeFile, TwoSectionsGoldenBytes) {
  const Bytes file = write_composite({{3, "0123456789"}, {5, ""}});
  // The body comes from the output itself, so this comparison pins the footer; reading section 3
  // below checks the body.
  Bytes want(file.begin(), file.begin() + 10);
  // Count 2, then start, field and index of each section: 0, 3, 0 and 10, 5, 0. That is 1 + 6 + 6
  // = 13 bytes, the length stored at the end.
  const Bytes footer = {0x82, 0x80, 3, 0, 0, 0, 0x80, 0x8A, 5, 0, 0, 0, 0x80, 13, 0, 0, 0};
  want.insert(want.end(), footer.begin(), footer.end());
  EXPECT_EQ(file, want);
  auto c = CompositeFile::open(FileSlice::from_bytes(file));
  ASSERT_TRUE(c.ok());
  auto s3 = c->open_read(3);
  ASSERT_TRUE(s3);
  auto b = *s3->read_bytes();
  EXPECT_EQ(std::string(b.begin(), b.end()), "0123456789");
  auto s5 = c->open_read(5);
  ASSERT_TRUE(s5) << "an empty section is present";
  EXPECT_EQ(s5->len(), 0u);
  EXPECT_FALSE(c->open_read(4));
  EXPECT_FALSE(c->open_read_with_idx(3, 1));
}

TEST(CompositeFile, OpeningASectionTwiceIsFatal) {
  RamDirectory dir;
  auto w = CompositeWrite::wrap(std::move(*dir.open_write("c")));
  (void)w.for_field(1);
  EXPECT_THROW((void)w.for_field(1), common::FatalError);
}

TEST(CompositeFile, DamagedFootersAreErrors) {
  struct Case {
    Bytes file;
    const char* message;
  };
  // The first footer is 4 bytes long and holds only two of the field's four bytes. The 0xFF case
  // claims 255 bytes where one is left. The last starts a section at 5 although the section area
  // is empty.
  const Case cases[] = {
      // Field entry cut short.
      {{0x81, 0x80, 3, 0, 4, 0, 0, 0}, "failed to fill whole buffer"},
      // Count promises more entries than present.
      {{0x83, 0x80, 3, 0, 0, 0, 0x80, 7, 0, 0, 0}, "Reach end of buffer while reading VInt"},
      // Count with no stop bit.
      {{0x01, 1, 0, 0, 0}, "Reach end of buffer while reading VInt"},
      {{}, "Composite file corrupted"},
      {{1, 0, 0}, "Composite file corrupted"},
      // Footer length larger than the file.
      {{0x80, 0xFF, 0, 0, 0}, "Composite file corrupted"},
      // A section starting beyond the section area.
      {{0x81, 0x85, 3, 0, 0, 0, 0x80, 7, 0, 0, 0}, "Composite file corrupted"},
  };
  for (const auto& c : cases) {
    auto r = CompositeFile::open(FileSlice::from_bytes(c.file));
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_TRUE(r.error()->message().starts_with(c.message)) << r.error()->message() << " want " << c.message;
  }
}

TEST(CompositeFile, RepeatedAddressKeepsTheLaterRange) {
  // Sections (1,0) [0,2) and (1,0) [2,5).
  const Bytes file = {'a', 'b', 'c', 'd', 'e', 0x82, 0x80, 1, 0, 0, 0, 0x80, 0x82, 1, 0, 0, 0, 0x80, 13, 0, 0, 0};
  auto c = CompositeFile::open(FileSlice::from_bytes(file));
  ASSERT_TRUE(c.ok());
  // The later range runs from 2 to 5, hence 3 bytes; the earlier one would give 2.
  EXPECT_EQ(c->open_read(1)->len(), 3u);
}

}  // namespace
}  // namespace morvane::directory
