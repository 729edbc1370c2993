// Removals take only what is really to go: nested listed folders keep each other's documents, a
// deleted folder takes its documents that lost their rows, and a removal that did not complete
// (its commit failed, or a quit dropped it from the queue) is done before the worker's next job.
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane-common/channel.h"
#include "morvane-common/json.h"
#include "yelto-app/src/main/jobs/folder_job.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/tests/jobs_fixture.h"

namespace yelto::jobs::testing {
namespace {

namespace fs = std::filesystem;
namespace mc = morvane::common;
namespace json = morvane::common::json;

constexpr std::int64_t kTime = 1'700'000'000;

std::string write_text(const yelto::testing::TempDir& dir, const std::string& rel, const std::string& text) {
  std::string p = dir.write(rel, text);
  set_mtime(p, kTime);
  return p;
}

// docs/fuera.txt beside docs/sub/dentro.txt; both docs and docs/sub listed, each indexed by its own
// pass.
struct Nested {
  explicit Nested(Rig& rig) : outer(rig.files / "docs"), inner(rig.files / "docs/sub") {
    write_text(rig.files, "docs/fuera.txt", "fuera comun");
    write_text(rig.files, "docs/sub/dentro.txt", "dentro comun");
    rig.configure({outer, inner});
    index_folders(rig.ctx(), {outer});
    index_folders(rig.ctx(), {inner});
    EXPECT_EQ(rig.hits("comun"), 2u);
  }
  std::string outer, inner;
};

struct NestedCase {
  const char* name;
  bool remove_outer;  // else the inner one
  bool switch_off;    // else forgotten
  bool fuera_stays, dentro_stays;
};

class NestedFolders : public ::testing::TestWithParam<NestedCase> {};

TEST_P(NestedFolders, RemovingOneKeepsWhatTheOtherHolds) {
  const NestedCase& c = GetParam();
  Rig rig;
  Nested tree(rig);
  const std::string gone = c.remove_outer ? tree.outer : tree.inner;
  state::Config config = state::default_config();
  config.indexing.paths = {tree.outer, tree.inner};
  if (c.switch_off) {
    config.indexing.disabled_paths = {gone};
  } else {
    std::erase(config.indexing.paths, gone);
  }
  ASSERT_TRUE(rig.engine->save_config(config).ok());
  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFolder{gone}});
  EXPECT_EQ(rig.hits("fuera"), c.fuera_stays ? 1u : 0u);
  EXPECT_EQ(rig.hits("dentro"), c.dentro_stays ? 1u : 0u);
  EXPECT_EQ(rig.rows().contains(tree.outer + "/fuera.txt"), c.fuera_stays);
  EXPECT_EQ(rig.rows().contains(tree.inner + "/dentro.txt"), c.dentro_stays);
}

INSTANTIATE_TEST_SUITE_P(Cases, NestedFolders,
                         ::testing::Values(NestedCase{"OuterForgotten", true, false, false, true},
                                           NestedCase{"OuterSwitchedOff", true, true, false, true},
                                           NestedCase{"InnerForgotten", false, false, true, true},
                                           NestedCase{"InnerSwitchedOff", false, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both gone: nothing holds them any more.
TEST(NestedFolders, BothRemovedLeaveNothing) {
  Rig rig;
  Nested tree(rig);
  rig.configure({});
  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFolder{tree.inner}});
  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFolder{tree.outer}});
  EXPECT_EQ(rig.hits("comun"), 0u);
  EXPECT_TRUE(rig.rows().empty());
}

// A folder deleted on disk goes with all its documents, those that lost their rows too.
TEST(DeletedFolder, TakesItsDocumentsWithoutRows) {
  Rig rig;
  rig.configure({rig.files / "docs"});
  const std::string kept = write_text(rig.files, "docs/queda.txt", "queda comun");
  const std::string a = write_text(rig.files, "docs/sub/a.txt", "primero comun");
  const std::string b = write_text(rig.files, "docs/sub/b.txt", "segundo comun");
  index_folders(rig.ctx(), {rig.files / "docs"});
  const std::vector<std::string> lost{a};
  ASSERT_TRUE(rig.engine->forget_mtimes(lost).ok());
  fs::remove_all(rig.files / "docs/sub");
  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFile{rig.files / "docs/sub"}});
  EXPECT_EQ(rig.hits("primero"), 0u) << "the document whose row was lost goes with its folder";
  EXPECT_EQ(rig.hits("segundo"), 0u);
  EXPECT_EQ(rig.hits("queda"), 1u);
  EXPECT_THAT(rig.rows(), ::testing::ElementsAre(::testing::Key(kept)));
}

// Runs the worker over `jobs` on this thread until they are done.
void run_worker_over(Rig& rig, std::vector<app::Job> jobs) {
  auto [tx, rx] = mc::channel<app::Job>();
  for (app::Job& job : jobs) ASSERT_TRUE(tx.send(std::move(job)).ok());
  { auto gone = std::move(tx); }
  run_worker(rig.app, std::move(rx), rig.paused, rig.cancel, {});
}

// docs and otra listed and indexed; then docs forgotten in the settings, as the command does.
struct Forgotten {
  explicit Forgotten(Rig& rig) : docs(rig.files / "docs"), other(rig.files / "otra") {
    write_text(rig.files, "docs/a.txt", "quitado comun");
    write_text(rig.files, "otra/b.txt", "sigue comun");
    rig.configure({docs, other});
    index_folders(rig.ctx(), {docs});
    index_folders(rig.ctx(), {other});
    rig.configure({other});
  }
  std::string docs, other;
};

TEST(UnfinishedRemoval, AFailedCommitIsToldAndDoneBeforeTheNextJob) {
  Rig rig;
  Forgotten f(rig);
  rig.disk_fails->store(true);
  rig.events.take();
  run_worker_over(rig, {app::Job{app::Job::RemoveFolder{f.docs}}});
  rig.disk_fails->store(false);
  EXPECT_EQ(rig.hits("quitado"), 1u);
  const std::string problem = *rig.app->state().removal_problem.lock();
  EXPECT_NE(problem.find(f.docs), std::string::npos) << problem;
  EXPECT_TRUE(rig.app->state().unlisted_documents.load());
  // The page is told at once: an idle state that carries the failure.
  const auto idle_with_failure = [](const std::vector<Event>& events) {
    std::vector<std::string> told;
    for (const Event& e : events) {
      if (e.name != "index:state") continue;
      auto p = json::parse(e.payload);
      if (!p.ok() || p->kind() != json::Kind::Object) continue;
      const json::Value* failure = p->as_object().find("removalError");
      if (failure != nullptr && failure->kind() == json::Kind::String) told.push_back(failure->as_string());
    }
    return told;
  };
  EXPECT_EQ(idle_with_failure(rig.events.take()), std::vector<std::string>{problem});

  // Any job: what the removal left goes first, and the page hears that the failure is over.
  run_worker_over(rig, {app::Job{app::Job::UpsertFile{rig.files / "otra/b.txt"}}});
  const std::vector<Event> after = rig.events.take();
  EXPECT_TRUE(idle_with_failure(after).empty());
  EXPECT_NE(std::find(after.begin(), after.end(), state_event(false, false)), after.end());
  EXPECT_EQ(rig.hits("quitado"), 0u);
  EXPECT_FALSE(rig.rows().contains(f.docs + "/a.txt"));
  EXPECT_EQ(rig.hits("sigue"), 1u);
  EXPECT_TRUE(rig.app->state().removal_problem.lock()->empty());
  EXPECT_FALSE(rig.app->state().unlisted_documents.load());
}

// The retry of a failed removal takes all that the removal would have taken, documents of the
// folder or PST file that lost their rows too, before the page hears that it is done. A PST file or
// folder listed again since keeps its documents.
TEST(UnfinishedRemoval, TheRetryTakesTheDocumentsThatLostTheirRowsBeforeItIsSaidDone) {
  for (const bool listed_again : {false, true}) {
    SCOPED_TRACE(listed_again ? "listed again" : "still forgotten");
    Rig rig;
    Forgotten f(rig);
    extract::IndexDocument mail;
    mail.id = "pst:/m/quitado.pst#4";
    mail.title = mail.body = "correo perdido";
    ASSERT_TRUE(rig.engine->index().index_documents(std::vector{mail}).ok());  // no row, as one whose row was lost
    const std::vector<std::string> lost{f.docs + "/a.txt"};
    ASSERT_TRUE(rig.engine->forget_mtimes(lost).ok());
    rig.configure({f.other}, {}, {}, {"/m/quitado.pst"});
    rig.configure({f.other});
    rig.disk_fails->store(true);
    run_worker_over(rig, {app::Job{app::Job::RemoveFolder{f.docs}}, app::Job{app::Job::RemovePst{"/m/quitado.pst"}}});
    rig.disk_fails->store(false);
    ASSERT_EQ(rig.hits("quitado"), 1u);
    ASSERT_EQ(rig.hits("perdido"), 1u);
    ASSERT_FALSE(rig.app->state().removal_problem.lock()->empty());
    if (listed_again) rig.configure({f.other, f.docs}, {}, {}, {"/m/quitado.pst"});

    rig.events.take();
    run_worker_over(rig, {app::Job{app::Job::UpsertFile{rig.files / "otra/b.txt"}}});
    EXPECT_EQ(rig.hits("quitado"), listed_again ? 1u : 0u);
    EXPECT_EQ(rig.hits("perdido"), listed_again ? 1u : 0u);
    EXPECT_EQ(rig.hits("sigue"), 1u);
    EXPECT_TRUE(rig.app->state().removal_problem.lock()->empty());
    const std::vector<Event> after = rig.events.take();
    EXPECT_NE(std::find(after.begin(), after.end(), state_event(false, false)), after.end());
  }
}

// The quit drops the queued removal; the next start (the flag its start-up sets) removes what the
// settings no longer list before its first job, PST mail of a PST file no longer listed included,
// and keeps Outlook mail and what is still listed.
TEST(UnfinishedRemoval, ARemovalDroppedAtQuitIsDoneAtTheNextStart) {
  Rig rig;
  Forgotten f(rig);
  std::vector<extract::IndexDocument> docs;
  // An Outlook entry id is the mail program's text: one that reads like no key of ours is still mail.
  for (const char* key : {"pst:/m/quitado.pst#33", "pst:/m/sigue.pst#7", "outlook:AAA1", "outlook:B#att:x"}) {
    extract::IndexDocument d;
    d.id = key;
    d.title = d.body = std::string("correo ") + (std::string(key).find("quitado") != std::string::npos ? "quitado" : "sigue");
    docs.push_back(d);
  }
  auto committed = rig.engine->index().index_documents(docs);
  ASSERT_TRUE(committed.ok());
  const std::vector<state::MtimeRow> rows{{"pst:/m/quitado.pst#33", "1"}, {"pst:/m/sigue.pst#7", "1"},
                                          {"outlook:AAA1", "1"},           {"outlook:B#att:x", "1"},
                                          {"pstfile::/m/quitado.pst", "1:2"},
                                          {"pstfile::/m/sigue.pst", "1:2"}};
  ASSERT_TRUE(rig.engine->put_mtimes(*committed, rows).ok());
  rig.configure({f.other}, {}, {}, {"/m/sigue.pst"});

  // A worker that is told to quit runs none of its queued jobs.
  rig.app->state().stopping.store(true);
  run_worker_over(rig, {app::Job{app::Job::RemoveFolder{f.docs}}, app::Job{app::Job::RemovePst{"/m/quitado.pst"}}});
  EXPECT_EQ(rig.hits("quitado"), 2u);

  rig.close_engine();
  rig.open_engine();
  rig.app->state().unlisted_documents.store(true);  // as every start sets it
  run_worker_over(rig, {app::Job{app::Job::IndexFolder{f.other}}});
  EXPECT_EQ(rig.hits("quitado"), 0u);
  EXPECT_EQ(rig.hits("sigue"), 4u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : rig.rows()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre(f.other + "/b.txt", "pst:/m/sigue.pst#7", "outlook:AAA1",
                                                    "outlook:B#att:x", "pstfile::/m/sigue.pst"));
}

// Documents that lost their rows (a stop between the index's commit and the rows' store) of a folder
// or PST file whose removal the quit dropped go at the next start as well: no folder pass reaches a
// folder no longer listed. What a listed folder or PST file holds stays, row or not.
TEST(UnfinishedRemoval, ARemovalDroppedAtQuitTakesTheDocumentsThatLostTheirRowsAtTheNextStart) {
  Rig rig;
  Forgotten f(rig);
  std::vector<extract::IndexDocument> mails;
  for (const char* key : {"pst:/m/quitado.pst#4", "pst:/m/sigue.pst#5"}) {
    extract::IndexDocument d;
    d.id = key;
    d.title = d.body = std::string("correo ") + (std::string(key).find("quitado") != std::string::npos ? "quitado" : "sigue");
    mails.push_back(d);
  }
  ASSERT_TRUE(rig.engine->index().index_documents(mails).ok());  // no rows, as mail whose rows were lost
  const std::vector<std::string> lost{f.docs + "/a.txt", f.other + "/b.txt"};
  ASSERT_TRUE(rig.engine->forget_mtimes(lost).ok());
  rig.configure({f.other}, {}, {}, {"/m/sigue.pst"});

  rig.app->state().stopping.store(true);
  run_worker_over(rig, {app::Job{app::Job::RemoveFolder{f.docs}}, app::Job{app::Job::RemovePst{"/m/quitado.pst"}}});
  EXPECT_EQ(rig.hits("quitado"), 2u);

  rig.close_engine();
  rig.open_engine();
  rig.app->state().unlisted_documents.store(true);  // as every start sets it
  run_worker_over(rig, {});
  EXPECT_EQ(rig.hits("quitado"), 0u);
  EXPECT_EQ(rig.hits("sigue"), 2u);
}

// A start with nothing listed queues no job: the removal that the last run dropped at quit is done
// all the same, as the worker starts, not left until some later job happens to come.
TEST(UnfinishedRemoval, IsDoneAtTheNextStartWhenNoJobIsQueued) {
  Rig rig;
  Forgotten f(rig);
  rig.configure({});
  rig.close_engine();
  rig.open_engine();
  rig.app->state().unlisted_documents.store(true);  // as every start sets it
  run_worker_over(rig, {});
  EXPECT_EQ(rig.hits("comun"), 0u);
  EXPECT_TRUE(rig.rows().empty());
  EXPECT_FALSE(rig.app->state().unlisted_documents.load());
}

// Settings stored before where each listed entry leads was recorded (or holding an entry that could
// not be reached when it was listed) have no lead for it, and such an entry was taken wherever it
// led for good. The worker has one recorded as it starts (on a thread of its own, waited for here):
// a swap for a link made after that is seen as for an entry listed now.
TEST(ListedLeads, AnEntryListedWithoutOneGetsItAsTheWorkerStarts) {
  Rig rig;
  const std::string shared = rig.files / "compartida", team = rig.files / "compartida/equipo";
  write_text(rig.files, "compartida/equipo/acta.txt", "acta del equipo");
  yelto::testing::TempDir mine;
  write_text(mine, "privado/secreto.txt", "clave privada");
  state::Config c = state::default_config();
  c.indexing.paths = {shared, team, rig.files / "aun_no"};
  ASSERT_TRUE(rig.engine->save_config(c).ok());  // as an older copy stored them
  rig.close_engine();
  rig.open_engine();
  run_worker_over(rig, {});
  const std::map<std::string, std::string> leads{{shared, shared}, {team, team}};  // none for "aun_no"
  std::map<std::string, std::string> stored;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       stored != leads && std::chrono::steady_clock::now() < end;) {
    std::this_thread::yield();
    auto config = rig.app->state().engine.lock()->load_config();
    ASSERT_TRUE(config.ok());
    stored = config->indexing.listed_leads;
  }
  ASSERT_EQ(stored, leads);

  fs::rename(team, rig.files / "apartada");
  fs::create_directory_symlink(mine / "privado", team);
  index_folders(rig.ctx(), {team});
  EXPECT_EQ(rig.hits("secreto"), 0u);
}

}  // namespace
}  // namespace yelto::jobs::testing
