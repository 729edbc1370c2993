// DocWriter: the index writer a background job holds for the length of a job, with the index's
// field ids. Every document is addressed by its key (the `id` field); an update is a deletion of
// the key's term followed by the new document, and a deletion at commit removes every document
// with that term added before it (earlier ones of the same batch included), so after a commit one
// document remains per key: the last one upserted.
//
// While a DocWriter exists it holds the index's writer lock: any other writer fails at once with
// the engine's lock error ("Failed to acquire Lockfile: LockBusy. Some(...)"). Committing does not
// reload the index's reader; the owner calls DocumentIndex::reload when it wants the change seen.
// Dropping the writer stops its threads and throws away everything not committed.
#pragma once

#include <cstdint>
#include <string_view>

#include "morvane/morvane.h"
#include "yelto-state/src/lib/app_error.h"
#include "yelto-state/src/lib/document_fields.h"
#include "yelto-state/src/lib/index_schema.h"

namespace yelto::state {

// Proof that a commit of the index succeeded, with the operation stamp it committed. Only the
// index's writers make one, from a successful commit: the Engine's "mtimes" writers require one
// (engine.h), so a signature is never stored for a document the index did not get.
class CommittedStamp {
 public:
  morvane::index::Opstamp opstamp() const { return opstamp_; }

 private:
  explicit CommittedStamp(morvane::index::Opstamp opstamp) : opstamp_(opstamp) {}
  friend class DocWriter;
  friend struct CommittedStampTestAccess;
  morvane::index::Opstamp opstamp_;
};

// Writer memory budgets: bulk writers (jobs, batch indexing) and single deletions.
inline constexpr std::uint64_t kBulkWriterBudget = 200'000'000;
inline constexpr std::uint64_t kSmallWriterBudget = 15'000'000;

class DocWriter {
 public:
  // The writer of `index` with `budget` bytes; the engine's error (lock busy, budget refused) as
  // AppError::Other with its text. Here and below, a failure for want of space is an Io error of
  // kind StorageFull (is_storage_full) with the engine's text.
  static AppResult<DocWriter> open(const morvane::index::Index& index, const SchemaFields& fields,
                                   std::uint64_t budget);

  // Queues the deletion of the document's key, then the document (document_fields.h). A writer
  // whose indexing threads died fails with the engine's text.
  AppStatus upsert(const DocumentFields& doc);
  // Queues the deletion of a key; a key no document has deletes nothing.
  void delete_key(std::string_view key);
  // Queues the deletion of every document: every segment and every queued operation is dropped.
  void delete_all();
  // Commits everything queued so far.
  AppResult<CommittedStamp> commit();
  // Waits until no merge that the commits started is planned or running. A merge still running
  // when the writer is dropped is thrown away (its result can no longer be installed), so a job
  // waits before letting its writer go.
  void wait_merging_threads() const;

 private:
  DocWriter(morvane::indexer::IndexWriter writer, SchemaFields fields)
      : writer_(std::move(writer)), fields_(fields) {}

  morvane::indexer::IndexWriter writer_;
  SchemaFields fields_;
};

}  // namespace yelto::state
