/*
 * Exercises the footer placed behind a file's payload, from both sides. Some tests send payload
 * bytes through FooterProxy and read the result back with Footer::extract; others build the bytes
 * by hand, so that lengths, magic and JSON can be wrong or unusual. The layout is found from the
 * end of the file: the last eight bytes hold the JSON length and the magic, and what lies before
 * the JSON is the payload slice. The footer is complete only after termination, so a writer must
 * be terminated before its file is read.
 */
#include "morvane/src/directory/footer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "morvane/src/directory/ram_directory.h"

namespace morvane::directory {

using common::FileSlice;
using common::Result;
using common::Unit;
using common::IoErrorPtr;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Low byte first: 50001 is 0xC351 and becomes 51 C3 00 00.
void append_u32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

// A file: payload, footer JSON, its length, the magic.
std::vector<std::uint8_t> with_footer(std::string_view payload, std::string_view json) {
  auto v = bytes_of(payload);
  v.insert(v.end(), json.begin(), json.end());
  append_u32(v, static_cast<std::uint32_t>(json.size()));
  append_u32(v, kFooterMagic);
  return v;
}

// Takes the raw writer out of its buffer, wraps it in the footer proxy and puts a new buffer on
// top, so the payload passes buffer, proxy and file in that order. terminate must run before the
// read, since the checksum in the footer is known only after the last payload byte.
std::vector<std::uint8_t> write_through_proxy(std::string_view payload) {
  RamDirectory dir;
  {
    auto w = dir.open_write("f");
    EXPECT_TRUE(w.ok());
    auto inner = std::move(*w).into_inner();
    BufferedWriter proxy(std::make_unique<FooterProxy>(std::move(*inner)));
    EXPECT_TRUE(proxy.write_all(payload).ok());
    EXPECT_TRUE(proxy.terminate().ok());
  }
  return *dir.atomic_read("f");
}

TEST(Footer, EmptyPayloadGoldenBytes) {
  const auto file = write_through_proxy("");
  // 77 bytes of JSON plus 8 of length and magic; 77 is 0x4D, the first byte of the tail below.
  ASSERT_EQ(file.size(), 85u);
  const std::string json(file.begin(), file.end() - 8);
  EXPECT_EQ(json, "{\"version\":{\"major\":1,\"minor\":40,\"patch\":2,\"index_format_version\":6},\"crc\":0}");
  const std::vector<std::uint8_t> tail(file.end() - 8, file.end());
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{0x4D, 0, 0, 0, 0x39, 0x05, 0, 0}));
  auto r = Footer::extract(FileSlice::from_bytes(file));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first.crc, 0u);
  EXPECT_EQ(r->first.version, kEngineVersion);
  EXPECT_EQ(r->second.len(), 0u);
}

TEST(Footer, AbcPayload) {
  // Written in small pieces and in one piece larger than the writer's buffer.
  const auto file = write_through_proxy("abc");
  auto r = Footer::extract(FileSlice::from_bytes(file));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first.crc, 891568578u);
  // The empty file's 85 bytes grow by the 3 payload bytes and by 8 more digits in the JSON, as the
  // checksum now has 9 digits instead of 1.
  EXPECT_EQ(file.size(), 3u + 85u + 8u);
  EXPECT_EQ(std::string(r->second.read_bytes()->begin(), r->second.read_bytes()->end()), "abc");

  std::string big(20000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto big_file = write_through_proxy(big);
  auto rb = Footer::extract(FileSlice::from_bytes(big_file));
  ASSERT_TRUE(rb.ok());
  EXPECT_EQ(rb->first.crc, crc32(big));
  EXPECT_EQ(rb->second.len(), big.size());
}

TEST(Footer, ExtractErrors) {
  struct Case {
    std::vector<std::uint8_t> file;
    common::IoErrorKind kind;
    std::string message;
  };
  std::vector<std::uint8_t> bad_magic = with_footer("", "{}");
  // The magic is stored low byte first, so this changes its top byte from 0 to 1; the length field
  // stays correct.
  bad_magic.back() = 1;
  // A 20-byte file whose length field claims 100 bytes of JSON. The len in the expected message is
  // the size needed, 100 + 8 = 108, not the 20 bytes present.
  std::vector<std::uint8_t> twenty(12, 0);
  append_u32(twenty, 100);
  append_u32(twenty, kFooterMagic);
  std::vector<std::uint8_t> j50001;
  append_u32(j50001, 50001);
  append_u32(j50001, kFooterMagic);
  std::vector<std::uint8_t> j50000;
  append_u32(j50000, 50000);
  append_u32(j50000, kFooterMagic);
  const Case cases[] = {
      {{1, 2, 3}, common::IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than 4 bytes (len=3)."},
      {{1, 2, 3, 4, 5}, common::IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than 8 bytes (len=5)."},
      {bad_magic, common::IoErrorKind::InvalidData,
       "Footer magic byte mismatch. File corrupted or index was created using old an morvane version "
       "which is not supported anymore. Please use morvane 0.15 or above to recreate the index."},
      {j50001, common::IoErrorKind::InvalidData,
       "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the index was "
       "created with a different & old version of morvane."},
      // 50000 passes the bound and fails on the length test instead.
      {j50000, common::IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=50008)."},
      {twenty, common::IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=108)."},
      {with_footer("", "{\"version\":{\"major\":0,\"minor\":1,\"patch\":2,\"index_format_version\":6}}"),
       common::IoErrorKind::InvalidData, "missing field `crc`"},
      {with_footer("", "{\"crc\":1}"), common::IoErrorKind::InvalidData, "missing field `version`"},
      {with_footer("", "{\"crc\":1,\"crc\":2}"), common::IoErrorKind::InvalidData, "duplicate field `crc`"},
      {with_footer("", "{\"crc\":4294967296,\"version\":[1,2,3,4]}"), common::IoErrorKind::InvalidData,
       "invalid value: integer `4294967296`, expected u32"},
      {with_footer("", "[[1,2,3,4]]"), common::IoErrorKind::InvalidData,
       "invalid length 1, expected struct Footer with 2 elements"},
      {with_footer("", "5"), common::IoErrorKind::InvalidData, "invalid type: integer `5`, expected struct Footer"},
      {with_footer("", "{\"crc\":"), common::IoErrorKind::UnexpectedEof, "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto r = Footer::extract(FileSlice::from_bytes(c.file));
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error()->kind(), c.kind) << c.message;
    // Only the start of the message is compared, so text that follows it does not matter.
    EXPECT_TRUE(r.error()->message().starts_with(c.message))
        << "got: " << r.error()->message() << "\nwant: " << c.message;
  }
}

TEST(Footer, AcceptedForms) {
  // A third member, keys in another order, the positional form.
  const char* forms[] = {
      "{\"crc\":7,\"extra\":[1,{\"a\":null}],\"version\":{\"major\":0,\"minor\":9,\"patch\":2,\"index_format_version\":3}}",
      "[{\"major\":0,\"minor\":9,\"patch\":2,\"index_format_version\":3},7]",
      "[[0,9,2,3],7]",
  };
  for (const char* json : forms) {
    auto r = Footer::extract(FileSlice::from_bytes(with_footer("payload", json)));
    ASSERT_TRUE(r.ok()) << json << ": " << r.error()->message();
    EXPECT_EQ(r->first.crc, 7u);
    EXPECT_EQ(r->first.version, (Version{0, 9, 2, 3}));
    EXPECT_EQ(r->second.len(), 7u);
  }
}

// A failed inner write leaves the hasher covering exactly the accepted bytes.
TEST(FooterProxy, HashesOnlyAcceptedBytes) {
  class Short final : public TerminatingWrite {
   public:
    std::vector<std::uint8_t>* out;
    Result<std::size_t, IoErrorPtr> write(std::span<const std::uint8_t> b) override {
      // Takes at most 2 bytes a call, so write_all has to come back for the rest: 11 bytes need
      // six calls. Hashing each offered span instead of the count returned would cover 11 + 9 + 7
      // + 5 + 3 + 1 bytes and give another checksum.
      const std::size_t n = std::min<std::size_t>(b.size(), 2);
      out->insert(out->end(), b.begin(), b.begin() + n);
      return n;
    }
    IoStatus flush() override { return Unit{}; }
    IoStatus terminate_ref() override { return Unit{}; }
  };
  // Declared before the proxy so that it outlives the Short inside it, which keeps only a raw
  // pointer. The footer goes through the same short writes and must arrive whole for extract to
  // succeed.
  std::vector<std::uint8_t> out;
  auto inner = std::make_unique<Short>();
  inner->out = &out;
  FooterProxy proxy(std::move(inner));
  ASSERT_TRUE(proxy.write_all(as_bytes("hello world")).ok());
  ASSERT_TRUE(proxy.terminate_ref().ok());
  auto r = Footer::extract(FileSlice::from_bytes(out));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first.crc, crc32("hello world"));
}

}  // namespace
}  // namespace morvane::directory
