#include <gtest/gtest.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "yelto-app/src/main/platform/env.h"
#include "yelto-app/src/main/platform/temp_folder.h"
#include "yelto-app/src/main/shell/desktop_shell.h"
#include "yelto-app/src/main/shell/startup.h"
#include "yelto-app/tests/shell_fixture.h"
#include "yelto-app/tests/test_support.h"

namespace yelto::app {
namespace {

namespace mc = morvane::common;
using Calls = std::vector<std::string>;

// An engine backend whose index and store the test shapes; every call is logged.
class FakeBackend final : public EngineBackend {
 public:
  Calls* log;
  std::uint64_t docs = 0;
  std::vector<std::pair<std::string, std::string>> mtimes;
  std::optional<AppError> index_error, store_error;
  // Failures of the next opens of the index, in order (then index_error, if any).
  std::vector<IndexOpenFailure> index_failures;
  testing::MemoryStore* store = nullptr;

  explicit FakeBackend(Calls* l) : log(l) {}
  mc::Result<std::unique_ptr<DocumentIndexHandle>, IndexOpenFailure> open_index_folder(const std::string& p) override {
    log->push_back("open_index_folder " + p);
    if (!index_failures.empty()) {
      IndexOpenFailure f = std::move(index_failures.front());
      index_failures.erase(index_failures.begin());
      return mc::err(std::move(f));
    }
    if (index_error) return mc::err(IndexOpenFailure{*index_error});
    auto i = std::make_unique<testing::MemoryIndex>();
    i->docs = docs;
    i->log = log;
    return std::unique_ptr<DocumentIndexHandle>(std::move(i));
  }
  mc::Result<std::unique_ptr<StateStoreHandle>, AppError> open_state_store(const std::string& p) override {
    log->push_back("open_state_store " + p);
    if (store_error) return mc::err(*store_error);
    auto s = std::make_unique<testing::MemoryStore>();
    s->mtimes = mtimes;
    s->log = log;
    store = s.get();
    return std::unique_ptr<StateStoreHandle>(std::move(s));
  }
};

class FakeShell final : public Shell {
 public:
  Calls* log;
  AppHandlePtr handle = std::make_shared<AppHandle>();
  std::optional<std::string> fail_run;
  std::function<void(AppHandle&, const platform::Accelerator&, platform::ShortcutState)> hotkey_handler;
  // What happens while the loop runs, up to the quit.
  std::function<void()> session;
  std::optional<AppContext> context;

  explicit FakeShell(Calls* l) : log(l) {}
  void add_dialog_service() override { log->push_back("shell.dialogs"); }
  void add_hotkey_service(std::function<void(AppHandle&, const platform::Accelerator&, platform::ShortcutState)> h) override {
    hotkey_handler = std::move(h);
    log->push_back("shell.hotkeys");
  }
  void manage(std::shared_ptr<AppState> s) override {
    handle->manage(std::move(s));
    log->push_back("shell.manage");
  }
  void set_command_handler(std::shared_ptr<CommandHandler>) override { log->push_back("shell.commands"); }
  void set_setup(std::function<mc::Status<std::string>(const AppHandlePtr&)>) override { log->push_back("shell.setup"); }
  void set_close_handler(std::function<void(AppHandle&)>) override { log->push_back("shell.close_handler"); }
  mc::Result<int, std::string> run(AppContext c) override {
    log->push_back("shell.run");
    context = std::move(c);
    if (fail_run) return mc::err(*fail_run);
    if (session) session();
    return 0;
  }
};

struct Startup {
  Calls log;
  yelto::testing::TempDir dir;
  platform::MapEnvironment env;
  FakeBackend backend{&log};
  FakeShell shell{&log};
  StartupDeps deps;
  std::size_t builder_stack = 0;
  std::string err;

  Startup() {
    env.set("LOCALAPPDATA", dir.path());
    deps.env = &env;
    deps.engine = &backend;
    deps.shell = &shell;
    deps.background = default_background();
    deps.install_pdf_panic_filter = [this] { log.push_back("pdf_filter"); };
    deps.build_context = [this] {
      pthread_attr_t a;
      pthread_getattr_np(pthread_self(), &a);
      pthread_attr_getstacksize(&a, &builder_stack);
      pthread_attr_destroy(&a);
      log.push_back("build_context");
      return build_app_context(AssetTable{});
    };
  }
  int run() {
    char* buf = nullptr;
    std::size_t len = 0;
    deps.err = open_memstream(&buf, &len);
    auto finish = [&] {
      std::fclose(deps.err);
      err.assign(buf, len);
      std::free(buf);
    };
    int code;
    try {
      code = run_startup(deps);
    } catch (...) {
      finish();
      throw;
    }
    finish();
    return code;
  }
  std::string fatal_text() {
    try {
      run();
    } catch (const mc::FatalError& e) {
      return e.what();
    }
    return "(no fatal error)";
  }
};

TEST(Startup, RunsItsStepsInOrder) {
  Startup s;
  bool flags_clear_while_running = false;
  s.shell.session = [&] {
    AppState& state = s.shell.handle->state();
    flags_clear_while_running = !state.paused->load() && !state.cancel->load();
  };
  ASSERT_EQ(s.run(), 0);
  std::string data = s.dir.path() + "/Yelto/data";
  EXPECT_EQ(s.log, (Calls{"pdf_filter", "open_index_folder " + data + "/index", "open_state_store " + data + "/state.halv",
                          "all_mtimes", "shell.dialogs", "shell.hotkeys", "shell.manage", "shell.commands",
                          "shell.setup", "shell.close_handler", "build_context", "shell.run", "index.close",
                          "store.close"}));
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_EQ(s.builder_stack, kContextStackSize);
  const AppContext& c = *s.shell.context;
  EXPECT_EQ(c.main_window.label, "main");
  EXPECT_EQ(c.main_window.url, "index.html");
  EXPECT_EQ(c.main_window.settings.title, "Kelvoran Search");
  EXPECT_EQ(c.main_window.settings.width, 1500);
  EXPECT_EQ(c.main_window.settings.height, 980);
  EXPECT_EQ(c.main_window.settings.min_width, 760);
  EXPECT_EQ(c.main_window.settings.min_height, 520);
  EXPECT_TRUE(c.main_window.settings.centered);
  EXPECT_EQ(c.default_icon.pixels.size(), 1024u);
  EXPECT_EQ(c.identity.identifier, "com.yelto.desktop");
  EXPECT_TRUE(flags_clear_while_running);
}

TEST(Startup, EmptyIndexClearsEverySignatureInOneCall) {
  Startup s;
  s.backend.mtimes = {{"/a", "1:2"}, {"/b", "3:4"}};
  // Looked at while the program runs: the quit closes the store.
  s.shell.session = [&] { EXPECT_TRUE(s.backend.store->mtimes.empty()); };
  ASSERT_EQ(s.run(), 0);
  EXPECT_NE(std::find(s.log.begin(), s.log.end(), "remove_mtimes 2"), s.log.end());
}

TEST(Startup, NonEmptyIndexOrEmptyTableRemovesNothing) {
  Startup full;
  full.backend.docs = 5;
  full.backend.mtimes = {{"/a", "1:2"}};
  full.shell.session = [&] { EXPECT_EQ(full.backend.store->mtimes.size(), 1u); };
  ASSERT_EQ(full.run(), 0);
  EXPECT_EQ(std::find(full.log.begin(), full.log.end(), "all_mtimes"), full.log.end());

  Startup empty;
  ASSERT_EQ(empty.run(), 0);
  for (const std::string& l : empty.log) EXPECT_EQ(l.rfind("remove_mtimes", 0), std::string::npos);
}

TEST(Startup, ADataFolderThatIsAFileIsFatal) {
  Startup s;
  std::filesystem::create_directories(s.dir.path() + "/Yelto");
  s.dir.write("Yelto/data");
  std::string text = s.fatal_text();
  EXPECT_EQ(text.rfind("no se pudo abrir el motor de Yelto: Io(", 0), 0u) << text;
  EXPECT_EQ(std::find(s.log.begin(), s.log.end(), "shell.run"), s.log.end());
}

TEST(Startup, EngineFailuresAreFatalAndCloseWhatWasOpened) {
  Startup index;
  index.backend.index_error = AppError::other("índice roto");
  EXPECT_EQ(index.fatal_text(), "no se pudo abrir el motor de Yelto: Other(\"índice roto\")");
  EXPECT_EQ(std::count_if(index.log.begin(), index.log.end(),
                          [](const std::string& l) { return l.rfind("open_state_store", 0) == 0; }),
            0);

  Startup store;
  store.backend.store_error = AppError::other("DB corrupted");
  EXPECT_EQ(store.fatal_text(), "no se pudo abrir el motor de Yelto: Other(\"DB corrupted\")");
  EXPECT_EQ(store.log.back(), "index.close");
}

// A damaged index is moved aside under a dated name and a new one opened in its place; the user
// is told once, and the empty index has every signature removed so that everything is indexed
// again. A failure that is no damage ends the start as before, and moves nothing.
TEST(Startup, ADamagedIndexIsSetAsideAndANewOneOpened) {
  const AppError damage = AppError::other("Data corrupted: 'meta.json is empty'");
  Startup s;
  const std::string data = s.dir.path() + "/Yelto/data";
  s.dir.write("Yelto/data/index/meta.json", "");
  s.backend.index_failures = {IndexOpenFailure{damage, true}};
  s.backend.mtimes = {{"/a", "1:2"}};
  std::vector<StartupNotice> notices;
  auto engine = open_engine(s.env, s.backend, &notices);
  ASSERT_TRUE(engine.ok()) << engine.error().display();
  EXPECT_EQ(std::count(s.log.begin(), s.log.end(), "open_index_folder " + data + "/index"), 2);
  EXPECT_NE(std::find(s.log.begin(), s.log.end(), "remove_mtimes 1"), s.log.end());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(data)) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("index\\.dañado-20[0-9]{6}-[0-9]{6}"))) << names[0];
  EXPECT_TRUE(std::filesystem::exists(data + "/" + names[0] + "/meta.json"));  // kept as it was
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Kelvoran Search");
  EXPECT_EQ(notices[0].text, damaged_index_notice(data + "/" + names[0], damage));
  EXPECT_NE(notices[0].text.find("Data corrupted: 'meta.json is empty'"), std::string::npos);

  // Damaged again within the same second: the next free name.
  std::filesystem::create_directories(data + "/index");
  s.backend.index_failures = {IndexOpenFailure{damage, true}};
  ASSERT_TRUE(open_index(s.backend, data + "/index", &notices).ok());
  std::size_t moved = 0;
  for (const auto& e : std::filesystem::directory_iterator(data)) moved += e.path().filename().string() != "index";
  EXPECT_EQ(moved, 2u);

  // Not damage (the disk, a lock): nothing is moved, the start ends with it.
  Startup locked;
  locked.dir.write("Yelto/data/index/meta.json", "{}");
  locked.backend.index_failures = {IndexOpenFailure{AppError::other("Failed to acquire lock"), false}};
  EXPECT_EQ(locked.fatal_text(), "no se pudo abrir el motor de Yelto: Other(\"Failed to acquire lock\")");
  EXPECT_TRUE(std::filesystem::exists(locked.dir.path() + "/Yelto/data/index/meta.json"));
  // Damaged, and the new index fails too: that failure ends the start.
  Startup twice;
  twice.backend.index_failures = {IndexOpenFailure{damage, true}, IndexOpenFailure{AppError::other("disco lleno")}};
  std::filesystem::create_directories(twice.dir.path() + "/Yelto/data/index");
  EXPECT_EQ(twice.fatal_text(), "no se pudo abrir el motor de Yelto: Other(\"disco lleno\")");
}

// Damaged copies do not pile up: once a new index is open, only the newest two copies set aside
// stay (the one just moved among them), and names that are not such copies are left alone.
TEST(Startup, OnlyTheNewestDamagedCopiesAreKept) {
  const AppError damage = AppError::other("Incompatible index: format version 9");
  Startup s;
  const std::string data = s.dir.path() + "/Yelto/data";
  for (const char* old : {"index.dañado-20200101-000000", "index.dañado-20250101-000000",
                          "index.dañado-20250101-000000-2", "index.dañado-20250101-000000-10", "index.dañado-notas",
                          "index.dañado-20200101-000000.copia", "otro.dañado-20200101-000000"}) {
    s.dir.write(std::string("Yelto/data/") + old + "/meta.json", "{}");
  }
  s.dir.write("Yelto/data/index/meta.json", "");
  s.backend.index_failures = {IndexOpenFailure{damage, true}};
  std::vector<StartupNotice> notices;
  ASSERT_TRUE(open_engine(s.env, s.backend, &notices).ok());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(data)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // (The stand-in backend makes no folder for the new index.)
  ASSERT_EQ(names.size(), 5u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "index.dañado-20200101-000000.copia");
  EXPECT_EQ(names[1], "index.dañado-20250101-000000-10");
  EXPECT_TRUE(std::regex_match(names[2], std::regex("index\\.dañado-20[0-9]{6}-[0-9]{6}"))) << names[2];
  EXPECT_NE(names[2].substr(14, 4), "2025");
  EXPECT_EQ(names[3], "index.dañado-notas");
  EXPECT_EQ(names[4], "otro.dañado-20200101-000000");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].text.find("Solo se guardan las 2 copias dañadas más recientes"), std::string::npos)
      << notices[0].text;
}

// The copy just set aside is the one the message names, and it stays whatever the other copies
// names say: a clock set back (or copies stamped by a clock that ran ahead) makes the others look
// newer than it.
TEST(Startup, TheCopyJustSetAsideStaysWhenOlderCopiesLookNewer) {
  const AppError damage = AppError::other("Incompatible index: format version 9");
  Startup s;
  const std::string data = s.dir.path() + "/Yelto/data";
  for (const char* ahead : {"index.dañado-20990101-000000", "index.dañado-20990101-000000-2",
                            "index.dañado-20990102-000000"}) {
    s.dir.write(std::string("Yelto/data/") + ahead + "/meta.json", "{}");
  }
  s.dir.write("Yelto/data/index/meta.json", "");
  s.backend.index_failures = {IndexOpenFailure{damage, true}};
  std::vector<StartupNotice> notices;
  ASSERT_TRUE(open_engine(s.env, s.backend, &notices).ok());
  ASSERT_EQ(notices.size(), 1u);
  const std::string& text = notices[0].text;
  const std::string before = "Se ha apartado en ";
  const std::size_t from = text.find(before);
  ASSERT_NE(from, std::string::npos) << text;
  const std::size_t to = text.find(" y se crea", from);
  ASSERT_NE(to, std::string::npos) << text;
  const std::string aside = text.substr(from + before.size(), to - from - before.size());
  EXPECT_TRUE(std::filesystem::exists(aside + "/meta.json")) << aside;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(data)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[1], "index.dañado-20990102-000000");
}

// A second copy ends before anything of the data folder is touched, with the code its claim gives.
TEST(Startup, ASecondCopyEndsBeforeTouchingTheDataFolder) {
  Startup s;
  s.deps.claim_instance = [&s] {
    s.log.push_back("claim");
    return std::optional<int>(0);
  };
  EXPECT_EQ(s.run(), 0);
  EXPECT_EQ(s.log, Calls{"claim"});
  EXPECT_FALSE(std::filesystem::exists(s.dir.path() + "/Yelto"));
  Startup first;
  first.deps.claim_instance = [&first] {
    first.log.push_back("claim");
    return std::optional<int>();
  };
  EXPECT_EQ(first.run(), 0);
  EXPECT_EQ(first.log.front(), "claim");
  EXPECT_NE(std::find(first.log.begin(), first.log.end(), "shell.run"), first.log.end());
}

TEST(Startup, AFailingContextBuilderExitsWith101) {
  Startup s;
  s.deps.build_context = []() -> AppContext { mc::fatal("no memory"); };
  EXPECT_EQ(s.run(), 101);
  EXPECT_EQ(s.err, "building the application context failed\n");
  EXPECT_EQ(std::find(s.log.begin(), s.log.end(), "shell.run"), s.log.end());
}

TEST(Startup, AShellThatCannotRunIsFatal) {
  Startup s;
  s.shell.fail_run = "no display";
  EXPECT_EQ(s.fatal_text(), "error al ejecutar Yelto: no display");
}

// The quit goes on once the loop has ended (the window gone): the jobs stop, and the engine is
// closed only when the running job let go of it in time. One that did not is left its engine (the
// process's end leaves it as a kill would, every commit kept), and the temporary folder is emptied
// all the same.
TEST(Startup, AfterTheLoopTheJobsStopThenTheEngineClosesOnlyIfTheJobLetGo) {
  for (const bool job_stopped : {true, false}) {
    Startup s;
    const std::string left = s.dir.write("run/Yelto/vista.pdf");
    s.deps.temp = std::make_shared<platform::TempFolder>(s.dir / "run/Yelto");
    s.shell.session = [&] { s.dir.write("run/Yelto/vista.pdf"); };
    s.deps.end_now = [&] { s.log.push_back("end_now"); };
    s.deps.background.stop_jobs = [&](AppState& st) {
      st.cancel->store(true);
      s.log.push_back("stop_jobs");
      return job_stopped;
    };
    ASSERT_EQ(s.run(), 0);
    const auto run = std::find(s.log.begin(), s.log.end(), "shell.run");
    ASSERT_NE(run, s.log.end());
    const Calls after(run + 1, s.log.end());
    const Calls want = job_stopped ? Calls{"stop_jobs", "index.close", "store.close"} : Calls{"stop_jobs"};
    EXPECT_EQ(after, want);
    EXPECT_FALSE(std::filesystem::exists(left)) << job_stopped;
  }
}

// What a quit still does once the window is gone is bounded: a stop (or a close) that does not end
// ends the process where it stands, at the bound.
TEST(Startup, AQuitThatDoesNotEndWithinItsBoundEndsTheProcess) {
  Startup s;
  std::mutex mu;
  std::condition_variable ended;
  bool end_now = false;
  s.deps.quit_bound = std::chrono::milliseconds(100);
  s.deps.end_now = [&] {
    std::lock_guard<std::mutex> l(mu);
    end_now = true;
    ended.notify_all();
  };
  bool ended_while_stopping = false;
  s.deps.background.stop_jobs = [&](AppState&) {
    std::unique_lock<std::mutex> l(mu);
    // Stuck, as a job in a read that never ends; a test gone wrong gives up after a minute.
    ended_while_stopping = ended.wait_for(l, std::chrono::minutes(1), [&] { return end_now; });
    return false;
  };
  ASSERT_EQ(s.run(), 0);
  EXPECT_TRUE(ended_while_stopping);
}

// The end of a quit that ran out of time does not wait for a thread stuck writing to a full pipe
// (a reader of the program's output that stopped reading): that thread holds the stream.
TEST(Startup, TheEndOfAQuitDoesNotWaitForAStreamHeldByAStuckWrite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(60);  // a child that hangs is ended by SIGALRM, which fails the exit code below
        int ends[2];
        if (::pipe(ends) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0) ::_exit(90);
        const int capacity = ::fcntl(ends[0], F_GETPIPE_SZ);
        std::thread writer([] {
          std::string chunk(1 << 20, 'x');
          std::fwrite(chunk.data(), 1, chunk.size(), stdout);  // blocks once the pipe is full
        });
        writer.detach();
        int queued = 0;
        while (::ioctl(ends[0], FIONREAD, &queued) == 0 && queued < capacity) ::usleep(1000);
        yelto::app::end_process_now(7);
      },
      ::testing::ExitedWithCode(7), "");
}

// The private temporary folder: what an earlier run left goes once this run holds the engine (a
// second program stops before); at quit what this run handed to another program stays.
TEST(Startup, TheTemporaryFolderIsEmptiedAtStartAndKeepsWhatWasHandedOutAtQuit) {
  Startup s;
  const std::string temp = s.dir / "run/Yelto";
  const std::string stale = s.dir.write("run/Yelto/vieja.pdf");
  auto folder = std::make_shared<platform::TempFolder>(temp);
  s.deps.temp = folder;
  std::string opened, preview;
  s.shell.session = [&] {
    EXPECT_FALSE(std::filesystem::exists(stale));
    opened = s.dir.write("run/Yelto/abierto.pdf");
    preview = s.dir.write("run/Yelto/vista.pdf");
    folder->keep_at_quit(opened);
  };
  ASSERT_EQ(s.run(), 0);
  EXPECT_TRUE(std::filesystem::exists(opened));
  EXPECT_FALSE(std::filesystem::exists(preview));

  Startup second;
  const std::string left = second.dir.write("run/Yelto/abierto.pdf");
  second.deps.temp = std::make_shared<platform::TempFolder>(second.dir / "run/Yelto");
  second.backend.store_error = AppError::other("Database already open. Cannot acquire lock.");
  EXPECT_EQ(second.fatal_text().rfind("no se pudo abrir el motor de Yelto", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(left));
}

// The program built beside this test (or KEL_PROGRAM).
std::string program_path() {
  if (const char* p = std::getenv("KEL_PROGRAM")) return p;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto p = self.parent_path() / "kelvoran-search";
  return std::filesystem::exists(p) ? p.string() : std::string();
}

// The real program: a data folder that is a file ends start-up with the fatal text and code 101.
TEST(Program, DataFolderThatIsAFileExitsWith101) {
  std::string bin = program_path();
  ASSERT_FALSE(bin.empty());
  yelto::testing::TempDir t;
  std::filesystem::create_directories(t / "Yelto");
  t.write("Yelto/data");
  std::string cmd = "env -u DISPLAY LOCALAPPDATA='" + t.path() + "' '" + bin + "' 2>" + t / "err.txt";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  std::ifstream in(t / "err.txt");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.rfind("no se pudo abrir el motor de Yelto: Io(IoError { kind: AlreadyExists", 0), 0u) << line;
  EXPECT_NE(line.find(t / "Yelto/data: "), std::string::npos) << line;  // the folder is named
}

TEST(Program, WithoutADisplayItSaysHowToRunIt) {
  std::string bin = program_path();
  ASSERT_FALSE(bin.empty());
  yelto::testing::TempDir t;
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY LOCALAPPDATA='" + t.path() + "' XDG_RUNTIME_DIR='" +
                    t.path() + "' '" + bin + "' 2>" + t / "err.txt";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  std::ifstream in(t / "err.txt");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("error al ejecutar Yelto: GTK could not open a display (set DISPLAY, or run the program "
                     "under xvfb-run)"),
            std::string::npos)
      << all;
  EXPECT_TRUE(std::filesystem::is_directory(t / "Yelto/data/index"));
}

// A WebDriver server may drive the window only when it started the program with "--automation"
// and the test environment asks for it as well.
TEST(DesktopShellAutomation, NeedsTheSwitchAndTheTestEnvironment) {
  struct Case {
    std::vector<std::string> args;
    bool hooks;
    bool want;
  };
  const Case cases[] = {
      {{"kelvoran-search"}, false, false},
      {{"kelvoran-search"}, true, false},
      {{"kelvoran-search", "--automation"}, false, false},
      {{"kelvoran-search", "--automation"}, true, true},
      {{"kelvoran-search", "--other", "--automation"}, true, true},
      {{"--automation"}, true, false},  // the program's own name is not a switch
      {{"kelvoran-search", "--automation=1"}, true, false},
      {{"kelvoran-search", "--Automation"}, true, false},
      {{}, true, false},
  };
  for (const Case& c : cases) {
    platform::MapEnvironment env;
    if (c.hooks) env.set("YELTO_TEST_HOOKS", "1");
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(automation_requested(c.args, env), c.want) << shown << "hooks=" << c.hooks;
  }
}

}  // namespace
}  // namespace yelto::app
