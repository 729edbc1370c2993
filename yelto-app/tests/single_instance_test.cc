#include "yelto-app/src/main/platform/single_instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "yelto-app/tests/test_support.h"

namespace yelto::platform {
namespace {

// One holder per data folder, made with nothing in it but the lock file; another folder has its
// own. The lock belongs to an open file description, so a second take in this very process is a
// second copy too.
TEST(InstanceLock, OneHolderPerDataFolder) {
  testing::TempDir t;
  const std::string data = t / "Yelto/data";
  EXPECT_EQ(take_instance_lock(data), InstanceLock::Taken);
  EXPECT_EQ(take_instance_lock(data), InstanceLock::HeldElsewhere);
  EXPECT_EQ(take_instance_lock(data + "/"), InstanceLock::HeldElsewhere);
  std::vector<std::string> made;
  for (const auto& e : std::filesystem::directory_iterator(data)) made.push_back(e.path().filename().string());
  EXPECT_EQ(made, std::vector<std::string>{"yelto.lock"});
  EXPECT_EQ(take_instance_lock(t / "other"), InstanceLock::Taken);
  t.write("file");
  EXPECT_EQ(take_instance_lock(t / "file"), InstanceLock::Unavailable);
}

TEST(InstanceLock, BusNamesAreValidAndOnePerFolder) {
  const std::string a = instance_bus_name("/home/ana/.local/share/Yelto/data");
  const std::string b = instance_bus_name("/home/bea/.local/share/Yelto/data");
  EXPECT_TRUE(std::regex_match(a, std::regex("com\\.yelto\\.desktop\\.Instance\\.d[0-9a-f]{16}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(a, instance_bus_name("/home/ana/.local/share/Yelto/data"));
}

// Without a bus nothing can be asked, at once.
TEST(InstanceLock, NoBusNoAnswer) {
  EXPECT_EQ(ask_running_copy_to_show(std::nullopt, instance_bus_name("/x"), std::chrono::seconds(10), [] { return false; }),
            RunningCopy::NoAnswer);
}

// A dbus-daemon of the test's own, ended with it.
class PrivateBus {
 public:
  PrivateBus() {
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr};
    gint out = -1;
    GError* e = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                                  nullptr, &pid_, nullptr, &out, nullptr, &e)) {
      error_ = std::string("cannot start dbus-daemon (scripts/setup.sh installs it): ") + e->message;
      g_error_free(e);
      return;
    }
    std::FILE* f = fdopen(out, "r");
    char line[1024] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) address_ = line;
    std::fclose(f);
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    if (address_.empty()) error_ = "dbus-daemon printed no address";
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      g_spawn_close_pid(pid_);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  GPid pid_ = 0;
  std::string address_;
  std::string error_;
};

// A copy whose window is gone (its quit is under way, and its loop may still hand it a call) does
// not tell the asking copy that it showed it: that one waits on, and starts in its place once it
// has ended. A copy whose window was shown says so.
TEST(InstanceService, AnswersShownOnlyWhenItsWindowWasShown) {
  PrivateBus bus;
  if (!bus.error().empty()) GTEST_SKIP() << bus.error();
  for (const bool window_there : {true, false}) {
    SCOPED_TRACE(window_there ? "window there" : "window gone");
    const std::string name = instance_bus_name(window_there ? "/data/there" : "/data/gone");
    std::atomic<int> asked{0};
    InstanceService service(bus.address(), name, [&] {
      ++asked;
      return window_there;
    });
    std::atomic<bool> done{false};
    RunningCopy got = RunningCopy::NoAnswer;
    // The asking copy takes over once the other was asked twice: it has ended, as far as this test goes.
    std::thread asker([&] {
      got = ask_running_copy_to_show(bus.address(), name, std::chrono::seconds(60), [&] { return asked.load() >= 2; });
      done = true;
    });
    // The service answers from this thread's loop.
    while (!done) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    asker.join();
    EXPECT_EQ(got, window_there ? RunningCopy::Shown : RunningCopy::Ended);
    EXPECT_EQ(asked.load(), window_there ? 1 : 2);
  }
}

}  // namespace
}  // namespace yelto::platform
