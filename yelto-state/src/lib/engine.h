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
// Still to come with the engine's writer and reader (see DocumentIndex):
//   open_writer (200,000,000-byte budget), reload_reader, num_docs, delete_document, clear,
//   index_files, index_paths, remove_under_prefix (over the keys select_keys_with_prefix picks),
//   search, preview and index_counts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morvane/morvane.h"
#include "yelto-state/src/lib/index_folder.h"
#include "yelto-state/src/lib/state_store.h"

namespace yelto::state {

inline constexpr char kIndexFolderName[] = "index";

// Proof that a commit of the index succeeded, with the operation stamp it committed. Only the
// index's writers make one, from the result of a successful commit.
class CommittedStamp {
 public:
  morvane::index::Opstamp opstamp() const { return opstamp_; }

 private:
  explicit CommittedStamp(morvane::index::Opstamp opstamp) : opstamp_(opstamp) {}
  friend class DocWriter;
  friend class DocumentIndex;
  friend struct CommittedStampTestAccess;
  morvane::index::Opstamp opstamp_;
};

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
  // indexed again.
  static AppResult<Engine> open(const std::string& data_folder);

  const DocumentIndex& index() const { return index_; }

  // The stored "mtimes" value of a key, or none.
  AppResult<std::optional<std::string>> get_mtime(std::string_view key) const { return store_.get_mtime(key); }
  // Stores rows (one transaction) after the commit that holds their documents.
  AppStatus put_mtimes(const CommittedStamp& committed, std::span<const MtimeRow> rows);
  // Removes rows (one transaction) after the commit that deleted their documents.
  AppStatus remove_mtimes(const CommittedStamp& committed, std::span<const std::string> keys);

  // The stored settings, or the defaults when none are stored.
  AppResult<Config> load_config() const { return store_.load_config_or_default(); }
  AppStatus save_config(const Config& config) { return store_.save_config(config); }

  // Keys with a plain byte prefix, counted over every "mtimes" row. Folder callers pass
  // folder_key_prefix(folder) (document_keys.h).
  AppResult<std::uint64_t> count_keys_with_prefix(std::string_view prefix) const;
  AppResult<MtimesMap> mtimes_map() const;

 private:
  // Start-up of an empty index: its rows name no document, so no commit needs to precede this.
  AppStatus forget_all_signatures();

  DocumentIndex index_;
  StateStore store_;
};

}  // namespace yelto::state
