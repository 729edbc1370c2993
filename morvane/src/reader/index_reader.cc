#include "morvane/src/reader/index_reader.h"

#include <chrono>

#include "morvane-common/fmt.h"
#include "morvane-common/log.h"
#include "morvane-common/thread.h"

namespace morvane::reader {

using common::err;

namespace {

constexpr char kReaderTarget[] = "morvane::reader";
constexpr char kWarmingTarget[] = "morvane::reader::warming";
constexpr auto kGcTick = std::chrono::seconds(1);

// One tick of the warming garbage thread: when a warmed generation is no longer live, the warmers
// drop what they kept for it.
void collect_dead_generations(WarmingState& state) {
  common::PoisonLock lock(state.mutex);
  if (lock.poisoned()) common::fatal("the warming state's lock is poisoned");
  std::unordered_set<uint64_t> live_ids;
  const auto live = state.inventory->list();
  for (const auto& g : live) live_ids.insert(g->generation_id);
  bool all_live = true;
  for (uint64_t id : state.warmed_generation_ids) all_live = all_live && live_ids.contains(id);
  if (all_live) return;
  for (const std::shared_ptr<Warmer>& w : state.prune_warmers()) w->release_generations(live);
  state.warmed_generation_ids = std::move(live_ids);
}

// The loop of "morvane-warm-gc". It ends once the warming state is gone (nothing could ever be
// warmed again); a tick that fails is logged and the loop goes on.
void gc_loop(std::weak_ptr<WarmingState> weak) {
  for (;;) {
    std::this_thread::sleep_for(kGcTick);
    std::shared_ptr<WarmingState> state = weak.lock();
    if (!state) return;
    try {
      collect_dead_generations(*state);
    } catch (const common::FatalError& e) {
      KEL_LOG_ERROR(kWarmingTarget, "Panic in Warmer GC {}", common::debug_str(e.what()));
    }
  }
}

}  // namespace

std::vector<std::shared_ptr<Warmer>> WarmingState::prune_warmers() {
  std::vector<std::shared_ptr<Warmer>> live;
  std::vector<std::weak_ptr<Warmer>> kept;
  for (const auto& weak : warmers) {
    if (auto w = weak.lock()) {
      live.push_back(std::move(w));
      kept.push_back(weak);
    }
  }
  warmers = std::move(kept);
  return live;
}

InnerIndexReader::InnerIndexReader(index::Index index, std::shared_ptr<WarmingState> warming,
                                   size_t doc_store_cache_blocks, BeforeInstallHook before_install)
    : index_(std::move(index)),
      warming_(std::move(warming)),
      inventory_(warming_->inventory),
      doc_store_cache_blocks_(doc_store_cache_blocks),
      before_install_(std::move(before_install)) {}

Result<Searcher, EngineError> InnerIndexReader::create_searcher() {
  std::vector<core::SegmentReader> readers;
  SearcherGeneration generation;
  {
    auto lock = index_.directory().acquire_lock(directory::kMetaLock);
    if (!lock.ok()) return err(EngineError::lock_failure(std::move(lock).error(), std::nullopt));
    const index::IndexMeta metas = KEL_TRY(index_.load_metas());
    const auto shared_index = std::make_shared<const index::Index>(index_);
    readers.reserve(metas.segments.size());
    for (const index::SegmentMeta& meta : metas.segments) {
      readers.push_back(KEL_TRY(core::SegmentReader::open(index::Segment{shared_index, meta})));
    }
    // Under the lock: the id orders this reading of the commit among the reader's others.
    generation.generation_id = generation_counter_.fetch_add(1);
  }
  generation.segments = SearcherGeneration::segments_of(readers);
  std::shared_ptr<const SearcherGeneration> tracked = inventory_->track(std::move(generation));
  Searcher searcher =
      KEL_TRY(Searcher::create(index_, std::move(readers), std::move(tracked), doc_store_cache_blocks_));
  KEL_TRY_STATUS(warm(searcher));
  return searcher;
}

Status<EngineError> InnerIndexReader::warm(const Searcher& searcher) {
  common::PoisonLock lock(warming_->mutex);
  if (lock.poisoned()) return err(EngineError::poisoned());
  const std::vector<std::shared_ptr<Warmer>> warmers = warming_->prune_warmers();
  if (warmers.empty()) return common::ok_unit;
  if (!warming_->gc_thread_started) {
    std::weak_ptr<WarmingState> weak = warming_;
    auto gc = common::try_spawn("morvane-warm-gc", [weak] { gc_loop(weak); });
    if (!gc.ok()) return err(EngineError::system_error("Failed to spawn warmer GC thread"));
    gc->detach();
    warming_->gc_thread_started = true;
  }
  warming_->warmed_generation_ids.insert(searcher.generation().generation_id);
  const size_t threads = std::min(warming_->warming_threads, warmers.size());
  if (threads >= 2) {
    std::unique_ptr<core::Executor> pool = KEL_TRY(core::Executor::pool(threads, "morvane-warm-"));
    auto task = [&](size_t i) -> Result<common::Unit, EngineError> { return warmers[i]->warm(searcher); };
    KEL_TRY(pool->map<common::Unit>(task, warmers.size()));
    return common::ok_unit;
  }
  for (const std::shared_ptr<Warmer>& w : warmers) KEL_TRY_STATUS(w->warm(searcher));
  return common::ok_unit;
}

void InnerIndexReader::install(Searcher searcher) {
  if (before_install_) before_install_(searcher);
  // Declared before the lock: a searcher whose last holder this is goes after the lock is released.
  std::optional<Searcher> current;
  common::MutexLock lock(install_mutex_);
  current = slot_.load();
  if (current && current->generation().generation_id > searcher.generation().generation_id) return;
  slot_.store(std::move(searcher));
}

Status<EngineError> InnerIndexReader::reload() {
  install(KEL_TRY(create_searcher()));
  return common::ok_unit;
}

Result<IndexReader, EngineError> IndexReaderBuilder::try_into_reader() const {
  auto warming = std::make_shared<WarmingState>();
  warming->inventory = std::make_shared<GenerationInventory>();
  {
    common::PoisonLock lock(warming->mutex);
    warming->warming_threads = warming_threads;
    warming->warmers = warmers;
  }
  auto inner =
      std::make_shared<InnerIndexReader>(index, std::move(warming), doc_store_cache_blocks, before_install_for_testing);
  std::shared_ptr<const directory::WatchHandle> watch;
  if (reload_mode == ReloadMode::OnCommit) {
    // Before the first searcher reads meta.json: a commit made in between then reloads this reader
    // as it does the directory's other watchers, and the swap keeps the newer of the two searchers.
    watch = std::make_shared<const directory::WatchHandle>(index.directory().watch([inner] {
      auto reloaded = inner->reload();
      if (!reloaded.ok()) {
        KEL_LOG_ERROR(kReaderTarget, "Error while loading searcher after commit was detected. {}",
                      reloaded.error().debug());
      }
    }));
  }
  inner->install(KEL_TRY(inner->create_searcher()));
  return IndexReader(std::move(inner), std::move(watch));
}

}  // namespace morvane::reader
