/*
 * Fixes the text form of the index metadata in both directions. Golden strings are read by
 * deserialize_index_meta, which registers the segments it finds in the inventory passed to it, and
 * to_json must give the same text back. Other inputs show which shorter or older-looking forms the
 * reader takes and how they are normalised when written again. The error table fixes the message
 * texts and checks that a failed read leaves no live segment in the inventory, and the last test
 * fixes the nesting limit.
 */
#include "morvane/src/index/index_meta.h"

#include <gtest/gtest.h>

namespace morvane::index {
namespace {

// Settings at their default may be absent from the text: neither the sort field nor the
// dedicated-thread flag appears here, and a missing payload writes no key. Reading the text back
// must still give IndexSettings{}.
const char kEmptyIndex[] =
    "{\n"
    "  \"index_settings\": {\n"
    "    \"docstore_compression\": \"lz4\",\n"
    "    \"docstore_blocksize\": 16384\n"
    "  },\n"
    "  \"segments\": [],\n"
    "  \"schema\": [],\n"
    "  \"opstamp\": 0\n"
    "}";

const char kFull[] =
    "{\n"
    "  \"index_settings\": {\n"
    "    \"sort_by_field\": {\n"
    "      \"field\": \"date\",\n"
    "      \"order\": \"Desc\"\n"
    "    },\n"
    "    \"docstore_compression\": \"none\",\n"
    "    \"docstore_compress_dedicated_thread\": false,\n"
    "    \"docstore_blocksize\": 1000\n"
    "  },\n"
    "  \"segments\": [\n"
    "    {\n"
    "      \"segment_id\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\",\n"
    "      \"max_doc\": 10,\n"
    "      \"deletes\": {\n"
    "        \"num_deleted_docs\": 3,\n"
    "        \"opstamp\": 42\n"
    "      }\n"
    "    },\n"
    "    {\n"
    "      \"segment_id\": \"00000000-0000-4000-8000-000000000001\",\n"
    "      \"max_doc\": 4294967295,\n"
    "      \"deletes\": null\n"
    "    }\n"
    "  ],\n"
    "  \"schema\": [\n"
    "    {\n"
    "      \"name\": \"title\",\n"
    "      \"type\": \"text\",\n"
    "      \"options\": {\n"
    "        \"stored\": true,\n"
    "        \"fast\": false\n"
    "      }\n"
    "    }\n"
    "  ],\n"
    "  \"opstamp\": 18446744073709551615,\n"
    "  \"payload\": \"tab\\there \\\"q\\\" \\u0001 \xC3\xA9\"\n"
    "}";

TEST(IndexMeta, DefaultIndexHasGoldenText) {
  IndexMeta meta;

  EXPECT_EQ(meta.to_json(), kEmptyIndex);
  SegmentMetaInventory inv;
  auto back = deserialize_index_meta(kEmptyIndex, inv);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->index_settings, IndexSettings{});
  EXPECT_TRUE(back->segments.empty());
  EXPECT_FALSE(back->payload);
}

TEST(IndexMeta, FullRecordRoundTripsByteForByte) {
  SegmentMetaInventory inv;
  auto meta = deserialize_index_meta(kFull, inv);
  ASSERT_TRUE(meta.ok()) << meta.error().to_string();
  ASSERT_EQ(meta->segments.size(), 2u);
  EXPECT_EQ(meta->segments[0].num_docs(), 7u);
  // The temporary-store flag is not part of the text, so a segment that was read starts with it
  // cleared, unlike one from new_inner_segment_meta.
  EXPECT_FALSE(meta->segments[0].include_temp_doc_store());
  EXPECT_EQ(inv.all().size(), 2u);
  EXPECT_EQ(meta->to_json(), kFull);
}

TEST(IndexMeta, ReaderDefaultsAndAlternateForms) {
  SegmentMetaInventory inv;
  // No index_settings, upper-case id, no deletes key, trailing whitespace, unknown key.
  auto meta = deserialize_index_meta(
      "{\"segments\":[{\"segment_id\":\"67E5504410B1426F9247BB680E5FE0C8\",\"max_doc\":1}],"
      "\"schema\":[],\"opstamp\":5,\"extra\":{\"a\":[1,2]},\"payload\":null}\n \t",
      inv);
  ASSERT_TRUE(meta.ok()) << meta.error().to_string();
  EXPECT_EQ(meta->index_settings, IndexSettings{});
  // The id may come in upper case without hyphens, but it is written in one form only, lower case
  // with hyphens.
  EXPECT_EQ(meta->segments[0].id().hyphenated(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_FALSE(meta->segments[0].deletes());
  // An unknown key is skipped by the reader and lost on the next write, whereas an absent deletes
  // key comes back as an explicit null.
  EXPECT_EQ(meta->to_json().find("extra"), std::string::npos);
  EXPECT_NE(meta->to_json().find("\"deletes\": null"), std::string::npos);
  // Positional form; the settings' last three values may be left out.
  auto pos = deserialize_index_meta("[[], [null, \"none\"], [], 3, \"p\"]", inv);
  ASSERT_TRUE(pos.ok()) << pos.error().to_string();
  // By position the segments come first and the settings second, although the written object
  // starts with index_settings. In the settings array null stands for no sort field and "none" for
  // the compression.
  EXPECT_EQ(pos->index_settings.docstore_compression, Compressor::None);
  EXPECT_EQ(pos->opstamp, 3u);
  EXPECT_EQ(*pos->payload, "p");
  // Order as an object with a null value.
  auto ord = deserialize_index_meta(
      "{\"index_settings\":{\"sort_by_field\":{\"field\":\"f\",\"order\":{\"Desc\":null}}},"
      "\"segments\":[],\"schema\":[],\"opstamp\":0}",
      inv);
  ASSERT_TRUE(ord.ok()) << ord.error().to_string();
  EXPECT_EQ(ord->index_settings.sort_by_field->order, Order::Desc);
}

TEST(IndexMeta, ReaderErrorTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Values are checked in the order of the text, so the id "x" is reported before the max_doc that
  // is too large, and the id 5 before the max_doc that is absent. Missing keys are reported only
  // at the end of their object, segments first, then schema, then opstamp. In the positional form
  // [[]] the settings fall back to their default, so the first value really missing is the one at
  // index 2, hence "invalid length 2". 4294967296 is one more than a u32 can hold.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"{}", "missing field `segments`"},
      {"{\"segments\":[]}", "missing field `schema`"},
      {"{\"segments\":[],\"schema\":[]}", "missing field `opstamp`"},
      {"{\"segments\":[],\"schema\":[],\"opstamp\":1,\"opstamp\":1}", "duplicate field `opstamp`"},
      {"{\"segments\":[],\"schema\":[],\"opstamp\":0} x", "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct UntrackedIndexMeta"},
      {"{\"segments\":{},\"schema\":[],\"opstamp\":0}", "invalid type: map, expected a sequence"},
      {"{\"segments\":[],\"schema\":{},\"opstamp\":0}", "invalid type: map, expected struct Schema"},
      {"{\"segments\":[],\"schema\":[],\"opstamp\":-1}", "invalid value: integer `-1`, expected u64"},
      {"{\"segments\":[{\"segment_id\":\"x\",\"max_doc\":4294967296}],\"schema\":[],\"opstamp\":0}",
       "UUID parsing failed: "},
      {"{\"segments\":[{\"segment_id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"max_doc\":4294967296}],"
       "\"schema\":[],\"opstamp\":0}",
       "invalid value: integer `4294967296`, expected u32"},
      {"{\"segments\":[{\"segment_id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"max_doc\":1,"
       "\"deletes\":{\"num_deleted_docs\":4294967296,\"opstamp\":1}}],\"schema\":[],\"opstamp\":0}",
       "invalid value: integer `4294967296`, expected u32"},
      {"{\"segments\":[{\"segment_id\":5}],\"schema\":[],\"opstamp\":0}",
       "invalid type: integer `5`, expected a formatted UUID string"},
      {"{\"segments\":[{\"max_doc\":1}],\"schema\":[],\"opstamp\":0}", "missing field `segment_id`"},
      {"{\"index_settings\":{\"docstore_compression\":\"zstd(level=3)\"},\"segments\":[],\"schema\":[],"
       "\"opstamp\":0}",
       "unsupported variant `zstd`, please enable Morvane's `zstd-compression` feature"},
      {"{\"index_settings\":{\"docstore_compression\":\"LZ4\"},\"segments\":[],\"schema\":[],\"opstamp\":0}",
       "unknown variant `LZ4`, expected `none` or `lz4`"},
      {"{\"index_settings\":{\"sort_by_field\":{\"field\":\"f\",\"order\":\"up\"}},\"segments\":[],"
       "\"schema\":[],\"opstamp\":0}",
       "unknown variant `up`, expected `Asc` or `Desc`"},
      {"{\"index_settings\":5,\"segments\":[],\"schema\":[],\"opstamp\":0}",
       "invalid type: integer `5`, expected struct IndexSettings"},
      {"{\"segments\":[{\"segment_id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"max_doc\":1,"
       "\"deletes\":{\"opstamp\":1}}],\"schema\":[],\"opstamp\":0}",
       "missing field `num_deleted_docs`"},
      {"{\"segments\":[{\"segment_id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"max_doc\":1,"
       "\"deletes\":{\"num_deleted_docs\":2,\"opstamp\":1}}],\"schema\":[],\"opstamp\":0}",
       "invalid value: 2 deleted documents, expected at most max_doc (1)"},
      {"[[]]", "invalid length 2, expected struct UntrackedIndexMeta with 5 elements"},
      {"[[],{},[],0,null,1]", "trailing characters"},
      {"{\"opstamp\":0}", "missing field `segments`"},
      {"{\"segments\":[],\"opstamp\":0}", "missing field `schema`"},
  };
  for (const auto& c : cases) {
    SegmentMetaInventory inv;
    auto r = deserialize_index_meta(c.text, inv);
    ASSERT_FALSE(r.ok()) << c.text;
    // Only the start is compared, which lets the UUID row leave out the parser's own detail after
    // the colon.
    EXPECT_TRUE(r.error().message.starts_with(c.message))
        << c.text << "\n got: " << r.error().message << "\n want: " << c.message;
    EXPECT_TRUE(inv.all().empty()) << "nothing is registered on failure";
  }
}

TEST(IndexMeta, DeepNestingIsRefused) {
  // The top-level object counts: 126 arrays inside it make 127 levels, the most accepted.
  for (int arrays : {126, 127, 200}) {
    // The arrays hang under the unknown key x, so the limit must hold for values that are merely
    // skipped too. With 127 arrays the object makes it 128 levels, the first depth refused.
    std::string text = "{\"segments\":[],\"schema\":[],\"opstamp\":0,\"x\":";
    for (int i = 0; i < arrays; ++i) text += "[";
    for (int i = 0; i < arrays; ++i) text += "]";
    text += "}";
    SegmentMetaInventory inv;
    auto r = deserialize_index_meta(text, inv);
    if (arrays == 126) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok()) << arrays;
      EXPECT_EQ(r.error().message, "recursion limit exceeded") << arrays;
    }
  }
}

}  // namespace
}  // namespace morvane::index
