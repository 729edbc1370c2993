// Where the program keeps its files on this machine, and how local paths become URLs.
//
// Data folder: $LOCALAPPDATA/Yelto/data when LOCALAPPDATA is set ("Yelto/data", relative, when it is
// set but empty; the relative "yelto-data" when it is not valid UTF-8); otherwise
// $XDG_DATA_HOME/Yelto/data (an absolute XDG_DATA_HOME only, as the XDG rules say), else
// $HOME/.local/share/Yelto/data, else the relative "yelto-data".
//
// Private temporary folder: one per data folder, named by a hash of the data folder's absolute
// path, inside "Yelto" in the user's runtime folder ($XDG_RUNTIME_DIR), or in the user's cache
// folder ($XDG_CACHE_HOME, else $HOME/.cache) when the runtime folder cannot be used. A program
// empties its own at start and at quit, so a second program that runs with another data folder
// never removes the files the first handed to other programs. Both folders are created with mode
// 0700 through a descriptor of their parent and opened without following a symbolic link; an
// existing one must belong to the user and is narrowed to 0700. Nothing is ever put into a folder
// shared with other users.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "morvane-common/io_error.h"
#include "morvane-common/result.h"
#include "yelto-app/src/main/platform/env.h"

namespace yelto::platform {

std::string data_dir(const Environment& env);

morvane::common::Result<std::string, morvane::common::IoErrorPtr> private_temp_dir(
    const Environment& env);

// Creates `path` and every missing parent (mode 0777 less the umask); an existing folder is fine, an
// existing entry of another kind is an error. The error is the system's as it stands ("File exists
// (os error 17)"), the text a command answers the page with.
morvane::common::Status<morvane::common::IoErrorPtr> create_dir_all(const std::string& path);
// create_dir_all whose error (same kind) names the folder that could not be made, the part of
// `path` in the way or refused: "/home/ana/.local/share/Yelto: Permission denied (os error 13)".
// For the start-up's folders, whose failure the user reads without knowing where they are.
morvane::common::Status<morvane::common::IoErrorPtr> create_dir_all_naming_folder(const std::string& path);

// The longest name of one folder entry the file systems take, in bytes (NAME_MAX).
inline constexpr std::size_t kMaxNameBytes = 255;
// The longest text after a name's last dot that still counts as its extension when a name is cut.
inline constexpr std::size_t kMaxExtensionBytes = 32;

// The extension `fit_file_name` keeps: from the last "." (not the first byte) to the end, when that
// is at most kMaxExtensionBytes long; empty otherwise.
std::string_view kept_extension(std::string_view name);
// `name` cut to at most `max_bytes` bytes for a folder entry the program makes (attachment copies,
// mail views, anything it writes into its temporary folder): the end of the part before the
// extension goes, back to the start of a UTF-8 character, and the extension stays. A name that
// fits is returned as it is.
std::string fit_file_name(std::string_view name, std::size_t max_bytes = kMaxNameBytes);

// Moves the file or folder `from` to `to`, which must not exist yet (EEXIST otherwise); both on
// the same file system, which need not know an exclusive rename.
morvane::common::Status<morvane::common::IoErrorPtr> move_path_to_new_name(const std::string& from,
                                                                          const std::string& to);

// Percent-encodes every byte outside [A-Za-z0-9/._~-] ("%2F"-style, upper-case hex).
std::string percent_encode_path(std::string_view bytes);
// Decodes %XX escapes; nothing when an escape is cut short or not hexadecimal.
std::optional<std::string> percent_decode(std::string_view text);
// "file://" + the encoded absolute path.
std::string file_uri(std::string_view absolute_path);

}  // namespace yelto::platform
