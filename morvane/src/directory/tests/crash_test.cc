// Kills a child process with SIGKILL at random moments while it replaces files atomically and
// creates managed files, then checks that the folder opens and that every atomically written
// file holds one whole version. Seeds are printed so that a failure can be replayed
// (KEL_CRASH_SEED); KEL_CRASH_ROUNDS raises the number of kills for a long run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "morvane/src/directory/footer.h"
#include "morvane/src/directory/managed_directory.h"
#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/directory/tests/test_util.h"

namespace morvane::directory {
namespace {

// Version n of "meta.json": a header naming n and a body whose size and bytes depend on n, so a
// torn or mixed file is recognisable.
std::string meta_version(std::uint64_t n) {
  std::string s = "gen " + std::to_string(n) + "\n";
  const std::size_t body = 1000 + (n * 7919) % 30000;
  for (std::size_t i = 0; i < body; ++i) s += static_cast<char>('a' + (n + i) % 26);
  return s;
}

bool is_whole_version(const std::string& content) {
  if (!content.starts_with("gen ")) return false;
  const std::uint64_t n = std::strtoull(content.c_str() + 4, nullptr, 10);
  return content == meta_version(n);
}

[[noreturn]] void child_work(const std::string& root) {
  auto dir = MmapDirectory::open(root);
  if (!dir.ok()) ::_exit(2);
  auto managed = ManagedDirectory::open(dir->box_clone());
  if (!managed.ok()) ::_exit(3);
  // Continue the numbering after what a previous child left.
  std::uint64_t n = 0;
  if (auto bytes = dir->atomic_read("meta.json"); bytes.ok()) {
    n = std::strtoull(std::string(bytes->begin(), bytes->end()).c_str() + 4, nullptr, 10) + 1;
  }
  for (;; ++n) {
    const std::string v = meta_version(n);
    if (!managed->atomic_write("meta.json", as_bytes(v)).ok()) ::_exit(4);
    auto w = managed->open_write("seg" + std::to_string(n) + "_" + std::to_string(::getpid()) + ".idx");
    if (!w.ok()) ::_exit(5);
    if (!w->write_all(v).ok() || !w->terminate().ok()) ::_exit(6);
  }
}

TEST(Crash, KilledWritersLeaveWholeFiles) {
  const char* seed_env = std::getenv("KEL_CRASH_SEED");
  const char* rounds_env = std::getenv("KEL_CRASH_ROUNDS");
  const unsigned seed = seed_env ? static_cast<unsigned>(std::strtoul(seed_env, nullptr, 10))
                                 : std::random_device{}();
  const int rounds = rounds_env ? std::atoi(rounds_env) : 25;
  std::printf("crash test seed %u\n", seed);
  std::mt19937 rng(seed);
  testing::TempDir tmp;
  for (int round = 0; round < rounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) child_work(tmp.path());
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself, exit " << WEXITSTATUS(status)
                                     << " (seed " << seed << ", round " << round << ")";

    auto dir = MmapDirectory::open(tmp.path());
    ASSERT_TRUE(dir.ok());
    auto managed = ManagedDirectory::open(dir->box_clone());
    ASSERT_TRUE(managed.ok()) << managed.error().display() << " (seed " << seed << ")";
    if (auto meta = dir->atomic_read("meta.json"); meta.ok()) {
      EXPECT_TRUE(is_whole_version(std::string(meta->begin(), meta->end())))
          << "torn meta.json (seed " << seed << ", round " << round << ")";
    }
    // Every segment file on disk was recorded before it was created.
    const auto recorded = managed->managed_paths();
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("seg")) continue;
      EXPECT_TRUE(recorded.contains(name)) << name << " exists but is not managed (seed " << seed << ")";
      // A finished file reads back whole; an unfinished one is refused, never misread.
      auto payload = managed->open_read(name);
      if (payload.ok()) {
        auto bytes = *payload->read_bytes();
        EXPECT_TRUE(is_whole_version(std::string(bytes.begin(), bytes.end()))) << name;
      }
    }
  }
  EXPECT_TRUE(std::filesystem::exists(tmp.file("meta.json"))) << "the children made progress";
}

}  // namespace
}  // namespace morvane::directory
