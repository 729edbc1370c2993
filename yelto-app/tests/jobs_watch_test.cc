// Following changes: the change handler's decisions (table), the real notifier turning renames,
// deletions and saves into jobs, and the watch-control thread.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane-common/channel.h"
#include "morvane-common/testing/link_rule_support.h"
#include "morvane-common/thread.h"
#include "yelto-app/src/main/jobs/folder_job.h"
#include "yelto-app/src/main/jobs/watch.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/tests/jobs_fixture.h"
#include "yelto-app/tests/jobs_watch_support.h"
#include "yelto-app/tests/test_support.h"

namespace yelto::jobs {
namespace {

using testing::keys_below;
using testing::WatchedFolder;

namespace fs = std::filesystem;
namespace mc = morvane::common;
using Kind = platform::WatchEvent::Kind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

app::Job upsert(std::string p) { return app::Job{app::Job::UpsertFile{std::move(p)}}; }
app::Job remove(std::string p) { return app::Job{app::Job::RemoveFile{std::move(p)}}; }

std::vector<app::Job> drain(mc::Receiver<app::Job>& rx) {
  std::vector<app::Job> jobs;
  for (auto j = rx.try_recv(); j.ok(); j = rx.try_recv()) jobs.push_back(std::move(j).value());
  return jobs;
}

struct HandlerCase {
  const char* name;
  Kind kind;
  const char* path;  // relative to the folder; "" = the folder itself
  std::vector<std::string> expect;  // "U:rel" upsert, "R:rel" removal
};

class ChangeHandler : public ::testing::TestWithParam<HandlerCase> {};

TEST_P(ChangeHandler, TurnsANotificationIntoJobs) {
  const HandlerCase& c = GetParam();
  yelto::testing::TempDir t;
  t.write("report.PDF", "%PDF");
  t.write("notes.md", "# n");
  t.write("pagina.HTM", "<p>p</p>");
  t.write("foto.jpeg", "");
  t.write("libro.xls", "");
  t.write("datos.Csv", "a;b");
  t.write("sin_extension", "x");
  t.write("objeto.o", "x");
  t.write("sub/x.txt", "x");
  fs::create_directory(t / "carpeta.pdf");
  fs::create_symlink(t / "report.PDF", t / "enlace.pdf");
  yelto::testing::TempDir outside;
  outside.write("fuera.pdf", "%PDF");
  fs::create_directory_symlink(outside.path(), t / "enlazada");

  auto [tx, rx] = mc::channel<app::Job>();
  const std::string path = std::string(c.path).empty() ? t.path() : t / c.path;
  on_watch_event(tx, platform::WatchEvent{c.kind, {path}, {t.path()}});
  std::vector<app::Job> expect;
  for (const std::string& e : c.expect) {
    std::string p = t / e.substr(2);
    expect.push_back(e[0] == 'U' ? upsert(p) : remove(p));
  }
  EXPECT_EQ(drain(rx), expect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeHandler,
    ::testing::Values(HandlerCase{"SavedPdfInCapitals", Kind::Modify, "report.PDF", {"U:report.PDF"}},
                      HandlerCase{"CreatedCsvMixedCase", Kind::Create, "datos.Csv", {"U:datos.Csv"}},
                      // Every kind the folder job indexes, not six of them: which the settings keep
                      // the single-file job decides, as the folder job does.
                      HandlerCase{"SavedMarkdown", Kind::Modify, "notes.md", {"U:notes.md"}},
                      HandlerCase{"CreatedHtmlInCapitals", Kind::Create, "pagina.HTM", {"U:pagina.HTM"}},
                      HandlerCase{"AnImage", Kind::Create, "foto.jpeg", {"U:foto.jpeg"}},
                      HandlerCase{"AnOldWorkbook", Kind::Modify, "libro.xls", {"U:libro.xls"}},
                      HandlerCase{"AKindNothingReads", Kind::Modify, "objeto.o", {}},
                      HandlerCase{"NoExtension", Kind::Create, "sin_extension", {}},
                      HandlerCase{"AFolderNamedLikeAPdf", Kind::Modify, "carpeta.pdf", {}},
                      HandlerCase{"AFolder", Kind::Modify, "sub", {}},
                      // A link is no file of the folder: its key keeps no document.
                      HandlerCase{"ALinkToAPdfIsNotFollowed", Kind::Modify, "enlace.pdf", {"R:enlace.pdf"}},
                      HandlerCase{"ACreatedLinkIsNotFollowed", Kind::Create, "enlace.pdf", {"R:enlace.pdf"}},
                      // Nor is a link on the way: a folder swapped for one leads nowhere.
                      HandlerCase{"AFileThroughALinkedFolder", Kind::Modify, "enlazada/fuera.pdf",
                                  {"R:enlazada/fuera.pdf"}},
                      HandlerCase{"AModifiedPathThatIsGone", Kind::Modify, "a.pdf", {"R:a.pdf"}},
                      HandlerCase{"AGoneMarkdownIsStillRemoved", Kind::Create, "old.md", {"R:old.md"}},
                      HandlerCase{"RemovedWhateverItNamed", Kind::Remove, "report.PDF", {"R:report.PDF"}},
                      HandlerCase{"ARemovedFolder", Kind::Remove, "sub", {"R:sub"}},
                      HandlerCase{"OtherKindsAreIgnored", Kind::Other, "report.PDF", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChangeHandlerPaths, ErrorsAreDroppedAndEveryPathOfAnEventIsHandledInOrder) {
  yelto::testing::TempDir t;
  const std::string a = t.write("a.txt"), b = t.write("b.docx");
  auto [tx, rx] = mc::channel<app::Job>();
  on_watch_event(tx, mc::err(std::string("change notifications were lost (queue overflow)")));
  on_watch_event(tx, platform::WatchEvent{Kind::Create, {b, t / "gone.txt", a}, {t.path()}});
  // A path that no watched root holds is no file of theirs.
  on_watch_event(tx, platform::WatchEvent{Kind::Modify, {a}, {t / "otra"}});
  EXPECT_THAT(drain(rx), ElementsAre(upsert(b), remove(t / "gone.txt"), upsert(a), remove(a)));
  // A removal carries the path's text: bytes that are not UTF-8 become U+FFFD; an upsert keeps the
  // path as reported.
  on_watch_event(tx, platform::WatchEvent{Kind::Remove, {t / "mal\xff.txt"}});
  EXPECT_THAT(drain(rx), ElementsAre(remove(t / "mal\xEF\xBF\xBD.txt")));
  // With the worker gone the job is dropped quietly.
  { auto gone = std::move(rx); }
  on_watch_event(tx, platform::WatchEvent{Kind::Remove, {a}});
}

// Lost changes and unwatched folders, as the notifier reports them: a rescan queues a folder job
// for each watched folder it names (nothing else), and the folders whose changes are not all
// followed replace the shared state's set, for the settings to show.
TEST(ChangeHandlerPaths, ARescanQueuesAFolderJobPerWatchedFolderAndUnfollowedFoldersAreRecorded) {
  testing::Rig rig;
  app::AppState& state = rig.app->state();
  auto [tx, rx] = mc::channel<app::Job>();
  on_watch_event(tx, platform::WatchEvent{Kind::Rescan, {}, {"/d/a", "/d/b"}}, &state);
  EXPECT_THAT(drain(rx), ElementsAre(app::Job{app::Job::IndexFolder{"/d/a"}}, app::Job{app::Job::IndexFolder{"/d/b"}}));

  on_watch_event(tx, platform::WatchEvent{Kind::Unfollowed, {}, {"/d/a", "/d/b"}}, &state);
  on_watch_event(tx, platform::WatchEvent{Kind::Unfollowed, {}, {"/d/b"}}, &state);
  EXPECT_THAT(*state.unfollowed_folders.lock(), ElementsAre("/d/b"));
  on_watch_event(tx, platform::WatchEvent{Kind::Unfollowed, {}, {}}, &state);
  EXPECT_TRUE(state.unfollowed_folders.lock()->empty());
  EXPECT_TRUE(drain(rx).empty());
}

// A listed PST file is followed by its own job: every notification that names it, by its own watch
// (the file a root of its own, inside a listed folder or not) or by a listed folder's that holds
// it, and a rescan naming it, queue IndexPst, whose job looks at what its path shows. The folder
// rule still reaches the file from the listed folder that holds it. Without the shared state no
// root is known for a PST file.
TEST(ChangeHandlerPaths, EveryNotificationOfAListedPstFileQueuesItsJob) {
  testing::Rig rig;
  const std::string docs = rig.files.path();
  const std::string pst = rig.files.write("buzon.pst", "no es un PST");
  const std::string kept = rig.files.write("otro.pst", "no listado");
  rig.configure({docs}, {}, {}, {pst});
  app::AppState& state = rig.app->state();
  const app::Job index_pst{app::Job::IndexPst{pst}};
  struct Case {
    const char* what;
    platform::WatchEvent event;
    std::vector<app::Job> jobs;
  };
  const Case cases[] = {
      {"written", {Kind::Modify, {pst}, {pst}}, {index_pst}},
      {"deleted, its own watch", {Kind::Remove, {pst}, {pst}}, {index_pst}},
      {"its own watch, inside a listed folder", {Kind::Modify, {pst}, {docs, pst}}, {index_pst}},
      {"deleted, the folder's watch", {Kind::Remove, {pst}, {docs}}, {index_pst, remove(pst)}},
      {"made again, the folder's watch", {Kind::Create, {pst}, {docs}}, {index_pst}},
      {"a PST file not listed", {Kind::Remove, {kept}, {docs}}, {remove(kept)}},
      {"a rescan", {Kind::Rescan, {}, {docs, pst}}, {app::Job{app::Job::IndexFolder{docs}}, index_pst}},
      {"another kind", {Kind::Other, {pst}, {pst}}, {}},
  };
  auto [tx, rx] = mc::channel<app::Job>();
  for (const Case& c : cases) {
    on_watch_event(tx, c.event, &state);
    EXPECT_EQ(drain(rx), c.jobs) << c.what;
  }
  on_watch_event(tx, platform::WatchEvent{Kind::Rescan, {}, {pst}});
  EXPECT_THAT(drain(rx), ElementsAre(app::Job{app::Job::IndexFolder{pst}}));
}

// Receives jobs until `want` of them arrived or five seconds passed.
std::vector<app::Job> receive(mc::Receiver<app::Job>& rx, std::size_t want,
                              std::chrono::milliseconds within = std::chrono::seconds(5)) {
  std::vector<app::Job> jobs;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (jobs.size() < want && std::chrono::steady_clock::now() < deadline) {
    auto j = rx.recv_timeout(std::chrono::milliseconds(50));
    if (j.ok()) jobs.push_back(std::move(j).value());
  }
  return jobs;
}

TEST(WatchedFolder, ARenameBecomesARemovalAndAnUpsertAndNewSubfoldersAreFollowed) {
  yelto::testing::TempDir t;
  const std::string a = t.write("a.pdf", "%PDF-1.4");
  auto [tx, rx] = mc::channel<app::Job>();
  auto notifier = platform::make_inotify_notifier(
      [tx = tx](platform::WatchNotification n) mutable { on_watch_event(tx, std::move(n)); });
  ASSERT_TRUE(notifier.ok());
  ASSERT_TRUE((*notifier)->watch(t.path()).ok());

  fs::rename(a, t / "b.pdf");
  EXPECT_THAT(receive(rx, 2), ElementsAre(remove(a), upsert(t / "b.pdf")));

  fs::remove(t / "b.pdf");
  EXPECT_THAT(receive(rx, 1), ElementsAre(remove(t / "b.pdf")));

  // A folder made after the watch began: a file saved in it is followed; one of a kind nothing
  // reads is not.
  fs::create_directory(t / "nueva");
  t.write("nueva/notas.tmp", "# nada");
  t.write("nueva/informe.txt", "texto");
  std::vector<app::Job> jobs = receive(rx, 1);
  // The file may be reported twice (found when the folder is watched, then written and closed).
  ASSERT_FALSE(jobs.empty());
  for (const app::Job& j : jobs) EXPECT_EQ(j, upsert(t / "nueva/informe.txt"));
  notifier->reset();
}

// The kernel's queue of changes overflows while the handler is busy (a burst of saves, a slow
// worker): the changes it dropped are found again by the folder job the overflow queues, and a
// folder made while notifications were lost is watched from then on.
TEST(WatchedFolderChanges, AFullChangeQueueLosesNoFileTheFolderJobItQueuesIndexesThemAll) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string w = t / "w";
  fs::create_directories(w);
  rig.configure({w});
  // Two notifications per file written (created, then written and closed): enough files to fill the
  // queue the system allows, beyond the first read the notifier makes before the handler holds it.
  std::size_t queue = 16384;
  if (std::ifstream in("/proc/sys/fs/inotify/max_queued_events"); in) in >> queue;
  const std::size_t files = queue / 2 + 2500;

  auto [tx, rx] = mc::channel<app::Job>();
  std::mutex mu;
  std::condition_variable cv;
  bool busy = true;
  auto notifier = platform::make_inotify_notifier([&, tx = tx](platform::WatchNotification n) mutable {
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return !busy; });
    }
    on_watch_event(tx, std::move(n));
  });
  ASSERT_TRUE(notifier.ok());
  ASSERT_TRUE((*notifier)->watch(w).ok());

  for (std::size_t i = 0; i < files; ++i) {
    std::ofstream(w + "/f" + std::to_string(i) + ".txt") << "fichero" << i << "fin comun";
  }
  // Made once the queue is full: its creation is lost with the rest.
  fs::create_directory(w + "/nueva");
  {
    std::lock_guard<std::mutex> l(mu);
    busy = false;
  }
  cv.notify_all();

  // A file saved in the new folder once the notifier caught up is followed: the folder got a watch.
  const std::string later = w + "/nueva/despues.txt";
  std::vector<app::Job> jobs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool rescanned = false, later_seen = false;
  while (!later_seen && std::chrono::steady_clock::now() < deadline) {
    auto job = rx.recv_timeout(std::chrono::milliseconds(50));
    if (!job.ok()) {
      if (rescanned && !fs::exists(later)) std::ofstream(later) << "despues comun";
      continue;
    }
    rescanned = rescanned || *job == app::Job{app::Job::IndexFolder{w}};
    later_seen = *job == upsert(later);
    jobs.push_back(std::move(job).value());
  }
  ASSERT_TRUE(rescanned) << "the overflow queued no folder job";
  ASSERT_TRUE(later_seen) << "the folder made during the overflow is not watched";
  std::set<std::string> upserted;
  for (const app::Job& j : jobs) {
    if (const auto* u = std::get_if<app::Job::UpsertFile>(&j.v)) upserted.insert(u->path);
  }
  EXPECT_LT(upserted.size(), files) << "no change was lost: the queue did not overflow";

  // The folder jobs alone index every file, those whose changes were lost among them.
  for (const app::Job& j : jobs) {
    if (std::holds_alternative<app::Job::IndexFolder>(j.v)) run_job(rig.ctx(), {}, j);
  }
  EXPECT_EQ(rig.rows().size(), files + 1);
  EXPECT_EQ(rig.hits("comun"), files + 1);
  notifier->reset();
}

TEST(WatchedFolderChanges, FoldersMovedWithinOutAndInKeepEveryFileOnceUnderItsCurrentPath) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string w = t / "w";
  rig.configure({w});
  t.write("w/sub/a.txt", "uno alfa");
  t.write("w/sub/deep/b.txt", "dos beta");
  t.write("w/otra/c.txt", "tres gamma");
  t.write("fuera/traida/d.txt", "cuatro delta");
  index_folders(rig.ctx(), {w});
  ASSERT_EQ(keys_below(rig, w).size(), 3u);
  WatchedFolder watched(rig);
  watched.watch(w);

  const auto holds = [&](std::vector<std::string> keys, std::vector<std::pair<const char*, std::uint64_t>> words) {
    return [&rig, w, keys = std::move(keys), words = std::move(words)] {
      return keys_below(rig, w) == keys && std::all_of(words.begin(), words.end(), [&](const auto& word) {
               return rig.hits(word.first) == word.second;
             });
    };
  };

  // Renamed within the tree: its files are found again under the new name, and only there.
  fs::rename(t / "w/sub", t / "w/renombrada");
  EXPECT_TRUE(watched.settle_until(w, holds({w + "/otra/c.txt", w + "/renombrada/a.txt", w + "/renombrada/deep/b.txt"},
                                            {{"alfa", 1}, {"beta", 1}})))
      << testing::joined(keys_below(rig, w));

  // Moved within the tree, one level down.
  fs::rename(t / "w/renombrada", t / "w/otra/movida");
  EXPECT_TRUE(watched.settle_until(
      w, holds({w + "/otra/c.txt", w + "/otra/movida/a.txt", w + "/otra/movida/deep/b.txt"}, {{"alfa", 1}})))
      << testing::joined(keys_below(rig, w));

  // Moved out: its documents go; a file moved in from outside with its folder comes.
  fs::rename(t / "w/otra/movida", t / "fuera/llevada");
  fs::rename(t / "fuera/traida", t / "w/traida");
  EXPECT_TRUE(watched.settle_until(w, holds({w + "/otra/c.txt", w + "/traida/d.txt"},
                                            {{"alfa", 0}, {"beta", 0}, {"delta", 1}})))
      << testing::joined(keys_below(rig, w));

  // Deleted whole: nothing of it stays.
  fs::remove_all(t / "w/otra");
  EXPECT_TRUE(watched.settle_until(w, holds({w + "/traida/d.txt"}, {{"gamma", 0}})))
      << testing::joined(keys_below(rig, w));
}

// Every kind the folder job indexes is followed while the program runs, not six of them: Markdown,
// HTML, old workbooks and images edited, made, and carried along by a renamed folder.
TEST(WatchedFolderChanges, EveryKindTheFolderJobIndexesIsFollowed) {
  testing::Rig rig;
  rig.extraction.helpers.path = KEL_EXTRACT_HELPER;
  yelto::testing::TempDir t;
  const std::string w = t / "w";
  rig.configure({w});
  t.write("w/sub/notas.md", "# notas antiguo");
  t.write("w/sub/pagina.html", "<p>pagina anterior</p>");
  t.write("w/sub/foto.png", "");
  fs::copy_file(std::string(KEL_EXTRACT_FIXTURES) + "/legacy.xls", t / "w/sub/libro.xls");
  index_folders(rig.ctx(), {w});
  ASSERT_EQ(rig.hits("antiguo"), 1u);
  ASSERT_EQ(rig.hits("segunda"), 1u);  // the workbook's text
  WatchedFolder watched(rig);
  watched.watch(w);

  // Edited: found by the new words, not the old ones. New files of those kinds are found.
  t.write("w/sub/notas.md", "# notas cambiado");
  t.write("w/sub/pagina.html", "<p>pagina <b>reciente</b></p>");
  t.write("w/sub/otra.markdown", "marcado");
  t.write("w/sub/vieja.HTM", "<i>hipertexto</i>");
  t.write("w/sub/imagen.webp", "");
  watched.settle(w);
  for (const auto& [word, found] : {std::pair{"antiguo", 0u}, {"cambiado", 1u}, {"anterior", 0u}, {"reciente", 1u},
                                    {"marcado", 1u}, {"hipertexto", 1u}, {"imagen", 1u}})
    EXPECT_EQ(rig.hits(word), found) << word;

  // The folder renamed: every document of it is found under the new name, and only there.
  fs::rename(t / "w/sub", t / "w/renombrada");
  const std::string r = w + "/renombrada/";
  const std::vector<std::string> renamed{r + "foto.png",      r + "imagen.webp", r + "libro.xls", r + "notas.md",
                                         r + "otra.markdown", r + "pagina.html", r + "vieja.HTM"};
  const auto words = {"cambiado", "reciente", "marcado", "hipertexto", "segunda", "foto", "imagen"};
  EXPECT_TRUE(watched.settle_until(w, [&] {
    return keys_below(rig, w) == renamed &&
           std::all_of(words.begin(), words.end(), [&](const char* word) { return rig.hits(word) == 1; });
  })) << testing::joined(keys_below(rig, w));
}

// Which kinds and paths are followed is what the settings say when the change comes, as for the
// folder job: a kind left out of the list and an excluded path are not indexed, and a kind put back
// in the list while the program runs is followed from then on.
TEST(WatchedFolderChanges, TheKindListAndExclusionsOfTheMomentDecideWhatIsFollowed) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string w = t / "w";
  fs::create_directories(w);
  rig.configure({w}, {"txt", "html"}, {"Borrador"});
  index_folders(rig.ctx(), {w});
  WatchedFolder watched(rig);
  watched.watch(w);

  t.write("w/notas.md", "marcado");
  t.write("w/pagina.html", "hipertexto");
  t.write("w/borradores/b.html", "excluido");
  watched.settle(w);
  EXPECT_EQ(rig.hits("marcado"), 0u);
  EXPECT_EQ(rig.hits("hipertexto"), 1u);
  EXPECT_EQ(rig.hits("excluido"), 0u);

  rig.configure({w}, {"txt", "html", "MD"}, {"Borrador"});
  t.write("w/notas.md", "marcado otra vez");
  watched.settle(w);
  EXPECT_EQ(rig.hits("marcado"), 1u);
  EXPECT_EQ(rig.hits("excluido"), 0u);
}

TEST(WatchedFolderChanges, NoLinkInAWatchedFolderMakesWhatItNamesSearchable) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string w = t / "w";
  rig.configure({w});
  t.write("w/propio.txt", "propio");
  t.write("fuera/secreto.txt", "secreto");
  t.write("fuera/carpeta/oculto.txt", "oculto");
  t.write("fuera/nueva/dentro.txt", "dentro");
  index_folders(rig.ctx(), {w});
  WatchedFolder watched(rig);
  watched.watch(w);

  fs::create_symlink(t / "fuera/secreto.txt", t / "w/enlace.txt");
  fs::create_symlink("/proc/self/environ", t / "w/entorno.txt");
  fs::create_directory_symlink(t / "fuera/carpeta", t / "w/carpeta");
  // A folder moved in that holds a link of its own.
  fs::create_symlink(t / "fuera/secreto.txt", t / "fuera/nueva/enlace2.txt");
  fs::rename(t / "fuera/nueva", t / "w/nueva");
  // A link saved over an indexed file takes the file's document away.
  fs::create_symlink(t / "fuera/secreto.txt", t / "enlace3.txt");
  fs::rename(t / "enlace3.txt", t / "w/propio.txt");
  // The folder moved in is walked after the changes told at once: its file is found once it was.
  EXPECT_TRUE(watched.settle_until(w, [&] {
    return keys_below(rig, w) == std::vector<std::string>{w + "/nueva/dentro.txt"} && rig.hits("dentro") == 1;
  })) << testing::joined(keys_below(rig, w));
  for (const char* word : {"secreto", "oculto", "propio", "PATH"}) EXPECT_EQ(rig.hits(word), 0u) << word;

  // A full pass over the folder agrees.
  index_folders(rig.ctx(), {w});
  EXPECT_THAT(keys_below(rig, w), ElementsAre(w + "/nueva/dentro.txt"));
}

// A listed folder replaced by a copy under the same name, renamed away first or deleted first (a
// sync tool, a restore): what happens to the old folder afterwards is not taken for the new one's
// files, and the new folder is followed from then on. Changes are settled through a second watched
// folder, since the listed one is the one being replaced.
enum class Replace { RenamedAway, Deleted };

class ListedFolderReplaced : public ::testing::TestWithParam<Replace> {};

TEST_P(ListedFolderReplaced, TheCopyKeepsItsFilesFoundAndIsFollowed) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string docs = t / "docs";
  const std::string side = t / "lado";
  fs::create_directories(side);
  rig.configure({docs});
  t.write("docs/a.txt", "alfa");
  t.write("docs/sub/b.txt", "beta");
  index_folders(rig.ctx(), {docs});
  ASSERT_EQ(rig.hits("alfa"), 1u);
  WatchedFolder watched(rig);
  watched.watch(docs);
  watched.watch(side);

  fs::copy(docs, t / "copia", fs::copy_options::recursive);
  if (GetParam() == Replace::RenamedAway) {
    fs::rename(docs, t / "vieja");
    fs::rename(t / "copia", docs);
    // The old folder, where it went, is changed and then emptied.
    std::ofstream(t / "vieja/a.txt") << "cambiado";
    fs::remove_all(t / "vieja");
  } else {
    fs::remove_all(docs);
    fs::rename(t / "copia", docs);
  }
  // The listed path is looked at again, and the copy read, after the changes told at once.
  const auto hits = [&](std::vector<std::pair<const char*, std::uint64_t>> words) {
    return [&rig, words = std::move(words)] {
      return std::all_of(words.begin(), words.end(), [&](const auto& w) { return rig.hits(w.first) == w.second; });
    };
  };
  EXPECT_TRUE(watched.settle_until(side, hits({{"alfa", 1}, {"beta", 1}, {"cambiado", 0}})))
      << testing::joined(keys_below(rig, docs));

  // The copy is followed: a file saved in it, one in its subfolder, and a deletion.
  t.write("docs/nuevo.txt", "gamma");
  t.write("docs/sub/otro.txt", "delta");
  fs::remove(t / "docs/a.txt");
  EXPECT_TRUE(watched.settle_until(side, hits({{"gamma", 1}, {"delta", 1}, {"alfa", 0}, {"beta", 1}})))
      << testing::joined(keys_below(rig, docs));
}

INSTANTIATE_TEST_SUITE_P(Ways, ListedFolderReplaced, ::testing::Values(Replace::RenamedAway, Replace::Deleted),
                         [](const auto& info) {
                           return std::string(info.param == Replace::RenamedAway ? "RenamedAway" : "Deleted");
                         });

// A listed folder renamed away and kept there (a backup of it, a sync tool's old copy) while a copy
// with fewer files takes its name: the copy is followed, the files it lacks are no longer found,
// and what is done to the old folder where it went is not taken for the copy.
TEST(ListedFolderReplaced, RenamedAwayAndKeptTheCopyIsFollowedAndWhatItLacksGoes) {
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string docs = t / "docs";
  const std::string side = t / "lado";
  fs::create_directories(side);
  rig.configure({docs});
  t.write("docs/a.txt", "alfa");
  t.write("docs/sub/b.txt", "beta");
  index_folders(rig.ctx(), {docs});
  ASSERT_EQ(rig.hits("beta"), 1u);
  WatchedFolder watched(rig);
  watched.watch(docs);
  watched.watch(side);

  fs::copy(docs, t / "copia", fs::copy_options::recursive);
  fs::remove(t / "copia/sub/b.txt");
  fs::rename(docs, t / "vieja");
  fs::rename(t / "copia", docs);
  // The listed path is looked at again after the changes told at once: the copy is read once it was.
  EXPECT_TRUE(watched.settle_until(side, [&] { return rig.hits("alfa") == 1 && rig.hits("beta") == 0; }))
      << testing::joined(keys_below(rig, docs));

  std::ofstream(t / "vieja/a.txt") << "cambiado";
  t.write("docs/nuevo.txt", "gamma");
  watched.settle(side);
  EXPECT_EQ(rig.hits("cambiado"), 0u);
  EXPECT_EQ(rig.hits("alfa"), 1u);
  EXPECT_EQ(rig.hits("gamma"), 1u);
}

// A listed file saved the usual way: the editor writes a temporary file beside it and renames it
// over the listed one. After every save the file is found with its latest text, and still followed.
// The old file may stay open elsewhere while the new one is renamed over it: it then only loses its
// name (no deletion comes until it is closed), and the new one must be followed all the same.
class ListedFileSaved : public ::testing::TestWithParam<bool> {};

TEST_P(ListedFileSaved, StaysFoundWithItsLatestTextAfterEverySave) {
  const bool kept_open = GetParam();
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string note = t / "nota.txt";
  const std::string side = t / "lado";
  fs::create_directories(side);
  t.write("nota.txt", "version0");
  rig.configure({note});
  index_folders(rig.ctx(), {note});
  ASSERT_EQ(rig.hits("version0"), 1u);
  WatchedFolder watched(rig);
  watched.watch(note);
  watched.watch(side);
  // A program that keeps the first file open all along (a viewer, the editor itself).
  std::optional<std::ifstream> held;
  if (kept_open) held.emplace(note);
  for (int save = 1; save <= 3; ++save) {
    const std::string text = "version" + std::to_string(save) + std::string(static_cast<std::size_t>(save), ' ');
    t.write(".nota.txt.swp", text);
    fs::rename(t / ".nota.txt.swp", note);
    // The listed path is looked at again, and the new file read, after the changes told at once.
    EXPECT_TRUE(watched.settle_until(side, [&] {
      return rig.hits("version" + std::to_string(save)) == 1 && rig.hits("version" + std::to_string(save - 1)) == 0;
    })) << "save " << save;
  }
}

INSTANTIATE_TEST_SUITE_P(Editors, ListedFileSaved, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "OldFileKeptOpen" : "OldFileClosed"); });

// A folder below the watched one swapped for a link to a folder outside, right after a file in it
// was saved: the save's notification names the old path, which now leads outside. Neither the
// change handler, nor the single-file job, nor the removal of the folder's old name may take what
// lies outside for the saved file (on either route of the link rule).
class WatchedFolderSwap : public ::testing::TestWithParam<morvane::common::testing::LinkRoute> {};

TEST_P(WatchedFolderSwap, AFolderReplacedByALinkAfterASaveBringsNothingFromOutside) {
  morvane::common::testing::ScopedLinkRoute route(GetParam());
  testing::Rig rig;
  yelto::testing::TempDir t;
  const std::string w = t / "w";
  rig.configure({w});
  t.write("w/sub/notas.txt", "propio dentro");
  t.write("fuera/notas.txt", "secreto fuera");
  index_folders(rig.ctx(), {w});
  WatchedFolder watched(rig);
  watched.watch(w);

  t.write("w/sub/notas.txt", "propio cambiado");
  fs::rename(t / "w/sub", t / "w/.vieja");
  fs::create_directory_symlink(t / "fuera", t / "w/sub");
  // The folder renamed is walked under its new name after the changes told at once.
  EXPECT_TRUE(watched.settle_until(w, [&] {
    return rig.hits("cambiado") == 1 && keys_below(rig, w) == std::vector<std::string>{w + "/.vieja/notas.txt"};
  })) << testing::joined(keys_below(rig, w));
  EXPECT_EQ(rig.hits("secreto"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Routes, WatchedFolderSwap,
                         ::testing::Values(morvane::common::testing::LinkRoute::Openat2,
                                           morvane::common::testing::LinkRoute::PartWalk),
                         [](const auto& info) { return morvane::common::testing::link_route_name(info.param); });

// A notifier that records what it is asked.
class RecordingNotifier final : public platform::ChangeNotifier {
 public:
  explicit RecordingNotifier(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
  ~RecordingNotifier() override { log_->push_back("dropped"); }
  mc::Status<std::string> watch(const std::string& p) override {
    log_->push_back("watch " + p);
    watched_.push_back(p);
    return mc::ok_unit;
  }
  mc::Status<std::string> unwatch(const std::string& p) override {
    log_->push_back("unwatch " + p);
    if (std::find(watched_.begin(), watched_.end(), p) == watched_.end()) return mc::err(p + " is not watched");
    return mc::ok_unit;
  }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
  std::vector<std::string> watched_;
};

TEST(WatchControl, AppliesCommandsInOrderIgnoresFailuresAndDropsTheNotifierWhenTheChannelCloses) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto [tx, rx] = mc::channel<app::WatchCommand>();
  using K = app::WatchCommand::Kind;
  for (auto c : {app::WatchCommand{K::Unwatch, "/nunca"}, app::WatchCommand{K::Watch, "/a"},
                 app::WatchCommand{K::Watch, "/b"}, app::WatchCommand{K::Unwatch, "/a"}})
    ASSERT_TRUE(tx.send(c).ok());
  { auto gone = std::move(tx); }
  run_watch_control(std::move(rx),
                    app::NotifierResult(std::unique_ptr<platform::ChangeNotifier>(new RecordingNotifier(log))));
  EXPECT_THAT(*log, ElementsAre("unwatch /nunca", "watch /a", "watch /b", "unwatch /a", "dropped"));
}

TEST(WatchControl, WithoutANotifierCommandsAreDiscardedUntilTheChannelCloses) {
  auto [tx, rx] = mc::channel<app::WatchCommand>();
  auto thread = mc::spawn("test-watch-control", [rx = std::move(rx)]() mutable {
    run_watch_control(std::move(rx), mc::err(std::string("cannot create the change notifier")));
  });
  ASSERT_TRUE(tx.send(app::WatchCommand{app::WatchCommand::Kind::Watch, "/a"}).ok());
  { auto gone = std::move(tx); }
  EXPECT_FALSE(thread.join().has_value());
}

TEST(WatchControl, WhenTheCommandSendersAreGoneChangeNotificationsStop) {
  yelto::testing::TempDir t;
  auto [jobs_tx, jobs_rx] = mc::channel<app::Job>();
  auto notifier = platform::make_inotify_notifier(
      [tx = jobs_tx](platform::WatchNotification n) mutable { on_watch_event(tx, std::move(n)); });
  ASSERT_TRUE(notifier.ok());
  auto [tx, rx] = mc::channel<app::WatchCommand>();
  auto thread = mc::spawn("test-watch-control", [rx = std::move(rx), n = std::move(notifier)]() mutable {
    run_watch_control(std::move(rx), std::move(n));
  });
  ASSERT_TRUE(tx.send(app::WatchCommand{app::WatchCommand::Kind::Watch, t.path()}).ok());
  // Wait until the watch is in place: a saved file arrives as a job.
  const std::string first = t.write("uno.txt");
  std::vector<app::Job> got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    got = receive(jobs_rx, 1, std::chrono::milliseconds(50));
    if (got.empty()) t.write("uno.txt");
  }
  ASSERT_FALSE(got.empty());
  { auto gone = std::move(tx); }
  ASSERT_FALSE(thread.join().has_value());
  drain(jobs_rx);
  t.write("dos.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(drain(jobs_rx).empty());
}

}  // namespace
}  // namespace yelto::jobs
