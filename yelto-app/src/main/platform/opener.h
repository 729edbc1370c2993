// Handing a file to the desktop: opening it in its program, showing it in its folder.
//
// Opening runs "xdg-open" with the path as its one argument (a detached child) and watches it for
// kOpenerWatch: an exit with an error by then is the failure's text ("xdg-open no pudo abrirlo: el
// fichero no existe (código 2)"); a child still running by then is opening normally (some desktops
// keep it until the program it started ends) and is left alone. Showing asks the desktop's file
// manager over the session bus (org.freedesktop.FileManager1.ShowItems with the file's URI) and,
// when no file manager answers, opens the parent folder instead; when that fails too, the text
// names both failures. Both block their caller for up to a few seconds: the commands call them off
// the window's thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "morvane-common/result.h"
#include "yelto-app/src/main/platform/process.h"

namespace yelto::platform {

// How long an opener is watched for a failure.
inline constexpr std::chrono::milliseconds kOpenerWatch{1500};

class DesktopOpener {
 public:
  virtual ~DesktopOpener() = default;
  virtual morvane::common::Status<std::string> open_path(const std::string& path) = 0;
  virtual morvane::common::Status<std::string> show_in_folder(const std::string& path) = 0;
};

// The file manager's D-Bus interface.
class FileManagerBus {
 public:
  virtual ~FileManagerBus() = default;
  virtual morvane::common::Status<std::string> show_items(const std::vector<std::string>& uris) = 0;
};

// ShowItems on the session bus (GDBus), with a time-out of a few seconds.
class SessionFileManagerBus final : public FileManagerBus {
 public:
  morvane::common::Status<std::string> show_items(const std::vector<std::string>& uris) override;
};

class SystemOpener final : public DesktopOpener {
 public:
  SystemOpener(ProcessLauncher& processes, FileManagerBus& bus) : processes_(processes), bus_(bus) {}
  morvane::common::Status<std::string> open_path(const std::string& path) override;
  morvane::common::Status<std::string> show_in_folder(const std::string& path) override;

 private:
  ProcessLauncher& processes_;
  FileManagerBus& bus_;
};

// The folder holding `path` ("/" for a top-level entry; "." for a bare name).
std::string parent_folder(const std::string& path);

// The text of xdg-open's failing end: its documented exit codes (1 a wrong call, 2 no such file, 3 a
// missing tool, 4 the action failed) named, others by number, a signal by number.
std::string opener_failure_text(const ExitStatus& status);

}  // namespace yelto::platform
