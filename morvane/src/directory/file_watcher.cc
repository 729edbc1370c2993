#include "morvane/src/directory/file_watcher.h"

#include <atomic>
#include <chrono>
#include <vector>

#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "morvane-common/log.h"
#include "morvane-common/thread.h"
#include "morvane-common/utf8.h"
#include "morvane/src/directory/crc32.h"
#include "morvane/src/directory/errors.h"
#include "morvane-common/posix_file.h"

namespace morvane::directory {

namespace {
constexpr char kTarget[] = "morvane::directory::file_watcher";
// How long a destructor waits for the thread's open or read of the file.
constexpr std::chrono::milliseconds kReadWait{250};
}  // namespace

std::optional<std::uint32_t> meta_file_checksum(std::string_view content) {
  Crc32 crc;
  while (!content.empty()) {
    std::size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!common::utf8::is_valid(line)) return std::nullopt;
    crc.update(line);
  }
  return crc.finalize();
}

// What the watcher shares with its thread. `mutex` is taken alone.
struct FileWatcher::Poll {
  Poll(std::string p, std::chrono::milliseconds every) : path(std::move(p)), period(every) {}

  const std::string path;
  const std::chrono::milliseconds period;
  WatchCallbackList callbacks;
  common::AnnotatedMutex mutex;
  common::CondVar wake;  // told of `stop` and of each broadcast answered
  bool stop GUARDED_BY(mutex) = false;
  bool reading GUARDED_BY(mutex) = false;  // inside the open, read or close of the file
  std::uint64_t answered GUARDED_BY(mutex) = 0;  // broadcasts whose callbacks all returned
};

namespace {

std::atomic<std::size_t> running_watchers{0};

// Whether the watcher was stopped.
bool stopped(FileWatcher::Poll& poll) {
  common::MutexLock lock(poll.mutex);
  return poll.stop;
}

// The file's bytes, or nullopt when it could not be read (a failed open is logged). The only
// part of a pass that may wait on the file system: `reading` is set around it.
std::optional<std::vector<std::uint8_t>> read_file(FileWatcher::Poll& poll) {
  {
    common::MutexLock lock(poll.mutex);
    if (poll.stop) return std::nullopt;
    poll.reading = true;
  }
  std::optional<std::vector<std::uint8_t>> bytes;
  std::optional<int> open_error;
  {
    auto fd = common::posix::open_read(poll.path);
    if (!fd.ok()) {
      open_error = fd.error();
    } else if (auto read = common::posix::read_to_end(fd->get()); read.ok()) {
      bytes = std::move(read).value();
    }
  }
  {
    common::MutexLock lock(poll.mutex);
    poll.reading = false;
  }
  poll.wake.notify_all();  // a destructor may wait for the read to end
  if (open_error) {
    KEL_LOG_WARN(kTarget, "Failed to open meta file {}: {}", common::debug_str(poll.path),
                 os_error(*open_error)->debug());
  }
  return bytes;
}

// Waits until `sent` broadcasts are answered; whether the watcher was stopped meanwhile.
bool await_answers(FileWatcher::Poll& poll, std::uint64_t sent) {
  common::MutexLock lock(poll.mutex);
  while (!poll.stop && poll.answered < sent) poll.wake.wait(poll.mutex);
  return poll.stop;
}

// Waits one period; whether the watcher was stopped meanwhile.
bool sleep_one_period(FileWatcher::Poll& poll) {
  const auto deadline = std::chrono::steady_clock::now() + poll.period;
  common::MutexLock lock(poll.mutex);
  while (!poll.stop && poll.wake.wait_until(poll.mutex, deadline)) {
  }
  return poll.stop;
}

void run(const std::shared_ptr<FileWatcher::Poll>& poll) {
  struct Running {
    ~Running() { running_watchers.fetch_sub(1); }
  } running;
  std::optional<std::uint32_t> remembered;
  std::uint64_t sent = 0;
  for (;;) {
    const std::optional<std::vector<std::uint8_t>> bytes = read_file(*poll);
    // A watcher stopped during the read calls nothing: its directory is going.
    if (stopped(*poll)) return;
    if (bytes) {
      const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      if (auto crc = meta_file_checksum(text); crc && crc != remembered) {
        KEL_LOG_INFO(kTarget, "Meta file {} was modified", common::debug_str(poll->path));
        remembered = crc;
        sent += 1;
        // The answer comes through the function: the thread waits for it or for the stop.
        poll->callbacks.broadcast([poll](const std::optional<std::string>& failure) {
          if (failure)
            KEL_LOG_ERROR(kTarget, "Callbacks of the meta file {}: {}",
                          common::debug_str(poll->path), *failure);
          common::MutexLock lock(poll->mutex);
          poll->answered += 1;
          poll->wake.notify_all();
        });
        if (await_answers(*poll, sent)) return;
      }
    }
    if (sleep_one_period(*poll)) return;
  }
}

}  // namespace

FileWatcher::FileWatcher(std::string path, std::chrono::milliseconds period)
    : poll_(std::make_shared<Poll>(std::move(path), period)) {}

FileWatcher::~FileWatcher() {
  bool reading = false;
  {
    common::MutexLock lock(poll_->mutex);
    poll_->stop = true;
    poll_->wake.notify_all();
    // A read of a local file ends in microseconds; one that does not end soon is a file system
    // that does not answer, and the thread is left to end by itself once it does.
    const auto deadline = std::chrono::steady_clock::now() + kReadWait;
    while (poll_->reading && poll_->wake.wait_until(poll_->mutex, deadline)) {
    }
    reading = poll_->reading;
  }
  common::MutexLock lock(start_mutex_);
  if (!thread_.joinable()) return;
  if (reading) {
    KEL_LOG_WARN(kTarget, "The read of meta file {} did not end; its watcher ends after it",
                 common::debug_str(poll_->path));
    thread_.detach();
    return;
  }
  // Stopped and not reading, the thread ends at once: nothing it runs can drop the watcher (the
  // callbacks run on the broadcast's own thread). A fatal error that ended it earlier was
  // reported by the thread itself (thread.h).
  if (thread_.join())
    KEL_LOG_DEBUG(kTarget, "The watcher of {} had ended by a fatal error",
                  common::debug_str(poll_->path));
}

WatchHandle FileWatcher::watch(WatchCallback callback) {
  WatchHandle handle = poll_->callbacks.subscribe(std::move(callback));
  common::MutexLock lock(start_mutex_);
  if (thread_.joinable()) return handle;
  running_watchers.fetch_add(1);
  auto spawned =
      common::try_spawn("thread-morvane-meta-file-watcher", [poll = poll_] { run(poll); });
  if (!spawned.ok()) {
    running_watchers.fetch_sub(1);
    common::fatal("Failed to spawn meta file watcher thread");
  }
  thread_ = std::move(spawned).value();
  return handle;
}

std::size_t running_meta_file_watchers() { return running_watchers.load(); }

}  // namespace morvane::directory
