// A rig for the background jobs' tests: the real application engine (index folder and state file in
// a temporary folder) behind the shell's engine seam, an event recorder as the page, the pause and
// cancel flags, and a directory under the index whose writes can be made to fail as a full or dying
// disk would.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "morvane-common/bounded_call.h"
#include "morvane-common/stalled_places.h"
#include "morvane/morvane.h"
#include "yelto-app/src/main/jobs/job_context.h"
#include "yelto-app/src/main/shell/app_state.h"
#include "yelto-app/tests/jobs_engine_handles.h"
#include "yelto-app/tests/test_support.h"
#include "yelto-state/state.h"

namespace yelto::jobs::testing {

namespace mc = morvane::common;
namespace md = morvane::directory;

struct Event {
  std::string name;
  std::string payload;
  bool operator==(const Event&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Event& e) { return os << e.name << " " << e.payload; }
};

inline Event state_event(bool running, bool paused) {
  return {"index:state", std::string("{\"running\":") + (running ? "true" : "false") + ",\"paused\":" +
                             (paused ? "true" : "false") + "}"};
}
inline Event progress_event(std::uint64_t done, std::uint64_t total) {
  return {"index:progress", "{\"done\":" + std::to_string(done) + ",\"total\":" + std::to_string(total) + "}"};
}
inline Event docs_event(std::uint64_t count) { return {"docs:changed", "{\"count\":" + std::to_string(count) + "}"}; }

// The page: records every event; `on_event` (optional) runs after recording, outside the lock, on
// the emitting thread.
class EventRecorder final : public app::EventSink {
 public:
  std::function<void(const Event&)> on_event;

  void emit(const std::string& event, const std::string& payload_json) override {
    Event e{event, payload_json};
    {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(e);
    }
    if (on_event) on_event(e);
  }
  std::vector<Event> take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// A directory whose creating and replacing writes fail while `failing` is set (the disk is full or
// gone); reads, deletions and locks pass through.
class FailingDirectory final : public md::Directory {
 public:
  // `on_writer_lock`, when it holds a function, runs each time a writer takes the index's lock;
  // `on_write` each time a file of the index is opened for writing (a segment written).
  FailingDirectory(std::shared_ptr<const md::Directory> inner, std::shared_ptr<std::atomic<bool>> failing,
                   std::shared_ptr<std::atomic<std::uint64_t>> writer_locks,
                   std::shared_ptr<std::function<void()>> on_writer_lock,
                   std::shared_ptr<std::function<void()>> on_write)
      : inner_(std::move(inner)),
        failing_(std::move(failing)),
        writer_locks_(std::move(writer_locks)),
        on_writer_lock_(std::move(on_writer_lock)),
        on_write_(std::move(on_write)) {}

  std::unique_ptr<md::Directory> box_clone() const override {
    return std::make_unique<FailingDirectory>(inner_, failing_, writer_locks_, on_writer_lock_, on_write_);
  }
  std::string debug() const override { return "FailingDirectory(" + inner_->debug() + ")"; }
  mc::Result<mc::FileHandlePtr, morvane::OpenReadError> get_file_handle(const std::string& path) const override {
    return inner_->get_file_handle(path);
  }
  mc::Status<md::DeleteFileError> delete_file(const std::string& path) const override { return inner_->delete_file(path); }
  mc::Result<bool, morvane::OpenReadError> exists(const std::string& path) const override { return inner_->exists(path); }
  mc::Result<md::BufferedWriter, morvane::OpenWriteError> open_write(const std::string& path) const override {
    if (failing_->load()) return mc::err(morvane::OpenWriteError::io_error(md::os_error(ENOSPC), path));
    if (*on_write_) (*on_write_)();
    return inner_->open_write(path);
  }
  mc::Result<std::vector<std::uint8_t>, morvane::OpenReadError> atomic_read(const std::string& path) const override {
    return inner_->atomic_read(path);
  }
  md::IoStatus atomic_write(const std::string& path, std::span<const std::uint8_t> data) const override {
    if (failing_->load()) return mc::err(md::os_error(ENOSPC));
    return inner_->atomic_write(path, data);
  }
  md::IoStatus sync_directory() const override {
    if (failing_->load()) return mc::err(md::os_error(EIO));
    return inner_->sync_directory();
  }
  mc::Result<md::DirectoryLock, morvane::LockError> acquire_lock(const md::Lock& lock) const override {
    if (lock.filepath == md::kIndexWriterLock.filepath) {
      writer_locks_->fetch_add(1);
      if (*on_writer_lock_) (*on_writer_lock_)();
    }
    return inner_->acquire_lock(lock);
  }
  md::WatchHandle watch(md::WatchCallback callback) const override { return inner_->watch(std::move(callback)); }

 private:
  std::shared_ptr<const md::Directory> inner_;
  std::shared_ptr<std::atomic<bool>> failing_;
  std::shared_ptr<std::atomic<std::uint64_t>> writer_locks_;
  std::shared_ptr<std::function<void()>> on_writer_lock_;
  std::shared_ptr<std::function<void()>> on_write_;
};

// Sets a file's modification time (whole seconds plus `nanos`) so its signature is known.
inline void set_mtime(const std::string& path, std::int64_t secs, long nanos = 0) {
  struct timespec times[2] = {{secs, nanos}, {secs, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Waits until every bounded call and every call on a place (morvane-common/stalled_places.h) that
// was started has ended: once a share answers again, what it held has let go, and its place answers.
inline void wait_for_stuck_calls() {
  mc::wait_for_bounded_calls();
  mc::wait_for_place_calls();
}

// A share that stops answering, for the jobs' bounded calls on listed places (JobContext::
// stall_bound): the `hang_at`-th call to start blocks until release(), as a file-system call on a
// hung mount would; every call started is counted. Made through make(), whose bound owns the seam.
class HangingCalls {
 public:
  static std::shared_ptr<HangingCalls> make(int hang_at) { return std::make_shared<HangingCalls>(hang_at); }
  explicit HangingCalls(int hang_at) : hang_at_(hang_at) {}
  // The bound to hand a job's context: `limit`, with every call passing through this seam.
  static mc::CallBound bound(const std::shared_ptr<HangingCalls>& seam, std::chrono::milliseconds limit) {
    return {limit, [seam](const std::string&) { seam->enter(); }};
  }
  int started() {
    std::lock_guard l(mu_);
    return started_;
  }
  // Lets the hung call come back, and waits until every bounded call has ended and let go of what
  // it held.
  void release() {
    {
      std::lock_guard l(mu_);
      released_ = true;
    }
    cv_.notify_all();
    wait_for_stuck_calls();
  }

 private:
  void enter() {
    std::unique_lock l(mu_);
    if (++started_ == hang_at_) cv_.wait(l, [&] { return released_; });
  }
  const int hang_at_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool released_ = false;
};

// Runs `job` on a thread of its own and answers whether it ended while `seam` still hung (within 30
// s); when it did not, the seam is released so that the job ends before the answer.
template <class F>
bool ends_while_hung(HangingCalls& seam, F&& job) {
  auto run = std::async(std::launch::async, std::forward<F>(job));
  if (run.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
  seam.release();
  run.wait();
  return false;
}

class Rig {
 public:
  // The index goes through a FailingDirectory over the index folder.
  Rig() {
    paused = std::make_shared<std::atomic<bool>>(false);
    cancel = std::make_shared<std::atomic<bool>>(false);
    disk_fails = std::make_shared<std::atomic<bool>>(false);
    settings_fail = std::make_shared<std::atomic<bool>>(false);
    writer_lock_count = std::make_shared<std::atomic<std::uint64_t>>(0);
    on_writer_lock = std::make_shared<std::function<void()>>();
    on_index_write = std::make_shared<std::function<void()>>();
    open_engine();
  }
  ~Rig() { close_engine(); }

  void open_engine() {
    std::filesystem::create_directories(data.path() + "/index");
    auto mmap = md::MmapDirectory::open(data.path() + "/index");
    ASSERT_TRUE(mmap.ok());
    FailingDirectory dir(std::make_shared<md::MmapDirectory>(std::move(mmap).value()), disk_fails,
                         writer_lock_count, on_writer_lock, on_index_write);
    auto [schema, fields] = state::build_schema();
    auto index = morvane::index::Index::open_or_create(dir, std::move(schema));
    ASSERT_TRUE(index.ok()) << index.error().display();
    auto doc_index = state::DocumentIndex::create(std::move(index).value(), fields);
    ASSERT_TRUE(doc_index.ok()) << doc_index.error().display();
    auto store = open_store ? open_store() : state::StateStore::open(data.path() + "/state.halv");
    ASSERT_TRUE(store.ok()) << store.error().display();
    engine = std::make_shared<state::Engine>(std::move(doc_index).value(), std::move(store).value());
    auto [job_tx, job_rx] = mc::channel<app::Job>();
    auto [watch_tx, watch_rx] = mc::channel<app::WatchCommand>();
    jobs_rx.emplace(std::move(job_rx));
    auto st = std::make_shared<app::AppState>(
        paused, cancel, app::Engine(std::make_unique<EngineIndex>(engine), std::make_unique<EngineStore>(engine, settings_fail)),
        std::move(job_tx), std::move(watch_tx));
    app = std::make_shared<app::AppHandle>();
    app->manage(st);
    app->events = &events;
  }

  void close_engine() {
    ctx_.reset();
    if (app) {
      auto g = app->state().engine.lock();
      g->close();
    }
    app.reset();
    engine.reset();
    jobs_rx.reset();
  }

  // Stores settings naming these folders and kinds (every default kind when empty).
  void configure(std::vector<std::string> folders, std::vector<std::string> kinds = {},
                 std::vector<std::string> excluded = {}, std::vector<std::string> psts = {}) {
    state::Config c = state::default_config();
    c.indexing.paths = std::move(folders);
    if (!kinds.empty()) c.indexing.file_types = std::move(kinds);
    c.indexing.excluded = std::move(excluded);
    c.indexing.pst_paths = std::move(psts);
    // Through the application's engine, as the commands store them: what may be read follows.
    ASSERT_TRUE(app->state().engine.lock()->save_config(c).ok());
  }

  JobContext& ctx() {
    if (!ctx_) {
      ctx_ = std::make_unique<JobContext>(
          app, paused, cancel,
          [this](std::chrono::milliseconds d) {
            if (sleep) {
              sleep(d);
            } else {
              std::this_thread::sleep_for(d);
            }
          },
          extraction, stall_bound);
    }
    return *ctx_;
  }

  state::MtimesMap rows() {
    auto m = engine->mtimes_map();
    EXPECT_TRUE(m.ok());
    return m.ok() ? std::move(m).value() : state::MtimesMap{};
  }

  // Documents whose title begins with `word`.
  std::uint64_t hits(const std::string& word) {
    state::SearchRequest r;
    r.text = word;
    r.limit = 0;
    auto page = engine->search(r);
    EXPECT_TRUE(page.ok());
    return page.ok() ? page->total : 0;
  }

  yelto::testing::TempDir data;
  yelto::testing::TempDir files;
  Flag paused, cancel;
  std::shared_ptr<std::atomic<bool>> disk_fails;
  // While set, the application's settings cannot be read (the jobs' own engine still answers).
  std::shared_ptr<std::atomic<bool>> settings_fail;
  std::shared_ptr<std::atomic<std::uint64_t>> writer_lock_count;
  // Runs (when set) on the thread that opens a writer, as it takes the index's lock.
  std::shared_ptr<std::function<void()>> on_writer_lock;
  // Runs (when set) on the thread that opens a file of the index for writing.
  std::shared_ptr<std::function<void()>> on_index_write;
  // Times the index's writer lock was taken (every writer opened takes it).
  std::uint64_t writer_locks() const { return writer_lock_count->load(); }
  EventRecorder events;
  std::shared_ptr<state::Engine> engine;
  app::AppHandlePtr app;
  std::optional<mc::Receiver<app::Job>> jobs_rx;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The extraction's options (limits), read when ctx() is first called.
  extract::ExtractOptions extraction;
  // The bound on the jobs' file-system calls on listed places, read when ctx() is first called.
  mc::CallBound stall_bound;
  // Opens the state store in place of the file in `data` (read by open_engine).
  std::function<state::AppResult<state::StateStore>()> open_store;

 private:
  std::unique_ptr<JobContext> ctx_;
};

}  // namespace yelto::jobs::testing
