/*
 * Runs the index against real folders, from creation through saving and garbage collection to
 * reopening. open_or_create makes meta.json when it is absent, and otherwise reads it and checks
 * the schema, the text and the stamps before returning an index. Segments made by an index sit in
 * its inventory while a handle exists; living_files turns that into the set of names that
 * garbage_collect must keep. Each case works in its own temporary folder, and several tests read
 * the files directly to check the exact bytes on disk.
 */
#include "morvane/src/index/index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/directory/tests/test_util.h"

namespace morvane::index {
namespace {

using directory::MmapDirectory;
using directory::testing::TempDir;

// The title is stored but not fast and size is fast, which the sort-field checks rely on;
// with_body adds one field to get a schema that differs.
schema::Schema make_schema(bool with_body = false) {
  schema::SchemaBuilder b;
  b.add_text_field("title", schema::STORED_FLAG);
  schema::NumericOptions fast;
  fast.fast = true;
  b.add_u64_field("size", fast);
  if (with_body) b.add_text_field("body", schema::STORED_FLAG);
  return std::move(b).build();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writing through the index's own directory matters: that puts the name under its management, so
// that a collection can find the file later.
void write_segment_file(const Index& index, const std::string& name) {
  auto w = index.directory().open_write(name);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->write_all("data").ok());
  ASSERT_TRUE(w->terminate().ok());
}

TEST(Index, EmptyFolderBecomesANewIndex) {
  TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  auto index = Index::open_or_create(dir, make_schema());
  ASSERT_TRUE(index.ok()) << index.error().display();
  // Apart from the schema a new index holds only defaults: no segments, opstamp 0 and default
  // settings. The file adds one newline to the to_json text.
  IndexMeta expected;
  expected.schema = make_schema();
  EXPECT_EQ(read_file(tmp.file("meta.json")), expected.to_json() + "\n");
  EXPECT_NE(expected.to_json().find("\"segments\": [],"), std::string::npos);
  EXPECT_EQ(read_file(tmp.file(".managed.json")), "[\"meta.json\"]\n");
  EXPECT_EQ(index->settings(), IndexSettings{});

  // Reopening with the same schema reads the stored settings and segments.
  auto again = Index::open_or_create(dir, make_schema());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->load_metas()->segments.empty());
  // Any difference in the schema is refused.
  auto other = Index::open_or_create(dir, make_schema(true));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().display(), "Schema error: 'An index exists but the schema does not match.'");
}

TEST(Index, CommittedSegmentsSurviveAndDeadFilesAreCollected) {
  TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path());
  auto index = *Index::open_or_create(dir, make_schema());
  Segment kept = index.new_segment();
  std::string dropped_name;
  {
    Segment dropped = index.new_segment();
    EXPECT_NE(kept.meta.id(), dropped.meta.id());
    EXPECT_EQ(dropped.meta.max_doc(), 0u);
    EXPECT_EQ(index.inventory().all().size(), 2u);
    // The name is saved as a string, because holding the handle itself would keep the segment
    // alive and its file out of the collection.
    dropped_name = dropped.meta.relative_path(SegmentComponent::Postings);
    write_segment_file(index, dropped_name);
  }
  // The inner block ended the last handle of the dropped segment, so only the kept record is still
  // listed.
  EXPECT_EQ(index.inventory().all().size(), 1u);
  // This makes a further record with the same id, so file names derived from it still belong to
  // the kept segment.
  SegmentMeta finished = kept.meta.with_max_doc(5);
  finished.clear_temp_doc_store();
  const std::string kept_name = finished.relative_path(SegmentComponent::Store);
  write_segment_file(index, kept_name);
  IndexMeta meta = *index.load_metas();
  meta.segments = {finished};
  meta.opstamp = 9;
  ASSERT_TRUE(save_metas(meta, index.directory()).ok());

  auto report = index.directory().garbage_collect([&] { return index.living_files(); });
  ASSERT_TRUE(report.ok());
  // meta.json is a managed file as well, so its absence from this list is part of the check.
  EXPECT_EQ(report->deleted, std::vector<std::string>{dropped_name});
  EXPECT_FALSE(std::filesystem::exists(tmp.file(dropped_name)));
  EXPECT_TRUE(std::filesystem::exists(tmp.file(kept_name)));

  auto reopened = *Index::open_or_create(dir, make_schema());
  auto metas = *reopened.load_metas();
  ASSERT_EQ(metas.segments.size(), 1u);
  EXPECT_EQ(metas.segments[0].id(), finished.id());
  EXPECT_EQ(metas.segments[0].max_doc(), 5u);
  EXPECT_EQ(metas.opstamp, 9u);
  auto payload = reopened.directory().open_read(kept_name);
  ASSERT_TRUE(payload.ok());
  // Four bytes is exactly the length of "data"; anything else stored with the payload must not
  // show up here.
  EXPECT_EQ(payload->len(), 4u);
}

TEST(Index, MissingMetaFileMeansANewIndexAndOldFilesBecomeGarbage) {
  // Each stream is a temporary, so both files are flushed and closed before the directory is
  // opened. The list already names meta.json although the file does not exist: the file decides
  // whether an index is present, not the list.
  TempDir tmp;
  { std::ofstream(tmp.file(".managed.json")) << "[\"old.idx\",\"meta.json\"]\n"; }
  { std::ofstream(tmp.file("old.idx")) << "stale"; }
  auto dir = *MmapDirectory::open(tmp.path());
  auto index = Index::open_or_create(dir, make_schema());
  ASSERT_TRUE(index.ok());
  EXPECT_TRUE(std::filesystem::exists(tmp.file("meta.json")));
  auto report = index->directory().garbage_collect([&] { return index->living_files(); });
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->deleted, std::vector<std::string>{"old.idx"});
  EXPECT_FALSE(std::filesystem::exists(tmp.file("old.idx")));
  EXPECT_EQ(index->directory().managed_paths(), std::set<std::string>{"meta.json"});
  // The collection saves no list: the saved one still names the deleted file (harmless, a later
  // collection counts it as deleted) until a save after a durable removal drops it.
  EXPECT_EQ(read_file(tmp.file(".managed.json")), "[\"old.idx\",\"meta.json\"]\n");
}

TEST(Index, DamagedMetaFile) {
  struct Case {
    std::string content;
    std::string display_prefix;
  };
  // The byte 0xFF cannot occur in UTF-8, so the first case fails before any JSON is parsed. The
  // second is well-formed JSON and fails at its closing brace, column 2. The whole display text is
  // compared.
  const Case cases[] = {
      {"{\xFF}", "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file does not contain valid utf8 file..'"},
      {"{}", "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file cannot be deserialized. "
             "Error(\"missing field `segments`\", line: 1, column: 2). Content: \"{}\".'"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    { std::ofstream(tmp.file("meta.json"), std::ios::binary) << c.content; }
    auto dir = *MmapDirectory::open(tmp.path());
    auto index = Index::open_or_create(dir, make_schema());
    ASSERT_FALSE(index.ok());
    EXPECT_EQ(index.error().display(), c.display_prefix);
    EXPECT_EQ(read_file(tmp.file("meta.json")), c.content) << "a failed open changes nothing";
  }
}

// Stamps a writer never hands out, saved in an otherwise well-formed file: opening refuses it as
// damaged rather than let a writer count on from there (its stamps would wrap, or repeat stamps the
// file already names).
TEST(Index, MetaFileWithStampsNoWriterHandsOutIsDamaged) {
  struct Case {
    Opstamp opstamp;
    std::optional<Opstamp> deletes;  // the segment's delete stamp
    bool accepted;
  };
  // This is 2^63 - 1 = 9223372036854775807, the number quoted in the expected message. It is
  // itself accepted, and kLast + 1 is the first stamp refused. A delete stamp may equal the
  // commit's stamp (9 and 9) but not pass it (10 after 9).
  constexpr Opstamp kLast = (Opstamp{1} << 63) - 1;
  const Case cases[] = {
      {kLast, std::nullopt, true},  {kLast + 1, std::nullopt, false}, {~Opstamp{0} - 1, std::nullopt, false},
      {~Opstamp{0}, std::nullopt, false}, {9, 9, true}, {9, 10, false}, {kLast, kLast, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.opstamp << " with deletes at " << c.deletes.value_or(0));
    TempDir tmp;
    auto dir = *MmapDirectory::open(tmp.path());
    std::string id;
    {
      auto index = *Index::open_or_create(dir, make_schema());
      IndexMeta meta = *index.load_metas();
      SegmentMeta segment = index.new_segment().meta.with_max_doc(5);
      if (c.deletes) segment = segment.with_delete_meta(1, *c.deletes);
      id = segment.id().hyphenated();
      meta.segments = {segment};
      meta.opstamp = c.opstamp;
      // Saving succeeds even for the stamps that are refused later, so the check under test is the
      // one made on opening.
      ASSERT_TRUE(save_metas(meta, index.directory()).ok());
    }
    auto index = Index::open_or_create(dir, make_schema());
    if (c.accepted) {
      ASSERT_TRUE(index.ok()) << index.error().display();
      // The accepted stamp must also come back unchanged, not merely let the index open.
      EXPECT_EQ(index->load_metas()->opstamp, c.opstamp);
      continue;
    }
    ASSERT_FALSE(index.ok());
    EXPECT_EQ(index.error().kind(), EngineError::Kind::DataCorruption);
    // The one refused case with deletes has an acceptable commit stamp, so the presence of deletes
    // is enough to pick the message.
    const std::string why =
        c.deletes ? "Segment " + id + " holds deletes stamped " + std::to_string(*c.deletes) +
                        ", after the stamp of its commit (" + std::to_string(c.opstamp) + ")"
                  : "Meta file holds the operation stamp " + std::to_string(c.opstamp) +
                        ", beyond the last one a writer hands out (9223372036854775807)";
    EXPECT_EQ(index.error().display(),
              "Data corrupted: 'Data corruption (in file `\"meta.json\"`): " + why + ".'");
  }
}

TEST(IndexBuilder, ValidateSettings) {
  IndexBuilder none;
  // Without a schema the two calls report different errors: validation sees an invalid argument,
  // while require_schema names the missing builder argument.
  ASSERT_FALSE(none.validate_settings().ok());
  EXPECT_EQ(none.validate_settings().error().display(), "An invalid argument was passed: 'no schema passed'");
  EXPECT_EQ(none.require_schema().error().display(),
            "Missing required index builder argument when open/create index: 'schema'");
  struct Case {
    std::string field;
    std::string display;
  };
  const Case cases[] = {
      {"size", ""},
      {"nope", "An invalid argument was passed: 'Field to sort index nope not found in schema'"},
      {"title", "An invalid argument was passed: 'Field title is no fast field. Field needs to be a single "
                "value fast field to be used to sort an index'"},
  };
  for (const auto& c : cases) {
    IndexBuilder b;
    b.set_schema(make_schema());
    b.index_settings.sort_by_field = IndexSortByField{c.field, Order::Asc};
    auto r = b.validate_settings();
    // An empty string stands for success, so one comparison covers the valid field and both
    // refusals.
    EXPECT_EQ(r.ok() ? std::string() : r.error().display(), c.display);
  }
}

}  // namespace
}  // namespace morvane::index
