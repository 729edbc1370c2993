#include "yelto-extract/src/lib/limits.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace yelto::extract {
namespace {

using std::chrono::milliseconds;

TEST(Limits, AFilesTimeGrowsWithWhatItStoresUpToTheCeiling) {
  const ExtractLimits limits;  // 60 s, 2 s per MiB, at most 300 s
  constexpr std::uint64_t kMiB = 1 << 20;
  const struct {
    std::uint64_t stored;
    milliseconds want;
  } cases[] = {
      {0, milliseconds(60'000)},
      {kMiB / 2, milliseconds(61'000)},  // the part of a MiB counts in proportion
      {100 * kMiB, milliseconds(260'000)},
      {120 * kMiB, milliseconds(300'000)},
      {16ull << 30, milliseconds(300'000)},  // 16 GiB: the ceiling, not 32,828 s
      {~0ull, milliseconds(300'000)},
  };
  for (const auto& c : cases) EXPECT_EQ(file_time_limit(limits, c.stored), c.want) << c.stored;

  ExtractLimits flat;
  flat.time_base = milliseconds(2'000);
  flat.time_per_mib = milliseconds(0);
  EXPECT_EQ(file_time_limit(flat, 1ull << 40), milliseconds(2'000));
  // Figures out of range are taken within [0, a year]; a ceiling below the base is the base.
  ExtractLimits odd;
  odd.time_base = milliseconds(-5);
  odd.time_per_mib = milliseconds(1);
  odd.time_ceiling = milliseconds(-1);
  EXPECT_EQ(file_time_limit(odd, 100 * kMiB), milliseconds(0));
  odd.time_base = milliseconds(1'000);
  odd.time_per_mib = milliseconds::max();
  odd.time_ceiling = milliseconds::max();
  EXPECT_EQ(file_time_limit(odd, ~0ull), milliseconds(365ll * 24 * 3600 * 1000));
}

TEST(Limits, ASparseFileStoresOnlyWhatWasWritten) {
  char tmpl[] = "/tmp/yelto-sparse-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 16ll << 30), 0);  // 16 GiB long, nothing written
  ASSERT_EQ(::pwrite(fd, "%PDF-1.4", 8, 0), 8);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 16ll << 30);
  EXPECT_LE(stored_bytes(st), 1u << 20);
  EXPECT_LE(file_time_limit(ExtractLimits{}, stored_bytes(st)), milliseconds(62'000));
  ::close(fd);
  std::remove(tmpl);
  // A written file stores its length.
  std::ofstream(tmpl) << std::string(100'000, 'x');
  ASSERT_EQ(::stat(tmpl, &st), 0);
  EXPECT_EQ(stored_bytes(st), 100'000u);
  std::remove(tmpl);
}

TEST(Limits, TextIsCutBeforeTheCharacterThatDoesNotFit) {
  const struct {
    std::string text;
    std::uint64_t limit;
    std::string want;
  } cases[] = {
      {"abcdef", 10, "abcdef"},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 3, "abc"},
      {"abcdef", 0, ""},
      {"a\xC3\xB1o", 2, "a"},                  // ñ would be cut in two
      {"a\xC3\xB1o", 3, "a\xC3\xB1"},          // ñ fits
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},  // €€
      {"\xF0\x9F\x98\x80x", 3, ""},            // a four-byte character at the start
      {"\x80\x80\x80\x80\x80\x80", 3, "\x80\x80\x80"},  // not UTF-8: cut at the limit
  };
  for (const auto& c : cases) {
    std::string t = c.text;
    cut_text(t, c.limit);
    EXPECT_EQ(t, c.want) << c.limit;
    EXPECT_EQ(text_cut(c.text, c.limit), c.want.size()) << c.limit;
  }
}

}  // namespace
}  // namespace yelto::extract
