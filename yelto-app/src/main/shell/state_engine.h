// The shell's engine seam over the real application engine (state::Engine): the index folder and
// the state store that start-up opens, behind the DocumentIndexHandle and StateStoreHandle that
// AppState's Engine owns, with the one state::Engine handed to the background jobs.
//
// Start-up opens the index first and the store second (engine.h). The index handle serves from
// the opened index alone until the store is open; then both handles share one state::Engine,
// which is what jobs_engine() answers. Every call runs under AppState's engine lock, so the
// handles take no lock of their own.
//
// Signatures follow commits: the store handle's remove_mtimes only removes rows after a
// successful commit through the index handle (delete_documents), as the application engine
// requires; opening the store on an index that holds no document forgets every stored signature
// at once (the rows name no document), so start-up's own reset finds nothing left to remove.
//
// Closing: the index handle's close stops serving and releases its extraction machinery; the
// store handle's close releases the state::Engine, which drops the index's reader and closes the
// database cleanly, so the next start opens it without a repair. Either handle dropped without a
// close does the same once both are gone.
#pragma once

#include <memory>

#include "yelto-app/src/main/shell/engine.h"
#include "yelto-extract/extract.h"

namespace yelto::app {

// The backend over state::Engine. `extraction` configures the extractor of index_paths (where its
// helper program is, its limits).
std::unique_ptr<EngineBackend> state_engine_backend(extract::ExtractOptions extraction = {});

}  // namespace yelto::app
