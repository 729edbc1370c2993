// The Outlook commands through the dispatcher, with a stand-in "powershell" on PATH: settings and
// queued synchronisations, the folder list, opening a mail and an attachment, and the commands
// that wait on PowerShell running off the calling thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "yelto-app/src/main/mail/outlook/powershell.h"
#include "yelto-app/src/main/mail/outlook/scripts.h"
#include "yelto-app/tests/commands_fixture.h"
#include "yelto-app/tests/outlook_fake.h"

namespace yelto::commands {
namespace {

using testing::CommandRig;
using testing::failure;
using testing::ok_json;
using yelto::testing::FakePowerShell;

const std::string kNoResponse(outlook::kNoResponse);

// The id goes through json_string instead of being pasted between quotes, so the argument object
// does not depend on which characters a table entry holds.
std::string json_args(const std::string& id) { return "{\"id\":" + testing::json_string(id) + "}"; }

class OutlookCommands : public ::testing::Test {
 protected:
  // Far above the one-second sleep of the slowest script waited for under this limit; the test of
  // the timeout itself sets shorter ones.
  OutlookCommands() { use_timeout(std::chrono::seconds(20)); }
  void use_timeout(std::chrono::milliseconds t) {
    CommandServices s;
    s.env = &rig.env;
    s.opener = &rig.opener;
    s.processes = &launcher;
    s.temp_dir = rig.temp.path();
    s.outlook_timeout = t;
    rig.dispatcher = std::make_unique<Dispatcher>(std::move(s));
  }
  // A reference into the store's own config: writing through it seeds what the next command loads,
  // and reading through it shows what the last one saved.
  state::Config& stored() { return *rig.store->config; }
  // The whole argument list expected of a call, in order and without the program name, as
  // fake.args() gives it. PowerShell hands whatever follows the -File path to the script, so the
  // parameters must come last: ps("outlook_open.ps1", {"-EntryId", "00AB"}) makes 8 entries, the
  // script path being the sixth.
  std::vector<std::string> ps(const std::string& script, std::vector<std::string> params = {}) {
    std::vector<std::string> v = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                  rig.temp.path() + "/" + script};
    v.insert(v.end(), params.begin(), params.end());
    return v;
  }

  FakePowerShell fake;
  platform::PosixProcessLauncher launcher;
  CommandRig rig;
};

TEST_F(OutlookCommands, StatusAnswersTheSwitchAndTheCursor) {
  EXPECT_EQ(rig.call("outlook_status"), ok_json(R"({"enabled":false,"lastSyncMs":0})"));
  stored().mail.outlook_enabled = true;
  // A negative cursor shows that the stored number is answered as it is, neither clamped to 0 nor
  // taken for unset.
  stored().mail.outlook_cursor_ms = -7;
  EXPECT_EQ(rig.call("outlook_status"), ok_json(R"({"enabled":true,"lastSyncMs":-7})"));
  // A state that cannot be read is told as a failure: answered as off, the switch would offer to turn
  // on a synchronisation that runs, and restart it from the beginning.
  rig.store->fail_load = true;
  EXPECT_EQ(rig.call("outlook_status"), failure("lectura rota"));
  rig.store->fail_load = false;
  // Nothing in these tests undoes a poisoned lock, so this step comes after the ones that need the
  // engine.
  CommandRig::poison(rig.state->engine);
  EXPECT_EQ(rig.call("outlook_status"), failure("estado bloqueado"));
}

TEST_F(OutlookCommands, SwitchingOnResetsTheCursorAndQueuesAFullSynchronisationEveryTime) {
  stored().mail.outlook_cursor_ms = 5000;
  // The second round starts with the switch already on, so switching on again must not be treated
  // as a change of nothing.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rig.call("set_outlook_enabled", R"({"enabled":true})"), ok_json("null"));
    EXPECT_TRUE(stored().mail.outlook_enabled);
    EXPECT_EQ(stored().mail.outlook_cursor_ms, 0);
    // Expecting exactly one job in both rounds relies on jobs() handing over only what was queued
    // since it was last asked.
    EXPECT_EQ(rig.jobs(), (std::vector<app::Job>{{app::Job::SyncOutlook{true}}}));
    // A cursor other than 0 lets the next round notice a reset that did not happen, and gives the
    // switch-off below something to keep.
    stored().mail.outlook_cursor_ms = 5000;
  }
  // Off keeps the cursor and queues nothing.
  EXPECT_EQ(rig.call("set_outlook_enabled", R"({"enabled":false})"), ok_json("null"));
  EXPECT_FALSE(stored().mail.outlook_enabled);
  EXPECT_EQ(stored().mail.outlook_cursor_ms, 5000);
  EXPECT_TRUE(rig.jobs().empty());
}

TEST_F(OutlookCommands, SwitchingFailures) {
  rig.store->fail_save = true;
  EXPECT_EQ(rig.call("set_outlook_enabled", R"({"enabled":true})"), failure("escritura rota"));
  // A full run is queued only once the setting is stored, so a failed save leaves no job behind.
  EXPECT_TRUE(rig.jobs().empty());
  rig.store->fail_save = false;
  rig.store->fail_load = true;
  EXPECT_EQ(rig.call("set_outlook_enabled", R"({"enabled":true})"), failure("lectura rota"));
  EXPECT_EQ(rig.call("set_outlook_folders", R"({"paths":[]})"), failure("lectura rota"));
  rig.store->fail_load = false;
  // The settings are saved before the queue is found locked.
  CommandRig::poison(rig.state->job_tx);
  EXPECT_EQ(rig.call("set_outlook_enabled", R"({"enabled":true})"), failure("cola bloqueada"));
  // The save is not rolled back when the queue refuses the job: the caller gets a failure, yet the
  // switch stays on.
  EXPECT_TRUE(stored().mail.outlook_enabled);
  EXPECT_EQ(rig.call("sync_outlook_now", R"({"full":false})"), failure("cola bloqueada"));
  CommandRig::poison(rig.state->engine);
  EXPECT_EQ(rig.call("set_outlook_enabled", R"({"enabled":false})"), failure("estado bloqueado"));
  EXPECT_EQ(rig.call("set_outlook_folders", R"({"paths":["a"]})"), failure("estado bloqueado"));
  // Both locks are poisoned by now, and the answer is still about the argument: its type is
  // checked before any state is touched.
  EXPECT_EQ(rig.call("set_outlook_enabled", R"({"enabled":"yes"})"),
            failure("invalid args `enabled` for command `set_outlook_enabled`: invalid type: string \"yes\", "
                    "expected a boolean"));
}

TEST_F(OutlookCommands, SyncNowQueuesAlsoWhileSwitchedOff) {
  EXPECT_EQ(rig.call("sync_outlook_now", R"({"full":false})"), ok_json("null"));
  EXPECT_EQ(rig.call("sync_outlook_now", R"({"full":true})"), ok_json("null"));
  EXPECT_EQ(rig.jobs(), (std::vector<app::Job>{{app::Job::SyncOutlook{false}}, {app::Job::SyncOutlook{true}}}));
  // Counted until the worker has run them (the timer queues none meanwhile).
  EXPECT_EQ(rig.state->outlook_syncs.count(), 2u);
  // Destroying the receiving end closes the channel, so the third send fails. The count must stay
  // at 2 and not become 3: the timer adds a synchronisation only while none is counted, and no
  // worker would ever count this one out.
  rig.job_rx.reset();
  EXPECT_EQ(rig.call("sync_outlook_now", R"({"full":true})"), failure("sending on a closed channel"));
  EXPECT_EQ(rig.state->outlook_syncs.count(), 2u) << "a job not sent is not counted";
}

TEST_F(OutlookCommands, FoldersAreStoredAsGiven) {
  EXPECT_EQ(rig.call("set_outlook_folders", R"({"paths":["B/x","A","B/x"]})"), ok_json("null"));
  // Order and duplicates survive the save. Trimming and leaving out blank entries happen later,
  // when the job writes its folder-list file.
  EXPECT_EQ(stored().mail.outlook_folders, (std::vector<std::string>{"B/x", "A", "B/x"}));
  // A new choice of folders starts no run by itself; it waits for the next synchronisation.
  EXPECT_TRUE(rig.jobs().empty());
  EXPECT_EQ(rig.call("set_outlook_folders", R"({"paths":[]})"), ok_json("null"));
  EXPECT_TRUE(stored().mail.outlook_folders.empty());
}

TEST_F(OutlookCommands, FolderListSkipsWhatIsNotAFolderLine) {
  stored().mail.outlook_folders = {"Buzón/Bandeja de entrada"};
  // Nine lines, of which four are folders. The warning, the plain text, the blank line, the object
  // without a path and the one with text after it are dropped without failing the call. A carriage
  // return, spaces around the object and a last line without a newline do no harm, and a folder
  // without a count gets 0.
  fake.set_stdout("WARNING: the module could not be loaded\n"
                  "not json\n"
                  "{\"path\":\"Buzón\",\"count\":-1}\r\n"
                  "\n"
                  "  {\"path\":\"Buzón/Bandeja de entrada\",\"count\":-1}  \n"
                  "{\"path\":\"Buzón/Sin cuenta\"}\n"
                  "{\"count\":-1}\n"
                  "{\"path\":\"x\",\"count\":-1} trailing\n"
                  "{\"path\":\"Archivo \\\"2024\\\"\",\"count\":-1}");
  EXPECT_EQ(rig.call("outlook_folders"),
            ok_json(R"({"folders":[{"count":-1,"path":"Buzón"},{"count":-1,"path":"Buzón/Bandeja de entrada"},)"
                    R"({"count":0,"path":"Buzón/Sin cuenta"},{"count":-1,"path":"Archivo \"2024\""}],)"
                    R"("selected":["Buzón/Bandeja de entrada"]})"));
  EXPECT_EQ(fake.args(), ps("outlook_list.ps1"));
  EXPECT_EQ(fake.script(), outlook::list_script());
}

TEST_F(OutlookCommands, FolderListOutcomesByExitCodeAndErrorText) {
  struct Case {
    std::string out, err;
    int code;
    app::CommandOutput want;
  };
  // Folders that were read win over everything: with one good line, exit code 3 and "boom" still
  // answer success. Without a folder, exit code 0 means an empty list, and another code means
  // failure with the trimmed error text, or the no-response text when only white space is left of
  // it.
  const Case cases[] = {
      {"", "", 0, ok_json(R"({"folders":[],"selected":[]})")},
      {"", "", 1, failure(kNoResponse)},
      {"", " \r\n", 1, failure(kNoResponse)},
      {"", "  New-Object : Retrieving the COM class factory failed\r\n", 1,
       failure("New-Object : Retrieving the COM class factory failed")},
      {"garbage\n", "boom", 3, failure("boom")},
      {"{\"path\":\"A\",\"count\":-1}\n", "boom", 3, ok_json(R"({"folders":[{"count":-1,"path":"A"}],"selected":[]})")},
  };
  for (const Case& c : cases) {
    fake.set_stdout(c.out);
    fake.set_stderr(c.err);
    fake.set_exit(c.code);
    EXPECT_EQ(rig.call("outlook_folders"), c.want) << c.out << "|" << c.err << "|" << c.code;
  }
}

TEST_F(OutlookCommands, FolderListGoesOnWithoutSelectionWhenTheSettingsCannotBeRead) {
  fake.set_stdout("{\"path\":\"A\",\"count\":-1}\n");
  // Unlike outlook_status, which fails here, the list is still useful without the selection, so
  // the read error is swallowed and "selected" comes back empty.
  rig.store->fail_load = true;
  EXPECT_EQ(rig.call("outlook_folders"), ok_json(R"({"folders":[{"count":-1,"path":"A"}],"selected":[]})"));
  rig.store->fail_load = false;
  CommandRig::poison(rig.state->engine);
  EXPECT_EQ(rig.call("outlook_folders"), ok_json(R"({"folders":[{"count":-1,"path":"A"}],"selected":[]})"));
}

TEST_F(OutlookCommands, FolderListWithoutPowerShellOrWhenItHangs) {
  fake.remove();
  EXPECT_EQ(rig.call("outlook_folders"),
            failure("no se pudo iniciar PowerShell: No such file or directory (os error 2)"));
  FakePowerShell hanging;
  hanging.set_action("sleep 30\n");
  use_timeout(std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.call("outlook_folders"), failure(kNoResponse));
  // Ten seconds lies well between the 300 ms limit and the 30 s sleep: only a wait cut off by the
  // timeout passes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // Folders printed before the script stopped answering are still answered. The wait is longer here:
  // a shell that starts late on a busy machine must still get its line out before the time runs out.
  hanging.set_action("printf '{\"path\":\"A\",\"count\":-1}\\n'\nsleep 30\n");
  use_timeout(std::chrono::seconds(3));
  EXPECT_EQ(rig.call("outlook_folders"), ok_json(R"({"folders":[{"count":-1,"path":"A"}],"selected":[]})"));
}

TEST_F(OutlookCommands, OpeningAMailPassesTheEntryIdAsAParameterAndDoesNotWait) {
  fake.set_action("sleep 3\n");
  const auto t0 = std::chrono::steady_clock::now();
  // The prefix is cut off and the double quote inside the id is dropped, so outlook:00"AB reaches
  // the script as 00AB.
  EXPECT_EQ(rig.call("open_outlook_mail", R"({"id":"outlook:00\"AB"})"), ok_json("null"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // The call is counted after its arguments and script are recorded but before the action sleeps,
  // so both can be read while the script still runs.
  ASSERT_TRUE(fake.wait_calls(1));
  EXPECT_EQ(fake.args(), ps("outlook_open.ps1", {"-EntryId", "00AB"}));
  EXPECT_EQ(fake.script(), outlook::open_script());
}

TEST_F(OutlookCommands, OpeningAMailRefusesIdsItCannotUse) {
  // The prefix must match in letter case, something must follow it, and an attachment id is not a
  // mail. A double quote is dropped, but the other characters tried here make the whole id
  // unusable.
  for (const char* id : {"pst:/m.pst#5", "outlook:", "outlook:AB#att:0", "outlook:AB$(calc)", "outlook:AB`n",
                         "outlook:AB'x", "OUTLOOK:AB", "/home/a.pdf"}) {
    EXPECT_EQ(rig.call("open_outlook_mail", json_args(id)), failure("no es un correo de Outlook")) << id;
  }
  // With no call recorded there is no counter file, which calls() reads as 0: the ids are refused
  // before any process starts.
  EXPECT_EQ(fake.calls(), 0);
}

// PATH without PowerShell: every command that starts it answers the same text.
TEST_F(OutlookCommands, EveryCommandSaysSoWhenPowerShellCannotStart) {
  fake.remove();
  const std::string want = "no se pudo iniciar PowerShell: No such file or directory (os error 2)";
  // The ids must be ones the commands accept, or the refusal of the id would be answered instead.
  // Opening a mail does not wait for the script, yet it still reports that the start failed.
  const std::pair<const char*, const char*> calls[] = {
      {"outlook_folders", "{}"},
      {"open_outlook_mail", R"({"id":"outlook:AB"})"},
      {"open_outlook_attachment", R"({"id":"outlook:AB#att:0"})"},
      {"outlook_attachment_path", R"({"id":"outlook:AB#att:0"})"},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(rig.call(name, args), failure(want)) << name;
}

TEST_F(OutlookCommands, AttachmentPathAndOpening) {
  // Plays the extraction: it takes the argument after -OutDir, writes a file there and prints its
  // path, which the command reads as the result.
  fake.set_action("out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -OutDir ] && out=\"$a\"; prev=\"$a\"; done\n"
                  "printf 'x' > \"$out/hoja.xlsx\"\necho \"$out/hoja.xlsx\"\n");
  const std::string saved = rig.temp.path() + "/hoja.xlsx";
  EXPECT_EQ(rig.call("outlook_attachment_path", R"({"id":"outlook:AB#att:0"})"),
            ok_json(testing::json_string(saved)));
  // Attachment numbers count from 0 in the id and from 1 in the script: #att:0 becomes -Item 1,
  // and #att:+2 below, sign accepted, becomes -Item 3.
  EXPECT_EQ(fake.args(), ps("outlook_att.ps1", {"-EntryId", "AB", "-Item", "1", "-OutDir", rig.temp.path()}));
  EXPECT_EQ(rig.call("open_outlook_attachment", R"({"id":"outlook:AB#att:+2"})"), ok_json("null"));
  EXPECT_EQ(fake.args(), ps("outlook_att.ps1", {"-EntryId", "AB", "-Item", "3", "-OutDir", rig.temp.path()}));
  // One entry after two commands: asking for the path saves the attachment but opens nothing.
  EXPECT_EQ(rig.opener.calls, (std::vector<std::string>{"open " + saved}));
  rig.opener.refuse = "xdg-open falló";
  EXPECT_EQ(rig.call("open_outlook_attachment", R"({"id":"outlook:AB#att:0"})"), failure("xdg-open falló"));
  // The texts of the ids that cannot be used.
  EXPECT_EQ(rig.call("outlook_attachment_path", R"({"id":"outlook:AB"})"), failure("id sin #att:"));
  EXPECT_EQ(rig.call("outlook_attachment_path", R"({"id":"outlook:AB#att:-1"})"), failure("indice invalido"));
  EXPECT_EQ(rig.call("open_outlook_attachment", R"({"id":"pst:/m.pst#1#att:0"})"),
            failure("no es un adjunto de Outlook"));
  // The script now prints a path outside the output directory, which must be refused before it
  // reaches the opener.
  fake.set_action("echo /etc/passwd\n");
  EXPECT_EQ(rig.call("open_outlook_attachment", R"({"id":"outlook:AB#att:0"})"),
            failure("ruta no permitida: /etc/passwd"));
  // The two are the successful open and the one the opener itself refused; the unusable ids and
  // the refused path never got that far.
  EXPECT_EQ(rig.opener.calls.size(), 2u);
}

TEST_F(OutlookCommands, CommandsThatWaitOnPowerShellAnswerFromAnotherThread) {
  fake.set_action("sleep 1\n");
  fake.set_stdout("{\"path\":\"A\",\"count\":-1}\n");
  std::mutex mu;
  std::condition_variable cv;
  std::optional<app::CommandOutput> answer;
  std::thread::id answered_on;
  bool done = false;
  const auto t0 = std::chrono::steady_clock::now();
  // The callback writes to this test's locals by reference from another thread, so all of them are
  // touched under the mutex.
  rig.dispatcher->invoke_async(rig.app, "outlook_folders", app::CommandInput(morvane::common::json::parse("{}").value()),
                               [&](std::optional<app::CommandOutput> out) {
                                 std::lock_guard<std::mutex> l(mu);
                                 answer = std::move(out);
                                 answered_on = std::this_thread::get_id();
                                 done = true;
                                 cv.notify_all();
                               });
  // The script sleeps for a second, so returning within half of one proves that the caller did not
  // wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  std::unique_lock<std::mutex> l(mu);
  // The predicate also covers an answer that arrived before the wait began, whose notification
  // nobody heard.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return done; }));
  EXPECT_NE(answered_on, std::this_thread::get_id());
  EXPECT_EQ(answer, ok_json(R"({"folders":[{"count":-1,"path":"A"}],"selected":[]})"));
}

TEST_F(OutlookCommands, ArgumentFailuresAndQuickCommandsAnswerOnTheCallingThread) {
  // No lock is needed: these callbacks must run on this thread, before invoke_async returns.
  std::vector<std::thread::id> threads;
  std::vector<std::optional<app::CommandOutput>> answers;
  auto call = [&](std::string_view name, const std::string& args) {
    rig.dispatcher->invoke_async(rig.app, name, app::CommandInput(morvane::common::json::parse(args).value()),
                                 [&](std::optional<app::CommandOutput> out) {
                                   threads.push_back(std::this_thread::get_id());
                                   answers.push_back(std::move(out));
                                 });
  };
  call("outlook_attachment_path", "{}");
  call("outlook_status", "{}");
  call("no_such_command", "{}");
  // Checked right after the calls, without waiting, so a late answer fails here and the indexing
  // below stays in range.
  ASSERT_EQ(answers.size(), 3u);
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  // This command waits on PowerShell when its arguments are good; a bad argument is answered
  // before it is handed to another thread.
  EXPECT_EQ(answers[0], failure("invalid args `id` for command `outlook_attachment_path`: command "
                                "outlook_attachment_path missing required key id"));
  EXPECT_EQ(answers[1], ok_json(R"({"enabled":false,"lastSyncMs":0})"));
  // An unknown name gives no output at all, which the caller can tell apart from a command that
  // failed.
  EXPECT_EQ(answers[2], std::nullopt);
}

}  // namespace
}  // namespace yelto::commands
