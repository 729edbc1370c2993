// The shell's engine seam over one application engine, as the jobs' tests and benchmarks use it:
// the index handle answers the document count and hands the jobs the engine; the store handle
// reads and writes the settings. Searches through the seam find nothing (the tests search the
// engine itself).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "yelto-app/src/main/shell/engine.h"
#include "yelto-state/state.h"

namespace yelto::jobs::testing {

namespace mc = morvane::common;

class EngineIndex final : public app::EmptyDocumentIndex {
 public:
  explicit EngineIndex(std::shared_ptr<state::Engine> e) : engine_(std::move(e)) {}
  std::uint64_t num_docs() override { return engine_ ? engine_->num_docs() : 0; }
  state::Engine* jobs_engine() override { return engine_.get(); }
  void close() override { engine_.reset(); }

 private:
  std::shared_ptr<state::Engine> engine_;
};

class EngineStore final : public app::StateStoreHandle {
 public:
  // With `settings_fail` set, the settings cannot be read (a read error of the state file).
  explicit EngineStore(std::shared_ptr<state::Engine> e, std::shared_ptr<std::atomic<bool>> settings_fail = nullptr)
      : engine_(std::move(e)), settings_fail_(std::move(settings_fail)) {}
  mc::Result<std::vector<std::pair<std::string, std::string>>, state::AppError> all_mtimes() override {
    return engine_->all_mtimes();
  }
  mc::Result<std::vector<std::pair<std::string, std::string>>, state::AppError> mtimes_with_prefix(
      std::string_view prefix) override {
    return engine_->mtimes_with_prefix(prefix);
  }
  mc::Status<state::AppError> remove_mtimes(const std::vector<std::string>&) override {
    return mc::err(state::AppError::other("not used by the jobs"));
  }
  mc::Result<std::optional<state::Config>, state::AppError> load_config() override {
    if (settings_fail_ && settings_fail_->load()) return mc::err(state::AppError::other("Input/output error"));
    state::Config c = KEL_TRY(engine_->load_config());
    return std::optional<state::Config>(std::move(c));
  }
  mc::Status<state::AppError> save_config(const state::Config& c) override { return engine_->save_config(c); }
  void close() override { engine_.reset(); }

 private:
  std::shared_ptr<state::Engine> engine_;
  std::shared_ptr<std::atomic<bool>> settings_fail_;
};

}  // namespace yelto::jobs::testing
