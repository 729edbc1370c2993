// The folder job over the real engine: exact event sequences, signatures after commits, the
// removal rules, pause and cancel, and a disk that fails during a commit.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane-common/json.h"
#include "morvane-common/testing/link_rule_support.h"
#include "yelto-app/src/main/jobs/folder_job.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/tests/jobs_fixture.h"

namespace yelto::jobs::testing {
namespace {

namespace fs = std::filesystem;
namespace json = morvane::common::json;
using ::testing::ElementsAreArray;

constexpr std::int64_t kTime = 1'700'000'000;  // 2023-11-14, whole seconds

// Writes `n` text files "f0000.txt"... with one distinctive word each ("palabra{i}") and a fixed
// modification time; answers their paths. The word ends in "fin", so no word is a prefix of another.
std::vector<std::string> write_texts(const yelto::testing::TempDir& dir, const std::string& sub, int n, int first = 0) {
  std::vector<std::string> paths;
  for (int i = first; i < first + n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.txt", i);
    std::string p = dir.write(sub + "/" + name, "texto palabra" + std::to_string(i) + "fin comun");
    set_mtime(p, kTime + i);
    paths.push_back(p);
  }
  return paths;
}

std::string write_text(const yelto::testing::TempDir& dir, const std::string& rel, const std::string& text,
                       std::int64_t secs = kTime) {
  std::string p = dir.write(rel, text);
  set_mtime(p, secs);
  return p;
}

// The members of an "index:timing" payload.
struct Timing {
  std::string phase;
  std::uint64_t files, scan_ms, total_ms, extract_ms;
};
Timing parse_timing(const Event& e) {
  EXPECT_EQ(e.name, "index:timing");
  auto v = json::parse(e.payload);
  EXPECT_TRUE(v.ok()) << e.payload;
  const json::Object& o = v->as_object();
  auto u64 = [&](std::string_view k) { return o.find(k)->as_number().as_u64().value(); };
  Timing t{};
  t.phase = o.find("phase")->as_string();
  t.files = u64("files");
  t.scan_ms = u64("scanMs");
  t.total_ms = u64("totalMs");
  t.extract_ms = u64("extractMs");
  EXPECT_EQ(o.size(), 5u) << e.payload;
  return t;
}

std::vector<Event> without_timing(std::vector<Event> events, std::optional<Timing>* timing = nullptr) {
  if (!events.empty() && events.back().name == "index:timing") {
    if (timing) *timing = parse_timing(events.back());
    events.pop_back();
  }
  return events;
}

TEST(FolderJob, ThirteenHundredChangedFilesGoInBatchesWithACommitAtTheThousandAndTwentyFourth) {
  Rig rig;
  write_texts(rig.files, "docs", 1300);
  rig.configure({rig.files / "docs"});

  std::vector<std::size_t> rows_at_docs_changed;
  rig.events.on_event = [&](const Event& e) {
    if (e.name == "docs:changed") rows_at_docs_changed.push_back(rig.rows().size());
  };
  index_folders(rig.ctx(), {rig.files / "docs"});

  std::optional<Timing> timing;
  std::vector<Event> events = without_timing(rig.events.take(), &timing);
  EXPECT_THAT(events, ElementsAreArray({state_event(true, false), progress_event(0, 1300), progress_event(256, 1300),
                                        progress_event(512, 1300), progress_event(768, 1300),
                                        progress_event(1024, 1300), docs_event(1024), progress_event(1280, 1300),
                                        progress_event(1300, 1300), state_event(false, false), docs_event(1300)}));
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(timing->phase, "Ficheros");
  EXPECT_EQ(timing->files, 1300u);
  EXPECT_EQ(timing->extract_ms, timing->total_ms - timing->scan_ms);
  // 1,024 signatures with the first commit, the other 276 after the last one.
  EXPECT_THAT(rows_at_docs_changed, ElementsAreArray({1024u, 1300u}));

  const state::MtimesMap rows = rig.rows();
  ASSERT_EQ(rows.size(), 1300u);
  const std::string first = rig.files / "docs/f0000.txt";
  EXPECT_EQ(rows.at(first), std::to_string(kTime * 1000) + ":" + std::to_string(fs::file_size(first)));
  EXPECT_EQ(rig.hits("palabra1299fin"), 1u);
  EXPECT_EQ(rig.hits("comun"), 1300u);
}

TEST(FolderJob, ExactlyOneThousandAndTwentyFourFilesCommitAfterTheFourthBatchAndAgainAtTheEnd) {
  Rig rig;
  write_texts(rig.files, "docs", 1024);
  rig.configure({rig.files / "docs"});
  index_folders(rig.ctx(), {rig.files / "docs"});
  EXPECT_THAT(without_timing(rig.events.take()),
              ElementsAreArray({state_event(true, false), progress_event(0, 1024), progress_event(256, 1024),
                                progress_event(512, 1024), progress_event(768, 1024), progress_event(1024, 1024),
                                docs_event(1024), state_event(false, false), docs_event(1024)}));
  EXPECT_EQ(rig.rows().size(), 1024u);
}

TEST(FolderJob, ABatchThatReachesTheTextLimitEndsThereAndTheNextGoesOnFromIt) {
  // Every file's body holds 32 bytes ("texto palabraNNNNfin comun"); a batch may hold 100: it
  // stops starting files once it holds 100 or more, so most batches end after four files, and the
  // files still running when the limit was reached (one per extraction thread) finish with it.
  Rig rig;
  rig.extraction.limits.batch_text = 100;
  write_texts(rig.files, "docs", 1030);
  rig.configure({rig.files / "docs"});
  std::vector<std::uint64_t> done;
  std::vector<std::size_t> rows_at_docs_changed;
  rig.events.on_event = [&](const Event& e) {
    if (e.name == "index:progress") {
      done.push_back(json::parse(e.payload)->as_object().find("done")->as_number().as_u64().value());
    } else if (e.name == "docs:changed") {
      rows_at_docs_changed.push_back(rig.rows().size());
    }
  };
  index_folders(rig.ctx(), {rig.files / "docs"});
  rig.events.on_event = nullptr;

  ASSERT_GE(done.size(), 3u);
  EXPECT_EQ(done.front(), 0u);
  EXPECT_EQ(done.back(), 1030u);
  for (std::size_t i = 1; i < done.size(); ++i) {
    EXPECT_GT(done[i], done[i - 1]);
    EXPECT_LE(done[i] - done[i - 1], 256u);
  }
  EXPECT_GT(done.size(), 1030u / 256 + 2) << "batches cut by the text limit";
  // The intermediate commit came with the batch whose end passed 1,024 files processed (where that
  // batch ends depends on which extraction thread finishes first: it may be the last one), then the
  // final one.
  const auto passed = std::find_if(done.begin(), done.end(), [](std::uint64_t d) { return d >= 1024; });
  ASSERT_NE(passed, done.end());
  ASSERT_EQ(rows_at_docs_changed.size(), 2u);
  EXPECT_EQ(rows_at_docs_changed[0], *passed);
  EXPECT_EQ(rows_at_docs_changed[1], 1030u);
  EXPECT_EQ(rig.hits("comun"), 1030u);
}

TEST(FolderJob, AnUnchangedFolderSendsFourEventsNoTimingAndOpensNoWriter) {
  Rig rig;
  write_texts(rig.files, "docs", 3);
  rig.configure({rig.files / "docs"});
  index_folders(rig.ctx(), {rig.files / "docs"});
  rig.events.take();

  // Every writer takes the index's writer lock: the count tells whether one was opened.
  const std::uint64_t locks_before = rig.writer_locks();
  index_folders(rig.ctx(), {rig.files / "docs"});
  EXPECT_THAT(rig.events.take(), ElementsAreArray({state_event(true, false), progress_event(0, 0),
                                                    state_event(false, false), docs_event(3)}));
  EXPECT_EQ(rig.writer_locks(), locks_before);
}

// What a second run does after one change to a folder of three indexed files.
struct ChangeCase {
  const char* name;
  std::function<void(Rig&)> change;
  std::uint64_t total;                      // changed files the second run counts
  std::vector<std::string> rows_after;      // relative to files/, sorted
  std::vector<std::string> words_found;     // each must have exactly one hit
  std::vector<std::string> words_gone;      // each must have none
};

class FolderChanges : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(FolderChanges, TheSecondRunSeesTheChange) {
  const ChangeCase& c = GetParam();
  Rig rig;
  write_text(rig.files, "docs/a.txt", "alfa uno");
  write_text(rig.files, "docs/b.txt", "beta dos");
  write_text(rig.files, "docs/sub/c.csv", "gamma;tres");
  rig.configure({rig.files / "docs"});
  index_folders(rig.ctx(), {rig.files / "docs"});
  ASSERT_EQ(rig.rows().size(), 3u);
  rig.events.take();

  c.change(rig);
  index_folders(rig.ctx(), {rig.files / "docs"});

  std::optional<Timing> timing;
  std::vector<Event> events = without_timing(rig.events.take(), &timing);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1], progress_event(0, c.total));
  ASSERT_TRUE(timing.has_value()) << "a run with a change sends its timing";
  EXPECT_EQ(timing->files, c.total);

  std::vector<std::string> rows;
  for (const auto& [k, v] : rig.rows()) rows.push_back(k.substr(rig.files.path().size() + 1));
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, c.rows_after);
  for (const std::string& w : c.words_found) EXPECT_EQ(rig.hits(w), 1u) << w;
  for (const std::string& w : c.words_gone) EXPECT_EQ(rig.hits(w), 0u) << w;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderChanges,
    ::testing::Values(
        ChangeCase{"OnlyADeletedFile", [](Rig& r) { fs::remove(r.files / "docs/a.txt"); }, 0,
                   {"docs/b.txt", "docs/sub/c.csv"}, {"beta"}, {"alfa"}},
        ChangeCase{"ARename",
                   [](Rig& r) {
                     fs::rename(r.files / "docs/a.txt", r.files / "docs/z.txt");
                   },
                   1, {"docs/b.txt", "docs/sub/c.csv", "docs/z.txt"}, {"alfa"}, {}},
        ChangeCase{"AChangedFile",
                   [](Rig& r) { write_text(r.files, "docs/b.txt", "beta cambiado", kTime + 60); }, 1,
                   {"docs/a.txt", "docs/b.txt", "docs/sub/c.csv"}, {"cambiado", "alfa"}, {}},
        ChangeCase{"ANewExclusion",
                   [](Rig& r) { r.configure({r.files / "docs"}, {}, {"/SUB/"}); }, 0,
                   {"docs/a.txt", "docs/b.txt"}, {"alfa"}, {"gamma"}},
        ChangeCase{"AKindLeavesTheList",
                   [](Rig& r) { r.configure({r.files / "docs"}, {"txt"}); }, 0, {"docs/a.txt", "docs/b.txt"},
                   {"beta"}, {"gamma"}},
        ChangeCase{"TheRootIsGone", [](Rig& r) { fs::rename(r.files / "docs", r.files / "elsewhere"); }, 0, {}, {},
                   {"alfa", "beta", "gamma"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FolderJob, AFolderWhoseNameBeginsWithTheRootsNameIsNotTakenForRemoved) {
  Rig rig;
  write_text(rig.files, "A/uno.txt", "uno");
  write_text(rig.files, "AB/dos.txt", "dos");
  rig.configure({rig.files / "A", rig.files / "AB"});
  index_folders(rig.ctx(), {rig.files / "A", rig.files / "AB"});
  ASSERT_EQ(rig.rows().size(), 2u);

  // A job over A alone leaves AB's document and row alone.
  fs::remove(rig.files / "AB/dos.txt");
  index_folders(rig.ctx(), {rig.files / "A"});
  EXPECT_EQ(rig.rows().size(), 2u);
  EXPECT_EQ(rig.hits("dos"), 1u);
  // Both roots: AB's key is tested against both and, scanned by neither, removed.
  index_folders(rig.ctx(), {rig.files / "A", rig.files / "AB"});
  EXPECT_EQ(rig.rows().size(), 1u);
  EXPECT_EQ(rig.hits("dos"), 0u);
}

TEST(FolderJob, MailRowsAreNeverTakenForRemovedFiles) {
  Rig rig;
  write_text(rig.files, "docs/a.txt", "alfa");
  rig.configure({rig.files / "docs"});
  index_folders(rig.ctx(), {rig.files / "docs"});
  std::vector<state::MtimeRow> mail = {{"pst:" + (rig.files / "docs") + "/m.pst#33", "1"},
                                       {"outlook:0000ABCD", "1"}};
  auto committed = rig.engine->index().index_documents(std::vector<state::DocumentFields>{});
  ASSERT_TRUE(committed.ok());
  ASSERT_TRUE(rig.engine->put_mtimes(*committed, mail).ok());

  fs::remove(rig.files / "docs/a.txt");
  index_folders(rig.ctx(), {rig.files / "docs"});
  const state::MtimesMap rows = rig.rows();
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows.contains("outlook:0000ABCD"));
}

// A store whose signatures cannot be read (a disk that fails the read, a store that cannot be
// opened again) ends the job: taking every file for changed would extract the whole folder on
// every run, with no signature ever stored.
TEST(FolderJob, SignaturesThatCannotBeReadEndTheJobBeforeAnyExtraction) {
  Rig rig;
  const std::string docs = rig.files / "docs";
  write_texts(rig.files, "docs", 3);
  auto file = std::make_shared<halv::MemoryFile>();
  halv::DatabaseOptions options;
  options.read_cache_bytes = 1 << 22;
  options.write_buffer_bytes = 1 << 22;
  auto open_over = [&](halv::FaultInjectingBackend::Plan plan,
                       std::shared_ptr<halv::FaultInjectingBackend::Counters> counters) {
    auto inner = halv::InMemoryBackend::open(file);
    auto db = halv::Database::open_backend(
        std::make_unique<halv::FaultInjectingBackend>(std::move(inner).value(), plan, counters), options);
    if (!db.ok()) return state::AppResult<state::StateStore>(mc::err(state::AppError::other(db.error().to_string())));
    return state::StateStore::from_database(std::move(db).value());
  };
  // The settings name the folder, and rows fill pages the open does not read.
  std::uint64_t reads_at_open = 0;
  {
    auto counters = std::make_shared<halv::FaultInjectingBackend::Counters>();
    auto store = open_over({}, counters);
    ASSERT_TRUE(store.ok());
    state::Config c = state::default_config();
    c.indexing.paths = {docs};
    ASSERT_TRUE(store->save_config(c).ok());
    std::vector<state::MtimeRow> rows;
    for (int i = 0; i < 2000; ++i) rows.emplace_back(docs + "/old" + std::to_string(i) + ".txt", "1:1");
    ASSERT_TRUE(store->put_mtimes(rows).ok());
  }
  {
    auto counters = std::make_shared<halv::FaultInjectingBackend::Counters>();
    ASSERT_TRUE(open_over({}, counters).ok());
    reads_at_open = counters->reads.load();
  }
  rig.close_engine();
  rig.open_store = [&] {
    halv::FaultInjectingBackend::Plan plan;
    plan.fail_read = reads_at_open + 1;
    plan.fail_everything_after = true;
    return open_over(plan, std::make_shared<halv::FaultInjectingBackend::Counters>());
  };
  rig.open_engine();
  const std::uint64_t locks = rig.writer_locks();

  index_folders(rig.ctx(), {docs});
  EXPECT_THAT(rig.events.take(),
              ElementsAreArray({state_event(true, false), state_event(false, false), docs_event(0)}));
  EXPECT_EQ(rig.writer_locks(), locks);
  EXPECT_EQ(rig.hits("texto"), 0u);
}

TEST(FolderJob, ACancelAskedBeforeTheJobStartedIsForgotten) {
  Rig rig;
  rig.configure({rig.files / "docs"});
  write_texts(rig.files, "docs", 2);
  rig.cancel->store(true);
  index_folders(rig.ctx(), {rig.files / "docs"});
  EXPECT_FALSE(rig.cancel->load());
  EXPECT_EQ(rig.rows().size(), 2u);
}

// A paused announcement may still be on its way to the page when the user resumes; the job says it
// runs again once it leaves the wait, so the page ends on what is true.
TEST(FolderJob, WhilePausedItSendsThePausedStateAtEveryPollAndThatItRunsWhenThePauseEnds) {
  Rig rig;
  rig.configure({rig.files / "docs"});
  write_texts(rig.files, "docs", 300);
  int polls = 0;
  rig.sleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(150));
    if (++polls == 3) rig.paused->store(false);
  };
  rig.paused->store(true);
  index_folders(rig.ctx(), {rig.files / "docs"});
  EXPECT_THAT(without_timing(rig.events.take()),
              ElementsAreArray({state_event(true, false), progress_event(0, 300), state_event(true, true),
                                state_event(true, true), state_event(true, true), state_event(true, false),
                                progress_event(256, 300), progress_event(300, 300), state_event(false, false),
                                docs_event(300)}));
}

TEST(FolderJob, CancelDuringAPauseRunsNoFurtherBatchRemovesWhatWentAndStillEndsWithIdleAndTiming) {
  Rig rig;
  rig.configure({rig.files / "docs"});
  write_texts(rig.files, "docs", 2);
  index_folders(rig.ctx(), {rig.files / "docs"});
  ASSERT_EQ(rig.rows().size(), 2u);
  rig.events.take();

  // The file goes away for a while (moved out, as a synced folder or a mount may briefly do).
  const std::string gone = rig.files / "docs/f0000.txt";
  fs::rename(gone, rig.files / "away.txt");
  write_texts(rig.files, "docs", 300, 100);
  int polls = 0;
  rig.sleep = [&](std::chrono::milliseconds) {
    if (++polls == 2) {
      rig.cancel->store(true);
      rig.paused->store(false);
    }
  };
  rig.paused->store(true);
  index_folders(rig.ctx(), {rig.files / "docs"});

  std::optional<Timing> timing;
  EXPECT_THAT(without_timing(rig.events.take(), &timing),
              ElementsAreArray({state_event(true, false), progress_event(0, 300), state_event(true, true),
                                state_event(true, true), state_event(false, false), docs_event(1)}));
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(timing->files, 300u);
  // The removed file's document went with the final commit, and its row with it.
  EXPECT_EQ(rig.hits("palabra0fin"), 0u);
  EXPECT_EQ(rig.rows().size(), 1u);
  EXPECT_FALSE(rig.rows().contains(gone));
  EXPECT_EQ(rig.hits("palabra100fin"), 0u);

  // The file comes back unchanged: the next run indexes it again, with the files the cancel left.
  fs::rename(rig.files / "away.txt", gone);
  index_folders(rig.ctx(), {rig.files / "docs"});
  EXPECT_EQ(rig.rows().size(), 302u);
  EXPECT_EQ(rig.hits("palabra0fin"), 1u);
  EXPECT_EQ(rig.hits("palabra100fin"), 1u);
}

// A row whose document is gone (a removal stopped between its commit and its rows, a row write
// that failed after the commit) does not keep its file out of the index: a full pass takes the file
// for changed. Files whose rows and documents agree are left alone.
TEST(FolderJob, AFileWhoseRowOutlivedItsDocumentIsIndexedAgainByTheNextPass) {
  Rig rig;
  rig.configure({rig.files / "docs"});
  write_texts(rig.files, "docs", 3);
  index_folders(rig.ctx(), {rig.files / "docs"});
  const std::string orphan = rig.files / "docs/f0001.txt";
  ASSERT_TRUE(rig.engine->index().delete_document(orphan).ok());
  ASSERT_TRUE(rig.rows().contains(orphan));
  ASSERT_EQ(rig.hits("palabra1fin"), 0u);
  rig.events.take();

  index_folders(rig.ctx(), {rig.files / "docs"});
  EXPECT_EQ(without_timing(rig.events.take())[1], progress_event(0, 1));
  EXPECT_EQ(rig.hits("palabra1fin"), 1u);
  EXPECT_EQ(rig.hits("comun"), 3u);
}

// A document whose row is missing (a stop between the commit that added it and the write of its
// row leaves the index so) goes with its file: the next pass that finds the file gone deletes the
// document, with no row to tell it of the key. Both with some rows left and with none at all (a stop
// of the very first pass).
struct LostRows {
  const char* name;
  std::vector<int> files;  // the files whose rows are lost
};

class FolderJobLostRows : public ::testing::TestWithParam<LostRows> {};

TEST_P(FolderJobLostRows, ADocumentWithoutARowGoesWhenItsFileGoes) {
  Rig rig;
  rig.configure({rig.files / "docs"});
  const std::vector<std::string> paths = write_texts(rig.files, "docs", 3);
  index_folders(rig.ctx(), {rig.files / "docs"});
  std::vector<std::string> lost;
  for (int i : GetParam().files) lost.push_back(paths[static_cast<std::size_t>(i)]);
  ASSERT_TRUE(rig.engine->forget_mtimes(lost).ok());
  ASSERT_EQ(rig.hits("comun"), 3u);

  fs::rename(paths[1], rig.files / "away.txt");
  index_folders(rig.ctx(), {rig.files / "docs"});
  EXPECT_EQ(rig.hits("palabra1fin"), 0u) << "the document of the file that went is gone";
  EXPECT_EQ(rig.hits("comun"), 2u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : rig.rows()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre(paths[0], paths[2]));

  // Back unchanged, it is found again.
  fs::rename(rig.files / "away.txt", paths[1]);
  index_folders(rig.ctx(), {rig.files / "docs"});
  EXPECT_EQ(rig.hits("palabra1fin"), 1u);
  EXPECT_EQ(rig.rows().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Stops, FolderJobLostRows,
                         ::testing::Values(LostRows{"TheRowOfTheFileThatGoes", {1}},
                                           LostRows{"EveryRow", {0, 1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The disk fails while the job commits: no signature of a file whose document was not committed
// is stored, the row of a removed file goes with the commit that deleted its document and not
// before, the job ends, and the next run (disk back) does it all, the removed file back included.
struct DiskFailure {
  const char* name;
  std::uint64_t fail_after_progress;  // the disk fails right after this progress event
  std::size_t rows_kept;              // new signatures that the failed run stored
  bool removal_committed;             // whether a commit that deleted the removed file's document ran
};

class FolderJobDiskFailure : public ::testing::TestWithParam<DiskFailure> {};

TEST_P(FolderJobDiskFailure, NoSignatureOfAnUncommittedFileIsStored) {
  const DiskFailure& c = GetParam();
  Rig rig;
  rig.configure({rig.files / "docs"});
  write_text(rig.files, "docs/gone.txt", "desaparecido");
  index_folders(rig.ctx(), {rig.files / "docs"});
  ASSERT_EQ(rig.rows().size(), 1u);
  rig.events.take();

  const std::string gone = rig.files / "docs/gone.txt";
  fs::rename(gone, rig.files / "away.txt");
  write_texts(rig.files, "docs", 1300);
  rig.events.on_event = [&](const Event& e) {
    if (e == progress_event(c.fail_after_progress, 1300)) rig.disk_fails->store(true);
  };
  index_folders(rig.ctx(), {rig.files / "docs"});
  rig.events.on_event = nullptr;

  std::vector<Event> events = rig.events.take();
  ASSERT_GE(events.size(), 3u);
  if (events.back().name == kFolderStateEvent) {
    // A commit the disk refused for want of space (rather than one whose sync failed) tells the
    // folder so, after the timing.
    const std::string docs = rig.files / "docs";
    EXPECT_EQ(events.back().payload, R"({"path":")" + docs + R"(","complete":false,"unread":[{"path":")" + docs +
                                         R"(","why":"diskFull"}]})");
    events.pop_back();
  }
  EXPECT_EQ(events.back().name, "index:timing");
  EXPECT_EQ(events[events.size() - 3], state_event(false, false));
  for (const Event& e : events) {
    if (e.name == "index:progress") {
      auto v = json::parse(e.payload);
      EXPECT_LE(v->as_object().find("done")->as_number().as_u64().value(), c.fail_after_progress) << "no batch after the failed commit";
    }
  }
  // Every stored signature belongs to a document the index holds (files are processed in scan
  // order, so which ones made the first commit is the walk's choice).
  const state::MtimesMap rows = rig.rows();
  EXPECT_EQ(rows.contains(gone), !c.removal_committed) << "a removed row goes with its document's deletion";
  EXPECT_EQ(rig.hits("desaparecido"), c.removal_committed ? 0u : 1u);
  EXPECT_EQ(rows.size(), (c.removal_committed ? 0 : 1) + c.rows_kept);
  EXPECT_EQ(rig.hits("comun"), c.rows_kept);
  for (const auto& [key, value] : rows) {
    const std::string name = fs::path(key).filename().string();
    if (name == "gone.txt") continue;
    ASSERT_EQ(rig.hits("palabra" + std::to_string(std::stoi(name.substr(1, 4))) + "fin"), 1u) << key;
  }

  // The disk is back, and so is the removed file, unchanged: the next run completes everything.
  rig.disk_fails->store(false);
  fs::rename(rig.files / "away.txt", gone);
  index_folders(rig.ctx(), {rig.files / "docs"});
  EXPECT_EQ(rig.rows().size(), 1301u);
  EXPECT_EQ(rig.hits("comun"), 1300u);
  EXPECT_EQ(rig.hits("desaparecido"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Commits, FolderJobDiskFailure,
                         ::testing::Values(DiskFailure{"AtTheIntermediateCommit", 1024, 0, false},
                                           DiskFailure{"AtTheFinalCommit", 1300, 1024, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder removed or switched off while its job runs (its removal is queued behind the job) gets
// nothing written once the settings forget it: neither documents nor signatures; the other folder
// of the same run is indexed as usual.
struct Forgotten {
  const char* name;
  std::vector<std::string> paths, disabled;  // relative to the files, after the change
};

class FolderJobForgotten : public ::testing::TestWithParam<Forgotten> {};

TEST_P(FolderJobForgotten, AFolderForgottenAfterTheScanGetsNothingWritten) {
  Rig rig;
  const std::string docs = rig.files / "docs", otra = rig.files / "otra";
  write_text(rig.files, "docs/a.txt", "olvidada uno");
  write_text(rig.files, "docs/sub/b.txt", "olvidada dos");
  write_text(rig.files, "otra/c.txt", "quedada");
  rig.configure({docs, otra});
  rig.events.on_event = [&](const Event& e) {
    if (e != progress_event(0, 3)) return;
    state::Config c = *rig.engine->load_config();
    c.indexing.paths.clear();
    for (const std::string& p : GetParam().paths) c.indexing.paths.push_back(rig.files / p);
    for (const std::string& p : GetParam().disabled) c.indexing.disabled_paths.push_back(rig.files / p);
    ASSERT_TRUE(rig.engine->save_config(c).ok());
  };
  index_folders(rig.ctx(), {docs, otra});
  EXPECT_EQ(rig.hits("olvidada"), 0u);
  EXPECT_EQ(rig.hits("quedada"), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : rig.rows()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre(otra + "/c.txt"));
}

INSTANTIATE_TEST_SUITE_P(Changes, FolderJobForgotten,
                         ::testing::Values(Forgotten{"Removed", {"otra"}, {}},
                                           Forgotten{"SwitchedOff", {"docs", "otra"}, {"docs"}},
                                           // A listed folder inside it does not hold its files.
                                           Forgotten{"RemovedWithAListedSubfolderOff", {"otra", "docs/sub"},
                                                     {"docs/sub"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The job scans every file first and extracts them in batches later: a folder below the root that
// is replaced by a link in between (here: as the first progress event goes out) must not bring in
// what the link names, on either route of the link rule.
class FolderJobSwap : public ::testing::TestWithParam<morvane::common::testing::LinkRoute> {};

TEST_P(FolderJobSwap, AFolderReplacedByALinkBetweenTheScanAndTheExtractionBringsNothingFromOutside) {
  morvane::common::testing::ScopedLinkRoute route(GetParam());
  Rig rig;
  const std::string docs = rig.files / "docs";
  write_text(rig.files, "docs/propio.txt", "propio dentro");
  write_text(rig.files, "docs/sub/notas.txt", "notas dentro");
  write_text(rig.files, "fuera/notas.txt", "secreto fuera", kTime + 7);
  rig.configure({docs});
  rig.events.on_event = [&](const Event& e) {
    if (e != progress_event(0, 2)) return;
    fs::rename(rig.files / "docs/sub", rig.files / "docs/.vieja");
    fs::create_directory_symlink(rig.files / "fuera", rig.files / "docs/sub");
  };
  index_folders(rig.ctx(), {docs});
  EXPECT_EQ(rig.hits("secreto"), 0u);
  EXPECT_EQ(rig.hits("propio"), 1u);

  // The next pass finds the file where it went and nothing through the link.
  rig.events.on_event = nullptr;
  index_folders(rig.ctx(), {docs});
  EXPECT_EQ(rig.hits("secreto"), 0u);
  EXPECT_EQ(rig.hits("notas"), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : rig.rows()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre(docs + "/.vieja/notas.txt", docs + "/propio.txt"));
}

INSTANTIATE_TEST_SUITE_P(Routes, FolderJobSwap,
                         ::testing::Values(morvane::common::testing::LinkRoute::Openat2,
                                           morvane::common::testing::LinkRoute::PartWalk),
                         [](const auto& info) { return morvane::common::testing::link_route_name(info.param); });

// A linked folder inside an indexed one, both listed (the link rule lets them overlap): the outer
// folder's walk does not follow the link, so not finding the linked folder's files there is no sign
// that they went. A pass over the outer folder alone (a folder added or switched on, a rescan after
// lost changes) leaves them found; a file that went from the linked folder goes with a pass over it.
class FolderJobLinkedInside : public ::testing::TestWithParam<morvane::common::testing::LinkRoute> {};

TEST_P(FolderJobLinkedInside, APassOverTheOuterFolderLeavesTheLinkedFoldersDocuments) {
  morvane::common::testing::ScopedLinkRoute route(GetParam());
  Rig rig;
  write_text(rig.files, "docs/uno.txt", "uno");
  write_text(rig.files, "fuera/dos.txt", "dos");
  write_text(rig.files, "fuera/tres.txt", "tres");
  fs::create_directory_symlink(rig.files / "fuera", rig.files / "docs/enlace");
  const std::string outer = rig.files / "docs", linked = rig.files / "docs/enlace";
  rig.configure({outer, linked});
  index_folders(rig.ctx(), {outer, linked});
  ASSERT_EQ(rig.hits("dos"), 1u);
  ASSERT_EQ(rig.rows().size(), 3u);

  fs::remove(rig.files / "docs/uno.txt");
  index_folders(rig.ctx(), {outer});
  EXPECT_EQ(rig.hits("uno"), 0u) << "what went from the outer folder goes";
  EXPECT_EQ(rig.hits("dos"), 1u);
  EXPECT_EQ(rig.hits("tres"), 1u);
  EXPECT_EQ(rig.rows().size(), 2u);

  fs::remove(rig.files / "fuera/tres.txt");
  index_folders(rig.ctx(), {outer});
  EXPECT_EQ(rig.hits("tres"), 1u) << "left to the linked folder's own pass";
  index_folders(rig.ctx(), {linked});
  EXPECT_EQ(rig.hits("tres"), 0u);
  EXPECT_EQ(rig.hits("dos"), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : rig.rows()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre(linked + "/dos.txt"));
}

// A folder listed inside a listed shared folder, which whoever writes there swaps for a link to a
// folder of the user's that no listed place holds: neither the folder's next pass nor the job of a
// change seen in it indexes anything of the link's target, and what the folder held stays (it
// could not be read, it is not gone).
TEST(FolderJob, AListedFolderSwappedForALinkIndexesNothingOfItsTarget) {
  Rig rig;
  const std::string shared = rig.files / "compartida", team = rig.files / "compartida/equipo";
  write_text(rig.files, "compartida/equipo/acta.txt", "acta del equipo");
  yelto::testing::TempDir mine;
  write_text(mine, "privado/secreto.txt", "clave privada");
  rig.configure({shared, team});
  index_folders(rig.ctx(), {team});
  ASSERT_EQ(rig.hits("acta"), 1u);

  fs::rename(team, rig.files / "apartada");
  fs::create_directory_symlink(mine / "privado", team);
  index_folders(rig.ctx(), {team});
  EXPECT_EQ(rig.hits("secreto"), 0u) << "the folder's pass";
  run_job(rig.ctx(), {}, app::Job{app::Job::UpsertFile{team + "/secreto.txt"}});
  EXPECT_EQ(rig.hits("secreto"), 0u) << "the job of a change";
  EXPECT_EQ(rig.hits("acta"), 1u);
}

// A listed folder on a share that had stopped answering before its job started: its look-up is
// given up after the limit and the job goes on without it, what it held staying (a folder that
// could not be read is not gone). While the look-up stays stuck, neither the folder's next pass nor
// the job of a change seen in it starts a second one; once it comes back, the next pass walks the
// folder.
TEST(FolderJob, AFolderOnAShareThatStoppedAnsweringDoesNotHoldTheWorker) {
  Rig rig;
  const std::string share = rig.files / "recurso";
  write_text(rig.files, "recurso/antes.txt", "informe anterior");
  const auto seam = HangingCalls::make(2);  // the first pass's look-up answers, the second hangs
  rig.stall_bound = HangingCalls::bound(seam, std::chrono::seconds(2));
  rig.configure({share});
  index_folders(rig.ctx(), {share});
  ASSERT_EQ(rig.hits("informe"), 1u);

  fs::remove(share + "/antes.txt");
  write_text(rig.files, "recurso/despues.txt", "memoria posterior");
  const std::pair<const char*, std::function<void()>> jobs[] = {
      {"the pass that met the hung look-up", [&] { index_folders(rig.ctx(), {share}); }},
      {"the next pass", [&] { index_folders(rig.ctx(), {share}); }},
      {"the job of a change", [&] { run_job(rig.ctx(), {}, app::Job{app::Job::UpsertFile{share + "/despues.txt"}}); }},
  };
  for (const auto& [which, job] : jobs) {
    ASSERT_TRUE(ends_while_hung(*seam, job)) << which << " waited for the hung look-up";
    EXPECT_EQ(rig.hits("informe"), 1u) << which;
    EXPECT_EQ(rig.hits("memoria"), 0u) << which;
    EXPECT_EQ(seam->started(), 2) << which << ": a second look-up was started on the stuck folder";
  }

  seam->release();
  index_folders(rig.ctx(), {share});
  EXPECT_EQ(rig.hits("informe"), 0u);
  EXPECT_EQ(rig.hits("memoria"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Routes, FolderJobLinkedInside,
                         ::testing::Values(morvane::common::testing::LinkRoute::Openat2,
                                           morvane::common::testing::LinkRoute::PartWalk),
                         [](const auto& info) { return morvane::common::testing::link_route_name(info.param); });

}  // namespace
}  // namespace yelto::jobs::testing
