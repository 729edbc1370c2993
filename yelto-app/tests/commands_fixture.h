// A rig for the command tests: AppState over an in-memory engine whose every step can be made to
// fail, both work channels with their receiving ends, fakes of the desktop services, and a
// dispatcher over them. Calls go through the same entry the shell uses.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvane-common/channel.h"
#include "morvane-common/json.h"
#include "yelto-app/src/main/commands/dispatcher.h"
#include "yelto-app/src/main/platform/fakes.h"
#include "yelto-app/src/main/shell/app_state.h"
#include "yelto-app/tests/test_support.h"

namespace yelto::app {
inline void PrintTo(const CommandOutput& o, std::ostream* os) {
  const char* kind = o.kind == CommandOutput::Kind::Json ? "json" : o.kind == CommandOutput::Kind::Bytes ? "bytes" : "error";
  *os << kind << "(" << (o.data.size() > 300 ? o.data.substr(0, 300) + "..." : o.data) << ")";
}
}  // namespace yelto::app

namespace yelto::commands::testing {

namespace mc = morvane::common;
namespace json = morvane::common::json;

// Settings and signatures in memory; each operation fails with its own text when asked to.
class TestStore final : public app::StateStoreHandle {
 public:
  std::optional<state::Config> config;
  std::vector<std::pair<std::string, std::string>> mtimes;
  bool fail_load = false, fail_save = false, fail_mtimes = false;
  int saves = 0;

  mc::Result<std::vector<std::pair<std::string, std::string>>, state::AppError> all_mtimes() override {
    if (fail_mtimes) return mc::err(state::AppError::other("DB corrupted: mtimes"));
    return mtimes;
  }
  bool fail_remove = false;
  std::vector<std::vector<std::string>> removed;  // each call's keys
  mc::Status<state::AppError> remove_mtimes(const std::vector<std::string>& keys) override {
    if (fail_remove) return mc::err(state::AppError::other("borrado de firmas roto"));
    removed.push_back(keys);
    std::erase_if(mtimes, [&](const auto& row) { return std::find(keys.begin(), keys.end(), row.first) != keys.end(); });
    return mc::ok_unit;
  }
  // Files whose text could not be read, by key, with why; each unread_of call's keys.
  std::map<std::string, std::string> unread;
  std::vector<std::vector<std::string>> unread_asked;
  bool fail_unread = false;
  mc::Result<std::vector<std::optional<std::string>>, state::AppError> unread_of(
      const std::vector<std::string>& keys) override {
    unread_asked.push_back(keys);
    if (fail_unread) return mc::err(state::AppError::other("DB corrupted: unread"));
    std::vector<std::optional<std::string>> found;
    for (const std::string& key : keys) {
      auto row = unread.find(key);
      found.push_back(row == unread.end() ? std::nullopt : std::optional<std::string>(row->second));
    }
    return found;
  }
  mc::Result<std::optional<state::Config>, state::AppError> load_config() override {
    if (fail_load) return mc::err(state::AppError::other("lectura rota"));
    return config;
  }
  mc::Status<state::AppError> save_config(const state::Config& c) override {
    if (fail_save) return mc::err(state::AppError::other("escritura rota"));
    ++saves;
    config = c;
    return mc::ok_unit;
  }
  void close() override {}
};

// An index whose answers the test sets; it records what it was asked, and each writing step can
// be made to fail (as when a background job holds the writer). Its snapshots read the answers set
// here (set them before a call), record under `asked`, and run `while_searching` inside a search:
// a test holds a search there.
class TestIndex final : public app::DocumentIndexHandle {
 public:
  std::uint64_t docs = 0;
  app::SearchPage page;
  std::vector<app::SearchQuery> queries;
  std::map<std::string, app::Preview, std::less<>> previews;
  std::vector<std::pair<std::string, std::string>> preview_calls;
  app::IndexCounts counts;
  std::optional<std::string> fail_search, fail_delete, fail_index;
  std::vector<std::vector<std::string>> deleted;   // each call's keys
  std::vector<std::vector<std::string>> indexed;   // each call's paths
  app::PathsIndexed index_result;
  std::function<void(const app::SearchQuery&)> while_searching;
  // Run as the paths of index_paths are read (with the engine lock let go): a test holds a read there.
  std::function<void()> while_reading;
  mutable std::mutex asked;  // over queries and preview_calls

  std::uint64_t num_docs() override { return docs; }
  mc::Result<app::IndexSnapshotPtr, state::AppError> snapshot() override {
    return app::IndexSnapshotPtr(std::make_shared<Snapshot>(this));
  }
  mc::Status<state::AppError> delete_documents(const std::vector<std::string>& keys) override {
    if (fail_delete) return mc::err(state::AppError::other(*fail_delete));
    deleted.push_back(keys);
    docs -= std::min<std::uint64_t>(docs, keys.size());
    return mc::ok_unit;
  }
  // Its reader runs `while_reading` (as it was when the reader was taken) and reads nothing.
  std::shared_ptr<app::PathsReader> paths_reader() override { return std::make_shared<Reader>(while_reading); }
  mc::Result<app::PathsIndexed, state::AppError> write_paths(const app::PathsRead& read) override {
    std::vector<std::string> named;
    for (const app::PathToIndex& p : read.paths()) named.push_back(p.named);
    indexed.push_back(std::move(named));
    if (fail_index) return mc::err(state::AppError::other(*fail_index));
    docs += index_result.indexed;
    return index_result;
  }
  void close() override {}

 private:
  struct Reader final : app::PathsReader {
    explicit Reader(std::function<void()> hook) : while_reading(std::move(hook)) {}
    std::unique_ptr<app::PathsRead> read(const std::vector<app::PathToIndex>& paths) override {
      if (while_reading) while_reading();
      return std::make_unique<app::PathsRead>(paths);
    }
    std::function<void()> while_reading;
  };
  struct Snapshot final : app::IndexSnapshot {
    explicit Snapshot(TestIndex* i) : index(i) {}
    mc::Result<app::SearchPage, state::AppError> search(const app::SearchQuery& q) const override {
      {
        std::lock_guard lock(index->asked);
        index->queries.push_back(q);
      }
      if (index->while_searching) index->while_searching(q);
      if (index->fail_search) return mc::err(state::AppError::other(*index->fail_search));
      return index->page;
    }
    mc::Result<std::optional<app::Preview>, state::AppError> preview(std::string_view id,
                                                                     std::string_view query) const override {
      {
        std::lock_guard lock(index->asked);
        index->preview_calls.emplace_back(id, query);
      }
      if (index->fail_search) return mc::err(state::AppError::other(*index->fail_search));
      auto it = index->previews.find(id);
      if (it == index->previews.end()) return std::optional<app::Preview>();
      return std::optional<app::Preview>(it->second);
    }
    mc::Result<app::IndexCounts, state::AppError> index_counts() const override {
      if (index->fail_search) return mc::err(state::AppError::other(*index->fail_search));
      return index->counts;
    }
    TestIndex* index;
  };
};

// The page's side of the events: each one as "name payload".
class TestEvents final : public app::EventSink {
 public:
  std::vector<std::string> seen;
  void emit(const std::string& event, const std::string& payload_json) override {
    seen.push_back(event + " " + payload_json);
  }
};

// An opener that records its calls and can refuse; `meanwhile` runs while the opener is watched
// (as a quit of the window may).
class TestOpener final : public platform::DesktopOpener {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> refuse;
  std::function<void(const std::string&)> meanwhile;
  mc::Status<std::string> open_path(const std::string& path) override {
    calls.push_back("open " + path);
    if (meanwhile) meanwhile(path);
    if (refuse) return mc::err(*refuse);
    return mc::ok_unit;
  }
  mc::Status<std::string> show_in_folder(const std::string& path) override {
    calls.push_back("show " + path);
    if (meanwhile) meanwhile(path);
    if (refuse) return mc::err(*refuse);
    return mc::ok_unit;
  }
};

// A hotkey service that logs every step, parsing included, into a shared log, and keeps what is
// registered.
class TestHotkeys final : public platform::HotkeyService {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> refuse;
  std::set<platform::Accelerator> active;
  void set_handler(Handler) override {}
  mc::Result<platform::Accelerator, std::string> parse(std::string_view text) override {
    calls.push_back("parse " + std::string(text));
    return platform::parse_accelerator(text);
  }
  mc::Status<std::string> register_shortcut(const platform::Accelerator& a) override {
    calls.push_back("register " + a.text());
    if (refuse) return mc::err(*refuse);
    if (!active.insert(a).second) return mc::err(a.text() + " is already registered");
    return mc::ok_unit;
  }
  mc::Status<std::string> unregister(const platform::Accelerator& a) override {
    calls.push_back("unregister " + a.text());
    if (active.erase(a) == 0) return mc::err(a.text() + " is not registered");
    return mc::ok_unit;
  }
  mc::Status<std::string> unregister_all() override {
    calls.emplace_back("unregister_all");
    active.clear();
    return mc::ok_unit;
  }
  std::vector<platform::Accelerator> registered() const override { return {active.begin(), active.end()}; }
  // What the desktop answers to a press now: the shortcuts registered, as text.
  std::vector<std::string> working() const {
    std::vector<std::string> out;
    for (const platform::Accelerator& a : active) out.push_back(a.text());
    return out;
  }
};

struct CommandRig {
  TestStore* store = nullptr;
  TestIndex* index = nullptr;
  std::optional<mc::Receiver<app::Job>> job_rx;
  std::optional<mc::Receiver<app::WatchCommand>> watch_rx;
  std::shared_ptr<app::AppState> state;
  app::AppHandle app;
  TestHotkeys hotkeys;
  TestOpener opener;
  TestEvents events;
  platform::MapEnvironment env;
  yelto::testing::TempDir temp;  // stands for the private temporary folder
  // What the folder commands find at a path: a readable folder for every absolute path not named
  // here (the tests' folders are not on disk).
  std::map<std::string, platform::FolderState> folder_states;
  // Run inside each lookup of a folder, before its answer: a test holds a lookup there.
  std::function<void(std::string_view)> while_looking_up;
  std::unique_ptr<Dispatcher> dispatcher;

  // `adjust` sets what else the dispatcher's services should hold (hooks, bounds) before it is made.
  explicit CommandRig(std::optional<state::Config> config = state::default_config(),
                      const std::function<void(CommandServices&)>& adjust = {}) {
    auto s = std::make_unique<TestStore>();
    auto i = std::make_unique<TestIndex>();
    store = s.get();
    index = i.get();
    store->config = std::move(config);
    auto [jt, jr] = mc::channel<app::Job>();
    auto [wt, wr] = mc::channel<app::WatchCommand>();
    job_rx.emplace(std::move(jr));
    watch_rx.emplace(std::move(wr));
    state = std::make_shared<app::AppState>(std::make_shared<std::atomic<bool>>(false),
                                            std::make_shared<std::atomic<bool>>(false),
                                            app::Engine(std::move(i), std::move(s)), std::move(jt), std::move(wt));
    app.manage(state);
    app.hotkeys = &hotkeys;
    app.events = &events;
    CommandServices services;
    services.env = &env;
    services.opener = &opener;
    services.temp_dir = temp.path();
    services.folder_state = [this](std::string_view path) {
      if (while_looking_up) while_looking_up(path);
      auto found = folder_states.find(std::string(path));
      if (found != folder_states.end()) return found->second;
      return path.starts_with('/') ? platform::FolderState::Folder : platform::FolderState::NotAbsolute;
    };
    if (adjust) adjust(services);
    dispatcher = std::make_unique<Dispatcher>(std::move(services));
  }

  // Calls a command with an argument object given as JSON text; nothing when not handled.
  std::optional<app::CommandOutput> call(std::string_view name, const std::string& args = "{}") {
    auto parsed = json::parse(args);
    if (!parsed.ok()) throw std::runtime_error("bad test JSON: " + args);
    return dispatcher->invoke(app, name, app::CommandInput(std::move(parsed).value()));
  }
  std::optional<app::CommandOutput> call_bytes(std::string_view name, std::string bytes) {
    return dispatcher->invoke(app, name, app::CommandInput(std::move(bytes)));
  }

  std::vector<app::Job> jobs() {
    std::vector<app::Job> out;
    for (;;) {
      auto j = job_rx->try_recv();
      if (!j.ok()) break;
      out.push_back(std::move(j).value());
    }
    return out;
  }
  std::vector<app::WatchCommand> watches() {
    std::vector<app::WatchCommand> out;
    for (;;) {
      auto w = watch_rx->try_recv();
      if (!w.ok()) break;
      out.push_back(std::move(w).value());
    }
    return out;
  }

  // A holder of the lock unwinds by an exception: the lock stays poisoned.
  template <class T>
  static void poison(mc::Mutex<T>& m) {
    try {
      auto g = m.lock();
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  }
};

inline app::CommandOutput ok_json(std::string text) { return app::CommandOutput::json(std::move(text)); }
inline app::CommandOutput failure(std::string text) { return app::CommandOutput::error(std::move(text)); }

inline std::string json_string(std::string_view s) {
  std::string out;
  json::Writer(out).string(s);
  return out;
}

}  // namespace yelto::commands::testing
