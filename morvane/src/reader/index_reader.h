// IndexReader: turns the committed state of an index into searchers and keeps one current.
//
// searcher() hands out the current searcher without taking a lock. reload() builds a complete new
// searcher (under the meta lock: read meta.json, open every segment) and swaps it in only when it
// is ready, so a failed reload leaves the previous searcher in place. A searcher that found a file
// it reads changed or unreadable keeps failing, and so does one reading a file that another
// reader's check found changed (a commit's, a merge's); its holder reloads
// (reload_if_check_failed) to read the files as they now are. With ReloadMode::OnCommit the
// reader also watches meta.json and reloads on the directory's notification thread after every
// commit; a failure there is logged (target "morvane::reader") and the old searcher stays. The
// watch is registered before the first searcher reads meta.json, so no commit falls between the
// two unseen.
//
// Every searcher carries a generation: its segments with their delete opstamps and an id drawn
// from the reader's counter (an id drawn by a reload that failed later is not reused). Ids are
// drawn while the meta lock is held, so they follow the order in which reloads read the commit:
// reloads may overlap (the program's own after a commit, the watch's), and a swap never replaces
// a searcher by one of a smaller id, which would take readers back to an older commit (a document
// deleted by the newer one would come back). Generations stay listed in the reader's inventory as
// long as some holder keeps their searcher.
//
// Warmers may prepare data for every new searcher and drop it when generations die; warming
// threads and the background "morvane-warm-gc" thread exist only while a warmer is registered.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "morvane-common/result.h"
#include "morvane-common/sync.h"
#include "morvane-common/thread_annotations.h"
#include "morvane/src/core/searcher.h"
#include "morvane/src/directory/watch_event_router.h"
#include "morvane/src/index/index.h"
#include "morvane/src/index/inventory.h"
#include "morvane/src/reader/searcher_slot.h"

namespace morvane::reader {

template <class T, class E>
using Result = common::Result<T, E>;
template <class E>
using Status = common::Status<E>;
using Searcher = core::Searcher;
using SearcherGeneration = core::SearcherGeneration;

enum class ReloadMode : uint8_t { Manual = 0, OnCommit = 1 };

class Warmer {
 public:
  virtual ~Warmer() = default;
  // Prepares per-segment data for a new searcher.
  virtual Status<EngineError> warm(const Searcher& searcher) = 0;
  // Drops what was kept for generations not in `live`.
  virtual void release_generations(const std::vector<std::shared_ptr<const SearcherGeneration>>& live) = 0;
};

using GenerationInventory = index::Inventory<SearcherGeneration>;

// Warmers (held weakly: one its owner drops is forgotten) and what the warming keeps.
struct WarmingState {
  common::PoisonMutex mutex;
  size_t warming_threads GUARDED_BY(mutex) = 1;
  std::vector<std::weak_ptr<Warmer>> warmers GUARDED_BY(mutex);
  bool gc_thread_started GUARDED_BY(mutex) = false;
  std::unordered_set<uint64_t> warmed_generation_ids GUARDED_BY(mutex);
  std::shared_ptr<GenerationInventory> inventory;

  // The live warmers; entries of dropped ones are removed.
  std::vector<std::shared_ptr<Warmer>> prune_warmers() REQUIRES(mutex);
};

// Tests only: called on the reloading thread with every searcher built, before it is installed.
using BeforeInstallHook = std::function<void(const Searcher&)>;

// The reader's state, shared with its meta.json watch.
class InnerIndexReader {
 public:
  // No searcher is in place until the first install().
  InnerIndexReader(index::Index index, std::shared_ptr<WarmingState> warming, size_t doc_store_cache_blocks,
                   BeforeInstallHook before_install);

  // Builds a searcher of the current commit: meta lock, metas, segment readers, generation id,
  // store readers, warming. The first failure is returned.
  Result<Searcher, EngineError> create_searcher();
  // Makes `searcher` current unless the one in place has a larger generation id (it read a later
  // commit).
  void install(Searcher searcher);
  // Builds a new searcher and installs it; on failure the current one stays.
  Status<EngineError> reload();
  // The searcher in place; one is from the first install() on.
  Searcher searcher() const { return *slot_.load(); }

  const GenerationInventory& inventory() const { return *inventory_; }

 private:
  Status<EngineError> warm(const Searcher& searcher);

  index::Index index_;
  std::shared_ptr<WarmingState> warming_;
  std::atomic<uint64_t> generation_counter_{0};
  std::shared_ptr<GenerationInventory> inventory_;
  size_t doc_store_cache_blocks_;
  BeforeInstallHook before_install_;
  // Makes the comparison with the searcher in place and the swap one step.
  common::AnnotatedMutex install_mutex_;
  SharedSlot<std::optional<Searcher>> slot_{std::nullopt};
};

class IndexReader {
 public:
  // A new shared reference of the current searcher; never fails, never blocks.
  Searcher searcher() const { return inner_->searcher(); }
  // Replaces the current searcher with one of the current commit; on failure nothing changes.
  Status<EngineError> reload() const { return inner_->reload(); }
  // reload() when the current searcher failed a check of its files (Searcher::check_failed): it
  // keeps failing, whereas a new one opens the files as they now are on disk, so a file that was
  // repaired, or that only seemed changed, reads again. Nothing is done otherwise. A reload that
  // fails (a file still cut short) leaves that searcher in place, and the next call tries again.
  Status<EngineError> reload_if_check_failed() const {
    if (!inner_->searcher().check_failed()) return common::ok_unit;
    return inner_->reload();
  }

  // The live generations (for tests and diagnostics).
  std::vector<std::shared_ptr<const SearcherGeneration>> live_generations() const {
    return inner_->inventory().list();
  }

 private:
  friend struct IndexReaderBuilder;
  IndexReader(std::shared_ptr<InnerIndexReader> inner, std::shared_ptr<const directory::WatchHandle> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  std::shared_ptr<InnerIndexReader> inner_;
  // Shared by the copies of the reader; dropping the last one ends the meta.json watch (and waits
  // for a reload it is running).
  std::shared_ptr<const directory::WatchHandle> watch_;
};

struct IndexReaderBuilder {
  explicit IndexReaderBuilder(index::Index i) : index(std::move(i)) {}

  index::Index index;
  std::vector<std::weak_ptr<Warmer>> warmers;
  size_t warming_threads = 1;
  // Decompressed document-store blocks each segment's store reader keeps.
  size_t doc_store_cache_blocks = 100;
  ReloadMode reload_mode = ReloadMode::OnCommit;
  BeforeInstallHook before_install_for_testing;

  // With OnCommit registers the watch, then builds the first searcher (its error ends the call).
  Result<IndexReader, EngineError> try_into_reader() const;
};

}  // namespace morvane::reader
