// File pickers and message boxes. Every call returns at once and reports the user's answer
// through its callback on the main thread, so the event loop (and the page) keep running while a
// box is open.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace yelto::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "pst"
};

enum class MessageKind { Info, Warning, Error };

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Nothing when cancelled.
  virtual void pick_folder(const std::string& title,
                           std::function<void(std::optional<std::string>)> done) = 0;
  virtual void pick_files(const std::string& title, bool multiple,
                          const std::vector<FileFilter>& filters,
                          std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // One OK button.
  virtual void message(const std::string& text, const std::string& title, MessageKind kind,
                       std::function<void()> done) = 0;
  // True only when OK was pressed; false when the box was closed or could not be shown.
  virtual void confirm(const std::string& text, const std::string& title, const std::string& ok_label,
                       const std::string& cancel_label, std::function<void(bool)> done) = 0;
};

// GTK dialogs, transient for the window that `parent` returns (a GtkWindow*, may be null).
class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::function<void*()> parent) : parent_(std::move(parent)) {}
  void pick_folder(const std::string& title,
                   std::function<void(std::optional<std::string>)> done) override;
  void pick_files(const std::string& title, bool multiple, const std::vector<FileFilter>& filters,
                  std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void message(const std::string& text, const std::string& title, MessageKind kind,
               std::function<void()> done) override;
  void confirm(const std::string& text, const std::string& title, const std::string& ok_label,
               const std::string& cancel_label, std::function<void(bool)> done) override;

 private:
  std::function<void*()> parent_;
};

}  // namespace yelto::platform
