// The Outlook synchronisation job, as the worker runs it for SyncOutlook(full): reads the cursor and
// the chosen folders from the settings, writes the folder-list file, runs the synchronisation
// script through the bridge (sync.h) with the job's index writer, and reports to the page.
//
// Events, in order: "index:state" running once the writer is open; at every 300th mail
// "index:progress" {done, total 0}, "outlook:state" {ok, mails, partial} and "docs:changed"; at the
// end the idle state and "docs:changed" twice, then "outlook:state" {ok: true, synced, mails} or
// {ok: false, error}. A run that read mail but did not complete (the script failed or was ended
// as silent, lines of its output could not be read, a chosen folder was not read whole, mail was
// not written) ends with {ok: false, error: "se sincronizaron {n} correos, pero ..." and why}. A
// writer that does not open ends the job without any event.
//
// The cursor (`outlookCursorMs`) is where the last complete run started, less 120 s. A run that is
// not full reads from the cursor (never later than its own start less 120 s, so a cursor saved
// under a clock that was ahead hides nothing) less 6 hours, and gets the ids of every indexed mail
// ("outlook_known.txt"): the script prints every mail it does not know whatever its date (mail
// that reached the mailbox late, or was moved in, gets read) and tells of known older mail without
// printing it again. A run moves the cursor to its start less 120 s only when the script ran to
// its end, no line of its output was rejected and every mail it printed was written, committed
// and recorded: a failed or cut-short run keeps the old cursor. Rejected lines are reported as a
// failure ("outlook:state" {ok: false, error}).
//
// Mark and sweep: a run that saw the whole mailbox (complete, every chosen folder read whole, and
// either a full run or one given the known list) then removes the Outlook documents it neither
// wrote nor was told of: mail deleted, or moved and indexed again under its new id. Nothing is removed
// before that, so the mail stays searchable while a run goes on, and an incomplete run removes
// nothing. A full run reads every mail again from 0 (its cursor is set to 0 first, so that one
// that does not finish leaves the next run reading everything).
//
// The script may hang; a run ends it after kSyncIdleLimit without a line of output (the run then
// fails as a script that gave no answer). The job reads neither the pause nor the cancel flag
// (a cancel left over from an earlier job would otherwise stop every synchronisation), but the
// quit (AppState::stopping) ends its script at once: the run keeps what it wrote, removes nothing
// and leaves the cursor, so the quit's wait is short and the engine is not closed under it.
//
// Only the chosen folders need to be read whole for the sweep, in a full run and in the timer's
// runs alike: a store or folder the script could not read that neither is nor holds a chosen folder
// (an offline shared mailbox, an online archive), or a store it could not even name, keeps nothing
// from being removed; a chosen folder it did not read whole keeps everything.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "yelto-app/src/main/jobs/job_context.h"
#include "yelto-app/src/main/mail/outlook/records.h"
#include "yelto-app/src/main/platform/process.h"

namespace yelto::outlook {

// How long a synchronisation lets the script go without printing a line. A run prints one line per
// mail it reads; between two it may walk a large folder of older mail.
inline constexpr std::chrono::milliseconds kSyncIdleLimit = std::chrono::minutes(15);

inline constexpr char kFoldersFileName[] = "outlook_folders.txt";
inline constexpr char kKnownFileName[] = "outlook_known.txt";
inline constexpr char kAttachmentFolderName[] = "outlookatt";

// What the job reaches outside the program.
struct OutlookJobIo {
  platform::ProcessLauncher* processes = nullptr;  // starts "powershell"
  std::string temp_dir;                            // the private temporary folder; "" when none
  std::chrono::milliseconds idle_limit = kSyncIdleLimit;
  // The clock of the cursor; the system clock when unset.
  std::function<std::chrono::system_clock::time_point()> now;
  // Called with each mail read, before its documents are written (tests slow that work down).
  std::function<void(const OutMail&)> on_mail;
};

// The job with the real platform: "powershell" from PATH and the program's private temporary folder.
void sync_outlook(jobs::JobContext& ctx, bool full);

// The job with the given processes, folder and clock.
void run_outlook_sync(jobs::JobContext& ctx, bool full, const OutlookJobIo& io);

}  // namespace yelto::outlook
