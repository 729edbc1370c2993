// A program for process_test.cc: starts "sleep 300" as the program starts a PowerShell run (a
// child it waits for), prints the child's process id and waits to be killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "yelto-app/src/main/platform/process.h"

namespace {

// The process id of this process's child named `comm`, once it runs.
pid_t find_child(const std::string& comm) {
  for (;;) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string pid, c, state, ppid;
      stat >> pid >> c >> state >> ppid;
      if (ppid == std::to_string(::getpid()) && c == "(" + comm + ")") return static_cast<pid_t>(std::stol(pid));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main() {
  yelto::platform::PosixProcessLauncher launcher;
  auto child = launcher.start({"sleep", "300"}, {true, true});
  if (!child.ok()) {
    std::fprintf(stderr, "cannot start sleep\n");
    return 1;
  }
  std::printf("%d\n", static_cast<int>(find_child("sleep")));
  std::fflush(stdout);
  for (;;) ::pause();
}
