#include "yelto-state/src/lib/doc_writer.h"

namespace yelto::state {

using morvane::common::err;
using morvane::common::Unit;

namespace {

// The engine's failure as the application's: a full disk is told apart (is_storage_full), so that the
// jobs tell the user and try again once there is room; any other failure keeps the engine's text.
AppError writer_error(const morvane::EngineError& error) {
  if (morvane::is_storage_full(error)) {
    return AppError::io(morvane::common::make_io_error(morvane::common::IoErrorKind::StorageFull, error.display()));
  }
  return AppError::from_engine(error);
}

}  // namespace

AppResult<DocWriter> DocWriter::open(const morvane::index::Index& index, const SchemaFields& fields,
                                     std::uint64_t budget) {
  auto writer = morvane::indexer::IndexWriter::create(index, budget);
  if (!writer.ok()) return err(writer_error(writer.error()));
  return DocWriter(std::move(writer).value(), fields);
}

AppStatus DocWriter::upsert(const DocumentFields& doc) {
  writer_.delete_term(key_term(fields_, doc.id));
  auto added = writer_.add_document(build_document(doc, fields_));
  if (!added.ok()) return err(writer_error(added.error()));
  return Unit{};
}

void DocWriter::delete_key(std::string_view key) { writer_.delete_term(key_term(fields_, key)); }

void DocWriter::delete_all() { writer_.remove_all_documents(); }

AppResult<CommittedStamp> DocWriter::commit() {
  auto committed = writer_.commit();
  if (!committed.ok()) return err(writer_error(committed.error()));
  return CommittedStamp(*committed);
}

void DocWriter::wait_merging_threads() const { writer_.segment_updater().wait_merging_threads(); }

}  // namespace yelto::state
