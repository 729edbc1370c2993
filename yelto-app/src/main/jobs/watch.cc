#include "yelto-app/src/main/jobs/watch.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "yelto-extract/extract.h"

namespace yelto::jobs {

namespace mc = morvane::common;

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

bool is_watched_extension(std::string_view path) {
  static constexpr std::array<std::string_view, 6> kWatched{"pdf", "txt", "csv", "docx", "xlsx", "pptx"};
  const std::optional<std::string_view> ext = extract::path_extension(path);
  if (!ext) return false;
  for (std::string_view w : kWatched)
    if (iequals_ascii(*ext, w)) return true;
  return false;
}

void on_watch_event(mc::Sender<app::Job>& jobs, platform::WatchNotification notification) {
  if (!notification.ok()) return;
  platform::WatchEvent& event = *notification;
  for (std::string& path : event.paths) {
    switch (event.kind) {
      case platform::WatchEvent::Kind::Create:
      case platform::WatchEvent::Kind::Modify: {
        std::error_code ec;
        const std::filesystem::file_status st = std::filesystem::status(path, ec);
        if (ec || !std::filesystem::exists(st)) {
          (void)jobs.send(app::Job{app::Job::RemoveFile{extract::utf8_lossy(path)}});
        } else if (std::filesystem::is_regular_file(st) && is_watched_extension(path)) {
          (void)jobs.send(app::Job{app::Job::UpsertFile{path}});
        }
        break;
      }
      case platform::WatchEvent::Kind::Remove:
        (void)jobs.send(app::Job{app::Job::RemoveFile{extract::utf8_lossy(path)}});
        break;
      case platform::WatchEvent::Kind::Other:
        break;
    }
  }
}

void run_watch_control(mc::Receiver<app::WatchCommand> commands, app::NotifierResult notifier) {
  for (;;) {
    auto command = commands.recv();
    if (!command.ok()) break;
    if (!notifier.ok()) continue;
    if (command->kind == app::WatchCommand::Kind::Watch) {
      (void)(*notifier)->watch(command->folder);
    } else {
      (void)(*notifier)->unwatch(command->folder);
    }
  }
  if (notifier.ok()) (*notifier).reset();
}

}  // namespace yelto::jobs
