#include "yelto-app/src/main/mail/pst/pst_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "morvane-common/bounded_call.h"
#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "morvane-common/log.h"
#include "morvane-common/stalled_places.h"
#include "yelto-app/src/main/mail/pst/pst_libpff.h"
#include "yelto-app/src/main/mail/pst/pst_walk.h"
#include "yelto-app/src/main/platform/file_access.h"
#include "yelto-app/src/main/platform/listed_path.h"
#include "yelto-app/src/main/shell/app_state.h"
#include "yelto-state/state.h"

namespace yelto::mail::pst {

namespace json = morvane::common::json;
namespace mc = morvane::common;

namespace {

constexpr const char* kLog = "yelto_app::mail::pst_job";

using Clock = std::chrono::steady_clock;

std::optional<std::string> non_empty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::optional<std::int64_t> positive(std::int64_t ms) {
  if (ms > 0) return ms;
  return std::nullopt;
}

// A file opened as one of the two kinds, with its store and the root of its mail folder tree. The
// store goes before the file.
struct OpenedStore {
  std::unique_ptr<PstFileHandle> file;
  std::unique_ptr<StoreHandle> store;
  std::uint32_t ipm = 0;
  PstFormat format = PstFormat::Unicode;
};

// Unicode first, ANSI when the file does not open as Unicode. A store or subtree that cannot be
// read gives nothing (the other kind is not tried then).
std::optional<OpenedStore> open_store(PstOpener& opener, const std::string& path) {
  OpenedStore o;
  auto unicode = opener.open(path, PstFormat::Unicode);
  if (unicode.ok()) {
    o.file = std::move(unicode).value();
  } else {
    auto ansi = opener.open(path, PstFormat::Ansi);
    if (!ansi.ok()) return std::nullopt;
    o.file = std::move(ansi).value();
    o.format = PstFormat::Ansi;
  }
  auto store = o.file->open_store();
  if (!store.ok()) return std::nullopt;
  o.store = std::move(store).value();
  auto ipm = o.store->ipm_subtree();
  if (!ipm.ok()) return std::nullopt;
  o.ipm = *ipm;
  return o;
}

// A mail of the Unicode walk waiting for its attachments' text.
struct BatchItem {
  PstMail mail;
  std::vector<RawAttachment> raw;
};

// What the walk and the indexing of each mail share: the writer, the rows waiting for a commit,
// the counters, and whether the job still counts as complete.
class PstIndexer {
 public:
  PstIndexer(jobs::JobContext& ctx, const std::string& path, state::DocWriter& writer, std::uint64_t total)
      : ctx_(ctx), path_(path), writer_(writer), total_(total) {}

  // Nothing more is indexed: a cancel was seen, a commit failed, or the file left the settings.
  bool stopped() {
    if (!cancelled_ && ctx_.cancel_requested()) cancelled_ = true;
    return cancelled_ || commit_failed_ || unlisted_;
  }

  // Indexes one mail with its final attachment list, and commits at the cadence.
  void index(const PstMail& mail) {
    if (stopped()) return;
    extract::IndexDocument doc = pst_mail_document(path_, mail);
    add(doc);
    for (std::size_t i = 0; i < mail.attachments.size(); ++i) {
      add(pst_attachment_document(path_, mail, i));
      ++attachments_;
    }
    const std::uint64_t n = ++mails_;
    if (n % kPstCommitEvery == 0) {
      if (!commit()) return;
      ctx_.emit_progress(n, total_);
      ctx_.emit_docs_changed();
    } else if (n % kPstProgressEvery == 0) {
      ctx_.emit_progress(n, total_);
    }
  }

  // Extracts the attachments' text of every mail of the batch on the pool (input order kept), then
  // indexes the mails in order on this thread. Leaves the batch empty.
  void flush(std::vector<BatchItem>& batch) {
    std::vector<BatchItem> items = std::exchange(batch, {});
    if (items.empty() || stopped() || !still_listed()) return;
    const Clock::time_point start = Clock::now();
    extract::Extractor& extractor = ctx_.extractor();
    ctx_.pool().for_each_index(items.size(), [&](std::size_t i) {
      BatchItem& item = items[i];
      item.mail.attachments.clear();
      for (RawAttachment& raw : item.raw) {
        item.mail.attachments.push_back(
            PstAttachment{raw.name, extract_attachment_text(extractor, raw.name, raw.bytes, raw.size), raw.size});
        std::string().swap(raw.bytes);
      }
    });
    pst_extract_nanos.fetch_add(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
    for (const BatchItem& item : items) index(item.mail);
  }

  // The last commit: its stamp, or none when it (or an earlier one) failed.
  std::optional<state::CommittedStamp> final_commit() {
    if (commit_failed_ || !still_listed()) return std::nullopt;
    auto committed = writer_.commit();
    if (!committed.ok()) {
      KEL_LOG_WARN(kLog, "the PST job's last commit failed, the file is indexed again next time: {}",
                   committed.error().display());
      commit_failed_ = true;
      return std::nullopt;
    }
    return *committed;
  }

  // Whether every mail of the file was indexed: no cancel, no failed upsert, commit or row store.
  bool complete() const { return !cancelled_ && !commit_failed_ && !unlisted_ && all_written_; }
  void row_store_failed() { all_written_ = false; }

  std::vector<state::MtimeRow>& pending() { return pending_; }
  // The keys of every document this job wrote (or tried to).
  const std::unordered_set<std::string>& written() const { return written_; }
  // Queues the removal of documents the walk did not see; they go with the last commit.
  void remove(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) writer_.delete_key(key);
  }
  std::uint64_t mails() const { return mails_; }
  std::uint64_t attachments() const { return attachments_; }

 private:
  // Whether the file is still in the PST list of the settings, read as they are now (a commit's
  // documents are written only then). A file removed while its job runs keeps nothing more: the
  // mails not yet committed are dropped with the writer, and its removal, queued behind this job,
  // takes what earlier commits wrote.
  bool still_listed() {
    if (unlisted_) return false;
    const std::optional<state::Indexing> indexing = jobs::read_indexing(ctx_);
    unlisted_ = !indexing || std::find(indexing->pst_paths.begin(), indexing->pst_paths.end(), path_) ==
                                 indexing->pst_paths.end();
    if (unlisted_) KEL_LOG_INFO(kLog, "{} is no longer in the settings: its job writes nothing more", path_);
    return !unlisted_;
  }

  // A document whose upsert failed gets no row: a row says its document is in the index.
  void add(const extract::IndexDocument& doc) {
    written_.insert(doc.id);
    if (writer_.upsert(state::DocumentFields::of(doc)).ok()) {
      pending_.emplace_back(doc.id, state::kMailRowValue);
    } else {
      all_written_ = false;
    }
  }

  // Commits, then reloads the reader and stores the pending rows with the commit's stamp. A failed
  // commit stops the job (the writer may be unusable); its rows are dropped, not stored.
  bool commit() {
    if (!still_listed()) {
      pending_.clear();
      return false;
    }
    auto committed = writer_.commit();
    if (!committed.ok()) {
      KEL_LOG_WARN(kLog, "a PST job's commit failed, the job stops and the file is indexed again next time: {}",
                   committed.error().display());
      commit_failed_ = true;
      pending_.clear();
      return false;
    }
    bool stored = false;
    ctx_.with_engine([&](state::Engine& e) {
      (void)e.reload_reader();
      stored = e.put_mtimes(*committed, pending_).ok();
    });
    if (!stored) all_written_ = false;
    pending_.clear();
    return true;
  }

  jobs::JobContext& ctx_;
  const std::string& path_;
  state::DocWriter& writer_;
  std::uint64_t total_;
  std::vector<state::MtimeRow> pending_;
  std::unordered_set<std::string> written_;
  std::uint64_t mails_ = 0;
  std::uint64_t attachments_ = 0;
  bool cancelled_ = false;
  bool commit_failed_ = false;
  bool unlisted_ = false;
  bool all_written_ = true;
};

// What a walk could not read of the file.
struct Losses {
  std::uint64_t folders = 0, mails = 0, attachments = 0;
  bool any() const { return folders + mails + attachments > 0; }
};

// The messages of one folder, in table order, each opened: `take(path, node, message)`. Folders and
// messages that cannot be read are counted.
template <class Take>
void walk_messages(OpenedStore& o, PstIndexer& indexer, Losses& losses, Take&& take) {
  const std::uint64_t unreachable = walk_pst_folders(*o.store, o.ipm, [&](const std::string& path, FolderHandle& folder) {
    const auto rows = folder.message_rows();
    if (!rows) {
      ++losses.folders;
      return;
    }
    for (std::size_t row = 0; row < *rows; ++row) {
      if (indexer.stopped()) return;
      std::uint32_t node = 0;
      auto message = folder.open_message(row, node);
      // A message whose bytes fail the file's own checks is kept out: its text would be garbage.
      if (!message.ok() || !(*message)->intact()) {
        ++losses.mails;
        continue;
      }
      take(path, node, **message);
    }
  });
  losses.folders += unreachable;
}

// The Unicode walk: messages are read with their attachment bytes and gathered in batches.
void walk_unicode(OpenedStore& o, PstIndexer& indexer, Losses& losses) {
  std::vector<BatchItem> batch;
  std::uint64_t batch_bytes = 0;
  walk_messages(o, indexer, losses, [&](const std::string& path, std::uint32_t node, MessageHandle& message) {
      BatchItem item{pst_message_to_mail(message, path, node),
                     read_attachments(message, kMaxKeptPerMessage, &losses.attachments)};
      for (const RawAttachment& a : item.raw) batch_bytes += a.bytes.size();
      batch.push_back(std::move(item));
      if (batch.size() >= kPstBatchMails || batch_bytes > kPstBatchBytes) {
        indexer.flush(batch);
        batch_bytes = 0;
      }
  });
  indexer.flush(batch);
}

// The ANSI walk: attachment names only, no bytes, no extraction.
void walk_ansi(OpenedStore& o, PstIndexer& indexer, Losses& losses) {
  walk_messages(o, indexer, losses, [&](const std::string& path, std::uint32_t node, MessageHandle& message) {
    PstMail mail = pst_message_to_mail(message, path, node);
    mail.attachments = attachment_names(message, &losses.attachments);
    indexer.index(mail);
  });
}

struct Timing {
  std::uint64_t mails = 0, attachments = 0, count_ms = 0, walk_ms = 0, read_ms = 0, extract_ms = 0;
};

void emit_timing(const jobs::JobContext& ctx, const Timing& t) {
  std::string p;
  json::Writer(p)
      .begin_object()
      .key("phase").string(kPstTimingPhase)
      .key("mails").u64(t.mails)
      .key("attachments").u64(t.attachments)
      .key("countMs").u64(t.count_ms)
      .key("walkMs").u64(t.walk_ms)
      .key("totalMs").u64(t.count_ms + t.walk_ms)
      .key("readMs").u64(t.read_ms)
      .key("extractMs").u64(t.extract_ms)
      .end_object();
  ctx.emit("index:timing", p);
}

// What "pst:state" tells beside what was read (each member only when it says something): that
// nothing that can be the file is at its path, that the file changed since the index's copy of
// it was read whole, how many mails of that copy the index keeps without having read them again,
// and the path listed before it that names the same file and holds its mail.
struct Told {
  bool missing = false;
  bool changed = false;
  std::uint64_t kept = 0;
  std::string same_as;
};

// Keeps what the job says of the file for pst_infos while the settings list it (settings that cannot
// be read do not say it left): the page is told once, as the job ends, and a page that starts
// listening later (the start's jobs often end before it does) would otherwise list a file not at
// its path, or changed and kept, as read whole. A file read whole keeps nothing. Checked and kept in
// one hold of the engine, as the removal's settings change is made, so a file taken out of the list
// while its job ran gets no entry back.
void keep_pst_state(const jobs::JobContext& ctx, const app::PstState& told) {
  ctx.with_engine([&](state::Engine& e) {
    const auto config = e.load_config();
    const bool listed = !config.ok() || std::find(config->indexing.pst_paths.begin(), config->indexing.pst_paths.end(),
                                                  told.path) != config->indexing.pst_paths.end();
    auto states = ctx.app().state().pst_states.lock();
    if (told.complete || !listed) {
      states->erase(told.path);
    } else {
      (*states)[told.path] = told;
    }
  });
}

// What became of the file: the mails indexed, what could not be read, and whether the file was
// read whole (else the next pass reads it again).
void emit_pst_state(const jobs::JobContext& ctx, const std::string& path, std::uint64_t mails, const Losses& losses,
                    bool complete, const Told& told = {}) {
  const app::PstState state{.path = path,
                            .mails = mails,
                            .unread_mails = losses.mails,
                            .unread_folders = losses.folders,
                            .unread_attachments = losses.attachments,
                            .complete = complete,
                            .missing = told.missing,
                            .changed = told.changed,
                            .kept = told.kept,
                            .same_as = told.same_as};
  keep_pst_state(ctx, state);
  std::string p;
  json::Writer w(p);
  app::write_json(w, state);
  ctx.emit(kPstStateEvent, p);
}

// The rows of the file's own documents (the prefix also begins the keys of a file whose path goes
// on after a "#", which say nothing of this one). Read under the engine lock.
std::vector<std::string> own_rows(state::Engine& e, const std::string& pst_path) {
  std::vector<std::string> own;
  auto rows = e.mtimes_with_prefix(state::pst_documents_prefix(pst_path));
  if (!rows.ok()) return own;
  for (auto& [key, value] : *rows) {
    if (state::is_pst_document_key(key, pst_path)) own.push_back(std::move(key));
  }
  return own;
}

// The mails among `keys` that `left_out` does not hold (its attachments do not count).
std::uint64_t mails_among(const std::vector<std::string>& keys,
                          const std::function<bool(const std::string&)>& left_out = {}) {
  return static_cast<std::uint64_t>(std::count_if(keys.begin(), keys.end(), [&](const std::string& key) {
    return !state::parse_pst_attachment_key(key) && !(left_out && left_out(key));
  }));
}

// Whether `pst_path` is in the PST list of the settings as they are now (settings that cannot be
// read do not say it left).
bool still_listed(const jobs::JobContext& ctx, const std::string& pst_path) {
  const std::optional<state::Indexing> indexing = jobs::read_indexing(ctx);
  return !indexing || std::find(indexing->pst_paths.begin(), indexing->pst_paths.end(), pst_path) !=
                          indexing->pst_paths.end();
}

// The path listed before `pst_path` in `indexing` that names the same file, if any. Only a path
// the admission rule lets its own job read counts: one it refuses (a link swapped in) reads
// nothing, and the file would be indexed under neither path. Each other path is looked at as a
// bounded call keyed by it, as its own job's start is: one on a share that stopped answering is not
// the file (the same file would not answer either), and while it stays stuck it is passed over at
// once instead of holding this file's start, and so keeping a file that answers from being read.
std::optional<std::string> listed_before(const platform::AdmissionRoots& roots,
                                         const std::optional<state::Indexing>& indexing, const std::string& pst_path,
                                         const mc::CallBound& bound) {
  if (!indexing) return std::nullopt;
  for (const std::string& other : indexing->pst_paths) {
    if (other == pst_path) break;
    const std::optional<bool> same = mc::bounded_call(other, bound, [other, roots, pst_path] {
      const auto admitted = platform::admit_path(other, roots, platform::Reach::MailStore);
      return admitted.ok() && same_pst_file(*admitted, pst_path);
    });
    if (same == true) return other;
  }
  return std::nullopt;
}

// What the start of a job learns of the file from the file system.
struct FileFacts {
  std::string signature;
  // The path listed before it that names the same file.
  std::optional<std::string> first;
};

// Removes the documents of `pst_path` (its rows' and any left without a row), then their rows and
// the file's own row, which goes first: should the file come back (or the other path naming it
// go), it is read again. What stays (a failed commit) is logged, and goes with the file's next job.
void remove_own_documents(jobs::JobContext& ctx, const std::string& pst_path, const std::vector<std::string>& rows) {
  const std::string prefix = state::pst_documents_prefix(pst_path);
  const std::string signature_key = state::pst_file_row_key(pst_path);
  ctx.with_engine([&](state::Engine& e) {
    if (auto forgot = e.forget_mtimes(std::span(&signature_key, 1)); !forgot.ok()) {
      KEL_LOG_WARN(kLog, "the row of {} stays: {}", pst_path, forgot.error().display());
      return;
    }
    std::unordered_set<std::string> keys(rows.begin(), rows.end());
    auto live = e.index().live_keys_with_prefix(prefix);
    if (!live.ok()) {
      KEL_LOG_WARN(kLog, "the documents of {} without rows are not looked for, its next job looks again: {}",
                   pst_path, live.error().display());
    } else {
      keys.merge(*live);
    }
    std::vector<std::string> own;
    for (const std::string& key : keys) {
      if (state::is_pst_document_key(key, pst_path)) own.push_back(key);
    }
    if (own.empty()) return;
    std::sort(own.begin(), own.end());
    if (auto removed = e.delete_documents_and_rows(own); !removed.ok()) {
      KEL_LOG_WARN(kLog, "the documents of {} stay until its next job: {}", pst_path, removed.error().display());
    }
  });
}

// Records in the path's own row that it names the file listed first under `first`, which holds the
// file's mail: the list then says so, also before any job of a later run. A path taken out of the
// list meanwhile keeps no row (its removal, queued behind this job, would find none to forget).
void note_same_file(jobs::JobContext& ctx, const std::string& pst_path, const std::string& first) {
  // A tab would split the value into the "unread" table (state_format.md): no row, and the list
  // tells such a path as holding no mail.
  if (first.find('\t') != std::string::npos) return;
  const std::vector<state::MtimeRow> row = {{state::pst_file_row_key(pst_path), state::pst_same_file_row_value(first)}};
  ctx.with_engine([&](state::Engine& e) {
    const auto config = e.load_config();
    if (!config.ok() || std::find(config->indexing.pst_paths.begin(), config->indexing.pst_paths.end(), pst_path) ==
                            config->indexing.pst_paths.end())
      return;
    if (auto noted = e.note_mtimes(row); !noted.ok()) {
      KEL_LOG_WARN(kLog, "the row of {} does not say that {} holds its mail: {}", pst_path, first, noted.error().display());
    }
  });
}

// Queues the PST job of each of `paths`, judged again after what the job of `after` found.
void queue_pst_jobs(jobs::JobContext& ctx, const std::vector<std::string>& paths, const std::string& after) {
  if (paths.empty()) return;
  auto jobs = ctx.app().state().job_tx.lock();
  if (jobs.poisoned()) {
    KEL_LOG_WARN(kLog, "the other listed PST files are not looked at after {}: the job queue is not usable", after);
    return;
  }
  for (const std::string& other : paths) {
    if (!jobs->send(app::Job{app::Job::IndexPst{other}}).ok())
      KEL_LOG_WARN(kLog, "the job of {} is not queued after {}: the worker is gone", other, after);
  }
}

// The paths of `listed` (other than `named`) whose own row records that they left their file to
// `named` (note_same_file).
std::vector<std::string> paths_naming(jobs::JobContext& ctx, const std::vector<std::string>& listed,
                                      const std::string& named) {
  std::vector<std::string> naming;
  ctx.with_engine([&](state::Engine& e) {
    for (const std::string& other : listed) {
      if (other == named || std::find(naming.begin(), naming.end(), other) != naming.end()) continue;
      const auto row = e.get_mtime(state::pst_file_row_key(other));
      if (row.ok() && *row && state::parse_pst_same_file_row_value(**row) == named) naming.push_back(other);
    }
  });
  return naming;
}

// A path that no longer names the file of a path listed before it (its job reads that file under
// it, or its rule refuses what is there, which reads nothing) keeps no row saying so: the list
// would tell a path that reads nothing as another's name, and two refused paths whose rows named
// each other (left by an earlier order of the list) would have their jobs queue each other
// without end.
void forget_same_file_row(jobs::JobContext& ctx, const std::string& pst_path) {
  const std::string key = state::pst_file_row_key(pst_path);
  ctx.with_engine([&](state::Engine& e) {
    const auto row = e.get_mtime(key);
    if (!row.ok() || !*row || !state::parse_pst_same_file_row_value(**row)) return;
    if (auto forgot = e.forget_mtimes(std::span(&key, 1)); !forgot.ok()) {
      KEL_LOG_WARN(kLog, "the row of {} still names another listed path: {}", pst_path, forgot.error().display());
    }
  });
}

// One file listed under several paths is indexed under the first that names it; the others' rows
// name that path (note_same_file). When what `pst_path` names may have changed (its job read it
// again, or refused it), the jobs of the paths whose row names it are queued: it may lead to another
// file now (a hard link replaced, a link re-pointed), and the file they name is then read under
// them at once, not at the next start. With `later_names`, so are the jobs of the paths listed after
// it that name its file now (a name that went and came back, while a path listed after it took the
// file): their jobs leave the file to this path. Each look-up is a bounded call keyed by the other
// path, as its own job's start is. The queued jobs judge by the one rule (listed_before); those that
// find the same file again queue nothing further.
void judge_other_names_again(jobs::JobContext& ctx, const std::string& pst_path, bool later_names) {
  const std::optional<state::Indexing> indexing = jobs::read_indexing(ctx);
  if (!indexing) return;
  const std::vector<std::string>& listed = indexing->pst_paths;
  const auto self = std::find(listed.begin(), listed.end(), pst_path);
  if (self == listed.end()) return;
  std::vector<std::string> again = paths_naming(ctx, listed, pst_path);
  if (later_names) {
    const mc::CallBound& bound = ctx.stall_bound();
    for (auto it = std::next(self); it != listed.end(); ++it) {
      const std::string& other = *it;
      if (other == pst_path || std::find(again.begin(), again.end(), other) != again.end()) continue;
      if (mc::bounded_call(other, bound, [other, pst_path] { return same_pst_file(other, pst_path); }) == true)
        again.push_back(other);
    }
  }
  queue_pst_jobs(ctx, again, pst_path);
}

}  // namespace

std::string pst_file_signature(const std::string& pst_path) {
  struct stat st{};
  if (::stat(pst_path.c_str(), &st) != 0) return {};
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return state::file_signature(ms, static_cast<std::uint64_t>(st.st_size));
}

extract::IndexDocument pst_mail_document(const std::string& pst_path, const PstMail& mail) {
  extract::IndexDocument d;
  d.id = state::pst_mail_key(pst_path, mail.node_id);
  d.title = state::trim_unicode_whitespace(mail.subject).empty() ? std::string("(sin asunto)") : mail.subject;
  d.body = mc::format("{}\nDe: {}\nPara: {}\nCarpeta: {}\n{}", mail.subject, mail.from, mail.to, mail.folder,
                      mail.body);
  d.uri = pst_path;
  d.from = non_empty(mail.from);
  d.to = non_empty(mail.to);
  d.folder = non_empty(mail.folder);
  d.modified_ms = positive(mail.received_ms);
  d.has_att = !mail.attachments.empty();
  d.source = extract::SourceKind::Mail;
  return d;
}

extract::IndexDocument pst_attachment_document(const std::string& pst_path, const PstMail& mail,
                                               std::size_t position) {
  const PstAttachment& att = mail.attachments.at(position);
  extract::IndexDocument d;
  d.id = state::pst_attachment_key(pst_path, mail.node_id, position);
  d.title = att.name;
  d.body = mc::format("{}\nAdjunto de: {} \xe2\x80\x94 {}\nCarpeta: {}\n{}", att.name, mail.subject, mail.from,
                      mail.folder, att.text);
  d.uri = pst_path;
  d.ext = name_extension(att.name);
  d.from = non_empty(mail.from);
  d.to = non_empty(mail.subject);
  d.folder = non_empty(mail.folder);
  d.modified_ms = positive(mail.received_ms);
  if (att.size != 0) d.size = att.size;
  d.has_att = false;
  d.source = extract::SourceKind::Attachment;
  return d;
}

namespace {

// Opens where the listed PST file was found to lead, whatever name the job gives it.
class AdmittedOpener final : public PstOpener {
 public:
  AdmittedOpener(std::unique_ptr<PstOpener> inner, std::string admitted)
      : inner_(std::move(inner)), admitted_(std::move(admitted)) {}
  PstResult<std::unique_ptr<PstFileHandle>> open(const std::string&, PstFormat format) override {
    return inner_->open(admitted_, format);
  }

 private:
  std::unique_ptr<PstOpener> inner_;
  std::string admitted_;
};

// The job over a file whose start is known, read through `opener`.
void index_opened(jobs::JobContext& ctx, const std::string& pst_path, PstOpener& opener, const FileFacts& facts) {
  ctx.clear_cancel();
  jobs::QuietStdio quiet;

  const std::string signature_key = state::pst_file_row_key(pst_path);
  const std::string& signature = facts.signature;
  const std::string prefix = state::pst_documents_prefix(pst_path);

  std::optional<std::string> stored;
  // The rows of this file's own documents as the job starts: the prefix also begins the keys of a
  // file whose path goes on after a "#", which say nothing of this one.
  std::vector<std::string> own_keys;
  bool has_documents = false;
  ctx.with_engine([&](state::Engine& e) {
    auto got = e.get_mtime(signature_key);
    if (got.ok()) stored = std::move(got).value();
    own_keys = own_rows(e, pst_path);
    // Rows alone do not make the file indexed: rows whose documents went (a removal stopped after
    // its commit) would keep the unchanged file out of the index for good. A removal takes every
    // document of the file in one commit, so one of them tells.
    if (!own_keys.empty()) {
      auto has = e.index().has_document(own_keys.front());
      has_documents = has.ok() && *has;
    }
  });

  // One file listed under two paths (a hard link, the path written another way) is indexed once,
  // under the path listed first; the other path keeps nothing of its own, once the first path holds
  // the file's mail. Until then what this path holds of it stays, and is kept up to date as any
  // file's: the first path's job (queued by the change that made it name the file again: it was not
  // there, or named another file) may run after this one, and the mail would be found under
  // neither path until it had read the file. Its read has this path judged again
  // (judge_other_names_again), which then leaves the file to it. The first path holds the file's
  // mail once its job read the file whole (its row is the file's signature), or holds at least the
  // mails this path holds (a damaged file, which no job reads whole): one whose job stopped after
  // its first commits (a cancel, a failed commit) holds part of it, and the rest would be found
  // under neither path until its next read.
  const std::optional<std::string>& first = facts.first;
  bool first_holds_mail = false;
  if (first && !own_keys.empty()) {
    ctx.with_engine([&](state::Engine& e) {
      const auto first_row = e.get_mtime(state::pst_file_row_key(*first));
      first_holds_mail = (first_row.ok() && *first_row && **first_row == signature) ||
                         mails_among(own_rows(e, *first)) >= mails_among(own_keys);
    });
  }
  if (first && (own_keys.empty() || first_holds_mail)) {
    KEL_LOG_INFO(kLog, "{} is the file {} already lists: it is indexed once, under that path", pst_path, *first);
    remove_own_documents(ctx, pst_path, own_keys);
    note_same_file(ctx, pst_path, *first);
    ctx.emit_idle();
    emit_pst_state(ctx, pst_path, 0, Losses{}, true, Told{.same_as = *first});
    return;
  }
  if (first) {
    KEL_LOG_INFO(kLog, "{} is the file {} already lists, which holds none of its mail yet: the mail stays under {}",
                 pst_path, *first, pst_path);
  }
  // The path named the file of a path listed before it, and no longer does (that path went, or
  // leads to another file now): its row says nothing of the file, which is read under this path.
  if (stored && state::parse_pst_same_file_row_value(*stored)) {
    forget_same_file_row(ctx, pst_path);
    stored.reset();
  }

  if (stored && *stored == signature && has_documents) {
    ctx.emit_idle();
    // Read whole before and unchanged since: a file told of as not read (it did not answer, its way
    // could not be reached) that is back as it was is no longer told of.
    emit_pst_state(ctx, pst_path, 0, Losses{}, true);
    return;
  }
  // What the page is told beside what is read: whether the file changed since the copy the index
  // holds was read whole, and the mails of that copy the job leaves without reading them again.
  Told told;
  told.changed = stored && *stored != signature && has_documents;

  // Counting: the file is opened, counted and closed again.
  Timing timing;
  std::uint64_t total = 0;
  const Clock::time_point count_start = Clock::now();
  if (auto o = open_store(opener, pst_path)) count_pst_messages(*o->store, o->ipm, total);
  timing.count_ms = jobs::whole_millis(Clock::now() - count_start);

  const Clock::time_point walk_start = Clock::now();
  pst_read_nanos.store(0);
  pst_extract_nanos.store(0);
  ctx.emit_state(true, false);
  ctx.emit_progress(0, total);

  std::optional<state::DocWriter> writer;
  ctx.with_engine([&](state::Engine& e) {
    auto w = e.open_writer();
    if (w.ok()) {
      writer.emplace(std::move(w).value());
    } else {
      KEL_LOG_INFO(kLog, "the PST job could not open the index writer: {}", w.error().display());
    }
  });
  if (!writer) {
    ctx.emit_idle();
    told.kept = mails_among(own_keys);
    emit_pst_state(ctx, pst_path, 0, Losses{}, false, told);
    return;
  }

  PstIndexer indexer(ctx, pst_path, *writer, total);
  Losses losses;
  bool opened = false;
  if (auto o = open_store(opener, pst_path)) {
    opened = true;
    if (o->format == PstFormat::Unicode) {
      walk_unicode(*o, indexer, losses);
    } else {
      walk_ansi(*o, indexer, losses);
    }
  }

  // What left the file (a mail deleted, an attachment removed, then the file compacted) goes, but
  // only after a walk that saw the whole file: what a walk could not read is not gone. The stale
  // documents go with the last commit and their rows before the file's own row is stored, so a
  // stop in between leaves the file to be read again.
  const bool whole = opened && !losses.any() && indexer.complete();
  std::vector<std::string> stale;
  if (whole) {
    std::unordered_set<std::string> indexed(own_keys.begin(), own_keys.end());
    ctx.with_engine([&](state::Engine& e) {
      // Documents whose rows were never stored (a stop between a commit and its rows) count too.
      auto live = e.index().live_keys_with_prefix(prefix);
      if (live.ok()) indexed.merge(*live);
    });
    for (const std::string& key : indexed) {
      if (state::is_pst_document_key(key, pst_path) && !indexer.written().contains(key)) stale.push_back(key);
    }
    std::sort(stale.begin(), stale.end());
    indexer.remove(stale);
  }

  // The file's own row goes with the last rows, in one store, and only for a file done whole: one
  // read with losses (a damaged part, or one the library could not read this time) is read again
  // at the next pass instead of being skipped as done.
  bool done = false;
  if (auto committed = indexer.final_commit()) {
    std::vector<state::MtimeRow>& rows = indexer.pending();
    done = whole && indexer.complete();
    ctx.with_engine([&](state::Engine& e) {
      if (auto reloaded = e.reload_reader(); !reloaded.ok()) {
        KEL_LOG_WARN(kLog, "the reader was not reloaded after the PST job's last commit: {}",
                     reloaded.error().display());
      }
      if (!stale.empty()) {
        if (auto removed = e.remove_mtimes(*committed, stale); !removed.ok()) {
          KEL_LOG_WARN(kLog, "the rows of {} mails gone from {} stay, the file is read again next time: {}",
                       stale.size(), pst_path, removed.error().display());
          done = false;
        }
      }
      if (done) rows.emplace_back(signature_key, signature);
      if (auto stored_rows = e.put_mtimes(*committed, rows); !stored_rows.ok()) {
        KEL_LOG_WARN(kLog, "the rows of {} were not stored, the file is read again next time: {}", pst_path,
                     stored_rows.error().display());
        done = false;
      }
    });
    rows.clear();
  }
  timing.walk_ms = jobs::whole_millis(Clock::now() - walk_start);
  timing.mails = indexer.mails();
  timing.attachments = indexer.attachments();
  timing.read_ms = pst_read_nanos.exchange(0) / 1'000'000;
  timing.extract_ms = pst_extract_nanos.exchange(0) / 1'000'000;

  // Merges the commits started finish while the writer lives; then the index's lock is freed before
  // the events, for whatever the page asks next.
  writer->wait_merging_threads();
  writer.reset();

  ctx.emit_idle();
  emit_timing(ctx, timing);
  // A file taken out of the list while its job ran is no longer told of: the page would name it as
  // read in part until the next start.
  if (still_listed(ctx, pst_path)) {
    // What was read whole holds all the file has: nothing of the old copy is kept unread. Else the
    // mails of the old copy this job did not read again stay (what could not be read is not gone).
    if (!done) {
      const std::unordered_set<std::string> gone(stale.begin(), stale.end());
      told.kept = mails_among(own_keys, [&](const std::string& key) {
        return indexer.written().contains(key) || gone.contains(key);
      });
    }
    emit_pst_state(ctx, pst_path, indexer.mails(), losses, done, told);
  }
  // What this path names was read again: it may be another file than the one other listed paths
  // left to it, or the file another listed path took while this one was not there.
  judge_other_names_again(ctx, pst_path, /*later_names=*/true);
}

// A file listed under several paths is indexed once, under the first path that names it; the
// others hold nothing of their own. When the file's documents left with `gone` (a hard link deleted,
// a link to it or to a folder above it removed), the file may still be there under another of them:
// the job of every other listed path that holds nothing of its own is queued, and reads it under
// the first that names it now (a path that names nothing, or another file, is judged as always).
// Those jobs queue no further ones: they had no documents to lose.
void read_other_names(jobs::JobContext& ctx, const std::string& gone) {
  const std::optional<state::Indexing> indexing = jobs::read_indexing(ctx);
  if (!indexing) return;
  std::vector<std::string> others;
  ctx.with_engine([&](state::Engine& e) {
    for (const std::string& other : indexing->pst_paths) {
      if (other != gone && own_rows(e, other).empty() &&
          std::find(others.begin(), others.end(), other) == others.end())
        others.push_back(other);
    }
  });
  queue_pst_jobs(ctx, others, gone);
}

// The listed file is not at its path (nothing there, or a folder in its place): what the index held
// of it goes, as what a listed folder held goes when the folder is not there, and the page is told
// it is not there. It stays listed and followed: once a file is back, its job reads it. The paths
// that left their file to it are judged again even when it held nothing (its job had read nothing
// of the file yet): their rows would name a path that is not there, and the file they name would
// be read under none of them.
void file_not_there(jobs::JobContext& ctx, const std::string& pst_path) {
  ctx.clear_cancel();
  KEL_LOG_INFO(kLog, "{} is not there: its mails leave the index until it is back", pst_path);
  std::vector<std::string> own;
  ctx.with_engine([&](state::Engine& e) { own = own_rows(e, pst_path); });
  remove_own_documents(ctx, pst_path, own);
  ctx.emit_idle();
  // A file taken out of the list meanwhile is its removal's, and no longer told of.
  if (still_listed(ctx, pst_path)) emit_pst_state(ctx, pst_path, 0, Losses{}, false, Told{.missing = true});
  if (!own.empty()) {
    read_other_names(ctx, pst_path);
  } else {
    judge_other_names_again(ctx, pst_path, /*later_names=*/false);
  }
}

}  // namespace

void index_pst_file(jobs::JobContext& ctx, const std::string& pst_path) {
  // What the listed path shows decides first, by the one rule for a listed path (listed_path.h),
  // judged for what the index holds of it, a file read from its path: nothing there (or a folder,
  // where no mail can be) and what the index held of the file goes. A way that cannot be reached
  // keeps it. A file is read.
  // Only a listed PST file that is a regular file is read (the one admission rule): a pipe under
  // its name would hold the worker until a writer came, a link swapped in would lead elsewhere.
  // The look, the admission and the other file-system calls of the start run as one bounded call,
  // and the reader's opens and reads are bounded alike: a file on a share that stopped answering is
  // not read this time, and what the index holds of it stays.
  struct Start {
    // None: nothing that can be the file is at its path.
    std::optional<mc::Result<std::string, platform::AccessError>> admitted;
    FileFacts facts;
  };
  const platform::AdmissionRoots roots = app::admission_roots(ctx.app(), {}, {});
  // On a place known not to answer (morvane-common/stalled_places.h) the file is not looked at: it
  // waits for the place, and its job is queued again once the place answers.
  const bool answers = mc::place_answers(pst_path);
  if (!answers) mc::wait_for_place(pst_path, pst_path);
  auto start = !answers ? std::nullopt : mc::bounded_call(
      pst_path, ctx.stall_bound(),
      [pst_path, roots, indexing = jobs::read_indexing(ctx), bound = ctx.stall_bound()]() -> Start {
        const platform::HeldPath read_from_file{.there = true, .folder = false};
        if (platform::judge_path(read_from_file, platform::look_at_path(pst_path)).leaves) return Start{};
        auto admitted = platform::admit_path(pst_path, roots, platform::Reach::MailStore);
        if (!admitted.ok()) return Start{std::move(admitted), {}};
        FileFacts facts{pst_file_signature(pst_path), listed_before(roots, indexing, pst_path, bound)};
        return Start{std::move(admitted), std::move(facts)};
      });
  if (start && !start->admitted) {
    file_not_there(ctx, pst_path);
    return;
  }
  if (!start || !start->admitted->ok()) {
    if (start) {
      KEL_LOG_WARN(kLog, "the PST file is not read: {}", start->admitted->error().display());
    } else {
      KEL_LOG_WARN(kLog, "the PST file {} is not read: it did not answer within {} ms (or is still stuck from before)",
                   pst_path, ctx.stall_bound().limit.count());
    }
    ctx.emit_idle();
    // Read no more than a file that does not open: the page tells of it by name, after every search
    // until a job reads it whole, with the mails the index keeps of it. Not so a file taken out of
    // the list before its job ran, which the rule refuses as well: the user took it out.
    if (still_listed(ctx, pst_path)) {
      Told told;
      ctx.with_engine([&](state::Engine& e) { told.kept = mails_among(own_rows(e, pst_path)); });
      emit_pst_state(ctx, pst_path, 0, Losses{}, false, told);
    }
    // Refused, the path holds the file no longer for the paths that left it to it (listed_before
    // passes over a path its rule refuses): those recorded as naming it are judged again, and read
    // the file under their own name. Nor does it name the file of a path listed before it. After a
    // path that did not answer, nothing is judged: their look-ups would wait for it, and what it
    // names is not known.
    if (start) {
      forget_same_file_row(ctx, pst_path);
      judge_other_names_again(ctx, pst_path, /*later_names=*/false);
    }
    return;
  }
  // One reader of the PST library per job: it holds no state between files.
  PstReadLimits limits;
  limits.stall_limit = ctx.stall_bound().limit;
  limits.entered = ctx.stall_bound().entered;
  AdmittedOpener opener(libpff_opener(std::move(limits)), std::move(*start->admitted).value());
  index_opened(ctx, pst_path, opener, start->facts);
}

void index_pst_file_with(jobs::JobContext& ctx, const std::string& pst_path, PstOpener& opener) {
  const FileFacts facts{pst_file_signature(pst_path), listed_before(app::admission_roots(ctx.app(), {}, {}),
                                                                    jobs::read_indexing(ctx), pst_path, ctx.stall_bound())};
  index_opened(ctx, pst_path, opener, facts);
}

std::vector<std::string> pst_listed_again(jobs::JobContext& ctx, const std::string& removed) {
  const std::vector<std::string> listed = app::config_pst_paths(ctx.app());
  // The paths whose row says they left their file to the removed one first: read from the rows, not
  // the files, since the removed name may be gone from the disk too (a link deleted once it left
  // the list), and no look-up would find them then.
  std::vector<std::string> again = paths_naming(ctx, listed, removed);
  const mc::CallBound& bound = ctx.stall_bound();
  // The removed file first, alone: while it does not answer, no listed path is looked at for it.
  if (mc::bounded_call(removed, bound, [removed] { return same_pst_file(removed, removed); }) != true) return again;
  for (const std::string& other : listed) {
    if (other == removed) continue;
    if (mc::bounded_call(other, bound, [other, removed] { return same_pst_file(other, removed); }) == true) {
      if (std::find(again.begin(), again.end(), other) == again.end()) again.push_back(other);
      break;
    }
  }
  return again;
}

}  // namespace yelto::mail::pst
