// DocumentIndex: the program's open full-text index, its reader and the ids of its 23 fields.
// Created once at start-up by open_index_folder (index_folder.h) and owned by the Engine for the
// life of the process.
//
// The reader reloads by itself after the engine sees a new commit, and the program reloads it
// explicitly after its own commits (reload), so a search right after an operation of this class
// sees its effect. It reloads too when a search found a file of the index changed or unreadable
// under it: the next snapshot reads the files as they then are on disk. The write operations
// below each open a writer of their own, commit, reload and drop the writer; while a job holds a
// DocWriter they fail at once with the engine's lock error and change nothing. Each hands back the stamp of its commit, which the Engine needs to change
// "mtimes" rows; a failure after the commit (the reload) hands back none, so those rows stay.
//
// Searches, previews and counts work on an IndexSnapshot: the reader's searcher of one moment.
// Commits and reloads made meanwhile show only in later snapshots. A snapshot holds what it reads
// (segment files, the hit readers) for as long as it lives, so it may be asked without any lock
// and after the index itself was closed or emptied.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "morvane/morvane.h"
#include "yelto-state/src/lib/app_error.h"
#include "yelto-state/src/lib/doc_writer.h"
#include "yelto-state/src/lib/document_fields.h"
#include "yelto-state/src/lib/index_schema.h"
#include "yelto-state/src/lib/search_plan.h"
#include "yelto-state/src/lib/sort_texts.h"

namespace yelto::state {

// The preview of one document: its title and address, and its body as HTML with the words that
// match the query marked and counted (search_text.h), and where the body was cut when it was.
struct Preview {
  std::string title;
  std::string uri;
  std::string html;
  std::uint32_t match_count = 0;
  std::uint32_t cut_at = 0;
  bool operator==(const Preview&) const = default;
};

// Documents by source.
struct IndexCounts {
  std::uint64_t files = 0;
  std::uint64_t mail = 0;
  std::uint64_t attachments = 0;
  bool operator==(const IndexCounts&) const = default;
};

// The index as one searcher saw it. Copies share the view; any number of threads may ask one at
// once.
class IndexSnapshot {
 public:
  // Live documents: deleted ones are not counted.
  std::uint64_t num_docs() const;

  // One page of the documents matching the request (search_plan.h), with the total count. The
  // page size is cut to 200 before anything is sized from it; a size of 0 answers the total
  // alone. Sorted by a text (name, sender, recipients, folder, extension), hits of equal sort keys
  // are ordered by their whole texts (sorted_page.h), read through the index's cache of them
  // (sort_texts.h), which keeps only what a search read once its reads were checked. The hits are
  // read in runs of 25 on up to four threads of the index's own and put back in page order. Engine
  // failures are AppError::Other with their text; no partial page is returned.
  AppResult<SearchPage> search(const SearchRequest& request) const;

  // The preview of the document whose key is `id` marked for `query`; none when no document has
  // that key.
  AppResult<std::optional<Preview>> preview(std::string_view id, std::string_view query) const;

  // Documents whose source is "file", "mail" and "attachment". A count that fails fails the three,
  // as a search does: its callers tell an empty index by three zeros, so none stands for a count
  // that could not be made (a damaged or unreadable index file).
  AppResult<IndexCounts> counts() const;

  // The keys that begin with the bytes of `prefix` and have a live document, at most `at_most` of
  // them. One walk of each segment's key terms from the prefix on; no stored document is read.
  AppResult<std::unordered_set<std::string>> live_keys_with_prefix(
      std::string_view prefix, std::size_t at_most = std::numeric_limits<std::size_t>::max()) const;

 private:
  friend class DocumentIndex;
  IndexSnapshot(morvane::core::Searcher searcher, SchemaFields fields,
                std::shared_ptr<const morvane::core::Executor> hit_readers, std::shared_ptr<SortTextCache> sort_texts)
      : searcher_(std::move(searcher)),
        fields_(fields),
        hit_readers_(std::move(hit_readers)),
        sort_texts_(std::move(sort_texts)) {}

  morvane::core::Searcher searcher_;
  SchemaFields fields_;
  std::shared_ptr<const morvane::core::Executor> hit_readers_;
  std::shared_ptr<SortTextCache> sort_texts_;
};

class DocumentIndex {
 public:
  // Registers "es" and "fold" in the index's tokenizer manager (shared by every copy of the
  // index), then opens the reader: reload on commit, one warming thread, 100 cached document-store
  // blocks; and starts the threads that read pages of hits (as many as the cores, at most four). A
  // reader that cannot open is AppError::Other with the engine's text.
  static AppResult<DocumentIndex> create(morvane::index::Index index, SchemaFields fields);
  // The same, with the engine's own error.
  static morvane::common::Result<DocumentIndex, morvane::EngineError> open(morvane::index::Index index,
                                                                          SchemaFields fields);

  const morvane::index::Index& index() const { return index_; }
  const SchemaFields& fields() const { return fields_; }

  // The reader's current searcher: what searches, previews and counts see until the next reload.
  IndexSnapshot snapshot() const;

  // Live documents of the current searcher: deleted ones are not counted, nor documents committed
  // after the last reload.
  std::uint64_t num_docs() const;
  // Makes the last commit visible to searches, previews, counts and num_docs.
  AppStatus reload() const;

  // A writer for a job, with `budget` bytes (doc_writer.h).
  AppResult<DocWriter> writer(std::uint64_t budget) const;
  // Deletes the documents of the keys (writer of 15,000,000 bytes). Keys no document has are no
  // error.
  AppResult<CommittedStamp> delete_documents(std::span<const std::string> keys) const;
  AppResult<CommittedStamp> delete_document(std::string_view key) const;
  // Deletes every document (writer of 15,000,000 bytes).
  AppResult<CommittedStamp> delete_all() const;
  // Upserts every document in order (writer of 200,000,000 bytes); the first document that cannot
  // be queued abandons the batch, and nothing of it is committed. An empty list still commits.
  // `Docs` holds DocumentFields or records DocumentFields::of reads.
  template <class Docs>
  AppResult<CommittedStamp> index_documents(const Docs& docs) const;

  // The same questions on the current searcher (IndexSnapshot says more).
  AppResult<SearchPage> search(const SearchRequest& request) const { return snapshot().search(request); }
  AppResult<std::optional<Preview>> preview(std::string_view id, std::string_view query) const {
    return snapshot().preview(id, query);
  }
  AppResult<IndexCounts> counts() const { return snapshot().counts(); }
  // Whether the current searcher holds a document under `key`: one term lookup per segment.
  AppResult<bool> has_document(std::string_view key) const;

  // The same on the current searcher (documents committed after the last reload are not seen).
  AppResult<std::unordered_set<std::string>> live_keys_with_prefix(
      std::string_view prefix, std::size_t at_most = std::numeric_limits<std::size_t>::max()) const {
    return snapshot().live_keys_with_prefix(prefix, at_most);
  }

 private:
  DocumentIndex(morvane::index::Index index, morvane::reader::IndexReader reader, SchemaFields fields,
                std::shared_ptr<const morvane::core::Executor> hit_readers)
      : index_(std::move(index)),
        reader_(std::move(reader)),
        fields_(fields),
        hit_readers_(std::move(hit_readers)),
        sort_texts_(std::make_shared<SortTextCache>()) {}

  // The reader's searcher. One that failed a check of its files (a file changed or unreadable under
  // it) is replaced first by one of the files as they now are, so that a file repaired since, or
  // one that only seemed changed, is read again; a reload that fails is logged and that searcher
  // stays (its searches keep failing, naming the file).
  morvane::core::Searcher current_searcher() const;

  morvane::index::Index index_;
  morvane::reader::IndexReader reader_;
  SchemaFields fields_;
  // Threads that read a page's stored documents and make its snippets (none: the calling thread
  // reads them). Shared by the copies of this index.
  std::shared_ptr<const morvane::core::Executor> hit_readers_;
  // The sort forms of texts that searches sorted by a text read (sort_texts.h). Shared by the
  // copies of this index and by its snapshots.
  std::shared_ptr<SortTextCache> sort_texts_;
};

template <class Docs>
AppResult<CommittedStamp> DocumentIndex::index_documents(const Docs& docs) const {
  DocWriter w = KEL_TRY(writer(kBulkWriterBudget));
  for (const auto& doc : docs) {
    if constexpr (std::is_same_v<std::decay_t<decltype(doc)>, DocumentFields>) {
      KEL_TRY_STATUS(w.upsert(doc));
    } else {
      KEL_TRY_STATUS(w.upsert(DocumentFields::of(doc)));
    }
  }
  CommittedStamp committed = KEL_TRY(w.commit());
  KEL_TRY_STATUS(reload());
  return committed;
}

}  // namespace yelto::state
