// Watches one file (the index's "meta.json") by polling: every 500 ms its lines are fed, without
// their line terminators, to a CRC-32; a checksum different from the remembered one (or the first
// successful read) calls every registered callback through a broadcast, and the watcher waits for
// it before polling again. The polling thread "thread-morvane-meta-file-watcher" starts with the
// first watch() and ends within one period after the watcher is destroyed.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "morvane/src/directory/watch_event_router.h"

namespace morvane::directory {

class FileWatcher {
 public:
  explicit FileWatcher(std::string path);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Registers the callback and starts the polling thread if it never started.
  WatchHandle watch(WatchCallback callback);

 private:
  std::shared_ptr<const std::string> path_;
  std::shared_ptr<WatchCallbackList> callbacks_;
  // 0 not started, 1 running, 2 stopped.
  std::shared_ptr<std::atomic<unsigned>> state_;
};

// The checksum the watcher compares: CRC-32 over the lines without "\n" / "\r\n"; nullopt when
// a line is not valid UTF-8.
std::optional<std::uint32_t> meta_file_checksum(std::string_view content);

}  // namespace morvane::directory
