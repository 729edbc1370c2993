// Search, preview and statistics: read-only questions to the engine, and the data folder's path.
//
// The engine lock is held only to take the index's snapshot; the question is then answered on the
// snapshot with the lock let go, so a long search holds up neither another search nor the
// commands and local-file requests that the window's thread answers, nor the jobs' engine steps.
// A search's page takes the lock once more, briefly, to look its own hits up among the files whose
// text could not be read.
#include <condition_variable>
#include <mutex>

#include "yelto-extract/extract.h"
#include "yelto-app/src/main/commands/bodies.h"
#include "yelto-app/src/main/platform/paths.h"

namespace yelto::commands {

namespace mc = morvane::common;

namespace {

// The index's current view, taken under the engine lock: "estado bloqueado" when the lock is
// poisoned, the closed index's text after the quit closed the engine.
mc::Result<app::IndexSnapshotPtr, std::string> index_snapshot(app::AppState& state) {
  auto engine = state.engine.lock();
  if (engine.poisoned()) return mc::err(std::string(kStateLocked));
  auto snapshot = engine->snapshot();
  if (!snapshot.ok()) return mc::err(snapshot.error().display());
  return std::move(snapshot).value();
}

// Previews ask for the engine lock one at a time. While a job's engine step holds it, the selection
// may pass over many hits, each asking for its preview: one of them waits for the lock, the newest
// waits for its turn after it, and every other one, replaced by a newer selection, gives up at once
// instead of waiting and running when the lock is let go. So at most two previews wait at once.
class PreviewTurn {
 public:
  // Waits until no other preview waits for the engine lock; false once `ctx` was replaced.
  bool take(const CommandContext& ctx) {
    std::unique_lock lock(mu_);
    // A newer preview has come: those that wait for their turn look whether they are replaced.
    arrived_.notify_all();
    arrived_.wait(lock, [&] { return !taken_ || ctx.replaced(); });
    if (ctx.replaced()) return false;
    taken_ = true;
    return true;
  }
  void give() {
    {
      std::lock_guard lock(mu_);
      taken_ = false;
    }
    arrived_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  bool taken_ = false;  // guarded by mu_
};

PreviewTurn& preview_turn() {
  static PreviewTurn turn;
  return turn;
}

}  // namespace

// One page of hits, ordered, counted and cut by the engine; the page cannot choose its size.
CommandOutput search(CommandContext& ctx, CommandArgs& args) {
  app::SearchQuery query;
  query.text = args.text(0);
  query.types = args.text_list(1);
  query.scope = args.text(2);
  query.search_in = args.text(3);
  query.filters = args.filters(4);
  app::SortSpec sort = args.sort_spec(5);
  query.sort_field = std::move(sort.field);
  query.sort_dir = std::move(sort.dir);
  query.limit = kSearchPageSize;
  query.offset = args.unsigned_int(6);
  if (ctx.replaced()) return answer_error(kReplaced);
  auto snapshot = index_snapshot(*ctx.state);
  if (!snapshot.ok()) return answer_error(snapshot.error());
  // Taking the snapshot may have waited for a job's engine step; typing that went on meanwhile has
  // replaced this search, which then does not run at all.
  if (ctx.replaced()) return answer_error(kReplaced);
  auto page = (*snapshot)->search(query);
  if (!page.ok()) return answer_error(page.error().display());
  {
    // What the store says now of the page's hits; a quit meanwhile answers as a closed index does.
    auto engine = ctx.state->engine.lock();
    if (engine.poisoned()) return answer_error(kStateLocked);
    if (auto noted = engine->note_unread(*page); !noted.ok()) return answer_error(noted.error().display());
  }
  return answer_json(*page);
}

// The document's marked-up body; null (a success) when no document has the id. Only the newest
// call matters: a preview of a hit the selection has passed over gives up before it runs.
CommandOutput get_preview(CommandContext& ctx, CommandArgs& args) {
  const std::string id = args.text(0);
  const std::string query = args.text(1);
  if (!preview_turn().take(ctx)) return answer_error(kReplaced);
  auto snapshot = index_snapshot(*ctx.state);
  preview_turn().give();
  if (!snapshot.ok()) return answer_error(snapshot.error());
  // Taking the snapshot may have waited for a job's engine step; a newer selection meanwhile has
  // replaced this preview, which then does not run at all.
  if (ctx.replaced()) return answer_error(kReplaced);
  auto preview = (*snapshot)->preview(id, query);
  if (!preview.ok()) return answer_error(preview.error().display());
  return answer_json(*preview);
}

// The documents the current reader sees; 0 when the engine lock is poisoned (no error answer).
CommandOutput num_docs(CommandContext& ctx, CommandArgs&) {
  auto engine = ctx.state->engine.lock();
  if (engine.poisoned()) return answer_unsigned(0);
  return answer_unsigned(engine->num_docs());
}

// Documents by source. The page takes three zeros for an empty index and shows its welcome in place
// of the results, so counts that could not be made are never zeros: they fail as a search would,
// with "estado bloqueado", the closed index's text or the engine's (the damage of an index file
// says the index must be rebuilt).
CommandOutput index_counts(CommandContext& ctx, CommandArgs&) {
  auto snapshot = index_snapshot(*ctx.state);
  if (!snapshot.ok()) return answer_error(snapshot.error());
  auto counts = (*snapshot)->index_counts();
  if (!counts.ok()) return answer_error(counts.error().display());
  return answer_json(*counts);
}

// The data folder (which holds the index folder and the state file), neither created nor tested;
// bytes that are not UTF-8 come out as U+FFFD.
CommandOutput index_path(CommandContext& ctx, CommandArgs&) {
  return answer_text(extract::utf8_lossy(platform::data_dir(*ctx.services.env)));
}

}  // namespace yelto::commands
