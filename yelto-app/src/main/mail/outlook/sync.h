// The Outlook synchronisation's core: running the synchronisation script, turning each mail line
// into one index document and each attachment into one more, and checkpointing every 300 mails.
// The job around it (settings, writer, cursor, events) is sync_job.h.
//
// The script may hang (the mail client waiting on a dialog, a locked profile): with an idle limit
// set, a script that prints no line for that long is ended, and the run counts as failed (the
// mails read before stay indexed, but the run is not complete). A script ended because the program
// quits does not count as complete either, whatever it printed before or however it exited.
//
// Saved attachments are outside input too: a path the script prints is read and deleted only when
// it names a regular file directly inside the attachment folder of this run; any other path is
// neither read nor deleted, and the attachment is indexed with empty text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "morvane-common/result.h"
#include "yelto-app/src/main/mail/outlook/records.h"
#include "yelto-app/src/main/platform/process.h"
#include "yelto-extract/extract.h"

namespace yelto::outlook {

// Mails between two commits, reloads, row stores and progress events.
inline constexpr std::uint64_t kCheckpointMails = 300;
// Saved attachments above this size are indexed with empty text (a file of exactly this size is
// extracted).
inline constexpr std::uint64_t kMaxAttachmentBytes = 41'943'040;
// The cursor of a run starts this long before the run, so mail that arrives while it runs is read
// again by the next one.
inline constexpr std::int64_t kCursorOverlapMs = 120'000;
// A run that is not full reads again, whole, the known mail received this long before its cursor:
// mail whose content the mail client completes after it first showed it (headers first, body
// later) is rewritten under the same key. Unknown mail is read whatever its date (known list).
inline constexpr std::int64_t kLookbackMs = 6 * 3'600'000;

// --- Documents ------------------------------------------------------------------------------------

// "{name} <{address}>", the address alone without a name, the name alone (maybe empty) without an
// address.
std::string sender_text(const OutMail& mail);
extract::IndexDocument mail_document(const OutMail& mail);
// The document of the mail's attachment `index` with its extracted `text` (maybe empty).
extract::IndexDocument attachment_document(const OutMail& mail, std::size_t index, std::string_view text);
// The kind a saved attachment is extracted as (by its name's extension, ASCII lower-cased); none for
// every kind that gives no text here (images included).
std::optional<extract::FileKind> attachment_text_kind(std::string_view path);

// The new cursor of a run started at `now`: Unix milliseconds minus kCursorOverlapMs, never below 0.
std::int64_t run_cursor(std::chrono::system_clock::time_point now);

// The lower bound of a run that is not full, from the stored cursor: never later than the cursor
// this run would leave (a cursor saved under a clock that was ahead cannot hide later mail), then
// kLookbackMs earlier; never below 0 (0 reads every mail).
std::int64_t lower_bound(std::int64_t stored_cursor, std::chrono::system_clock::time_point now);

// A received time as the documents keep it: 0 (none) for the mail client's "no date".
std::int64_t received_time(std::int64_t received_ms);

// The folder-list file's text: the folders joined by single line feeds, none after the last.
std::string folders_file_text(const std::vector<std::string>& folders);

// The chosen folders of the settings as the script reads them from its folder-list file: each
// without white space at either end, blank ones left out (none: every folder is read). The file is
// written from these, and the losses the script reports are judged against these.
std::vector<std::string> chosen_folder_paths(const std::vector<std::string>& configured);

// --- The run ---------------------------------------------------------------------------------------

// Where the documents go: the job's writer, its commit and the signature rows that follow it.
class MailSink {
 public:
  virtual ~MailSink() = default;
  // Queues the document; false when the writer refused it.
  virtual bool upsert(const extract::IndexDocument& doc) = 0;
  // Commits what was queued, reloads the reader and stores `rows` (key, "1") after the commit; true
  // when the commit and the row store both succeeded. The rows are cleared either way.
  virtual bool commit(std::vector<std::pair<std::string, std::string>>& rows) = 0;
};

struct SyncInput {
  std::int64_t since = 0;
  std::string attachment_dir;  // handed to the script as it is ("" saves nothing)
  std::string folders_file;    // "" reads every folder
  // The ids of the mail already indexed, one per line; "" when none is given (mail received
  // before `since` is then skipped, known or not).
  std::string known_file;
  // The script prints how far it has walked at least this often (0: never).
  std::chrono::seconds progress_every{0};
  // The chosen folders (those of the folder-list file; none: every folder). A folder or store the
  // script could not read counts as a loss only when it is one of them or holds one of them.
  std::vector<std::string> chosen_folders;
};

// What a run saw of the mailbox: the keys it wrote and the ids of known mail it was told of.
struct MailboxSeen {
  std::unordered_set<std::string> written_keys;
  std::unordered_set<std::string> seen_ids;
};

struct SyncResult {
  // The mails read, or the failure text for the page.
  morvane::common::Result<std::uint64_t, std::string> read = std::uint64_t{0};
  // The script ran to its end (exit code 0), no line of its output was rejected, every document
  // was queued and every checkpoint committed with its rows: the run may move the cursor (after
  // its final commit).
  bool complete = false;
  // The idle limit ended the script.
  bool timed_out = false;
  // The script was ended because the program is quitting: what it would still have printed was
  // never seen.
  bool stopped = false;
  // Lines that looked like records but were not (not JSON, not a record, not UTF-8, a mail whose
  // id is not an entry id, or longer than the bound): their mail was not read. A line that is not
  // UTF-8 is never read, record or not: its text would be indexed with replacement characters.
  std::uint64_t rejected = 0;
  // Chosen folders (or stores holding one) the script could not read whole.
  std::uint64_t unread_folders = 0;
  // The script exited with a failure after printing mail: what it said on its error output
  // (trimmed; "" when it said nothing).
  std::optional<std::string> failure;
  // Documents the writer refused, or a checkpoint that did not commit or store its rows.
  bool unwritten = false;
  MailboxSeen seen;
};

// What the page is told of a run that read mail but did not complete (an error, a script ended as
// silent, output that could not be read, a chosen folder not read whole, mail not written): "se
// sincronizaron {n} correos, pero " and each reason; none for a complete run, and none for one
// ended at the quit (no one is left to read it).
std::optional<std::string> incomplete_run_text(const SyncResult& result);

// Whether an "unreadFolder" path of the script concerns the chosen folders: every path does when
// none are chosen; otherwise one that is a chosen folder or holds one (the letter case aside, as
// the script compares them). With folders chosen, "" (a store whose name could not be read, or the
// list of stores) does not: the script also reports every chosen folder it did not find by that
// folder's own path, so a chosen folder kept from being read that way still counts.
bool concerns_chosen_folders(std::string_view unread_path, const std::vector<std::string>& chosen);

// Whether the run saw every mail of the chosen folders, so that an indexed key it neither wrote
// nor was told of names mail the mailbox no longer holds: the run was complete, read every chosen
// folder whole (no unread folder that concerns them), and either read all mail (`since` 0) or was
// given the known list. Full runs and runs from the cursor follow this one rule.
bool covers_mailbox(const SyncResult& result, const SyncInput& input);

// The keys of `indexed` (the "outlook:" keys the run started from) that a run covering the mailbox
// shows to be gone: a mail key or attachment key whose mail id the run neither wrote nor saw, and
// an attachment key of a mail it wrote again without that attachment. Keys of no Outlook form are
// kept.
std::vector<std::string> stale_outlook_keys(const std::vector<std::string>& indexed, const MailboxSeen& seen);

struct SyncIo {
  platform::ProcessLauncher* processes = nullptr;
  std::string temp_dir;                         // where the script is written
  extract::Extractor* extractor = nullptr;      // attachment texts; none gives empty texts
  // Called after each checkpoint's commit with the mail counter (the job emits its events).
  std::function<void(std::uint64_t mails)> on_checkpoint;
  // The script is ended after it has left the program waiting this long for a line; the time the
  // program spends on a line (writing its mail, extracting its attachments) is not the script's
  // silence. None: no bound.
  std::optional<std::chrono::milliseconds> idle_limit;
  // Called with each mail read, before its documents are written (tests slow that work down).
  std::function<void(const OutMail&)> on_mail;
  // Asked while the script runs (from a thread of its own, until the script has ended): true ends
  // the script at once and the run does not count as complete. None: the script runs to its end.
  std::function<bool()> stop_requested;
};

// Writes and runs the synchronisation script and indexes what it prints, line by line, as it
// prints it. `mail_counter` and `pending_rows` are the job's: the counter goes up by one per mail
// read, every written key joins the pending rows, and every kCheckpointMails-th mail commits them.
SyncResult sync_outlook_mail(const SyncIo& io, const SyncInput& input, MailSink& sink, std::uint64_t& mail_counter,
                             std::vector<std::pair<std::string, std::string>>& pending_rows);

}  // namespace yelto::outlook
