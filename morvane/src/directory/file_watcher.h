// Watches one file (the index's "meta.json") by polling: every period (500 ms) its lines are fed,
// without their line terminators, to a CRC-32; a checksum different from the remembered one (or
// the first successful read) calls every registered callback through a broadcast, and the watcher
// waits for it before polling again.
//
// The polling thread "thread-morvane-meta-file-watcher" starts with the first watch() and ends
// with the watcher: the destructor wakes it and joins it, whether it sleeps or waits for a
// broadcast (whose callbacks go on by themselves on their own thread; one of them may be what
// drops the watcher). A thread left running after its directory is gone would hold what it was
// given until it woke up, and at the end of a process it would be a thread still running. The
// destructor waits for the thread's open or read of the file only a short while: a file system
// that does not answer must not hold whoever drops the directory. Such a thread ends by itself
// once the call returns, and calls nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "morvane-common/sync.h"
#include "morvane-common/thread.h"
#include "morvane-common/thread_annotations.h"
#include "morvane/src/directory/watch_event_router.h"

namespace morvane::directory {

class FileWatcher {
 public:
  static constexpr std::chrono::milliseconds kPeriod{500};

  explicit FileWatcher(std::string path, std::chrono::milliseconds period = kPeriod);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Registers the callback and starts the polling thread if it never started.
  WatchHandle watch(WatchCallback callback);

  struct Poll;

 private:
  std::shared_ptr<Poll> poll_;  // shared with the thread (and the answers of its broadcasts)
  common::AnnotatedMutex start_mutex_;
  common::JoinHandle thread_ GUARDED_BY(start_mutex_);  // not joinable until the first watch()
};

// Polling threads of meta-file watchers, of the whole process, that have not ended their loop.
std::size_t running_meta_file_watchers();

// The checksum the watcher compares: CRC-32 over the lines without "\n" / "\r\n"; nullopt when
// a line is not valid UTF-8.
std::optional<std::uint32_t> meta_file_checksum(std::string_view content);

}  // namespace morvane::directory
