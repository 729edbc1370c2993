// The program's full-text index: the folder "index" in the data folder, opened or created under
// the schema of index_schema.h with the analyzers registered.
//
// The folder holds the engine's files and ".schema_version" with the text "7" (one byte, no line
// end). Opening reads that file and, unless it holds "7" with white space trimmed at both ends (a
// missing or oversized file counts as empty), deletes the folder with everything in it and starts a
// new, empty index: its contents were written under another shape. A version file that is there but
// cannot be read at the moment ends the open with an error that names it, and nothing is deleted. A folder whose
// version file says "7" but whose stored schema differs is refused with the engine's schema error
// and nothing is deleted. "7" is written (atomically) only after the index is open, on every open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "morvane/morvane.h"
#include "yelto-state/src/lib/document_index.h"
#include "yelto-state/src/lib/index_schema.h"
#include "yelto-state/src/lib/state_store.h"

namespace yelto::state {

// Whether the text of a version file names this schema: "7" once white space is trimmed.
bool schema_version_matches(std::string_view version_file_text);

// Opens or creates the index in `folder` (created with its parents when missing), as above.
// Failures are AppError::Other with the system error's text (folder, version file), the directory
// error's text or the engine error's text (e.g. "Schema error: 'An index exists but the schema
// does not match.'").
AppResult<DocumentIndex> open_index_folder(const std::string& folder);

// Why an index folder could not be opened. `damaged`: the folder was read, but the index in it is
// not whole: its meta.json, its list of managed files or a segment file they name is empty,
// garbled, missing or of another format version. Such an index can only be built again. Not
// damaged: a folder that cannot be reached or written (the disk, permissions, a lock), and an index
// of another schema under this version, which is refused on purpose.
struct IndexOpenFailure {
  AppError error;
  bool damaged = false;
};

// open_index_folder, telling a damaged index apart.
morvane::common::Result<DocumentIndex, IndexOpenFailure> try_open_index_folder(const std::string& folder);

}  // namespace yelto::state
