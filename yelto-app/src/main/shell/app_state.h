// AppState: the one object through which the shell, the commands, the worker and the timer reach
// the engine, the two work channels and the pause and cancel flags. AppHandle: what every handler
// of the shell gets (the managed AppState, the window, the desktop services, the event sink).
//
// Lock order inside one caller: engine, then watch_tx, then job_tx. Two are held at once only where
// a folder leaves the index (the engine while its removal is queued on job_tx, so the settings that
// say it is gone are stored before the worker can run anything after the removal); nothing takes the
// engine while it holds a sender. `activity` is taken alone; `unread_folders` and `pst_states` alone
// or inside the engine's hold, and nothing is taken while either is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane-common/bounded_call.h"
#include "morvane-common/channel.h"
#include "morvane-common/sync.h"
#include "yelto-app/src/main/platform/dialogs.h"
#include "yelto-app/src/main/platform/file_access.h"
#include "yelto-app/src/main/platform/hotkey.h"
#include "yelto-app/src/main/platform/tray.h"
#include "yelto-app/src/main/platform/webview.h"
#include "yelto-app/src/main/shell/engine.h"
#include "yelto-app/src/main/shell/messages.h"

namespace yelto::app {

using Flag = std::shared_ptr<std::atomic<bool>>;

// The Outlook synchronisations sent to the worker and not finished yet. Every sender counts its
// job in (the timer only while none is counted, so that its syncs never pile up behind a long
// job), the worker counts each one out when it has run it.
class SyncTally {
 public:
  void add() { n_.fetch_add(1); }
  // Counts one in only when none is; answers whether it did.
  bool add_if_none() {
    std::uint32_t none = 0;
    return n_.compare_exchange_strong(none, 1);
  }
  // One was run, or could not be sent; never below none.
  void done() {
    std::uint32_t n = n_.load();
    while (n > 0 && !n_.compare_exchange_weak(n, n - 1)) {
    }
  }
  std::uint32_t count() const { return n_.load(); }

 private:
  std::atomic<std::uint32_t> n_{0};
};

// What the jobs last told the page about indexing: the payload of the last "index:state", and of
// the running job's last "index:progress". Events sent before the page listened are gone, so a page
// that starts listening asks for these (index_status).
struct IndexActivity {
  std::string state_json;     // empty until a job announced itself
  std::string progress_json;  // empty while no job runs
};

// What local files may be reached, as the settings last stored say: read by the local-file
// requests and the file commands without the engine lock, which a job's engine step may hold.
// Taken from the settings when AppState is made and again each time the engine stores them; each
// change brings a new RootResolver, so where the roots lead is looked up anew. Its lock is held
// only to copy or swap the record, and is taken after the engine lock when both are held (a store
// of the settings updates it under the engine lock), alone otherwise.
class AdmissionSettings {
 public:
  // The configured folders (enabled or not) and PST files of `config`.
  void update(const Config& config);
  // The roots with the program's own folders; none of the settings before the first update.
  platform::AdmissionRoots roots(std::string temp_dir, std::string data_dir) const;
  // Whether `path` is a configured PST file, its text compared as stored (the change handler asks
  // it of every path it is told of, on the notifier's thread, which must not wait for the engine).
  bool lists_pst_file(std::string_view path) const;
  // Tests: the resolvers of the next updates find where a root leads through `lookup` (one that
  // hangs as a look-up on a share that stopped answering does); unset: the file system's.
  void look_up_through(platform::RootResolver::Lookup lookup);

 private:
  struct Roots {
    std::vector<std::string> folders;
    std::vector<std::string> pst_files;
    std::shared_ptr<platform::RootResolver> resolver = std::make_shared<platform::RootResolver>();
  };
  mutable std::mutex mu_;
  std::shared_ptr<const Roots> current_ = std::make_shared<Roots>();  // guarded by mu_
  platform::RootResolver::Lookup lookup_;                             // guarded by mu_
};

struct AppState {
  static constexpr const char* kTypeName = "yelto_app::AppState";

  // Reads the settings once for `admission`, and has the engine update it with each store.
  AppState(Flag paused_, Flag cancel_, Engine engine_, morvane::common::Sender<Job> job_tx_,
           morvane::common::Sender<WatchCommand> watch_tx_);

  Flag paused;
  Flag cancel;
  morvane::common::Mutex<Engine> engine;
  morvane::common::Mutex<morvane::common::Sender<Job>> job_tx;
  morvane::common::Mutex<morvane::common::Sender<WatchCommand>> watch_tx;
  SyncTally outlook_syncs;
  // Written by the worker as it emits, read by index_status; held for a copy only, never with
  // another lock.
  morvane::common::Mutex<IndexActivity> activity;
  // The watched folders below which some folder has no watch (the system's limit of watches): their
  // changes are not all followed. Set by the change handler, read by folder_infos. Taken alone.
  morvane::common::Mutex<std::set<std::string>> unfollowed_folders;
  // What the last pass over each listed, switched-on folder could not read, by folder (only folders
  // with something unread): set by the folder job as a pass ends, dropped when the folder is
  // switched off or forgotten, read by folder_infos and index_status. Written under the engine lock
  // (after it), so that a pass that ends as its folder is forgotten cannot bring the entry back;
  // read alone.
  morvane::common::Mutex<std::map<std::string, std::vector<UnreadPart>>> unread_folders;
  // What the last job over each listed PST file said of it, by path, for a file that job could not
  // read whole or found not at its path (a file read whole has no entry): set by the PST job as it
  // tells "pst:state", dropped when the file is taken out of the list, read by pst_infos. The page
  // is told once, as the job ends, and a job at start ends before the page listens as often as not:
  // without it a file not at its path, or changed and kept, would be listed as if read whole. Written
  // under the engine lock (after it), so that a job that ends as its file is removed cannot bring
  // the entry back; read inside that hold, with the counts it goes with.
  morvane::common::Mutex<std::map<std::string, PstState>> pst_states;
  // Set once at quit, before the cancel flag: the worker starts no further job, and no job clears
  // the cancel flag any more (a queued job would otherwise clear it and run on under the engine
  // that the quit closes).
  std::atomic<bool> stopping{false};
  // Whether the index may hold documents of folders or PST files that are no longer listed (or are
  // switched off): set at start (a quit drops queued removals, a kill stops one part way) and by a
  // removal that failed; the worker removes them as it starts and before its next job, and clears it.
  std::atomic<bool> unlisted_documents{false};
  // Why the last removal did not complete; empty once nothing unlisted is left. The next removal
  // command answers it. Held for a copy only, never with another lock.
  morvane::common::Mutex<std::string> removal_problem;
  // The removals of a folder or PST file that failed in this run (RemoveFolder, RemovePst), done
  // again with the sweep of what is no longer listed: they take the documents that lost their rows
  // too, which the sweep, reading the rows, cannot see. Taken alone, never with another lock.
  morvane::common::Mutex<std::vector<Job>> unfinished_removals;
  AdmissionSettings admission;
  // Why the stored hotkey does not work, as the start-up's registration wrote it to standard error
  // ("No se pudo registrar el atajo Alt+Space: …"); empty while it works or none is stored. The
  // settings panel shows it by its hotkey field (hotkey_status); a set_hotkey that succeeds clears
  // it. Held for a copy only, never with another lock.
  morvane::common::Mutex<std::string> hotkey_problem;
};

// Events for the page; emit() may be called from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
};

class AppHandle {
 public:
  // Puts AppState into the managed state; a second call is a programming error.
  void manage(std::shared_ptr<AppState> state);
  // The managed AppState; fatal "application state used before it was registered:
  // yelto_app::AppState" when absent.
  AppState& state() const;
  bool has_state() const { return state_ != nullptr; }

  // Main-thread services, set by the shell (or a test); null when absent.
  platform::WindowOps* main_window = nullptr;
  platform::HotkeyService* hotkeys = nullptr;
  platform::Tray* tray = nullptr;
  platform::Dialogs* dialogs = nullptr;
  EventSink* events = nullptr;
  // Ends the event loop with this exit code (the shell's run() then returns it).
  std::function<void(int)> exit;

 private:
  std::shared_ptr<AppState> state_;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// Settings accessors: never fail; a poisoned engine lock or unreadable settings give empty lists.
std::vector<std::string> config_pst_paths(const AppHandle& app);
// The folders listed and switched on; none when the settings cannot be read (a poisoned engine lock,
// a read that failed), which a caller that removes what lies outside them must tell from no folder.
std::optional<std::vector<std::string>> config_enabled_folders(const AppHandle& app);
std::pair<std::vector<std::string>, std::vector<std::string>> config_scan_filters(const AppHandle& app);

// The settings for the hotkey: `hotkey` of Ui, "Alt+Space" when they cannot be read.
std::string config_hotkey(const AppHandle& app);

// Reads the number of documents under the engine lock (0 when it is poisoned), releases the lock,
// and sends "docs:changed" {"count": n} to the page. Nothing is sent without an event sink.
void emit_docs_changed(const AppHandle& app);

// The roots of platform::admit_path, the one rule on which local files the page and the commands
// reach: every configured folder (enabled or not) and PST file as the settings last stored say
// (AdmissionSettings; none when they could not be read), with the private temporary folder and the
// data folder. Takes no engine lock and touches no file.
platform::AdmissionRoots admission_roots(const AppHandle& app, std::string temp_dir, std::string data_dir);

// Records where each listed folder and PST file that has no recorded lead leads now (settings stored
// before leads were kept, an entry that could not be reached when it was listed): until then such an
// entry is taken wherever it leads, and a swap for a link goes unseen. The lookups run without the
// engine lock, each as a call on the entry's place (morvane-common/stalled_places.h: one on a place
// that does not answer is left for the next start); an entry still listed without one when they end
// gets its lead stored. Off the window's thread only (the worker starts it on a thread of its own as
// it starts).
void record_unrecorded_leads(const AppHandle& app);

// The folders of `folders` that the jobs may walk: those that lead where they led when they were
// listed (the record AdmissionSettings keeps). A listed folder swapped for a link since, or a listed
// link re-pointed, is left out and named in `refused` (UnreadWhy::LeadsElsewhere): walked, it would
// index whatever the link's target holds. So is one on a place that does not answer (a share that
// stopped answering; UnreadWhy::NoAnswer): each folder is looked up as a call on its place
// (morvane-common/stalled_places.h; `bound` limits its patience), so such a folder holds one thread
// of its own, not the caller, and none while its place is known not to answer; the folder waits for
// its place, and is read again once it answers (off the window's thread only).
std::vector<std::string> folders_as_listed(const AppHandle& app, const std::vector<std::string>& folders,
                                           const morvane::common::CallBound& bound,
                                           std::vector<UnreadPart>* refused = nullptr);

}  // namespace yelto::app
