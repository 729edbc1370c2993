// A shell-side test rig: AppState over an in-memory engine, and an AppHandle wired to fakes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane-common/channel.h"
#include "yelto-app/src/main/platform/fakes.h"
#include "yelto-app/src/main/shell/app_state.h"

namespace yelto::app::testing {

// A store with settings the test sets; load_config fails when `fail_load` is set.
class MemoryStore final : public StateStoreHandle {
 public:
  // Empty means nothing was ever stored: load_config then succeeds with no value, unlike the error
  // given under `fail_load`.
  std::optional<Config> config;
  bool fail_load = false;
  std::vector<std::pair<std::string, std::string>> mtimes;
  // May be null, and then nothing is recorded; Rig points it at its own log.
  std::vector<std::string>* log = nullptr;

  morvane::common::Result<std::vector<std::pair<std::string, std::string>>, AppError> all_mtimes() override {
    if (log) log->push_back("all_mtimes");
    return mtimes;
  }
  morvane::common::Status<AppError> remove_mtimes(const std::vector<std::string>& keys) override {
    // Logs how many keys were asked for, not how many were found: three keys of which one exists
    // give "remove_mtimes 3".
    if (log) log->push_back("remove_mtimes " + std::to_string(keys.size()));
    std::erase_if(mtimes, [&](auto& kv) { return std::find(keys.begin(), keys.end(), kv.first) != keys.end(); });
    return morvane::common::ok_unit;
  }
  morvane::common::Result<std::optional<Config>, AppError> load_config() override {
    // The stored settings stay untouched, so clearing the flag makes them readable again.
    if (fail_load) return morvane::common::err(AppError::other("broken"));
    return config;
  }
  morvane::common::Status<AppError> save_config(const Config& c) override {
    config = c;
    return morvane::common::ok_unit;
  }
  void close() override {
    if (log) log->push_back("store.close");
  }
};

class MemoryIndex final : public EmptyDocumentIndex {
 public:
  std::uint64_t docs = 0;
  std::vector<std::string>* log = nullptr;
  std::uint64_t num_docs() override { return docs; }
  void close() override {
    if (log) log->push_back("index.close");
  }
};

// The handle, the exit callback and the two engine parts keep addresses of members, so a Rig must
// stay where it was built and not be copied or moved.
struct Rig {
  MemoryStore* store = nullptr;
  MemoryIndex* index = nullptr;
  morvane::common::Receiver<Job> job_rx;
  morvane::common::Receiver<WatchCommand> watch_rx;
  std::shared_ptr<AppState> state;
  AppHandlePtr app = std::make_shared<AppHandle>();
  platform::FakeWindow window;
  platform::FakeHotkeys hotkeys;
  platform::FakeTray tray;
  platform::FakeDialogs dialogs;
  std::vector<std::string> log;  // the exit asked for and the engine's closes, in order

  // `fail_load`: the settings cannot be read from the start.
  explicit Rig(std::optional<Config> config = std::nullopt, bool fail_load = false) {
    auto s = std::make_unique<MemoryStore>();
    auto i = std::make_unique<MemoryIndex>();
    // Taken before the unique_ptrs move into the Engine, which owns both objects; these pointers
    // are good only while it lives.
    store = s.get();
    index = i.get();
    // Set before the Engine gets the store, so a read made while it is being built already meets
    // these settings or the failure.
    store->config = std::move(config);
    store->fail_load = fail_load;
    store->log = &log;
    index->log = &log;
    auto [jt, jr] = morvane::common::channel<Job>();
    auto [wt, wr] = morvane::common::channel<WatchCommand>();
    job_rx = std::move(jr);
    watch_rx = std::move(wr);
    state = std::make_shared<AppState>(std::make_shared<std::atomic<bool>>(false),
                                       std::make_shared<std::atomic<bool>>(false),
                                       Engine(std::move(i), std::move(s)), std::move(jt), std::move(wt));
    // Without this, app->state() throws a FatalError.
    app->manage(state);
    app->main_window = &window;
    app->hotkeys = &hotkeys;
    app->tray = &tray;
    app->dialogs = &dialogs;
    // Records the code instead of ending the process. It shares the log with the closes, so a test
    // can compare their order.
    app->exit = [this](int code) { log.push_back("exit " + std::to_string(code)); };
  }

  // Marks the engine lock poisoned: a holder unwinds by an exception.
  void poison_engine() {
    // The guard is destroyed while the exception unwinds, which is what sets the mark. The
    // exception stops here, the mark stays, and the stored settings are unchanged.
    try {
      auto g = state->engine.lock();
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  }
};

inline Config config_with(std::vector<std::string> paths, std::vector<std::string> disabled = {},
                          std::vector<std::string> pst = {}) {
  // Everything but the three lists keeps its default, the hotkey included. A disabled folder has
  // to be in `paths` as well to stand for a switched-off one.
  Config c = state::default_config();
  c.indexing.paths = std::move(paths);
  c.indexing.disabled_paths = std::move(disabled);
  c.indexing.pst_paths = std::move(pst);
  return c;
}

}  // namespace yelto::app::testing
