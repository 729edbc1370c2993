// The PowerShell bridge to the desktop mail client: the four script texts, how PowerShell is
// started on one of them, and the checks that keep mail and page text out of what runs.
//
// No text from mail or from the page is ever put into a script: every script is a fixed text,
// written unchanged before each use, and what varies (entry ids, attachment numbers, folders and
// files of ours) reaches it as a named parameter on PowerShell's command line, one argument each,
// never through a shell. Entry ids must be hexadecimal digits only, which is all the mail client
// ever gives; the scripts check their parameters again before using them.
//
// Every script is run as: powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -File
// <script path> [-Name value]... (found on PATH). The scripts are plain ASCII, so the byte-order
// question of older PowerShell versions never arises, and each prints one compact JSON object (or
// one path) per line in UTF-8.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/result.h"

namespace yelto::outlook {

inline constexpr std::string_view kSyncScriptName = "outlook_sync.ps1";
inline constexpr std::string_view kListScriptName = "outlook_list.ps1";
inline constexpr std::string_view kOpenScriptName = "outlook_open.ps1";
inline constexpr std::string_view kAttScriptName = "outlook_att.ps1";

// Reads the mail received since -Since (Unix ms; 0 = all), saving attachments into -AttDir (none
// when empty) and reading only the folders listed in -FoldersFile (all when empty or missing);
// prints one OutMail per line; exit code 0 when it ran to the end. With -KnownFile (ids already
// indexed) older mail is printed too when unknown, and as an OutSyncNote "seen" when known; it
// prints "walked" at least every -ProgressEvery seconds and "unreadFolder" for what it could not
// read (records.h), a chosen folder it did not find included. A received time at or after
// kNoReceivedTimeFromMs is printed as 0; a mail without a received time (a draft) is compared with
// -Since by its last change. A mail whose id it read but whose other fields it could not is told
// of as "seen" (it is still in the mailbox). Attachments are those with a non-blank file name, in
// the client's order (the numbering of the attachment keys).
std::string_view sync_script();
// Prints one OutFolder per folder of every store, depth first.
std::string_view list_script();
// -EntryId: shows that mail in a window of the mail client; prints nothing.
std::string_view open_script();
// -EntryId, -Item (1-based, among the mail's attachments with a non-blank file name: the numbering
// of the synchronisation), -OutDir: saves that attachment into
// -OutDir under its own file name made safe (a new name when one is taken) and prints the path.
std::string_view att_script();

// The program and arguments that run `script_path`, followed by `params` as they are.
std::vector<std::string> powershell_argv(std::string_view script_path,
                                         std::initializer_list<std::string_view> params = {});

// Writes `text` as the file `name` in the private temporary folder `temp_dir` (created when
// missing) and answers its path. The file is written beside and renamed over any earlier one, so
// a script that another run is reading is never seen half written. Failure: the system's text.
morvane::common::Result<std::string, std::string> write_temp_script(const std::string& temp_dir,
                                                                    std::string_view name,
                                                                    std::string_view text);

// The entry id an Outlook document id names: `text` with every double quote removed, accepted
// only when what is left is one or more of 0-9, A-F, a-f.
std::optional<std::string> checked_entry_id(std::string_view text);

// A file name from mail made fit to be saved into a folder of ours (the attachment scripts apply
// the same rules): its last component only (after the last "/" or "\"), control characters
// dropped, the characters * ? " < > | : replaced by "_", spaces and dots trimmed from the end and
// spaces from the start; "", "." and ".." become "adjunto"; a device name (CON, PRN, AUX, NUL,
// COM0-9, LPT0-9, before any dot, any letter case) gets a leading "_"; then the name is cut to
// 255 bytes keeping its extension (platform::fit_file_name), so the file system never refuses it.
std::string safe_attachment_name(std::string_view name);

}  // namespace yelto::outlook
