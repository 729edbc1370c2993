// A listed PST file followed as a listed file while the program runs: the real notifier and change
// handler, the real worker on a thread of its own and the real PST job over a real index, with a
// copy of a real Unicode PST (71 mails, 70 attachments). Deleted, its mail leaves the index within
// seconds and it stays listed, told as not there; put back, its mail comes back; replaced by a
// shorter copy, it is read again and told of with what was kept; a way that cannot be reached keeps
// its mail and is told. A Reindex and the start's job over a deleted file do the same.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morvane-common/bounded_call.h"
#include "morvane-common/json.h"
#include "yelto-app/src/main/jobs/watch.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/src/main/mail/pst/pst_job.h"
#include "yelto-app/tests/jobs_fixture.h"

namespace yelto::mail::pst {
namespace {

namespace fs = std::filesystem;
namespace json = morvane::common::json;
namespace mc = morvane::common;
using jobs::testing::Event;
using jobs::testing::Rig;

constexpr std::size_t kMails = 71;
constexpr std::size_t kAttachments = 70;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `bytes` beside `path` and renames the new file over it, as a program that saves a whole
// file does.
void replace_by_rename(const std::string& path, const std::string& bytes) {
  const std::string made = path + ".nuevo";
  std::ofstream(made, std::ios::binary | std::ios::trunc) << bytes;
  fs::rename(made, path);
}

// A flag of a "pst:state" payload (false when absent).
bool flag_of(const std::string& payload, std::string_view key) {
  auto v = json::parse(payload);
  if (!v.ok()) return false;
  const json::Value* m = v->as_object().find(key);
  return m != nullptr && m->kind() == json::Kind::Bool && m->as_bool();
}

// What the index holds of one PST file.
struct Held {
  std::size_t mails = 0, attachments = 0;
  std::optional<std::string> signature;  // its "pstfile::" row
  std::uint64_t documents = 0;
};

// The program's following of listed places around a Rig: the notifier watches `watched` (as the
// start does with the listed folders and PST files) and tells the change handler, which queues on
// the application's job channel; the real worker runs the jobs on its own thread.
class Program {
 public:
  Program(Rig& rig, const std::vector<std::string>& watched) : rig_(rig) {
    app::AppState& state = rig.app->state();
    rig.events.on_event = [this](const Event& e) {
      if (e.name != kPstStateEvent) return;
      std::lock_guard l(mu_);
      states_.push_back(e.payload);
    };
    bodies_.index_pst_file = &index_pst_file;
    bodies_.pst_listed_again = &pst_listed_again;
    worker_ = std::thread([&rig, &state, this, rx = std::move(*rig.jobs_rx)]() mutable {
      jobs::run_worker(rig.app, std::move(rx), state.paused, state.cancel, bodies_, {},
                       extract::ExtractOptions{.helpers = {.path = KEL_EXTRACT_HELPER}});
    });
    mc::Sender<app::Job> tx = *state.job_tx.lock();
    auto made = platform::make_inotify_notifier([tx, &state](platform::WatchNotification note) mutable {
      jobs::on_watch_event(tx, std::move(note), &state);
    });
    EXPECT_TRUE(made.ok());
    notifier_ = std::move(made).value();
    for (const std::string& path : watched) EXPECT_TRUE(notifier_->watch(path).ok()) << path;
  }

  ~Program() {
    notifier_.reset();
    // The worker starts no further job and ends once it receives one.
    app::AppState& state = rig_.app->state();
    state.stopping.store(true);
    state.cancel->store(true);
    send(app::Job{app::Job::Reindex{}});
    worker_.join();
    mc::wait_for_bounded_calls();
    rig_.events.on_event = nullptr;
  }

  void send(app::Job job) { ASSERT_TRUE(rig_.app->state().job_tx.lock()->send(std::move(job)).ok()); }

  Held held(const std::string& pst) {
    Held h;
    auto engine = rig_.app->state().engine.lock();
    auto rows = rig_.engine->mtimes_with_prefix(state::pst_documents_prefix(pst));
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (const auto& [key, value] : *rows) {
        if (!state::is_pst_document_key(key, pst)) continue;
        ++(state::parse_pst_attachment_key(key) ? h.attachments : h.mails);
      }
    }
    auto signature = rig_.engine->get_mtime(state::pst_file_row_key(pst));
    EXPECT_TRUE(signature.ok());
    if (signature.ok()) h.signature = *signature;
    h.documents = rig_.engine->num_docs();
    return h;
  }

  // The "pst:state" payloads told since the start (or the last forget_states()).
  std::vector<std::string> states() {
    std::lock_guard l(mu_);
    return states_;
  }
  void forget_states() {
    std::lock_guard l(mu_);
    states_.clear();
  }
  std::string last_state() {
    std::lock_guard l(mu_);
    return states_.empty() ? std::string() : states_.back();
  }

  // Asks `reached` until it holds, for at most `within`: a state, not a time, is waited for.
  static bool wait_until(const std::function<bool()>& reached, std::chrono::seconds within = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!reached()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The file indexed whole, as its job at start leaves it.
  void index_whole(const std::string& pst) {
    send(app::Job{app::Job::IndexPst{pst}});
    ASSERT_TRUE(wait_until([&] { return flag_of(last_state(), "complete"); })) << last_state();
    const Held h = held(pst);
    ASSERT_EQ(h.mails, kMails);
    ASSERT_EQ(h.attachments, kAttachments);
    ASSERT_EQ(h.signature, pst_file_signature(pst));
    forget_states();
  }

 private:
  Rig& rig_;
  jobs::JobBodies bodies_;
  std::thread worker_;
  std::unique_ptr<platform::ChangeNotifier> notifier_;
  std::mutex mu_;
  std::vector<std::string> states_;
};

// `link` made to lead to `target` in one step, by a link renamed over it (nothing is ever seen at
// its place but a link).
void repoint(const std::string& link, const std::string& target) {
  const std::string made = link + ".nuevo";
  fs::create_directory_symlink(target, made);
  fs::rename(made, link);
}

// A copy of the real PST file in the rig's files, listed.
std::string listed_copy(Rig& rig, const std::string& rel = "buzon.pst") {
  const std::string pst = rig.files.path() + "/" + rel;
  fs::create_directories(fs::path(pst).parent_path());
  fs::copy_file(KEL_PST_FIXTURE, pst);
  fs::permissions(pst, fs::perms::owner_read | fs::perms::owner_write);
  return pst;
}

// Deleted: within seconds its mail and attachments leave the index with their rows and its own row,
// it stays listed, and its state says it is not there. Put back: its mail is found again.
TEST(FollowedPst, ADeletedFileLeavesTheIndexAndComesBackWithTheFile) {
  Rig rig;
  const std::string pst = listed_copy(rig);
  rig.configure({}, {}, {}, {pst});
  Program program(rig, {pst});
  program.index_whole(pst);

  fs::remove(pst);
  ASSERT_TRUE(Program::wait_until([&] { return program.held(pst).documents == 0; }))
      << "the mail of the deleted file is still found: " << program.held(pst).mails << " mails";
  ASSERT_TRUE(Program::wait_until([&] { return flag_of(program.last_state(), "missing"); })) << program.last_state();
  const Held gone = program.held(pst);
  EXPECT_EQ(gone.mails + gone.attachments, 0u);
  EXPECT_FALSE(gone.signature) << "an unchanged file put back would be skipped as indexed";
  EXPECT_EQ(program.last_state(), R"({"path":")" + pst +
                                      R"(","mails":0,"unreadMails":0,"unreadFolders":0,"unreadAttachments":0,)"
                                      R"("complete":false,"missing":true})");
  EXPECT_EQ(rig.app->state().engine.lock()->load_config()->indexing.pst_paths, std::vector<std::string>{pst})
      << "a file that is not there stays listed";

  program.forget_states();
  fs::copy_file(KEL_PST_FIXTURE, pst);
  ASSERT_TRUE(Program::wait_until([&] {
    const Held h = program.held(pst);
    return h.mails == kMails && h.attachments == kAttachments && h.signature == pst_file_signature(pst);
  })) << "the file put back was not read again: " << program.held(pst).mails << " mails";
  ASSERT_TRUE(Program::wait_until([&] { return flag_of(program.last_state(), "complete"); })) << program.last_state();
}

// Replaced by a copy cut to a third of it (saved by a rename over it, or written in place): it is
// read again within seconds, and what could not be read of it is not gone: its state says that it
// changed, that it was not read whole, and how many mails of the copy read before stay; it is read
// again at its next change or pass.
TEST(FollowedPst, AFileReplacedByAShorterCopyIsReadAgainAndToldWithWhatWasKept) {
  struct Case {
    const char* how;
    std::function<void(const std::string& path, const std::string& bytes)> replace;
  };
  const Case cases[] = {
      {"renamed over it", replace_by_rename},
      {"written in place",
       [](const std::string& path, const std::string& bytes) {
         std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
       }},
  };
  const std::string whole = read_file(KEL_PST_FIXTURE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Rig rig;
    const std::string pst = listed_copy(rig);
    rig.configure({}, {}, {}, {pst});
    Program program(rig, {pst});
    program.index_whole(pst);

    c.replace(pst, whole.substr(0, whole.size() / 3));
    ASSERT_TRUE(Program::wait_until([&] { return flag_of(program.last_state(), "changed"); }))
        << "the shorter copy was not read again: " << program.last_state();
    // The cut copy does not open: nothing of it is read, and every mail read before stays.
    const std::string told = program.last_state();
    EXPECT_EQ(told, R"({"path":")" + pst +
                        R"(","mails":0,"unreadMails":0,"unreadFolders":0,"unreadAttachments":0,"complete":false,)"
                        R"("changed":true,"kept":)" + std::to_string(kMails) + "}");
    const Held h = program.held(pst);
    EXPECT_EQ(h.mails, kMails);
    EXPECT_EQ(h.attachments, kAttachments);
    EXPECT_NE(h.signature, pst_file_signature(pst)) << "a file not read whole is read again next time";
  }
}

// What the page is told of a file is kept for a page that listens later (pst_infos): the jobs at
// start often end before the page listens, and then a file not at its path, or changed and kept,
// was listed as read whole for the whole run. Each job's word replaces the one before; a file read
// whole keeps none.
TEST(FollowedPst, WhatEachJobToldIsKeptUntilAJobReadsTheFileWhole) {
  Rig rig;
  const std::string pst = listed_copy(rig);
  rig.configure({}, {}, {}, {pst});
  Program program(rig, {pst});
  program.index_whole(pst);
  const auto kept = [&]() -> std::string {
    const auto states = *rig.app->state().pst_states.lock();
    const auto found = states.find(pst);
    if (found == states.end()) return "";
    auto text = app::to_json(found->second);
    return text.ok() ? *text : "";
  };
  EXPECT_EQ(kept(), "");

  fs::remove(pst);
  ASSERT_TRUE(Program::wait_until([&] { return flag_of(program.last_state(), "missing"); })) << program.last_state();
  EXPECT_EQ(kept(), program.last_state());

  const std::string whole = read_file(KEL_PST_FIXTURE);
  program.forget_states();
  replace_by_rename(pst, whole.substr(0, whole.size() / 3));
  ASSERT_TRUE(Program::wait_until([&] { return !program.last_state().empty() && !flag_of(program.last_state(), "missing"); }))
      << program.last_state();
  EXPECT_EQ(kept(), program.last_state()) << "the cut copy's word replaces that of the file not there";

  program.forget_states();
  replace_by_rename(pst, whole);
  ASSERT_TRUE(Program::wait_until([&] { return flag_of(program.last_state(), "complete"); })) << program.last_state();
  EXPECT_EQ(kept(), "") << "a file read whole is not told of";

  EXPECT_EQ(kept(), "");
}

// One file listed under two names is indexed once, under the name listed first; the other name's
// own row names it (what its row in the list says). Whatever becomes of the first name, within
// seconds the file's mail is found once, under a name that names it:
//   - the first name goes on disk (a hard link deleted, a link to the file or to a folder above it
//     deleted): under the other name, and the name that went is told as not there;
//   - it comes back, naming the same file: under the first name again, and the other name's row
//     names it again;
//   - it is replaced by another PST file (a hard link's name saved over, a link's name made a file
//     of its own, a link re-pointed): the other name is now the only name of the old file, and its
//     mail is found under it at once (the first name's new file read, or, a link that leads
//     elsewhere now, not read, with what the index held of it kept).
TEST(FollowedPst, AFileListedUnderTwoNamesIsFoundOnceWhateverBecomesOfTheFirstName) {
  struct Case {
    const char* how;
    // Makes the second name of `file` at `name`; answers the path that names the file through it.
    std::function<std::string(const std::string& file, const std::string& name)> make;
    // Puts another PST file (`whole`'s bytes) in place of what `name` named.
    std::function<void(const std::string& name, const std::string& whole)> replace;
  };
  const auto save_over = [](const std::string& name, const std::string& whole) { replace_by_rename(name, whole); };
  const Case cases[] = {
      {"a hard link",
       [](const std::string& file, const std::string& name) {
         fs::create_hard_link(file, name);
         return name;
       },
       save_over},
      {"a link to the file",
       [](const std::string& file, const std::string& name) {
         fs::create_symlink(file, name);
         return name;
       },
       save_over},
      {"a link to the folder above it",
       [](const std::string& file, const std::string& name) {
         fs::create_directory_symlink(fs::path(file).parent_path(), name);
         return name + "/" + fs::path(file).filename().string();
       },
       [](const std::string& name, const std::string& whole) {
         const std::string other = name + "-otra";
         fs::create_directory(other);
         std::ofstream(other + "/buzon.pst", std::ios::binary) << whole;
         repoint(name, other);
       }},
  };
  const std::string whole = read_file(KEL_PST_FIXTURE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Rig rig;
    const std::string file = listed_copy(rig, "real/buzon.pst");
    const std::string name = rig.files.path() + "/otro";
    const std::string first = c.make(file, name);
    rig.configure({}, {}, {}, {first, file});
    Program program(rig, {first, file});
    const auto found = [&](std::size_t under_first, std::size_t under_file) {
      const Held f = program.held(first), s = program.held(file);
      return f.mails == under_first && s.mails == under_file && s.attachments == (under_file ? kAttachments : 0) &&
             s.documents == (under_first + under_file) / kMails * (kMails + kAttachments);
    };
    const auto where = [&] {
      return "under the first name: " + std::to_string(program.held(first).mails) +
             " mails; under the other: " + std::to_string(program.held(file).mails) + "; its row: " +
             program.held(file).signature.value_or("(none)");
    };
    program.index_whole(first);
    program.send(app::Job{app::Job::IndexPst{file}});
    ASSERT_TRUE(Program::wait_until([&] { return found(kMails, 0) && program.held(file).signature == "same:" + first; }))
        << "one file is indexed once, " << where();

    fs::remove(name);
    ASSERT_TRUE(Program::wait_until([&] { return found(0, kMails); })) << "the first name gone, " << where();
    EXPECT_TRUE(Program::wait_until([&] { return program.held(file).signature == pst_file_signature(file); }))
        << "the other name's row still names the name gone: " << where();
    EXPECT_TRUE(Program::wait_until([&] {
      const auto states = *rig.app->state().pst_states.lock();
      return states.contains(first) && states.at(first).missing;
    }));

    ASSERT_EQ(c.make(file, name), first);
    ASSERT_TRUE(Program::wait_until([&] { return found(kMails, 0) && program.held(file).signature == "same:" + first; }))
        << "the first name back, " << where();

    c.replace(name, whole);
    ASSERT_TRUE(Program::wait_until([&] {
      return found(kMails, kMails) && program.held(file).signature == pst_file_signature(file);
    })) << "the first name replaced by another file, " << where();
  }
}

// Whatever takes a listed file's place is judged without a hang, and the file brought back whole
// afterwards is read whole again (the last change wins): a folder is no file, and its mail leaves;
// a pipe, or a link to a device that never ends, is not read, and what the index holds stays; an
// empty or a cut copy does not open, and what the index holds stays, told as changed.
TEST(FollowedPst, WhatTakesAFilesPlaceIsJudgedWithoutAHangAndTheFileBackIsReadWhole) {
  enum class Then { Missing, NotRead, Changed };
  struct Case {
    const char* how;
    std::function<void(const std::string& path, const std::string& whole)> replace;
    Then then;
  };
  const Case cases[] = {
      {"a folder",
       [](const std::string& p, const std::string&) {
         fs::remove(p);
         fs::create_directory(p);
       },
       Then::Missing},
      {"a pipe",
       [](const std::string& p, const std::string&) {
         // Renamed over it: deleted first, the file would be seen gone for a moment (its mail leaves).
         const std::string made = p + ".nuevo";
         ASSERT_EQ(::mkfifo(made.c_str(), 0600), 0);
         fs::rename(made, p);
       },
       Then::NotRead},
      {"a link to /dev/zero",
       [](const std::string& p, const std::string&) {
         const std::string made = p + ".nuevo";
         fs::create_symlink("/dev/zero", made);
         fs::rename(made, p);
       },
       Then::NotRead},
      {"an empty file", [](const std::string& p, const std::string&) { replace_by_rename(p, ""); }, Then::Changed},
      {"its first 4 KiB", [](const std::string& p, const std::string& whole) { replace_by_rename(p, whole.substr(0, 4096)); },
       Then::Changed},
  };
  const std::string whole = read_file(KEL_PST_FIXTURE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Rig rig;
    const std::string pst = listed_copy(rig);
    rig.configure({}, {}, {}, {pst});
    Program program(rig, {pst});
    program.index_whole(pst);

    c.replace(pst, whole);
    ASSERT_TRUE(Program::wait_until([&] { return !program.last_state().empty(); })) << "no word of the file";
    const std::string told = program.last_state();
    EXPECT_FALSE(flag_of(told, "complete")) << told;
    EXPECT_EQ(flag_of(told, "missing"), c.then == Then::Missing) << told;
    EXPECT_EQ(flag_of(told, "changed"), c.then == Then::Changed) << told;
    const Held h = program.held(pst);
    if (c.then == Then::Missing) {
      EXPECT_EQ(h.documents, 0u);
    } else {
      EXPECT_EQ(h.mails, kMails);
      EXPECT_EQ(h.attachments, kAttachments);
      EXPECT_NE(told.find(R"("kept":)" + std::to_string(kMails)), std::string::npos) << told;
    }

    program.forget_states();
    if (fs::is_directory(fs::symlink_status(pst))) fs::remove(pst);
    replace_by_rename(pst, whole);
    ASSERT_TRUE(Program::wait_until([&] {
      const Held back = program.held(pst);
      return flag_of(program.last_state(), "complete") && back.mails == kMails && back.signature == pst_file_signature(pst);
    })) << program.last_state();
    EXPECT_EQ(program.held(pst).attachments, kAttachments);
  }
}

// A listed file whose way cannot be reached (a link on it turned into a loop): nothing tells the
// handler it left, a Reindex keeps its mail and tells it was not read, with the mails kept; once its
// way is mended, its job finds it unchanged and it is no longer told of.
TEST(FollowedPst, AFileWhoseWayCannotBeReachedKeepsItsMailAndIsTold) {
  Rig rig;
  const std::string real = rig.files.path() + "/real";
  const std::string link = rig.files.path() + "/recurso";
  listed_copy(rig, "real/buzon.pst");
  fs::create_directory_symlink(real, link);
  const std::string pst = link + "/buzon.pst";
  rig.configure({}, {}, {}, {pst});
  Program program(rig, {pst});
  program.index_whole(pst);

  repoint(link, link);  // a loop: ELOOP on the way
  program.send(app::Job{app::Job::Reindex{}});
  ASSERT_TRUE(Program::wait_until([&] { return !program.last_state().empty(); }));
  const std::string told = program.last_state();
  EXPECT_EQ(told, R"({"path":")" + pst +
                      R"(","mails":0,"unreadMails":0,"unreadFolders":0,"unreadAttachments":0,"complete":false,"kept":)" +
                      std::to_string(kMails) + "}");
  const Held kept = program.held(pst);
  EXPECT_EQ(kept.mails, kMails);
  EXPECT_EQ(kept.attachments, kAttachments);

  program.forget_states();
  repoint(link, real);
  ASSERT_TRUE(Program::wait_until([&] { return flag_of(program.last_state(), "complete"); }))
      << "the file back as it was is still told of as not read: " << program.last_state();
  EXPECT_EQ(program.held(pst).mails, kMails);
}

// A Reindex, and the job the start queues for each listed PST file, over a listed file deleted while
// the program was not following it: its mail leaves the index and it is told as not there, not as
// a file that did not open.
TEST(FollowedPst, AReindexAndTheStartsJobTakeTheMailOfADeletedFile) {
  for (const app::Job& job : {app::Job{app::Job::Reindex{}}, app::Job{app::Job::IndexPst{}}}) {
    Rig rig;
    const std::string pst = listed_copy(rig);
    rig.configure({}, {}, {}, {pst});
    Program program(rig, {});
    program.index_whole(pst);
    fs::remove(pst);
    app::Job sent = job;
    if (auto* index = std::get_if<app::Job::IndexPst>(&sent.v)) index->path = pst;
    program.send(sent);
    ASSERT_TRUE(Program::wait_until([&] { return !program.last_state().empty(); }));
    EXPECT_TRUE(flag_of(program.last_state(), "missing")) << program.last_state();
    const Held h = program.held(pst);
    EXPECT_EQ(h.mails + h.attachments, 0u);
    EXPECT_EQ(h.documents, 0u);
    EXPECT_FALSE(h.signature);
  }
}

// The jobs of one PST file queued one behind another (a file told of at each write while the worker
// is busy) run once: the one job, started after them all, reads the file as it is then.
TEST(FollowedPst, JobsOfOneFileQueuedOneBehindAnotherRunOnce) {
  Rig rig;
  const std::string pst = listed_copy(rig);
  const std::string other = listed_copy(rig, "otro.pst");
  const std::string last = rig.files.path() + "/ultimo.pst";  // not there: told at once
  rig.configure({}, {}, {}, {pst, other, last});
  Program program(rig, {});
  program.index_whole(pst);
  program.index_whole(other);
  {
    // The worker is held by a job that waits for the engine while the others are queued.
    auto engine = rig.app->state().engine.lock();
    program.send(app::Job{app::Job::RemoveFolder{rig.files.path() + "/no-listada"}});
    for (int i = 0; i < 5; ++i) {
      program.send(app::Job{app::Job::IndexPst{pst}});
      program.send(app::Job{app::Job::IndexPst{other}});
    }
  }
  program.send(app::Job{app::Job::IndexPst{last}});
  const auto path_of = [](const std::string& payload) {
    auto v = json::parse(payload);
    const json::Value* path = v.ok() ? v->as_object().find("path") : nullptr;
    return path == nullptr ? std::string() : std::string(path->as_string());
  };
  ASSERT_TRUE(Program::wait_until([&] { return path_of(program.last_state()) == last; }));
  std::vector<std::string> told;
  for (const std::string& payload : program.states()) told.push_back(path_of(payload));
  EXPECT_EQ(told, (std::vector<std::string>{pst, other, last}));
}

}  // namespace
}  // namespace yelto::mail::pst
