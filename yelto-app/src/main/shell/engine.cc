#include "yelto-app/src/main/shell/engine.h"

#include <algorithm>
#include <map>

#include "morvane-common/log.h"
#include "yelto-app/src/main/platform/file_access.h"
#include "yelto-app/src/main/platform/paths.h"

namespace yelto::app {

namespace mc = morvane::common;

namespace {

AppError closed_index_error() { return AppError::other("the index is closed"); }
AppError closed_store_error() { return AppError::other("the state store is closed"); }

}  // namespace

// Defaults are given only when the store holds no settings; a failed read is passed on as an
// error, so it cannot pass for a first start.
mc::Result<Config, AppError> Engine::load_config() {
  auto stored = KEL_TRY(store().load_config());
  if (stored) return std::move(*stored);
  return state::default_config();
}

namespace {

bool lists(const Config& config, const std::string& root) {
  const auto& ix = config.indexing;
  return std::find(ix.paths.begin(), ix.paths.end(), root) != ix.paths.end() ||
         std::find(ix.pst_paths.begin(), ix.pst_paths.end(), root) != ix.pst_paths.end();
}

// Where each listed entry led when it was listed: kept from the stored settings for an entry they
// list already, looked up now for one they do not (it is being listed), dropped with its entry.
// What the caller's copy says is taken only for an entry listed already that has none (settings
// stored before leads were kept, an entry that could not be reached when it was listed): that is
// how one is recorded later (record_unrecorded_leads), and any lead admits less than none does. A
// lead the stored settings hold is never replaced: the page's copy of the settings could be old.
void record_listed_leads(Config& next, const std::optional<Config>& stored) {
  // Built afresh rather than edited in place, so the lead of an entry no longer in either list
  // disappears by not being copied.
  std::map<std::string, std::string> leads;
  auto record = [&](const std::string& root) {
    // A root may stand in both lists or twice in one; the first lead recorded for it holds.
    if (leads.count(root) != 0) return;
    if (stored && lists(*stored, root)) {
      auto kept = stored->indexing.listed_leads.find(root);
      if (kept != stored->indexing.listed_leads.end()) {
        leads.emplace(root, kept->second);
      } else if (auto given = next.indexing.listed_leads.find(root); given != next.indexing.listed_leads.end()) {
        leads.emplace(root, given->second);
      }
      // A listed entry without any lead stays without one here: looking it up now could record a
      // place it did not lead to when it was listed.
      return;
    }
    // A root that cannot be resolved gets no lead but is still saved; as a listed entry it can
    // take one from the caller's copy at a later save.
    if (auto lead = platform::where_root_leads(root)) leads.emplace(root, std::move(*lead));
  };
  for (const std::string& root : next.indexing.paths) record(root);
  for (const std::string& root : next.indexing.pst_paths) record(root);
  next.indexing.listed_leads = std::move(leads);
}

}  // namespace

mc::Status<AppError> Engine::save_config(const Config& config) {
  // Settings that cannot be read are as none: each entry counts as listed now.
  auto loaded = store().load_config();
  const std::optional<Config> stored = loaded.ok() ? std::move(loaded).value() : std::nullopt;
  Config next = config;
  record_listed_leads(next, stored);
  // The leads have to be in `next` before this write, because the next save treats what is stored
  // here as the authority.
  KEL_TRY_STATUS(store().save_config(next));
  // Called only after the write succeeded, and with the completed copy, so the listener never sees
  // settings that were not stored or that lack their leads.
  if (stored_) stored_(next);
  return mc::ok_unit;
}

// Filters and sorts the full listing, so the cost follows the size of the store and not the number
// of matches. The prefix is compared byte by byte with no regard for separators: "/a/b" also
// matches "/a/bc". An empty prefix matches every key.
mc::Result<std::vector<std::pair<std::string, std::string>>, AppError> StateStoreHandle::mtimes_with_prefix(
    std::string_view prefix) {
  auto rows = KEL_TRY(all_mtimes());
  std::erase_if(rows, [&](const auto& row) { return !std::string_view(row.first).starts_with(prefix); });
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return rows;
}

// An absent key is a success holding nothing; an error means that the listing itself failed. The
// value can be moved out because `rows` belongs to this call.
mc::Result<std::optional<std::string>, AppError> StateStoreHandle::get_mtime(std::string_view key) {
  auto rows = KEL_TRY(all_mtimes());
  for (auto& [k, v] : rows) {
    if (k == key) return std::optional<std::string>(std::move(v));
  }
  return std::optional<std::string>();
}

mc::Result<std::uint64_t, AppError> StateStoreHandle::count_mtimes_with_prefix(std::string_view prefix) {
  auto rows = KEL_TRY(mtimes_with_prefix(prefix));
  return static_cast<std::uint64_t>(rows.size());
}

mc::Result<std::vector<std::pair<std::string, std::string>>, AppError> StateStoreHandle::unread_with_prefix(
    std::string_view) {
  return std::vector<std::pair<std::string, std::string>>();
}

// One empty answer for each key, not an empty list: note_unread pairs answers with hits by
// position and rejects a list of another length.
mc::Result<std::vector<std::optional<std::string>>, AppError> StateStoreHandle::unread_of(
    const std::vector<std::string>& keys) {
  return std::vector<std::optional<std::string>>(keys.size());
}

mc::Status<AppError> Engine::note_unread(SearchPage& page) {
  // Checked first because a failing store is only logged below; without this, a closed engine
  // would return the page as a success.
  if (!is_open()) return mc::err(closed_index_error());
  std::vector<std::string> keys;
  keys.reserve(page.hits.size());
  for (const SearchHit& hit : page.hits) keys.push_back(hit.id);
  auto found = store().unread_of(keys);
  // The lengths must agree before the loop below indexes `found` by hit. On failure the search
  // still succeeds, and both notes are cleared so that no hit shows an outdated one.
  if (!found.ok() || found->size() != keys.size()) {
    KEL_LOG_WARN("yelto_app::shell::engine", "the files whose text could not be read are not told: {}",
                 found.ok() ? std::string("the store answered another number of keys") : found.error().display());
    for (SearchHit& hit : page.hits) {
      hit.unread.reset();
      hit.partial.reset();
    }
    return mc::ok_unit;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SearchHit& hit = page.hits[i];
    hit.unread.reset();
    hit.partial.reset();
    if (!(*found)[i]) continue;
    // A note fills exactly one of the two fields: `partial` when the text was read in part,
    // otherwise `unread`. The text is copied into the hit, which outlives `found`.
    const state::TextNote note = state::read_text_note(*(*found)[i]);
    (note.partial ? hit.partial : hit.unread) = std::string(note.why);
  }
  return mc::ok_unit;
}

mc::Result<std::uint64_t, AppError> Engine::count_keys_with_prefix(std::string_view prefix) {
  return store().count_mtimes_with_prefix(prefix);
}

// Answers stand in the order of the prefixes, and the first failure ends the call with no partial
// counts. Overlapping prefixes each count the keys they share.
mc::Result<std::vector<std::uint64_t>, AppError> Engine::count_keys_with_prefixes(
    const std::vector<std::string>& prefixes) {
  std::vector<std::uint64_t> counts(prefixes.size(), 0);
  for (std::size_t i = 0; i < prefixes.size(); ++i) counts[i] = KEL_TRY(store().count_mtimes_with_prefix(prefixes[i]));
  return counts;
}

mc::Result<std::vector<std::uint64_t>, AppError> Engine::count_keys_under_folders(
    const std::vector<std::string>& folders) {
  std::vector<std::uint64_t> counts(folders.size(), 0);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    auto prefix = state::folder_key_prefix(folders[i]);
    // A folder with no key prefix keeps its count of 0, so the answers still line up with
    // `folders`.
    if (!prefix) continue;
    counts[i] = KEL_TRY(store().count_mtimes_with_prefix(*prefix));
    // The folder's own key (a file added as a folder); one that ends with a separator has none.
    if (prefix->size() > folders[i].size() && KEL_TRY(store().get_mtime(folders[i]))) ++counts[i];
  }
  return counts;
}

mc::Result<std::vector<Engine::TextNotesCount>, AppError> Engine::count_unread_under_folders(
    const std::vector<std::string>& folders) {
  // The store holds few such files: all of them are read once and told to their folders.
  std::vector<TextNotesCount> counts(folders.size());
  const auto rows = KEL_TRY(store().unread_with_prefix(""));
  for (const auto& [key, note] : rows) {
    const bool partial = state::read_text_note(note).partial;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      // No break after a match: with nested folders, a key counts for the inner and the outer one
      // alike.
      if (state::is_key_under_folder(key, folders[i])) ++(partial ? counts[i].partial : counts[i].unread);
    }
  }
  return counts;
}

// Deletes from the index first and from the store second. If the index fails, the keys are still
// in the store, so a repeated call finds them and tries again; in the other order the documents
// would stay in the index with no key leading to them.
mc::Status<AppError> Engine::remove_under_prefix(std::string_view prefix) {
  auto rows = KEL_TRY(store().mtimes_with_prefix(prefix));
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (auto& [key, value] : rows) keys.push_back(std::move(key));
  // With no matching key, neither the index nor the store is asked to write.
  if (keys.empty()) return mc::ok_unit;
  KEL_TRY_STATUS(index().delete_documents(keys));
  return store().remove_mtimes(keys);
}

namespace {

class EmptySnapshot final : public IndexSnapshot {
 public:
  mc::Result<SearchPage, AppError> search(const SearchQuery&) const override { return SearchPage{}; }
  mc::Result<std::optional<Preview>, AppError> preview(std::string_view, std::string_view) const override {
    return std::optional<Preview>();
  }
  mc::Result<IndexCounts, AppError> index_counts() const override { return IndexCounts{}; }
};

}  // namespace

// Searches on this index succeed with an empty page and previews with nothing, unlike a closed
// index, where taking the snapshot already fails.
mc::Result<IndexSnapshotPtr, AppError> EmptyDocumentIndex::snapshot() {
  return IndexSnapshotPtr(std::make_shared<EmptySnapshot>());
}

mc::Status<AppError> EmptyDocumentIndex::delete_documents(const std::vector<std::string>&) { return mc::ok_unit; }

// Refuses instead of reporting success, so the caller cannot take files as indexed when nothing
// was kept.
mc::Result<PathsIndexed, AppError> EmptyDocumentIndex::write_paths(const PathsRead&) {
  return mc::err(AppError::other("the index cannot be written yet"));
}

namespace {

// What a closed engine answers: nothing to read, nothing written.
class ClosedIndex final : public DocumentIndexHandle {
 public:
  // The return type has no room for an error, so a closed index counts as empty.
  std::uint64_t num_docs() override { return 0; }
  mc::Result<IndexSnapshotPtr, AppError> snapshot() override { return mc::err(closed_index_error()); }
  mc::Status<AppError> delete_documents(const std::vector<std::string>&) override {
    return mc::err(closed_index_error());
  }
  // Gives a real object and not null, so a caller can use the reader without a check; the refusal
  // comes at write_paths().
  std::shared_ptr<PathsReader> paths_reader() override { return std::make_shared<PathsReader>(); }
  mc::Result<PathsIndexed, AppError> write_paths(const PathsRead&) override { return mc::err(closed_index_error()); }
  void close() override {}
};

// Failing all_mtimes() is enough to make the inherited prefix, lookup and count queries fail too.
// unread_of() needs its own override, since the inherited one would report success.
class ClosedStore final : public StateStoreHandle {
 public:
  mc::Result<std::vector<std::pair<std::string, std::string>>, AppError> all_mtimes() override {
    return mc::err(closed_store_error());
  }
  mc::Result<std::vector<std::optional<std::string>>, AppError> unread_of(const std::vector<std::string>&) override {
    return mc::err(closed_store_error());
  }
  mc::Status<AppError> remove_mtimes(const std::vector<std::string>&) override { return mc::err(closed_store_error()); }
  mc::Result<std::optional<Config>, AppError> load_config() override { return mc::err(closed_store_error()); }
  mc::Status<AppError> save_config(const Config&) override { return mc::err(closed_store_error()); }
  void close() override {}
};

}  // namespace

DocumentIndexHandle& Engine::index() {
  static ClosedIndex closed;
  return index_ ? *index_ : closed;
}

StateStoreHandle& Engine::store() {
  static ClosedStore closed;
  return store_ ? *store_ : closed;
}

void Engine::close() {
  if (index_) index_->close();
  if (store_) store_->close();
  index_.reset();
  store_.reset();
}

namespace {

// Keeps everything in memory, so saved settings last only as long as the object. It starts with
// the default settings, so load_config() here always has a value to give.
class StubStore final : public StateStoreHandle {
 public:
  StubStore() { config_ = state::default_config(); }
  mc::Result<std::vector<std::pair<std::string, std::string>>, AppError> all_mtimes() override {
    // Returns a copy, which callers may filter or move from without touching the store.
    return std::vector<std::pair<std::string, std::string>>(mtimes_.begin(), mtimes_.end());
  }
  mc::Status<AppError> remove_mtimes(const std::vector<std::string>& keys) override {
    for (const auto& k : keys) mtimes_.erase(k);
    return mc::ok_unit;
  }
  mc::Result<std::optional<Config>, AppError> load_config() override { return std::optional<Config>(config_); }
  mc::Status<AppError> save_config(const Config& c) override {
    config_ = c;
    return mc::ok_unit;
  }
  void close() override {}

 private:
  Config config_;
  std::map<std::string, std::string> mtimes_;
};

class StubBackend final : public EngineBackend {
 public:
  mc::Result<std::unique_ptr<DocumentIndexHandle>, IndexOpenFailure> open_index_folder(const std::string& path) override {
    // The folder is created although the empty index puts nothing in it, so a path that cannot be
    // created is reported as an open failure here too.
    if (auto r = platform::create_dir_all_naming_folder(path); !r.ok()) return mc::err(IndexOpenFailure{AppError::io(r.error())});
    return std::unique_ptr<DocumentIndexHandle>(std::make_unique<EmptyDocumentIndex>());
  }
  // The path is ignored: each call gives a separate store with default settings.
  mc::Result<std::unique_ptr<StateStoreHandle>, AppError> open_state_store(const std::string&) override {
    return std::unique_ptr<StateStoreHandle>(std::make_unique<StubStore>());
  }
};

}  // namespace

std::unique_ptr<EngineBackend> stub_engine_backend() { return std::make_unique<StubBackend>(); }

}  // namespace yelto::app
