// The application engine as the shell sees it: the full-text index and the state store, opened at
// start, read for the settings, closed at quit. The application engine implements these
// interfaces; until it exists, the in-memory stand-in below serves (stub_engine_backend()).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane-common/result.h"
#include "yelto-app/src/main/records.h"
#include "yelto-state/state.h"

namespace yelto::app {

using AppError = state::AppError;
using Config = state::Config;
// A failure to open the index folder, and whether the index in it is damaged.
using IndexOpenFailure = state::IndexOpenFailure;

// One query over the current reader: each word of `text` must begin a word of the title or the
// body (as `search_in` allows), restricted by `types`, `scope` and `filters`, ordered by the sort
// field and direction; `total` counts every match, `hits` are at most `limit` from `offset` on.
struct SearchQuery {
  std::string text;
  std::vector<std::string> types;
  std::string scope;
  std::string search_in;
  Filters filters;
  std::string sort_field;
  std::string sort_dir;
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
};

// A path to index once: as the caller named it (the documents' keys begin with it), and where it
// leads, reached from the file system's root without a link in any part (an admitted path).
struct PathToIndex {
  PathToIndex(std::string path) : named(path), at(std::move(path)) {}  // a path that holds no link
  PathToIndex(std::string named_, std::string at_) : named(std::move(named_)), at(std::move(at_)) {}
  std::string named;
  std::string at;
};

// What indexing a list of paths once produced: documents indexed, and scanned files that gave none.
struct PathsIndexed {
  std::uint64_t indexed = 0;
  std::uint64_t skipped = 0;
};

// Paths to index once, read: each scanned where it leads and its files' text extracted, ready to be
// written by the index whose reader read them (DocumentIndexHandle::write_paths). This form holds
// the paths alone; an index's own reader hands back a form that also holds what it read.
class PathsRead {
 public:
  explicit PathsRead(std::vector<PathToIndex> paths) : paths_(std::move(paths)) {}
  virtual ~PathsRead() = default;
  const std::vector<PathToIndex>& paths() const { return paths_; }

 private:
  std::vector<PathToIndex> paths_;
};

// Reads paths to index once, used after the engine lock is let go: the scans and the extraction
// wait on the disk, and a share that stopped answering holds them for as long as it hangs, which
// neither the window's next command nor the quit may wait for. A reader owns what it reads with,
// so the index may be closed meanwhile (the write then fails as a closed index's does). This form
// reads nothing.
class PathsReader {
 public:
  virtual ~PathsReader() = default;
  virtual std::unique_ptr<PathsRead> read(const std::vector<PathToIndex>& paths) {
    return std::make_unique<PathsRead>(paths);
  }
};

// The index as the reader saw it at one moment: taken under the engine lock, then asked without
// it, from any thread and any number of threads at once. It keeps what it reads for as long as it
// lives, so a close, a rebuild or a commit meanwhile changes nothing it answers. Its hits say
// nothing of files whose text could not be read: that lives in the store, which the page's builder
// asks under the lock again once the page is known (Engine::note_unread).
class IndexSnapshot {
 public:
  virtual ~IndexSnapshot() = default;
  // Index failures come back as AppError::Other with the engine's message.
  virtual morvane::common::Result<SearchPage, AppError> search(const SearchQuery& query) const = 0;
  // The marked-up body of the document whose key is `id`; nothing when no document has it.
  virtual morvane::common::Result<std::optional<Preview>, AppError> preview(std::string_view id,
                                                                           std::string_view query) const = 0;
  // Documents by source ("file", "mail", "attachment"). A count that fails fails the three, with
  // the engine's message as a search's: three zeros tell the page that the index is empty.
  virtual morvane::common::Result<IndexCounts, AppError> index_counts() const = 0;
};

using IndexSnapshotPtr = std::shared_ptr<const IndexSnapshot>;

class DocumentIndexHandle {
 public:
  virtual ~DocumentIndexHandle() = default;
  // Documents visible to the current reader.
  virtual std::uint64_t num_docs() = 0;
  // The current reader's view, for searches, previews and counts; fails once the index is closed.
  virtual morvane::common::Result<IndexSnapshotPtr, AppError> snapshot() = 0;
  // Through a writer of its own: deletes the document of each key, commits and reloads the reader.
  // Fails (changing nothing) while another writer holds the index. The writers of this and of
  // index_paths end only once the merges their commit started are done.
  virtual morvane::common::Status<AppError> delete_documents(const std::vector<std::string>& keys) = 0;
  // Indexing paths once, in two steps. The reader, taken under the engine lock and used after it
  // is let go, scans each path with no type filter and no exclusions and extracts in parallel
  // (failures are dropped); each path is scanned and read where it leads, with no link followed in
  // any part of it (one swapped in since it was admitted leads nowhere), and its documents are
  // keyed under its name. write_paths, under the lock again, indexes what the reader read in one
  // batch through a writer of its own (a key replaces its earlier document), commits and reloads
  // the reader. Stores no signatures. Fails for what another index's reader read.
  virtual std::shared_ptr<PathsReader> paths_reader() = 0;
  virtual morvane::common::Result<PathsIndexed, AppError> write_paths(const PathsRead& read) = 0;
  // Ends any writer and releases the index (at quit).
  virtual void close() = 0;
  // The application engine this index belongs to, which the background jobs work on directly
  // (their writer, the signature rows); none for stand-ins and after close().
  virtual state::Engine* jobs_engine() { return nullptr; }
};

class StateStoreHandle {
 public:
  virtual ~StateStoreHandle() = default;
  // Every row of "mtimes" in key order.
  virtual morvane::common::Result<std::vector<std::pair<std::string, std::string>>, AppError> all_mtimes() = 0;
  // The rows whose key begins with the bytes of `prefix`, in key order. The database's store reads
  // only those (a bounded range read); this form, for stand-ins, filters every row.
  virtual morvane::common::Result<std::vector<std::pair<std::string, std::string>>, AppError> mtimes_with_prefix(
      std::string_view prefix);
  // How many keys begin with the bytes of `prefix`.
  virtual morvane::common::Result<std::uint64_t, AppError> count_mtimes_with_prefix(std::string_view prefix);
  // The value stored under `key`, or none; the database's store looks the one key up.
  virtual morvane::common::Result<std::optional<std::string>, AppError> get_mtime(std::string_view key);
  // The files indexed by their name alone because their text could not be read ("unread": key and
  // why) whose key begins with the bytes of `prefix`, in key order. Stand-ins keep none.
  virtual morvane::common::Result<std::vector<std::pair<std::string, std::string>>, AppError> unread_with_prefix(
      std::string_view prefix);
  // Of those, why each key's file could not be read, or none (element i answers keys[i]). The
  // database's store looks each key up; stand-ins keep none.
  virtual morvane::common::Result<std::vector<std::optional<std::string>>, AppError> unread_of(
      const std::vector<std::string>& keys);
  // Removes the keys from "mtimes" in one transaction.
  virtual morvane::common::Status<AppError> remove_mtimes(const std::vector<std::string>& keys) = 0;
  // The stored settings; nothing when none are stored.
  virtual morvane::common::Result<std::optional<Config>, AppError> load_config() = 0;
  virtual morvane::common::Status<AppError> save_config(const Config& config) = 0;
  // Closes the database cleanly (at quit).
  virtual void close() = 0;
  // The one message for the user when the file was found damaged at open and started afresh.
  virtual std::optional<std::string> recovery_notice() { return std::nullopt; }
};

// What start-up opens.
class EngineBackend {
 public:
  virtual ~EngineBackend() = default;
  // Creates the folder, checks its schema version, opens or creates the index and its reader. A
  // failure says whether the index in the folder is damaged (state::IndexOpenFailure).
  virtual morvane::common::Result<std::unique_ptr<DocumentIndexHandle>, IndexOpenFailure> open_index_folder(
      const std::string& path) = 0;
  // Opens or creates the database and makes sure the settings row exists.
  virtual morvane::common::Result<std::unique_ptr<StateStoreHandle>, AppError> open_state_store(
      const std::string& path) = 0;
};

// An index that holds no document and cannot be written (its paths reader reads nothing and
// write_paths fails; deleting documents that do not exist succeeds). The stand-in backend uses it; test doubles start from it.
class EmptyDocumentIndex : public DocumentIndexHandle {
 public:
  std::uint64_t num_docs() override { return 0; }
  morvane::common::Result<IndexSnapshotPtr, AppError> snapshot() override;
  morvane::common::Status<AppError> delete_documents(const std::vector<std::string>& keys) override;
  std::shared_ptr<PathsReader> paths_reader() override { return std::make_shared<PathsReader>(); }
  morvane::common::Result<PathsIndexed, AppError> write_paths(const PathsRead& read) override;
  void close() override {}
};

// {index, store}: owned by AppState behind its mutex.
class Engine {
 public:
  Engine() = default;
  Engine(std::unique_ptr<DocumentIndexHandle> index, std::unique_ptr<StateStoreHandle> store)
      : index_(std::move(index)), store_(std::move(store)) {}

  // After close() (or before an open) these answer every call as closed: a command still running on
  // a thread of its own when the window quits gets an error, not a handle that is gone.
  DocumentIndexHandle& index();
  StateStoreHandle& store();
  bool is_open() const { return index_ != nullptr && store_ != nullptr; }

  // The stored settings, or the defaults when none are stored.
  morvane::common::Result<Config, AppError> load_config();
  // Stores the settings, with where each listed folder and PST file led when it was listed
  // (Indexing::listed_leads: kept from the stored settings, looked up for an entry listed now);
  // once stored, they are handed to the observer (settings_stored).
  morvane::common::Status<AppError> save_config(const Config& config);
  // Called with every record save_config stored, under whatever lock guards this engine.
  void settings_stored(std::function<void(const Config&)> observer) { stored_ = std::move(observer); }

  // Documents visible to the current reader.
  std::uint64_t num_docs() { return index().num_docs(); }
  // What searches, previews and counts read, to be asked after the engine lock is let go.
  morvane::common::Result<IndexSnapshotPtr, AppError> snapshot() { return index().snapshot(); }
  // Sets on each hit of a page searched on a snapshot why its file's text could not be read, or why
  // the rest of it could not be read when it was read in part (`unread`, `partial`), as the store
  // holds it now (a row gone since the snapshot tells nothing), and clears both elsewhere:
  // one look-up per hit, not a read of every such row. Fails as the index does once the engine is
  // closed; a look-up that fails otherwise is logged and leaves the page without notes.
  morvane::common::Status<AppError> note_unread(SearchPage& page);
  // index_paths in its two steps (DocumentIndexHandle): the reader, to read with once the engine
  // lock is let go, and the write of what it read, under the lock again.
  std::shared_ptr<PathsReader> paths_reader() { return index().paths_reader(); }
  morvane::common::Result<PathsIndexed, AppError> write_paths(const PathsRead& read) { return index().write_paths(read); }
  // Both steps at once, under whatever lock the caller holds throughout.
  morvane::common::Result<PathsIndexed, AppError> index_paths(const std::vector<PathToIndex>& paths) {
    return write_paths(*paths_reader()->read(paths));
  }
  // Counts the "mtimes" keys that begin with the bytes of `prefix` (no separator test: folder
  // callers pass state::folder_key_prefix(folder)); only the rows under it are read.
  morvane::common::Result<std::uint64_t, AppError> count_keys_with_prefix(std::string_view prefix);
  // The same count for each prefix (element i counts prefixes[i]), one range read each.
  morvane::common::Result<std::vector<std::uint64_t>, AppError> count_keys_with_prefixes(
      const std::vector<std::string>& prefixes);
  // Selects the "mtimes" keys that begin with the bytes of `prefix`; with none it succeeds without
  // touching the index. Otherwise deletes their documents (the index's own writer, commit, reload)
  // and only then removes their rows in one transaction, so a failed commit leaves every row in
  // place. Stops at the first failing step (steps done stay done).
  morvane::common::Status<AppError> remove_under_prefix(std::string_view prefix);
  // The count bounded by a folder (state::is_key_under_folder): the key equal to the folder's text
  // (a file added as a folder is indexed under its own path) and the keys below it after a
  // separator, never those of a sibling sharing its text; an empty folder names nothing.
  morvane::common::Result<std::vector<std::uint64_t>, AppError> count_keys_under_folders(
      const std::vector<std::string>& folders);
  // Of those, the files indexed by their name alone because their text could not be read, and the
  // files whose text was read in part.
  struct TextNotesCount {
    std::uint64_t unread = 0;
    std::uint64_t partial = 0;
    bool operator==(const TextNotesCount&) const = default;
  };
  morvane::common::Result<std::vector<TextNotesCount>, AppError> count_unread_under_folders(
      const std::vector<std::string>& folders);

  // Closes the index (ending its writer) and then the store; later calls do nothing.
  void close();

  // The application engine behind the handles, for the background jobs; null while none is open.
  state::Engine* jobs_engine() { return index_ ? index_->jobs_engine() : nullptr; }

 private:
  std::unique_ptr<DocumentIndexHandle> index_;
  std::unique_ptr<StateStoreHandle> store_;
  std::function<void(const Config&)> stored_;
};

// The stand-in until the application engine lands: an empty index and a store kept in memory
// (settings and signatures live only as long as the process). It creates the index folder and
// the database file's folder, so the data folder looks as it will.
std::unique_ptr<EngineBackend> stub_engine_backend();

}  // namespace yelto::app
