// What cannot be read is not gone: a folder pass over folders that cannot be listed (wholly or part
// way), a change seen while its folder cannot be read, and a removal whose file cannot be looked
// at keep the documents of files that are still on disk; once the folder can be read again, a pass
// or a change settles what really went.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane-common/channel.h"
#include "morvane-common/testing/folder_faults.h"
#include "morvane-common/testing/hanging_share.h"
#include "yelto-app/src/main/jobs/folder_job.h"
#include "yelto-app/src/main/jobs/watch.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/tests/jobs_fixture.h"

namespace yelto::jobs::testing {
namespace {

namespace fs = std::filesystem;
namespace mc = morvane::common;
using mc::testing::Unreadable;

constexpr std::int64_t kTime = 1'700'000'000;

std::string write_text(const yelto::testing::TempDir& dir, const std::string& rel, const std::string& text) {
  std::string p = dir.write(rel, text);
  set_mtime(p, kTime);
  return p;
}

// docs/top.txt, docs/gone.txt and docs/sub/s0..s4.txt, indexed by a first pass.
struct Tree {
  explicit Tree(Rig& rig) : docs(rig.files / "docs"), sub(rig.files / "docs/sub") {
    rig.configure({docs});
    write_text(rig.files, "docs/top.txt", "arriba comun");
    gone = write_text(rig.files, "docs/gone.txt", "borrado comun");
    for (int i = 0; i < 5; ++i) {
      subs.push_back(write_text(rig.files, "docs/sub/s" + std::to_string(i) + ".txt",
                                "dentro" + std::to_string(i) + "fin interior comun"));
    }
    index_folders(rig.ctx(), {docs});
    EXPECT_EQ(rig.hits("comun"), 7u);
  }
  std::string docs, sub, gone;
  std::vector<std::string> subs;
};

// One way a case of a parameterised test comes about, named for the test's name.
template <class How>
struct Way {
  const char* name;
  How how;
};

enum class Unread { Subfolder, Root, ListingEndsPartWay };
using UnreadCase = Way<Unread>;

class FolderPassOverUnreadFolder : public ::testing::TestWithParam<UnreadCase> {};

TEST_P(FolderPassOverUnreadFolder, KeepsWhatItCouldNotSeeAndALaterPassSettlesIt) {
  Rig rig;
  Tree tree(rig);
  fs::remove(tree.gone);
  {
    std::optional<Unreadable> unreadable;
    switch (GetParam().how) {
      case Unread::Subfolder:
      case Unread::Root:
        unreadable.emplace(GetParam().how == Unread::Root ? tree.docs : tree.sub);
        ASSERT_TRUE(unreadable->really_unreadable());
        break;
      case Unread::ListingEndsPartWay:
        // "." and ".." and one file come, then the share fails.
        mc::testing::fail_listing(tree.sub, 3, EIO);
        break;
    }
    index_folders(rig.ctx(), {tree.docs});
    if (GetParam().how == Unread::ListingEndsPartWay) {
      EXPECT_EQ(mc::testing::listings_failed(), 1u);
      mc::testing::clear_listing_fault();
    }
  }
  EXPECT_EQ(rig.hits("interior"), 5u) << "the files of the folder that could not be read stay found";
  for (const std::string& p : tree.subs) EXPECT_TRUE(rig.rows().contains(p)) << p;
  // What the pass could read and did not find is gone (a root that cannot be read shows nothing).
  EXPECT_EQ(rig.hits("borrado"), GetParam().how == Unread::Root ? 1u : 0u);

  // Readable again: a file that went meanwhile goes, the others stay.
  fs::remove(tree.subs[2]);
  index_folders(rig.ctx(), {tree.docs});
  EXPECT_EQ(rig.hits("interior"), 4u);
  EXPECT_EQ(rig.hits("dentro2fin"), 0u);
  EXPECT_EQ(rig.hits("borrado"), 0u);
  EXPECT_EQ(rig.hits("arriba"), 1u);
  EXPECT_FALSE(rig.rows().contains(tree.subs[2]));
}

INSTANTIATE_TEST_SUITE_P(Ways, FolderPassOverUnreadFolder,
                         ::testing::Values(UnreadCase{"Subfolder", Unread::Subfolder}, UnreadCase{"Root", Unread::Root},
                                           UnreadCase{"ListingEndsPartWay", Unread::ListingEndsPartWay}),
                         [](const auto& info) { return std::string(info.param.name); });

// A listed root that does not exist at all is gone, with everything that was indexed under it.
TEST(FolderPassOverUnreadFolder, AListedRootThatIsNotThereLosesItsDocuments) {
  Rig rig;
  Tree tree(rig);
  fs::rename(tree.docs, rig.files / "elsewhere");
  index_folders(rig.ctx(), {tree.docs});
  EXPECT_EQ(rig.hits("comun"), 0u);
  EXPECT_TRUE(rig.rows().empty());
}

// What a pass could not read: why, as the page is told, and below which folder of the tree.
enum class NotRead { Subfolder, ListingEndsPartWay, RootLeadsElsewhere, RootDoesNotAnswer };

struct NotReadCase {
  const char* name;
  NotRead how;
  friend void PrintTo(const NotReadCase& c, std::ostream* os) { *os << c.name; }
};

// The "folder:state" events among `events`, as "name payload".
std::vector<Event> folder_states(const std::vector<Event>& events) {
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e.name == kFolderStateEvent) out.push_back(e);
  }
  return out;
}

Event folder_state(const std::string& root, const std::string& unread_path, const std::string& why) {
  if (unread_path.empty()) return {kFolderStateEvent, R"({"path":")" + root + R"(","complete":true,"unread":[]})"};
  return {kFolderStateEvent, R"({"path":")" + root + R"(","complete":false,"unread":[{"path":")" + unread_path +
                                 R"(","why":")" + why + R"("}]})"};
}

class PassThatCouldNotReadEverything : public ::testing::TestWithParam<NotReadCase> {};

// A full pass that kept a folder it could not read, or left out a listed folder that now leads
// elsewhere or does not answer, says so as it ends, after its idle state: which folder and why, for
// the page to show beside "Listo." and on the folder's row (the state keeps it for the list of the
// folders). The next pass that reads it whole says that too, and the state forgets it; a pass after
// that, which reads everything as before, tells nothing more.
TEST_P(PassThatCouldNotReadEverything, SaysSoAtItsEndUntilAPassReadsIt) {
  Rig rig;
  std::shared_ptr<HangingCalls> seam;
  if (GetParam().how == NotRead::RootDoesNotAnswer) {
    seam = HangingCalls::make(2);  // the first pass's look-up answers, the second hangs
    rig.stall_bound = HangingCalls::bound(seam, std::chrono::seconds(1));
  }
  Tree tree(rig);
  rig.events.take();
  std::string unread_path = tree.sub, why = "unreadable";
  {
    std::optional<Unreadable> unreadable;
    switch (GetParam().how) {
      case NotRead::Subfolder:
        unreadable.emplace(tree.sub);
        ASSERT_TRUE(unreadable->really_unreadable());
        break;
      case NotRead::ListingEndsPartWay:
        mc::testing::fail_listing(tree.sub, 3, EIO);
        break;
      case NotRead::RootLeadsElsewhere:
        // Where it leads is recorded as the worker does at its start (it did not exist when the
        // tree listed it).
        app::record_unrecorded_leads(*rig.app);
        fs::rename(tree.docs, rig.files / "apartada");
        write_text(rig.files, "otra/ajeno.txt", "ajeno comun");
        fs::create_directory_symlink(rig.files / "otra", tree.docs);
        unread_path = tree.docs;
        why = "elsewhere";
        break;
      case NotRead::RootDoesNotAnswer:
        unread_path = tree.docs;
        why = "noAnswer";
        break;
    }
    if (seam) {
      ASSERT_TRUE(ends_while_hung(*seam, [&] { index_folders(rig.ctx(), {tree.docs}); }));
    } else {
      index_folders(rig.ctx(), {tree.docs});
    }
    mc::testing::clear_listing_fault();
  }
  // Back as it was.
  if (seam) seam->release();
  if (GetParam().how == NotRead::RootLeadsElsewhere) {
    fs::remove(tree.docs);
    fs::rename(rig.files / "apartada", tree.docs);
  }

  std::vector<Event> events = rig.events.take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), folder_state(tree.docs, unread_path, why)) << "the pass's last word";
  EXPECT_EQ(folder_states(events).size(), 1u);
  const auto idle = std::find(events.begin(), events.end(), state_event(false, false));
  EXPECT_LT(idle - events.begin(), static_cast<std::ptrdiff_t>(events.size()) - 1) << "told after the idle state";
  using Kept = std::map<std::string, std::vector<app::UnreadPart>>;
  const app::UnreadWhy kept_why = why == "elsewhere"  ? app::UnreadWhy::LeadsElsewhere
                                  : why == "noAnswer" ? app::UnreadWhy::NoAnswer
                                                      : app::UnreadWhy::Unreadable;
  EXPECT_EQ(*rig.app->state().unread_folders.lock(), (Kept{{tree.docs, {{unread_path, kept_why}}}}));
  EXPECT_EQ(rig.hits("interior"), 5u) << "what could not be read stays found";

  index_folders(rig.ctx(), {tree.docs});
  EXPECT_EQ(folder_states(rig.events.take()), std::vector<Event>{folder_state(tree.docs, "", "")});
  EXPECT_TRUE(rig.app->state().unread_folders.lock()->empty());
  index_folders(rig.ctx(), {tree.docs});
  EXPECT_TRUE(folder_states(rig.events.take()).empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, PassThatCouldNotReadEverything,
                         ::testing::Values(NotReadCase{"Subfolder", NotRead::Subfolder},
                                           NotReadCase{"ListingEndsPartWay", NotRead::ListingEndsPartWay},
                                           NotReadCase{"RootLeadsElsewhere", NotRead::RootLeadsElsewhere},
                                           NotReadCase{"RootDoesNotAnswer", NotRead::RootDoesNotAnswer}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder forgotten or switched off while its pass ran is not told of as read in part: the pass
// keeps nothing of it, and tells nothing of it, when the settings no longer list it switched on.
TEST(PassThatCouldNotReadEverything, KeepsNothingOfAFolderNoLongerListed) {
  for (const bool forgotten : {true, false}) {
    SCOPED_TRACE(forgotten ? "forgotten" : "switched off");
    Rig rig;
    Tree tree(rig);
    state::Config c = state::default_config();
    c.indexing.paths = forgotten ? std::vector<std::string>{} : std::vector<std::string>{tree.docs};
    if (!forgotten) c.indexing.disabled_paths = {tree.docs};
    ASSERT_TRUE(rig.app->state().engine.lock()->save_config(c).ok());
    rig.events.take();
    Unreadable unreadable(tree.sub);
    ASSERT_TRUE(unreadable.really_unreadable());
    index_folders(rig.ctx(), {tree.docs});
    EXPECT_TRUE(folder_states(rig.events.take()).empty());
    EXPECT_TRUE(rig.app->state().unread_folders.lock()->empty());
  }
}

// The page hears what a pass could not read while the settings cannot change: the commands that
// forget a folder or switch it off wait for the pass's hold of the engine, so their answer, and the
// list of the folders the page asks for then, come after the event, never before it (the page would
// then tell of a folder no longer listed).
TEST(PassThatCouldNotReadEverything, IsToldBeforeACommandCanForgetTheFolder) {
  Rig rig;
  Tree tree(rig);
  std::vector<bool> engine_free;
  rig.events.on_event = [&](const Event& e) {
    if (e.name != kFolderStateEvent) return;
    // Asked from another thread, as a command would.
    auto free = std::async(std::launch::async, [&] { return rig.app->state().engine.try_lock().has_value(); });
    engine_free.push_back(free.get());
  };
  {
    Unreadable unreadable(tree.sub);
    ASSERT_TRUE(unreadable.really_unreadable());
    index_folders(rig.ctx(), {tree.docs});
  }
  index_folders(rig.ctx(), {tree.docs});
  rig.events.on_event = nullptr;
  EXPECT_EQ(engine_free, (std::vector<bool>{false, false})) << "unread, then read whole";
}

// A folder the exclusions leave out holds nothing the pass would index, readable or not: one that
// cannot be read is not told of as read in part (the user who excluded it, perhaps for that note,
// would be told of it for good), and what was indexed below it before it was excluded leaves as it
// does from an excluded folder that can be read.
TEST(PassThatCouldNotReadEverything, TellsNothingOfAnExcludedFolder) {
  Rig rig;
  Tree tree(rig);
  rig.configure({tree.docs}, {}, {"/SUB"});
  rig.events.take();
  {
    Unreadable unreadable(tree.sub);
    ASSERT_TRUE(unreadable.really_unreadable());
    index_folders(rig.ctx(), {tree.docs});
  }
  EXPECT_TRUE(folder_states(rig.events.take()).empty());
  EXPECT_TRUE(rig.app->state().unread_folders.lock()->empty());
  EXPECT_EQ(rig.hits("interior"), 0u);
  EXPECT_EQ(rig.hits("arriba"), 1u);
}

// Indexes the file `path` by its name with the row `value`: with a value of unread_file_row_value,
// as a pass keeps a workbook no reader can read.
void index_by_name(Rig& rig, const std::string& path, const std::string& value) {
  extract::IndexDocument d;
  d.id = path;
  d.title = fs::path(path).filename().string();
  auto committed = rig.engine->index().index_documents(std::vector<extract::IndexDocument>{d});
  ASSERT_TRUE(committed.ok());
  ASSERT_TRUE(rig.engine->put_mtimes(*committed, std::vector<state::MtimeRow>{{path, value}}).ok());
}

// So is what a change outside a pass takes out of a folder's notice (a workbook whose text was not
// read, removed): the page hears it before the answer of a command that forgets the folder.
TEST(PassThatCouldNotReadEverything, AChangeTellsWhatItTookOutBeforeACommandCanForgetTheFolder) {
  Rig rig;
  Tree tree(rig);
  const std::string book = write_text(rig.files, "docs/libro.xls", "celdas");
  index_by_name(rig, book, state::unread_file_row_value(state::file_signature(kTime * 1000, 6), "libro protegido"));
  index_folders(rig.ctx(), {tree.docs});
  ASSERT_EQ(folder_states(rig.events.take()), std::vector<Event>{folder_state(tree.docs, book, "text")});
  std::vector<bool> engine_free;
  rig.events.on_event = [&](const Event& e) {
    if (e.name != kFolderStateEvent) return;
    auto free = std::async(std::launch::async, [&] { return rig.app->state().engine.try_lock().has_value(); });
    engine_free.push_back(free.get());
  };
  fs::remove(book);
  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFile{book}});
  rig.events.on_event = nullptr;
  EXPECT_EQ(folder_states(rig.events.take()), std::vector<Event>{folder_state(tree.docs, "", "")});
  EXPECT_EQ(engine_free, std::vector<bool>{false});
}

// How a pass over a folder told of as read in part ends before it has indexed all it found.
enum class CutShort { Cancel, WriterCannotOpen, CommitFails };
using CutShortCase = Way<CutShort>;

class PassCutShort : public ::testing::TestWithParam<CutShortCase> {};

// A pass that lists the folder whole but does not index all it found (cancelled, the disk failing)
// has not read it: the folder is still told of as read in part, and the page is not told it was
// read whole, until a pass that ends reads it. What such a pass found it could not read is told.
TEST_P(PassCutShort, DoesNotTellTheFolderReadWhole) {
  Rig rig;
  Tree tree(rig);
  const std::string other = rig.files / "docs/otra";
  write_text(rig.files, "docs/otra/o.txt", "otra");
  {
    Unreadable unreadable(tree.sub);
    ASSERT_TRUE(unreadable.really_unreadable());
    index_folders(rig.ctx(), {tree.docs});
  }
  using Kept = std::map<std::string, std::vector<app::UnreadPart>>;
  const Kept told{{tree.docs, {{tree.sub, app::UnreadWhy::Unreadable}}}};
  ASSERT_EQ(*rig.app->state().unread_folders.lock(), told);
  rig.events.take();

  // Readable again, with new files in it that the pass has to index.
  for (int i = 0; i < 3; ++i) write_text(rig.files, "docs/sub/n" + std::to_string(i) + ".txt", "nuevo interior");
  std::optional<state::DocWriter> held;
  switch (GetParam().how) {
    case CutShort::Cancel:
      rig.events.on_event = [&](const Event& e) {
        if (e == progress_event(0, 3)) rig.cancel->store(true);
      };
      break;
    case CutShort::WriterCannotOpen: {
      // Another writer holds the index.
      auto w = rig.engine->open_writer();
      ASSERT_TRUE(w.ok());
      held.emplace(std::move(w).value());
      break;
    }
    case CutShort::CommitFails:
      rig.events.on_event = [&](const Event& e) {
        if (e == progress_event(3, 3)) rig.disk_fails->store(true);
      };
      break;
  }
  index_folders(rig.ctx(), {tree.docs});
  rig.events.on_event = nullptr;
  rig.disk_fails->store(false);
  held.reset();
  EXPECT_EQ(rig.hits("nuevo"), 0u) << "the pass indexed nothing it found";
  if (GetParam().how == CutShort::CommitFails) {
    // The disk refused the commit for want of space: that is told beside what was not read before.
    const Kept full{{tree.docs, {{tree.docs, app::UnreadWhy::DiskFull}, {tree.sub, app::UnreadWhy::Unreadable}}}};
    const std::string payload = R"({"path":")" + tree.docs + R"(","complete":false,"unread":[{"path":")" + tree.docs +
                                R"(","why":"diskFull"},{"path":")" + tree.sub + R"(","why":"unreadable"}]})";
    EXPECT_EQ(folder_states(rig.events.take()), (std::vector<Event>{{kFolderStateEvent, payload}}));
    EXPECT_EQ(*rig.app->state().unread_folders.lock(), full);
  } else {
    EXPECT_TRUE(folder_states(rig.events.take()).empty()) << "nothing new to tell, and the folder is not read whole";
    EXPECT_EQ(*rig.app->state().unread_folders.lock(), told);
  }

  // A pass cut short that finds a folder it cannot read tells it, and keeps what it was told before,
  // a full disk too: the pass stopped before it indexed what that disk left out.
  for (int i = 3; i < 6; ++i) write_text(rig.files, "docs/sub/n" + std::to_string(i) + ".txt", "nuevo interior");
  rig.events.on_event = [&](const Event& e) {
    if (e == progress_event(0, 6)) rig.cancel->store(true);
  };
  {
    Unreadable unreadable(other);
    ASSERT_TRUE(unreadable.really_unreadable());
    index_folders(rig.ctx(), {tree.docs});
  }
  rig.events.on_event = nullptr;
  const std::string full = GetParam().how == CutShort::CommitFails
                               ? R"({"path":")" + tree.docs + R"(","why":"diskFull"},)"
                               : std::string();
  const std::string both = R"({"path":")" + tree.docs + R"(","complete":false,"unread":[{"path":")" + other +
                           R"(","why":"unreadable"},)" + full + R"({"path":")" + tree.sub + R"(","why":"unreadable"}]})";
  EXPECT_EQ(folder_states(rig.events.take()), (std::vector<Event>{{kFolderStateEvent, both}}));
  EXPECT_EQ(rig.hits("nuevo"), 0u);

  // A pass that ends reads it whole.
  index_folders(rig.ctx(), {tree.docs});
  EXPECT_EQ(rig.hits("nuevo"), 6u);
  EXPECT_EQ(folder_states(rig.events.take()), std::vector<Event>{folder_state(tree.docs, "", "")});
  EXPECT_TRUE(rig.app->state().unread_folders.lock()->empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, PassCutShort,
                         ::testing::Values(CutShortCase{"Cancel", CutShort::Cancel},
                                           CutShortCase{"WriterCannotOpen", CutShort::WriterCannotOpen},
                                           CutShortCase{"CommitFails", CutShort::CommitFails}),
                         [](const auto& info) { return std::string(info.param.name); });

// The workbooks whose text was not read are told as the store keeps them now, by a pass cut short
// too: one read since is no longer named, what that pass did not read whole of the folders still is.
TEST(PassCutShort, TellsTheWorkbooksNotReadAsTheStoreKeepsThem) {
  Rig rig;
  Tree tree(rig);
  const std::string book = write_text(rig.files, "docs/libro.xls", "celdas");
  const std::string signature = state::file_signature(kTime * 1000, 6);
  const auto store_row = [&](const std::string& value) { index_by_name(rig, book, value); };
  store_row(state::unread_file_row_value(signature, "libro protegido"));
  {
    Unreadable unreadable(tree.sub);
    ASSERT_TRUE(unreadable.really_unreadable());
    index_folders(rig.ctx(), {tree.docs});
  }
  using Kept = std::map<std::string, std::vector<app::UnreadPart>>;
  ASSERT_EQ(*rig.app->state().unread_folders.lock(),
            (Kept{{tree.docs, {{tree.sub, app::UnreadWhy::Unreadable}, {book, app::UnreadWhy::TextNotRead}}}}));
  rig.events.take();

  store_row(signature);  // read since
  for (int i = 0; i < 3; ++i) write_text(rig.files, "docs/sub/n" + std::to_string(i) + ".txt", "nuevo interior");
  rig.events.on_event = [&](const Event& e) {
    if (e == progress_event(0, 3)) rig.cancel->store(true);
  };
  index_folders(rig.ctx(), {tree.docs});
  rig.events.on_event = nullptr;
  EXPECT_EQ(rig.hits("nuevo"), 0u);
  EXPECT_EQ(folder_states(rig.events.take()), std::vector<Event>{folder_state(tree.docs, tree.sub, "unreadable")});
  EXPECT_EQ(*rig.app->state().unread_folders.lock(), (Kept{{tree.docs, {{tree.sub, app::UnreadWhy::Unreadable}}}}));
}


// A folder listed under one spelling ("…/docs/") and passed over under another (the watcher names a
// folder that came back without its trailing separator) is one folder: that pass's findings are
// told, and kept, under the listed entry, the one its row and the page know.
TEST(PassThatCouldNotReadEverything, IsToldUnderTheListedSpellingOfItsFolder) {
  Rig rig;
  Tree tree(rig);
  const std::string listed = tree.docs + "/";
  rig.configure({listed});
  index_folders(rig.ctx(), {listed});
  rig.events.take();
  using Kept = std::map<std::string, std::vector<app::UnreadPart>>;
  {
    Unreadable unreadable(tree.sub);
    ASSERT_TRUE(unreadable.really_unreadable());
    index_folders(rig.ctx(), {tree.docs});
  }
  EXPECT_EQ(folder_states(rig.events.take()), std::vector<Event>{folder_state(listed, tree.sub, "unreadable")});
  EXPECT_EQ(*rig.app->state().unread_folders.lock(), (Kept{{listed, {{tree.sub, app::UnreadWhy::Unreadable}}}}));
  EXPECT_EQ(rig.hits("interior"), 5u);

  // The folder itself, under the listed spelling too.
  {
    Unreadable unreadable(tree.docs);
    ASSERT_TRUE(unreadable.really_unreadable());
    index_folders(rig.ctx(), {tree.docs});
  }
  EXPECT_EQ(folder_states(rig.events.take()), std::vector<Event>{folder_state(listed, listed, "unreadable")});

  index_folders(rig.ctx(), {tree.docs});
  EXPECT_EQ(folder_states(rig.events.take()), std::vector<Event>{folder_state(listed, "", "")});
  EXPECT_TRUE(rig.app->state().unread_folders.lock()->empty());
}

// A file that cannot be read now (no helper can be started to read it; a read of it fails in the
// helper, as on a failing disk) says nothing of its content: it keeps what was indexed of it, gets
// no new signature, is not told as a file whose text cannot be read, and is read by the next pass
// or change that can read it, by the folder job and the single-file job alike.
TEST(FileUnreadableNow, KeepsItsDocumentAndIsReadByTheNextPass) {
  enum class Why { NoHelper, ReadFails };
  for (const Why why : {Why::NoHelper, Why::ReadFails}) {
    for (const bool by_pass : {true, false}) {
      SCOPED_TRACE(std::string(why == Why::NoHelper ? "no helper, " : "read fails, ") +
                   (by_pass ? "pass" : "single-file job"));
      Rig rig;
      rig.extraction.helpers.path = KEL_EXTRACT_HELPER;
      const std::string docs = rig.files / "docs";
      rig.configure({docs});
      const std::string report = rig.files / "docs/informe.docx";
      const std::string fixture = std::string(KEL_EXTRACT_FIXTURES) + "/report.docx";
      fs::create_directories(docs);
      fs::copy_file(fixture, report);
      set_mtime(report, kTime);
      index_folders(rig.ctx(), {docs});
      ASSERT_EQ(rig.hits("pingüino"), 1u);
      const std::string before = rig.rows().at(report);

      extract::ExtractOptions failing = rig.extraction;
      if (why == Why::NoHelper) {
        failing.helpers.path = rig.files / "no-such-helper";
      } else {
        failing.helpers.test_hooks = true;
        std::ofstream(report, std::ios::binary | std::ios::trunc) << extract::helper_protocol::kTestReadFails;
      }
      set_mtime(report, kTime + 60);
      const auto run = [&](JobContext& ctx) {
        if (by_pass) {
          index_folders(ctx, {docs});
        } else {
          run_job(ctx, {}, app::Job{app::Job::UpsertFile{report}});
        }
      };
      {
        JobContext unhelped(rig.app, rig.paused, rig.cancel, {}, failing, rig.stall_bound);
        run(unhelped);
      }
      EXPECT_EQ(rig.hits("pingüino"), 1u) << "its document stays";
      EXPECT_EQ(rig.hits("informe"), 1u);
      EXPECT_EQ(rig.rows().at(report), before) << "not taken as read";
      auto unread = rig.engine->unread_with_prefix(docs);
      ASSERT_TRUE(unread.ok());
      EXPECT_TRUE(unread->empty()) << "not told as a file whose text cannot be read";

      // Readable again (as it was, a moment later).
      fs::copy_file(fixture, report, fs::copy_options::overwrite_existing);
      set_mtime(report, kTime + 120);
      run(rig.ctx());
      EXPECT_EQ(rig.hits("pingüino"), 1u);
      EXPECT_EQ(rig.rows().at(report), state::file_signature((kTime + 120) * 1000, fs::file_size(report)));
    }
  }
}

using ReadMode = mc::testing::HangingShare::ReadMode;

class FileWhoseReadHangs : public ::testing::TestWithParam<ReadMode> {};

// A file on a share that stops answering: its read never ends, whether a helper reads it (Office,
// PDF; a PDF larger than the helper's copy is read by its reader from the share itself) or the
// program itself (the text kinds). The file is given up at its time limit, and a read that never
// ended is a read that failed: the file keeps its words and its row, is not told as a file whose
// text cannot be read, and is read once the share answers again, by the next pass or change. By
// the folder job and the single-file job alike: the one worker is not held by the share. In either
// of the share's read modes: where a reader killed in a read ends at once, it still did not read.
TEST_P(FileWhoseReadHangs, KeepsItsWordsAndIsReadOnceTheShareAnswers) {
  const auto fixture = [](const char* name) {
    std::ifstream in(std::string(KEL_EXTRACT_FIXTURES) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* word;
  };
  const Case cases[] = {{"informe.docx", fixture("report.docx"), "pingüino"},
                        {"grande.pdf", fixture("shared_mime_info_spec.pdf"), "interoperability"},
                        {"notas.txt", "notas del viaje: un pingüino en la playa", "pingüino"},
                        {"tabla.csv", "animal;lugar\npingüino;playa\n", "pingüino"},
                        {"pagina.html", "<html><body><p>un ping&uuml;ino</p></body></html>", "pingüino"}};
  for (const Case& c : cases) {
    for (const bool by_pass : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (by_pass ? " by a pass" : " by the single-file job"));
      Rig rig;
      rig.extraction.helpers.path = KEL_EXTRACT_HELPER;
      // Time enough for the PDF's reader on a loaded machine; the read held by the share is given
      // up after its place's patience, well within it.
      rig.extraction.limits.time_base = std::chrono::seconds(20);
      rig.extraction.limits.time_per_mib = std::chrono::milliseconds(0);
      // The PDF is larger than the helper's copy: its reader reads it from the share.
      rig.extraction.limits.helper_copy = 64 << 10;
      const std::string docs = rig.files / "share";
      fs::create_directories(docs);
      mc::testing::HangingShare share(docs, GetParam());
      if (!share.mounted()) GTEST_SKIP() << "no share can be mounted here: " << share.why();
      rig.configure({docs});
      const std::string file = docs + "/" + c.name;
      share.put(c.name, c.bytes, kTime);
      index_folders(rig.ctx(), {docs});
      ASSERT_EQ(rig.hits(c.word), 1u);
      const std::string before = rig.rows().at(file);

      // Saved again, and the share stops answering before it is read (once the helper has read the
      // file whole, for a reader that reads it itself).
      share.put(c.name, c.bytes, kTime + 60);
      share.hang_reads(c.bytes.size() > rig.extraction.limits.helper_copy ? c.bytes.size() : 0);
      const auto run = [&] {
        if (by_pass) {
          index_folders(rig.ctx(), {docs});
        } else {
          run_job(rig.ctx(), {}, app::Job{app::Job::UpsertFile{file}});
        }
      };
      {
        auto job = std::async(std::launch::async, run);
        // A bound for a failure to show, not a figure: the job gives up after the place's patience.
        const bool ended = job.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        const bool held = share.wait_for_held_reads(1, std::chrono::seconds(0));
        if (!ended) share.answer_reads();
        job.wait();
        // Told once the job is over (it silences the standard streams while it runs).
        EXPECT_TRUE(held) << "the read hung";
        ASSERT_TRUE(ended) << "the job waited for the share";
      }
      EXPECT_EQ(rig.hits(c.word), 1u) << "its words stay";
      EXPECT_EQ(rig.rows().at(file), before) << "not taken as read";
      auto unread = rig.engine->unread_with_prefix(docs);
      ASSERT_TRUE(unread.ok());
      EXPECT_TRUE(unread->empty()) << "not told as a file whose text cannot be read";

      // The share answers again: once the read given up has ended, the next pass or change reads
      // the file.
      share.answer_reads();
      wait_for_stuck_calls();
      run();
      EXPECT_EQ(rig.hits(c.word), 1u);
      EXPECT_EQ(rig.rows().at(file), state::file_signature((kTime + 60) * 1000, c.bytes.size()));
    }
  }
}

// While a file's read is stuck on a share that stopped answering, the file is asked for again: the
// next pass over its folder, a change of it. Nothing of the file may wait for the stuck read (an open
// of the file waits for it in the kernel: the pages the read holds are let go on every open), so the
// second ask ends while the share still holds the first read, and the worker goes on; the file keeps
// its words.
TEST_P(FileWhoseReadHangs, IsAskedForAgainWithoutWaitingForIt) {
  const auto fixture = [](const char* name) {
    std::ifstream in(std::string(KEL_EXTRACT_FIXTURES) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::pair<const char*, std::string> cases[] = {{"notas.txt", "notas del viaje: un pingüino en la playa"},
                                                       {"informe.docx", fixture("report.docx")}};
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Rig rig;
    rig.extraction.helpers.path = KEL_EXTRACT_HELPER;
    rig.extraction.limits.time_base = std::chrono::seconds(2);
    rig.extraction.limits.time_per_mib = std::chrono::milliseconds(0);
    const std::string docs = rig.files / "share";
    fs::create_directories(docs);
    mc::testing::HangingShare share(docs, GetParam());
    if (!share.mounted()) GTEST_SKIP() << "no share can be mounted here: " << share.why();
    rig.configure({docs});
    const std::string file = docs + "/" + name;
    share.put(name, bytes, kTime);
    index_folders(rig.ctx(), {docs});
    ASSERT_EQ(rig.hits("pingüino"), 1u);

    share.put(name, bytes, kTime + 60);
    share.hang_reads();
    const std::pair<const char*, std::function<void()>> asks[] = {
        {"the pass that meets the stuck read", [&] { index_folders(rig.ctx(), {docs}); }},
        {"the next pass", [&] { index_folders(rig.ctx(), {docs}); }},
        {"a change of the file", [&] { run_job(rig.ctx(), {}, app::Job{app::Job::UpsertFile{file}}); }},
    };
    for (const auto& [which, ask] : asks) {
      auto job = std::async(std::launch::async, ask);
      // A bound for a failure to show, not a figure: the file's time is 2 s.
      const bool ended = job.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      if (!ended) share.answer_reads();
      job.wait();
      ASSERT_TRUE(ended) << which << " waited for the stuck read";
      EXPECT_EQ(rig.hits("pingüino"), 1u) << which;
    }
    share.answer_reads();
    wait_for_stuck_calls();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FileWhoseReadHangs, ::testing::Values(ReadMode::Synchronous, ReadMode::Asynchronous),
                         [](const auto& info) {
                           return info.param == ReadMode::Synchronous ? "Synchronous" : "Asynchronous";
                         });

enum class Held { Listings, Lookups };

struct HeldCase {
  const char* name;
  Held held;
  ReadMode mode;
};

class WalkOfAShareThatStopsAnswering : public ::testing::TestWithParam<HeldCase> {};

// A share whose listings, or whose look-ups and opens, stop answering while a pass walks it, or a
// change on it is looked at: neither holds the one worker. What lies below a folder that did not
// answer was not seen, and is not taken as gone: a file deleted meanwhile keeps its document until
// a pass can list its folder, and the pass tells that the folder did not answer. Once the share
// answers, the next pass settles it.
TEST_P(WalkOfAShareThatStopsAnswering, HoldsNothingAndKeepsWhatItCouldNotSee) {
  Rig rig;
  rig.stall_bound = {std::chrono::seconds(2), {}};
  const std::string docs = rig.files / "share";
  fs::create_directories(docs);
  mc::testing::HangingShare share(docs, GetParam().mode);
  if (!share.mounted()) GTEST_SKIP() << "no share can be mounted here: " << share.why();
  rig.configure({docs});
  share.put("sub/uno.txt", "pingüino uno", kTime);
  share.put("dos.txt", "pingüino dos", kTime);
  index_folders(rig.ctx(), {docs});
  ASSERT_EQ(rig.hits("pingüino"), 2u);
  rig.events.take();

  share.remove("dos.txt");
  share.put("sub/uno.txt", "pingüino uno cambiado", kTime + 60);
  if (GetParam().held == Held::Listings) {
    share.hang_listings();
  } else {
    share.hang_lookups();
  }
  const std::pair<const char*, std::function<void()>> asks[] = {
      {"a pass", [&] { index_folders(rig.ctx(), {docs}); }},
      {"a change", [&] { run_job(rig.ctx(), {}, app::Job{app::Job::UpsertFile{docs + "/sub/uno.txt"}}); }},
      {"a removal", [&] { run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFile{docs + "/dos.txt"}}); }},
  };
  for (const auto& [which, ask] : asks) {
    auto job = std::async(std::launch::async, ask);
    // A bound for a failure to show, not a figure: the share's calls are given up after 2 s.
    const bool ended = job.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended) share.answer_all();
    job.wait();
    ASSERT_TRUE(ended) << which << " waited for the share";
    EXPECT_EQ(rig.hits("pingüino"), 2u) << which << ": what was not seen is kept";
    // Once the share is known not to answer, nothing of it is asked for: not the changed file either.
    EXPECT_EQ(rig.hits("cambiado"), 0u) << which;
  }
  EXPECT_EQ(folder_states(rig.events.take()).front(), folder_state(docs, docs, "noAnswer"));

  share.answer_all();
  wait_for_stuck_calls();
  index_folders(rig.ctx(), {docs});
  EXPECT_EQ(rig.hits("pingüino"), 1u);
  EXPECT_EQ(rig.hits("cambiado"), 1u);
  EXPECT_EQ(folder_states(rig.events.take()), std::vector<Event>{folder_state(docs, "", "")});
}

INSTANTIATE_TEST_SUITE_P(Ways, WalkOfAShareThatStopsAnswering,
                         ::testing::Values(HeldCase{"ListingsSynchronous", Held::Listings, ReadMode::Synchronous},
                                           HeldCase{"ListingsAsynchronous", Held::Listings, ReadMode::Asynchronous},
                                           HeldCase{"LookupsSynchronous", Held::Lookups, ReadMode::Synchronous},
                                           HeldCase{"LookupsAsynchronous", Held::Lookups, ReadMode::Asynchronous}),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<app::Job> drain(mc::Receiver<app::Job>& rx) {
  std::vector<app::Job> jobs;
  for (auto j = rx.try_recv(); j.ok(); j = rx.try_recv()) jobs.push_back(std::move(j).value());
  return jobs;
}

// A change reported while its folder cannot be read queues no removal, and a removal that runs
// while the file cannot be looked at keeps its document; once readable, the removal of a file that
// really went takes it.
TEST(ChangeWhileUnreadable, IsNoRemovalUntilTheAbsenceIsSeen) {
  Rig rig;
  Tree tree(rig);
  const std::string file = tree.subs[0];
  {
    Unreadable unreadable(tree.sub);
    ASSERT_TRUE(unreadable.really_unreadable());
    auto [tx, rx] = mc::channel<app::Job>();
    for (const auto kind : {platform::WatchEvent::Kind::Modify, platform::WatchEvent::Kind::Create}) {
      on_watch_event(tx, platform::WatchEvent{kind, {file}, {tree.docs}});
    }
    EXPECT_TRUE(drain(rx).empty());
    // The removal itself (a deletion reported for a path next to it, a burst with it in).
    run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFile{file}});
    run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFile{tree.sub}});
  }
  EXPECT_EQ(rig.hits("interior"), 5u);
  EXPECT_TRUE(rig.rows().contains(file));

  fs::remove(file);
  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFile{file}});
  EXPECT_EQ(rig.hits("interior"), 4u);
  EXPECT_FALSE(rig.rows().contains(file));
}

// A removal of a path that is a file again (saved by replacing it) keeps the path found, with the
// new file's text.
TEST(ChangeWhileUnreadable, ARemovalOfAFileThatIsThereAgainIndexesTheNewFile) {
  Rig rig;
  Tree tree(rig);
  const std::string file = tree.subs[1];
  const std::string saved = write_text(rig.files, "docs/sub/.tmp-save", "reescrito interior comun");
  fs::rename(saved, file);
  set_mtime(file, kTime + 60);
  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFile{file}});
  EXPECT_EQ(rig.hits("reescrito"), 1u);
  EXPECT_EQ(rig.hits("dentro1fin"), 0u);
  EXPECT_EQ(rig.hits("interior"), 5u);
  EXPECT_TRUE(rig.rows().contains(file));
}

// A removal that runs while the settings cannot be read (a read error of the state file) cannot
// reach its keys from their folders: that says nothing of the disk, and the files still there keep
// their documents. Once the settings can be read, a removal of what really went takes it.
TEST(RemovalWhileSettingsUnreadable, KeepsTheFilesThatAreStillThere) {
  Rig rig;
  Tree tree(rig);
  rig.settings_fail->store(true);
  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFile{tree.subs[0]}});
  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFile{tree.sub}});
  rig.settings_fail->store(false);
  EXPECT_EQ(rig.hits("interior"), 5u);
  EXPECT_TRUE(rig.rows().contains(tree.subs[0]));

  fs::remove(tree.gone);
  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFile{tree.gone}});
  EXPECT_EQ(rig.hits("borrado"), 0u);
  EXPECT_EQ(rig.hits("comun"), 6u);
}

}  // namespace
}  // namespace yelto::jobs::testing
