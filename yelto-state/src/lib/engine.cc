#include "yelto-state/src/lib/engine.h"

#include <filesystem>
#include <unordered_set>

#include "morvane-common/log.h"

namespace yelto::state {

using morvane::common::err;
using morvane::common::Unit;

std::vector<std::string> select_keys_with_prefix(std::span<const MtimeRow> rows, std::string_view prefix) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : rows) {
    if (std::string_view(key).starts_with(prefix)) keys.push_back(key);
  }
  return keys;
}

AppResult<Engine> Engine::open(const std::string& data_folder) {
  const std::filesystem::path root(data_folder);
  DocumentIndex index = KEL_TRY(open_index_folder((root / kIndexFolderName).string()));
  StateStore store = KEL_TRY(StateStore::open((root / kStateFileName).string()));
  Engine engine(std::move(index), std::move(store));
  if (engine.index_.num_docs() == 0) KEL_TRY_STATUS(engine.forget_all_signatures());
  return engine;
}

AppStatus Engine::put_mtimes(const CommittedStamp&, std::span<const MtimeRow> rows) {
  return store_.put_mtimes(rows);
}

AppStatus Engine::remove_mtimes(const CommittedStamp&, std::span<const std::string> keys) {
  return store_.remove_mtimes(keys);
}

AppStatus Engine::remove_under_prefix(std::string_view prefix) {
  const std::vector<MtimeRow> rows = KEL_TRY(store_.mtimes_with_prefix(prefix));
  std::vector<std::string> keys = select_keys_with_prefix(rows, prefix);
  // Documents whose row is missing (a stop between the commit that added them and their rows) go
  // too: no row will ever name them again.
  std::unordered_set<std::string> live = KEL_TRY(index_.live_keys_with_prefix(prefix));
  for (const std::string& key : keys) live.erase(key);
  keys.insert(keys.end(), live.begin(), live.end());
  if (keys.empty()) return Unit{};
  return delete_documents_and_rows(keys);
}

AppStatus Engine::delete_documents_and_rows(std::span<const std::string> keys) {
  DocWriter writer = KEL_TRY(index_.writer(kSmallWriterBudget));
  for (const std::string& key : keys) writer.delete_key(key);
  const CommittedStamp committed = KEL_TRY(writer.commit());
  // The rows go right after the commit that deleted their documents, before anything else can
  // fail: a row left behind would call its file indexed, and the file, put back unchanged, would
  // never be indexed again.
  const AppStatus rows = remove_mtimes(committed, keys);
  const AppStatus reloaded = index_.reload();
  if (!rows.ok()) return rows;
  return reloaded;
}

AppStatus Engine::forget_mtimes(std::span<const std::string> keys) { return store_.remove_mtimes(keys); }

AppStatus Engine::note_mtimes(std::span<const MtimeRow> rows) { return store_.put_mtimes(rows); }

AppStatus Engine::clear() {
  // The writer first, so that a busy index changes nothing; then the rows, then the documents. A
  // row that is gone while its document stays only costs that file's extraction on the next pass,
  // while documents deleted under rows that stay would leave the index empty with every file
  // counted as unchanged, until the next start.
  DocWriter writer = KEL_TRY(index_.writer(kSmallWriterBudget));
  KEL_TRY_STATUS(forget_all_signatures());
  writer.delete_all();
  KEL_TRY(writer.commit());
  KEL_TRY_STATUS(index_.reload());
  if (auto compacted = store_.compact_if_mostly_free(); !compacted.ok()) {
    KEL_LOG_WARN("yelto_state::engine", "the state file was not compacted after the clear: {}",
                 compacted.error().display());
  }
  return Unit{};
}

AppResult<std::uint64_t> Engine::count_keys_with_prefix(std::string_view prefix) const {
  return store_.count_mtimes_with_prefix(prefix);
}

AppResult<MtimesMap> Engine::mtimes_map() const {
  std::vector<MtimeRow> rows = KEL_TRY(store_.all_mtimes());
  MtimesMap map;
  map.reserve(rows.size());
  for (auto& [key, value] : rows) map.emplace(std::move(key), std::move(value));
  return map;
}

AppStatus Engine::forget_all_signatures() {
  const std::vector<MtimeRow> rows = KEL_TRY(store_.all_mtimes());
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const auto& row : rows) keys.push_back(row.first);
  return store_.remove_mtimes(keys);
}

}  // namespace yelto::state
