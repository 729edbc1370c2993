// The test share itself: what it holds and answers in each read mode, since the tests of the program's
// reads on a share that stops answering are only as good as the share they stand on.
#include "morvane-common/testing/hanging_share.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace mt = morvane::common::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Mode = mt::HangingShare::ReadMode;

namespace {

class ShareTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kel-share-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    share_ = std::make_unique<mt::HangingShare>(dir_, GetParam());
    if (!share_->mounted()) GTEST_SKIP() << "no FUSE here: " << share_->why();
  }
  void TearDown() override {
    share_.reset();
    ::rmdir(dir_.c_str());
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::unique_ptr<mt::HangingShare> share_;
};

// Reads a whole file; its bytes, or why not.
std::string read_all(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string("open: ") + std::strerror(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::set<std::string> list(const std::string& path) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(path)) names.insert(e.path().filename().string());
  return names;
}

// A child process that reads `path` (its first bytes) and ends; its pid.
pid_t reader_process(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    char buf[4096];
    const ssize_t n = fd < 0 ? -1 : ::read(fd, buf, sizeof buf);
    ::_exit(n > 0 ? 0 : 1);
  }
  return pid;
}

// Whether the child `pid` ends (and is reaped) within `limit`.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST_P(ShareTest, ServesFoldersAndFilesAsPut) {
  share_->put("a.txt", "uno dos", 1'600'000'000);
  share_->put("sub/deeper/b.txt", std::string(300'000, 'x'), 1'700'000'000);
  share_->make_folder("empty");
  EXPECT_EQ(list(dir_), (std::set<std::string>{"a.txt", "sub", "empty"}));
  EXPECT_EQ(list(at("sub")), (std::set<std::string>{"deeper"}));
  EXPECT_EQ(read_all(at("a.txt")), "uno dos");
  EXPECT_EQ(read_all(at("sub/deeper/b.txt")), std::string(300'000, 'x'));
  struct stat st;
  ASSERT_EQ(::stat(at("sub/deeper/b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 300'000);
  EXPECT_EQ(st.st_mtime, 1'700'000'000);
  EXPECT_TRUE(S_ISDIR(::stat(at("empty").c_str(), &st) == 0 ? st.st_mode : 0));

  share_->remove("sub");
  EXPECT_EQ(list(dir_), (std::set<std::string>{"a.txt", "empty"}));
  EXPECT_NE(::stat(at("sub/deeper/b.txt").c_str(), &st), 0);
}

TEST_P(ShareTest, HeldReadEndsWhenAnswered) {
  share_->put("a.txt", "uno dos", 1'600'000'000);
  share_->hang_reads();
  auto read = std::async(std::launch::async, [&] { return read_all(at("a.txt")); });
  ASSERT_TRUE(share_->wait_for_held_reads(1, 30s));
  EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout);
  share_->answer_reads();
  EXPECT_EQ(read.get(), "uno dos");
}

// What the two modes are for: a reader killed while its read is held ends at once when reads go
// through the page cache, and only once the read is answered when it waits for its own request.
TEST_P(ShareTest, AKilledReaderEndsAsTheModeSays) {
  share_->put("a.txt", std::string(100'000, 'y'), 1'600'000'000);
  share_->hang_reads();
  const pid_t pid = reader_process(at("a.txt"));
  ASSERT_TRUE(share_->wait_for_held_reads(1, 30s));
  ::kill(pid, SIGKILL);
  if (GetParam() == Mode::Asynchronous) {
    EXPECT_TRUE(ends_within(pid, 10s));
    share_->answer_reads();
  } else {
    EXPECT_FALSE(ends_within(pid, 500ms));
    share_->answer_reads();
    EXPECT_TRUE(ends_within(pid, 30s));
  }
}

TEST_P(ShareTest, HeldListingsAndLookups) {
  share_->put("sub/a.txt", "uno", 1'600'000'000);
  share_->make_folder("other");

  share_->hang_listings();
  auto listed = std::async(std::launch::async, [&] { return list(at("sub")); });
  ASSERT_TRUE(share_->wait_for_held_listings(1, 30s));
  EXPECT_EQ(listed.wait_for(200ms), std::future_status::timeout);
  share_->answer_listings();
  EXPECT_EQ(listed.get(), (std::set<std::string>{"a.txt"}));

  share_->hang_lookups();
  auto looked = std::async(std::launch::async, [&] {
    struct stat st;
    return ::stat(at("sub/a.txt").c_str(), &st);
  });
  ASSERT_TRUE(share_->wait_for_held_lookups(1, 30s));
  EXPECT_EQ(looked.wait_for(200ms), std::future_status::timeout);
  share_->answer_lookups();
  EXPECT_EQ(looked.get(), 0);
}

TEST_P(ShareTest, AFolderWhoseListingFails) {
  share_->put("sub/a.txt", "uno", 1'600'000'000);
  share_->fail_listing("sub", EIO);
  DIR* d = ::opendir(at("sub").c_str());
  ASSERT_NE(d, nullptr);
  errno = 0;
  EXPECT_EQ(::readdir(d), nullptr);
  EXPECT_EQ(errno, EIO);
  ::closedir(d);
  // The files in it are still there by name.
  EXPECT_EQ(read_all(at("sub/a.txt")), "uno");
  share_->fail_listing("sub", 0);
  EXPECT_EQ(list(at("sub")), (std::set<std::string>{"a.txt"}));
}

// A folder made through the share is there at once, and a watch on the folder above sees it come,
// as a change notifier does on a real share.
TEST_P(ShareTest, AFolderMadeThroughTheShareIsToldToAWatchAbove) {
  share_->make_folder("sub");
  const int watcher = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(::inotify_add_watch(watcher, at("sub").c_str(), IN_CREATE), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(at("sub/nueva").c_str(), 0755), 0) << std::strerror(errno);
  EXPECT_EQ(list(at("sub")), (std::set<std::string>{"nueva"}));
  EXPECT_NE(::mkdir(at("sub/nueva").c_str(), 0755), 0);
  EXPECT_EQ(errno, EEXIST);
  share_->put("sub/nueva/a.txt", "uno", 1'600'000'000);
  EXPECT_EQ(read_all(at("sub/nueva/a.txt")), "uno");

  alignas(inotify_event) char buf[4096];
  const ssize_t n = ::read(watcher, buf, sizeof buf);
  ::close(watcher);
  ASSERT_GE(n, static_cast<ssize_t>(sizeof(inotify_event))) << std::strerror(errno);
  inotify_event ev;
  std::memcpy(&ev, buf, sizeof ev);
  EXPECT_EQ(ev.mask, static_cast<std::uint32_t>(IN_CREATE | IN_ISDIR));
  EXPECT_STREQ(buf + sizeof ev, "nueva");
}

INSTANTIATE_TEST_SUITE_P(BothReadModes, ShareTest, ::testing::Values(Mode::Synchronous, Mode::Asynchronous),
                         [](const auto& info) {
                           return info.param == Mode::Synchronous ? std::string("Synchronous")
                                                                  : std::string("Asynchronous");
                         });

}  // namespace
