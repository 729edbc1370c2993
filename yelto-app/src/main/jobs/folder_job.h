// The folder job: brings the index up to date with a list of root folders.
//
// It scans the roots, compares every file's signature with the one stored in "mtimes", deletes
// the documents of files that are gone, and extracts and upserts the new and changed files in
// batches of 256, committing each time the files processed pass a multiple of 1,024, and at the
// end. A batch ends early when the text it holds reaches the extraction's batch limit (limits.h;
// the next batch goes on from there) and, at a cancel, once the files already started finished;
// between batches the job honours the pause and cancel flags. Events, in order: "index:state"
// running, "index:progress" {0, total}, "index:progress" after every batch, "docs:changed" after
// every intermediate commit, then the idle state, "docs:changed" and "index:timing" {phase
// "Ficheros", files, scanMs, totalMs, extractMs}. A run with nothing to do opens no writer and
// sends no timing.
//
// Signatures follow commits: the signatures of a group of files are stored only after the commit
// holding their documents succeeded (with that commit's stamp), and the rows of removed files right
// after the first commit that deleted their documents, whether or not the run then finishes. A
// file below a listed folder that the walk of a root reaches only through a link (a linked folder
// inside an indexed one, both named) is never taken for gone by a run over the outer root alone:
// the linked folder's own runs see its files. A commit that fails
// ends the run: its error is logged, no further batch runs, the pending signatures and the rows of
// removed files stay as they were (so the next run finds those files changed or removed again and
// retries them), and the writer, which a failed commit may leave unusable, is dropped, so the next
// operation opens a new one. A file whose document the writer refused gets no signature either.
//
// A file whose content no reader can read (empty, cut short, damaged) is indexed by its name alone:
// its document replaces the old one, so its old text leaves, and why it was not read is kept beside
// its signature ("unread"), told on its hit and counted apart on its folder's row. A file read in
// part (its reader stopped part way, or its text reached the limit) is indexed with the words before
// that point, and why the rest is missing is kept the same way (marked as read in part), told on
// its hit and its preview and counted on its folder's row. A file that
// cannot be read now (it cannot be opened or read, no helper could be started) gets no signature:
// whatever was indexed of it stays, and the next pass tries it again.
//
// A folder that the scan could not read, wholly or in part (permissions changing, an error of a
// share, a share that stopped answering part way), keeps every row and document below it: what was
// not seen is not gone. So does a listed folder left out because it leads elsewhere than when it was
// listed or did not answer. A later change or pass that can read it settles them. A share that
// stops answering costs the pass one wait (morvane-common/stalled_places.h): its files are not asked
// for while it does not answer, keep their words and their rows, and the root is told as not
// answering ("noAnswer", with the share's folder when it is mounted below the root) until the pass
// queued when the share answers again reads them. The pass says so as it ends, after its idle state
// and timing, whichever way it ends once its scan is done: "folder:state" {path, complete, unread:
// [{path, why}]} for each of its roots ("unreadable", "noAnswer", "elsewhere"; records.h), kept in
// the state for the roots still listed and switched on (under their listed spelling) until a pass
// reads them whole. A pass cut short (a cancel, a failed commit) reads nothing whole: it only adds
// what it could not read. A commit refused for want of space (a full disk) is told as a part of each
// root holding what it left out ("diskFull"), until a pass that ends stores what it finds (one cut
// short keeps it); the worker passes such roots again once a commit succeeds, or a while later
// (worker.h). The files below a root whose text was not read ("text": the store keeps
// them), or was read in part ("textPart"), are told by every pass until a pass or a change reads
// them whole or they go (forget_files_not_read).
//
// Stored signatures that cannot be read (a store that fails, even after reopening it) end the run
// after the scan with the running and idle states: the error is logged and nothing is extracted.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "yelto-app/src/main/jobs/job_context.h"

namespace yelto::jobs {

inline constexpr std::size_t kFolderBatch = 256;
inline constexpr std::uint64_t kFolderCommitEvery = 1024;
inline constexpr char kFolderTimingPhase[] = "Ficheros";
// Sent for each root at the end of a pass: what of it could not be read (records.h, FolderUnread).
inline constexpr char kFolderStateEvent[] = "folder:state";

// Runs the folder job over `roots` on the calling thread.
void index_folders(JobContext& ctx, const std::vector<std::string>& roots);

// Why the texts of the documents a job wrote were not read whole, by key, as their rows keep it
// (state_format.md): a file found by its name alone (UnreadWhy::TextNotRead), or read in part
// (UnreadWhy::TextInPart), with why.
class TextNotes {
 public:
  // Keeps the note of `doc` when its text was not read whole.
  void keep(const extract::IndexDocument& doc);
  // The "mtimes" row value of the written file `key` whose signature is `signature`.
  std::string row_value(const std::string& key, std::string signature) const;
  // What the passes' notices name each key kept for (a key not kept was read whole).
  const std::unordered_map<std::string, app::UnreadWhy>& kinds() const { return kinds_; }

 private:
  std::unordered_map<std::string, std::string> reasons_;
  std::unordered_map<std::string, app::UnreadWhy> kinds_;
};

// A change outside a pass wrote the rows of `keys`, or removed them: the notices the passes kept stop
// naming those files as files whose text was not read, or was read in part, as the next pass would,
// unless `still` (a written file's note, TextNotes::kinds) says that of it now. Call it under the
// engine lock (as the passes keep their notices); it answers the notices that changed, for
// tell_folder_states within that hold, as a pass tells its own: the page then hears them before the
// answer of a command that forgets the folder, never after it.
std::vector<app::FolderUnread> forget_files_not_read(JobContext& ctx, std::span<const std::string> keys,
                                                     const std::unordered_map<std::string, app::UnreadWhy>& still = {});
// A commit refused for want of space left `keys` out of the index (files a change wrote or removed):
// each folder that `listed` lists switched on and that holds one of them is told so (a part of its
// own, UnreadWhy::DiskFull, beside what its passes could not read) until a pass that ends stores
// what it finds. Call it under the engine lock, as forget_files_not_read; it answers the notices
// that changed, for tell_folder_states within that hold.
std::vector<app::FolderUnread> note_left_out(JobContext& ctx, const state::Indexing& listed,
                                             std::span<const std::string> keys);
// The listed folders, switched on, that hold what a full disk left out (as the notices say): what
// the worker reads again once there is room. None when the settings cannot be read.
std::vector<std::string> folders_left_out(const JobContext& ctx);
// Sends each notice as "folder:state".
void tell_folder_states(const JobContext& ctx, const std::vector<app::FolderUnread>& notices);

}  // namespace yelto::jobs
