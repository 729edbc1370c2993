#include "yelto-state/src/lib/state_store.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "morvane-common/log.h"

#include "yelto-state/src/lib/document_keys.h"
#include "yelto-state/tests/test_support.h"

namespace yelto::state {
namespace {

using testing::TempFolder;
using testing::write_raw_rows;

StateStore open_store(const std::string& path) {
  auto store = StateStore::open(path);
  if (!store.ok()) ADD_FAILURE() << store.error().display();
  return std::move(store).value();
}

std::vector<MtimeRow> all(const StateStore& store) {
  auto rows = store.all_mtimes();
  EXPECT_TRUE(rows.ok()) << rows.error().display();
  return rows.ok() ? *rows : std::vector<MtimeRow>{};
}

std::string canonical(const Config& c) { return c.to_json().value(); }

TEST(StateStore, NewFileHasNoRowsAndTheDefaultSettings) {
  TempFolder dir;
  StateStore store = open_store(dir.file(kStateFileName));
  EXPECT_TRUE(all(store).empty());
  EXPECT_EQ(store.get_mtime("C:\\a").value(), std::nullopt);
  EXPECT_EQ(store.get(kConfigTable, kConfigKey).value(), canonical(default_config()));
  EXPECT_EQ(store.load_config().value(), default_config());
  EXPECT_EQ(store.load_config_or_default().value(), default_config());
  EXPECT_EQ(store.get("no such table", "x").value(), std::nullopt);
}

TEST(StateStore, RowsComeBackInByteOrderWithPrefixesFirst) {
  const std::vector<std::string> ordered = {
      "/home/a", "/home/a b", "/home/a/b", "/home/ab", "C:\\a", "C:\\a\\b", "C:\\b",
      "outlook:00AB", "pst:/x.pst#12", "pst:/x.pst#12#att:0", "pstfile::/x.pst", "\xC3\x81rbol",
  };
  std::vector<MtimeRow> rows;
  for (const auto& k : ordered) rows.emplace_back(k, "1");
  std::shuffle(rows.begin(), rows.end(), std::mt19937(7));

  TempFolder dir;
  StateStore store = open_store(dir.file(kStateFileName));
  ASSERT_TRUE(store.put_mtimes(rows).ok());
  std::vector<std::string> keys;
  for (const auto& row : all(store)) keys.push_back(row.first);
  EXPECT_EQ(keys, ordered);
}

// The rows under a prefix are exactly those a scan of every row would pick, in the same order, and
// their count agrees; a store without the table has none.
TEST(StateStore, RowsUnderAPrefixAreThoseAFullScanWouldPick) {
  TempFolder dir;
  StateStore store = open_store(dir.file(kStateFileName));
  EXPECT_TRUE(store.mtimes_with_prefix("/home/").value().empty());
  EXPECT_EQ(store.count_mtimes_with_prefix("").value(), 0u);
  std::vector<MtimeRow> rows;
  for (const char* k : {"/home/a", "/home/a b", "/home/a/b", "/home/a/b/c", "/home/a0", "/home/ab", "/home/b",
                        "pst:/x.pst#12", "pst:/x.pst#12#att:0", "pst:/x.pst2#1", "\xC3\x81rbol", "\xC3\x81"})
    rows.emplace_back(k, k);
  ASSERT_TRUE(store.put_mtimes(rows).ok());
  const std::vector<MtimeRow> every = all(store);
  for (const char* prefix : {"/home/a/", "/home/a", "/home/", "pst:/x.pst#", "\xC3\x81", "/nothing", ""}) {
    SCOPED_TRACE(prefix);
    std::vector<MtimeRow> want;
    std::copy_if(every.begin(), every.end(), std::back_inserter(want),
                 [&](const MtimeRow& r) { return r.first.starts_with(prefix); });
    EXPECT_EQ(store.mtimes_with_prefix(prefix).value(), want);
    EXPECT_EQ(store.count_mtimes_with_prefix(prefix).value(), want.size());
  }
}

TEST(StateStore, PutKeepsTheLastPairForAKeyAndOverwrites) {
  TempFolder dir;
  StateStore store = open_store(dir.file(kStateFileName));
  ASSERT_TRUE(store.put_mtimes(std::vector<MtimeRow>{{"/a", "1:1"}, {"/b", "2:2"}}).ok());
  ASSERT_TRUE(store.put_mtimes(std::vector<MtimeRow>{{"/a", "3:3"}, {"/a", "4:4"}}).ok());
  EXPECT_EQ(all(store), (std::vector<MtimeRow>{{"/a", "4:4"}, {"/b", "2:2"}}));
  EXPECT_EQ(store.get_mtime("/a").value(), "4:4");
}

// A file whose text could not be read keeps its signature in "mtimes" and why in "unread", in the
// same write; a later row of the key without a reason, or its removal, takes it out of "unread".
TEST(StateStore, UnreadFilesAreKeptBesideTheirRowsAndGoWithThem) {
  TempFolder dir;
  StateStore store = open_store(dir.file(kStateFileName));
  EXPECT_TRUE(store.unread_with_prefix("").value().empty());
  ASSERT_TRUE(store.put_mtimes(std::vector<MtimeRow>{{"/d/a.xls", unread_file_row_value("1:1", "libro dañado")},
                                                     {"/d/b.xls", unread_file_row_value("2:2", "sin\thojas")},
                                                     {"/d/c.pdf", "3:3"},
                                                     {"/e/d.xls", unread_file_row_value("4:4", "otro")}})
                  .ok());
  EXPECT_EQ(all(store), (std::vector<MtimeRow>{{"/d/a.xls", "1:1"}, {"/d/b.xls", "2:2"}, {"/d/c.pdf", "3:3"}, {"/e/d.xls", "4:4"}}));
  EXPECT_EQ(store.unread_with_prefix("/d/").value(),
            (std::vector<MtimeRow>{{"/d/a.xls", "libro dañado"}, {"/d/b.xls", "sin\thojas"}}));
  ASSERT_TRUE(store.put_mtimes(std::vector<MtimeRow>{{"/d/a.xls", "5:5"}}).ok());
  ASSERT_TRUE(store.remove_mtimes(std::vector<std::string>{"/d/b.xls"}).ok());
  EXPECT_EQ(store.unread_with_prefix("").value(), (std::vector<MtimeRow>{{"/e/d.xls", "otro"}}));
  EXPECT_EQ(store.get_mtime("/d/a.xls").value(), "5:5");
}

// A page's hits are looked up one key at a time: each answers its own row only (not a key it
// begins, nor one stored in "mtimes" alone), in the order asked, and a key asked twice twice.
TEST(StateStore, UnreadOfAnswersEachKeyAskedFromItsOwnRow) {
  TempFolder dir;
  StateStore store = open_store(dir.file(kStateFileName));
  using Found = std::vector<std::optional<std::string>>;
  const std::vector<std::string> keys = {"/d/b.xls", "/d/a.xls", "/d/a", "/d/a.xls.bak", "/d/c.pdf", "", "/d/b.xls"};
  EXPECT_EQ(store.unread_of(keys).value(), Found(keys.size())) << "a new file has no table of them";
  EXPECT_EQ(store.unread_of({}).value(), Found());
  ASSERT_TRUE(store.put_mtimes(std::vector<MtimeRow>{{"/d/a.xls", unread_file_row_value("1:1", "libro dañado")},
                                                     {"/d/b.xls", unread_file_row_value("2:2", "sin\thojas")},
                                                     {"/d/c.pdf", "3:3"}})
                  .ok());
  EXPECT_EQ(store.unread_of(keys).value(),
            (Found{"sin\thojas", "libro dañado", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "sin\thojas"}));
  ASSERT_TRUE(store.put_mtimes(std::vector<MtimeRow>{{"/d/a.xls", "5:5"}}).ok());
  ASSERT_TRUE(store.remove_mtimes(std::vector<std::string>{"/d/b.xls"}).ok());
  EXPECT_EQ(store.unread_of(keys).value(), Found(keys.size()));
}

// A file read in part is kept in "unread" with its mark, beside rows written before the mark
// existed, which still read as files not read at all; a file moves between the two as it is read
// again, and leaves both once read whole.
TEST(StateStore, FilesReadInPartAreToldApartFromFilesNotRead) {
  TempFolder dir;
  const std::string path = dir.file(kStateFileName);
  {
    StateStore store = open_store(path);
    ASSERT_TRUE(store.put_mtimes(std::vector<MtimeRow>{
                                     {"/d/a.docx", partial_file_row_value("1:1", "word/document.xml: XML ilegible")},
                                     {"/d/b.xls", unread_file_row_value("2:2", "libro dañado")},
                                     // A reason that begins with a tab is no mark: it is left out.
                                     {"/d/c.xls", unread_file_row_value("3:3", "\tsin hojas")},
                                     {"/d/d.pdf", partial_file_row_value("4:4", "\tla página 2 no se pudo leer")}})
                    .ok());
  }
  StateStore store = open_store(path);
  EXPECT_EQ(all(store), (std::vector<MtimeRow>{{"/d/a.docx", "1:1"}, {"/d/b.xls", "2:2"}, {"/d/c.xls", "3:3"},
                                               {"/d/d.pdf", "4:4"}}));
  const std::vector<MtimeRow> notes = store.unread_with_prefix("").value();
  ASSERT_EQ(notes.size(), 4u);
  const struct {
    TextNote note;
  } expected[] = {{{true, "word/document.xml: XML ilegible"}},
                  {{false, "libro dañado"}},
                  {{false, "sin hojas"}},
                  {{true, "la página 2 no se pudo leer"}}};
  for (std::size_t i = 0; i < notes.size(); ++i) EXPECT_EQ(read_text_note(notes[i].second), expected[i].note) << i;
  // Read whole after a change, then read in part again, then found by its name alone.
  const std::vector<std::string> key = {"/d/a.docx"};
  ASSERT_TRUE(store.put_mtimes(std::vector<MtimeRow>{{"/d/a.docx", "5:5"}}).ok());
  EXPECT_EQ(store.unread_of(key).value(), std::vector<std::optional<std::string>>{std::nullopt});
  ASSERT_TRUE(store.put_mtimes(std::vector<MtimeRow>{{"/d/a.docx", partial_file_row_value("6:6", "corte")}}).ok());
  EXPECT_EQ(read_text_note(*store.unread_of(key).value()[0]), (TextNote{true, "corte"}));
  ASSERT_TRUE(store.put_mtimes(std::vector<MtimeRow>{{"/d/a.docx", unread_file_row_value("7:7", "vacío")}}).ok());
  EXPECT_EQ(read_text_note(*store.unread_of(key).value()[0]), (TextNote{false, "vacío"}));
  EXPECT_EQ(store.get_mtime("/d/a.docx").value(), "7:7");
  ASSERT_TRUE(store.remove_mtimes(std::vector<std::string>{"/d/a.docx", "/d/d.pdf"}).ok());
  EXPECT_EQ(store.unread_with_prefix("").value().size(), 2u);
}

TEST(StateStore, RemovingKeysThatAreNotStoredChangesNothingElse) {
  TempFolder dir;
  StateStore store = open_store(dir.file(kStateFileName));
  ASSERT_TRUE(store.put_mtimes(std::vector<MtimeRow>{{"/a", "1"}, {"/b", "2"}, {"/c", "3"}}).ok());
  ASSERT_TRUE(store.remove_mtimes(std::vector<std::string>{"/x", "/b", "/b", "/a/"}).ok());
  EXPECT_EQ(all(store), (std::vector<MtimeRow>{{"/a", "1"}, {"/c", "3"}}));
}

TEST(StateStore, RowsAndSettingsSurviveReopening) {
  TempFolder dir;
  Config changed = default_config();
  changed.ui.theme = "dark";
  changed.indexing.paths = {"/home/u/Docs"};
  {
    StateStore store = open_store(dir.file(kStateFileName));
    ASSERT_TRUE(store.put_mtimes(std::vector<MtimeRow>{{"/home/u/Docs/a.pdf", "1700000000000:12345"}}).ok());
    ASSERT_TRUE(store.save_config(changed).ok());
  }
  StateStore store = open_store(dir.file(kStateFileName));
  EXPECT_EQ(all(store), (std::vector<MtimeRow>{{"/home/u/Docs/a.pdf", "1700000000000:12345"}}));
  EXPECT_EQ(store.load_config().value(), changed);
}

TEST(StateStore, AFailingRowStoresNothingOfItsList) {
  TempFolder dir;
  StateStore store = open_store(dir.file(kStateFileName));
  ASSERT_TRUE(store.put_mtimes(std::vector<MtimeRow>{{"/kept", "1"}}).ok());
  // The database refuses text that is not UTF-8; the rows before it in the list are dropped too.
  auto put = store.put_mtimes(std::vector<MtimeRow>{{"/new", "1"}, {"/bad\xFF", "2"}});
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().kind(), AppError::Kind::Other);
  EXPECT_EQ(put.error().display(), "DB corrupted: a row of table mtimes that is not UTF-8");
  EXPECT_EQ(all(store), (std::vector<MtimeRow>{{"/kept", "1"}}));
}

// Settings stored by another version: the texts are valid but not in the compact form this
// program writes, so a rewrite shows in the stored text.
struct VersionCase {
  std::uint32_t version;
  bool rewritten;
};

class StoredSettingsVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(StoredSettingsVersion, OnlyAVersionOtherThanOneIsRewrittenAsOne) {
  TempFolder dir;
  Config stored = default_config();
  stored.version = GetParam().version;
  stored.ui.hotkey = "Ctrl+Alt+K";
  stored.mail.outlook_cursor_ms = 1700000000123;
  const std::string text = "{ " + canonical(stored).substr(1) + "\n";
  write_raw_rows(dir.file(kStateFileName), kConfigTable, {{kConfigKey, text}});

  StateStore store = open_store(dir.file(kStateFileName));
  Config expected = stored;
  expected.version = 1;
  EXPECT_EQ(store.load_config().value(), expected);
  EXPECT_EQ(store.get(kConfigTable, kConfigKey).value(), GetParam().rewritten ? canonical(expected) : text);
}

INSTANTIATE_TEST_SUITE_P(Versions, StoredSettingsVersion,
                         ::testing::Values(VersionCase{1, false}, VersionCase{2, true}, VersionCase{0, true},
                                           VersionCase{4294967295u, true}));

TEST(StateStore, SettingsWithTrailingCharactersFailToLoadAndAreKept) {
  TempFolder dir;
  const std::string text = canonical(default_config()) + " x";
  write_raw_rows(dir.file(kStateFileName), kConfigTable, {{kConfigKey, text}});

  auto store = StateStore::open(dir.file(kStateFileName));
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), AppError::Kind::Serialization);
  EXPECT_TRUE(store.error().display().starts_with("serialización: ")) << store.error().display();

  // The failed open closed the database and left the text as it was.
  auto db = halv::Database::create(dir.file(kStateFileName));
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  auto txn = db->begin_read();
  auto table = txn->open_table(kConfigTable);
  ASSERT_TRUE(table.ok());
  auto found = table->get(kConfigKey);
  ASSERT_TRUE(found.ok() && found->has_value());
  const auto bytes = (*found)->value();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), text);
}

// The row count a damaged file claims for "mtimes" must not size the listing's buffer: the
// definition record's entry count and root length are outside input.
TEST(StateStore, ARowCountClaimedByADamagedFileSizesNothing) {
  TempFolder dir;
  const std::string path = dir.file("state.halv");
  {
    StateStore store = StateStore::open(path).value();
    const std::vector<MtimeRow> rows = {{"/a", "1:1"}, {"/b", "2:2"}, {"/c", "3:3"}};
    ASSERT_TRUE(store.put_mtimes(rows).ok());
  }
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The stored definition of a normal table of 3 entries with a root: type 3, count 3, present.
  const std::string record("\x03\x03\0\0\0\0\0\0\0\x01", 10);
  // Both copies the file holds (the last commit's and the one before).
  const std::string huge("\xff\xff\xff\xff\xff\xff\xff\x3f", 8);
  size_t patched = 0;
  for (size_t at = bytes.find(record); at != std::string::npos; at = bytes.find(record, at + 1), ++patched) {
    bytes.replace(at + 1, 8, huge);   // entry count
    bytes.replace(at + 34, 8, huge);  // the root record's length
  }
  ASSERT_GT(patched, 0u);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  auto store = StateStore::open(path);
  ASSERT_TRUE(store.ok()) << store.error().display();
  auto rows = store->all_mtimes();  // an error or the rows, never a giant allocation
  if (rows.ok()) EXPECT_EQ(rows->size(), 3u);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The names in `dir` that begin with `start`.
std::vector<std::string> names_beginning(const std::string& dir, const std::string& start) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(start)) names.push_back(name);
  }
  return names;
}

std::vector<MtimeRow> many_rows(const std::string& folder, int n, std::size_t value_size) {
  std::vector<MtimeRow> rows;
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/file%06d.txt", i);
    rows.emplace_back(folder + name, std::string(value_size, static_cast<char>('0' + i % 10)));
  }
  return rows;
}

Config custom_config() {
  Config c = default_config();
  c.indexing.paths = {"/home/u/docs", "/home/u/notas"};
  c.indexing.excluded = {"node_modules"};
  return c;
}

struct DamageCase {
  const char* name;
  std::function<void(const std::string& path)> damage;
  bool settings_kept;
};

// A damaged state file no longer stops the start nor fails later: it is set aside under a dated
// name, a new one takes its place with the settings carried over where they could be read, and
// the user is told once. Nothing of the damaged file's signatures is kept (the next pass compares
// every file again).
TEST(StateStore, ADamagedFileIsSetAsideAndANewOneStartedWithTheSettingsThatCouldBeRead) {
  const std::vector<DamageCase> cases = {
      {"a page of rows a quarter into the file",
       [](const std::string& path) {
         std::string bytes = read_file(path);
         // The leaf that holds the first key stored past a quarter of the file: its page is garbage.
         std::size_t at = bytes.find("/home/u/docs/file", bytes.size() / 4);
         ASSERT_NE(at, std::string::npos);
         at -= at % 4096;
         std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 4096, '\x5a');
         write_file(path, bytes);
       },
       true},
      {"the first bytes",
       [](const std::string& path) {
         std::string bytes = read_file(path);
         std::fill_n(bytes.begin(), 64, '\x5a');
         write_file(path, bytes);
       },
       false},
      {"the file cut in half", [](const std::string& path) { std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2); },
       false},
      {"an empty file", [](const std::string& path) { std::filesystem::resize_file(path, 0); }, false},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const std::string path = dir.file(kStateFileName);
    {
      StateStore store = open_store(path);
      ASSERT_TRUE(store.save_config(custom_config()).ok());
      ASSERT_TRUE(store.put_mtimes(many_rows("/home/u/docs", 20000, 20)).ok());
    }
    c.damage(path);

    {
      auto store = StateStore::open(path);
      ASSERT_TRUE(store.ok()) << store.error().display();
      ASSERT_TRUE(store->recovery_notice().has_value());
      const std::string& notice = *store->recovery_notice();
      const std::vector<std::string> aside = names_beginning(dir.path(), std::string(kStateFileName) + kDamagedSuffix);
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_NE(notice.find(aside.front()), std::string::npos) << notice;
      EXPECT_NE(notice.find(c.settings_kept ? "Se han conservado" : "predeterminados"), std::string::npos) << notice;
      EXPECT_EQ(store->load_config().value(), c.settings_kept ? custom_config() : default_config());
      EXPECT_TRUE(all(*store).empty());

      // The new file works and opens as it is the next time, without a word.
      ASSERT_TRUE(store->put_mtimes(std::vector<MtimeRow>{{"/home/u/docs/a.txt", "1:1"}}).ok());
    }
    StateStore again = open_store(path);
    EXPECT_FALSE(again.recovery_notice().has_value());
    EXPECT_EQ(all(again), (std::vector<MtimeRow>{{"/home/u/docs/a.txt", "1:1"}}));
    EXPECT_EQ(names_beginning(dir.path(), std::string(kStateFileName) + kDamagedSuffix).size(), 1u);
  }
}

// Only damage sets a file aside: a file another process holds is refused and left where it is.
TEST(StateStore, AFileHeldElsewhereIsNeverSetAside) {
  TempFolder dir;
  StateStore first = open_store(dir.file(kStateFileName));
  ASSERT_FALSE(StateStore::open(dir.file(kStateFileName)).ok());
  EXPECT_TRUE(names_beginning(dir.path(), std::string(kStateFileName) + kDamagedSuffix).empty());
}

// A full disk, as a file-size limit makes it: the write that meets it fails; once there is space
// again the store works without a restart (the database is closed and opened again, which takes
// it back to its last commit), holds everything committed before, and says so once.
TEST(StateStore, AfterAFailedWriteTheStoreReopensTheFileAndWorksAgainOnceThereIsSpace) {
  TempFolder dir;
  const std::string path = dir.file(kStateFileName);
  StateStore store = open_store(path);
  ASSERT_TRUE(store.save_config(custom_config()).ok());
  std::vector<MtimeRow> committed = many_rows("/home/u/docs", 100, 20);
  ASSERT_TRUE(store.put_mtimes(committed).ok());
  morvane::common::LogCapture log;

  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit full = old_limit;
  full.rlim_cur = std::filesystem::file_size(path);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  std::optional<AppError> failure;
  for (int round = 0; round < 64 && !failure; ++round) {
    const std::vector<MtimeRow> batch = many_rows("/big/" + std::to_string(round), 1000, 1000);
    auto put = store.put_mtimes(batch);
    if (put.ok()) {
      committed.insert(committed.end(), batch.begin(), batch.end());
    } else {
      failure = put.error();
    }
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->display().starts_with("I/O error: ")) << failure->display();

  const std::vector<MtimeRow> after = {{"/home/u/docs/after.txt", "5:5"}};
  ASSERT_TRUE(store.put_mtimes(after).ok());
  EXPECT_EQ(store.load_config().value(), custom_config());
  committed.push_back(after.front());
  std::sort(committed.begin(), committed.end());
  EXPECT_EQ(all(store), committed);
  ASSERT_TRUE(store.put_mtimes(after).ok());
  EXPECT_EQ(store.reopen_count(), 1u);
  std::size_t said = 0;
  for (const auto& r : log.records()) said += r.message.find("closed and opened again") != std::string::npos;
  EXPECT_EQ(said, 1u);
}

// A file whose rows were mostly removed gives its space back at the next open: rewritten with the
// rows and settings it holds, and not rewritten again after that.
TEST(StateStore, AFileMostlyFreeIsCompactedAtOpenKeepingItsRowsAndSettings) {
  TempFolder dir;
  const std::string path = dir.file(kStateFileName);
  std::vector<MtimeRow> rows = many_rows("/home/u/docs", 30000, 300);
  const std::vector<MtimeRow> kept(rows.begin(), rows.begin() + 10);
  const MtimeRow unread{rows[3].first, "libro dañado"};
  rows[3].second = unread_file_row_value(rows[3].second, unread.second);
  {
    StateStore store = open_store(path);
    ASSERT_TRUE(store.save_config(custom_config()).ok());
    ASSERT_TRUE(store.put_mtimes(rows).ok());
    std::vector<std::string> gone;
    for (auto it = rows.begin() + 10; it != rows.end(); ++it) gone.push_back(it->first);
    ASSERT_TRUE(store.remove_mtimes(gone).ok());
  }
  const std::uint64_t grown = std::filesystem::file_size(path);
  ASSERT_GE(grown, 8u << 20);
  {
    StateStore store = open_store(path);
    EXPECT_FALSE(store.recovery_notice().has_value());
    EXPECT_EQ(all(store), kept);
    EXPECT_EQ(store.unread_with_prefix("").value(), std::vector<MtimeRow>{unread});
    EXPECT_EQ(store.load_config().value(), custom_config());
  }
  const std::uint64_t compacted = std::filesystem::file_size(path);
  EXPECT_LT(compacted, grown / 4);
  EXPECT_TRUE(names_beginning(dir.path(), std::string(kStateFileName) + ".").empty());
  { StateStore store = open_store(path); }
  EXPECT_EQ(std::filesystem::file_size(path), compacted);
}

TEST(StateStore, SecondOpenOfTheSameFileIsRefused) {
  TempFolder dir;
  StateStore first = open_store(dir.file(kStateFileName));
  auto second = StateStore::open(dir.file(kStateFileName));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), AppError::Kind::Other);
  EXPECT_EQ(second.error().display(), "Database already open. Cannot acquire lock.");
}

TEST(StateStore, OpeningAFolderAsTheFileFails) {
  TempFolder dir;
  auto store = StateStore::open(dir.path());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), AppError::Kind::Other);
}

namespace page_store = halv::tree_store::page_store;

halv::PageManagerOptions memory_options() {
  halv::PageManagerOptions o;
  o.read_cache_bytes = 1 << 22;
  o.write_buffer_bytes = 1 << 22;
  return o;
}

AppResult<StateStore> open_memory(const std::shared_ptr<page_store::MemoryFile>& file,
                                  page_store::FaultInjectingBackend::Plan plan,
                                  std::shared_ptr<page_store::FaultInjectingBackend::Counters> counters) {
  auto inner = page_store::InMemoryBackend::open(file);
  EXPECT_TRUE(inner.ok());
  auto db = halv::Database::open_backend(
      std::make_unique<page_store::FaultInjectingBackend>(std::move(inner).value(), plan, counters),
      memory_options());
  if (!db.ok()) return morvane::common::err(AppError::other(db.error().to_string()));
  return StateStore::from_database(std::move(db).value());
}

TEST(StateStore, AFailedCommitLeavesTheRowsAsTheyWereAndEmptyListsStillSucceed) {
  const std::vector<MtimeRow> first = {{"/a", "1:1"}, {"/b", "2:2"}};
  const std::vector<MtimeRow> second = {{"/a", "9:9"}, {"/c", "3:3"}};

  // Count the writes up to the second batch, then fail the first write of its commit.
  std::uint64_t writes_before = 0;
  {
    auto counters = std::make_shared<page_store::FaultInjectingBackend::Counters>();
    auto store = open_memory(std::make_shared<page_store::MemoryFile>(), {}, counters);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store->put_mtimes(first).ok());
    writes_before = counters->writes.load();
  }
  auto file = std::make_shared<page_store::MemoryFile>();
  {
    page_store::FaultInjectingBackend::Plan plan;
    plan.fail_write = writes_before + 1;
    auto store = open_memory(file, plan, std::make_shared<page_store::FaultInjectingBackend::Counters>());
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store->put_mtimes(first).ok());
    auto failed = store->put_mtimes(second);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Other);
    EXPECT_TRUE(failed.error().display().starts_with("I/O error: ")) << failed.error().display();
    // An empty list touches nothing, so it succeeds even now; a real one is refused.
    EXPECT_TRUE(store->put_mtimes({}).ok());
    EXPECT_TRUE(store->remove_mtimes({}).ok());
    auto refused = store->remove_mtimes(std::vector<std::string>{"/a"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "Previous I/O error occurred. Please close and re-open the database.");
  }
  auto store = open_memory(file, {}, std::make_shared<page_store::FaultInjectingBackend::Counters>());
  ASSERT_TRUE(store.ok()) << store.error().display();
  EXPECT_EQ(all(*store), first);
}

}  // namespace
}  // namespace yelto::state
