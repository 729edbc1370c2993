// The worker: one long-lived thread that runs the background jobs one at a time, in the order they
// were queued, never skipping or dropping any. Removals queued one behind another are run as one
// job with one commit (a burst of deletions), and so are upserts (a commit per group of files
// extracted together); PST jobs queued one behind another run each file's job once (a file being
// written is told of at each write: its one job, started after them all, reads it as it is then);
// no other job is merged. It ends when every sender of the job channel is
// gone, or at quit instead of starting its next job (background()).
//
// What each job does:
//   IndexFolder(folder)   the folder job over that folder (folder_job.h)
//   UpsertFile(path)      re-indexes one file (never a link; one the walk of an enabled folder
//                         lists, under the settings' kind list and exclusions) when its signature
//                         changed, then "docs:changed". Upserts queued one behind another run
//                         together: each file once, extracted on the pool a group at a time, one
//                         commit per group, one "docs:changed"
//   RemoveFile(path)      deletes the document of that key and its "mtimes" row, and those of
//                         the keys below it (a folder renamed, moved out or deleted), rows and
//                         documents without rows alike; then "docs:changed". Only keys whose
//                         absence the file system shows go (below a folder that leads elsewhere
//                         than when it was listed nothing is there): one that cannot be looked at
//                         now stays, and a named path that is a file again (saved by replacing it)
//                         is upserted instead. A path with no row and nothing below it costs
//                         a few key lookups and no commit; removals queued one behind another
//                         run together: one commit, one "docs:changed"
//   RemoveFolder(folder)  deletes the documents and rows of the folder (the key equal to it and
//                         those below it) that no listed folder still switched on holds (one
//                         inside the other), then "docs:changed": the removal of a folder the
//                         settings dropped, after the jobs queued before it are done
//   Reindex               the folder job over every enabled folder, then one PST job per PST file
//   Rebuild               deletes every document and every "mtimes" row, then as Reindex
//   IndexPst(path)        JobBodies::index_pst_file: sent at start, by add_pst and by the change
//                         handler for every change of a listed PST file (written, replaced,
//                         deleted, back)
//   RemovePst(path)       deletes the documents and rows under "pst:{path}#" and the row
//                         "pstfile::{path}" unless the file is listed again, then "docs:changed"
//   SyncOutlook(full)     JobBodies::sync_outlook, then counts it out of AppState::outlook_syncs
// A removal that does not complete (a failed commit) is logged and recorded for the page
// (AppState::removal_problem, answered by the next removal command); as it starts and before its
// next job the worker removes every row and document that no listed folder switched on or listed
// PST file holds any more (AppState::unlisted_documents, also set at every start: a quit drops
// queued removals).
// A commit refused for want of space (a full disk) leaves out what it held; the folders holding it
// are told so (folder_job.h, "diskFull") and, between jobs, passed again: at once after a job whose
// commit succeeded (there is room again), and otherwise when a wait runs out, kLeftOutRetryFirst
// after the refusal and doubling up to kLeftOutRetryMost while each pass is refused again. The
// wait runs on the worker's queue: jobs run meanwhile as usual, and a pass that indexes all it
// found ends the notice. A cancel of such a pass is not followed by another at once: the next
// waits. None starts while indexing is paused (it would hold the worker paused, and the changes
// and removals behind it); a commit that succeeded meanwhile brings it once indexing goes on.
// A listed folder or PST file whose files could not be read because the share they are on stopped
// answering (morvane-common/stalled_places.h) is passed again, without anyone asking, once it answers:
// its job is queued behind those already queued (JobContext).
// Only the folder job reads the pause flag; the folder and PST jobs clear the cancel flag when they
// start and stop at it; the other jobs read neither. The folder and PST jobs run named (JobName):
// their "index:state" and "index:progress" carry their folders or their PST file.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morvane-common/channel.h"
#include "yelto-app/src/main/jobs/job_context.h"
#include "yelto-app/src/main/shell/messages.h"
#include "yelto-app/src/main/shell/setup.h"

namespace yelto::jobs {

// The bodies of the jobs that other parts of the program supply. An absent body makes its job a
// no-op (nothing is emitted).
struct JobBodies {
  // The PST job over one PST file. It reads the cancel flag (clear_cancel() first), never the
  // pause flag.
  std::function<void(JobContext&, const std::string& pst_path)> index_pst_file;
  // After a PST file's removal: the paths still listed that left their file to the removed path
  // (listed first, it held the file) or name the same file, whose jobs then run, in order.
  std::function<std::vector<std::string>(JobContext&, const std::string& removed)> pst_listed_again;
  // The Outlook synchronisation; `full` reads every mail again. It reads neither flag.
  std::function<void(JobContext&, bool full)> sync_outlook;
};

inline constexpr std::chrono::milliseconds kLeftOutRetryFirst{30'000};
inline constexpr std::chrono::milliseconds kLeftOutRetryMost{15 * 60'000};

// Runs one job to its end on the calling thread.
void run_job(JobContext& ctx, const JobBodies& bodies, const app::Job& job);

// The worker thread's body: receives and runs jobs until every sender is gone; then releases the
// receiver, the flags and the application handle. `sleep` and `extraction` as JobContext's;
// `left_out_retry`, the first wait before a folder a full disk left out is passed again.
void run_worker(app::AppHandlePtr app, morvane::common::Receiver<app::Job> jobs, Flag paused, Flag cancel,
                const JobBodies& bodies, std::function<void(std::chrono::milliseconds)> sleep = {},
                extract::ExtractOptions extraction = {},
                std::chrono::milliseconds left_out_retry = kLeftOutRetryFirst);

// How long the quit waits for the running job to stop (the window is gone by then).
inline constexpr std::chrono::milliseconds kQuitWait{10'000};

// The shell's background machinery with the real worker, change handling and watch control. At
// quit its stop_jobs sets AppState::stopping, asks the running job to stop and waits (at most
// `quit_wait`) for the worker to finish it, and says whether it did: the engine is closed only
// then, never under a job. The worker then leaves the jobs still queued and ends.
app::Background background(JobBodies bodies, extract::ExtractOptions extraction = {},
                           std::chrono::milliseconds quit_wait = kQuitWait);

}  // namespace yelto::jobs
