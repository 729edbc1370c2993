// The program's full-text index: the folder "index" in the data folder, opened or created under
// the schema of index_schema.h with the analyzers registered.
//
// The folder holds the engine's files and ".schema_version" with the text "7" (one byte, no line
// end). Opening reads that file and, unless it holds "7" with white space trimmed at both ends (a
// missing, unreadable or oversized file counts as empty), deletes the folder with everything in it
// and starts a new, empty index: its contents were written under another shape. A folder whose
// version file says "7" but whose stored schema differs is refused with the engine's schema error
// and nothing is deleted. "7" is written (atomically) only after the index is open, on every open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "morvane/morvane.h"
#include "yelto-state/src/lib/index_schema.h"
#include "yelto-state/src/lib/state_store.h"

namespace yelto::state {

// Whether the text of a version file names this schema: "7" once white space is trimmed.
bool schema_version_matches(std::string_view version_file_text);

// The open index with its field ids. Owned by the Engine for the life of the process.
//
// Still to come with the engine's writer and reader:
//   - the reader, opened by `create` after the analyzers are registered (reload on commit, one
//     warming thread, 100 cached store blocks), and `reload`/`num_docs` over it;
//   - the document writer: `writer(budget)` handing out a DocWriter (upsert, delete_key, commit
//     returning a CommittedStamp, engine.h), and `delete_document`, `delete_all` and
//     `index_documents` with writers of their own;
//   - `search`, `preview` and `counts` over the reader's current searcher.
class DocumentIndex {
 public:
  // Registers "es" and "fold" in the index's tokenizer manager (shared by every copy of the index).
  static AppResult<DocumentIndex> create(morvane::index::Index index, SchemaFields fields);

  const morvane::index::Index& index() const { return index_; }
  const SchemaFields& fields() const { return fields_; }

  // Live documents of the last commit, from its metadata ("meta.json"): what a reader opened now
  // would count. Engine errors are AppError::Other with their text.
  AppResult<std::uint64_t> committed_num_docs() const;

 private:
  DocumentIndex(morvane::index::Index index, SchemaFields fields)
      : index_(std::move(index)), fields_(fields) {}

  morvane::index::Index index_;
  SchemaFields fields_;
};

// Opens or creates the index in `folder` (created with its parents when missing), as above.
// Failures are AppError::Other with the system error's text (folder, version file), the directory
// error's text or the engine error's text (e.g. "Schema error: 'An index exists but the schema
// does not match.'").
AppResult<DocumentIndex> open_index_folder(const std::string& folder);

}  // namespace yelto::state
