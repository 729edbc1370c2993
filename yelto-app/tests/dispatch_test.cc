// The dispatcher: exact names, argument reading in table order with its texts, the shared state
// look-up, and the shared answers of a poisoned lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "yelto-app/src/main/commands/command_table.h"
#include "yelto-app/src/main/platform/request_pool.h"
#include "yelto-app/tests/commands_fixture.h"

namespace yelto::commands {
namespace {

using testing::CommandRig;
using testing::failure;
using testing::ok_json;
using testing::json_string;
namespace json = morvane::common::json;

// Every command name the page may call, in the table's order.
const std::vector<std::string> kAllNames = {
    "search", "get_preview", "num_docs", "index_counts", "index_path", "get_config", "set_config", "set_hotkey",
    "hotkey_status", "start_index", "folder_infos", "set_folder_enabled", "remove_folder", "set_file_types", "set_excluded",
    "index_paths", "reindex", "rebuild", "pause_index", "cancel_index", "index_status", "open_in_source",
    "open_containing_folder", "read_file_bytes", "read_text_raw", "add_pst", "remove_pst", "pst_infos",
    "open_mail", "mail_attachments", "open_attachment", "attachment_temp_path", "outlook_status",
    "set_outlook_enabled", "outlook_folders", "set_outlook_folders", "sync_outlook_now", "open_outlook_mail",
    "open_outlook_attachment", "outlook_attachment_path"};

TEST(CommandTable, HoldsTheFortyNamesWithTheirArguments) {
  std::vector<std::string> names;
  for (const CommandEntry& c : command_table()) names.emplace_back(c.name);
  EXPECT_EQ(names, kAllNames);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 40u);
  for (const std::string& n : names) {
    EXPECT_TRUE(n.size() >= 6 && n.size() <= 23) << n;
    EXPECT_TRUE(std::all_of(n.begin(), n.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; })) << n;
  }
  // Keys in the order they are read, with their kinds.
  auto keys = [](std::string_view name) {
    std::string out;
    for (const ArgEntry& a : find_command(name)->args) out += std::string(a.key) + ":" + std::to_string(int(a.kind)) + " ";
    return out;
  };
  EXPECT_EQ(keys("search"), "text:0 types:3 scope:0 searchIn:0 filters:4 sort:5 offset:2 ");
  EXPECT_EQ(keys("set_folder_enabled"), "path:0 enabled:1 ");
  EXPECT_EQ(keys("set_config"), "config:6 ");
  EXPECT_EQ(keys("get_preview"), "id:0 query:0 ");
  EXPECT_EQ(keys("set_outlook_folders"), "paths:3 ");
  EXPECT_EQ(keys("reindex"), "");
  // The state is looked up after the arguments only by the two that reach it through the handle;
  // the twelve that need no state never look it up.
  std::set<std::string> after, none;
  for (const CommandEntry& c : command_table()) {
    if (c.state == StateLookup::AfterArgs) after.emplace(c.name);
    if (c.state == StateLookup::None) none.emplace(c.name);
  }
  EXPECT_EQ(after, (std::set<std::string>{"set_folder_enabled", "remove_folder"}));
  EXPECT_EQ(none, (std::set<std::string>{"index_path", "open_in_source", "open_containing_folder", "read_file_bytes",
                                         "read_text_raw", "open_mail", "mail_attachments", "open_attachment",
                                         "attachment_temp_path", "open_outlook_mail", "open_outlook_attachment",
                                         "outlook_attachment_path"}));
}

TEST(CommandTable, NearMissesOfEveryNameAreNotFound) {
  for (const std::string& n : kAllNames) {
    ASSERT_NE(find_command(n), nullptr) << n;
    std::string upper = n;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    const std::string misses[] = {upper, n + " ", " " + n, n.substr(0, n.size() - 1), n + "s",
                                  n + std::string(1, '\0'), n + "\n"};
    for (const std::string& m : misses) {
      // index_path and index_paths are one letter apart: each is the other's near miss.
      if (std::find(kAllNames.begin(), kAllNames.end(), m) != kAllNames.end()) continue;
      EXPECT_EQ(find_command(m), nullptr) << "[" << m << "]";
    }
  }
  for (const char* m : {"", "_", "searchs", "Search", "SEARCH", "get-config", "getConfig", "get config",
                        "index_path/", "@confirm"})
    EXPECT_EQ(find_command(m), nullptr) << m;
}

TEST(Dispatch, OnlyExactNamesWithABodyAreHandled) {
  CommandRig rig;
  EXPECT_EQ(rig.call("reindex"), ok_json("null"));
  EXPECT_EQ(rig.jobs().size(), 1u);
  for (const char* m : {"Reindex", "reindex ", "REINDEX", "re_index", "reindexx", "reinde", ""})
    EXPECT_EQ(rig.call(m), std::nullopt) << m;
  EXPECT_TRUE(rig.jobs().empty());
}

// One command per argument kind, called with every wrong form of the value.
TEST(Dispatch, ArgumentKindsAgainstWrongValues) {
  struct Case {
    std::string command;
    std::string args;  // "bytes" for a bytes payload
    std::string want;
  };
  auto inv = [](std::string key, std::string cmd, std::string reason) {
    return "invalid args `" + key + "` for command `" + cmd + "`: " + reason;
  };
  const Case cases[] = {
      // text
      {"open_in_source", "{}", inv("path", "open_in_source", "command open_in_source missing required key path")},
      {"open_in_source", R"({"path":null})", inv("path", "open_in_source", "invalid type: null, expected a string")},
      {"open_in_source", R"({"path":7})", inv("path", "open_in_source", "invalid type: integer `7`, expected a string")},
      {"open_in_source", R"({"path":["/a"]})", inv("path", "open_in_source", "invalid type: sequence, expected a string")},
      {"open_in_source", "bytes",
       inv("path", "open_in_source",
           "command open_in_source expected a value for key path but the IPC call used a bytes payload")},
      // boolean
      {"pause_index", "{}", inv("paused", "pause_index", "command pause_index missing required key paused")},
      {"pause_index", R"({"paused":null})", inv("paused", "pause_index", "invalid type: null, expected a boolean")},
      {"pause_index", R"({"paused":"true"})",
       inv("paused", "pause_index", "invalid type: string \"true\", expected a boolean")},
      {"pause_index", R"({"paused":1})", inv("paused", "pause_index", "invalid type: integer `1`, expected a boolean")},
      {"pause_index", "bytes",
       inv("paused", "pause_index",
           "command pause_index expected a value for key paused but the IPC call used a bytes payload")},
      // list of texts
      {"set_file_types", "{}", inv("types", "set_file_types", "command set_file_types missing required key types")},
      {"set_file_types", R"({"types":null})", inv("types", "set_file_types", "invalid type: null, expected a sequence")},
      {"set_file_types", R"({"types":"pdf"})",
       inv("types", "set_file_types", "invalid type: string \"pdf\", expected a sequence")},
      {"set_file_types", R"({"types":["pdf",1]})",
       inv("types", "set_file_types", "invalid type: integer `1`, expected a string")},
      {"set_file_types", "bytes",
       inv("types", "set_file_types",
           "command set_file_types expected a value for key types but the IPC call used a bytes payload")},
      // record (the settings)
      {"set_config", "{}", inv("config", "set_config", "command set_config missing required key config")},
      {"set_config", R"({"config":null})", inv("config", "set_config", "invalid type: null, expected struct Config")},
      {"set_config", R"({"config":"{}"})",
       inv("config", "set_config", "invalid type: string \"{}\", expected struct Config")},
      {"set_config", R"({"config":{}})", inv("config", "set_config", "missing field `version`")},
      {"set_config", "bytes",
       inv("config", "set_config",
           "command set_config expected a value for key config but the IPC call used a bytes payload")},
  };
  for (const Case& c : cases) {
    CommandRig rig;
    auto out = c.args == "bytes" ? rig.call_bytes(c.command, "\x01\x02") : rig.call(c.command, c.args);
    EXPECT_EQ(out, failure(c.want)) << c.command << " " << c.args;
    // Nothing of the command happened.
    EXPECT_EQ(rig.store->saves, 0) << c.command << " " << c.args;
    EXPECT_FALSE(rig.state->paused->load());
    EXPECT_TRUE(rig.opener.calls.empty());
  }
}

// The unsigned integer, the filters and the sort records, read through the table of `search`
// (its body comes with the engine's search; its arguments are read the same way now).
TEST(Dispatch, SearchArgumentsAreReadInOrderWithTheirTexts) {
  const CommandEntry& search = *find_command("search");
  const std::string filters =
      R"({"name":"","from":"","to":"","folder":"","ext":"","dateFromMs":0,"sizeMin":0,"sizeMax":0})";
  const std::string head = R"("text":"a","types":["pdf"],"scope":"all","searchIn":"both","filters":)" + filters +
                           R"(,"sort":{"field":"relevance","dir":"desc"})";
  auto read = [&](const std::string& body) -> std::string {
    auto v = morvane::common::json::parse(body);
    EXPECT_TRUE(v.ok()) << body;
    auto r = read_command_args(search, app::CommandInput(std::move(v).value()));
    return r.ok() ? "ok" : r.error();
  };
  auto inv = [](std::string key, std::string reason) {
    return "invalid args `" + key + "` for command `search`: " + reason;
  };
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"{" + head + R"(,"offset":0})", "ok"},
      {"{" + head + R"(,"offset":18446744073709551615})", "ok"},
      {"{" + head + "}", inv("offset", "command search missing required key offset")},
      {R"({"types":[]})", inv("text", "command search missing required key text")},
      {"{" + head + R"(,"offset":-1})", inv("offset", "invalid value: integer `-1`, expected u64")},
      {"{" + head + R"(,"offset":2.5})", inv("offset", "invalid type: floating point `2.5`, expected u64")},
      {"{" + head + R"(,"offset":1e2})", inv("offset", "invalid type: floating point `100.0`, expected u64")},
      {"{" + head + R"(,"offset":18446744073709551616})",
       inv("offset", "invalid type: floating point `18446744073709552000.0`, expected u64")},
      {"{" + head + R"(,"offset":null})", inv("offset", "invalid type: null, expected u64")},
      {"{" + head + R"(,"offset":"0"})", inv("offset", "invalid type: string \"0\", expected u64")},
      // filters without hasAtt read; without sizeMax they fail, naming the key filters.
      {R"({"text":"","types":[],"scope":"","searchIn":"","filters":{"name":"","from":"","to":"","folder":"","ext":"","dateFromMs":0,"sizeMin":0},"sort":["a","b"],"offset":0})",
       inv("filters", "missing field `sizeMax`")},
      {R"({"text":"","types":[],"scope":"","searchIn":"","filters":null,"sort":["a","b"],"offset":0})",
       inv("filters", "invalid type: null, expected struct Filters")},
      {R"({"text":"","types":[],"scope":"","searchIn":"","filters":["","","","","",0,0,0],"sort":["a"],"offset":0})",
       inv("sort", "invalid length 1, expected struct SortSpec with 2 elements")},
      {R"({"text":"","types":[],"scope":"","searchIn":"","filters":["","","","","",0,0,0],"sort":{"field":"a"},"offset":0})",
       inv("sort", "missing field `dir`")},
      // Two faulty keys: the first one read is named.
      {R"({"text":1,"offset":-1})", inv("text", "invalid type: integer `1`, expected a string")},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.body), c.want) << c.body;
  auto bytes = read_command_args(search, app::CommandInput(std::string("x")));
  EXPECT_EQ(bytes.error(),
            inv("text", "command search expected a value for key text but the IPC call used a bytes payload"));
}

TEST(Dispatch, KeysNoCommandReadsAreIgnored) {
  CommandRig rig;
  EXPECT_EQ(rig.call("reindex", R"({"unused":[1,{"x":null}],"path":3})"), ok_json("null"));
  EXPECT_EQ(rig.call_bytes("rebuild", "payload"), ok_json("null"));
  EXPECT_EQ(rig.call("pause_index", R"({"paused":true,"paused2":"x"})"), ok_json("null"));
  EXPECT_EQ(rig.jobs().size(), 2u);
}

TEST(Dispatch, CommandsWithoutStateNeverLookItUp) {
  // No AppState registered: looking it up would stop the program.
  app::AppHandle bare;
  platform::MapEnvironment env;
  env.set("LOCALAPPDATA", "/l");
  CommandServices services;
  services.env = &env;
  Dispatcher d(std::move(services));
  EXPECT_EQ(d.invoke(bare, "index_path", app::CommandInput(morvane::common::json::Value())),
            ok_json("\"/l/Yelto/data\""));
}

// Every command that needs the engine answers the same way for as long as the lock stays poisoned.
TEST(Dispatch, PoisonedEngineLock) {
  struct Case {
    std::string command;
    std::string args;
    app::CommandOutput want;
  };
  const Case cases[] = {
      {"get_config", "{}", failure("estado bloqueado")},
      {"set_config", R"({"config":)" + *state::default_config().to_json() + "}", failure("estado bloqueado")},
      {"set_hotkey", R"({"hotkey":"Alt+Space"})", failure("estado bloqueado")},
      {"folder_infos", "{}", failure("estado bloqueado")},
      {"set_file_types", R"({"types":["pdf"]})", failure("estado bloqueado")},
      {"set_excluded", R"({"excluded":["tmp"]})", failure("estado bloqueado")},
      {"num_docs", "{}", ok_json("0")},
      // Counts that could not be made are no empty index.
      {"index_counts", "{}", failure("estado bloqueado")},
      {"search",
       R"({"text":"","types":[],"scope":"all","searchIn":"both","filters":["","","","","",0,0,0],)"
       R"("sort":["relevance","desc"],"offset":0})",
       failure("estado bloqueado")},
      {"get_preview", R"({"id":"/a","query":""})", failure("estado bloqueado")},
      {"index_paths", R"({"paths":["/a"]})", failure("estado bloqueado")},
      // The settings step is skipped; the watch and the jobs still go out, and the page hears that
      // the settings were not changed.
      {"remove_folder", R"({"path":"/data/docs"})", failure("estado bloqueado")},
      {"set_folder_enabled", R"({"path":"/data/docs","enabled":false})", failure("estado bloqueado")},
      {"start_index", R"({"path":"/data/docs"})", failure("estado bloqueado")},
      {"add_pst", R"({"path":"/data/a.pst"})", failure("estado bloqueado")},
      // No engine involved.
      {"reindex", "{}", ok_json("null")},
      {"index_status", "{}", ok_json(R"({"state":{"running":false,"paused":false},"progress":null,"unread":[]})")},
  };
  for (const Case& c : cases) {
    CommandRig rig;
    rig.index->docs = 5;
    CommandRig::poison(rig.state->engine);
    for (int round = 0; round < 2; ++round) EXPECT_EQ(rig.call(c.command, c.args), c.want) << c.command;
    EXPECT_EQ(rig.store->saves, 0) << c.command;
    EXPECT_EQ(rig.store->config, state::default_config()) << c.command;
  }
}

TEST(Dispatch, PoisonedJobQueueLock) {
  for (const char* command : {"reindex", "rebuild"}) {
    CommandRig rig;
    CommandRig::poison(rig.state->job_tx);
    EXPECT_EQ(rig.call(command), failure("cola bloqueada"));
    EXPECT_TRUE(rig.jobs().empty());
  }
  // start_index has changed the settings and sent the watch before the queue refuses.
  CommandRig rig;
  CommandRig::poison(rig.state->job_tx);
  EXPECT_EQ(rig.call("start_index", R"({"path":"/d"})"), failure("cola bloqueada"));
  EXPECT_EQ(rig.store->config->indexing.paths, std::vector<std::string>{"/d"});
  EXPECT_EQ(rig.watches().size(), 1u);
}

// The window quits (the engine is closed) while a search, a preview or a file read still runs on a
// thread of its own: each gets an answer, never a handle that is gone.
TEST(Dispatch, CommandsAfterTheEngineClosedAnswerWithoutTheEngine) {
  CommandRig rig;
  rig.state->engine.lock()->close();
  EXPECT_EQ(rig.call("search", R"({"text":"x","types":[],"scope":"all","searchIn":"both",)"
                               R"("filters":["","","","","",0,0,0],"sort":["relevance","desc"],"offset":0})"),
            failure("the index is closed"));
  EXPECT_EQ(rig.call("get_preview", R"({"id":"/data/docs/a.txt","query":"x"})"), failure("the index is closed"));
  EXPECT_EQ(rig.call("num_docs"), ok_json("0"));
  EXPECT_EQ(rig.call("index_counts"), failure("the index is closed"));
  // With no settings to read, no folder is admitted.
  for (const char* name : {"read_text_raw", "read_file_bytes"}) {
    auto read = rig.call(name, R"({"path":"/data/docs/a.txt"})");
    ASSERT_TRUE(read.has_value()) << name;
    EXPECT_EQ(read->kind, app::CommandOutput::Kind::Error) << name;
  }
}

// A listed folder and a listed PST file stop answering (a network share): the page reads 200 files
// of the folder and opens 20 mails of the PST file. Each place holds at most two threads, the other
// calls wait in its lane; meanwhile a file of a healthy folder and a search are answered. Once the
// folder's queue is full, one more read is refused at once, never run on the caller's (the window's)
// thread. Every call waiting is answered once the places answer again.
TEST(Dispatch, CallsBelowAPlaceThatHangsHoldItsShareOfTheThreadsAndTheOthersAreAnswered) {
  yelto::testing::TempDir tree;
  const std::string far = tree.write("nas/a.txt", "lejos");
  const std::string near = tree.write("docs/b.txt", "cerca");
  const std::string pst = tree.write("nas2/archivo.pst", "PST");
  state::Config config = state::default_config();
  config.indexing.paths = {tree / "nas", tree / "docs"};
  config.indexing.pst_paths = {pst};
  CommandRig rig(config);
  rig.index->page = app::SearchPage{3, {}};

  // Every admitted path of the hung places waits here until they answer again.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::map<std::string, int> now, most;  // calls inside each hung place
  std::set<std::thread::id> threads;     // that ran a file command
  const std::thread::id caller = std::this_thread::get_id();
  bool ran_on_caller = false;
  CommandServices services;
  services.env = &rig.env;
  services.temp_dir = rig.temp.path();
  services.admitted = [&](const std::string& admitted) {
    std::unique_lock lock(mu);
    threads.insert(std::this_thread::get_id());
    ran_on_caller = ran_on_caller || std::this_thread::get_id() == caller;
    std::string place = admitted == pst ? pst : admitted.starts_with(tree / "nas/") ? tree / "nas" : "";
    if (place.empty()) return;
    most[place] = std::max(most[place], ++now[place]);
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    --now[place];
  };
  Dispatcher d(std::move(services));

  std::vector<std::optional<app::CommandOutput>> answers;
  std::vector<std::thread::id> answered_on;
  std::size_t answered = 0;
  const auto call = [&](std::string_view name, const std::string& args) {
    std::size_t slot;
    {
      std::lock_guard lock(mu);
      slot = answers.size();
      answers.emplace_back();
      answered_on.emplace_back();
    }
    d.invoke_async(rig.app, name, app::CommandInput(json::parse(args).value()),
                   [&, slot](std::optional<app::CommandOutput> out) {
                     std::lock_guard lock(mu);
                     answers[slot] = std::move(out);
                     answered_on[slot] = std::this_thread::get_id();
                     ++answered;
                     cv.notify_all();
                   });
    return slot;
  };
  const auto answer_of = [&](std::size_t slot) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return answers[slot].has_value(); });
    return answers[slot];
  };
  const std::string far_arg = R"({"path":)" + json_string(far) + "}";
  std::vector<std::size_t> waiting;
  for (int i = 0; i < 200; ++i) waiting.push_back(call("read_file_bytes", far_arg));
  for (int i = 0; i < 20; ++i) waiting.push_back(call("mail_attachments", R"({"id":)" + json_string("pst:" + pst + "#1") + "}"));
  {
    std::unique_lock lock(mu);
    // The folder came first and took two threads; the PST file has one while no other is free.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return now[tree / "nas"] == 2 && now[pst] >= 1; }));
  }

  EXPECT_EQ(answer_of(call("read_text_raw", R"({"path":)" + json_string(near) + "}")), ok_json(R"("cerca")"))
      << "a file of a healthy folder waited behind the places that hang";
  EXPECT_EQ(answer_of(call("search", R"({"text":"x","types":[],"scope":"all","searchIn":"both",)"
                                     R"("filters":["","","","","",0,0,0],"sort":["relevance","desc"],"offset":0})")),
            ok_json(R"({"total":3,"hits":[]})"))
      << "a search waited behind the places that hang";

  // The folder's lane holds two calls running and queues up to its bound; the next is refused at
  // once, here.
  for (std::size_t i = 200 - 2; i < platform::RequestPool::kMostQueuedPerLane; ++i)
    waiting.push_back(call("read_file_bytes", far_arg));
  const std::size_t refused = call("read_file_bytes", far_arg);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(answers[refused], failure("no hay hilo libre para la orden read_file_bytes"));
    EXPECT_EQ(answered_on[refused], caller);
    EXPECT_EQ(most[tree / "nas"], 2);
    EXPECT_LE(most[pst], 2);
    EXPECT_FALSE(ran_on_caller);
    released = true;
    cv.notify_all();
  }

  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered == answers.size(); }))
      << answered << " of " << answers.size();
  for (std::size_t slot : waiting) {
    ASSERT_TRUE(answers[slot].has_value()) << slot;
    if (slot < 200 || slot >= 222) {
      EXPECT_EQ(answers[slot], app::CommandOutput::bytes("lejos")) << slot;
    } else {
      EXPECT_EQ(answers[slot]->kind, app::CommandOutput::Kind::Error) << slot;  // not a real PST file
    }
  }
  EXPECT_EQ(most[tree / "nas"], 2);
  EXPECT_LE(most[pst], 2);
  EXPECT_LE(threads.size(), platform::RequestPool::kMostThreads);
  EXPECT_FALSE(ran_on_caller);
}

// A listed folder of a share that stopped answering holds the reads of the page's previews, and the
// open list of the folders holds its lookup. The user adds the same folder again to try once more:
// the addition takes the answer of the lookup under way, given up after its limit (the folder cannot
// be read), instead of waiting for good behind the reads that hang (it reads no file of the folder).
TEST(Dispatch, AddingAgainAFolderWhoseReadsHangIsAnsweredWithinTheLookupsLimit) {
  yelto::testing::TempDir tree;
  const std::string far = tree.write("nas/a.txt", "lejos");
  const std::string nas = tree / "nas";
  state::Config config = state::default_config();
  config.indexing.paths = {nas};
  CommandRig rig(config);

  std::mutex mu;
  std::condition_variable cv;
  bool released = false, looked_up = false;
  int reads_held = 0;
  CommandServices services;
  services.env = &rig.env;
  services.temp_dir = rig.temp.path();
  services.admitted = [&](const std::string& admitted) {
    if (!admitted.starts_with(nas + "/")) return;
    std::unique_lock lock(mu);
    ++reads_held;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  services.folder_stalls.limit = std::chrono::milliseconds(300);
  services.folder_state = [&](std::string_view path) {
    if (path == nas) {
      std::unique_lock lock(mu);
      looked_up = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    return platform::FolderState::Folder;
  };
  Dispatcher d(std::move(services));

  std::vector<std::optional<app::CommandOutput>> answers;
  std::vector<int> times_answered;
  const auto call = [&](std::string_view name, const std::string& args) {
    std::size_t slot;
    {
      std::lock_guard lock(mu);
      slot = answers.size();
      answers.emplace_back();
      times_answered.push_back(0);
    }
    d.invoke_async(rig.app, name, app::CommandInput(json::parse(args).value()),
                   [&, slot](std::optional<app::CommandOutput> out) {
                     std::lock_guard lock(mu);
                     answers[slot] = std::move(out);
                     ++times_answered[slot];
                     cv.notify_all();
                   });
    return slot;
  };
  const auto until = [&](auto done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), done);
  };
  const std::string far_arg = R"({"path":)" + json_string(far) + "}";
  call("read_file_bytes", far_arg);
  call("read_file_bytes", far_arg);
  ASSERT_TRUE(until([&] { return reads_held == 2; }));
  call("folder_infos", "{}");
  ASSERT_TRUE(until([&] { return looked_up; }));

  const std::size_t added = call("start_index", R"({"path":)" + json_string(nas) + "}");
  const bool answered = until([&] { return answers[added].has_value(); });
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  ASSERT_TRUE(until([&] { return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); }); }));
  // The lookup given up ends once let go; it uses this test's seam until then.
  morvane::common::wait_for_bounded_calls();
  std::lock_guard lock(mu);
  EXPECT_TRUE(answered) << "adding the folder again waited behind its reads that hang";
  EXPECT_EQ(answers[added], failure("no se puede leer la carpeta: " + nas));
  EXPECT_EQ(answers[0], app::CommandOutput::bytes("lejos"));
  EXPECT_EQ(answers[1], app::CommandOutput::bytes("lejos"));
  EXPECT_EQ(times_answered, (std::vector<int>{1, 1, 1, 1}));
}

// The program's own handler runs the commands that wait on another program (the desktop's opener,
// the file manager, PowerShell) or may take long (a search, a preview, reading a file or a mail) off
// the thread that serves the window, as the dispatcher does: the window never waits for them. The
// waiting ones are called with arguments they refuse at once, so nothing starts.
TEST(Dispatch, TheProgramsHandlerAnswersWaitingAndLongCommandsFromAnotherThread) {
  CommandRig rig;
  const std::shared_ptr<app::CommandHandler> handler = make_desktop_commands(rig.env, nullptr);
  using Kind = app::CommandOutput::Kind;
  struct Call {
    const char* name;
    const char* args;
    Kind kind;
  };
  const Call calls[] = {
      {"open_in_source", R"({"path":"no/es/absoluta.txt"})", Kind::Error},
      {"open_containing_folder", R"({"path":"no/es/absoluta.txt"})", Kind::Error},
      {"open_mail", R"({"id":"no-es-un-correo"})", Kind::Error},
      {"open_attachment", R"({"id":"no-es-un-adjunto"})", Kind::Error},
      {"open_outlook_mail", R"({"id":"pst:/m.pst#1"})", Kind::Error},
      {"search",
       R"({"text":"x","types":[],"scope":"all","searchIn":"both","filters":["","","","","",0,0,0],)"
       R"("sort":["relevance","desc"],"offset":0})",
       Kind::Json},
      {"get_preview", R"({"id":"no-hay","query":"x"})", Kind::Json},
      {"read_file_bytes", R"({"path":"no/es/absoluta.txt"})", Kind::Error},
      {"read_text_raw", R"({"path":"no/es/absoluta.txt"})", Kind::Error},
      {"mail_attachments", R"({"id":"no-es-un-correo"})", Kind::Error},
      {"attachment_temp_path", R"({"id":"no-es-un-adjunto"})", Kind::Error},
      // The folder commands look folders up, which a slow mount can hold.
      {"start_index", R"({"path":"no/es/absoluta"})", Kind::Error},
      {"folder_infos", "{}", Kind::Json},
      // Indexing paths by hand looks them up and extracts them.
      {"index_paths", R"({"paths":[]})", Kind::Json},
  };
  for (const Call& c : calls) {
    ASSERT_TRUE(find_command(c.name)->off_main_thread) << c.name;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::optional<app::CommandOutput>> answer;
    std::thread::id answered_on;
    handler->invoke_async(rig.app, c.name, app::CommandInput(morvane::common::json::parse(c.args).value()),
                          [&](std::optional<app::CommandOutput> out) {
                            std::lock_guard<std::mutex> l(mu);
                            answer.emplace(std::move(out));
                            answered_on = std::this_thread::get_id();
                            cv.notify_all();
                          });
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return answer.has_value(); })) << c.name;
    EXPECT_NE(answered_on, std::this_thread::get_id()) << c.name;
    ASSERT_TRUE(answer->has_value()) << c.name;
    EXPECT_EQ((*answer)->kind, c.kind) << c.name << ": " << (*answer)->data;
  }
}

}  // namespace
}  // namespace yelto::commands
