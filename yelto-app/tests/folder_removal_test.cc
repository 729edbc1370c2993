// Switching folders off and on, forgetting them, and indexing paths once: the settings, the watch
// and job messages, the documents and signatures deleted, and the "docs:changed" event.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "yelto-app/src/main/platform/file_access.h"

#include "yelto-app/tests/commands_fixture.h"

namespace yelto::commands {
namespace {

using app::Job;
using app::WatchCommand;
using testing::CommandRig;
using testing::failure;
using testing::ok_json;
using testing::json_string;

using Rows = std::vector<std::pair<std::string, std::string>>;
using Keys = std::vector<std::string>;

state::Config config_with(Keys paths, Keys disabled = {}) {
  state::Config c = state::default_config();
  c.indexing.paths = std::move(paths);
  c.indexing.disabled_paths = std::move(disabled);
  return c;
}

// Rows under /d/docs, beside a sibling folder sharing its text, a PST mail stored inside it, and
// a key that is the folder's text in another letter case.
const Rows kRows = {{"/d/docs/a.pdf", "1:1"}, {"/d/docs/sub/b.txt", "1:2"}, {"/d/docs2/c.txt", "1:3"},
                    {"/d/docsx.txt", "1:4"},  {"pst:/d/docs/m.pst#33", "1"}, {"/D/docs/e.txt", "1:5"}};

// Switching off and removing leave the deletion to the worker: the window's thread never opens an
// index writer or reads the signatures for it.
TEST(FolderRemoval, SwitchingOffLeavesTheDeletionToTheWorkerEveryTime) {
  CommandRig rig(config_with({"/d/docs", "/d/docs2"}));
  rig.store->mtimes = kRows;
  rig.index->docs = 6;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(rig.call("set_folder_enabled", R"({"path":"/d/docs","enabled":false})"), ok_json("null"));
  }
  EXPECT_EQ(rig.store->config->indexing.disabled_paths, Keys{"/d/docs"});
  EXPECT_EQ(rig.store->config->indexing.paths, (Keys{"/d/docs", "/d/docs2"}));
  EXPECT_EQ(rig.watches(), (std::vector<WatchCommand>{{WatchCommand::Kind::Unwatch, "/d/docs"},
                                                       {WatchCommand::Kind::Unwatch, "/d/docs"}}));
  EXPECT_TRUE(rig.index->deleted.empty());
  EXPECT_TRUE(rig.store->removed.empty());
  EXPECT_EQ(rig.store->mtimes, kRows);
  // The worker removes them after the jobs queued before (what a running job adds), and tells the
  // page then.
  EXPECT_EQ(rig.jobs(), (std::vector<Job>{Job{Job::RemoveFolder{"/d/docs"}}, Job{Job::RemoveFolder{"/d/docs"}}}));
  EXPECT_TRUE(rig.events.seen.empty());
}

// A removal that did not complete on the worker (it retries it before its next job) reaches the
// page as the failure of the next removal command, which is still queued and applied.
TEST(FolderRemoval, AnUnfinishedEarlierRemovalIsTheAnswerOfTheNextOne) {
  const std::string problem = "No se pudieron quitar del índice los documentos de /d/viejo: disco lleno";
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"remove_folder", R"({"path":"/d/docs"})"},
           {"set_folder_enabled", R"({"path":"/d/docs","enabled":false})"},
           {"remove_pst", R"({"path":"/m/a.pst"})"}}) {
    CommandRig rig(config_with({"/d/docs", "/d/docs2"}));
    *rig.state->removal_problem.lock() = problem;
    EXPECT_EQ(rig.call(command, args), failure(problem)) << command;
    EXPECT_EQ(rig.jobs().size(), 1u) << command;
    rig.state->removal_problem.lock()->clear();
    EXPECT_EQ(rig.call(command, args), ok_json("null")) << command;
  }
}

TEST(FolderRemoval, SwitchingOnWatchesAndQueuesWithoutAddingTheFolder) {
  CommandRig rig(config_with({"/d/a"}, {"/d/x", "/d/a", "/d/x"}));
  ASSERT_EQ(rig.call("set_folder_enabled", R"({"path":"/d/x","enabled":true})"), ok_json("null"));
  EXPECT_EQ(rig.store->config->indexing.paths, Keys{"/d/a"});
  EXPECT_EQ(rig.store->config->indexing.disabled_paths, Keys{"/d/a"});
  EXPECT_EQ(rig.watches(), (std::vector<WatchCommand>{{WatchCommand::Kind::Watch, "/d/x"}}));
  EXPECT_EQ(rig.jobs(), (std::vector<Job>{Job{Job::IndexFolder{"/d/x"}}}));
  EXPECT_TRUE(rig.events.seen.empty());
  EXPECT_TRUE(rig.index->deleted.empty());
  rig.job_rx.reset();
  EXPECT_EQ(rig.call("set_folder_enabled", R"({"path":"/d/a","enabled":true})"),
            failure("sending on a closed channel"));
}

TEST(FolderRemoval, ArgumentsAreReadBeforeTheStateIsLookedUp) {
  // No AppState registered: a look-up would stop the program, so these must fail on their own.
  app::AppHandle bare;
  Dispatcher d{CommandServices{}};
  auto call = [&](std::string_view name, const char* args) {
    return d.invoke(bare, name, app::CommandInput(*morvane::common::json::parse(args)));
  };
  EXPECT_EQ(call("set_folder_enabled", R"({"path":"/d"})"),
            failure("invalid args `enabled` for command `set_folder_enabled`: command set_folder_enabled missing "
                    "required key enabled"));
  EXPECT_EQ(call("set_folder_enabled", R"({"enabled":false})"),
            failure("invalid args `path` for command `set_folder_enabled`: command set_folder_enabled missing "
                    "required key path"));
  EXPECT_EQ(call("remove_folder", R"({"path":null})"),
            failure("invalid args `path` for command `remove_folder`: invalid type: null, expected a string"));
}

TEST(FolderRemoval, RemovingForgetsTheFolderAndLeavesItsDocumentsToTheWorker) {
  CommandRig rig(config_with({"/d/docs", "/d/docs2", "/d/docs"}, {"/d/docs"}));
  rig.store->mtimes = kRows;
  rig.index->docs = 6;
  ASSERT_EQ(rig.call("remove_folder", R"({"path":"/d/docs"})"), ok_json("null"));
  EXPECT_EQ(rig.store->config->indexing.paths, Keys{"/d/docs2"});
  EXPECT_TRUE(rig.store->config->indexing.disabled_paths.empty());
  EXPECT_EQ(rig.watches(), (std::vector<WatchCommand>{{WatchCommand::Kind::Unwatch, "/d/docs"}}));
  EXPECT_TRUE(rig.index->deleted.empty());
  EXPECT_EQ(rig.store->mtimes, kRows);
  EXPECT_EQ(rig.jobs(), std::vector<Job>{Job{Job::RemoveFolder{"/d/docs"}}});
}

TEST(FolderRemoval, RemovingAFolderNeverConfigured) {
  CommandRig rig(config_with({"/d/docs2"}));
  rig.store->mtimes = kRows;
  // A trailing separator names a folder to remove; "" names none (never every key).
  ASSERT_EQ(rig.call("remove_folder", R"({"path":"/d/docs/"})"), ok_json("null"));
  ASSERT_EQ(rig.call("remove_folder", R"({"path":""})"), ok_json("null"));
  EXPECT_EQ(rig.store->saves, 2);
  EXPECT_EQ(*rig.store->config, config_with({"/d/docs2"}));
  EXPECT_EQ(rig.jobs(), std::vector<Job>{Job{Job::RemoveFolder{"/d/docs/"}}});
  EXPECT_EQ(rig.watches().size(), 2u);
}

// A file added as a folder (the folder job indexes it under its own path, the key equal to the
// entry) is that entry's document: counted, and its removal queued when the entry is switched off
// or removed (the worker deletes it: RemoveFolderJob); a sibling file sharing its text is not.
TEST(FolderRemoval, AFileAddedAsAFolderIsItsOwnDocument) {
  const Rows rows = {{"/d/notes.txt", "1:1"}, {"/d/notes.txt.bak", "1:2"}, {"/d/notes.txt2", "1:3"}};
  for (const char* call : {R"({"path":"/d/notes.txt"})", R"({"path":"/d/notes.txt","enabled":false})"}) {
    CommandRig rig(config_with({"/d/notes.txt", "/d/notes.txt/"}));
    rig.store->mtimes = rows;
    rig.index->docs = 3;
    EXPECT_EQ(rig.call("folder_infos"),
              ok_json(R"([{"path":"/d/notes.txt","count":1,"enabled":true},)"
                      R"({"path":"/d/notes.txt/","count":0,"enabled":true}])"));
    const bool removing = std::string_view(call).find("enabled") == std::string_view::npos;
    ASSERT_EQ(rig.call(removing ? "remove_folder" : "set_folder_enabled", call), ok_json("null"));
    EXPECT_EQ(rig.jobs(), std::vector<Job>{Job{Job::RemoveFolder{"/d/notes.txt"}}});
  }
}

TEST(FolderRemoval, FailuresChangeNothing) {
  {  // No worker to take the removal: the command fails and changes nothing, so the folder stays
     // listed (and a later removal can still take its documents).
    CommandRig rig(config_with({"/d/docs"}));
    rig.store->mtimes = kRows;
    rig.job_rx.reset();
    EXPECT_EQ(rig.call("remove_folder", R"({"path":"/d/docs"})"), failure("sending on a closed channel"));
    EXPECT_EQ(rig.call("set_folder_enabled", R"({"path":"/d/docs","enabled":false})"),
              failure("sending on a closed channel"));
    EXPECT_EQ(rig.store->config->indexing.paths, Keys{"/d/docs"});
    EXPECT_TRUE(rig.store->config->indexing.disabled_paths.empty());
    EXPECT_EQ(rig.store->mtimes, kRows);
    EXPECT_TRUE(rig.watches().empty());
    EXPECT_TRUE(rig.events.seen.empty());
  }
  {  // Poisoned engine lock: the settings are skipped, the unwatch and the worker's removal still
     // go out, and the page hears that the settings were not changed.
    CommandRig rig(config_with({"/d/docs"}));
    rig.store->mtimes = kRows;
    rig.index->docs = 6;
    CommandRig::poison(rig.state->engine);
    ASSERT_EQ(rig.call("remove_folder", R"({"path":"/d/docs"})"), failure("estado bloqueado"));
    ASSERT_EQ(rig.call("set_folder_enabled", R"({"path":"/d/docs","enabled":false})"), failure("estado bloqueado"));
    EXPECT_EQ(rig.jobs().size(), 2u);
    EXPECT_EQ(rig.store->saves, 0);
    EXPECT_TRUE(rig.index->deleted.empty());
    EXPECT_EQ(rig.watches().size(), 2u);
  }
}

// The worker writes a file's document only while the settings, read under the engine lock, list
// its folder switched on. So the folder's removal must not reach the worker before the settings
// that forget the folder are stored: a job run after the removal (a save the watcher reported
// before the unwatch took effect) would still find the folder listed and bring a document back for
// good. Here the worker is inside a job, holding the engine lock, while the command runs.
TEST(FolderRemoval, TheRemovalReachesTheWorkerOnlyWithTheSettingsThatForgetTheFolder) {
  struct Case {
    const char* command;
    const char* args;
    Keys paths, disabled;
  };
  for (const Case& c : {Case{"remove_folder", R"({"path":"/d/docs"})", {"/d/docs2"}, {}},
                        Case{"set_folder_enabled", R"({"path":"/d/docs","enabled":false})",
                             {"/d/docs", "/d/docs2"}, {"/d/docs"}}}) {
    SCOPED_TRACE(c.command);
    CommandRig rig(config_with({"/d/docs", "/d/docs2"}));
    std::optional<app::CommandOutput> answer;
    std::thread command;
    {
      auto worker_holds = rig.state->engine.lock();
      command = std::thread([&] { answer = rig.call(c.command, c.args); });
      auto early = rig.job_rx->recv_timeout(std::chrono::milliseconds(1500));
      EXPECT_FALSE(early.ok()) << "the removal was queued while the settings still listed the folder";
    }
    command.join();
    EXPECT_EQ(answer, ok_json("null"));
    EXPECT_EQ(rig.jobs(), std::vector<Job>{Job{Job::RemoveFolder{"/d/docs"}}});
    EXPECT_EQ(rig.store->config->indexing.paths, c.paths);
    EXPECT_EQ(rig.store->config->indexing.disabled_paths, c.disabled);
    EXPECT_EQ(rig.watches(), (std::vector<WatchCommand>{{WatchCommand::Kind::Unwatch, "/d/docs"}}));
  }
}

TEST(FolderRemoval, IndexPathsOnceInTheHandler) {
  yelto::testing::TempDir t;
  const std::string x = t / "x", b = t.write("x/b.pdf"), outside = t.write("fuera/c.pdf");
  CommandRig rig(config_with({x}));
  rig.index->docs = 7;
  EXPECT_EQ(rig.call("index_paths", R"({"paths":[]})"), ok_json(R"({"indexed":0,"skipped":0,"total":7})"));
  rig.index->index_result = app::PathsIndexed{3, 2};
  const std::string listed = "[" + json_string(b) + "," + json_string(x) + "," + json_string(b) + "]";
  EXPECT_EQ(rig.call("index_paths", R"({"paths":)" + listed + "}"), ok_json(R"({"indexed":3,"skipped":2,"total":10})"));
  EXPECT_EQ(rig.index->indexed, (std::vector<Keys>{{}, {b, x, b}}));
  // No signatures, settings, watches, jobs or events.
  EXPECT_EQ(rig.store->saves, 0);
  EXPECT_TRUE(rig.store->mtimes.empty());
  EXPECT_TRUE(rig.watches().empty());
  EXPECT_TRUE(rig.jobs().empty());
  EXPECT_TRUE(rig.events.seen.empty());
  // Only what the page may read: a path outside the listed places indexes nothing at all.
  for (const std::string& refused : {outside, std::string("/etc/passwd")}) {
    EXPECT_EQ(rig.call("index_paths", R"({"paths":[)" + json_string(b) + "," + json_string(refused) + "]}"),
              failure("ruta no permitida: " + refused));
  }
  EXPECT_EQ(rig.index->indexed.size(), 2u);
  rig.index->fail_index = "Failed to acquire Lockfile: LockBusy";
  EXPECT_EQ(rig.call("index_paths", R"({"paths":[)" + json_string(x) + "]}"),
            failure("Failed to acquire Lockfile: LockBusy"));
  CommandRig::poison(rig.state->engine);
  EXPECT_EQ(rig.call("index_paths", R"({"paths":[)" + json_string(x) + "]}"), failure("estado bloqueado"));
}

// index_paths looks its paths up and reads them (scan and extraction) with the engine lock let go,
// and takes it only to write: while either step hangs on a share that stopped answering, the
// window's next commands that need the engine (num_docs, get_config, pst_infos) are answered, and
// the quit closes the engine; the write that comes once the share answers then fails as a closed
// index's does.
TEST(FolderRemoval, IndexPathsHoldsTheEngineOnlyToWrite) {
  for (const bool hang_in_look_up : {true, false}) {
    SCOPED_TRACE(hang_in_look_up ? "the look-up of the path hangs" : "the reading of the path hangs");
    yelto::testing::TempDir t;
    const std::string x = t / "x", b = t.write("x/b.pdf");
    CommandRig rig(config_with({x}));
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    const auto hang = [&] {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    };
    if (hang_in_look_up) {
      rig.state->admission.look_up_through([&](const std::string& root) {
        hang();
        return platform::where_root_leads(root);
      });
      rig.state->admission.update(*rig.store->config);
    } else {
      rig.index->while_reading = hang;
    }
    auto indexing = std::async(std::launch::async, [&] {
      return rig.call("index_paths", R"({"paths":[)" + json_string(b) + "]}");
    });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    // The window's thread, and then the quit: on threads of their own, so that one that waits shows
    // as a failure, not a hang.
    auto window = std::async(std::launch::async, [&] {
      return std::tuple{rig.call("num_docs"), rig.call("get_config"), rig.call("pst_infos")};
    });
    const bool answered = window.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    auto quit = std::async(std::launch::async, [&] { rig.state->engine.lock()->close(); });
    const bool quit_done = quit.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
    EXPECT_TRUE(answered) << "the window's commands waited for index_paths";
    EXPECT_TRUE(quit_done) << "the quit waited for index_paths";
    if (answered) {
      const auto [docs, config, psts] = window.get();
      EXPECT_EQ(docs, ok_json("0"));
      EXPECT_EQ(config->kind, app::CommandOutput::Kind::Json);
      EXPECT_EQ(psts, ok_json("[]"));
    }
    EXPECT_EQ(indexing.get(), failure("the index is closed"));
  }
}

}  // namespace
}  // namespace yelto::commands
