// IndexWriter: the only way documents enter and leave a full-text index.
//
// Creation takes the index folder's writer lock (one writer per folder, in this process or
// another), splits the memory budget into equal shares for up to eight indexing threads
// "thrd-morvane-index{n}", and starts them on a bounded channel of 10,000 messages. Every add,
// delete and commit takes an operation stamp; added documents go through the channel to whichever
// thread takes them; each thread builds one in-memory segment within its share, flushes it when the
// share is nearly used or when the channel ends, and registers it with the segment updater.
//
// A commit ends the channel (the threads flush what they hold and end), joins the threads, starts
// new ones on a new channel and has the segment updater apply every queued delete, commit every
// segment and save "meta.json". Dropping the writer stops its threads and throws away whatever was
// not committed.
//
// A writer one of whose indexing threads failed is dead: adding documents fails from the failure
// on, the next commit returns the thread's error, and every later commit the killed-writer error.
// The documents of the failed thread are lost, so no later commit may report success over them;
// the owner drops the writer and creates a new one, which starts from the last commit.
//
// add_document and delete_term may be called from several threads at once; commit,
// prepare_commit, remove_all_documents and the writer's end are exclusive (a lock orders them).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "morvane-common/result.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/index/index.h"
#include "morvane/src/indexer/segment_updater.h"
#include "morvane/src/indexer/stamper.h"
#include "morvane/src/schema/term.h"
#include "morvane/src/schema/value.h"

namespace morvane::indexer {

inline constexpr std::uint32_t kMaxNumThreads = 8;
inline constexpr std::uint64_t kMemoryBudgetNumBytesMin = 15'000'000;
// Exclusive: 2^32 - 1 - 1,000,000.
inline constexpr std::uint64_t kMemoryBudgetNumBytesMax = 4'293'967'295;
inline constexpr std::size_t kPipelineMaxSizeInDocs = 10'000;
// A thread flushes its segment once its memory estimate reaches its share minus this margin.
inline constexpr std::uint64_t kMarginInBytes = 1'000'000;

// The number of indexing threads for a budget on a machine with `num_cpus` logical processors.
std::uint32_t indexing_thread_count(std::uint64_t memory_budget, std::uint32_t num_cpus);

class PreparedCommit;

class IndexWriter {
 public:
  // The writer of `index` with `memory_budget` bytes over all its threads.
  static common::Result<IndexWriter, EngineError> create(const index::Index& index, std::uint64_t memory_budget);
  // As create, with the thread count given (tests, benchmarks).
  static common::Result<IndexWriter, EngineError> create_with_num_threads(const index::Index& index,
                                                                          std::uint32_t num_threads,
                                                                          std::uint64_t memory_budget);

  IndexWriter(IndexWriter&&) noexcept;
  IndexWriter& operator=(IndexWriter&&) = delete;
  // The writer's end: the updater is killed, the threads drain the channel and end without
  // registering anything, the lock file is released. Uncommitted work is lost.
  ~IndexWriter();

  // The document's stamp. ErrorInThread "An index writer was killed.. A worker thread ..." once an
  // indexing thread failed; the stamp is used up either way.
  common::Result<Opstamp, EngineError> add_document(schema::Document document);
  // The delete's stamp; a term whose field is not indexed deletes nothing.
  Opstamp delete_term(const schema::Term& term);
  common::Result<Opstamp, EngineError> commit();
  common::Result<PreparedCommit, EngineError> prepare_commit();
  // Drops every document added so far and every queued delete; the next commit saves an index
  // without segments. Documents still on their way to a segment (in the channel or in an indexing
  // thread's unflushed segment) are dropped too: the indexing threads are first drained and
  // restarted as for a commit, so that no document added before the clear can reappear after it.
  // A thread found failed meanwhile leaves the writer dead; the next commit returns its error.
  // Stamps go on counting: the next commit's stamp is above every stamp the writer handed out.
  void remove_all_documents();

  const SegmentUpdater& segment_updater() const;
  const index::Index& index() const;
  std::uint64_t memory_budget_per_thread() const;
  std::size_t num_threads() const;

  struct State;

 private:
  friend class PreparedCommit;
  explicit IndexWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A commit whose threads were joined and restarted and whose stamp is taken; commit() has the
// segment updater finish it. Holds the writer exclusively until it is dropped.
class PreparedCommit {
 public:
  PreparedCommit(PreparedCommit&&) noexcept;
  ~PreparedCommit();
  Opstamp opstamp() const { return opstamp_; }
  common::Result<Opstamp, EngineError> commit() &&;

 private:
  friend class IndexWriter;
  struct Lock;
  PreparedCommit(IndexWriter::State* state, std::unique_ptr<Lock> lock, Opstamp opstamp);
  IndexWriter::State* state_;
  std::unique_ptr<Lock> lock_;
  Opstamp opstamp_;
  std::optional<std::string> payload_;
};

}  // namespace morvane::indexer
