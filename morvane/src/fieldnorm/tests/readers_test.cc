/*
 * Checks which schema fields get a norm buffer, writes norms to an in-memory directory and reads
 * them back in both document orders, and finally opens a damaged file.
 */
#include "morvane/src/fieldnorm/readers.h"

#include <gtest/gtest.h>

#include "morvane/src/directory/ram_directory.h"
#include "morvane/src/fieldnorm/writer.h"

namespace morvane::fieldnorm {
namespace {

TEST(FieldNorms, ForSchemaGivesBuffersToIndexedFieldsWithNorms) {
  schema::SchemaBuilder b;
  schema::TextOptions text;
  text.indexing = schema::TextFieldIndexing{};
  b.add_text_field("title", text);                                    // norms
  b.add_text_field("stored_only", schema::STORED_FLAG);               // not indexed
  b.add_u64_field("size", schema::INDEXED_NUMERIC);                   // indexed with norms
  b.add_u64_field("fast", schema::FAST_NUMERIC);                      // no norms
  const auto w = FieldNormsWriter::for_schema(std::move(b).build());
  EXPECT_TRUE(w.has_norms(0));
  EXPECT_FALSE(w.has_norms(1));
  EXPECT_TRUE(w.has_norms(2));
  EXPECT_FALSE(w.has_norms(3));
}

TEST(FieldNorms, SerializeAndReadBackWithAndWithoutMapping) {
  directory::RamDirectory dir;
  // Field 1 is created without a buffer, so its file section must be absent when read back.
  FieldNormsWriter w({true, false, true});
  w.record(0, 0, 3);
  w.record(2, 0, 100);
  w.record(1, 2, 7);
  // Field 2 has recorded only documents 0 and 1 so far, as [0, 7]; padding makes it [0, 7, 0], so
  // both sections cover three documents.
  w.pad_to_max_doc(3);
  // New document 0 is old 2, new 1 is old 0 and new 2 is old 1, so field 0's ids [3, 0, 57] are
  // written as [57, 3, 0].
  const std::vector<uint32_t> new_to_old{2, 0, 1};
  // The cast gives both list elements one type; a bare nullptr beside a vector pointer would not
  // let the list's type be deduced.
  for (const std::vector<uint32_t>* mapping : {static_cast<const std::vector<uint32_t>*>(nullptr), &new_to_old}) {
    const std::string name = mapping ? "mapped.fieldnorm" : "plain.fieldnorm";
    auto out = dir.open_write(name);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(w.serialize(directory::CompositeWrite::wrap(std::move(out).value()), mapping).ok());
    auto slice = dir.open_read(name);
    ASSERT_TRUE(slice.ok());
    auto readers = FieldNormReaders::open(*slice);
    ASSERT_TRUE(readers.ok());
    auto f0 = readers->get_field(0);
    ASSERT_TRUE(f0.ok() && f0->has_value());
    std::vector<uint8_t> ids;
    for (uint32_t d = 0; d < (*f0)->num_docs(); ++d) ids.push_back((*f0)->fieldnorm_id(d));
    EXPECT_EQ(ids, mapping ? (std::vector<uint8_t>{57, 3, 0}) : (std::vector<uint8_t>{3, 0, 57}));
    auto f1 = readers->get_field(1);
    ASSERT_TRUE(f1.ok());
    EXPECT_FALSE(f1->has_value());  // a field without norms has no section
    auto f2 = readers->get_field(2);
    ASSERT_TRUE(f2.ok() && f2->has_value());
    EXPECT_EQ((*f2)->num_docs(), 3u);
  }
}

TEST(FieldNorms, DamagedFileIsCorruptionNamingTheFile) {
  // The slice is made from bare bytes, so the name expected in the message has to come from the
  // path argument.
  auto r = FieldNormReaders::open(common::FileSlice::from_bytes({1, 2, 3}), "s.fieldnorm");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::DataCorruption);
  EXPECT_NE(r.error().display().find("(in file `\"s.fieldnorm\"`)"), std::string::npos) << r.error().display();
}

}  // namespace
}  // namespace morvane::fieldnorm
