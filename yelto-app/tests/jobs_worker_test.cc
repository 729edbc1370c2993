// The worker: its loop and order, the inline single-file and PST jobs, Reindex and Rebuild, and the
// background machinery it gives the shell.
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane-common/fatal.h"
#include "morvane-common/testing/link_rule_support.h"
#include "morvane-common/thread.h"
#include "yelto-app/src/main/jobs/folder_job.h"
#include "yelto-app/src/main/jobs/watch.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/tests/jobs_fixture.h"

namespace yelto::jobs::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::int64_t kTime = 1'700'000'000;

std::string write_text(const yelto::testing::TempDir& dir, const std::string& rel, const std::string& text,
                       std::int64_t secs = kTime) {
  std::string p = dir.write(rel, text);
  set_mtime(p, secs);
  return p;
}

// An event with the job's name added: `name_json` is the members to add ("\"pst\":\"/m/a.pst\"").
Event named(Event e, const std::string& name_json) {
  e.payload.insert(e.payload.size() - 1, "," + name_json);
  return e;
}

std::vector<Event> states_and_progress(std::vector<Event> events) {
  std::erase_if(events, [](const Event& e) { return e.name != "index:state" && e.name != "index:progress"; });
  return events;
}

// Indexes documents under these keys through the engine and stores their rows with the commit.
void index_keys(Rig& rig, const std::vector<std::pair<std::string, std::string>>& key_words) {
  std::vector<extract::IndexDocument> docs;
  std::vector<state::MtimeRow> rows;
  for (const auto& [key, word] : key_words) {
    extract::IndexDocument d;
    d.id = key;
    d.title = word;
    d.body = word;
    docs.push_back(d);
    rows.emplace_back(key, "1");
  }
  auto committed = rig.engine->index().index_documents(docs);
  ASSERT_TRUE(committed.ok());
  ASSERT_TRUE(rig.engine->put_mtimes(*committed, rows).ok());
}

TEST(UpsertFileJob, TheFirstOfTwoUpsertsIndexesTheSecondOnlySendsDocsChanged) {
  Rig rig;
  rig.configure({rig.files / "docs"});
  const std::string p = write_text(rig.files, "docs/informe.txt", "presupuesto anual");
  run_job(rig.ctx(), {}, app::Job{app::Job::UpsertFile{p}});
  EXPECT_THAT(rig.events.take(), ElementsAre(docs_event(1)));
  EXPECT_EQ(rig.rows().at(p), std::to_string(kTime * 1000) + ":" + std::to_string(fs::file_size(p)));
  EXPECT_EQ(rig.hits("presupuesto"), 1u);

  const std::uint64_t locks = rig.writer_locks();
  run_job(rig.ctx(), {}, app::Job{app::Job::UpsertFile{p}});
  EXPECT_THAT(rig.events.take(), ElementsAre(docs_event(1)));
  EXPECT_EQ(rig.writer_locks(), locks) << "an unchanged signature opens no writer";

  // A changed file replaces its document.
  write_text(rig.files, "docs/informe.txt", "balance trimestral", kTime + 5);
  run_job(rig.ctx(), {}, app::Job{app::Job::UpsertFile{p}});
  EXPECT_EQ(rig.hits("presupuesto"), 0u);
  EXPECT_EQ(rig.hits("balance"), 1u);
  EXPECT_EQ(rig.rows().size(), 1u);
}

// Every saved or deleted file is a commit of its own, and every saved file adds one small segment.
// The engine merges a level once it holds eight segments; a single-file job that let its writer go
// right after the commit threw those merges away, and the segments piled up, one per save.
TEST(UpsertFileJob, SavesAndRemovalsOneAfterAnotherLeaveTheIndexMerged) {
  Rig rig;
  rig.configure({rig.files / "docs"});
  auto path = [&](int i) { return rig.files / ("docs/nota" + std::to_string(i) + ".txt"); };
  for (int i = 0; i < 40; ++i) {
    write_text(rig.files, "docs/nota" + std::to_string(i) + ".txt", "apunte" + std::to_string(i) + "fin", kTime + i);
    run_job(rig.ctx(), {}, app::Job{app::Job::UpsertFile{path(i)}});
    if (i % 4 == 3) {
      fs::remove(path(i - 1));
      run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFile{path(i - 1)}});
    }
  }
  EXPECT_EQ(rig.hits("apunte39fin"), 1u);
  EXPECT_EQ(rig.hits("apunte38fin"), 0u);
  EXPECT_EQ(rig.rows().size(), 30u);
  auto metas = rig.engine->index().index().load_metas();
  ASSERT_TRUE(metas.ok());
  EXPECT_LT(metas->segments.size(), 8u);
}

TEST(UpsertFileJob, FilesOutsideTheKindsOrExcludedOrGoneChangeNothing) {
  Rig rig;
  rig.configure({rig.files.path()}, {"txt"}, {"privado"});
  const std::vector<std::string> paths = {write_text(rig.files, "a.csv", "uno;dos"),
                                          write_text(rig.files, "privado/b.txt", "secreto"),
                                          rig.files / "nunca.txt"};
  for (const std::string& p : paths) {
    run_job(rig.ctx(), {}, app::Job{app::Job::UpsertFile{p}});
    EXPECT_THAT(rig.events.take(), ElementsAre(docs_event(0))) << p;
  }
  EXPECT_TRUE(rig.rows().empty());
  EXPECT_EQ(rig.writer_locks(), 0u);
}

// A documentation build writes many pages at once, each reported twice (made, then written and
// closed). The upserts queued one behind another are one job: each file indexed once, all in one
// commit (not one commit per page, which took minutes for a thousand), and the page hears of them
// once; the kind list and the exclusions still decide which are indexed.
TEST(UpsertFileJob, ABurstOfUpsertsIsOneJobWithOneCommit) {
  Rig rig;
  rig.configure({rig.files / "docs"}, {"html"}, {"privado"});
  std::vector<std::string> pages;
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    pages.push_back(write_text(rig.files, "docs/api/pagina" + n + ".html", "<p>comun pagina" + n + "fin</p>"));
  }
  const std::vector<std::string> left_out = {write_text(rig.files, "docs/privado/x.html", "secreto"),
                                             write_text(rig.files, "docs/notas.md", "marcado"),
                                             rig.files / "docs/nunca.html"};
  const std::uint64_t locks = rig.writer_locks();
  auto [tx, rx] = mc::channel<app::Job>();
  for (int reported = 0; reported < 2; ++reported) {
    for (const std::string& p : pages) ASSERT_TRUE(tx.send(app::Job{app::Job::UpsertFile{p}}).ok());
  }
  for (const std::string& p : left_out) ASSERT_TRUE(tx.send(app::Job{app::Job::UpsertFile{p}}).ok());
  { auto gone = std::move(tx); }
  run_worker(rig.app, std::move(rx), rig.paused, rig.cancel, {});
  EXPECT_EQ(rig.writer_locks(), locks + 1);
  EXPECT_THAT(rig.events.take(), ElementsAre(docs_event(200)));
  EXPECT_EQ(rig.hits("comun"), 200u);
  EXPECT_EQ(rig.hits("pagina199fin"), 1u);
  EXPECT_EQ(rig.rows().size(), 200u);
  EXPECT_EQ(rig.hits("secreto") + rig.hits("marcado"), 0u);
}

// The files of a burst are indexed and committed as the folder job does, without the engine lock:
// the window's thread (the count of documents, a search, the settings) does not wait while a group
// of up to 256 files is written to the index, only while it is opened and made searchable. The
// first file written is the commit's (merges, which write beside the later short holds, come after
// a commit).
TEST(UpsertFileJob, ABurstIsWrittenToTheIndexWithoutTheEngineLock) {
  Rig rig;
  rig.configure({rig.files / "docs"});
  auto [tx, rx] = mc::channel<app::Job>();
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    const std::string p = write_text(rig.files, "docs/n" + n + ".txt", "comun n" + n);
    ASSERT_TRUE(tx.send(app::Job{app::Job::UpsertFile{p}}).ok());
  }
  { auto gone = std::move(tx); }
  std::mutex mu;
  std::optional<bool> free_at_first_write;
  *rig.on_index_write = [&] {
    std::lock_guard<std::mutex> l(mu);
    if (!free_at_first_write) free_at_first_write = rig.app->state().engine.try_lock().has_value();
  };
  run_worker(rig.app, std::move(rx), rig.paused, rig.cancel, {});
  *rig.on_index_write = {};
  EXPECT_EQ(free_at_first_write, std::optional<bool>(true));
  EXPECT_EQ(rig.hits("comun"), 50u);
}

// While a group is written without the engine lock, the window may forget a folder of it (as the
// command does: its removal queued and the settings changed in one hold) and the disk may fail. The
// forgotten folder keeps neither documents nor rows once its removal, queued behind, has run; the
// other folder's files are found. A commit that fails stores no row, so the files are indexed at
// their next change, and the writer it held is let go for that next job.
TEST(UpsertFileJob, WhatHappensWhileAGroupIsWrittenLeavesTheIndexAsTheSettingsSay) {
  Rig rig;
  const std::string docs = rig.files / "docs";
  const std::string otra = rig.files / "otra";
  rig.configure({docs, otra});
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) paths.push_back(write_text(rig.files, "docs/n" + std::to_string(i) + ".txt", "comun"));
  paths.push_back(write_text(rig.files, "otra/o.txt", "distinto"));
  const auto run_upserts = [&](std::function<void(mc::Sender<app::Job>&)> at_first_write) {
    auto [tx, rx] = mc::channel<app::Job>();
    for (const std::string& p : paths) ASSERT_TRUE(tx.send(app::Job{app::Job::UpsertFile{p}}).ok());
    std::mutex mu;
    std::optional<mc::Sender<app::Job>> window(std::move(tx));
    *rig.on_index_write = [&] {
      std::lock_guard<std::mutex> l(mu);
      if (!window) return;
      at_first_write(*window);
      window.reset();
    };
    run_worker(rig.app, std::move(rx), rig.paused, rig.cancel, {});
    *rig.on_index_write = {};
  };

  run_upserts([&](mc::Sender<app::Job>&) { rig.disk_fails->store(true); });
  rig.disk_fails->store(false);
  EXPECT_EQ(rig.hits("comun") + rig.hits("distinto"), 0u);
  EXPECT_TRUE(rig.rows().empty());

  bool forgotten = false;
  run_upserts([&](mc::Sender<app::Job>& jobs) {
    auto engine = rig.app->state().engine.try_lock();
    if (!engine) return;
    ASSERT_TRUE(jobs.send(app::Job{app::Job::RemoveFolder{docs}}).ok());
    state::Config c = (*engine)->load_config().value();
    c.indexing.paths = {otra};
    ASSERT_TRUE((*engine)->save_config(c).ok());
    forgotten = true;
  });
  ASSERT_TRUE(forgotten) << "the engine lock was held while the group was written";
  EXPECT_EQ(rig.hits("comun"), 0u);
  EXPECT_EQ(rig.hits("distinto"), 1u);
  EXPECT_THAT(rig.rows(), ElementsAre(::testing::Key(paths.back())));
}

// Upserts are gathered only while they follow one another: a job between two of them runs between
// them, seeing the first indexed and the second not yet.
TEST(UpsertFileJob, AJobBetweenTwoUpsertsRunsBetweenThem) {
  Rig rig;
  rig.configure({rig.files / "docs"});
  const std::string a = write_text(rig.files, "docs/a.txt", "alfa");
  const std::string b = write_text(rig.files, "docs/b.txt", "bravo");
  std::vector<std::string> seen;
  JobBodies bodies;
  bodies.index_pst_file = [&](JobContext&, const std::string&) {
    for (const auto& [key, value] : rig.rows()) seen.push_back(key);
  };
  auto [tx, rx] = mc::channel<app::Job>();
  ASSERT_TRUE(tx.send(app::Job{app::Job::UpsertFile{a}}).ok());
  ASSERT_TRUE(tx.send(app::Job{app::Job::IndexPst{"/m/x.pst"}}).ok());
  ASSERT_TRUE(tx.send(app::Job{app::Job::UpsertFile{b}}).ok());
  { auto gone = std::move(tx); }
  run_worker(rig.app, std::move(rx), rig.paused, rig.cancel, bodies);
  EXPECT_THAT(seen, ElementsAre(a));
  EXPECT_EQ(rig.rows().size(), 2u);
}

TEST(RemoveFileJob, RemovesTheDocumentAndRowAndAnUnknownKeyIsNoError) {
  Rig rig;
  rig.configure({rig.files / "docs"});
  const std::string p = write_text(rig.files, "docs/a.txt", "alfa");
  run_job(rig.ctx(), {}, app::Job{app::Job::UpsertFile{p}});
  rig.events.take();

  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFile{rig.files / "docs/nada.txt"}});
  EXPECT_THAT(rig.events.take(), ElementsAre(docs_event(1)));
  // Only a file whose absence is seen goes.
  fs::remove(p);
  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFile{p}});
  EXPECT_THAT(rig.events.take(), ElementsAre(docs_event(0)));
  EXPECT_TRUE(rig.rows().empty());
  EXPECT_EQ(rig.hits("alfa"), 0u);
}

// A build clean or a branch switch deletes many files at once. Paths that never had a row (object
// files, temporary and lock files) open no writer at all; the few indexed files among a burst go in
// one commit; the page hears of the burst once.
TEST(RemoveFileJob, ABurstOfRemovalsIsOneJobWithOneCommitAndPathsWithoutRowsCommitNothing) {
  Rig rig;
  rig.configure({rig.files / "docs"});
  const std::string a = rig.files / "docs/a.txt", b = rig.files / "docs/b.txt";
  index_keys(rig, {{a, "alfa"}, {b, "bravo"}, {rig.files / "docs/c.txt", "charlie"}});
  rig.events.take();
  const std::uint64_t locks = rig.writer_locks();
  auto run_burst = [&](const std::vector<std::string>& paths) {
    auto [tx, rx] = mc::channel<app::Job>();
    for (const std::string& p : paths) ASSERT_TRUE(tx.send(app::Job{app::Job::RemoveFile{p}}).ok());
    { auto gone = std::move(tx); }
    run_worker(rig.app, std::move(rx), rig.paused, rig.cancel, {});
  };

  std::vector<std::string> untracked;
  for (int i = 0; i < 1000; ++i) untracked.push_back(rig.files / ("docs/build/obj" + std::to_string(i) + ".o"));
  run_burst(untracked);
  EXPECT_EQ(rig.writer_locks(), locks);
  EXPECT_THAT(rig.events.take(), ElementsAre(docs_event(3)));
  EXPECT_EQ(rig.rows().size(), 3u);

  std::vector<std::string> mixed(untracked.begin(), untracked.begin() + 500);
  mixed.push_back(a);
  mixed.insert(mixed.end(), untracked.begin() + 500, untracked.end());
  mixed.push_back(b);
  run_burst(mixed);
  EXPECT_EQ(rig.writer_locks(), locks + 1);
  EXPECT_THAT(rig.events.take(), ElementsAre(docs_event(1)));
  EXPECT_EQ(rig.rows().size(), 1u);
  EXPECT_EQ(rig.hits("alfa") + rig.hits("bravo"), 0u);
  EXPECT_EQ(rig.hits("charlie"), 1u);
}

// Removals are gathered only while they follow one another: a job between two of them runs between
// them, seeing the first done and the second not yet.
TEST(RemoveFileJob, AJobBetweenTwoRemovalsRunsBetweenThem) {
  Rig rig;
  const std::string a = rig.files / "docs/a.txt", b = rig.files / "docs/b.txt";
  index_keys(rig, {{a, "alfa"}, {b, "bravo"}});
  std::vector<std::string> seen;
  JobBodies bodies;
  bodies.index_pst_file = [&](JobContext&, const std::string&) {
    for (const auto& [key, value] : rig.rows()) seen.push_back(key);
  };
  auto [tx, rx] = mc::channel<app::Job>();
  ASSERT_TRUE(tx.send(app::Job{app::Job::RemoveFile{a}}).ok());
  ASSERT_TRUE(tx.send(app::Job{app::Job::IndexPst{"/m/x.pst"}}).ok());
  ASSERT_TRUE(tx.send(app::Job{app::Job::RemoveFile{b}}).ok());
  { auto gone = std::move(tx); }
  run_worker(rig.app, std::move(rx), rig.paused, rig.cancel, bodies);
  EXPECT_THAT(seen, ElementsAre(b));
  EXPECT_TRUE(rig.rows().empty());
}

// A document indexed without a row (the command that indexes paths by hand stores none) still goes
// with its file.
TEST(RemoveFileJob, ADocumentWithoutARowGoesWithItsFile) {
  Rig rig;
  const std::string a = rig.files / "docs/a.txt";
  extract::IndexDocument d;
  d.id = a;
  d.title = "alfa";
  d.body = "alfa";
  ASSERT_TRUE(rig.engine->index().index_documents(std::vector<extract::IndexDocument>{d}).ok());
  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFile{a}});
  EXPECT_EQ(rig.hits("alfa"), 0u);
}

TEST(RemovePstJob, RemovesTheFilesDocumentsAndRowsButNotThoseOfAPstWhosePathBeginsTheSame) {
  Rig rig;
  index_keys(rig, {{"pst:/m/a.pst#33", "correo"},
                   {"pst:/m/a.pst#33#att:0", "adjunto"},
                   {"pst:/m/a.pst2#5", "ajeno"},
                   {"pst:/m/a.pst#b.pst#9", "vecino"},
                   {"pst:/m/a.pst#b.pst#9#att:0", "anexo"},
                   {"pst:/M/A.PST#7", "mayusculas"}});
  auto committed = rig.engine->index().index_documents(std::vector<state::DocumentFields>{});
  ASSERT_TRUE(committed.ok());
  const std::vector<state::MtimeRow> file_rows = {{"pstfile::/m/a.pst", "1:2"}};
  ASSERT_TRUE(rig.engine->put_mtimes(*committed, file_rows).ok());

  run_job(rig.ctx(), {}, app::Job{app::Job::RemovePst{"/m/a.pst"}});
  EXPECT_THAT(rig.events.take(), ElementsAre(docs_event(4)));
  std::vector<std::string> keys;
  for (const auto& [k, v] : rig.rows()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  // "/m/a.pst#b.pst" is another file, though its keys begin with "pst:/m/a.pst#".
  EXPECT_THAT(keys, ElementsAre("pst:/M/A.PST#7", "pst:/m/a.pst#b.pst#9", "pst:/m/a.pst#b.pst#9#att:0",
                                "pst:/m/a.pst2#5"));
  EXPECT_EQ(rig.hits("correo"), 0u);
  EXPECT_EQ(rig.hits("adjunto"), 0u);
  EXPECT_EQ(rig.hits("ajeno"), 1u);
  EXPECT_EQ(rig.hits("vecino"), 1u);
  EXPECT_EQ(rig.hits("anexo"), 1u);
}

// A removed or switched-off folder's documents go on the worker, after every job queued before:
// those below the folder and the one added as the folder itself, never a sibling's.
TEST(RemoveFolderJob, RemovesTheFoldersOwnDocumentsAndRows) {
  Rig rig;
  index_keys(rig, {{"/d/docs/a.txt", "uno"}, {"/d/docs/sub/b.txt", "dos"}, {"/d/docs2/c.txt", "hermana"},
                   {"/d/docsx.txt", "parecida"}, {"/D/docs/e.txt", "mayusculas"}, {"/d/notas.txt", "propia"}});
  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFolder{"/d/notas.txt"}});  // a file added as a folder
  EXPECT_THAT(rig.events.take(), ElementsAre(docs_event(5)));
  EXPECT_EQ(rig.hits("propia"), 0u);
  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFolder{"/d/docs"}});
  EXPECT_THAT(rig.events.take(), ElementsAre(docs_event(3)));
  std::vector<std::string> keys;
  for (const auto& [k, v] : rig.rows()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_THAT(keys, ElementsAre("/D/docs/e.txt", "/d/docs2/c.txt", "/d/docsx.txt"));
  EXPECT_EQ(rig.hits("uno"), 0u);
  EXPECT_EQ(rig.hits("hermana"), 1u);
  // Nothing left to remove: no writer is opened, the page is told all the same.
  const std::uint64_t locks = rig.writer_locks();
  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFolder{"/d/docs"}});
  EXPECT_THAT(rig.events.take(), ElementsAre(docs_event(3)));
  EXPECT_EQ(rig.writer_locks(), locks);
}

TEST(RebuildJob, DeletesEveryDocumentAndRowThenIndexesTheEnabledFoldersAndThePsts) {
  Rig rig;
  write_text(rig.files, "on/a.txt", "activo");
  write_text(rig.files, "off/b.txt", "apagado");
  state::Config c = state::default_config();
  c.indexing.paths = {rig.files / "on", rig.files / "off"};
  c.indexing.disabled_paths = {rig.files / "off"};
  c.indexing.pst_paths = {"/m/uno.pst", "/m/dos.pst"};
  c.mail.outlook_cursor_ms = 1'700'000'000'000;
  ASSERT_TRUE(rig.engine->save_config(c).ok());
  index_keys(rig, {{"outlook:XYZ", "perspectiva"}, {rig.files / "off/b.txt", "apagado"}});

  std::vector<std::string> psts;
  JobBodies bodies;
  bodies.index_pst_file = [&](JobContext& ctx, const std::string& path) {
    EXPECT_EQ(&ctx, &rig.ctx());
    psts.push_back(path);
  };
  run_job(rig.ctx(), bodies, app::Job{app::Job::Rebuild{}});
  EXPECT_EQ(rig.hits("perspectiva"), 0u);
  EXPECT_EQ(rig.hits("apagado"), 0u);
  EXPECT_EQ(rig.hits("activo"), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rig.rows()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre(rig.files / "on/a.txt"));
  EXPECT_THAT(psts, ElementsAre("/m/uno.pst", "/m/dos.pst"));
  // The Outlook mail went too: the next synchronisation reads it all again.
  EXPECT_EQ(rig.engine->load_config()->mail.outlook_cursor_ms, 0);
}

// Stopped between its two steps (a kill, a failed save), a rebuild must not leave the mail gone
// with the old cursor kept: no incremental synchronisation would bring that mail back. So the
// cursor is reset before the index is emptied.
TEST(RebuildJob, ResetsTheOutlookCursorBeforeItEmptiesTheIndex) {
  Rig rig;
  state::Config c = state::default_config();
  c.mail.outlook_cursor_ms = 1'700'000'000'000;
  ASSERT_TRUE(rig.engine->save_config(c).ok());
  index_keys(rig, {{"outlook:XYZ", "perspectiva"}});

  // The first writer the rebuild opens is the one that empties the index.
  std::vector<std::int64_t> cursor_at_writer;
  *rig.on_writer_lock = [&] { cursor_at_writer.push_back(rig.engine->load_config()->mail.outlook_cursor_ms); };
  run_job(rig.ctx(), {}, app::Job{app::Job::Rebuild{}});
  *rig.on_writer_lock = nullptr;
  ASSERT_FALSE(cursor_at_writer.empty());
  EXPECT_EQ(cursor_at_writer.front(), 0);
  EXPECT_EQ(rig.hits("perspectiva"), 0u);
}

TEST(ReindexJob, ACancelDuringTheFolderPassDoesNotStopThePstJobs) {
  Rig rig;
  for (int i = 0; i < 300; ++i) write_text(rig.files, "docs/f" + std::to_string(i) + ".txt", "x");
  rig.configure({rig.files / "docs"}, {}, {}, {"/m/uno.pst", "/m/dos.pst"});
  const Event first_batch = named(progress_event(256, 300), "\"folders\":[\"" + (rig.files / "docs") + "\"]");
  rig.events.on_event = [&](const Event& e) {
    if (e == first_batch) rig.cancel->store(true);
  };
  std::vector<std::pair<std::string, bool>> psts;
  JobBodies bodies;
  bodies.index_pst_file = [&](JobContext& ctx, const std::string& path) {
    psts.emplace_back(path, ctx.cancel_requested());
    ctx.clear_cancel();
  };
  run_job(rig.ctx(), bodies, app::Job{app::Job::Reindex{}});
  EXPECT_EQ(rig.rows().size(), 256u) << "the folder pass stopped after its first batch";
  // The first PST job still finds the folder pass's cancel (and clears it), and runs all the same.
  EXPECT_THAT(psts, ElementsAre(std::pair<std::string, bool>{"/m/uno.pst", true},
                                std::pair<std::string, bool>{"/m/dos.pst", false}));
}

// The folder and PST jobs name themselves in their state and progress events, so the page puts a
// job's progress on that job's own row; the shared state keeps the last of them for a page that
// starts listening while a job runs.
TEST(Worker, FolderAndPstJobsNameThemselvesInTheirStateAndProgress) {
  Rig rig;
  const std::string a = rig.files / "a";
  const std::string b = rig.files / "b";
  write_text(rig.files, "a/x.txt", "uno");
  write_text(rig.files, "b/y.txt", "dos");
  rig.configure({a, b}, {}, {}, {"/m/\"uno\".pst"});
  const std::string of_a = "\"folders\":[\"" + a + "\"]";
  const std::string of_both = "\"folders\":[\"" + a + "\",\"" + b + "\"]";
  const std::string of_pst = R"("pst":"/m/\"uno\".pst")";

  run_job(rig.ctx(), {}, app::Job{app::Job::IndexFolder{a}});
  EXPECT_THAT(states_and_progress(rig.events.take()),
              ElementsAre(named(state_event(true, false), of_a), named(progress_event(0, 1), of_a),
                          named(progress_event(1, 1), of_a), named(state_event(false, false), of_a)));
  {
    auto activity = rig.app->state().activity.lock();
    EXPECT_EQ(activity->state_json, named(state_event(false, false), of_a).payload);
    EXPECT_EQ(activity->progress_json, "");
  }

  JobBodies bodies;
  std::vector<std::string> kept_while_running;
  bodies.index_pst_file = [&](JobContext& ctx, const std::string&) {
    ctx.emit_state(true, false);
    ctx.emit_progress(0, 7);
    {
      auto activity = rig.app->state().activity.lock();
      kept_while_running = {activity->state_json, activity->progress_json};
    }
    ctx.emit_idle();
  };
  bodies.sync_outlook = [&](JobContext& ctx, bool) {
    ctx.emit_state(true, false);
    ctx.emit_progress(300, 0);
    ctx.emit_idle();
  };
  run_job(rig.ctx(), bodies, app::Job{app::Job::Reindex{}});
  EXPECT_THAT(states_and_progress(rig.events.take()),
              ElementsAre(named(state_event(true, false), of_both), named(progress_event(0, 1), of_both),
                          named(progress_event(1, 1), of_both), named(state_event(false, false), of_both),
                          named(state_event(true, false), of_pst), named(progress_event(0, 7), of_pst),
                          named(state_event(false, false), of_pst)));
  EXPECT_THAT(kept_while_running,
              ElementsAre(named(state_event(true, false), of_pst).payload, named(progress_event(0, 7), of_pst).payload));
  // An Outlook synchronisation names nothing.
  run_job(rig.ctx(), bodies, app::Job{app::Job::SyncOutlook{false}});
  EXPECT_THAT(states_and_progress(rig.events.take()),
              ElementsAre(state_event(true, false), progress_event(300, 0), state_event(false, false)));
}

// A listed folder the watcher has read again (it came back, a mount changed) is named by the
// notifier without the separators it may be listed with; its pass names it as it is listed, so
// that the page, which finds the folder's row by that text, shows the pass's progress there.
TEST(Worker, AFolderReadAgainByTheWatcherNamesItselfAsItIsListed) {
  Rig rig;
  write_text(rig.files, "docs/x.txt", "uno");
  const std::string listed = rig.files / "docs/";
  rig.configure({listed});
  auto [tx, rx] = mc::channel<app::Job>();
  on_watch_event(tx, platform::WatchEvent{platform::WatchEvent::Kind::Rescan, {}, {rig.files / "docs"}});
  auto job = rx.try_recv();
  ASSERT_TRUE(job.ok());
  run_job(rig.ctx(), {}, *job);
  const std::string of_listed = "\"folders\":[\"" + listed + "\"]";
  EXPECT_THAT(states_and_progress(rig.events.take()),
              ElementsAre(named(state_event(true, false), of_listed), named(progress_event(0, 1), of_listed),
                          named(progress_event(1, 1), of_listed), named(state_event(false, false), of_listed)));
  EXPECT_EQ(rig.hits("uno"), 1u);
}

TEST(Worker, RunsEveryQueuedJobInOrderNoneMergedAndEndsWhenTheSendersAreGone) {
  Rig rig;
  std::vector<std::string> ran;
  JobBodies bodies;
  bodies.index_pst_file = [&](JobContext&, const std::string& p) { ran.push_back("pst " + p); };
  bodies.sync_outlook = [&](JobContext&, bool full) { ran.push_back(full ? "outlook full" : "outlook"); };

  auto [tx, rx] = mc::channel<app::Job>();
  for (app::Job j : {app::Job{app::Job::IndexPst{"a"}}, app::Job{app::Job::SyncOutlook{true}},
                     app::Job{app::Job::IndexPst{"a"}}, app::Job{app::Job::SyncOutlook{false}},
                     app::Job{app::Job::IndexPst{"b"}}})
    ASSERT_TRUE(tx.send(j).ok());
  { auto gone = std::move(tx); }
  run_worker(rig.app, std::move(rx), rig.paused, rig.cancel, bodies);
  EXPECT_THAT(ran, ElementsAre("pst a", "outlook full", "pst a", "outlook", "pst b"));
}

TEST(Worker, AJobEndedByAFatalErrorDoesNotEndTheWorker) {
  Rig rig;
  std::vector<std::string> ran;
  JobBodies bodies;
  bodies.index_pst_file = [&](JobContext&, const std::string& p) {
    if (p == "roto") morvane::common::fatal("invariante rota");
    ran.push_back(p);
  };
  auto [tx, rx] = mc::channel<app::Job>();
  ASSERT_TRUE(tx.send(app::Job{app::Job::IndexPst{"roto"}}).ok());
  ASSERT_TRUE(tx.send(app::Job{app::Job::IndexPst{"sano"}}).ok());
  { auto gone = std::move(tx); }
  run_worker(rig.app, std::move(rx), rig.paused, rig.cancel, bodies);
  EXPECT_THAT(ran, ElementsAre("sano"));
}

// A save reported just before its folder was swapped for a link to a folder outside (the change
// handler still saw a file there): the single-file job reaches nothing through the link, and the
// removal of the folder's old name takes its documents although the link leads to files of the
// same names. On either route of the link rule.
class SingleFileJobsAfterASwap : public ::testing::TestWithParam<morvane::common::testing::LinkRoute> {};

TEST_P(SingleFileJobsAfterASwap, ReachNothingThroughTheLinkAndTakeTheOldDocumentsAway) {
  morvane::common::testing::ScopedLinkRoute route(GetParam());
  Rig rig;
  const std::string docs = rig.files / "docs";
  rig.configure({docs});
  write_text(rig.files, "docs/sub/notas.txt", "propio dentro");
  write_text(rig.files, "fuera/notas.txt", "secreto fuera", kTime + 7);
  index_folders(rig.ctx(), {docs});
  ASSERT_EQ(rig.hits("propio"), 1u);
  fs::rename(docs + "/sub", docs + "/.vieja");
  fs::create_directory_symlink(rig.files / "fuera", docs + "/sub");

  run_job(rig.ctx(), {}, app::Job{app::Job::UpsertFile{docs + "/sub/notas.txt"}});
  EXPECT_EQ(rig.hits("secreto"), 0u);
  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFile{docs + "/sub"}});
  EXPECT_EQ(rig.hits("propio"), 0u);
  EXPECT_EQ(rig.hits("secreto"), 0u);
  EXPECT_TRUE(rig.rows().empty());
}

INSTANTIATE_TEST_SUITE_P(Routes, SingleFileJobsAfterASwap,
                         ::testing::Values(morvane::common::testing::LinkRoute::Openat2,
                                           morvane::common::testing::LinkRoute::PartWalk),
                         [](const auto& info) { return morvane::common::testing::link_route_name(info.param); });

TEST(Worker, APoisonedEngineLockSkipsTheEngineStepsButStillSendsDocsChangedWithZero) {
  Rig rig;
  rig.configure({rig.files / "docs"});
  const std::string p = write_text(rig.files, "docs/a.txt", "alfa");
  run_job(rig.ctx(), {}, app::Job{app::Job::UpsertFile{p}});
  rig.events.take();
  // Poison the lock: its holder fails while holding it.
  try {
    auto g = rig.app->state().engine.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(rig.app->state().engine.lock().poisoned());

  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFile{p}});
  index_folders(rig.ctx(), {rig.files / "docs"});
  // The folder job counts every file as changed, cannot open its writer and ends idle.
  EXPECT_THAT(rig.events.take(), ElementsAre(docs_event(0), state_event(true, false), progress_event(0, 1),
                                             state_event(false, false), docs_event(0)));
  EXPECT_EQ(rig.rows().size(), 1u);
  EXPECT_EQ(rig.hits("alfa"), 1u);
}

TEST(Background, StopJobsCancelsTheRunningJobAndWaitsForTheWorkerToLetGo) {
  Rig rig;
  std::atomic<bool> in_job{false}, job_saw_cancel{false};
  JobBodies bodies;
  bodies.sync_outlook = [&](JobContext& ctx, bool) {
    in_job = true;
    while (!ctx.cancel_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    job_saw_cancel = true;
  };
  app::Background b = background(bodies);
  auto [tx, rx] = mc::channel<app::Job>();
  auto worker = mc::spawn("test-worker", [&, rx = std::move(rx)]() mutable {
    b.run_worker(rig.app, std::move(rx), rig.paused, rig.cancel);
  });
  ASSERT_TRUE(tx.send(app::Job{app::Job::SyncOutlook{true}}).ok());
  while (!in_job) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rig.paused->store(true);
  b.stop_jobs(rig.app->state());
  EXPECT_TRUE(job_saw_cancel) << "stop_jobs returned while the job still ran";
  EXPECT_FALSE(rig.paused->load());
  { auto gone = std::move(tx); }
  worker.join();
}

// The quit closes the engine only when the worker is out of its job: stop_jobs says whether it was
// within the wait. A job that reads no flag (the Outlook job, a file held by a helper) outlasts it.
TEST(Background, StopJobsSaysWhetherTheJobStoppedWithinTheWait) {
  for (const bool job_heeds_cancel : {true, false}) {
    Rig rig;
    std::atomic<bool> in_job{false}, release{false};
    JobBodies bodies;
    bodies.sync_outlook = [&](JobContext& ctx, bool) {
      in_job = true;
      while (!release && !(job_heeds_cancel && ctx.cancel_requested()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    app::Background b = background(bodies, {}, std::chrono::milliseconds(300));
    auto [tx, rx] = mc::channel<app::Job>();
    auto worker = mc::spawn("test-worker", [&, rx = std::move(rx)]() mutable {
      b.run_worker(rig.app, std::move(rx), rig.paused, rig.cancel);
    });
    ASSERT_TRUE(tx.send(app::Job{app::Job::SyncOutlook{true}}).ok());
    while (!in_job) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(b.stop_jobs(rig.app->state()), job_heeds_cancel);
    release = true;
    { auto gone = std::move(tx); }
    worker.join();
  }
  // No job running: nothing to wait for.
  Rig rig;
  app::Background b = background(JobBodies{}, {}, std::chrono::milliseconds(300));
  EXPECT_TRUE(b.stop_jobs(rig.app->state()));
}

// Start-up queues one job per folder and PST file, so a quit usually finds jobs waiting behind the
// running one. None of them starts (each would clear the quit's cancel and run on under the engine
// the quit closes), and within one job a later part that clears the cancel keeps the quit's.
TEST(Background, StopJobsStartsNoQueuedJobAndTheQuitsCancelHoldsForEveryPart) {
  Rig rig;
  rig.configure({}, {}, {}, {"/m/uno.pst", "/m/dos.pst"});
  struct Seen {
    std::mutex mu;
    std::vector<std::string> started;
    int running = 0;
  } seen;
  std::atomic<bool> give_up{false};  // lets a failing run end
  JobBodies bodies;
  // As the real PST job: clear the cancel asked for before, then work until cancelled.
  bodies.index_pst_file = [&](JobContext& ctx, const std::string& path) {
    {
      std::lock_guard<std::mutex> l(seen.mu);
      seen.started.push_back(path);
      ++seen.running;
    }
    ctx.clear_cancel();
    while (!ctx.cancel_requested() && !give_up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> l(seen.mu);
    --seen.running;
  };
  app::Background b = background(bodies);
  auto [tx, rx] = mc::channel<app::Job>();
  auto worker = mc::spawn("test-worker", [&, rx = std::move(rx)]() mutable {
    b.run_worker(rig.app, std::move(rx), rig.paused, rig.cancel);
  });
  ASSERT_TRUE(tx.send(app::Job{app::Job::Reindex{}}).ok());
  for (const char* p : {"/q/a.pst", "/q/b.pst", "/q/c.pst"}) ASSERT_TRUE(tx.send(app::Job{app::Job::IndexPst{p}}).ok());
  const auto started = [&] {
    std::lock_guard<std::mutex> l(seen.mu);
    return seen.started.size();
  };
  while (started() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  b.stop_jobs(rig.app->state());
  {
    std::lock_guard<std::mutex> l(seen.mu);
    EXPECT_EQ(seen.running, 0) << "stop_jobs returned (at its bound) while a job still ran";
  }
  EXPECT_TRUE(rig.cancel->load());
  if (HasFailure()) {
    give_up = true;
    auto gone = std::move(tx);
  }
  worker.join();  // it leaves the queued jobs and ends, though a sender is still there
  std::lock_guard<std::mutex> l(seen.mu);
  // The Reindex job's second PST part starts and stops at once; no queued job starts.
  EXPECT_THAT(seen.started, ElementsAre("/m/uno.pst", "/m/dos.pst"));
  EXPECT_FALSE(tx.send(app::Job{app::Job::IndexPst{"/q/d.pst"}}).ok());
}

}  // namespace
}  // namespace yelto::jobs::testing
