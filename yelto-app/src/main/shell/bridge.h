// The page's interface to the native side (window.yeltoHost): commands, events, local-file URLs,
// pickers and message boxes.
//
// The injected script (bridge_script) posts every call as {t: token, c: name, a: JSON text} or
// {t, c, b: Base64 of the bytes} to the script message handler and reads the reply {j: JSON text},
// {b: Base64 of the bytes} or {e: error text}; the page sees a Uint8Array either way. The token is random per run and lives only in the script's
// closure in the top frame of the application page, so a frame (a previewed document) cannot call
// in. Names beginning with "@" are the shell's own (pickers, boxes); every other name goes to the
// command handler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "morvane-common/json.h"
#include "yelto-app/src/main/platform/dialogs.h"
#include "yelto-app/src/main/platform/webview.h"
#include "yelto-app/src/main/shell/app_state.h"

namespace yelto::app {

// A command's argument: an object of JSON values, or a bytes payload.
using CommandInput = std::variant<morvane::common::json::Value, std::string>;

// A command's answer: JSON text, raw bytes, or an error text for the page.
struct CommandOutput {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string data;
  static CommandOutput json(std::string text) { return {Kind::Json, std::move(text)}; }
  static CommandOutput bytes(std::string b) { return {Kind::Bytes, std::move(b)}; }
  static CommandOutput error(std::string text) { return {Kind::Error, std::move(text)}; }
  bool operator==(const CommandOutput&) const = default;
};

// The command surface. Runs on the main thread; nothing when the name is none of its commands.
class CommandHandler {
 public:
  using AnswerFn = std::function<void(std::optional<CommandOutput>)>;

  virtual ~CommandHandler() = default;
  virtual std::optional<CommandOutput> invoke(AppHandle& app, std::string_view command,
                                              const CommandInput& input) = 0;
  // Answers through `answer` exactly once: at once on the calling thread, or later from another
  // thread for a command that waits on another program or may take long. `app` must outlive the answer (the
  // program's handle lives until the process ends). By default the same as invoke().
  virtual void invoke_async(AppHandle& app, std::string_view command, CommandInput input, AnswerFn answer) {
    answer(invoke(app, command, input));
  }
};

// A command's JSON answer as it crosses to the page: the same text with every character past
// U+007F written as a \u escape (a surrogate pair past U+FFFF), so it parses to the same value. The
// web view keeps an ASCII string in one byte a character and a string holding any other character
// in two, through each copy from the program to the page's parse; a page of hits holds "…" and
// accented words in nearly every snippet. Text that is not UTF-8 is left as it is.
std::string page_json_text(std::string text);

// The largest argument one call of the page may carry: its JSON text, or its bytes. The bridge
// script refuses a larger one before it leaves the page, and on_message before anything reads it,
// so no call holds the window's thread on parsing, or grows the program by, more than this. The
// page's largest calls (the settings, the paths of a drop of many files) stay far below it.
inline constexpr std::size_t kMaxCallArgumentBytes = 8 * 1024 * 1024;

// The refusal of a call whose argument is over kMaxCallArgumentBytes:
// "límite superado: argumentos de search (más de 8 MiB)".
std::string oversized_call_text(std::string_view command);

// Answers every command as unknown (until the command surface exists).
class NoCommands final : public CommandHandler {
 public:
  std::optional<CommandOutput> invoke(AppHandle&, std::string_view, const CommandInput&) override {
    return std::nullopt;
  }
};

// The text of an unknown command's rejection.
std::string unknown_command_text(std::string_view command);

// A fresh random token (32 hexadecimal digits).
std::string new_bridge_token();

// The script injected at document start into the application page's top frame.
std::string bridge_script(const std::string& token);

class PageBridge {
 public:
  PageBridge(std::string token, AppHandlePtr app, std::shared_ptr<CommandHandler> commands)
      : token_(std::move(token)), app_(std::move(app)), commands_(std::move(commands)) {}

  // Answers one message through `reply`, now or (for the boxes and pickers) when the user answers.
  void on_message(platform::PageMessage message, platform::ReplyFn reply);
  const std::string& token() const { return token_; }

 private:
  void shell_call(const std::string& name, const morvane::common::json::Value& args,
                  platform::ReplyFn reply);

  std::string token_;
  AppHandlePtr app_;
  std::shared_ptr<CommandHandler> commands_;
};

// Events for the page through a window. emit() may be called from any thread, before the main loop
// runs too; the window gets each event on the thread that runs the loop (an idle source of GLib's
// default context), in the order emitted and in turn with the replies to the page's calls.
class WindowEventSink final : public EventSink {
 public:
  explicit WindowEventSink(platform::WebWindow* window) : window_(window) {}
  void emit(const std::string& event, const std::string& payload_json) override;
  void detach() { window_ = nullptr; }

 private:
  platform::WebWindow* window_;
};

}  // namespace yelto::app
