// The power-loss directory keeps exactly what a file system makes durable: the crash tests that
// use it prove nothing unless a write that was never synced really disappears.
#include "morvane/src/directory/power_loss_directory.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace morvane::directory {
namespace {

std::optional<std::string> content(const Directory& dir, const std::string& name) {
  auto bytes = dir.atomic_read(name);
  if (!bytes.ok()) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

void write_file(const Directory& dir, const std::string& name, const std::string& text, bool sync_file) {
  auto w = dir.open_write(name);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->write_all(text).ok());
  if (sync_file) {
    ASSERT_TRUE(w->terminate().ok());
  } else {
    ASSERT_TRUE(w->flush().ok());
  }
}

TEST(PowerLossDirectory, OnlySyncedBytesAndEntriesSurvive) {
  struct Case {
    const char* what;
    std::function<void(const PowerLossDirectory&)> before_cut;
    std::optional<std::string> a_after;  // the content of "a" after the reboot (none: absent)
  };
  const Case cases[] = {
      {"file synced, folder not", [](const auto& d) { write_file(d, "a", "one", true); }, std::nullopt},
      {"folder synced, file not",
       [](const auto& d) {
         write_file(d, "a", "one", false);
         ASSERT_TRUE(d.sync_directory().ok());
       },
       ""},
      {"both synced",
       [](const auto& d) {
         write_file(d, "a", "one", true);
         ASSERT_TRUE(d.sync_directory().ok());
       },
       "one"},
      {"removal not synced",
       [](const auto& d) {
         write_file(d, "a", "one", true);
         ASSERT_TRUE(d.sync_directory().ok());
         ASSERT_TRUE(d.delete_file("a").ok());
       },
       "one"},
      {"removal synced",
       [](const auto& d) {
         write_file(d, "a", "one", true);
         ASSERT_TRUE(d.sync_directory().ok());
         ASSERT_TRUE(d.delete_file("a").ok());
         ASSERT_TRUE(d.sync_directory().ok());
       },
       std::nullopt},
      {"atomic write", [](const auto& d) { ASSERT_TRUE(d.atomic_write("a", as_bytes("two")).ok()); }, "two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PowerLossDirectory dir;
    c.before_cut(dir);
    PowerLossDirectory after = dir.reboot();
    EXPECT_EQ(content(after, "a"), c.a_after);
  }
}

// A cut at each step of an atomic replacement leaves the old or the new file, and the directory is
// dark from the cut on.
TEST(PowerLossDirectory, AtomicWriteCutAtEveryStepLeavesOldOrNew) {
  bool saw_old = false, saw_new = false;
  for (std::uint64_t cut = 1; cut <= 6; ++cut) {
    SCOPED_TRACE(cut);
    PowerLossDirectory dir;
    ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes("old")).ok());
    dir.cut_power_after(cut);
    bool ok = dir.atomic_write("meta.json", as_bytes("new")).ok();
    EXPECT_EQ(ok, cut == 6);
    EXPECT_EQ(dir.power_is_cut(), !ok);
    if (!ok) {
      EXPECT_FALSE(dir.exists("meta.json").ok());
    }
    auto got = content(dir.reboot(), "meta.json");
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == "old" || *got == "new") << *got;
    saw_old |= *got == "old";
    saw_new |= *got == "new";
  }
  EXPECT_TRUE(saw_old && saw_new);
}

}  // namespace
}  // namespace morvane::directory
