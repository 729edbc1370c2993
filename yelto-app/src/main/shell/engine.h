// The application engine as the shell sees it: the full-text index and the state store, opened at
// start, read for the settings, closed at quit. The application engine implements these
// interfaces; until it exists, the in-memory stand-in below serves (stub_engine_backend()).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane-common/result.h"
#include "yelto-state/state.h"

namespace yelto::app {

using AppError = state::AppError;
using Config = state::Config;

class DocumentIndexHandle {
 public:
  virtual ~DocumentIndexHandle() = default;
  // Documents visible to the current reader.
  virtual std::uint64_t num_docs() = 0;
  // Ends any writer and releases the index (at quit).
  virtual void close() = 0;
};

class StateStoreHandle {
 public:
  virtual ~StateStoreHandle() = default;
  // Every row of "mtimes" in key order.
  virtual morvane::common::Result<std::vector<std::pair<std::string, std::string>>, AppError> all_mtimes() = 0;
  // Removes the keys from "mtimes" in one transaction.
  virtual morvane::common::Status<AppError> remove_mtimes(const std::vector<std::string>& keys) = 0;
  // The stored settings; nothing when none are stored.
  virtual morvane::common::Result<std::optional<Config>, AppError> load_config() = 0;
  virtual morvane::common::Status<AppError> save_config(const Config& config) = 0;
  // Closes the database cleanly (at quit).
  virtual void close() = 0;
};

// What start-up opens.
class EngineBackend {
 public:
  virtual ~EngineBackend() = default;
  // Creates the folder, checks its schema version, opens or creates the index and its reader.
  virtual morvane::common::Result<std::unique_ptr<DocumentIndexHandle>, AppError> open_index_folder(
      const std::string& path) = 0;
  // Opens or creates the database and makes sure the settings row exists.
  virtual morvane::common::Result<std::unique_ptr<StateStoreHandle>, AppError> open_state_store(
      const std::string& path) = 0;
};

// {index, store}: owned by AppState behind its mutex.
class Engine {
 public:
  Engine() = default;
  Engine(std::unique_ptr<DocumentIndexHandle> index, std::unique_ptr<StateStoreHandle> store)
      : index_(std::move(index)), store_(std::move(store)) {}

  DocumentIndexHandle& index() { return *index_; }
  StateStoreHandle& store() { return *store_; }
  bool is_open() const { return index_ != nullptr && store_ != nullptr; }

  // The stored settings, or the defaults when none are stored.
  morvane::common::Result<Config, AppError> load_config();
  morvane::common::Status<AppError> save_config(const Config& config) { return store_->save_config(config); }

  // Documents visible to the current reader.
  std::uint64_t num_docs() { return index_->num_docs(); }
  // Reads every "mtimes" row and counts the keys that begin with the bytes of `prefix` (no
  // separator test: folder callers pass state::folder_key_prefix(folder)).
  morvane::common::Result<std::uint64_t, AppError> count_keys_with_prefix(std::string_view prefix);

  // Closes the index (ending its writer) and then the store; later calls do nothing.
  void close();

 private:
  std::unique_ptr<DocumentIndexHandle> index_;
  std::unique_ptr<StateStoreHandle> store_;
};

// The stand-in until the application engine lands: an empty index and a store kept in memory
// (settings and signatures live only as long as the process). It creates the index folder and
// the database file's folder, so the data folder looks as it will.
std::unique_ptr<EngineBackend> stub_engine_backend();

}  // namespace yelto::app
