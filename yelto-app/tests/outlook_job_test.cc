// The Outlook synchronisation job against a stand-in "powershell" on PATH and the real application
// engine: its events, checkpoints, the cursor (moved only by a run that read and recorded
// everything), full runs, the folder-list file, a hung script, and a writer that does not open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/src/main/mail/outlook/powershell.h"
#include "yelto-app/src/main/mail/outlook/sync_job.h"
#include "yelto-app/tests/jobs_fixture.h"
#include "yelto-app/tests/outlook_fake.h"

namespace yelto::outlook {
namespace {

using jobs::testing::docs_event;
using jobs::testing::Event;
using jobs::testing::progress_event;
using jobs::testing::Rig;
using jobs::testing::state_event;
using yelto::testing::FakePowerShell;
using yelto::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::int64_t kNowMs = 1'700'000'000'000;
constexpr std::int64_t kNewCursor = kNowMs - 120'000;
constexpr std::int64_t kOldCursor = 1'600'000'000'000;

// The program hands the job to the worker as it is.
static_assert(std::is_assignable_v<decltype(jobs::JobBodies::sync_outlook)&, decltype(&sync_outlook)>);

Event outlook_event(const std::string& payload) { return {"outlook:state", payload}; }
std::string failure(std::string_view text) { return "{\"ok\":false,\"error\":\"" + std::string(text) + "\"}"; }

class OutlookJob : public ::testing::Test {
 protected:
  OutlookJob() {
    io.processes = &launcher;
    io.temp_dir = temp / "Yelto";
    io.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)); };
    set_cursor(kOldCursor);
  }
  void run(bool full = false) { run_outlook_sync(rig.ctx(), full, io); }
  std::int64_t cursor() { return rig.engine->load_config()->mail.outlook_cursor_ms; }
  void set_cursor(std::int64_t ms) {
    state::Config c = *rig.engine->load_config();
    c.mail.outlook_cursor_ms = ms;
    ASSERT_TRUE(rig.engine->save_config(c).ok());
  }
  std::vector<std::string> outlook_keys() {
    std::vector<std::string> out;
    for (const auto& [k, v] : rig.rows())
      if (k.starts_with("outlook:")) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string argument_after(const std::string& flag) {
    const std::vector<std::string> args = fake.args();
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == flag) return args[i + 1];
    return "(missing)";
  }

  FakePowerShell fake;
  TempDir temp;
  platform::PosixProcessLauncher launcher;
  OutlookJobIo io;
  Rig rig;
};

TEST_F(OutlookJob, ARunThatPrintsNothingSucceedsAndMovesTheCursor) {
  run();
  EXPECT_THAT(rig.events.take(),
              ElementsAre(state_event(true, false), state_event(false, false), docs_event(0), docs_event(0),
                          outlook_event(R"({"ok":true,"synced":0,"mails":0})")));
  EXPECT_EQ(fake.args(), (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                                   "-File", io.temp_dir + "/outlook_sync.ps1", "-Since",
                                                   std::to_string(kOldCursor), "-AttDir",
                                                   io.temp_dir + "/outlookatt", "-FoldersFile", ""}));
  EXPECT_TRUE(std::filesystem::is_directory(io.temp_dir + "/outlookatt"));
  EXPECT_EQ(cursor(), kNewCursor);
}

TEST_F(OutlookJob, AFailedRunReportsItsTextAndKeepsTheCursor) {
  struct Case {
    std::string out, err;
    int code;
    std::string event;
  };
  const Case cases[] = {
      {"", "", 1, failure(kNoResponse)},
      {"no es correo\n", "  Error: el perfil está bloqueado \r\n", 3, failure("Error: el perfil está bloqueado")},
      // Mail read before a failure is kept and reported, but the run did not end: the cursor stays.
      {"{\"id\":\"A1\",\"subject\":\"primero\"}\n", "se cortó", 2, R"({"ok":true,"synced":1,"mails":1})"},
  };
  for (const Case& c : cases) {
    fake.set_stdout(c.out);
    fake.set_stderr(c.err);
    fake.set_exit(c.code);
    run();
    const std::vector<Event> events = rig.events.take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), outlook_event(c.event)) << c.err;
    EXPECT_EQ(cursor(), kOldCursor) << c.err;
  }
  EXPECT_EQ(rig.hits("primero"), 1u);
  EXPECT_EQ(outlook_keys(), (std::vector<std::string>{"outlook:A1"}));

  fake.remove();
  run();
  EXPECT_EQ(rig.events.take().back(),
            outlook_event(failure("no se pudo iniciar PowerShell: No such file or directory (os error 2)")));
  EXPECT_EQ(cursor(), kOldCursor);
}

TEST_F(OutlookJob, CheckpointsEvery300Mails) {
  std::string out;
  for (int i = 0; i < 650; ++i) out += "{\"id\":\"" + std::to_string(1000 + i) + "\",\"subject\":\"asunto" + std::to_string(i) + "\"}\n";
  fake.set_stdout(out);
  // The rows of a checkpoint are stored before its events go out.
  std::vector<std::size_t> rows_at_progress;
  rig.events.on_event = [&](const Event& e) {
    if (e.name == "index:progress") rows_at_progress.push_back(outlook_keys().size());
  };
  run();
  EXPECT_THAT(rig.events.take(),
              ElementsAre(state_event(true, false), progress_event(300, 0),
                          outlook_event(R"({"ok":true,"mails":300,"partial":true})"), docs_event(300),
                          progress_event(600, 0), outlook_event(R"({"ok":true,"mails":600,"partial":true})"),
                          docs_event(600), state_event(false, false), docs_event(650), docs_event(650),
                          outlook_event(R"({"ok":true,"synced":650,"mails":650})")));
  EXPECT_EQ(rows_at_progress, (std::vector<std::size_t>{300, 600}));
  EXPECT_EQ(outlook_keys().size(), 650u);
  EXPECT_EQ(rig.rows().at("outlook:1649"), "1");
  EXPECT_EQ(rig.hits("asunto649"), 1u);
  EXPECT_EQ(cursor(), kNewCursor);
}

TEST_F(OutlookJob, AFullRunReadsFromZeroAfterRemovingEveryOutlookDocument) {
  fake.set_stdout("{\"id\":\"A1\",\"subject\":\"primero\"}\n{\"id\":\"A2\",\"subject\":\"segundo\"}\n");
  run();
  ASSERT_EQ(outlook_keys(), (std::vector<std::string>{"outlook:A1", "outlook:A2"}));

  // A2 was deleted in the mail client: a full run leaves no document of it.
  fake.set_stdout("{\"id\":\"A1\",\"subject\":\"primero\"}\n");
  set_cursor(kOldCursor);
  run(true);
  EXPECT_EQ(argument_after("-Since"), "0");
  EXPECT_EQ(outlook_keys(), (std::vector<std::string>{"outlook:A1"}));
  EXPECT_EQ(rig.hits("segundo"), 0u);
  EXPECT_EQ(cursor(), kNewCursor);

  // A full run that fails has removed the documents all the same: the next run reads everything.
  fake.set_stdout("");
  fake.set_exit(1);
  run(true);
  EXPECT_TRUE(outlook_keys().empty());
  EXPECT_EQ(cursor(), 0);
}

TEST_F(OutlookJob, TheChosenFoldersGoThroughTheFolderListFile) {
  state::Config c = *rig.engine->load_config();
  c.mail.outlook_folders = {"Buzón/Bandeja de entrada", "Archivo"};
  ASSERT_TRUE(rig.engine->save_config(c).ok());
  run();
  const std::string file = io.temp_dir + "/outlook_folders.txt";
  EXPECT_EQ(argument_after("-FoldersFile"), file);
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "Buzón/Bandeja de entrada\nArchivo");

  // An empty list rewrites the file and passes no file.
  c.mail.outlook_folders.clear();
  ASSERT_TRUE(rig.engine->save_config(c).ok());
  run();
  EXPECT_EQ(argument_after("-FoldersFile"), "");
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST_F(OutlookJob, AScriptThatStopsPrintingIsEndedAfterTheIdleLimit) {
  // Long enough for the stand-in to start and print under a loaded machine.
  io.idle_limit = std::chrono::seconds(3);
  struct Case {
    std::string action;
    std::string event;
  };
  const Case cases[] = {
      {"sleep 60", failure(kNoResponse)},
      {"echo '{\"id\":\"A1\"}'; sleep 60", R"({"ok":true,"synced":1,"mails":1})"},
  };
  for (const Case& c : cases) {
    fake.set_action(c.action);
    const auto start = std::chrono::steady_clock::now();
    run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.action;
    EXPECT_EQ(rig.events.take().back(), outlook_event(c.event)) << c.action;
    EXPECT_EQ(cursor(), kOldCursor) << c.action;
  }
}

TEST_F(OutlookJob, AWriterThatDoesNotOpenEndsTheJobSilently) {
  auto busy = rig.engine->open_writer();
  ASSERT_TRUE(busy.ok());
  run();
  EXPECT_TRUE(rig.events.take().empty());
  EXPECT_EQ(fake.calls(), 0);
  EXPECT_EQ(cursor(), kOldCursor);
}

}  // namespace
}  // namespace yelto::outlook
