// Engine: the one object through which the program reaches its full-text index and its state
// store. It lives inside the application's engine lock; every command and background job holds
// that lock around each call. It takes no lock of its own.
//
// Signatures follow commits. A "mtimes" row says "this key's document, as of this signature, is
// in the index", so a row may only change after the index commit that holds (or drops) its
// document succeeded: otherwise a failed commit would leave rows for documents the index never
// got, and the next run would skip those files as unchanged. The engine's row writers therefore
// take a CommittedStamp, which only a successful commit of the index's writers hands out; a
// failed commit yields none, so its rows stay as they were and the next run retries the files.
//
// Writers are exclusive: while a job holds the DocWriter of open_writer (outside the application's
// lock), delete_document, index_documents, remove_under_prefix and clear fail at once with the
// engine's lock error and change nothing.
//
// Extraction lives in the extraction library, which builds on this one: the application's
// index_files and index_paths extract their files (extract_files, scan_paths) and hand the
// documents to index_documents.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morvane/morvane.h"
#include "yelto-state/src/lib/doc_writer.h"
#include "yelto-state/src/lib/document_index.h"
#include "yelto-state/src/lib/index_folder.h"
#include "yelto-state/src/lib/state_store.h"

namespace yelto::state {

inline constexpr char kIndexFolderName[] = "index";

// Every "mtimes" row by key.
using MtimesMap = std::unordered_map<std::string, std::string>;

// The keys of `rows` whose bytes begin with the bytes of `prefix` (case-sensitive, no separator
// test), in row order.
std::vector<std::string> select_keys_with_prefix(std::span<const MtimeRow> rows, std::string_view prefix);

class Engine {
 public:
  Engine(DocumentIndex index, StateStore store) : index_(std::move(index)), store_(std::move(store)) {}

  // Start-up: opens the index folder "index" and the state file "state.halv" in `data_folder`,
  // and when the index holds no documents, forgets every stored signature so that everything is
  // indexed again (those rows name no document, so no commit needs to precede this).
  static AppResult<Engine> open(const std::string& data_folder);

  const DocumentIndex& index() const { return index_; }

  // --- The index ---
  // A job's writer (200,000,000 bytes); its commits do not reload the reader.
  AppResult<DocWriter> open_writer() const { return index_.writer(kBulkWriterBudget); }
  AppStatus reload_reader() const { return index_.reload(); }
  std::uint64_t num_docs() const { return index_.num_docs(); }
  // Deletes one document through a writer of its own, commits and reloads; the caller removes its
  // "mtimes" row with the stamp.
  AppResult<CommittedStamp> delete_document(std::string_view key) const { return index_.delete_document(key); }
  // Upserts the documents in one batch (writer of its own, commit, reload) and answers their
  // number. Stores no signature.
  template <class Docs>
  AppResult<std::uint64_t> index_documents(const Docs& docs) const {
    KEL_TRY(index_.index_documents(docs));
    return static_cast<std::uint64_t>(std::size(docs));
  }
  AppResult<SearchPage> search(const SearchRequest& request) const { return index_.search(request); }
  AppResult<std::optional<Preview>> preview(std::string_view id, std::string_view query) const {
    return index_.preview(id, query);
  }
  AppResult<IndexCounts> index_counts() const { return index_.counts(); }

  // --- Both ---
  // Deletes the documents of every key that begins with the bytes of `prefix` (plain byte prefix:
  // folder callers pass folder_key_prefix(folder)) as delete_documents_and_rows does: the keys of
  // the rows under it (only those rows are read) and those of the documents under it that have no
  // row. With no such key nothing is opened.
  AppStatus remove_under_prefix(std::string_view prefix);
  // Deletes the documents of `keys` through a writer of its own and commits; right after the
  // commit their rows go, then the reader reloads. A failed commit changes nothing; a failed row
  // removal or reload is answered after the other step ran (a document is never gone while its row
  // stays because the reload failed).
  AppStatus delete_documents_and_rows(std::span<const std::string> keys);
  // Forgets every "mtimes" row, then deletes every document (commit and reload), then compacts the
  // state file when most of it is now free (a failure to compact is logged, not returned). A busy
  // writer or a failure to forget the rows changes nothing; a failed commit leaves the documents without rows,
  // so the next pass extracts every file again: never an empty index under rows that call its
  // files indexed.
  AppStatus clear();

  // --- The state store ---

  // Every "mtimes" row, ascending by key in byte order.
  AppResult<std::vector<MtimeRow>> all_mtimes() const { return store_.all_mtimes(); }
  // The rows whose key begins with the bytes of `prefix` (a bounded range read), by key.
  AppResult<std::vector<MtimeRow>> mtimes_with_prefix(std::string_view prefix) const {
    return store_.mtimes_with_prefix(prefix);
  }
  // The stored "mtimes" value of a key, or none.
  AppResult<std::optional<std::string>> get_mtime(std::string_view key) const { return store_.get_mtime(key); }
  // The files under `prefix` (plain byte prefix; empty for all) indexed by their name alone because
  // their text could not be read, or whose text was read in part, with the note of why
  // (read_text_note), by key (StateStore::unread_with_prefix).
  AppResult<std::vector<MtimeRow>> unread_with_prefix(std::string_view prefix) const {
    return store_.unread_with_prefix(prefix);
  }
  // The note of why each key's file could not be read, wholly or in part, or none
  // (StateStore::unread_of): point look-ups.
  AppResult<std::vector<std::optional<std::string>>> unread_of(std::span<const std::string> keys) const {
    return store_.unread_of(keys);
  }
  // Stores rows (one transaction) after the commit that holds their documents.
  AppStatus put_mtimes(const CommittedStamp& committed, std::span<const MtimeRow> rows);
  // Removes rows (one transaction) after the commit that deleted their documents.
  AppStatus remove_mtimes(const CommittedStamp& committed, std::span<const std::string> keys);
  // Removes rows that need no commit first: rows that name no document (a PST file's own row), or
  // whose going only makes the next pass extract their files again. Never a row whose file may be
  // gone while its document stays: no folder pass would find that document again.
  AppStatus forget_mtimes(std::span<const std::string> keys);
  // Stores rows that name no document (a PST file's own row), which no commit has to precede.
  AppStatus note_mtimes(std::span<const MtimeRow> rows);

  // The stored settings, or the defaults when none are stored.
  AppResult<Config> load_config() const { return store_.load_config_or_default(); }
  AppStatus save_config(const Config& config) { return store_.save_config(config); }

  // Keys with a plain byte prefix, counted over the rows under it. Folder callers pass
  // folder_key_prefix(folder) (document_keys.h).
  AppResult<std::uint64_t> count_keys_with_prefix(std::string_view prefix) const;
  AppResult<MtimesMap> mtimes_map() const;

  // What the user is told about a damaged state file found at open (StateStore::recovery_notice).
  const std::optional<std::string>& store_recovery_notice() const { return store_.recovery_notice(); }

 private:
  AppStatus forget_all_signatures();

  DocumentIndex index_;
  StateStore store_;
};

}  // namespace yelto::state
