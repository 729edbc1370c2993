/*
 * Checks the exact text that the streaming Writer and to_text produce, and how they fail. Writer
 * calls append to the caller's string and can be chained, and inside an object a key call comes
 * before each value. A failure stays in the writer while later calls are still accepted, so the
 * tests ask for the status once at the end.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "morvane-common/fmt.h"
#include "morvane-common/json/reader.h"
#include "morvane-common/json/writer.h"

namespace morvane::common::json {
namespace {

TEST(WriterTest, PrettyLayoutOfAMetadataRecord) {
  std::string out;
  Writer w(out, WriterOptions{.style = Style::Pretty});
  w.begin_object();
  w.key("index_settings").begin_object();
  w.key("docstore_compression").string("lz4");
  w.key("docstore_blocksize").u64(16384);
  w.end_object();
  w.key("segments").begin_array();
  w.begin_object();
  w.key("segment_id").string("0a1b2c3d-0000-4000-8000-000000000001");
  w.key("max_doc").u64(3);
  w.key("deletes").null();
  w.end_object();
  w.end_array();
  w.key("schema").begin_array().end_array();
  w.key("opstamp").u64(0);
  w.key("payload").begin_object().end_object();
  w.end_object();
  ASSERT_TRUE(w.ok());
  // Each level indents by two spaces and each member gets its own line, but empty containers stay
  // together as [] and {}. No newline follows the last brace.
  EXPECT_EQ(out,
            "{\n"
            "  \"index_settings\": {\n"
            "    \"docstore_compression\": \"lz4\",\n"
            "    \"docstore_blocksize\": 16384\n"
            "  },\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"segment_id\": \"0a1b2c3d-0000-4000-8000-000000000001\",\n"
            "      \"max_doc\": 3,\n"
            "      \"deletes\": null\n"
            "    }\n"
            "  ],\n"
            "  \"schema\": [],\n"
            "  \"opstamp\": 0,\n"
            "  \"payload\": {}\n"
            "}");
}

TEST(WriterTest, CompactFooterRecord) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("version").begin_object();
  w.key("major").u64(1).key("minor").u64(40).key("patch").u64(2).key("index_format_version").u64(6);
  w.end_object();
  w.key("crc").u64(0);
  w.end_object();
  EXPECT_EQ(out, R"({"version":{"major":1,"minor":40,"patch":2,"index_format_version":6},"crc":0})");
  // Compact style puts no blanks between tokens, which makes this record 77 bytes long.
  EXPECT_EQ(out.size(), 77u);
}

TEST(WriterTest, ScalarsAndStringEscapes) {
  std::string out;
  Writer w(out);
  w.begin_array();
  w.string(std::string("q\"b\\t\tn\nr\rb\bf\f\x01\x1f/\x7f\xc3\xa9") + std::string(1, '\0'));
  // f32 writes digits for float precision: widened to double first, 0.42f would show as
  // 0.41999998688697815. Whole floats keep `.0`, so they read back as floating point and not as
  // integers.
  w.u64(UINT64_MAX).i64(INT64_MIN).i64(5).f32(0.42f).f32(1.0f).f64(0.1).f32(0.0f);
  w.boolean(true).boolean(false).null().optional_string(std::nullopt).optional_string("x");
  w.number(Number::from_f64(-0.0));
  w.end_array();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(out,
            "[\"q\\\"b\\\\t\\tn\\nr\\rb\\bf\\f\\u0001\\u001f/\x7f\xc3\xa9\\u0000\","
            "18446744073709551615,-9223372036854775808,5,0.42,1.0,0.1,0.0,true,false,null,null,\"x\",-0.0]");
}

TEST(WriterTest, NonFiniteFloatsFollowThePolicy) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  {
    std::string out;
    Writer w(out);
    // By default NaN and infinity become null and the writer stays ok.
    w.begin_array().f32(nan).f64(-inf).end_array();
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(out, "[null,null]");
  }
  {
    std::string out;
    Writer w(out, WriterOptions{.non_finite = NonFinite::Error});
    // The chain runs on to end_object after the refused float, and the failure is still there
    // afterwards.
    w.begin_object().key("splitRight").f32(std::numeric_limits<float>::infinity()).end_object();
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.status().error().message, "a float that is not finite has no JSON form");
    EXPECT_EQ(w.status().error().category, Category::Write);
  }
}

TEST(WriterTest, InvalidUtf8IsRefused) {
  // A byte that UTF-8 does not use, a two-byte sequence cut after its first byte, and a surrogate
  // encoded in three bytes.
  for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80"}) {
    std::string out;
    Writer w(out);
    w.string(bad);
    EXPECT_FALSE(w.ok()) << debug_str(bad);
    std::string out2;
    Writer w2(out2);
    // A key goes through the same check as a string value.
    w2.begin_object().key(bad).null().end_object();
    EXPECT_FALSE(w2.ok()) << debug_str(bad);
  }
}

TEST(WriterTest, ValueObjectsComeOutInKeyOrder) {
  Object o;
  // Inserted against key order, so the output shows the sort.
  o.insert_or_assign("path", Value("Inbox"));
  o.insert_or_assign("count", Value::from_i64(-1));
  EXPECT_EQ(*to_text(Value(o)), R"({"count":-1,"path":"Inbox"})");
  EXPECT_EQ(*to_text(Value(Array{})), "[]");
  EXPECT_EQ(*to_text(Value(Object{}), WriterOptions{.style = Style::Pretty}), "{}");
  EXPECT_EQ(*to_text(Value(Array{Value(Array{}), Value(1.5 > 1)}), WriterOptions{.style = Style::Pretty}),
            "[\n  [],\n  true\n]");
}

TEST(WriterTest, TooDeepValueFailsInsteadOfOverflowing) {
  Value v;
  // Each pass wraps the previous value in one more array, which ends at kMaxWriteDepth + 1 levels,
  // one past the limit.
  for (std::size_t i = 0; i < kMaxWriteDepth + 1; ++i) v = Value(Array{std::move(v)});
  auto r = to_text(v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");

  // A streaming writer past the limit ignores the calls that follow instead of failing hard.
  std::string out;
  Writer w(out);
  // Opens two levels more than the limit, so calls are also made after the writer has failed.
  for (std::size_t i = 0; i < kMaxWriteDepth + 2; ++i) w.begin_object().key("k");
  w.u64(1);
  // The closing calls include the levels that were ignored, and the first error has to survive
  // them.
  for (std::size_t i = 0; i < kMaxWriteDepth + 2; ++i) w.end_object();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status().error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace morvane::common::json
