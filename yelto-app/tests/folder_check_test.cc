// What a path the user gives as a folder names, looked up on the real file system.
#include "yelto-app/src/main/platform/folder_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>

#include "yelto-app/tests/test_support.h"

namespace yelto::platform {

// Names the answers in failure messages.
void PrintTo(FolderState s, std::ostream* os) {
  static constexpr const char* kNames[] = {"Folder", "NotAbsolute", "Missing", "NotFolder", "Unreadable"};
  *os << kNames[static_cast<int>(s)];
}

namespace {

TEST(FolderCheck, TellsAFolderFromWhatIsNot) {
  yelto::testing::TempDir dir;
  const std::string file = dir.write("notas.txt");
  std::filesystem::create_directories(dir / "docs");
  std::filesystem::create_symlink(dir / "docs", dir / "enlace");
  const struct {
    std::string path;
    FolderState want;
  } cases[] = {
      {dir / "docs", FolderState::Folder},
      {dir / "docs/", FolderState::Folder},
      {dir / "enlace", FolderState::Folder},  // a folder named through a link is the folder
      {dir / "falta", FolderState::Missing},
      {dir / "notas.txt/sub", FolderState::Missing},  // a part of the path is a file
      {file, FolderState::NotFolder},
      {"/dev/null", FolderState::NotFolder},
      {"", FolderState::NotAbsolute},
      {"docs", FolderState::NotAbsolute},
      {"~/docs", FolderState::NotAbsolute},
      {"./docs", FolderState::NotAbsolute},
      {std::string("/tmp\0/x", 7), FolderState::NotAbsolute},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_state(c.path), c.want) << c.path;
}

// Rights do not bind the superuser, so this is only seen under another user.
TEST(FolderCheck, AFolderThatCannotBeListedIsUnreadable) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads every folder";
  yelto::testing::TempDir dir;
  std::filesystem::create_directories(dir / "cerrada/dentro");
  ASSERT_EQ(::chmod((dir / "cerrada").c_str(), 0), 0);
  EXPECT_EQ(folder_state(dir / "cerrada"), FolderState::Unreadable);
  EXPECT_EQ(folder_state(dir / "cerrada/dentro"), FolderState::Unreadable);
  ASSERT_EQ(::chmod((dir / "cerrada").c_str(), 0700), 0);
}

// A folder's look-up as a disk or share that is slow to answer makes it: each call is counted and,
// while `held`, waits until the test lets it go; then it answers `answer`. The test waits for
// states (entered, a caller waiting for the look-up under way), never for a time.
class SlowFolder {
 public:
  explicit SlowFolder(FolderState answer) : answer_(answer) {
    when_waiting_for_look_up([this](std::string_view) {
      std::lock_guard lock(mu_);
      ++waiting_;
      cv_.notify_all();
    });
  }
  ~SlowFolder() {
    release();
    when_waiting_for_look_up({});
  }
  std::function<FolderState(std::string_view)> look_up() {
    return [this](std::string_view) {
      std::unique_lock lock(mu_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      return answer_;
    };
  }
  // Lets the look-ups go, and waits until each bounded call has let go of this seam.
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
    morvane::common::wait_for_bounded_calls();
  }
  // Waits (up to 30 s) until `done` holds; answers whether it did.
  template <class Done>
  bool until(Done done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done(started_, waiting_, finished_); });
  }
  // Looks `path` up through this seam, as a caller of the program would.
  FolderState ask(std::string_view path, const morvane::common::CallBound& bound) {
    const FolderState got = folder_state_once(path, look_up(), bound);
    std::lock_guard lock(mu_);
    ++finished_;
    cv_.notify_all();
    return got;
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  const FolderState answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = true;
  int started_ = 0, waiting_ = 0, finished_ = 0;
};

// A look-up of a folder that overlaps one under way (the list of the folders while the folder is
// being added, two presses of "Añadir") waits for it and takes its answer, whatever it is: a folder
// on a slow disk is not an unreadable one, and a missing one is missing for both callers.
TEST(FolderCheck, ALookUpThatOverlapsOneUnderWayTakesItsAnswer) {
  for (const FolderState answer : {FolderState::Folder, FolderState::Missing, FolderState::NotFolder}) {
    SCOPED_TRACE(::testing::PrintToString(answer));
    SlowFolder slow(answer);
    const morvane::common::CallBound bound{std::chrono::seconds(30), {}};
    const auto ask = [&] { return slow.ask("/mnt/lenta", bound); };
    auto first = std::async(std::launch::async, ask);
    const bool entered = slow.until([](int started, int, int) { return started == 1; });
    auto second = std::async(std::launch::async, ask);
    // The second caller waits for the first's look-up (or, wrongly, answers at once).
    const bool overlapped = slow.until([](int, int waiting, int finished) { return waiting == 1 || finished == 1; });
    slow.release();
    ASSERT_TRUE(entered && overlapped);
    EXPECT_EQ(second.get(), answer) << "the second caller did not take the answer of the look-up under way";
    EXPECT_EQ(first.get(), answer);
    EXPECT_EQ(slow.started(), 1) << "the folder was looked up twice";
  }
}

// A look-up that runs out of time answers that the folder cannot be read, and so does one that waited
// for it. While it stays stuck, a new look-up of the folder starts no second one and is answered at
// once; once it comes back, the folder is looked up again and is a folder.
TEST(FolderCheck, OnlyALookUpThatRanOutOfTimeIsUnreadable) {
  SlowFolder slow(FolderState::Folder);
  const morvane::common::CallBound bound{std::chrono::milliseconds(500), {}};
  const auto ask = [&] { return slow.ask("/mnt/colgada", bound); };
  auto first = std::async(std::launch::async, ask);
  const bool entered = slow.until([](int started, int, int) { return started == 1; });
  auto second = std::async(std::launch::async, ask);
  if (!entered || !slow.until([](int, int, int finished) { return finished == 2; })) {
    slow.release();
    FAIL() << "a look-up that does not answer held its callers";
  }
  EXPECT_EQ(first.get(), FolderState::Unreadable);
  EXPECT_EQ(second.get(), FolderState::Unreadable);
  EXPECT_EQ(ask(), FolderState::Unreadable);
  EXPECT_EQ(slow.started(), 1) << "a second look-up was started while the first stays stuck";
  slow.release();
  EXPECT_EQ(ask(), FolderState::Folder);
  EXPECT_EQ(slow.started(), 2);
}

}  // namespace
}  // namespace yelto::platform
