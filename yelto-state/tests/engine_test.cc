#include "yelto-state/src/lib/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A file document of `key` whose body is `body`.
DocumentFields file_doc(std::string_view key, std::string_view body = "texto") {
  DocumentFields d;
  d.id = key;
  d.uri = key;
  d.title = key;
  d.body = body;
  return d;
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
  {
    Engine engine = open_engine(data);
    const DocumentFields docs[] = {file_doc("/a/1"), file_doc("/a/2"), file_doc("/a/3")};
    ASSERT_EQ(engine.index_documents(docs).value(), 3u);
  }
  write_raw_rows((fs::path(data.path()) / kStateFileName).string(), kMtimesTable,
                 {kRows.begin(), kRows.end()});
  Engine engine = open_engine(data);
  EXPECT_EQ(engine.num_docs(), 3u);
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

// Indexes a file document for every key of kRows and stores the rows after that commit, as a job
// does.
void index_rows(Engine& engine, std::span<const MtimeRow> rows) {
  std::vector<DocumentFields> docs;
  for (const auto& row : rows) docs.push_back(file_doc(row.first, "comun"));
  ASSERT_TRUE(engine.index_documents(docs).ok());
  ASSERT_TRUE(engine.put_mtimes(CommittedStampTestAccess::stamp(1), rows).ok());
}

std::vector<std::string> found(const Engine& engine, std::string text) {
  SearchRequest r;
  r.text = std::move(text);
  r.sort_field = "name";
  r.sort_dir = "asc";
  auto page = engine.search(r);
  EXPECT_TRUE(page.ok());
  std::vector<std::string> ids;
  for (const auto& h : page->hits) ids.push_back(h.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Documents without a row (a stop between the commit that added them and their rows) go with the
// others: no row would ever name them again.
TEST(Engine, RemovingUnderAPrefixDeletesItsDocumentsThenTheirRows) {
  TempFolder data;
  Engine engine = open_engine(data);
  index_rows(engine, kRows);
  const DocumentFields unrecorded[] = {file_doc("/home/a/sin fila", "comun"),  // indexed, no row
                                       file_doc("/home/abc/sin fila", "comun")};
  ASSERT_TRUE(engine.index_documents(unrecorded).ok());

  // The folder's boundary: /home/ab and /home/abc stay.
  ASSERT_TRUE(engine.remove_under_prefix(*folder_key_prefix("/home/a")).ok());
  EXPECT_EQ(found(engine, "comun"), (std::vector<std::string>{"/home/a", "/home/ab/x.pdf", "/home/abc/sin fila",
                                                               "pst:/home/a/m.pst#7", "pstfile::/home/a/m.pst"}));
  EXPECT_EQ(engine.mtimes_map().value().size(), kRows.size() - 2);
  EXPECT_EQ(engine.get_mtime("/home/ab/x.pdf").value(), "4:4");

  // A plain prefix: /home/a also covers /home/ab and /home/abc.
  ASSERT_TRUE(engine.remove_under_prefix("/home/a").ok());
  EXPECT_EQ(found(engine, "comun"), (std::vector<std::string>{"pst:/home/a/m.pst#7", "pstfile::/home/a/m.pst"}));
  EXPECT_EQ(engine.count_keys_with_prefix("/home/").value(), 0u);

  // Nothing but a document without a row under the prefix: it goes.
  const DocumentFields mail[] = {file_doc("pst:/home/b.pst#9", "comun")};
  ASSERT_TRUE(engine.index_documents(mail).ok());
  ASSERT_TRUE(engine.remove_under_prefix(pst_documents_prefix("/home/b.pst")).ok());
  EXPECT_EQ(found(engine, "comun"), (std::vector<std::string>{"pst:/home/a/m.pst#7", "pstfile::/home/a/m.pst"}));
}

TEST(Engine, WhileAJobHoldsTheWriter) {
  TempFolder data;
  Engine engine = open_engine(data);
  index_rows(engine, kRows);
  auto job = engine.open_writer();
  ASSERT_TRUE(job.ok());
  // Nothing to remove: succeeds without a writer.
  EXPECT_TRUE(engine.remove_under_prefix("/nothing").ok());
  // Something to remove: the lock error, and every row and document stays.
  auto removed = engine.remove_under_prefix("/home/a");
  ASSERT_FALSE(removed.ok());
  EXPECT_TRUE(removed.error().display().starts_with("Failed to acquire Lockfile: LockBusy.")) << removed.error().display();
  EXPECT_EQ(engine.mtimes_map().value().size(), kRows.size());
  EXPECT_FALSE(engine.clear().ok());
  EXPECT_EQ(engine.mtimes_map().value().size(), kRows.size());
  EXPECT_FALSE(engine.delete_document("/home/a").ok());
  EXPECT_EQ(engine.num_docs(), kRows.size());
}

TEST(Engine, ClearDeletesEveryDocumentAndEveryRow) {
  TempFolder data;
  Engine engine = open_engine(data);
  ASSERT_TRUE(engine.clear().ok());  // empty index, empty table
  index_rows(engine, kRows);
  ASSERT_TRUE(engine.clear().ok());
  EXPECT_EQ(engine.num_docs(), 0u);
  EXPECT_TRUE(engine.mtimes_map().value().empty());
}

// A rebuild empties the state file; its space goes back to the disk with it, and the settings stay.
TEST(Engine, ClearGivesTheStateFilesSpaceBack) {
  TempFolder data;
  const std::string state_file = data.file(kStateFileName);
  Engine engine = open_engine(data);
  Config c = default_config();
  c.indexing.paths = {"/home/a"};
  ASSERT_TRUE(engine.save_config(c).ok());
  std::vector<MtimeRow> rows;
  for (int i = 0; i < 30000; ++i) rows.emplace_back("/home/a/f" + std::to_string(i) + ".txt", std::string(300, '7'));
  ASSERT_TRUE(engine.put_mtimes(CommittedStampTestAccess::stamp(1), rows).ok());
  const std::uint64_t grown = fs::file_size(state_file);
  ASSERT_GE(grown, 8u << 20);
  ASSERT_TRUE(engine.clear().ok());
  EXPECT_LT(fs::file_size(state_file), grown / 4);
  EXPECT_TRUE(engine.mtimes_map().value().empty());
  EXPECT_EQ(engine.load_config().value(), c);
  ASSERT_TRUE(engine.put_mtimes(CommittedStampTestAccess::stamp(2), std::span(rows).first(1)).ok());
  EXPECT_EQ(engine.mtimes_map().value().size(), 1u);
}

namespace page_store = halv::tree_store::page_store;

// An engine over a fresh index in `data` and a state store kept in `file`, whose `fail_write`th
// write fails (0: none).
Engine engine_with_store(const TempFolder& data, const std::shared_ptr<page_store::MemoryFile>& file,
                         std::uint64_t fail_write, std::shared_ptr<page_store::FaultInjectingBackend::Counters> counters) {
  auto index = open_index_folder(data.file("index"));
  EXPECT_TRUE(index.ok());
  auto inner = page_store::InMemoryBackend::open(file);
  EXPECT_TRUE(inner.ok());
  page_store::FaultInjectingBackend::Plan plan;
  plan.fail_write = fail_write;
  halv::PageManagerOptions options;
  options.read_cache_bytes = 1 << 22;
  options.write_buffer_bytes = 1 << 22;
  auto db = halv::Database::open_backend(
      std::make_unique<page_store::FaultInjectingBackend>(std::move(inner).value(), plan, std::move(counters)),
      options);
  EXPECT_TRUE(db.ok());
  auto store = StateStore::from_database(std::move(db).value());
  EXPECT_TRUE(store.ok());
  return Engine(std::move(index).value(), std::move(store).value());
}

TEST(Engine, AClearThatFailsHalfWayNeverLeavesRowsForDocumentsItDeleted) {
  // The rows' removal fails (the state file's disk is full). Whatever clear managed, every row
  // that stays must still name a document: a row says its file is indexed, and the next pass skips
  // such a file as unchanged, so an emptied index under kept rows would stay empty.
  std::uint64_t writes_before_clear = 0;
  {
    TempFolder data;
    auto counters = std::make_shared<page_store::FaultInjectingBackend::Counters>();
    Engine engine = engine_with_store(data, std::make_shared<page_store::MemoryFile>(), 0, counters);
    index_rows(engine, kRows);
    writes_before_clear = counters->writes.load();
  }
  TempFolder data;
  Engine engine = engine_with_store(data, std::make_shared<page_store::MemoryFile>(), writes_before_clear + 1,
                                    std::make_shared<page_store::FaultInjectingBackend::Counters>());
  index_rows(engine, kRows);
  ASSERT_FALSE(engine.clear().ok());
  // The store refuses every write after its failed one, but it still reads.
  const std::vector<MtimeRow> rows = engine.all_mtimes().value();
  const std::vector<std::string> ids = found(engine, "comun");
  for (const auto& [key, value] : rows) EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), key)) << key;
}

TEST(Engine, DeletingADocumentHandsBackTheStampForItsRow) {
  TempFolder data;
  Engine engine = open_engine(data);
  index_rows(engine, kRows);
  auto committed = engine.delete_document("/home/a/x.pdf");
  ASSERT_TRUE(committed.ok());
  ASSERT_TRUE(engine.remove_mtimes(*committed, std::vector<std::string>{"/home/a/x.pdf"}).ok());
  EXPECT_EQ(engine.num_docs(), kRows.size() - 1);
  EXPECT_EQ(engine.get_mtime("/home/a/x.pdf").value(), std::nullopt);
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
