#include "yelto-app/src/main/shell/state_engine.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "yelto-app/src/main/platform/paths.h"

namespace yelto::app {

namespace mc = morvane::common;

namespace {

// What the two handles share: the index alone while the store is not open yet, then the engine
// over both; and the proof of the last commit made through the index handle.
struct EngineSlot {
  std::optional<state::DocumentIndex> index_only;
  std::optional<state::Engine> engine;
  std::optional<state::CommittedStamp> last_commit;
  bool index_closed = false;

  const state::DocumentIndex* index() const {
    if (index_closed) return nullptr;
    if (engine) return &engine->index();
    return index_only ? &*index_only : nullptr;
  }
};

AppError closed_index() { return AppError::other("the index is closed"); }
AppError closed_store() { return AppError::other("the state store is closed"); }

state::SearchRequest to_request(const SearchQuery& q) {
  state::SearchRequest r;
  r.text = q.text;
  r.types = q.types;
  r.scope = q.scope;
  r.search_in = q.search_in;
  r.filters = state::SearchFilters{q.filters.name,         q.filters.from,     q.filters.to,
                                   q.filters.folder,       q.filters.ext,      q.filters.date_from_ms,
                                   q.filters.size_min,     q.filters.size_max, q.filters.has_att};
  r.sort_field = q.sort_field;
  r.sort_dir = q.sort_dir;
  // The engine cuts the page to its maximum before sizing anything from it.
  r.limit = static_cast<std::size_t>(std::min<std::uint64_t>(q.limit, state::kMaxSearchPageSize));
  r.offset = static_cast<std::size_t>(std::min<std::uint64_t>(q.offset, SIZE_MAX));
  return r;
}

// The page without notes of unread files: the store holds those (Engine::note_unread).
SearchPage to_page(state::SearchPage&& p) {
  SearchPage page;
  page.total = p.total;
  page.hits.reserve(p.hits.size());
  for (state::SearchHit& h : p.hits) {
    page.hits.push_back(SearchHit{std::move(h.id), std::move(h.title), h.score, std::move(h.ext),
                                  std::move(h.source), h.modified_ms, h.size, std::move(h.uri),
                                  std::move(h.snippet), std::move(h.from), std::move(h.to),
                                  std::move(h.folder), std::nullopt});
  }
  return page;
}

class StateSnapshot final : public IndexSnapshot {
 public:
  explicit StateSnapshot(state::IndexSnapshot snapshot) : snapshot_(std::move(snapshot)) {}

  mc::Result<SearchPage, AppError> search(const SearchQuery& query) const override {
    state::SearchPage page = KEL_TRY(snapshot_.search(to_request(query)));
    return to_page(std::move(page));
  }

  mc::Result<std::optional<Preview>, AppError> preview(std::string_view id, std::string_view query) const override {
    std::optional<state::Preview> found = KEL_TRY(snapshot_.preview(id, query));
    if (!found) return std::optional<Preview>();
    return std::optional<Preview>(
        Preview{std::move(found->title), std::move(found->uri), std::move(found->html), found->match_count, found->cut_at});
  }

  mc::Result<IndexCounts, AppError> index_counts() const override {
    const state::IndexCounts c = KEL_TRY(snapshot_.counts());
    return IndexCounts{c.files, c.mail, c.attachments};
  }

 private:
  state::IndexSnapshot snapshot_;
};

// The extraction machinery of index_paths, shared by the handle and the readers it hands out: a
// reader still reading when the index closes keeps it until it is done. The pool's threads end
// before the extractor's helpers go.
struct Extraction {
  explicit Extraction(const extract::ExtractOptions& options) : extractor(options) {}
  extract::Extractor extractor;
  extract::ThreadPool pool;
};

// What a StatePathsReader read: the documents extracted and the number of files the scans found.
class StatePathsRead final : public PathsRead {
 public:
  StatePathsRead(std::vector<PathToIndex> paths, std::vector<extract::IndexDocument> documents, std::uint64_t scanned)
      : PathsRead(std::move(paths)), documents(std::move(documents)), scanned(scanned) {}
  std::vector<extract::IndexDocument> documents;
  std::uint64_t scanned;
};

class StatePathsReader final : public PathsReader {
 public:
  explicit StatePathsReader(std::shared_ptr<Extraction> extraction) : extraction_(std::move(extraction)) {}

  std::unique_ptr<PathsRead> read(const std::vector<PathToIndex>& paths) override {
    // Reached from "/" without a link, scanned and later read so: a folder swapped for a link since
    // the path was admitted leads nowhere. The keys keep the name the caller gave.
    std::vector<extract::SourceFile> files;
    for (const PathToIndex& p : paths) {
      std::vector<extract::SourceFile> found = extract::scan_below("/", p.at, {}, {});
      const std::string at = extract::utf8_lossy(p.at), named = extract::utf8_lossy(p.named);
      for (extract::SourceFile& f : found) {
        if (at != named && f.id.starts_with(at)) f.id = named + f.id.substr(at.size());
        files.push_back(std::move(f));
      }
    }
    std::vector<extract::IndexDocument> docs = extraction_->extractor.extract_files(files, extraction_->pool);
    // A file whose text could not be read is kept by its name only where its signature row says
    // why beside its hit; these paths get no rows, so it is dropped as any file that fails.
    std::erase_if(docs, [](const extract::IndexDocument& doc) { return doc.unread.has_value(); });
    return std::make_unique<StatePathsRead>(paths, std::move(docs), files.size());
  }

 private:
  std::shared_ptr<Extraction> extraction_;
};

class StateIndexHandle final : public DocumentIndexHandle {
 public:
  StateIndexHandle(std::shared_ptr<EngineSlot> slot, extract::ExtractOptions extraction)
      : slot_(std::move(slot)), extraction_options_(std::move(extraction)) {}

  std::uint64_t num_docs() override {
    const state::DocumentIndex* index = slot_->index();
    return index ? index->num_docs() : 0;
  }

  mc::Result<IndexSnapshotPtr, AppError> snapshot() override {
    const state::DocumentIndex* index = slot_->index();
    if (!index) return mc::err(closed_index());
    return IndexSnapshotPtr(std::make_shared<StateSnapshot>(index->snapshot()));
  }

  mc::Status<AppError> delete_documents(const std::vector<std::string>& keys) override {
    const state::DocumentIndex* index = slot_->index();
    if (!index) return mc::err(closed_index());
    slot_->last_commit.reset();
    state::DocWriter w = KEL_TRY(index->writer(state::kSmallWriterBudget));
    for (const std::string& key : keys) w.delete_key(key);
    state::CommittedStamp committed = KEL_TRY(w.commit());
    let_merges_finish(w);
    KEL_TRY_STATUS(index->reload());
    slot_->last_commit = committed;
    return mc::ok_unit;
  }

  // Made on first use (most sessions never index paths by hand), under the engine lock.
  std::shared_ptr<PathsReader> paths_reader() override {
    if (!slot_->index()) return std::make_shared<PathsReader>();
    if (!extraction_) extraction_ = std::make_shared<Extraction>(extraction_options_);
    return std::make_shared<StatePathsReader>(extraction_);
  }

  mc::Result<PathsIndexed, AppError> write_paths(const PathsRead& read) override {
    const state::DocumentIndex* index = slot_->index();
    if (!index) return mc::err(closed_index());
    const auto* mine = dynamic_cast<const StatePathsRead*>(&read);
    if (mine == nullptr) return mc::err(AppError::other("the paths were read for another index"));
    state::DocWriter w = KEL_TRY(index->writer(state::kBulkWriterBudget));
    for (const extract::IndexDocument& doc : mine->documents) KEL_TRY_STATUS(w.upsert(state::DocumentFields::of(doc)));
    KEL_TRY(w.commit());
    let_merges_finish(w);
    KEL_TRY_STATUS(index->reload());
    const std::uint64_t indexed = mine->documents.size();
    return PathsIndexed{indexed, mine->scanned - indexed};
  }

  void close() override {
    slot_->index_closed = true;
    // Without an engine over it (the store never opened) the index is released here.
    slot_->index_only.reset();
    extraction_.reset();
  }

  state::Engine* jobs_engine() override {
    if (slot_->index_closed || !slot_->engine) return nullptr;
    return &*slot_->engine;
  }

 private:
  // A commit starts the merges its new segment completes (the engine merges a level once it holds
  // eight segments), and a writer dropped at once throws them away: every call would leave one
  // more small segment behind. So the writer of a command's write stays until they are done. The
  // command holds the engine mutex meanwhile, on purpose: a background job that got the mutex now
  // would find the writer lock taken and drop its change, while with the mutex it waits its turn.
  static void let_merges_finish(const state::DocWriter& w) { w.wait_merging_threads(); }

  std::shared_ptr<EngineSlot> slot_;
  extract::ExtractOptions extraction_options_;
  std::shared_ptr<Extraction> extraction_;
};

class StateStoreHandleImpl final : public StateStoreHandle {
 public:
  explicit StateStoreHandleImpl(std::shared_ptr<EngineSlot> slot) : slot_(std::move(slot)) {}

  mc::Result<std::vector<std::pair<std::string, std::string>>, AppError> all_mtimes() override {
    if (!slot_->engine) return mc::err(closed_store());
    return slot_->engine->all_mtimes();
  }

  mc::Result<std::vector<std::pair<std::string, std::string>>, AppError> mtimes_with_prefix(
      std::string_view prefix) override {
    if (!slot_->engine) return mc::err(closed_store());
    return slot_->engine->mtimes_with_prefix(prefix);
  }

  mc::Result<std::vector<std::pair<std::string, std::string>>, AppError> unread_with_prefix(
      std::string_view prefix) override {
    if (!slot_->engine) return mc::err(closed_store());
    return slot_->engine->unread_with_prefix(prefix);
  }

  mc::Result<std::vector<std::optional<std::string>>, AppError> unread_of(const std::vector<std::string>& keys) override {
    if (!slot_->engine) return mc::err(closed_store());
    return slot_->engine->unread_of(keys);
  }

  mc::Result<std::uint64_t, AppError> count_mtimes_with_prefix(std::string_view prefix) override {
    if (!slot_->engine) return mc::err(closed_store());
    return slot_->engine->count_keys_with_prefix(prefix);
  }

  mc::Result<std::optional<std::string>, AppError> get_mtime(std::string_view key) override {
    if (!slot_->engine) return mc::err(closed_store());
    return slot_->engine->get_mtime(key);
  }

  mc::Status<AppError> remove_mtimes(const std::vector<std::string>& keys) override {
    if (!slot_->engine) return mc::err(closed_store());
    if (keys.empty()) return mc::ok_unit;
    // A row may only go after the commit that deleted its document.
    if (!slot_->last_commit) return mc::err(AppError::other("signatures are removed only after an index commit"));
    const state::CommittedStamp committed = *slot_->last_commit;
    slot_->last_commit.reset();
    return slot_->engine->remove_mtimes(committed, keys);
  }

  mc::Result<std::optional<Config>, AppError> load_config() override {
    if (!slot_->engine) return mc::err(closed_store());
    Config config = KEL_TRY(slot_->engine->load_config());
    return std::optional<Config>(std::move(config));
  }

  mc::Status<AppError> save_config(const Config& config) override {
    if (!slot_->engine) return mc::err(closed_store());
    return slot_->engine->save_config(config);
  }

  void close() override {
    slot_->last_commit.reset();
    slot_->engine.reset();
  }

  std::optional<std::string> recovery_notice() override {
    if (!slot_->engine) return std::nullopt;
    return slot_->engine->store_recovery_notice();
  }

 private:
  std::shared_ptr<EngineSlot> slot_;
};

class StateEngineBackend final : public EngineBackend {
 public:
  explicit StateEngineBackend(extract::ExtractOptions extraction) : extraction_(std::move(extraction)) {}

  mc::Result<std::unique_ptr<DocumentIndexHandle>, IndexOpenFailure> open_index_folder(const std::string& path) override {
    // The folder is made here first so that a failure to make it reads as the I/O error it is.
    if (auto made = platform::create_dir_all_naming_folder(path); !made.ok())
      return mc::err(IndexOpenFailure{AppError::io(made.error())});
    state::DocumentIndex index = KEL_TRY(state::try_open_index_folder(path));
    slot_ = std::make_shared<EngineSlot>();
    slot_->index_only.emplace(std::move(index));
    return std::unique_ptr<DocumentIndexHandle>(std::make_unique<StateIndexHandle>(slot_, extraction_));
  }

  mc::Result<std::unique_ptr<StateStoreHandle>, AppError> open_state_store(const std::string& path) override {
    if (!slot_ || !slot_->index_only) return mc::err(AppError::other("the index must be opened before the state store"));
    state::StateStore store = KEL_TRY(state::open_state_store(path));
    if (slot_->index_only->num_docs() == 0) {
      // An empty index holds no document any row could name: every file counts as changed.
      std::vector<state::MtimeRow> rows = KEL_TRY(store.all_mtimes());
      std::vector<std::string> keys;
      keys.reserve(rows.size());
      for (auto& row : rows) keys.push_back(std::move(row.first));
      KEL_TRY_STATUS(store.remove_mtimes(keys));
    }
    slot_->engine.emplace(std::move(*slot_->index_only), std::move(store));
    slot_->index_only.reset();
    auto handle = std::unique_ptr<StateStoreHandle>(std::make_unique<StateStoreHandleImpl>(slot_));
    slot_.reset();
    return handle;
  }

 private:
  extract::ExtractOptions extraction_;
  std::shared_ptr<EngineSlot> slot_;  // between the two opens
};

}  // namespace

std::unique_ptr<EngineBackend> state_engine_backend(extract::ExtractOptions extraction) {
  return std::make_unique<StateEngineBackend>(std::move(extraction));
}

}  // namespace yelto::app
