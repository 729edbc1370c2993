// The settings, hotkey, folder, file-type, exclusion, indexing-control and statistics commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <filesystem>
#include <map>
#include <mutex>
#include <condition_variable>
#include <set>
#include <tuple>

#include "yelto-app/src/main/platform/folder_check.h"

#include "yelto-app/tests/commands_fixture.h"

namespace yelto::commands {
namespace {

using app::Job;
using app::WatchCommand;
using testing::CommandRig;
using testing::failure;
using testing::json_string;
using testing::ok_json;

state::Config config_with(std::vector<std::string> paths, std::vector<std::string> disabled = {}) {
  state::Config c = state::default_config();
  c.indexing.paths = std::move(paths);
  c.indexing.disabled_paths = std::move(disabled);
  return c;
}

std::string config_arg(const state::Config& c) { return R"({"config":)" + *c.to_json() + "}"; }

// --- get_config / set_config ----------------------------------------------------------------------

TEST(SettingsCommands, GetConfigAnswersTheStoredRecordOrTheDefaults) {
  CommandRig never_stored(std::nullopt);
  auto fresh = never_stored.call("get_config");
  ASSERT_EQ(fresh, ok_json(*state::default_config().to_json()));
  EXPECT_NE(fresh->data.find(R"("hotkey":"Alt+Space")"), std::string::npos);

  CommandRig rig;
  state::Config c = config_with({"/home/ana/Documentos"}, {"/home/ana/Documentos"});
  c.ui.theme = "dark";
  c.mail.outlook_cursor_ms = -12;
  ASSERT_EQ(rig.call("set_config", config_arg(c)), ok_json("null"));
  EXPECT_EQ(rig.call("get_config"), ok_json(*c.to_json()));
  EXPECT_EQ(*rig.store->config, c);
}

TEST(SettingsCommands, SetConfigStoresWhatItReceivesAndDoesNothingElse) {
  CommandRig rig;
  state::Config c = state::default_config();
  c.ui.hotkey = "Ctrl+K";
  c.version = 9;  // stored as received
  ASSERT_EQ(rig.call("set_config", config_arg(c)), ok_json("null"));
  EXPECT_EQ(rig.store->config->version, 9u);
  EXPECT_EQ(rig.store->config->ui.hotkey, "Ctrl+K");
  EXPECT_TRUE(rig.hotkeys.calls.empty());
  EXPECT_TRUE(rig.jobs().empty());
  EXPECT_TRUE(rig.watches().empty());
  // The positional form of the record reads too.
  auto positional = morvane::common::json::parse(*c.to_json());
  morvane::common::json::Array values;
  for (const char* k : {"version", "indexing", "mail", "language", "ui", "cache", "searches"})
    values.push_back(*positional->as_object().find(k));
  std::string arr = *morvane::common::json::to_text(morvane::common::json::Value(std::move(values)));
  EXPECT_EQ(rig.call("set_config", R"({"config":)" + arr + "}"), ok_json("null"));
  EXPECT_EQ(*rig.store->config, c);
}

// Where each listed entry led is the program's own record, not the page's: a copy of the settings
// that forges a lead, drops them all, or names one for an entry it lists changes none of it. An entry
// removed and listed again is looked up anew; one that the stored settings list without a lead (an
// older copy stored them) takes the lead it is given, which admits less than none.
TEST(SettingsCommands, TheRecordOfWhereListedEntriesLeadIsTheProgramsOwn) {
  yelto::testing::TempDir t;
  const std::string a = t / "a", b = t / "b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  CommandRig rig;
  using Leads = std::map<std::string, std::string>;
  const auto store = [&](std::vector<std::string> paths, Leads given) {
    state::Config c = config_with(std::move(paths));
    c.indexing.listed_leads = std::move(given);
    EXPECT_EQ(rig.call("set_config", config_arg(c)), ok_json("null"));
    return rig.store->config->indexing.listed_leads;
  };
  EXPECT_EQ(store({a}, {}), (Leads{{a, a}}));
  EXPECT_EQ(store({a}, {{a, "/"}}), (Leads{{a, a}})) << "forged";
  EXPECT_EQ(store({a}, {}), (Leads{{a, a}})) << "dropped";
  EXPECT_EQ(store({a, b}, {{b, "/etc"}}), (Leads{{a, a}, {b, b}})) << "named for an entry being listed";
  EXPECT_EQ(store({a}, {{b, b}}), (Leads{{a, a}})) << "removed";
  std::filesystem::remove(b);
  std::filesystem::create_directory_symlink(a, b);
  EXPECT_EQ(store({a, b}, {{b, b}}), (Leads{{a, a}, {b, a}})) << "listed again: where it leads now";
  rig.store->config->indexing.listed_leads.erase(a);
  EXPECT_EQ(store({a, b}, {{a, a}, {b, "/"}}), (Leads{{a, a}, {b, a}})) << "stored without one";
}

TEST(SettingsCommands, StoreFailuresAnswerTheirText) {
  CommandRig rig;
  rig.store->fail_load = true;
  EXPECT_EQ(rig.call("get_config"), failure("lectura rota"));
  rig.store->fail_load = false;
  rig.store->fail_save = true;
  EXPECT_EQ(rig.call("set_config", config_arg(config_with({"/x"}))), failure("escritura rota"));
  EXPECT_EQ(*rig.store->config, state::default_config());
}

// --- set_hotkey -----------------------------------------------------------------------------------

// The rig's service holds "Alt+Space", as the start-up registers it.
void register_default(CommandRig& rig) { rig.hotkeys.active.insert(*platform::parse_accelerator("Alt+Space")); }

using Texts = std::vector<std::string>;

TEST(SettingsCommands, SetHotkeyRegistersAndStoresTheNewShortcutBeforeTheOldOneGoes) {
  struct Case {
    std::string given;
    app::CommandOutput want;
    Texts calls;
    std::string stored;
    Texts working;
  };
  const Case cases[] = {
      {"  Ctrl+K\t", ok_json("null"), {"parse Ctrl+K", "register Ctrl+K", "unregister Alt+Space"}, "Ctrl+K", {"Ctrl+K"}},
      // Unicode white space (U+3000, U+00A0) is trimmed too; the stored text is the trimmed one.
      {"\xe3\x80\x80" "ctrl+shift+k\xc2\xa0", ok_json("null"),
       {"parse ctrl+shift+k", "register Ctrl+Shift+K", "unregister Alt+Space"}, "ctrl+shift+k", {"Ctrl+Shift+K"}},
      {"", ok_json("null"), {"unregister Alt+Space"}, "", {}},
      {"   ", ok_json("null"), {"unregister Alt+Space"}, "", {}},
      // The shortcut registered already stays as it is; its text is stored as typed.
      {"alt+space", ok_json("null"), {"parse alt+space"}, "alt+space", {"Alt+Space"}},
      // A text that does not parse changes nothing: the old shortcut keeps working.
      {"Alt+Nope", failure("Atajo no válido: unknown key \"Nope\" in shortcut \"Alt+Nope\""), {"parse Alt+Nope"},
       "Alt+Space", {"Alt+Space"}},
      {"Alt+", failure("Atajo no válido: no key in shortcut \"Alt+\""), {"parse Alt+"}, "Alt+Space", {"Alt+Space"}},
  };
  for (const Case& c : cases) {
    CommandRig rig;
    register_default(rig);
    EXPECT_EQ(rig.call("set_hotkey", R"({"hotkey":)" + json_string(c.given) + "}"), c.want) << c.given;
    EXPECT_EQ(rig.hotkeys.calls, c.calls) << c.given;
    EXPECT_EQ(rig.store->config->ui.hotkey, c.stored) << c.given;
    EXPECT_EQ(rig.hotkeys.working(), c.working) << c.given;
  }
}

TEST(SettingsCommands, SetHotkeyFailuresKeepTheOldShortcutAndTheStoredText) {
  {  // The service refuses: its own text, the old shortcut working, the setting unchanged.
    CommandRig rig;
    register_default(rig);
    rig.hotkeys.refuse = "Ctrl+K is taken by another program or refused by the system";
    EXPECT_EQ(rig.call("set_hotkey", R"({"hotkey":"Ctrl+K"})"),
              failure("Ctrl+K is taken by another program or refused by the system"));
    EXPECT_EQ(rig.store->config->ui.hotkey, "Alt+Space");
    EXPECT_EQ(rig.store->saves, 0);
    EXPECT_EQ(rig.hotkeys.working(), Texts{"Alt+Space"});
  }
  // The settings cannot be loaded, stored, or reached: the new shortcut is taken back, the old one
  // keeps working, and what the settings show is what works. Also for an emptied field.
  for (const char* given : {"Ctrl+K", ""}) {
    for (int failing = 0; failing < 3; ++failing) {
      CommandRig rig;
      register_default(rig);
      if (failing == 0) rig.store->fail_load = true;
      if (failing == 1) rig.store->fail_save = true;
      if (failing == 2) CommandRig::poison(rig.state->engine);
      const char* want[] = {"lectura rota", "escritura rota", "estado bloqueado"};
      EXPECT_EQ(rig.call("set_hotkey", R"({"hotkey":")" + std::string(given) + R"("})"), failure(want[failing]))
          << given << " " << failing;
      EXPECT_EQ(rig.hotkeys.working(), Texts{"Alt+Space"}) << given << " " << failing;
      EXPECT_EQ(rig.store->config->ui.hotkey, "Alt+Space") << given << " " << failing;
    }
  }
}

// What kept the start-up's hotkey from working is told to the settings panel until a hotkey is set
// that works; a refused one leaves it.
TEST(SettingsCommands, HotkeyStatusTellsWhyTheStoredShortcutDoesNotWork) {
  CommandRig rig;
  EXPECT_EQ(rig.call("hotkey_status"), ok_json("null"));
  const std::string problem = "No se pudo registrar el atajo Alt+Space: Alt+Space is taken by another program";
  *rig.state->hotkey_problem.lock() = problem;
  EXPECT_EQ(rig.call("hotkey_status"), ok_json(json_string(problem)));
  rig.hotkeys.refuse = "Ctrl+K is taken by another program or refused by the system";
  ASSERT_NE(rig.call("set_hotkey", R"({"hotkey":"Ctrl+K"})"), ok_json("null"));
  EXPECT_EQ(rig.call("hotkey_status"), ok_json(json_string(problem)));
  rig.hotkeys.refuse.reset();
  ASSERT_EQ(rig.call("set_hotkey", R"({"hotkey":"Ctrl+K"})"), ok_json("null"));
  EXPECT_EQ(rig.call("hotkey_status"), ok_json("null"));
}

TEST(SettingsCommands, SetHotkeyTwiceKeepsTheShortcutRegistered) {
  CommandRig rig;
  ASSERT_EQ(rig.call("set_hotkey", R"({"hotkey":"Alt+Space"})"), ok_json("null"));
  ASSERT_EQ(rig.call("set_hotkey", R"({"hotkey":"Alt+Space"})"), ok_json("null"));
  EXPECT_EQ(rig.hotkeys.calls, (Texts{"parse Alt+Space", "register Alt+Space", "parse Alt+Space"}));
  EXPECT_EQ(rig.hotkeys.working(), Texts{"Alt+Space"});
  // set_config changing the hotkey touches no shortcut.
  state::Config c = state::default_config();
  c.ui.hotkey = "Ctrl+J";
  ASSERT_EQ(rig.call("set_config", config_arg(c)), ok_json("null"));
  EXPECT_EQ(rig.hotkeys.calls.size(), 3u);
}

// --- start_index ----------------------------------------------------------------------------------

TEST(FolderCommands, StartIndexAddsEnablesWatchesAndQueues) {
  CommandRig rig(config_with({"/a", "/data/docs"}, {"/data/docs", "/b", "/data/docs"}));
  ASSERT_EQ(rig.call("start_index", R"({"path":"/data/docs"})"), ok_json("null"));
  EXPECT_EQ(rig.store->config->indexing.paths, (std::vector<std::string>{"/a", "/data/docs"}));
  EXPECT_EQ(rig.store->config->indexing.disabled_paths, std::vector<std::string>{"/b"});
  EXPECT_EQ(rig.watches(), (std::vector<WatchCommand>{{WatchCommand::Kind::Watch, "/data/docs"}}));
  EXPECT_EQ(rig.jobs(), (std::vector<Job>{Job{Job::IndexFolder{"/data/docs"}}}));
  // Letter case makes another folder (the file system tells them apart).
  ASSERT_EQ(rig.call("start_index", R"({"path":"/Data/docs/"})"), ok_json("null"));
  EXPECT_EQ(rig.store->config->indexing.paths, (std::vector<std::string>{"/a", "/data/docs", "/Data/docs/"}));
}

// A folder listed already under another spelling (a trailing "/", "//", a "." part) is that folder:
// adding it again, or switching it on, acts on the listed entry as stored and adds no second row,
// whose documents (keyed by their paths' text) would be found twice. The stored settings stay as
// they are, a second spelling stored before included.
TEST(FolderCommands, AFolderListedUnderAnotherSpellingIsListedOnce) {
  const struct {
    std::string listed, typed;
  } cases[] = {
      {"/d/extra", "/d/extra/"}, {"/d/extra", "/d//extra"},  {"/d/extra", "/d/./extra"},
      {"/d/extra", "/d/extra/."}, {"/d/extra/", "/d/extra"}, {"/d//extra", "//d/extra//"},
  };
  for (const auto& c : cases) {
    for (const bool enabling : {false, true}) {
      SCOPED_TRACE(c.typed + (enabling ? " switched on" : " added"));
      CommandRig rig(config_with({"/a", c.listed}, {c.listed}));
      const std::string path = json_string(c.typed);
      EXPECT_EQ(enabling ? rig.call("set_folder_enabled", R"({"path":)" + path + R"(,"enabled":true})")
                         : rig.call("start_index", R"({"path":)" + path + "}"),
                ok_json("null"));
      EXPECT_EQ(rig.store->config, config_with({"/a", c.listed}));
      EXPECT_EQ(rig.watches(), (std::vector<WatchCommand>{{WatchCommand::Kind::Watch, c.listed}}));
      EXPECT_EQ(rig.jobs(), (std::vector<Job>{Job{Job::IndexFolder{c.listed}}}));
    }
  }
  // Another place is another folder: below it, beside it, a ".." (a link may lead elsewhere), or
  // letter case.
  for (const std::string other : {"/d/extra/sub", "/d/extra2", "/d/extra/sub/..", "/D/extra"}) {
    CommandRig rig(config_with({"/d/extra"}));
    EXPECT_EQ(rig.call("start_index", R"({"path":)" + json_string(other) + "}"), ok_json("null"));
    EXPECT_EQ(rig.store->config->indexing.paths, (std::vector<std::string>{"/d/extra", other}));
  }
  CommandRig rig(config_with({"/d/extra", "/d/extra/"}));
  EXPECT_EQ(rig.call("start_index", R"({"path":"/d//extra"})"), ok_json("null"));
  EXPECT_EQ(rig.store->config, config_with({"/d/extra", "/d/extra/"}));
  EXPECT_EQ(rig.jobs(), (std::vector<Job>{Job{Job::IndexFolder{"/d/extra"}}}));
}

// One folder added under two spellings at once (a path typed while the chosen one is still being
// looked up on a slow disk): whichever is stored first is the folder's entry, and the other
// addition watches and indexes the folder under it, never under its own spelling, whose pass would
// index every file a second time under keys of that spelling.
TEST(FolderCommands, OneFolderAddedUnderTwoSpellingsAtOnceIsIndexedUnderOneEntry) {
  CommandRig rig(config_with({"/a"}));
  std::mutex mu;
  std::condition_variable cv;
  int looking = 0;
  bool released = false;
  rig.while_looking_up = [&](std::string_view path) {
    if (!path.starts_with("/d/")) return;
    std::unique_lock lock(mu);
    ++looking;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  const auto add = [&](const char* path) {
    return std::async(std::launch::async, [&rig, path] {
      return rig.call("start_index", R"({"path":)" + json_string(path) + "}");
    });
  };
  auto first = add("/d/extra");
  auto second = add("/d//extra");
  bool both = false;
  {
    std::unique_lock lock(mu);
    both = cv.wait_for(lock, std::chrono::seconds(30), [&] { return looking == 2; });
    released = true;
    cv.notify_all();
  }
  EXPECT_TRUE(both) << "the two additions were not looked up at the same time";
  EXPECT_EQ(first.get(), ok_json("null"));
  EXPECT_EQ(second.get(), ok_json("null"));
  const std::vector<std::string> paths = rig.store->config->indexing.paths;
  ASSERT_EQ(paths.size(), 2u) << "the folder is listed twice";
  const std::string& listed = paths[1];
  EXPECT_EQ(rig.jobs(), (std::vector<Job>{Job{Job::IndexFolder{listed}}, Job{Job::IndexFolder{listed}}}));
  EXPECT_EQ(rig.watches(), (std::vector<WatchCommand>{{WatchCommand::Kind::Watch, listed},
                                                      {WatchCommand::Kind::Watch, listed}}));
}

// The folder is watched and indexed all the same; a change the settings did not keep is reported
// (the next start would not know the folder).
TEST(FolderCommands, StartIndexGoesOnWhenSettingsOrWatchFail) {
  {
    CommandRig rig(config_with({"/a"}));
    rig.store->fail_load = true;
    ASSERT_EQ(rig.call("start_index", R"({"path":"/b"})"), failure("lectura rota"));
    EXPECT_EQ(rig.store->config->indexing.paths, std::vector<std::string>{"/a"});
    EXPECT_EQ(rig.watches().size(), 1u);
    EXPECT_EQ(rig.jobs().size(), 1u);
  }
  {
    CommandRig rig;
    rig.store->fail_save = true;
    rig.watch_rx.reset();  // the watch control has ended
    ASSERT_EQ(rig.call("start_index", R"({"path":"/b"})"), failure("escritura rota"));
    EXPECT_EQ(rig.jobs(), (std::vector<Job>{Job{Job::IndexFolder{"/b"}}}));
  }
  {
    CommandRig rig;
    CommandRig::poison(rig.state->watch_tx);
    ASSERT_EQ(rig.call("start_index", R"({"path":"/b"})"), ok_json("null"));
    EXPECT_EQ(rig.jobs().size(), 1u);
  }
  {  // The worker has ended: the settings and the watch stay, the command reports the send.
    CommandRig rig;
    rig.job_rx.reset();
    EXPECT_EQ(rig.call("start_index", R"({"path":"/b"})"), failure("sending on a closed channel"));
    EXPECT_EQ(rig.store->config->indexing.paths, std::vector<std::string>{"/b"});
    EXPECT_EQ(rig.watches().size(), 1u);
  }
}

// A path that names no folder that can be read is refused with what is wrong, and nothing is
// stored, watched or queued: it would be listed like any folder and said to be indexing.
TEST(FolderCommands, StartIndexRefusesWhatIsNotAReadableFolderAndChangesNothing) {
  const struct {
    std::string path;
    std::optional<platform::FolderState> found;  // none: the rig's answer for the path
    std::string want;
  } cases[] = {
      {"docs", std::nullopt, "ruta no absoluta: docs"},
      {"", std::nullopt, "ruta no absoluta: "},
      {"/home/ana/Documnetos", platform::FolderState::Missing, "no existe la carpeta: /home/ana/Documnetos"},
      {"/home/ana/notas.txt", platform::FolderState::NotFolder, "no es una carpeta: /home/ana/notas.txt"},
      {"/root/privado", platform::FolderState::Unreadable, "no se puede leer la carpeta: /root/privado"},
  };
  for (const auto& c : cases) {
    CommandRig rig(config_with({"/a"}, {"/home/ana/Documnetos"}));
    if (c.found) rig.folder_states[c.path] = *c.found;
    EXPECT_EQ(rig.call("start_index", R"({"path":)" + json_string(c.path) + "}"), failure(c.want)) << c.path;
    EXPECT_EQ(rig.store->saves, 0) << c.path;
    EXPECT_EQ(rig.store->config, config_with({"/a"}, {"/home/ana/Documnetos"})) << c.path;
    EXPECT_TRUE(rig.watches().empty()) << c.path;
    EXPECT_TRUE(rig.jobs().empty()) << c.path;
  }
}

// --- folder_infos ---------------------------------------------------------------------------------

// A listed folder that went away (or can no longer be read) stays listed, with its count, and says so.
TEST(FolderCommands, FolderInfosKeepsAFolderThatCannotBeReadAndMarksIt) {
  CommandRig rig(config_with({"/d/a", "/d/gone", "/d/closed"}, {"/d/closed"}));
  rig.folder_states["/d/gone"] = platform::FolderState::Missing;
  rig.folder_states["/d/closed"] = platform::FolderState::Unreadable;
  rig.store->mtimes = {{"/d/gone/1.pdf", "1:1"}};
  EXPECT_EQ(rig.call("folder_infos"),
            ok_json(R"([{"path":"/d/a","count":0,"enabled":true},{"path":"/d/gone","count":1,"enabled":true,"unreadable":true},)"
                    R"({"path":"/d/closed","count":0,"enabled":false,"unreadable":true}])"));
}

// A folder's look-up that overlaps one under way takes its answer, so a folder on a slow disk or share
// is not told unreadable: a listed folder added again (pressing "Añadir" twice), or the list of the
// folders drawn meanwhile, waits for the first look-up and answers as it does. The folder is looked
// up once.
TEST(FolderCommands, ALookUpWhileTheFolderIsLookedUpAlreadyTakesItsAnswer) {
  for (const char* second : {"start_index", "folder_infos"}) {
    SCOPED_TRACE(second);
    CommandRig rig(config_with({"/d/a", "/mnt/lenta"}));
    std::mutex mu;
    std::condition_variable cv;
    bool released = false, waiting = false;
    int looked_up = 0;
    rig.while_looking_up = [&](std::string_view path) {
      if (path != "/mnt/lenta") return;
      std::unique_lock lock(mu);
      ++looked_up;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    };
    platform::when_waiting_for_look_up([&](std::string_view) {
      std::lock_guard lock(mu);
      waiting = true;
      cv.notify_all();
    });
    const std::string add = R"({"path":"/mnt/lenta"})";
    auto first = std::async(std::launch::async, [&] { return rig.call("start_index", add); });
    std::unique_lock lock(mu);
    const bool entered = cv.wait_for(lock, std::chrono::seconds(30), [&] { return looked_up == 1; });
    lock.unlock();
    auto later = std::async(std::launch::async, [&] { return rig.call(second, second == std::string("start_index") ? add : "{}"); });
    lock.lock();
    // The later call waits for the look-up under way, or (wrongly) answers at once.
    const bool overlapped = cv.wait_for(lock, std::chrono::seconds(30), [&] {
      return waiting || later.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    released = true;
    cv.notify_all();
    lock.unlock();
    platform::when_waiting_for_look_up({});
    ASSERT_TRUE(entered && overlapped);
    EXPECT_EQ(first.get(), ok_json("null"));
    if (second == std::string("start_index")) {
      EXPECT_EQ(later.get(), ok_json("null")) << "a second press was told the folder cannot be read";
    } else {
      EXPECT_EQ(later.get(), ok_json(R"([{"path":"/d/a","count":0,"enabled":true},{"path":"/mnt/lenta","count":0,"enabled":true}])"))
          << "the list told the folder being added unreadable";
    }
    EXPECT_EQ(looked_up, 1);
    EXPECT_EQ(rig.store->config, config_with({"/d/a", "/mnt/lenta"}));
  }
}

// A listed folder on a mount that stopped answering: its look-up runs once the engine is let go (the
// searches, the worker and the window's commands need it meanwhile), and is given up after the
// limit, so the call that started it answers that the folder cannot be read. While it stays stuck,
// later calls are answered so at once, with no further look-up: neither the settings list nor adding
// that folder again piles up threads that wait for good. Once it answers, it is a folder again.
TEST(FolderCommands, AFolderWhoseLookupHangsHoldsNeitherTheEngineNorTheLaterCalls) {
  CommandRig rig(config_with({"/d/a", "/mnt/colgada"}), [](CommandServices& services) {
    services.folder_stalls.limit = std::chrono::milliseconds(300);
  });
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> looked_up{0};
  rig.while_looking_up = [&](std::string_view path) {
    if (path != "/mnt/colgada" || looked_up.fetch_add(1) != 0) return;
    entered.set_value();
    released.wait();
  };
  auto first = std::async(std::launch::async, [&] { return rig.call("folder_infos"); });
  entered.get_future().wait();

  EXPECT_TRUE(rig.state->engine.try_lock().has_value()) << "the engine is held while a folder is looked up";
  // Later calls: on a thread of their own, so that one that waits shows as a failure, not a hang.
  auto later = std::async(std::launch::async, [&] {
    auto gave_up = rig.call("folder_infos");
    return std::tuple{gave_up, rig.call("folder_infos"), rig.call("start_index", R"({"path":"/mnt/colgada"})")};
  });
  const bool answered = later.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
                        first.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  morvane::common::wait_for_bounded_calls();
  ASSERT_TRUE(answered) << "a call waited for the folder that hangs past the look-up's limit";
  const std::string unreadable = R"([{"path":"/d/a","count":0,"enabled":true},)"
                                 R"({"path":"/mnt/colgada","count":0,"enabled":true,"unreadable":true}])";
  EXPECT_EQ(first.get(), ok_json(unreadable));
  const auto [gave_up, stuck, added] = later.get();
  EXPECT_EQ(gave_up, ok_json(unreadable));
  EXPECT_EQ(stuck, ok_json(unreadable));
  EXPECT_EQ(added, failure("no se puede leer la carpeta: /mnt/colgada"));
  EXPECT_EQ(looked_up.load(), 1) << "the stuck folder was looked up again";
  EXPECT_EQ(rig.store->config, config_with({"/d/a", "/mnt/colgada"}));
  // Once it answers, it is a folder again.
  EXPECT_EQ(rig.call("folder_infos"), ok_json(R"([{"path":"/d/a","count":0,"enabled":true},{"path":"/mnt/colgada","count":0,"enabled":true}])"));
}

// Two listed folders of one network share stop answering while the settings list is open: the page
// asks for the list after every commit, through the threads the window hands its commands to. Each
// folder's look-up is started once, however many lists ask for it, and given up after the limit:
// every list is answered, the two folders told unreadable, instead of waiting for good.
TEST(FolderCommands, TwoFoldersWhoseLookupsHangHoldNoLaterListOfTheFolders) {
  CommandRig rig(config_with({"/mnt/nas/a", "/mnt/nas/b", "/d/c"}), [](CommandServices& services) {
    services.folder_stalls.limit = std::chrono::milliseconds(300);
  });
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::multiset<std::string> held;  // the look-ups that wait, by folder
  rig.while_looking_up = [&](std::string_view path) {
    if (!path.starts_with("/mnt/nas/")) return;
    std::unique_lock lock(mu);
    held.insert(std::string(path));
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  std::vector<std::optional<app::CommandOutput>> answers(3);
  std::vector<int> times_answered(3, 0);
  const auto ask = [&](std::size_t slot) {
    rig.dispatcher->invoke_async(rig.app, "folder_infos", app::CommandInput(morvane::common::json::parse("{}").value()),
                                 [&, slot](std::optional<app::CommandOutput> out) {
                                   std::lock_guard lock(mu);
                                   answers[slot] = std::move(out);
                                   ++times_answered[slot];
                                   cv.notify_all();
                                 });
  };
  const auto until = [&](auto done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), done);
  };
  ask(0);
  ASSERT_TRUE(until([&] { return held.size() == 1; }));
  ask(1);
  ask(2);
  const bool answered = until([&] { return answers[0] && answers[1] && answers[2]; });
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  morvane::common::wait_for_bounded_calls();
  std::lock_guard lock(mu);
  ASSERT_TRUE(answered) << "a list of the folders waited for good behind the held look-ups";
  for (const auto& answer : answers) {
    EXPECT_EQ(answer, ok_json(R"([{"path":"/mnt/nas/a","count":0,"enabled":true,"unreadable":true},)"
                              R"({"path":"/mnt/nas/b","count":0,"enabled":true,"unreadable":true},)"
                              R"({"path":"/d/c","count":0,"enabled":true}])"));
  }
  EXPECT_EQ(held, (std::multiset<std::string>{"/mnt/nas/a", "/mnt/nas/b"})) << "one look-up per folder that hangs";
  EXPECT_EQ(times_answered, (std::vector<int>{1, 1, 1}));
}

// A switched-on folder's row carries what its last pass could not read, until a pass reads it whole;
// switching the folder off or forgetting it drops it (its passes end, and nothing is left to tell).
TEST(FolderCommands, FolderInfosTellsWhatTheLastPassCouldNotRead) {
  CommandRig rig(config_with({"/d/a", "/d/b", "/d/c"}, {"/d/c"}));
  *rig.state->unread_folders.lock() = {
      {"/d/a", {{"/d/a/privado", app::UnreadWhy::Unreadable}, {"/d/a/cerrado", app::UnreadWhy::Unreadable}}},
      {"/d/b", {{"/d/b", app::UnreadWhy::LeadsElsewhere}}},
      {"/d/c", {{"/d/c", app::UnreadWhy::NoAnswer}}},
  };
  EXPECT_EQ(rig.call("folder_infos"),
            ok_json(R"([{"path":"/d/a","count":0,"enabled":true,"unread":[{"path":"/d/a/privado","why":"unreadable"},)"
                    R"({"path":"/d/a/cerrado","why":"unreadable"}]},)"
                    R"({"path":"/d/b","count":0,"enabled":true,"unread":[{"path":"/d/b","why":"elsewhere"}]},)"
                    R"({"path":"/d/c","count":0,"enabled":false}])"));
  ASSERT_EQ(rig.call("set_folder_enabled", R"({"path":"/d/a","enabled":false})"), ok_json("null"));
  ASSERT_EQ(rig.call("remove_folder", R"({"path":"/d/b"})"), ok_json("null"));
  EXPECT_EQ(rig.state->unread_folders.lock()->size(), 1u);
  EXPECT_TRUE(rig.state->unread_folders.lock()->contains("/d/c"));
}

TEST(FolderCommands, FolderInfosCountsEachFoldersOwnSignatures) {
  CommandRig rig(config_with({"/d/a", "/d/ab", "/d/c/", "", "/d/none"}, {"/d/ab"}));
  rig.store->mtimes = {{"/d/a/1.pdf", "1:1"},   {"/d/a/sub/2.txt", "1:1"}, {"/d/ab/3.txt", "1:1"},
                       {"/d/abc.txt", "1:1"},   {"/d/c/x.md", "1:1"},      {"/D/a/5.txt", "1:1"},
                       {"pst:/d/a/m.pst#1", "1"}};
  EXPECT_EQ(rig.call("folder_infos"),
            ok_json(R"([{"path":"/d/a","count":2,"enabled":true},{"path":"/d/ab","count":1,"enabled":false},)"
                    R"({"path":"/d/c/","count":1,"enabled":true},{"path":"","count":0,"enabled":true,"unreadable":true},)"
                    R"({"path":"/d/none","count":0,"enabled":true}])"));
  rig.store->mtimes.clear();
  // Counts that cannot be read are told as a failure, never as folders of 0 files.
  rig.store->fail_mtimes = true;
  EXPECT_EQ(rig.call("folder_infos"), failure("DB corrupted: mtimes"));
  rig.store->fail_mtimes = false;
  EXPECT_EQ(rig.call("folder_infos"),
            ok_json(R"([{"path":"/d/a","count":0,"enabled":true},{"path":"/d/ab","count":0,"enabled":false},)"
                    R"({"path":"/d/c/","count":0,"enabled":true},{"path":"","count":0,"enabled":true,"unreadable":true},)"
                    R"({"path":"/d/none","count":0,"enabled":true}])"));
}

// A switched-on folder below which the system could not watch every folder says so (the notifier
// knows folders without their trailing separator); a switched-off one is followed by nobody anyway.
TEST(FolderCommands, FolderInfosMarksTheFoldersWhoseChangesAreNotAllFollowed) {
  CommandRig rig(config_with({"/d/a", "/d/b/", "/d/c"}, {"/d/c"}));
  *rig.state->unfollowed_folders.lock() = {"/d/b", "/d/c"};
  EXPECT_EQ(rig.call("folder_infos"),
            ok_json(R"([{"path":"/d/a","count":0,"enabled":true},{"path":"/d/b/","count":0,"enabled":true,"unfollowed":true},)"
                    R"({"path":"/d/c","count":0,"enabled":false}])"));
}

// The counts behind folder_infos, in whatever order a stand-in store hands its rows.
TEST(FolderCommands, PrefixCountsWhateverOrderTheStoreHandsTheRowsIn) {
  const std::vector<std::pair<std::string, std::string>> sorted = {
      {"/a", "1"},         {"/a/", "1"},        {"/a/b", "1"},   {"/a/b/c", "1"}, {"/a/b/d", "1"},
      {"/a/b0", "1"},      {"/a/c\xff", "1"},  {"/a/c\xff\xff", "1"}, {"/a0", "1"}, {"\xff", "1"}};
  const std::vector<std::pair<std::string, std::string>> reversed(sorted.rbegin(), sorted.rend());
  const std::vector<std::string> prefixes = {"/a/", "/a/b/", "/a/b", "/a/c\xff", "/a/c\xff\xff", "/0", "\xff", "", "/a/b/"};
  const std::vector<std::uint64_t> want = {7, 2, 4, 2, 1, 0, 1, 10, 2};
  for (const auto* rows : {&sorted, &reversed}) {
    CommandRig rig;
    rig.store->mtimes = *rows;
    auto engine = rig.state->engine.lock();
    auto counts = engine->count_keys_with_prefixes(prefixes);
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(*counts, want);
    for (std::size_t i = 0; i < prefixes.size(); ++i) EXPECT_EQ(*engine->count_keys_with_prefix(prefixes[i]), want[i]);
  }
  CommandRig rig;
  rig.store->fail_mtimes = true;
  auto engine = rig.state->engine.lock();
  EXPECT_EQ(engine->count_keys_with_prefixes({}).value(), std::vector<std::uint64_t>{});
  EXPECT_FALSE(engine->count_keys_with_prefixes({"/a/"}).ok());
}

TEST(FolderCommands, FolderInfosWithoutFoldersOrSettings) {
  CommandRig rig;
  EXPECT_EQ(rig.call("folder_infos"), ok_json("[]"));
  rig.store->fail_load = true;
  EXPECT_EQ(rig.call("folder_infos"), failure("lectura rota"));
}

// --- set_file_types / set_excluded ----------------------------------------------------------------

TEST(FolderCommands, TypeAndExclusionListsAreStoredAsReceived) {
  CommandRig rig(config_with({"/a"}));
  ASSERT_EQ(rig.call("set_file_types", R"({"types":["PDF","pdf","","docx"]})"), ok_json("null"));
  ASSERT_EQ(rig.call("set_excluded", R"({"excluded":["node_modules","","node_modules"," tmp "]})"), ok_json("null"));
  EXPECT_EQ(rig.store->config->indexing.file_types, (std::vector<std::string>{"PDF", "pdf", "", "docx"}));
  EXPECT_EQ(rig.store->config->indexing.excluded,
            (std::vector<std::string>{"node_modules", "", "node_modules", " tmp "}));
  EXPECT_EQ(rig.store->config->indexing.paths, std::vector<std::string>{"/a"});
  ASSERT_EQ(rig.call("set_file_types", R"({"types":[]})"), ok_json("null"));
  EXPECT_TRUE(rig.store->config->indexing.file_types.empty());
  EXPECT_TRUE(rig.jobs().empty());
  EXPECT_TRUE(rig.watches().empty());

  for (const char* command : {"set_file_types", "set_excluded"}) {
    std::string args = std::string(R"({")") + (command[4] == 'f' ? "types" : "excluded") + R"(":["x"]})";
    CommandRig failing;
    failing.store->fail_load = true;
    EXPECT_EQ(failing.call(command, args), failure("lectura rota"));
    failing.store->fail_load = false;
    failing.store->fail_save = true;
    EXPECT_EQ(failing.call(command, args), failure("escritura rota"));
    EXPECT_EQ(*failing.store->config, state::default_config());
  }
}

// --- indexing control -----------------------------------------------------------------------------

TEST(IndexingCommands, ReindexAndRebuildQueueTheirJobsInOrder) {
  CommandRig rig;
  EXPECT_EQ(rig.call("rebuild"), ok_json("null"));
  EXPECT_EQ(rig.call("rebuild"), ok_json("null"));
  EXPECT_EQ(rig.call("reindex"), ok_json("null"));
  EXPECT_EQ(rig.jobs(), (std::vector<Job>{Job{Job::Rebuild{}}, Job{Job::Rebuild{}}, Job{Job::Reindex{}}}));
  rig.job_rx.reset();
  EXPECT_EQ(rig.call("reindex"), failure("sending on a closed channel"));
  EXPECT_EQ(rig.call("rebuild"), failure("sending on a closed channel"));
}

TEST(IndexingCommands, PauseAndCancelSetTheFlags) {
  CommandRig rig;
  ASSERT_EQ(rig.call("pause_index", R"({"paused":false})"), ok_json("null"));
  EXPECT_FALSE(rig.state->paused->load());
  ASSERT_EQ(rig.call("pause_index", R"({"paused":true})"), ok_json("null"));
  EXPECT_TRUE(rig.state->paused->load());
  ASSERT_EQ(rig.call("pause_index", R"({"paused":true})"), ok_json("null"));
  EXPECT_TRUE(rig.state->paused->load());
  // A string is not a boolean: nothing changes.
  EXPECT_EQ(rig.call("pause_index", R"({"paused":"false"})")->kind, app::CommandOutput::Kind::Error);
  EXPECT_TRUE(rig.state->paused->load());
  ASSERT_EQ(rig.call("cancel_index"), ok_json("null"));
  EXPECT_TRUE(rig.state->cancel->load());
  EXPECT_FALSE(rig.state->paused->load());
  EXPECT_TRUE(rig.jobs().empty());
  // Neither takes a lock: they work with every lock poisoned.
  CommandRig::poison(rig.state->engine);
  CommandRig::poison(rig.state->job_tx);
  CommandRig::poison(rig.state->watch_tx);
  EXPECT_EQ(rig.call("pause_index", R"({"paused":true})"), ok_json("null"));
  EXPECT_EQ(rig.call("cancel_index"), ok_json("null"));
  EXPECT_FALSE(rig.state->paused->load());
}

// What the jobs last announced, for a page that starts listening while one runs: idle before any
// job, then the last state and the running job's last progress as they were sent, and what the last
// pass of each folder could not read.
TEST(IndexingCommands, IndexStatusAnswersTheLastAnnouncements) {
  CommandRig rig;
  EXPECT_EQ(rig.call("index_status"), ok_json(R"({"state":{"running":false,"paused":false},"progress":null,"unread":[]})"));
  {
    auto activity = rig.state->activity.lock();
    activity->state_json = R"({"running":true,"paused":true,"folders":["/d/\u00e9"]})";
    activity->progress_json = R"({"done":256,"total":1000,"folders":["/d/\u00e9"]})";
  }
  EXPECT_EQ(rig.call("index_status"),
            ok_json(R"({"state":{"running":true,"paused":true,"folders":["/d/\u00e9"]},)"
                    R"("progress":{"done":256,"total":1000,"folders":["/d/\u00e9"]},"unread":[]})"));
  rig.state->activity.lock()->progress_json.clear();
  rig.state->activity.lock()->state_json = R"({"running":false,"paused":false,"pst":"/m/a.pst"})";
  *rig.state->unread_folders.lock() = {
      {"/d/a", {{"/d/a/privado", app::UnreadWhy::Unreadable}}},
      {"/d/b", {{"/d/b", app::UnreadWhy::LeadsElsewhere}}},
  };
  EXPECT_EQ(rig.call("index_status"),
            ok_json(R"({"state":{"running":false,"paused":false,"pst":"/m/a.pst"},"progress":null,"unread":[)"
                    R"({"path":"/d/a","complete":false,"unread":[{"path":"/d/a/privado","why":"unreadable"}]},)"
                    R"({"path":"/d/b","complete":false,"unread":[{"path":"/d/b","why":"elsewhere"}]}]})"));
}

// --- statistics -----------------------------------------------------------------------------------

TEST(StatsCommands, NumDocsAndIndexPath) {
  CommandRig rig;
  rig.index->docs = 123456;
  EXPECT_EQ(rig.call("num_docs"), ok_json("123456"));
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"LOCALAPPDATA", "/l"}}, R"("/l/Yelto/data")"},
      {{}, R"("yelto-data")"},
      {{{"LOCALAPPDATA", "/bad\xff"}}, R"("yelto-data")"},
      // A home folder whose name is not UTF-8 is not used.
      {{{"HOME", "/home/jos\xe9"}}, R"("yelto-data")"},
      {{{"HOME", "/home/a \"q\""}}, R"("/home/a \"q\"/.local/share/Yelto/data")"},
  };
  for (const Case& c : cases) {
    rig.env = platform::MapEnvironment(c.env);
    EXPECT_EQ(rig.call("index_path"), ok_json(c.want));
  }
}

}  // namespace
}  // namespace yelto::commands
