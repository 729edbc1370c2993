// The program's commands: their names, the arguments each reads from the page's object (in the
// order they are read), whether the shared state is looked up, and the body that runs them.
//
// Every name the page may call is listed, so argument reading and near-miss names behave the same
// for all of them. A command whose body is not built yet (its subsystem comes later) has no body:
// the dispatcher then does not handle the name, and the page gets the shell's "not found" text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "yelto-app/src/main/records.h"
#include "yelto-app/src/main/shell/bridge.h"
#include "yelto-state/state.h"

namespace yelto::commands {

enum class ArgKind {
  Text,      // a JSON string
  Boolean,   // true or false
  Unsigned,  // an integer from 0 to 2^64 - 1, written without fraction or exponent
  TextList,  // an array of strings (possibly empty)
  Filters,   // the search filters record (object or positional array)
  SortSpec,  // the sort record
  Config,    // the whole settings record
};

struct ArgEntry {
  std::string_view key;
  ArgKind kind;
};

// When the shared AppState is looked up: before the arguments are read (most commands), after
// them (the commands that reach it through the application handle), or never.
enum class StateLookup { None, BeforeArgs, AfterArgs };

using ArgValue = std::variant<std::string, bool, std::uint64_t, std::vector<std::string>, app::Filters,
                              app::SortSpec, state::Config>;

// A command's arguments in table order. Each accessor moves its value out; the kind at each index
// is the table's, so a mismatch is a programming error.
class CommandArgs {
 public:
  explicit CommandArgs(std::vector<ArgValue> values) : values_(std::move(values)) {}
  std::size_t size() const { return values_.size(); }
  std::string text(std::size_t i) { return std::move(std::get<std::string>(values_.at(i))); }
  bool boolean(std::size_t i) const { return std::get<bool>(values_.at(i)); }
  std::uint64_t unsigned_int(std::size_t i) const { return std::get<std::uint64_t>(values_.at(i)); }
  std::vector<std::string> text_list(std::size_t i) {
    return std::move(std::get<std::vector<std::string>>(values_.at(i)));
  }
  app::Filters filters(std::size_t i) { return std::move(std::get<app::Filters>(values_.at(i))); }
  app::SortSpec sort_spec(std::size_t i) { return std::move(std::get<app::SortSpec>(values_.at(i))); }
  state::Config config(std::size_t i) { return std::move(std::get<state::Config>(values_.at(i))); }
  const std::vector<ArgValue>& values() const { return values_; }

 private:
  std::vector<ArgValue> values_;
};

struct CommandContext;
using CommandBody = app::CommandOutput (*)(CommandContext& ctx, CommandArgs& args);

struct CommandEntry {
  std::string_view name;
  std::span<const ArgEntry> args;
  StateLookup state;
  CommandBody body;  // null until the command's subsystem is built
  // The body waits on another program (PowerShell, the desktop's opener, the file manager over the
  // session bus) or may take long (a search, a preview, reading a file or a mail): it runs on a
  // thread of its own, so the thread that serves the window (its input, its frames) never waits for
  // it.
  bool off_main_thread = false;
  // Only the newest call matters (a search, which newer typing replaces): each call is numbered as
  // it arrives, in the order the page sent them, and the body gives up a call that a newer one has
  // replaced before it started (CommandContext::replaced).
  bool newest_only = false;
};

// Every command, in a fixed order.
std::span<const CommandEntry> command_table();

// The entry whose name equals `name` byte for byte; null for anything else.
const CommandEntry* find_command(std::string_view name);

// Reads the arguments of `entry` from the call's input, in table order. The first failure stops the
// reading and is returned as the page's text: "invalid args `{key}` for command `{name}`: {reason}",
// the reason being "command {name} missing required key {key}", "command {name} expected a value for
// key {key} but the IPC call used a bytes payload", or the JSON reader's mismatch message.
app::ArgResult<CommandArgs> read_command_args(const CommandEntry& entry, const app::CommandInput& input);

}  // namespace yelto::commands
