#include "yelto-app/src/main/platform/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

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

}  // namespace
}  // namespace yelto::platform
