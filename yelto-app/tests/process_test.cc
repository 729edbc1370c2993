/*
 * Checks process starting, killing and reaping against real commands, then the opening of files on
 * top of it. Most process tests start a small shell command and compare its output, exit status or
 * running time; /proc gives a second view of children that should have been reaped. The opener
 * tests mostly use fakes that record requests and play back chosen endings, and one runs the real
 * launcher with a script found through PATH. Time limits sit well apart from the commands' own
 * durations, so a wrong wait shows as a failed bound.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <thread>

#include "yelto-app/src/main/platform/fakes.h"
#include "yelto-app/src/main/platform/opener.h"
#include "yelto-app/src/main/platform/process.h"
#include "yelto-app/tests/test_support.h"

// POSIX leaves this declaration to the program; posix_spawn below takes it to pass on the test's
// own environment.
extern char** environ;

namespace yelto::platform {
namespace {

struct Output {
  std::string out, err;
  ExitStatus status;
};

// Runs a command to its end and gathers both pipes. The wait comes last, after both pipes reach
// end of file: a child blocked on a full pipe would never exit. A failed start marks the test
// failed and returns an empty Output, so the caller's own checks still run.
Output run(const std::vector<std::string>& argv) {
  PosixProcessLauncher p;
  auto child = p.start(argv, {true, true});
  EXPECT_TRUE(child.ok());
  if (!child.ok()) return {};
  auto out = (*child)->take_stdout();
  auto err = (*child)->take_stderr();
  // Drain the error pipe on its own thread, as the program does, so neither pipe can fill up.
  std::string err_text;
  // The thread writes err_text by reference, so the join must come before the text is read for the
  // result.
  std::thread drain([&] { err_text = read_pipe_to_end(std::move(err)); });
  std::string out_text = read_pipe_to_end(std::move(out));
  drain.join();
  return {out_text, err_text, (*child)->wait()};
}

TEST(Processes, PipesOutputAndReportsTheExitCode) {
  auto r = run({"sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  // The first field is the exit code and the second the signal: a normal exit has signal 0, while
  // a killed child gives {-1, 9}.
  EXPECT_EQ(r.status, (ExitStatus{3, 0}));
}

TEST(Processes, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  // Each piece would be split, expanded or redirected by a shell; the last two bytes are a UTF-8
  // "ñ".
  const std::string tricky = "a b; echo $(id) `x` | > * \"q\" 'r' \xc3\xb1";
  auto r = run({"printf", "%s", tricky});
  EXPECT_EQ(r.out, tricky);
  EXPECT_TRUE(r.status.success());
}

TEST(Processes, LargeOutputIsReadWhole) {
  // Far more than a Linux pipe holds by default (64 KiB), so head can finish only while its output
  // is being read. The bytes are all zero, so the count also shows that a NUL doesn't end the
  // text.
  auto r = run({"head", "-c", "3000000", "/dev/zero"});
  EXPECT_EQ(r.out.size(), 3000000u);
}

TEST(Processes, ChildrenGetNoStdinAndOnlyTheStandardDescriptors) {
  // cat copies its input until end of file, so an inherited terminal would keep it, and this test,
  // waiting.
  EXPECT_EQ(run({"cat"}).out, "");
  // The listing's own descriptor is the only one past 2.
  auto r = run({"sh", "-c", "ls /proc/$$/fd"});
  EXPECT_EQ(r.out, "0\n1\n2\n") << r.out;
}

TEST(Processes, AMissingProgramIsAnError) {
  PosixProcessLauncher p;
  auto child = p.start({"yelto-no-such-program"}, {true, false});
  ASSERT_FALSE(child.ok());
  // The failure comes back from start itself, with its kind, not later as a child's exit code.
  EXPECT_EQ(child.error()->kind(), morvane::common::IoErrorKind::NotFound);
  EXPECT_FALSE(p.start_detached({"yelto-no-such-program"}).ok());
  EXPECT_FALSE(p.start({}, {}).ok());
  // The explicit length keeps the NUL inside the string. A C argument ends at its first NUL, so
  // the program would see only "a"; the launcher must refuse it instead.
  EXPECT_FALSE(p.start({"printf", std::string("a\0b", 3)}, {}).ok());
}

TEST(Processes, KilledChildReportsItsSignal) {
  PosixProcessLauncher p;
  auto child = p.start({"sleep", "30"}, {});
  ASSERT_TRUE(child.ok());
  (*child)->kill();
  EXPECT_EQ((*child)->wait().signal, SIGKILL);
}

// Counts direct children of this process that have ended but haven't been waited for. Entries of
// /proc that aren't processes drop out because they give no line or no ")".
int zombie_children() {
  int n = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name may itself hold spaces and brackets, so fields are counted from the last
    // ")": in "42 (a) b) Z 7" the scan starts at "Z 7".
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid);
    if (ppid == ::getpid() && state == 'Z') ++n;
  }
  ::closedir(d);
  return n;
}

TEST(Processes, KillFromAnotherThreadEndsTheWholeGroupWhileTheOwnerReadsAndWaits) {
  PosixProcessLauncher p;
  ChildOptions o;
  o.pipe_stdout = true;
  o.pipe_stderr = true;
  // The kill must reach the sleep as well as the shell. With the shell alone gone, sleep would
  // hold the write ends open and the reads below would last its full 60 seconds.
  o.own_process_group = true;
  // The shell's own child keeps both pipes open after the shell itself is gone.
  auto child = p.start({"sh", "-c", "echo started; sleep 60; echo never"}, o);
  ASSERT_TRUE(child.ok());
  auto out = (*child)->take_stdout();
  auto err = (*child)->take_stderr();
  std::thread killer([&] {
    // Gives the shell time to print "started" before it dies; the read below expects that line.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (*child)->kill();
  });
  const auto t0 = std::chrono::steady_clock::now();
  std::string err_text;
  std::thread drain([&] { err_text = read_pipe_to_end(std::move(err)); });
  EXPECT_EQ(read_pipe_to_end(std::move(out)), "started\n");
  drain.join();
  EXPECT_EQ((*child)->wait(), (ExitStatus{-1, 9}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  killer.join();
  // Killing a reaped child signals nothing (its process id may belong to another process by now).
  (*child)->kill();
  EXPECT_EQ((*child)->wait(), (ExitStatus{-1, 9}));
}

TEST(Processes, WaitReturnsWhileAnotherThreadKillsAnExitedChild) {
  PosixProcessLauncher p;
  auto child = p.start({"true"}, {});
  ASSERT_TRUE(child.ok());
  std::thread killer([&] { (*child)->kill(); });
  const ExitStatus s = (*child)->wait();
  killer.join();
  // The kill may land before or after "true" exits, so both endings are right. What matters is
  // that wait returns and reports one of them.
  EXPECT_TRUE(s == (ExitStatus{0, 0}) || s == (ExitStatus{-1, 9}));
}

TEST(Processes, DetachedChildrenAreReaped) {
  PosixProcessLauncher p;
  testing::TempDir t;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.start_detached({"touch", t / ("f" + std::to_string(i))}).ok());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (detached_children_running() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(detached_children_running(), 0u);
  // The launcher's own count could reach zero without the children being reaped, so /proc is asked
  // too.
  EXPECT_EQ(zombie_children(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::filesystem::exists(t / ("f" + std::to_string(i))));
}

TEST(Processes, AWatchedChildReportsAnEndWithinItsWindowAndIsLeftAloneAfter) {
  PosixProcessLauncher p;
  using std::chrono::milliseconds;
  // A child that ends is answered as it ends, not when its window closes.
  const auto ended_at = std::chrono::steady_clock::now();
  // The result has two layers: the outer one says whether the program started, the inner one holds
  // its status if it ended within the window.
  auto quick = p.start_and_watch({"sh", "-c", "exit 4"}, std::chrono::seconds(10));
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(*quick, (ExitStatus{4, 0}));
  auto fine = p.start_and_watch({"true"}, std::chrono::seconds(10));
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(*fine, (ExitStatus{0, 0}));
  // Half of one 10 second window, so waiting out either of them would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - ended_at, std::chrono::seconds(5));
  // Still running when the window closes: no status, the caller is back at once, the child is
  // reaped when it ends.
  const auto t0 = std::chrono::steady_clock::now();
  auto slow = p.start_and_watch({"sleep", "1"}, milliseconds(100));
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(*slow, std::nullopt);
  // Lies between the 100 ms window and the 1000 ms the child sleeps, so waiting for the child's
  // end would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(900));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (detached_children_running() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(detached_children_running(), 0u);
  EXPECT_EQ(zombie_children(), 0);
  EXPECT_FALSE(p.start_and_watch({"yelto-no-such-program"}, milliseconds(100)).ok());
}

// Whether a process is gone: ended, and reaped or left as a zombie for its new parent.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  // The state letter stands two past the bracket: in "42 (sleep) Z 7" the bracket is at 9 and the
  // Z at 11. The size check keeps a cut-off line from being read past its end.
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(Processes, AChildTheProgramWaitsForEndsWithTheProgram) {
  // The program (process_parent.cc) is killed outright while its child runs: the child goes too.
  int out[2];
  // Close-on-exec keeps both pipe ends out of the spawned program; the copy that adddup2 makes as
  // descriptor 1 doesn't carry the flag.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {const_cast<char*>(KEL_PROCESS_PARENT), nullptr};
  pid_t program = -1;
  ASSERT_EQ(::posix_spawn(&program, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The write end here is closed by now, so a program that dies before printing gives end of file
  // and an empty line instead of a read that blocks.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  ASSERT_FALSE(line.empty());
  const pid_t child = static_cast<pid_t>(std::stol(line));
  // Without a child seen running first, the final check could pass on one that had ended by
  // itself.
  ASSERT_FALSE(gone(child));
  // SIGKILL can't be caught, so the program gets no chance to stop its child on the way out.
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  // A bound for a failure to show, not a figure: the child goes at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!gone(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone(child));
  // Keeps a failed run from leaving the 300 second sleep behind.
  if (!gone(child)) ::kill(child, SIGKILL);
}

TEST(ReadPipeToEnd, NoPipeGivesNoBytes) { EXPECT_EQ(read_pipe_to_end(nullptr), ""); }

// --- Opening files -----------------------------------------------------------------------------

class FakeBus final : public FileManagerBus {
 public:
  std::vector<std::vector<std::string>> calls;
  bool fail = false;
  morvane::common::Status<std::string> show_items(const std::vector<std::string>& uris) override {
    // Recorded before the failure is decided, so refused calls are counted as well.
    calls.push_back(uris);
    if (fail) return morvane::common::err(std::string("no file manager"));
    return morvane::common::ok_unit;
  }
};

TEST(SystemOpener, OpensWithXdgOpenAsOneArgument) {
  FakeProcessLauncher p;
  FakeBus bus;
  SystemOpener o(p, bus);
  ASSERT_TRUE(o.open_path("/docs/a b;c.pdf").ok());
  ASSERT_TRUE(o.open_path("-rf").ok());
  ASSERT_EQ(p.detached.size(), 2u);
  EXPECT_EQ(p.detached[0], (std::vector<std::string>{"xdg-open", "/docs/a b;c.pdf"}));
  // The leading "./" keeps a name that starts with a dash from being read as an option.
  EXPECT_EQ(p.detached[1], (std::vector<std::string>{"xdg-open", "./-rf"}));
  p.refuse = "xdg-open is missing";
  EXPECT_FALSE(o.open_path("/x").ok());
}

TEST(SystemOpener, ShowsInTheFileManagerOrOpensTheFolder) {
  FakeProcessLauncher p;
  FakeBus bus;
  SystemOpener o(p, bus);
  ASSERT_TRUE(o.show_in_folder("/docs/ñ a.pdf").ok());
  ASSERT_EQ(bus.calls.size(), 1u);
  // Each UTF-8 byte is escaped by itself, so "ñ" becomes %C3%B1 and the space %20, while the
  // slashes stay.
  EXPECT_EQ(bus.calls[0], (std::vector<std::string>{"file:///docs/%C3%B1%20a.pdf"}));
  EXPECT_TRUE(p.detached.empty());
  // With the bus failing, the opener gets the parent folder, not the file.
  bus.fail = true;
  ASSERT_TRUE(o.show_in_folder("/docs/sub/x.pdf").ok());
  ASSERT_EQ(p.detached.size(), 1u);
  EXPECT_EQ(p.detached[0], (std::vector<std::string>{"xdg-open", "/docs/sub"}));
  // Neither the file manager nor the opener: both failures are the answer.
  p.watched_ends.push_back(ExitStatus{4, 0});
  auto failed = o.show_in_folder("/docs/sub/x.pdf");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "xdg-open no pudo abrirlo: la acción falló (código 4); el gestor de archivos no respondió: no file manager");
}

// The opener's end within its window decides the answer; one still running is opening normally.
TEST(SystemOpener, AnOpenerThatFailsIsTheAnswer) {
  FakeProcessLauncher p;
  FakeBus bus;
  SystemOpener o(p, bus);
  // Each pair is the opener's end and the error wanted for it; an empty second half means success.
  // Codes 1 to 4 have a reason of their own, 127 shows only its number, and a signal has its own
  // wording.
  const std::pair<std::optional<ExitStatus>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {ExitStatus{0, 0}, std::nullopt},
      {ExitStatus{1, 0}, "xdg-open no pudo abrirlo: orden no válida (código 1)"},
      {ExitStatus{2, 0}, "xdg-open no pudo abrirlo: el fichero no existe (código 2)"},
      {ExitStatus{3, 0}, "xdg-open no pudo abrirlo: falta una herramienta que necesita (código 3)"},
      {ExitStatus{4, 0}, "xdg-open no pudo abrirlo: la acción falló (código 4)"},
      {ExitStatus{127, 0}, "xdg-open no pudo abrirlo (código 127)"},
      {ExitStatus{-1, 9}, "xdg-open terminó por la señal 9"},
  };
  for (const auto& [end, want] : cases) {
    p.watched_ends.push_back(end);
    auto r = o.open_path("/docs/a.pdf");
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional<std::string>(r.error()), want);
  }
}

// The real launcher with a stand-in "xdg-open" on PATH.
TEST(SystemOpener, ReportsTheFailureOfTheProgramOnPath) {
  testing::TempDir bin;
  // The script picks its ending from the path it is given: "missing" exits with 2, "slow" sleeps 5
  // seconds, anything else succeeds.
  const std::string script = bin.write("xdg-open", "#!/bin/sh\ncase \"$1\" in\n  *missing*) exit 2 ;;\n"
                                                   "  *slow*) sleep 5 ;;\nesac\nexit 0\n");
  ::chmod(script.c_str(), 0755);
  const char* old = std::getenv("PATH");
  // Copied because a later setenv may invalidate the pointer from getenv.
  const std::string old_path = old ? old : "";
  ::setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
  PosixProcessLauncher p;
  FakeBus bus;
  SystemOpener o(p, bus);
  auto missing = o.open_path("/docs/missing.pdf");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "xdg-open no pudo abrirlo: el fichero no existe (código 2)");
  EXPECT_TRUE(o.open_path("/docs/a.pdf").ok());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(o.open_path("/docs/slow.pdf").ok());  // not waited for past the window
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kOpenerWatch + std::chrono::seconds(2));
  ::unlink(script.c_str());
  ::setenv("PATH", bin.path().c_str(), 1);
  // PATH now holds only the folder the script was removed from, so the start itself fails and the
  // system's error is the answer, not an exit code.
  auto absent = o.open_path("/docs/a.pdf");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), "No such file or directory (os error 2)");
}

// A trailing slash doesn't count as a level, a file in the root keeps "/", and a bare name gives
// the current folder.
TEST(ParentFolder, Cases) {
  EXPECT_EQ(parent_folder("/a/b/c.pdf"), "/a/b");
  EXPECT_EQ(parent_folder("/a/b/"), "/a");
  EXPECT_EQ(parent_folder("/c.pdf"), "/");
  EXPECT_EQ(parent_folder("c.pdf"), ".");
}

}  // namespace
}  // namespace yelto::platform
