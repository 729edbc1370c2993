// A full disk under the index: what a commit refused for want of space left out is told on the
// folder that holds it, and indexed once there is room again, without a rebuild or a restart.
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "morvane-common/channel.h"
#include "yelto-app/src/main/jobs/folder_job.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/tests/jobs_fixture.h"

namespace yelto::jobs::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kTime = 1'700'000'000;
// How long a test waits for an event on a loaded machine.
constexpr auto kWait = 120s;

using Kept = std::map<std::string, std::vector<app::UnreadPart>>;

// `n` text files below `folder` of `rig.files`, each holding `word`.
std::vector<std::string> write_files(Rig& rig, const std::string& folder, int n, const std::string& word) {
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    paths.push_back(rig.files.write(folder + "/f" + std::to_string(i) + ".txt", word + " texto " + std::to_string(i)));
    set_mtime(paths.back(), kTime);
  }
  return paths;
}

Event folder_state(const std::string& root, const char* why) {
  if (why == nullptr) return {kFolderStateEvent, R"({"path":")" + root + R"(","complete":true,"unread":[]})"};
  return {kFolderStateEvent, R"({"path":")" + root + R"(","complete":false,"unread":[{"path":")" + root +
                                 R"(","why":")" + why + R"("}]})"};
}

std::vector<Event> folder_states(const std::vector<Event>& events) {
  std::vector<Event> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out),
               [](const Event& e) { return e.name == kFolderStateEvent; });
  return out;
}

// The last progress of a job of `total` files: its last batch is done, its final commit comes next.
bool last_progress(const Event& e, int total) {
  const std::string done = "\"done\":" + std::to_string(total) + ",\"total\":" + std::to_string(total);
  return e.name == "index:progress" && e.payload.find(done) != std::string::npos;
}

// The rig's events as a worker on its own thread sends them: a test waits for one to come (on a
// loaded machine, up to two minutes), and `hook` sees each one first, on the worker's thread.
class Watched {
 public:
  explicit Watched(Rig& rig, std::function<void(const Event&)> hook = {}) : rig_(rig), hook_(std::move(hook)) {
    rig_.events.on_event = [this](const Event& e) {
      if (hook_) hook_(e);
      std::lock_guard l(mu_);
      seen_.push_back(e);
      cv_.notify_all();
    };
  }
  ~Watched() { rig_.events.on_event = nullptr; }

  // Whether an event that `match` takes came, counting from the event after the last one waited for.
  template <class Match>
  bool wait_until(Match&& match) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] {
      const auto from = seen_.begin() + static_cast<std::ptrdiff_t>(next_);
      const auto found = std::find_if(from, seen_.end(), match);
      if (found == seen_.end()) return false;
      next_ = static_cast<std::size_t>(found - seen_.begin()) + 1;
      return true;
    });
  }
  bool wait_for(const Event& e) {
    return wait_until([&](const Event& seen) { return seen == e; });
  }
  // Whether every one of `all` came, in any order, counting from the event after the last one
  // waited for; the next wait counts from the event after the last of them.
  bool wait_all(const std::vector<Event>& all) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] {
      const auto from = seen_.begin() + static_cast<std::ptrdiff_t>(next_);
      std::size_t last = next_;
      for (const Event& e : all) {
        const auto found = std::find(from, seen_.end(), e);
        if (found == seen_.end()) return false;
        last = std::max(last, static_cast<std::size_t>(found - seen_.begin()) + 1);
      }
      next_ = last;
      return true;
    });
  }
  std::vector<Event> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  // Every event so far, one a line, for a failure's message.
  std::string told() {
    std::string out;
    for (const Event& e : seen()) out += e.name + " " + e.payload + "\n";
    return out;
  }

 private:
  Rig& rig_;
  std::function<void(const Event&)> hook_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> seen_;
  std::size_t next_ = 0;
};

// The real worker on a thread of its own, fed through `jobs`; stopped (its queue closed and the
// thread joined) by stop() or at the end of the scope.
class Worker {
 public:
  Worker(Rig& rig, std::chrono::milliseconds left_out_retry) {
    auto [tx, rx] = morvane::common::channel<app::Job>();
    jobs.emplace(std::move(tx));
    thread_ = std::thread([&rig, left_out_retry, rx = std::move(rx)]() mutable {
      run_worker(rig.app, std::move(rx), rig.paused, rig.cancel, {}, {}, {}, left_out_retry);
    });
  }
  ~Worker() { stop(); }
  void send(app::Job job) { ASSERT_TRUE(jobs->send(std::move(job)).ok()); }
  void stop() {
    jobs.reset();
    if (thread_.joinable()) thread_.join();
  }
  std::optional<morvane::common::Sender<app::Job>> jobs;

 private:
  std::thread thread_;
};

// A pass whose final commit the disk refuses tells its folder so after its idle state, beside
// nothing else; a folder of the same pass with nothing new is not told of. A pass that stores what
// it finds ends the notice.
TEST(FullDisk, APassRefusedForWantOfSpaceTellsItsFolderUntilAPassStoresIt) {
  Rig rig;
  const std::string docs = rig.files / "docs";
  const std::string otra = rig.files / "otra";
  rig.configure({docs, otra});
  write_files(rig, "otra", 1, "distinto");
  index_folders(rig.ctx(), {otra});
  rig.events.take();

  write_files(rig, "docs", 5, "nuevo");
  rig.events.on_event = [&](const Event& e) {
    if (last_progress(e, 5)) rig.disk_fails->store(true);
  };
  index_folders(rig.ctx(), {docs, otra});
  rig.events.on_event = nullptr;
  rig.disk_fails->store(false);
  std::vector<Event> events = rig.events.take();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[events.size() - 4], state_event(false, false));
  EXPECT_EQ(events[events.size() - 2].name, "index:timing");
  EXPECT_EQ(events.back(), folder_state(docs, "diskFull"));
  EXPECT_EQ(*rig.app->state().unread_folders.lock(), (Kept{{docs, {{docs, app::UnreadWhy::DiskFull}}}}));
  EXPECT_EQ(folders_left_out(rig.ctx()), std::vector<std::string>{docs});
  EXPECT_EQ(rig.hits("nuevo"), 0u);

  index_folders(rig.ctx(), {docs});
  EXPECT_EQ(rig.hits("nuevo"), 5u);
  EXPECT_EQ(folder_states(rig.events.take()), std::vector<Event>{folder_state(docs, nullptr)});
  EXPECT_TRUE(rig.app->state().unread_folders.lock()->empty());
  EXPECT_TRUE(folders_left_out(rig.ctx()).empty());
}

// A folder the user forgot or switched off after the disk left part of it out is not read again.
TEST(FullDisk, OnlyListedFoldersSwitchedOnAreReadAgain) {
  Rig rig;
  const std::string docs = rig.files / "docs";
  const std::string otra = rig.files / "otra";
  rig.configure({docs, otra});
  write_files(rig, "docs", 2, "nuevo");
  write_files(rig, "otra", 2, "distinto");
  rig.events.on_event = [&](const Event& e) {
    if (last_progress(e, 4)) rig.disk_fails->store(true);
  };
  index_folders(rig.ctx(), {docs, otra});
  rig.events.on_event = nullptr;
  rig.disk_fails->store(false);
  ASSERT_EQ(folders_left_out(rig.ctx()), (std::vector<std::string>{docs, otra}));

  state::Config c = rig.app->state().engine.lock()->load_config().value();
  c.indexing.paths = {otra};
  c.indexing.disabled_paths = {otra};
  ASSERT_TRUE(rig.app->state().engine.lock()->save_config(c).ok());
  EXPECT_TRUE(folders_left_out(rig.ctx()).empty());
}

// How what the disk left out came about, and how room comes back.
enum class LeftBy { Pass, Change };
enum class RoomBy { Commit, Wait };
struct Recovery {
  const char* name;
  LeftBy left;
  RoomBy room;
};

class FullDiskRecovery : public ::testing::TestWithParam<Recovery> {};

// Through the real worker: a pass or a change whose commit the disk refuses tells its folder so;
// once there is room, the worker reads that folder again, after the next commit that succeeds (a
// change in another folder) or once its wait runs out, and what was left out is found, without a
// rebuild or a restart.
TEST_P(FullDiskRecovery, WhatTheDiskLeftOutIsIndexedOnceThereIsRoom) {
  const Recovery& c = GetParam();
  Rig rig;
  const std::string docs = rig.files / "docs";
  const std::string otra = rig.files / "otra";
  rig.configure({docs, otra});
  const std::vector<std::string> files = write_files(rig, "docs", 6, "nuevo");
  // The disk fills once, as the first pass's last batch is done.
  std::atomic<bool> filled = false;
  Watched watched(rig, [&](const Event& e) {
    if (c.left == LeftBy::Pass && last_progress(e, 6) && !filled.exchange(true)) rig.disk_fails->store(true);
  });
  // Only the commit brings the pass in that case: the wait would take ten minutes.
  Worker worker(rig, c.room == RoomBy::Commit ? 10min : 50ms);
  if (c.left == LeftBy::Pass) {
    worker.send(app::Job{app::Job::IndexFolder{docs}});
  } else {
    rig.disk_fails->store(true);
    for (const std::string& f : files) worker.send(app::Job{app::Job::UpsertFile{f}});
  }
  ASSERT_TRUE(watched.wait_for(folder_state(docs, "diskFull"))) << watched.told();
  rig.disk_fails->store(false);
  if (c.room == RoomBy::Commit) worker.send(app::Job{app::Job::UpsertFile{write_files(rig, "otra", 1, "distinto")[0]}});
  ASSERT_TRUE(watched.wait_for(folder_state(docs, nullptr))) << "the folder was not read again\n" << watched.told();
  worker.stop();
  EXPECT_EQ(rig.hits("nuevo"), 6u);
  EXPECT_EQ(rig.rows().size(), c.room == RoomBy::Commit ? 7u : 6u);
  EXPECT_TRUE(rig.app->state().unread_folders.lock()->empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, FullDiskRecovery,
                         ::testing::Values(Recovery{"APassThenACommit", LeftBy::Pass, RoomBy::Commit},
                                           Recovery{"APassThenTheWait", LeftBy::Pass, RoomBy::Wait},
                                           Recovery{"AChangeThenACommit", LeftBy::Change, RoomBy::Commit},
                                           Recovery{"AChangeThenTheWait", LeftBy::Change, RoomBy::Wait}),
                         [](const auto& info) { return std::string(info.param.name); });

// A job's idle state, whatever job it names.
bool idle(const Event& e) {
  return e.name == "index:state" && e.payload.starts_with(R"({"running":false,"paused":false)");
}

// While the disk stays full, the worker's passes over what it left out are refused again, each
// after a longer wait, and tell nothing new; once there is room the next one finds it all.
TEST(FullDisk, PassesRefusedAgainTellNothingNew) {
  Rig rig;
  const std::string docs = rig.files / "docs";
  const std::string otra = rig.files / "otra";
  rig.configure({docs, otra});
  const std::vector<std::string> files = write_files(rig, "docs", 3, "nuevo");
  rig.disk_fails->store(true);
  int passes = 0;
  std::mutex mu;
  Watched watched(rig, [&](const Event& e) {
    if (e.name == "index:state" && e.payload.find("\"running\":true") != std::string::npos) {
      std::lock_guard l(mu);
      ++passes;
    }
  });
  Worker worker(rig, 20ms);
  for (const std::string& f : files) worker.send(app::Job{app::Job::UpsertFile{f}});
  ASSERT_TRUE(watched.wait_for(folder_state(docs, "diskFull")));
  // Two passes refused: the first comes after the first wait, the second after a longer one.
  ASSERT_TRUE(watched.wait_until(idle));
  ASSERT_TRUE(watched.wait_until(idle));
  rig.disk_fails->store(false);
  ASSERT_TRUE(watched.wait_for(folder_state(docs, nullptr)));
  worker.stop();
  EXPECT_GE(passes, 2);
  EXPECT_EQ(folder_states(watched.seen()), (std::vector<Event>{folder_state(docs, "diskFull"), folder_state(docs, nullptr)}));
  EXPECT_EQ(rig.hits("nuevo"), 3u);
}

// A small tmpfs mounted on a folder for the length of a test; `mounted` is false where mounting is
// not permitted.
class Tmpfs {
 public:
  Tmpfs(const std::string& at, const char* size) : at_(at) {
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~Tmpfs() {
    if (mounted_ && ::umount2(at_.c_str(), MNT_DETACH) != 0) ADD_FAILURE() << "umount " << at_ << ": " << std::strerror(errno);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string why_;
};

// Fills the file system of `path` with one file until nothing more fits.
void fill(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(64 * 1024, 'x');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
  }
  const std::string byte(1, 'x');
  out.clear();
  while (out.write(byte.data(), 1) && out.flush()) {
  }
}

// The data folder on a small tmpfs that is full: a pass through the real worker ends with its folder
// told as left out by a full disk; once the space is freed, the worker's next try finds it all.
TEST(FullDiskOnTmpfs, WhatAFullDiskLeftOutIsIndexedOnceSpaceIsFreed) {
  Rig rig;
  rig.close_engine();
  Tmpfs tmpfs(rig.data.path(), "8m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (" << tmpfs.why() << "): run as root to test a full disk";
  rig.open_engine();
  const std::string docs = rig.files / "docs";
  rig.configure({docs});
  const std::vector<std::string> files = write_files(rig, "docs", 200, "lleno");
  const std::string filler = rig.data / "filler";
  fill(filler);

  Watched watched(rig);
  Worker worker(rig, 100ms);
  worker.send(app::Job{app::Job::IndexFolder{docs}});
  ASSERT_TRUE(watched.wait_for(folder_state(docs, "diskFull")));
  fs::remove(filler);
  ASSERT_TRUE(watched.wait_for(folder_state(docs, nullptr))) << "the folder was not read again once there was room";
  worker.stop();
  EXPECT_EQ(rig.hits("lleno"), 200u);
  EXPECT_EQ(rig.rows().size(), 200u);
  rig.close_engine();
}

// Files changed and files deleted while the disk is full go through the change handler: its group
// commit and its removal are refused, the folder is told so, and once there is room the worker's
// next pass stores the new texts and takes the deleted files out, on the fault-injecting index
// folder and on a small tmpfs that fills up.
enum class Disk { Faulty, Tmpfs };
class FullDiskChanges : public ::testing::TestWithParam<Disk> {};

TEST_P(FullDiskChanges, ChangedAndDeletedFilesAreSettledOnceThereIsRoom) {
  Rig rig;
  std::optional<Tmpfs> tmpfs;
  if (GetParam() == Disk::Tmpfs) {
    rig.close_engine();
    tmpfs.emplace(rig.data.path(), "8m");
    if (!tmpfs->mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (" << tmpfs->why() << ")";
    rig.open_engine();
  }
  const std::string docs = rig.files / "docs";
  rig.configure({docs});
  const std::vector<std::string> files = write_files(rig, "docs", 6, "viejo");
  index_folders(rig.ctx(), {docs});
  ASSERT_EQ(rig.hits("viejo"), 6u);
  rig.events.take();

  const std::string filler = rig.data / "filler";
  if (tmpfs) fill(filler); else rig.disk_fails->store(true);
  Watched watched(rig);
  Worker worker(rig, 50ms);
  for (int i = 0; i < 3; ++i) {
    rig.files.write("docs/f" + std::to_string(i) + ".txt", "renovado del todo " + std::to_string(i));
    worker.send(app::Job{app::Job::UpsertFile{files[i]}});
  }
  for (int i = 3; i < 6; ++i) {
    fs::remove(files[i]);
    worker.send(app::Job{app::Job::RemoveFile{files[i]}});
  }
  ASSERT_TRUE(watched.wait_for(folder_state(docs, "diskFull"))) << watched.told();
  if (tmpfs) fs::remove(filler); else rig.disk_fails->store(false);
  ASSERT_TRUE(watched.wait_for(folder_state(docs, nullptr))) << "the folder was not read again\n" << watched.told();
  worker.stop();
  EXPECT_EQ(rig.hits("renovado"), 3u);
  EXPECT_EQ(rig.hits("viejo"), 0u) << "a deleted file is still found, or a changed one keeps its old text";
  EXPECT_EQ(rig.rows().size(), 3u);
  EXPECT_TRUE(rig.app->state().unread_folders.lock()->empty());
  rig.close_engine();
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDiskChanges, ::testing::Values(Disk::Faulty, Disk::Tmpfs),
                         [](const auto& info) { return info.param == Disk::Faulty ? "FaultyFolder" : "Tmpfs"; });

// Reindexar and Reconstruir while the disk is full: each listed folder is told so, and once there
// is room what they found is indexed.
class FullDiskWholeIndex : public ::testing::TestWithParam<bool> {};

TEST_P(FullDiskWholeIndex, EachFolderIsToldAndIndexedOnceThereIsRoom) {
  const bool rebuild = GetParam();
  Rig rig;
  const std::string docs = rig.files / "docs";
  const std::string otra = rig.files / "otra";
  rig.configure({docs, otra});
  write_files(rig, "docs", 3, "nuevo");
  write_files(rig, "otra", 2, "distinto");
  if (rebuild) {
    index_folders(rig.ctx(), {docs, otra});
    ASSERT_EQ(rig.hits("nuevo"), 3u);
    rig.events.take();
  }
  rig.disk_fails->store(true);
  Watched watched(rig);
  Worker worker(rig, 50ms);
  worker.send(rebuild ? app::Job{app::Job::Rebuild{}} : app::Job{app::Job::Reindex{}});
  ASSERT_TRUE(watched.wait_all({folder_state(docs, "diskFull"), folder_state(otra, "diskFull")})) << watched.told();
  EXPECT_EQ(folders_left_out(rig.ctx()), (std::vector<std::string>{docs, otra}));
  rig.disk_fails->store(false);
  ASSERT_TRUE(watched.wait_all({folder_state(docs, nullptr), folder_state(otra, nullptr)})) << watched.told();
  worker.stop();
  EXPECT_EQ(rig.hits("nuevo"), 3u);
  EXPECT_EQ(rig.hits("distinto"), 2u);
  EXPECT_EQ(rig.rows().size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Jobs, FullDiskWholeIndex, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Rebuild" : "Reindex"; });

// A folder switched off while its retry waits is not read again, and what it holds is not indexed.
TEST(FullDisk, AFolderSwitchedOffWhileItsRetryWaitsIsNotReadAgain) {
  Rig rig;
  const std::string docs = rig.files / "docs";
  const std::string otra = rig.files / "otra";
  rig.configure({docs, otra});
  write_files(rig, "docs", 3, "nuevo");
  rig.disk_fails->store(true);
  Watched watched(rig);
  Worker worker(rig, 10min);
  worker.send(app::Job{app::Job::IndexFolder{docs}});
  ASSERT_TRUE(watched.wait_for(folder_state(docs, "diskFull"))) << watched.told();
  rig.disk_fails->store(false);
  {
    auto engine = rig.app->state().engine.lock();
    state::Config c = engine->load_config().value();
    c.indexing.disabled_paths = {docs};
    ASSERT_TRUE(engine->save_config(c).ok());
  }
  const std::size_t told = watched.seen().size();
  const std::string other = write_files(rig, "otra", 1, "distinto")[0];
  worker.send(app::Job{app::Job::UpsertFile{other}});
  worker.send(app::Job{app::Job::UpsertFile{write_files(rig, "otra", 2, "distinto")[1]}});
  worker.stop();
  const std::vector<Event> seen = watched.seen();
  const std::string named = R"("folders":[")" + docs + R"("])";
  EXPECT_TRUE(std::none_of(seen.begin() + static_cast<std::ptrdiff_t>(told), seen.end(),
                           [&](const Event& e) { return e.payload.find(named) != std::string::npos; }))
      << "the folder switched off was read again\n" << watched.told();
  EXPECT_EQ(rig.hits("distinto"), 2u);
}

// At quit the worker starts no pass over what the disk left out, and ends.
TEST(FullDisk, AQuitStartsNoRetry) {
  Rig rig;
  const std::string docs = rig.files / "docs";
  rig.configure({docs});
  write_files(rig, "docs", 3, "nuevo");
  rig.disk_fails->store(true);
  Watched watched(rig);
  std::atomic<bool> ended = false;
  auto [tx, rx] = morvane::common::channel<app::Job>();
  std::thread worker([&rig, &ended, rx = std::move(rx)]() mutable {
    run_worker(rig.app, std::move(rx), rig.paused, rig.cancel, {}, {}, {}, 20ms);
    ended = true;
  });
  ASSERT_TRUE(tx.send(app::Job{app::Job::IndexFolder{docs}}).ok());
  ASSERT_TRUE(watched.wait_for(folder_state(docs, "diskFull"))) << watched.told();
  const std::size_t told = watched.seen().size();
  rig.app->state().stopping = true;
  rig.cancel->store(true);
  rig.disk_fails->store(false);
  for (int i = 0; i < 6000 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended.load()) << "the worker went on after the quit";
  const std::vector<Event> seen = watched.seen();
  EXPECT_TRUE(std::none_of(seen.begin() + static_cast<std::ptrdiff_t>(told), seen.end(), [](const Event& e) {
    return e.payload.find("\"running\":true") != std::string::npos;
  })) << "a pass started after the quit\n" << watched.told();
  { auto drop = std::move(tx); }
  worker.join();
  EXPECT_EQ(rig.hits("nuevo"), 0u);
}

// A pass cut short once there is room (a cancel) before it reached what the disk left out does not
// end the notice: its commit stored nothing of it. The folder is still told of, and the worker
// reads it again after the next commit that succeeds (not at once: that would undo the cancel).
TEST(FullDisk, APassCancelledBeforeWhatWasLeftOutKeepsTheNotice) {
  Rig rig;
  const std::string docs = rig.files / "docs";
  const std::string otra = rig.files / "otra";
  rig.configure({docs, otra});
  write_files(rig, "docs", 6, "nuevo");
  std::atomic<bool> cancel_next = false;
  Watched watched(rig, [&](const Event& e) {
    if (e.name == "index:progress" && e.payload.starts_with(R"({"done":0,)") && cancel_next.exchange(false))
      rig.cancel->store(true);
  });
  Worker worker(rig, 10min);
  rig.disk_fails->store(true);
  worker.send(app::Job{app::Job::IndexFolder{docs}});
  ASSERT_TRUE(watched.wait_for(folder_state(docs, "diskFull"))) << watched.told();
  rig.disk_fails->store(false);
  cancel_next = true;
  worker.send(app::Job{app::Job::IndexFolder{docs}});
  ASSERT_TRUE(watched.wait_until(idle)) << watched.told();
  EXPECT_EQ(folders_left_out(rig.ctx()), std::vector<std::string>{docs})
      << "a cancelled pass that indexed nothing ended the notice\n" << watched.told();
  worker.send(app::Job{app::Job::UpsertFile{write_files(rig, "otra", 1, "distinto")[0]}});
  ASSERT_TRUE(watched.wait_for(folder_state(docs, nullptr))) << watched.told();
  EXPECT_EQ(rig.hits("nuevo"), 6u) << "the notice ended while what the disk left out is still missing";
  worker.stop();
  EXPECT_EQ(rig.hits("nuevo"), 6u);
  EXPECT_TRUE(rig.app->state().unread_folders.lock()->empty());
}

// While indexing is paused the worker starts no pass over what the disk left out, not even after a
// commit that succeeded: the pass would hold the only worker paused, and the changes and removals,
// which run while indexing is paused, would wait behind it. Once indexing goes on, the folder is
// read again.
TEST(FullDisk, NoRetryHoldsTheWorkerWhileIndexingIsPaused) {
  Rig rig;
  const std::string docs = rig.files / "docs";
  const std::string otra = rig.files / "otra";
  rig.configure({docs, otra});
  write_files(rig, "docs", 3, "nuevo");
  const std::string gone = write_files(rig, "otra", 1, "distinto")[0];
  index_folders(rig.ctx(), {otra});
  rig.events.take();
  Watched watched(rig);
  // Only a commit brings the pass: the wait would take ten minutes.
  Worker worker(rig, 10min);
  // However the test ends, indexing goes on before the worker is stopped.
  struct Resume {
    Flag paused;
    ~Resume() { paused->store(false); }
  } resume{rig.paused};
  rig.disk_fails->store(true);
  worker.send(app::Job{app::Job::IndexFolder{docs}});
  ASSERT_TRUE(watched.wait_for(folder_state(docs, "diskFull"))) << watched.told();
  rig.paused->store(true);
  rig.disk_fails->store(false);
  // A change commits (there is room), then a file is removed.
  worker.send(app::Job{app::Job::UpsertFile{rig.files.write("otra/otro.txt", "otro texto")}});
  ASSERT_TRUE(watched.wait_for(docs_event(2))) << watched.told();
  fs::remove(gone);
  worker.send(app::Job{app::Job::RemoveFile{gone}});
  ASSERT_TRUE(watched.wait_for(docs_event(1))) << "the removal waited behind a paused pass\n" << watched.told();
  rig.paused->store(false);
  // The next look between jobs finds indexing going on.
  worker.send(app::Job{app::Job::UpsertFile{gone}});
  ASSERT_TRUE(watched.wait_for(folder_state(docs, nullptr))) << watched.told();
  worker.stop();
  EXPECT_EQ(rig.hits("nuevo"), 3u);
  EXPECT_EQ(rig.hits("distinto"), 0u);
  EXPECT_EQ(rig.hits("otro"), 1u);
}

}  // namespace
}  // namespace yelto::jobs::testing
