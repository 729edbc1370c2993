#include "morvane/src/directory/file_watcher.h"

#include <chrono>
#include <thread>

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
}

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

FileWatcher::FileWatcher(std::string path)
    : path_(std::make_shared<const std::string>(std::move(path))),
      callbacks_(std::make_shared<WatchCallbackList>()),
      state_(std::make_shared<std::atomic<unsigned>>(0)) {}

FileWatcher::~FileWatcher() { state_->store(2); }

WatchHandle FileWatcher::watch(WatchCallback callback) {
  WatchHandle handle = callbacks_->subscribe(std::move(callback));
  unsigned expected = 0;
  if (!state_->compare_exchange_strong(expected, 1)) return handle;
  auto body = [path = path_, callbacks = callbacks_, state = state_] {
    std::optional<std::uint32_t> remembered;
    while (state->load() == 1) {
      auto fd = common::posix::open_read(*path);
      if (!fd.ok()) {
        KEL_LOG_WARN(kTarget, "Failed to open meta file {}: {}", common::debug_str(*path),
                     os_error(fd.error())->debug());
      } else if (auto bytes = common::posix::read_to_end(fd->get()); bytes.ok()) {
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (auto crc = meta_file_checksum(text); crc && crc != remembered) {
          KEL_LOG_INFO(kTarget, "Meta file {} was modified", common::debug_str(*path));
          (void)callbacks->broadcast().get();
          remembered = crc;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  };
  auto spawned = common::try_spawn("thread-morvane-meta-file-watcher", std::move(body));
  if (!spawned.ok()) common::fatal("Failed to spawn meta file watcher thread");
  spawned->detach();
  return handle;
}

}  // namespace morvane::directory
