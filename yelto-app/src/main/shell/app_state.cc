/*
 * Holds the application's shared state and answers questions from the stored settings. AppState
 * loads the settings once when built and then has the engine report each stored change to its
 * AdmissionSettings, which publishes them as a snapshot that readers take under a short lock. The
 * config functions instead load the settings afresh under the engine lock and fall back to a fixed
 * answer when that fails. Look-ups on a folder's place may wait, so they run through place_call
 * without the engine lock. AppHandle::manage has to run before anything asks for the state.
 */
#include "yelto-app/src/main/shell/app_state.h"

#include <algorithm>

#include "morvane-common/fatal.h"
#include "morvane-common/log.h"
#include "morvane-common/stalled_places.h"

namespace yelto::app {

namespace mc = morvane::common;

namespace {
constexpr const char* kLog = "yelto_app::shell";
}  // namespace

void AdmissionSettings::update(const Config& config) {
  auto next = std::make_shared<Roots>();
  next->folders = config.indexing.paths;
  next->pst_files = config.indexing.pst_paths;
  platform::RootResolver::Listed listed(config.indexing.listed_leads.begin(), config.indexing.listed_leads.end());
  // A listed entry named through a link lies on the place where it led when it was listed: a share
  // that stops answering under it is that place (morvane-common/stalled_places.h).
  for (const auto& [root, lead] : listed) mc::place_leads(root, lead);
  // The new snapshot is filled before the lock is taken, which guards only lookup_ and current_.
  // Either branch moves `listed` away, so the loop over it has to come first. A reader that
  // already took the old snapshot keeps it whole.
  std::lock_guard lock(mu_);
  next->resolver = lookup_ ? std::make_shared<platform::RootResolver>(lookup_, std::move(listed))
                           : std::make_shared<platform::RootResolver>(std::move(listed));
  current_ = std::move(next);
}

// Takes effect at the next update: the resolver already in the current snapshot is not rebuilt.
void AdmissionSettings::look_up_through(platform::RootResolver::Lookup lookup) {
  std::lock_guard lock(mu_);
  lookup_ = std::move(lookup);
}

// Only the pointer is copied under the lock; the lists are copied after it is released. The result
// owns its lists but shares the snapshot's resolver.
platform::AdmissionRoots AdmissionSettings::roots(std::string temp_dir, std::string data_dir) const {
  std::shared_ptr<const Roots> now;
  {
    std::lock_guard lock(mu_);
    now = current_;
  }
  platform::AdmissionRoots roots;
  roots.folders = now->folders;
  roots.pst_files = now->pst_files;
  roots.temp_dir = std::move(temp_dir);
  roots.data_dir = std::move(data_dir);
  roots.resolver = now->resolver;
  return roots;
}

bool AdmissionSettings::lists_pst_file(std::string_view path) const {
  std::shared_ptr<const Roots> now;
  {
    std::lock_guard lock(mu_);
    now = current_;
  }
  // Compares the text exactly, so another spelling of the same file's path does not match.
  return std::find(now->pst_files.begin(), now->pst_files.end(), path) != now->pst_files.end();
}

AppState::AppState(Flag paused_, Flag cancel_, Engine engine_, mc::Sender<Job> job_tx_,
                   mc::Sender<WatchCommand> watch_tx_)
    : paused(std::move(paused_)),
      cancel(std::move(cancel_)),
      engine(std::move(engine_)),
      job_tx(std::move(job_tx_)),
      watch_tx(std::move(watch_tx_)) {
  // One hold of the engine lock covers both the load and the registration, so a change made under
  // that lock cannot fall between them. The callback keeps `this`, so the state must stay at its
  // address for as long as the engine may call it.
  auto e = engine.lock();
  if (auto config = e->load_config(); config.ok()) admission.update(*config);
  e->settings_stored([this](const Config& config) { admission.update(config); });
}

void AppHandle::manage(std::shared_ptr<AppState> state) {
  // The state is registered once; a second call would replace an object that callers may hold by
  // reference.
  KEL_ASSERT(state_ == nullptr);
  state_ = std::move(state);
}

AppState& AppHandle::state() const {
  if (state_ == nullptr)
    mc::fatal(std::string("application state used before it was registered: ") + AppState::kTypeName);
  return *state_;
}

namespace {

// Loads the settings under the engine lock; nothing when the lock is poisoned or loading fails.
std::optional<Config> load_settings(const AppHandle& app) {
  AppState& s = app.state();
  auto guard = s.engine.lock();
  if (guard.poisoned()) return std::nullopt;
  auto cfg = guard->load_config();
  if (!cfg.ok()) return std::nullopt;
  return std::move(cfg).value();
}

}  // namespace

// An empty list means either that no PST file is listed or that the settings could not be loaded.
std::vector<std::string> config_pst_paths(const AppHandle& app) {
  auto cfg = load_settings(app);
  if (!cfg) return {};
  return std::move(cfg->indexing.pst_paths);
}

// Here a failed load is nullopt, so a caller can tell it from an empty list, where no folder is
// enabled. With paths A, B and disabled_paths B, the result is A; the order of the settings is
// kept.
std::optional<std::vector<std::string>> config_enabled_folders(const AppHandle& app) {
  auto cfg = load_settings(app);
  if (!cfg) return std::nullopt;
  std::vector<std::string> out;
  for (std::string& p : cfg->indexing.paths) {
    bool disabled = false;
    for (const std::string& d : cfg->indexing.disabled_paths) {
      if (d == p) {
        disabled = true;
        break;
      }
    }
    if (!disabled) out.push_back(std::move(p));
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> config_scan_filters(const AppHandle& app) {
  auto cfg = load_settings(app);
  if (!cfg) return {};
  return {std::move(cfg->indexing.file_types), std::move(cfg->indexing.excluded)};
}

std::string config_hotkey(const AppHandle& app) {
  auto cfg = load_settings(app);
  // The fallback serves only a failed load; a stored hotkey is returned as it is, even when empty.
  if (!cfg) return "Alt+Space";
  return std::move(cfg->ui.hotkey);
}

platform::AdmissionRoots admission_roots(const AppHandle& app, std::string temp_dir, std::string data_dir) {
  return app.state().admission.roots(std::move(temp_dir), std::move(data_dir));
}

// Works in three steps: list the entries without a lead, look each one up with the engine lock
// released, then load the settings again and add what was found. Saving the first copy instead
// would undo changes made during the look-ups.
void record_unrecorded_leads(const AppHandle& app) {
  std::vector<std::string> unrecorded;
  if (std::optional<Config> config = load_settings(app)) {
    const auto& ix = config->indexing;
    for (const auto* list : {&ix.paths, &ix.pst_paths}) {
      for (const std::string& root : *list)
        if (ix.listed_leads.count(root) == 0) unrecorded.push_back(root);
    }
  }
  // Each look-up is a call on the entry's place: an entry on a share that stopped answering is not
  // looked up now (the next start records it), and holds no more than the place's one wait.
  std::map<std::string, std::string> found;
  for (const std::string& root : unrecorded) {
    auto lead = mc::place_call({root, {}, {}}, [root](mc::Progress&) { return platform::where_root_leads(root); });
    // The outer optional is empty when the call gave no answer, the inner one when the look-up
    // found no lead. Either way the entry stays unrecorded.
    if (lead.value && *lead.value) found.emplace(root, std::move(**lead.value));
  }
  if (found.empty()) return;
  auto engine = app.state().engine.lock();
  if (engine.poisoned()) return;
  auto config = engine->load_config();
  if (!config.ok()) return;
  // Only what the settings still list, and still without a lead (save_config keeps no other).
  for (auto& [root, lead] : found) config->indexing.listed_leads.emplace(root, std::move(lead));
  if (auto saved = engine->save_config(*config); !saved.ok())
    KEL_LOG_WARN(kLog, "where the listed entries lead could not be recorded: {}", saved.error().display());
}

std::vector<std::string> folders_as_listed(const AppHandle& app, const std::vector<std::string>& folders,
                                           const mc::CallBound& bound, std::vector<UnreadPart>* refused) {
  // One snapshot serves the whole loop, so all folders are judged by the same settings. The two
  // directories are left empty because only the resolver is used.
  const platform::AdmissionRoots roots = admission_roots(app, {}, {});
  std::vector<std::string> out;
  for (const std::string& folder : folders) {
    // Three outcomes: false keeps the folder, true means it leads elsewhere, and no value means
    // its place did not answer. The lambda holds its own copies of the resolver and the path, so
    // it does not depend on this function's locals.
    const std::optional<bool> elsewhere =
        mc::place_call({folder, folder, bound}, [resolver = roots.resolver, folder](mc::Progress&) {
          return resolver->leads_elsewhere(folder);
        }).value;
    if (!elsewhere) {
      KEL_LOG_WARN(kLog, "the folder {} is not read: its place does not answer", folder);
    } else if (*elsewhere) {
      KEL_LOG_WARN(kLog, "the folder {} is not read: it leads elsewhere than when it was listed", folder);
    }
    if (elsewhere && !*elsewhere) {
      out.push_back(folder);
    } else if (refused != nullptr) {
      // A value here can only be true, since false was taken by the branch above.
      refused->push_back(UnreadPart{folder, elsewhere ? UnreadWhy::LeadsElsewhere : UnreadWhy::NoAnswer});
    }
  }
  return out;
}

void emit_docs_changed(const AppHandle& app) {
  std::uint64_t count = 0;
  {
    // The lock is released before the event is sent, so a listener does not run under it. With a
    // poisoned lock the event still goes out, with a count of 0.
    auto engine = app.state().engine.lock();
    if (!engine.poisoned()) count = engine->num_docs();
  }
  if (app.events != nullptr) app.events->emit("docs:changed", "{\"count\":" + std::to_string(count) + "}");
}

}  // namespace yelto::app
