// The Outlook synchronisation job against a stand-in "powershell" on PATH and the real application
// engine: its events, checkpoints, the cursor (moved only by a run that read and recorded
// everything), full runs, the folder-list file, a hung script, a quit while it runs, and a writer
// that does not open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "morvane-common/fatal.h"
#include "morvane-common/thread.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/src/main/mail/outlook/powershell.h"
#include "yelto-app/src/main/mail/outlook/sync.h"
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
using yelto::testing::FakeMailbox;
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
    io.now = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms)); };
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
  // The folder-list file as the last run left it.
  std::string folder_list_written() {
    std::ifstream in(io.temp_dir + "/outlook_folders.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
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
  std::int64_t now_ms = kNowMs;  // the job's clock
};

TEST_F(OutlookJob, ARunThatPrintsNothingSucceedsAndMovesTheCursor) {
  run();
  EXPECT_THAT(rig.events.take(),
              ElementsAre(state_event(true, false), state_event(false, false), docs_event(0), docs_event(0),
                          outlook_event(R"({"ok":true,"synced":0,"mails":0})")));
  // From the cursor less the window, with the (empty) list of known mail, reporting its walk every
  // 3 minutes (a fifth of the silence that ends it).
  EXPECT_EQ(fake.args(),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                      io.temp_dir + "/outlook_sync.ps1", "-Since",
                                      std::to_string(kOldCursor - kLookbackMs), "-AttDir",
                                      io.temp_dir + "/outlookatt", "-FoldersFile", "", "-KnownFile",
                                      io.temp_dir + "/outlook_known.txt", "-ProgressEvery", "180"}));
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
      // Mail read before a failure is kept, but the run did not end: it is told as such, with the
      // script's error text, and the cursor stays.
      {"{\"id\":\"A1\",\"subject\":\"primero\"}\n", "se cortó\n", 2,
       failure("se sincronizaron 1 correos, pero la sincronización no terminó: se cortó; se leerán de nuevo en la "
               "próxima sincronización")},
      {"{\"id\":\"A1\",\"subject\":\"primero\"}\n", "", 2,
       failure("se sincronizaron 1 correos, pero la sincronización no terminó; se leerán de nuevo en la próxima "
               "sincronización")},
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

  // A folder it could not read whole is told of (the script reads its unknown mail again next time,
  // whatever the cursor).
  fake.set_stdout("{\"id\":\"A1\",\"subject\":\"primero\"}\n{\"unreadFolder\":\"Buzón/Archivo\"}\n");
  fake.set_stderr("");
  fake.set_exit(0);
  run();
  EXPECT_EQ(rig.events.take().back(),
            outlook_event(failure("se sincronizaron 1 correos, pero 1 carpetas no se pudieron leer enteras; se leerán "
                                  "de nuevo en la próxima sincronización")));
  set_cursor(kOldCursor);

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

TEST_F(OutlookJob, AFullRunKeepsTheMailSearchableAndRemovesOnlyWhatItDidNotSee) {
  FakeMailbox box(fake);
  box.add("A1", "Buzón/Entrada", kNowMs - 60'000, "primero");
  box.add("A2", "Buzón/Entrada", kNowMs - 60'000, "segundo");
  run();
  ASSERT_EQ(outlook_keys(), (std::vector<std::string>{"outlook:A1", "outlook:A2"}));

  // A2 was deleted in the mail client. While the full run reads, everything indexed stays found.
  box.remove("A2");
  std::uint64_t found_while_running = 0;
  rig.events.on_event = [&](const Event& e) {
    if (e == state_event(true, false)) found_while_running = rig.hits("primero") + rig.hits("segundo");
  };
  set_cursor(kOldCursor);
  run(true);
  rig.events.on_event = nullptr;
  EXPECT_EQ(found_while_running, 2u);
  EXPECT_EQ(argument_after("-Since"), "0");
  EXPECT_EQ(outlook_keys(), (std::vector<std::string>{"outlook:A1"}));
  EXPECT_EQ(rig.hits("segundo"), 0u);
  EXPECT_EQ(cursor(), kNewCursor);

  // A full run that does not end well removes nothing: one that fails, one cut short after some
  // mail, one with a line it could not read, one that could not read a folder.
  box.add("A3", "Buzón/Entrada", kNowMs - 60'000, "tercero");
  run();
  ASSERT_EQ(outlook_keys(), (std::vector<std::string>{"outlook:A1", "outlook:A3"}));
  struct Case {
    std::string action, out;
    int code;
  };
  const Case cases[] = {
      {": ", "{\"id\":\"A1\",\"subject\":\"primero\"}\n{\"unreadFolder\":\"Buzón/Archivo\"}\n", 0},
      {": ", "", 1},
      {": ", "{\"id\":\"A1\",\"subject\":\"primero\"}\n", 2},
      {": ", "{\"id\":\"A1\",\"subject\":\"primero\"}\n{\"id\":\"A3\" roto\n", 0},
  };
  for (const Case& c : cases) {
    fake.set_action(c.action);
    fake.set_stdout(c.out);
    fake.set_exit(c.code);
    run(true);
    EXPECT_EQ(outlook_keys(), (std::vector<std::string>{"outlook:A1", "outlook:A3"})) << c.out;
    EXPECT_EQ(rig.hits("tercero"), 1u) << c.out;
  }
  // The failed full run left the cursor at 0: the next run reads everything again, and sweeps.
  EXPECT_EQ(cursor(), 0);
  fake.set_exit(0);
  fake.set_stdout("{\"id\":\"A3\",\"subject\":\"tercero\"}\n");
  run();
  EXPECT_EQ(argument_after("-Since"), "0");
  EXPECT_EQ(outlook_keys(), (std::vector<std::string>{"outlook:A3"}));
}

TEST_F(OutlookJob, MailThatReachesTheMailboxLateIsRead) {
  FakeMailbox box(fake);
  box.add("0A", "Buzón/Entrada", kNowMs - 3'600'000, "uno");
  run();
  ASSERT_EQ(cursor(), kNewCursor);
  ASSERT_EQ(rig.hits("uno"), 1u);

  // Downloaded after that run, received three days ago (a laptop that slept, Outlook closed).
  now_ms = kNowMs + 300'000;
  box.add("0B", "Buzón/Entrada", kNowMs - 3 * 86'400'000LL, "tarde");
  run();
  EXPECT_EQ(rig.hits("tarde"), 1u);
  EXPECT_EQ(rig.hits("uno"), 1u);
  EXPECT_EQ(cursor(), kNowMs + 300'000 - 120'000);

  // Moved into a chosen folder from one that is not: a new id, its old received time.
  state::Config c = *rig.engine->load_config();
  c.mail.outlook_folders = {"Buzón/Entrada"};
  ASSERT_TRUE(rig.engine->save_config(c).ok());
  box.add("0C", "Buzón/Otros", kNowMs - 10 * 86'400'000LL, "movido");
  now_ms = kNowMs + 600'000;
  run();
  EXPECT_EQ(rig.hits("movido"), 0u);
  box.move("0C", "0D", "Buzón/Entrada");
  now_ms = kNowMs + 900'000;
  run();
  EXPECT_EQ(rig.hits("movido"), 1u);
  EXPECT_EQ(rig.rows().count("outlook:0D"), 1u);
}

TEST_F(OutlookJob, AClockThatWasAheadForOneRunHidesNoLaterMail) {
  FakeMailbox box(fake);
  now_ms = 1'700'000'300'000;  // ahead
  run();
  ASSERT_EQ(cursor(), 1'700'000'180'000);
  now_ms = 1'700'000'100'000;  // put right
  box.add("0E", "Buzón/Entrada", 1'700'000'060'000, "reloj");
  run();
  EXPECT_EQ(rig.hits("reloj"), 1u);
  EXPECT_LE(std::stoll(argument_after("-Since")), 1'700'000'060'000);
  EXPECT_EQ(cursor(), 1'699'999'980'000);
}

TEST_F(OutlookJob, AMailMovedSoonAfterItArrivedIsFoundOnce) {
  FakeMailbox box(fake);
  box.add("0F", "Buzón/Entrada", kNowMs - 60'000, "mudanza");
  box.add("10", "Buzón/Entrada", kNowMs - 30 * 86'400'000LL, "viejo");
  run();
  ASSERT_EQ(rig.hits("mudanza"), 1u);
  box.move("0F", "1F", "Buzón/Archivo");
  now_ms = kNowMs + 300'000;
  run();
  EXPECT_EQ(rig.hits("mudanza"), 1u);
  EXPECT_EQ(rig.hits("viejo"), 1u) << "known mail outside the window is told of and kept";
  EXPECT_EQ(outlook_keys(), (std::vector<std::string>{"outlook:10", "outlook:1F"}));
  // Known older mail is told of, not printed again.
  std::ifstream known(io.temp_dir + "/outlook_known.txt");
  std::stringstream ids;
  ids << known.rdbuf();
  EXPECT_EQ(ids.str(), "0F\n10\n");
}

TEST_F(OutlookJob, LinesThatCannotBeReadKeepTheCursorAndAreReported) {
  auto utf16 = [](const std::string& ascii) {
    std::string out("\xff\xfe", 2);
    for (char c : ascii) {
      out.push_back(c);
      out.push_back('\0');
    }
    return out;
  };
  const std::string overlong =
      "printf '{\"id\":\"B1\",\"body\":\"'; head -c " + std::to_string(kMaxLineBytes) +
      " /dev/zero | tr '\\000' x; printf '\"}\\n{\"id\":\"B2\",\"subject\":\"corto\"}\\n'";
  struct Case {
    std::string what, action, out;
    std::string error;
  };
  const std::string none = "se sincronizaron 0 correos, pero 1 líneas de la salida de Outlook no se pudieron leer; "
                           "se leerán de nuevo en la próxima sincronización";
  const Case cases[] = {
      {"all output in UTF-16", ": ", utf16("{\"id\":\"B1\",\"subject\":\"ancho\"}\r\n"), ""},
      {"a mail line over the bound", overlong, "",
       "se sincronizaron 1 correos, pero 1 líneas de la salida de Outlook no se pudieron leer; se leerán de nuevo "
       "en la próxima sincronización"},
      {"text after the object", ": ", "{\"id\":\"B3\"} x\n", none},
      {"not a record", ": ", "{\"id\":\"B4\",\"receivedMs\":1.5}\n", none},
  };
  for (const Case& c : cases) {
    fake.set_action(c.action);
    fake.set_stdout(c.out);
    run();
    const std::vector<Event> events = rig.events.take();
    ASSERT_FALSE(events.empty()) << c.what;
    EXPECT_THAT(events.back().payload, ::testing::StartsWith("{\"ok\":false,\"error\":\"se sincronizaron ")) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(events.back(), outlook_event(failure(c.error))) << c.what;
    }
    EXPECT_EQ(cursor(), kOldCursor) << c.what;
  }
  EXPECT_EQ(rig.hits("corto"), 1u) << "the mail after an overlong line is read";
}

TEST_F(OutlookJob, AnUnsentDraftHasNoDate) {
  fake.set_stdout("{\"id\":\"C1\",\"subject\":\"borrador\",\"receivedMs\":79870665600000}\n");
  run();
  state::SearchRequest q;
  q.text = "borrador";
  auto page = rig.engine->search(q);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->hits.size(), 1u);
  EXPECT_EQ(page->hits[0].modified_ms.value_or(0), 0) << "no date, not one in the year 4501";
}

TEST_F(OutlookJob, ALongWalkThatReportsProgressIsNotTakenForAHang) {
  io.idle_limit = std::chrono::seconds(3);
  FakeMailbox box(fake);
  box.walk_slowly(7);
  box.add("0D", "Buzón/Entrada", kNowMs - 60'000, "paciencia");
  const auto start = std::chrono::steady_clock::now();
  run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(argument_after("-ProgressEvery"), "1");
  EXPECT_EQ(rig.events.take().back(), outlook_event(R"({"ok":true,"synced":1,"mails":1})"));
  EXPECT_EQ(rig.hits("paciencia"), 1u);
  EXPECT_EQ(cursor(), kNewCursor);
}

TEST_F(OutlookJob, TheWorkerCountsASynchronisationOutWhenItHasRunIt) {
  app::AppState& state = rig.app->state();
  state.outlook_syncs.add();
  jobs::JobBodies bodies;
  bodies.sync_outlook = [&](jobs::JobContext& ctx, bool full) { run_outlook_sync(ctx, full, io); };
  jobs::run_job(rig.ctx(), bodies, app::Job{app::Job::SyncOutlook{false}});
  EXPECT_EQ(state.outlook_syncs.count(), 0u);
  EXPECT_EQ(fake.calls(), 1);

  // Also one that a fatal error ended: the worker goes on with the next job, and the timer, which
  // adds a synchronisation only while none is counted, must not be kept from adding one for good.
  state.outlook_syncs.add();
  bodies.sync_outlook = [](jobs::JobContext&, bool) { morvane::common::fatal("broken invariant"); };
  EXPECT_THROW(jobs::run_job(rig.ctx(), bodies, app::Job{app::Job::SyncOutlook{false}}), morvane::common::FatalError);
  EXPECT_EQ(state.outlook_syncs.count(), 0u);
  EXPECT_TRUE(state.outlook_syncs.add_if_none());
}

// At quit the running synchronisation's script is ended: the quit's wait does not run out with the
// job still holding its writer (the engine is then closed under it), and the run, cut short,
// removes nothing it did not get to see and leaves the cursor where it was.
TEST_F(OutlookJob, AQuitEndsTheScriptAndTheRunCutShortRemovesNothing) {
  fake.set_stdout("{\"id\":\"A1\",\"subject\":\"primero\"}\n{\"id\":\"A2\",\"subject\":\"segundo\"}\n");
  run();
  ASSERT_EQ(outlook_keys(), (std::vector<std::string>{"outlook:A1", "outlook:A2"}));
  set_cursor(kOldCursor);

  // The next run reads A1 again, then the script is still walking when the quit comes.
  fake.set_stdout("");
  fake.set_action("printf '{\"id\":\"A1\",\"subject\":\"primero\"}\\n'; : > \"$d/printed\"; sleep 30");
  std::atomic<bool> finished{false};
  jobs::JobBodies bodies;
  bodies.sync_outlook = [&](jobs::JobContext& ctx, bool full) {
    run_outlook_sync(ctx, full, io);
    finished = true;
  };
  app::Background b = jobs::background(bodies);
  auto [tx, rx] = morvane::common::channel<app::Job>();
  auto worker = morvane::common::spawn("test-worker", [&, rx = std::move(rx)]() mutable {
    b.run_worker(rig.app, std::move(rx), rig.paused, rig.cancel);
  });
  ASSERT_TRUE(tx.send(app::Job{app::Job::SyncOutlook{false}}).ok());
  const std::filesystem::path printed = std::filesystem::path(fake.dir()) / "printed";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(printed) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(printed));

  b.stop_jobs(rig.app->state());
  EXPECT_TRUE(finished) << "the quit's wait ran out while the synchronisation still ran";
  { auto gone = std::move(tx); }
  worker.join();
  EXPECT_EQ(outlook_keys(), (std::vector<std::string>{"outlook:A1", "outlook:A2"}));
  EXPECT_EQ(rig.hits("segundo"), 1u);
  EXPECT_EQ(cursor(), kOldCursor);
}

TEST_F(OutlookJob, TheChosenFoldersGoThroughTheFolderListFile) {
  state::Config c = *rig.engine->load_config();
  c.mail.outlook_folders = {"Buzón/Bandeja de entrada", "Archivo"};
  ASSERT_TRUE(rig.engine->save_config(c).ok());
  run();
  const std::string file = io.temp_dir + "/outlook_folders.txt";
  EXPECT_EQ(argument_after("-FoldersFile"), file);
  EXPECT_EQ(folder_list_written(), "Buzón/Bandeja de entrada\nArchivo");

  // An empty list rewrites the file and passes no file.
  c.mail.outlook_folders.clear();
  ASSERT_TRUE(rig.engine->save_config(c).ok());
  run();
  EXPECT_EQ(argument_after("-FoldersFile"), "");
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

// The script reads its folder list with each line trimmed and blank lines left out, and reports a
// chosen folder it did not find by the path it read: the chosen folders are judged as it read them.
// A chosen folder saved with spaces around it that could not be read keeps its mail; a list of blank
// entries alone chooses nothing (every folder is read, and a loss anywhere keeps everything).
TEST_F(OutlookJob, TheChosenFoldersAreJudgedAsTheScriptReadsThem) {
  state::Config c = *rig.engine->load_config();
  c.mail.outlook_folders = {" Buzón/Entrada ", "", "\t "};
  ASSERT_TRUE(rig.engine->save_config(c).ok());
  fake.set_stdout("{\"id\":\"A1\",\"subject\":\"primero\"}\n{\"id\":\"A2\",\"subject\":\"segundo\"}\n");
  run(true);
  ASSERT_EQ(argument_after("-FoldersFile"), io.temp_dir + "/outlook_folders.txt");
  EXPECT_EQ(folder_list_written(), "Buzón/Entrada");
  ASSERT_EQ(outlook_keys(), (std::vector<std::string>{"outlook:A1", "outlook:A2"}));

  // A store that held the folder went offline: the script says so by the path it read.
  fake.set_stdout("{\"id\":\"A1\",\"subject\":\"primero\"}\n{\"unreadFolder\":\"buzón/entrada\"}\n");
  for (const bool full : {true, false}) {
    now_ms += 300'000;
    run(full);
    EXPECT_EQ(rig.hits("segundo"), 1u) << full;
    EXPECT_EQ(rig.events.take().back(),
              outlook_event(failure("se sincronizaron 1 correos, pero 1 carpetas no se pudieron leer enteras; se "
                                    "leerán de nuevo en la próxima sincronización")))
        << full;
  }

  c.mail.outlook_folders = {"  "};
  ASSERT_TRUE(rig.engine->save_config(c).ok());
  fake.set_stdout("{\"id\":\"A1\",\"subject\":\"primero\"}\n{\"unreadFolder\":\"Archivo\"}\n");
  run(true);
  EXPECT_EQ(argument_after("-FoldersFile"), "");
  EXPECT_EQ(rig.hits("segundo"), 1u);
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
      {"echo '{\"id\":\"A1\"}'; sleep 60",
       failure("se sincronizaron 1 correos, pero la sincronización se detuvo: " + std::string(kNoResponse) +
               "; se leerán de nuevo en la próxima sincronización")},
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

// Extracting a long attachment is the program's work, not the script's silence: the script that
// is still printing is not ended while the program is busy with what it printed.
TEST_F(OutlookJob, TheIdleLimitCountsOnlyTheTimeTheProgramWaitsForTheScript) {
  io.idle_limit = std::chrono::seconds(1);
  const std::string go = fake.dir() + "/go";
  // The second mail comes only once the program is done with the first.
  fake.set_action("echo '{\"id\":\"E1\",\"subject\":\"largo\"}'; n=0; while [ ! -f '" + go +
                  "' ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done; echo '{\"id\":\"E2\",\"subject\":\"despues\"}'");
  io.on_mail = [&](const OutMail& mail) {
    if (mail.id != "E1") return;
    // Three idle limits of the program's own work on E1.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::ofstream(go) << "1";
  };
  run();
  EXPECT_EQ(rig.events.take().back(), outlook_event(R"({"ok":true,"synced":2,"mails":2})"));
  EXPECT_EQ(rig.hits("despues"), 1u);
  EXPECT_EQ(cursor(), kNewCursor);
}

// A stop between a checkpoint's commit and its rows leaves documents without rows: mail deleted
// from the mailbox later is still removed by the sweep, through the index's own keys.
TEST_F(OutlookJob, ADocumentWithoutItsRowIsSweptWhenItsMailLeaves) {
  FakeMailbox box(fake);
  box.add("A1", "Buzón/Entrada", kNowMs - 60'000, "primero");
  box.add("A2", "Buzón/Entrada", kNowMs - 60'000, "segundo");
  run();
  ASSERT_EQ(outlook_keys(), (std::vector<std::string>{"outlook:A1", "outlook:A2"}));
  const std::string row = "outlook:A2";
  ASSERT_TRUE(rig.engine->forget_mtimes(std::span(&row, 1)).ok());
  ASSERT_EQ(rig.hits("segundo"), 1u);

  box.remove("A2");
  now_ms = kNowMs + 300'000;
  run();
  EXPECT_EQ(rig.hits("segundo"), 0u) << "an incremental run with the known list sweeps it";
  EXPECT_EQ(rig.hits("primero"), 1u);
  EXPECT_EQ(outlook_keys(), (std::vector<std::string>{"outlook:A1"}));
}

// Only the chosen folders need to be read whole for mail that left them to go, in a full run and in
// the timer's runs (not full) alike: a store the script cannot read that neither is nor holds a
// chosen folder stops nothing (a mail deleted leaves, a mail moved is found once, under its new id),
// nor does one it could not even name ("", as the list of stores); one that holds a chosen folder,
// or a chosen folder itself (which the script reports by its path when a store it could not read
// kept it from the folder), keeps everything.
TEST_F(OutlookJob, AStoreOutsideTheChosenFoldersDoesNotStopRemovals) {
  state::Config c = *rig.engine->load_config();
  c.mail.outlook_folders = {"Buzón/Entrada", "Buzón/Archivo"};
  ASSERT_TRUE(rig.engine->save_config(c).ok());
  FakeMailbox box(fake);
  box.add("A1", "Buzón/Entrada", kNowMs - 60'000, "primero");
  box.add("A2", "Buzón/Entrada", kNowMs - 60'000, "segundo");
  box.add("A3", "Buzón/Entrada", kNowMs - 10 * 86'400'000LL, "tercero");  // older than a timer run reads
  box.add("A4", "Buzón/Archivo", kNowMs - 60'000, "cuarto");
  run(true);
  ASSERT_EQ(outlook_keys(), (std::vector<std::string>{"outlook:A1", "outlook:A2", "outlook:A3", "outlook:A4"}));

  struct Case {
    std::vector<std::string> unread;
    bool removes;
  };
  const Case cases[] = {
      {{"BUZÓN"}, false},                    // the store that holds the chosen folders
      {{"buzón/entrada"}, false},            // a chosen folder itself, in another letter case
      {{"", "buzón/entrada"}, false},        // a store it could not name, and a chosen folder not found
      {{"Compartido (Luis)"}, true},         // another person's mailbox, offline
      {{""}, true},                          // the same, its name unreadable too (or the list of stores)
      {{"Archivo en línea"}, true},          // an online archive
      {{"Buzón compartido/Entrada"}, true},  // an offline shared mailbox
      {{"Buzón/Entrada antigua"}, true},     // a folder whose name merely begins with the chosen one's
  };
  for (const bool full : {true, false}) {
    for (const Case& k : cases) {
      std::string notes, what;
      for (const std::string& path : k.unread) {
        notes += "{\"unreadFolder\":\"" + path + "\"}\n";
        what += "\"" + path + "\" ";
      }
      what += full ? "(full run)" : "(timer run)";
      box.remove("A2");
      box.move("A3", "B3", "Buzón/Archivo");
      fake.set_stdout(notes);
      now_ms += 300'000;
      run(full);
      EXPECT_EQ(argument_after("-Since") == "0", full) << what;
      EXPECT_EQ(rig.hits("segundo"), k.removes ? 0u : 1u) << what;
      EXPECT_EQ(rig.hits("tercero"), k.removes ? 1u : 2u) << what;
      EXPECT_EQ(rig.rows().count("outlook:B3"), 1u) << what;
      EXPECT_EQ(rig.hits("primero"), 1u) << what;
      // Back to the start for the next case.
      box.add("A2", "Buzón/Entrada", kNowMs - 60'000, "segundo");
      box.move("B3", "A3", "Buzón/Entrada");
      fake.set_stdout("");
      now_ms += 300'000;
      run(full);
      ASSERT_EQ(outlook_keys(), (std::vector<std::string>{"outlook:A1", "outlook:A2", "outlook:A3", "outlook:A4"}))
          << what;
    }
  }
}

// A chosen folder renamed in the mail client is no longer found: its mail is not taken for gone,
// and the page is told that a folder could not be read.
TEST_F(OutlookJob, ARenamedChosenFolderKeepsItsMailAndIsToldOf) {
  state::Config c = *rig.engine->load_config();
  c.mail.outlook_folders = {"Buzón/Entrada"};
  ASSERT_TRUE(rig.engine->save_config(c).ok());
  FakeMailbox box(fake);
  box.add("A1", "Buzón/Entrada", kNowMs - 60'000, "primero");
  run(true);
  ASSERT_EQ(rig.hits("primero"), 1u);
  box.remove("A1");
  box.add("A1", "Buzón/Recibidos", kNowMs - 60'000, "primero");
  run(true);
  EXPECT_EQ(rig.hits("primero"), 1u);
  EXPECT_EQ(rig.events.take().back(),
            outlook_event(failure("se sincronizaron 0 correos, pero 1 carpetas no se pudieron leer enteras; se leerán "
                                  "de nuevo en la próxima sincronización")));
}

}  // namespace
}  // namespace yelto::outlook
