#include "yelto-state/src/lib/engine.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "morvane/morvane.h"
#include "yelto-state/src/lib/document_keys.h"
#include "yelto-state/tests/test_support.h"

namespace yelto::state {

// Stands in for a successful commit of the index's writer.
struct CommittedStampTestAccess {
  static CommittedStamp stamp(morvane::index::Opstamp opstamp) { return CommittedStamp(opstamp); }
};

namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_raw_rows;

Engine open_engine(const TempFolder& data) {
  auto engine = Engine::open(data.path());
  if (!engine.ok()) ADD_FAILURE() << engine.error().display();
  return std::move(engine).value();
}

// Publishes a segment of `docs` documents in the index's metadata, as a commit of the writer does
// (the segment's files are not written: nothing here reads them).
void commit_segment_metadata(const fs::path& index_folder, std::uint32_t docs) {
  auto dir = morvane::directory::MmapDirectory::open(index_folder.string());
  ASSERT_TRUE(dir.ok());
  auto index = morvane::index::Index::open_or_create(*dir, build_schema().first);
  ASSERT_TRUE(index.ok());
  auto meta = index->load_metas();
  ASSERT_TRUE(meta.ok());
  meta->segments.push_back(index->new_segment().meta.with_max_doc(docs));
  meta->opstamp = docs;
  ASSERT_TRUE(morvane::index::save_metas(*meta, index->directory()).ok());
}

const std::vector<MtimeRow> kRows = {
    {"/home/a", "1:1"},       {"/home/a/x.pdf", "2:2"},   {"/home/a/y/z.txt", "3:3"},
    {"/home/ab/x.pdf", "4:4"}, {"pst:/home/a/m.pst#7", "1"}, {"pstfile::/home/a/m.pst", "5:5"},
};

TEST(Engine, OpensANewDataFolder) {
  TempFolder data;
  Engine engine = open_engine(data);
  EXPECT_TRUE(fs::exists(fs::path(data.path()) / "index" / "meta.json"));
  EXPECT_TRUE(fs::exists(fs::path(data.path()) / "state.halv"));
  EXPECT_EQ(engine.load_config().value(), default_config());
  EXPECT_TRUE(engine.mtimes_map().value().empty());
}

TEST(Engine, AnEmptyIndexForgetsEveryStoredSignatureAtOpen) {
  TempFolder data;
  { open_engine(data); }
  write_raw_rows((fs::path(data.path()) / kStateFileName).string(), kMtimesTable,
                 {kRows.begin(), kRows.end()});
  Engine engine = open_engine(data);
  EXPECT_TRUE(engine.mtimes_map().value().empty());
  EXPECT_EQ(engine.get_mtime("/home/a/x.pdf").value(), std::nullopt);
}

TEST(Engine, AnIndexWithDocumentsKeepsItsSignaturesAtOpen) {
  TempFolder data;
  { open_engine(data); }
  commit_segment_metadata(fs::path(data.path()) / "index", 3);
  write_raw_rows((fs::path(data.path()) / kStateFileName).string(), kMtimesTable,
                 {kRows.begin(), kRows.end()});
  Engine engine = open_engine(data);
  EXPECT_EQ(engine.index().committed_num_docs().value(), 3u);
  EXPECT_EQ(engine.mtimes_map().value().size(), kRows.size());
}

TEST(Engine, RowsChangeWithACommittedStamp) {
  TempFolder data;
  Engine engine = open_engine(data);
  const CommittedStamp committed = CommittedStampTestAccess::stamp(12);
  ASSERT_TRUE(engine.put_mtimes(committed, kRows).ok());
  EXPECT_EQ(engine.get_mtime("/home/a/x.pdf").value(), "2:2");
  const MtimesMap map = engine.mtimes_map().value();
  EXPECT_EQ(map.size(), kRows.size());
  EXPECT_EQ(map.at("pst:/home/a/m.pst#7"), kMailRowValue);

  ASSERT_TRUE(engine.remove_mtimes(committed, std::vector<std::string>{"/home/a/x.pdf", "/nope"}).ok());
  EXPECT_EQ(engine.get_mtime("/home/a/x.pdf").value(), std::nullopt);
  EXPECT_EQ(engine.mtimes_map().value().size(), kRows.size() - 1);
}

TEST(Engine, KeyPrefixesArePlainBytePrefixesAndFoldersPassTheirBoundary) {
  TempFolder data;
  Engine engine = open_engine(data);
  ASSERT_TRUE(engine.put_mtimes(CommittedStampTestAccess::stamp(1), kRows).ok());
  EXPECT_EQ(engine.count_keys_with_prefix("/home/a").value(), 4u);  // /home/ab too: plain prefix
  EXPECT_EQ(engine.count_keys_with_prefix(*folder_key_prefix("/home/a")).value(), 2u);
  EXPECT_EQ(engine.count_keys_with_prefix(pst_documents_prefix("/home/a/m.pst")).value(), 1u);
  EXPECT_EQ(engine.count_keys_with_prefix("").value(), kRows.size());
  EXPECT_EQ(engine.count_keys_with_prefix("/nothing").value(), 0u);

  EXPECT_EQ(select_keys_with_prefix(kRows, "/home/a/"), (std::vector<std::string>{"/home/a/x.pdf", "/home/a/y/z.txt"}));
  EXPECT_TRUE(select_keys_with_prefix(kRows, "/home/abc").empty());
}

TEST(Engine, SettingsRoundTripThroughTheStore) {
  TempFolder data;
  Config changed = default_config();
  changed.mail.outlook_cursor_ms = 1700000000000;
  {
    Engine engine = open_engine(data);
    ASSERT_TRUE(engine.save_config(changed).ok());
  }
  EXPECT_EQ(open_engine(data).load_config().value(), changed);
}

TEST(Engine, AStateFileHeldElsewhereFailsTheOpen) {
  TempFolder data;
  Engine first = open_engine(data);
  auto second = Engine::open(data.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().display(), "Database already open. Cannot acquire lock.");
}

}  // namespace
}  // namespace yelto::state
