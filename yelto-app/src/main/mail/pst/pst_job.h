// The PST job: makes one PST file searchable. Every message of the file's mail folder tree becomes
// a "mail" document ("pst:{path}#{node id}") and every named attachment an "attachment" document
// ("pst:{path}#{node id}#att:{position}"); each gets an "mtimes" row "1".
//
// A listed PST file is followed as a listed file (platform/listed_path.h): the notifier watches it
// as a root of its own, and every change of it (written, replaced, deleted, back, a rescan) queues
// this job, as the start, add_pst, Reindex and Rebuild do. The job first looks at what the path
// shows and judges it by that one rule, for what the index holds of it (a file read from its path):
//   nothing there (ENOENT, ENOTDIR), or a folder    what the index holds of the file goes (its
//                                                   documents, their rows and the file's own row);
//                                                   the file stays listed and followed, and its
//                                                   "pst:state" says it is not there ("missing");
//   a way that cannot be reached, or no answer      what the index holds stays; told as not read
//   within the stall bound                          (below), with the mails it keeps ("kept");
//   a file                                          the admission rule, then the signature and the
//                                                   reading below.
// Incremental at file level only: the row "pstfile::{path}" holds the file's signature ("{ms}:{size}",
// "" when its metadata cannot be read). When the stored signature equals the file's and a row of
// the file's own documents exists with its document, the job only sends the idle state and a
// "pst:state" of a file read whole with no mail read (keys of a file whose path goes on after a "#",
// which share the prefix "pst:{path}#", are not this file's).
// Otherwise it counts the messages, then walks the tree (a folder's messages before its
// subfolders) and upserts every message again. A walk that read the whole file then removes the
// file's documents it did not see (a mail deleted, an attachment removed), with their rows; one
// that could not read part of the file removes nothing. One file listed under two paths (a hard
// link, a link to it or to a folder above it, the path written another way) is indexed once, under
// the path listed first: once the first path holds the file's mail (it read the file whole, or
// holds at least the mails the other path holds), the job of the other path removes what that
// path holds, with its rows, records in its own row that the first path holds
// its mail ("pstfile::{path}" → "same:{first}", which pst_infos reads, before any job of a later
// run too), and sends the idle state and a "pst:state" of a file read whole with no mail of its
// own and "sameAs" the first path (until then, what it holds stays and is kept up to date as any
// file's: the mail is always found under one of them). Whenever the first path's job reads its
// file again, refuses it or finds it not there, the jobs of the paths recorded as naming it are
// queued (it may lead to another file now: a hard link replaced), and after a read so are those of
// the paths listed after it that name its file (one that took the file while the first path was
// not there); each judges again, and reads the file under its own name at once when it is no
// longer the first path's. A path its rule refuses keeps no row naming another path.
//
// Cadence: attachment texts are extracted on the pool per batch of 256 mails (or sooner once the
// batch holds more than 134,217,727 attachment bytes); every 400th indexed mail commits, reloads,
// stores the pending rows and sends "index:progress" and "docs:changed"; every other 100th mail
// sends "index:progress". Events, in order: "index:state" running, "index:progress" {0, total},
// the cadence events, then the idle state and "index:timing" {phase "Correo (.pst)", mails,
// attachments, countMs, walkMs, totalMs, readMs, extractMs}. A skipped file sends the idle state
// and its "pst:state"; a writer that does not open ends the job with the idle state and a "pst:state" of a file
// not read (no timing, no rows), and so does a listed file the admission rule refuses (a pipe, a
// link swapped in), one whose way cannot be reached, or whose look-up did not answer within the
// job's stall bound (JobContext::stall_bound: a share that stopped answering; the file's documents
// and rows stay). A file not there ends the job with the idle state and its "pst:state".
//
// Rows follow commits: a group of rows is stored only with the stamp of the commit that holds its
// documents. The file's own row is stored only when the job ran to its end, read the whole file
// and every commit succeeded; a cancelled job, one whose commit failed, and one that could not
// read part of the file (a folder, a message or an attachment of a damaged file) leave the row as
// it was, so the next job does the file again instead of skipping it as done.
//
// After the timing event, "pst:state" {path, mails, unreadMails, unreadFolders, unreadAttachments,
// complete} says what became of the file: the mails indexed, the folders (or folder tables),
// messages and attachments that could not be read, and whether the file was read whole; beside
// them, only when they say something, "missing" (nothing that can be the file is at its path),
// "changed" (the file changed since the copy the index holds was read whole) and "kept" (the mails
// of that copy the index keeps without this job having read them again: a file not read whole
// keeps what it could not read), and "sameAs" (the path listed before it that names the same file
// and holds its mail). What it tells of a listed file not read whole (or not there) is
// also kept for pst_infos until a job reads the file whole or it leaves the list
// (AppState::pst_states): the page hears the event once, and the start's jobs often end before it
// listens. A file not there whose documents left with it has the jobs of the other listed paths
// that hold nothing of their own queued: one file listed under two names is indexed under the
// first only, and may still be there under another. The job clears the cancel flag first and
// reads it once per message; a cancel stops the walk (nothing more is read or indexed) and the job
// commits what it indexed. It never reads the pause flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "yelto-app/src/main/jobs/job_context.h"
#include "yelto-app/src/main/mail/pst/pst_reader.h"
#include "yelto-app/src/main/mail/pst/pst_records.h"
#include "yelto-extract/extract.h"

namespace yelto::mail::pst {

inline constexpr std::uint64_t kPstCommitEvery = 400;
inline constexpr std::uint64_t kPstProgressEvery = 100;
inline constexpr std::size_t kPstBatchMails = 256;
// A batch is flushed once its attachment bytes exceed this (one byte under 128 MiB).
inline constexpr std::uint64_t kPstBatchBytes = 134'217'727;
inline constexpr char kPstTimingPhase[] = "Correo (.pst)";
// Sent at the end of every job that read the file (after "index:timing"), or could not.
inline constexpr char kPstStateEvent[] = "pst:state";

// The file's signature as the "pstfile::" row holds it: "{modified ms}:{size}" (0 for a time before
// 1970), or "" when the file's metadata cannot be read.
std::string pst_file_signature(const std::string& pst_path);

// The documents of one mail and of its attachment `position` (0-based in the mail's list).
extract::IndexDocument pst_mail_document(const std::string& pst_path, const PstMail& mail);
extract::IndexDocument pst_attachment_document(const std::string& pst_path, const PstMail& mail, std::size_t position);

// The job over one PST file, through the PST library. Runs on the calling thread (the worker); its
// file-system calls on the file (admission, signature, opens, reads) are bounded calls given up
// after the context's stall bound.
void index_pst_file(jobs::JobContext& ctx, const std::string& pst_path);

// After the PST file `removed` left the list: the paths still listed that kept nothing of their
// own while `removed` was listed first, whose jobs then index the file: those whose row says they
// left their file to it (whether or not it is still on the disk), and the first that names the
// same file (a hard link, the path written another way). Each file is looked at as a bounded call
// keyed by its path (the context's stall bound): one that does not answer names no file, and the
// other path is indexed by its next job instead.
std::vector<std::string> pst_listed_again(jobs::JobContext& ctx, const std::string& removed);

// The same job reading the file through `opener` (tests pass in-memory files).
void index_pst_file_with(jobs::JobContext& ctx, const std::string& pst_path, PstOpener& opener);

}  // namespace yelto::mail::pst
