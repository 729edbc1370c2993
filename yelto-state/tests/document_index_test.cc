// The index as the program uses it: documents written through its writers, then searched,
// previewed and counted through its reader.
#include "yelto-state/src/lib/document_index.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <limits>
#include <string>
#include <vector>

#include "yelto-state/src/lib/index_folder.h"
#include "yelto-state/tests/index_fixture.h"
#include "yelto-state/tests/search_reference.h"
#include "yelto-state/tests/test_documents.h"
#include "yelto-state/tests/test_support.h"

namespace yelto::state {
namespace {

using testing::Doc;
using testing::file;
using testing::mail;
using testing::TempFolder;

class IndexFixture : public testing::IndexFixtureBase {
 protected:
  SearchPage search_text(std::string text, std::string search_in = "") {
    SearchRequest r;
    r.text = std::move(text);
    r.search_in = std::move(search_in);
    return search(std::move(r));
  }

  static std::vector<std::string> ids(const SearchPage& page) {
    std::vector<std::string> out;
    for (const SearchHit& h : page.hits) out.push_back(h.id);
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // Below, with the tests of files changed under the reader.
  std::map<std::string, char> index_then_write_over();
  // Puts back what index_then_write_over wrote over, in the files still there.
  static void repair(const std::map<std::string, char>& first_bytes);

};

// --- Writing ---------------------------------------------------------------------------------

TEST_F(IndexFixture, AnUpsertReplacesTheDocumentOfItsKey) {
  index_docs({file("/d/a.txt", "primera version", 1, 1), file("/d/b.txt", "otro", 2, 2)});
  index_docs({file("/d/a.txt", "segunda version", 3, 3)});
  EXPECT_EQ(index_->num_docs(), 2u);
  EXPECT_TRUE(search_text("primera").hits.empty());
  const SearchPage page = search_text("segunda");
  ASSERT_EQ(ids(page), std::vector<std::string>{"/d/a.txt"});
  EXPECT_EQ(page.hits[0].modified_ms, 3);
}

TEST_F(IndexFixture, TheLastOfTwoUpsertsInOneBatchWins) {
  index_docs({file("/d/a.txt", "uno", 1, 1), file("/d/a.txt", "dos", 2, 2)});
  EXPECT_EQ(index_->num_docs(), 1u);
  EXPECT_EQ(search_text("dos").total, 1u);
  EXPECT_EQ(search_text("uno").total, 0u);
}

TEST_F(IndexFixture, DeletingOneOfThreeLeavesTwo) {
  index_docs({file("/d/a.txt", "x", 1, 1), file("/d/b.txt", "x", 2, 2), file("/d/c.txt", "x", 3, 3)});
  ASSERT_TRUE(index_->delete_document("/d/b.txt").ok());
  EXPECT_EQ(index_->num_docs(), 2u);
  EXPECT_EQ(sorted(ids(search_text("x"))), (std::vector<std::string>{"/d/a.txt", "/d/c.txt"}));
  ASSERT_TRUE(index_->delete_document("/d/nope").ok());  // a key no document has
  EXPECT_EQ(index_->num_docs(), 2u);
}

TEST_F(IndexFixture, DeleteAllEmptiesAnIndexWithLiveAndDeletedDocuments) {
  index_docs({file("/d/a.txt", "x", 1, 1), file("/d/b.txt", "x", 2, 2)});
  ASSERT_TRUE(index_->delete_document("/d/a.txt").ok());
  ASSERT_TRUE(index_->delete_all().ok());
  EXPECT_EQ(index_->num_docs(), 0u);
  EXPECT_EQ(search(SearchRequest{}).total, 0u);
  index_docs({file("/d/c.txt", "x", 3, 3)});  // the index takes documents again
  EXPECT_EQ(index_->num_docs(), 1u);
}

TEST_F(IndexFixture, AnEmptyBatchCommitsAndChangesNothing) {
  index_docs({file("/d/a.txt", "x", 1, 1)});
  const auto committed = index_->index_documents(std::vector<Doc>{});
  ASSERT_TRUE(committed.ok());
  EXPECT_EQ(index_->num_docs(), 1u);
}

TEST_F(IndexFixture, AJobsWriterMakesEveryOtherWriterFailWithTheLockText) {
  index_docs({file("/d/a.txt", "x", 1, 1)});
  auto job = index_->writer(kBulkWriterBudget);
  ASSERT_TRUE(job.ok()) << job.error().display();
  const std::string busy =
      "Failed to acquire Lockfile: LockBusy. Some(\"Failed to acquire index lock. If you are using a regular "
      "directory, this means there is already an `IndexWriter` working on this `Directory`, in this process or in "
      "a different process.\")";
  auto deleted = index_->delete_document("/d/a.txt");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().display(), busy);
  EXPECT_EQ(index_->delete_all().error().display(), busy);
  EXPECT_EQ(index_->index_documents(std::vector<Doc>{}).error().display(), busy);
  EXPECT_EQ(index_->num_docs(), 1u);  // the document stays
}

TEST_F(IndexFixture, AJobsCommitIsSeenAfterTheReloadAndUncommittedWorkIsLostOnDrop) {
  {
    auto job = index_->writer(kBulkWriterBudget);
    ASSERT_TRUE(job.ok());
    const Doc a = file("/d/a.txt", "x", 1, 1);
    ASSERT_TRUE(job->upsert(DocumentFields::of(a)).ok());
    ASSERT_TRUE(job->commit().ok());
    ASSERT_TRUE(index_->reload().ok());
    EXPECT_EQ(index_->num_docs(), 1u);
    const Doc b = file("/d/b.txt", "x", 2, 2);
    ASSERT_TRUE(job->upsert(DocumentFields::of(b)).ok());
    job->delete_key("/d/a.txt");
  }  // dropped without a commit
  ASSERT_TRUE(index_->reload().ok());
  EXPECT_EQ(ids(search_text("x")), std::vector<std::string>{"/d/a.txt"});
  EXPECT_TRUE(index_->writer(kSmallWriterBudget).ok());  // the lock was released
}

// The live keys under a folder tell the folder's job which documents are gone: keys lost to an
// index file cut short under the reader (to nothing: every read of it faults; inside its last
// page: none does, the rest of the page reads as zeros) must fail the listing, naming the file,
// rather than come back as a shorter list.
TEST_F(IndexFixture, LiveKeysOverAnIndexFileCutShortUnderTheReaderAreAnErrorNotAShorterList) {
  struct Case {
    const char* extension;
    bool inside_last_page;
  };
  for (const Case c : {Case{".idx", false}, Case{".term", true}, Case{".idx", true}}) {
    SCOPED_TRACE(std::string(c.extension) + (c.inside_last_page ? " cut inside its last page" : " cut to nothing"));
    TempFolder folder;
    auto opened = open_index_folder(folder.file("index"));
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    DocumentIndex& index = *opened;
    std::vector<Doc> docs;
    for (int i = 0; i < 300; ++i) docs.push_back(file("/r/f" + std::to_string(i) + ".txt", "x", i, 1));
    ASSERT_TRUE(index.index_documents(docs).ok());
    // A merge may have ended as the writer closed, after the commit's reload: the reader reads the
    // segments whose files are in the folder only once it is reloaded onto it.
    ASSERT_TRUE(index.reload().ok());
    ASSERT_EQ(index.live_keys_with_prefix("/r/")->size(), 300u);

    std::string cut;
    for (const auto& entry : std::filesystem::directory_iterator(folder.file("index")))
      if (entry.path().extension() == c.extension) cut = entry.path().string();
    ASSERT_FALSE(cut.empty());
    const auto len = static_cast<off_t>(std::filesystem::file_size(cut));
    const off_t page = ::sysconf(_SC_PAGESIZE);
    const off_t last_page = (len - 1) / page * page;
    std::filesystem::resize_file(cut, c.inside_last_page ? last_page + std::max<off_t>(1, (len - last_page) / 2) : 0);

    auto live = index.live_keys_with_prefix("/r/");
    ASSERT_FALSE(live.ok()) << live->size() << " keys";
    EXPECT_NE(live.error().display().find(std::filesystem::path(cut).filename().string()), std::string::npos)
        << live.error().display();
  }
}

// A search request reads the postings for its count and page and the stored documents of its
// hits, and checks the files once after its last read: a file cut under an open snapshot fails
// the request naming the file, whichever of its reads met the cut (the hits are read on the hit
// readers' threads too: more than one run of them), and so do the snapshot's counts.
TEST_F(IndexFixture, ASearchOverAFileCutUnderItsSnapshotFailsNamingTheFile) {
  struct Case {
    const char* extension;
    bool inside_last_page;
    const char* sort;
  };
  for (const Case c : {Case{".store", true, ""}, Case{".store", false, ""}, Case{".idx", true, ""},
                       Case{".term", false, ""}, Case{".fast", true, "size"}}) {
    SCOPED_TRACE(std::string(c.extension) + (c.inside_last_page ? " cut inside its last page" : " cut to nothing") +
                 " sorted by '" + c.sort + "'");
    TempFolder folder;
    auto opened = open_index_folder(folder.file("index"));
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    DocumentIndex& index = *opened;
    std::vector<Doc> docs;
    for (int i = 0; i < 120; ++i) docs.push_back(file("/r/f" + std::to_string(i) + ".txt", "x", i, 1 + i));
    ASSERT_TRUE(index.index_documents(docs).ok());
    ASSERT_TRUE(index.reload().ok());  // onto a merge that ended as the writer closed (as above)
    const IndexSnapshot snapshot = index.snapshot();
    SearchRequest request;
    request.text = "x";
    request.sort_field = c.sort;
    ASSERT_EQ(snapshot.search(request)->hits.size(), 120u);
    ASSERT_EQ(snapshot.counts()->files, 120u);

    std::string cut;
    for (const auto& entry : std::filesystem::directory_iterator(folder.file("index")))
      if (entry.path().extension() == c.extension) cut = entry.path().string();
    ASSERT_FALSE(cut.empty());
    const auto len = static_cast<off_t>(std::filesystem::file_size(cut));
    const off_t page = ::sysconf(_SC_PAGESIZE);
    const off_t last_page = (len - 1) / page * page;
    std::filesystem::resize_file(cut, c.inside_last_page ? last_page + std::max<off_t>(1, (len - last_page) / 2) : 0);

    auto found = snapshot.search(request);
    ASSERT_FALSE(found.ok()) << found->total << " found, " << found->hits.size() << " hits";
    EXPECT_NE(found.error().display().find(std::filesystem::path(cut).filename().string()), std::string::npos)
        << found.error().display();
    // Whether or not the counts read the file that was cut, they fail naming it rather than tell
    // an empty index.
    auto counts = snapshot.counts();
    ASSERT_FALSE(counts.ok()) << counts->files << " files";
    EXPECT_NE(counts.error().display().find(std::filesystem::path(cut).filename().string()), std::string::npos)
        << counts.error().display();
  }
}

// The files the engine wrote in the index folder (not its lock files, list or the version file).
std::vector<std::string> index_files(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (!entry.path().filename().string().starts_with(".")) files.push_back(entry.path().string());
  return files;
}

// An index of 300 files whose document stores were damaged while the program was closed (their
// first block's bytes written over, their length kept); answers the stores' names.
std::vector<std::string> index_with_damaged_stores(const std::string& index_folder) {
  {
    auto opened = open_index_folder(index_folder);
    EXPECT_TRUE(opened.ok()) << opened.error().display();
    if (!opened.ok()) return {};
    std::vector<Doc> docs;
    for (int i = 0; i < 300; ++i) {
      const std::string n = std::to_string(1000 + i).substr(1);
      docs.push_back(file("/r/f" + n + ".txt", "una nota que lleva la palabra propia" + n + " y nada más", i, 1));
    }
    EXPECT_TRUE(opened->index_documents(docs).ok());
  }
  std::vector<std::string> stores;
  for (const auto& entry : std::filesystem::directory_iterator(index_folder)) {
    if (entry.path().extension() != ".store") continue;
    stores.push_back(entry.path().filename().string());
    std::fstream out(entry.path(), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(4);  // the first block keeps its length prefix; the bytes after it are garbage
    out.write(std::string(48, '\xff').data(), 48);
  }
  EXPECT_FALSE(stores.empty());
  return stores;
}

// Whether `told` is the damage of one of `stores` as the engine tells it.
bool tells_damage_of(const std::string& told, const std::vector<std::string>& stores) {
  return told.find("its bytes do not match its checksum; the index must be rebuilt") != std::string::npos &&
         std::ranges::any_of(stores, [&](const std::string& s) { return told.find(s) != std::string::npos; });
}

// The document stores of an index damaged while the program was closed are found by the first
// search that reads them after the start, and every search fails from then on as when the damage
// comes while the program runs: naming the file, "its bytes do not match its checksum; the index
// must be rebuilt". That is also the answer of a search whose hits lie in a whole block, and of one
// whose hits are read on the hit readers' threads. Before, the restarted program told the block's
// LZ4 error alone, and answered the searches that missed the block.
TEST(DocumentIndexDamage, AStoreDamagedWhileClosedFailsEverySearchAsTheRunningProgramTellsIt) {
  TempFolder folder;
  const std::vector<std::string> stores = index_with_damaged_stores(folder.file("index"));
  ASSERT_FALSE(stores.empty());

  auto opened = open_index_folder(folder.file("index"));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  for (const char* text : {"propia000", "nota", "propia299"}) {
    SCOPED_TRACE(text);
    SearchRequest request;
    request.text = text;
    auto found = opened->search(request);
    ASSERT_FALSE(found.ok()) << found->total << " found";
    EXPECT_TRUE(tells_damage_of(found.error().display(), stores)) << found.error().display();
  }
}

// The counts read no stored document: before the damage is found they are the index's own. Once a
// search found it, they fail with the search's damage, on the snapshot they were taken with and on
// every later one, instead of three zeros, which the page takes for an empty index and answers with
// its welcome in place of the message that the index must be rebuilt.
TEST(DocumentIndexDamage, CountsAfterASearchFoundAStoreDamagedFailWithTheSameDamage) {
  TempFolder folder;
  const std::vector<std::string> stores = index_with_damaged_stores(folder.file("index"));
  ASSERT_FALSE(stores.empty());

  auto opened = open_index_folder(folder.file("index"));
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  const IndexSnapshot before = opened->snapshot();
  auto counted = before.counts();
  ASSERT_TRUE(counted.ok()) << counted.error().display();
  EXPECT_EQ(*counted, (IndexCounts{300, 0, 0}));

  SearchRequest request;
  request.text = "nota";
  auto found = opened->search(request);
  ASSERT_FALSE(found.ok()) << found->total << " found";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const auto& counts : {before.counts(), opened->counts()}) {
      ASSERT_FALSE(counts.ok()) << counts->files << " files";
      EXPECT_TRUE(tells_damage_of(counts.error().display(), stores)) << counts.error().display();
    }
  }
}

// A backup program that puts the access times back (whole seconds) sets the times of every file
// of the index, and writes no byte: searches, counts and previews go on answering, the next
// saved edit is indexed and found, and more commits go through. Each of these failed with "the
// file changed while in use ... the index must be rebuilt", until the program was restarted.
TEST_F(IndexFixture, TimesSetOnEveryIndexFileWithoutAWriteChangeNothing) {
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<Doc> docs;
    for (int i = 0; i < 30; ++i) docs.push_back(file("/r/b" + std::to_string(batch) + "f" + std::to_string(i) + ".txt", "x", i, 1));
    index_docs(docs);
  }
  ASSERT_EQ(search_text("x").total, 120u);
  for (const std::string& path : index_files(folder_.file("index"))) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    const struct timeval times[2] = {{st.st_atim.tv_sec - 3600, 0}, {st.st_mtim.tv_sec + 60, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
  }
  EXPECT_EQ(search_text("x").total, 120u);
  EXPECT_EQ(index_->counts()->files, 120u);
  auto preview = index_->preview("/r/b2f3.txt", "x");
  ASSERT_TRUE(preview.ok()) << preview.error().display();
  EXPECT_TRUE(preview->has_value());

  auto edited = index_->index_documents(std::vector<Doc>{file("/r/b2f3.txt", "edited words", 99, 2)});
  ASSERT_TRUE(edited.ok()) << edited.error().display();
  EXPECT_EQ(ids(search_text("edited")), std::vector<std::string>{"/r/b2f3.txt"});
  EXPECT_EQ(search_text("x").total, 119u);
  index_docs({file("/r/new.txt", "x", 1, 1)});
  EXPECT_EQ(search_text("x").total, 120u);
}

// Writes the first byte of the file in place, and gives the file a time of change of its own (a
// write and a repair made within one tick of the file system's clock would not show).
void put_first_byte(const std::string& path, char byte, std::time_t when) {
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.put(byte);
  }
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Indexes 60 documents holding "x" in three commits and searches them, then writes over the first
// byte of every file of the index but meta.json; answers what each file held there (a repair puts
// it back with put_first_byte).
std::map<std::string, char> IndexFixture::index_then_write_over() {
  std::map<std::string, char> first_bytes;
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<Doc> docs;
    for (int i = 0; i < 20; ++i) docs.push_back(file("/r/b" + std::to_string(batch) + "f" + std::to_string(i) + ".txt", "x", i, 1));
    index_docs(docs);
  }
  const std::vector<std::string> files = index_files(folder_.file("index"));
  for (const std::string& path : files) {
    // An old time of change: a write within the clock tick of the file's creation would not show.
    const struct timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0) << path;
  }
  EXPECT_TRUE(index_->reload().ok());
  EXPECT_EQ(search_text("x").total, 60u);

  for (const std::string& path : files) {
    if (path.ends_with("meta.json")) continue;
    std::ifstream in(path, std::ios::binary);
    first_bytes[path] = static_cast<char>(in.get());
    put_first_byte(path, static_cast<char>(first_bytes[path] ^ 0x5a), 1'500'000'000);
  }
  return first_bytes;
}

// A merge that ended as the last writer closed leaves the files of the segments it merged in the
// folder until the next writer collects them (the failed commit of an edit does): those are no
// longer part of the index, and only the files still there are put back.
void IndexFixture::repair(const std::map<std::string, char>& first_bytes) {
  for (const auto& [path, byte] : first_bytes) {
    if (std::filesystem::exists(path)) put_first_byte(path, byte, 1'600'000'000);
  }
}

// Files of the index written over under the reader fail the search naming one of them. Once they
// are put back as they were (a repair), the next search answers, with no commit in between:
// the reader opens the files again after a failed check. Before, the program reloaded only after a
// commit, and every search failed until it was restarted.
TEST_F(IndexFixture, AfterAFailedCheckTheNextSearchReadsTheFilesAsTheyNowAre) {
  const std::map<std::string, char> first_bytes = index_then_write_over();
  ASSERT_FALSE(HasFailure());
  SearchRequest request;
  request.text = "x";
  auto failed = index_->search(request);
  ASSERT_FALSE(failed.ok()) << failed->total;
  bool named = false;
  for (const auto& [path, byte] : first_bytes)
    named = named || failed.error().display().find(std::filesystem::path(path).filename().string()) != std::string::npos;
  EXPECT_TRUE(named) << failed.error().display();
  // Not repaired yet: the files opened again are still wrong, and the search still says so.
  auto still = index_->search(request);
  ASSERT_FALSE(still.ok()) << still->total;
  EXPECT_NE(still.error().display().find("Data corrupted"), std::string::npos) << still.error().display();

  repair(first_bytes);
  auto answered = index_->search(request);
  ASSERT_TRUE(answered.ok()) << answered.error().display();
  EXPECT_EQ(answered->total, 60u);
}

// Files of the index written over are found first by the commit of a saved edit (its delete pass
// checks every file of the segments it reads), which fails naming one of them. Once they are put
// back, the next search answers: the commit's check gave up the maps the reader's searcher reads
// too, and a search over those maps would fail with "the index must be rebuilt" although the files
// are whole again.
TEST_F(IndexFixture, AfterACommitFoundFilesChangedTheNextSearchAfterTheRepairAnswers) {
  const std::map<std::string, char> first_bytes = index_then_write_over();
  ASSERT_FALSE(HasFailure());
  auto edited = index_->index_documents(std::vector<Doc>{file("/r/b1f3.txt", "edited", 99, 2)});
  ASSERT_FALSE(edited.ok()) << "the commit read files written over";
  EXPECT_NE(edited.error().display().find("the index must be rebuilt"), std::string::npos) << edited.error().display();

  repair(first_bytes);
  SearchRequest request;
  request.text = "x";
  auto answered = index_->search(request);
  ASSERT_TRUE(answered.ok()) << answered.error().display();
  EXPECT_EQ(answered->total, 60u);
  auto again = index_->index_documents(std::vector<Doc>{file("/r/b1f3.txt", "edited", 99, 2)});
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(ids(search_text("edited")), std::vector<std::string>{"/r/b1f3.txt"});
}

// --- Searching -------------------------------------------------------------------------------

class SearchFixture : public IndexFixture {
 protected:
  void SetUp() override {
    IndexFixture::SetUp();
    Doc no_values;  // nothing but a key, a title and a body: every sort value missing
    no_values.id = "/z/sin valores";
    no_values.uri = no_values.id;
    no_values.title = "";
    no_values.body = "documento vacío";
    Doc pdf = file("/home/ana/Informes/Informe anual 2024.pdf", "El informe anual de São Paulo resume el año.",
                   1'700'000'000'000, 5000);
    Doc ab = file("/home/ab/Straße.txt", "Notas sobre la Straße y la información de ventas.", 1'600'000'000'000, 800);
    Doc md = file("/home/ana/notas.md", "Ábaco, cuentas y reinforms sin acento.", 1'650'000'000'000, 1000);
    Doc m1 = mail("pst:/m/a.pst#1", "Reunión de ventas", "Adjunto el informe de ventas.", "Beatriz <b@x.es>",
                  "Ana <ana@x.es>", 1'690'000'000'000, true);
    Doc m2 = mail("outlook:XYZ", "Zeta: cuentas", "Sin adjuntos. Hablamos.", "Carlos <c@x.es>", "Ana <ana@x.es>",
                  1'680'000'000'000, false);
    Doc att = file("pst:/m/a.pst#1#att:0", "Las ventas del trimestre.", 1'695'000'000'000, 20'000);
    att.title = "ventas.xlsx";
    att.ext = "xlsx";
    att.folder = std::nullopt;
    att.source = 2;
    index_docs({no_values, pdf, ab, md, m1, m2, att});
  }
};

TEST_F(SearchFixture, BlankTextListsEverythingNewestFirstWithoutSnippets) {
  for (std::string text : {"", "  \t"}) {
    SearchRequest r;
    r.text = text;
    r.sort_field = "relevance";
    const SearchPage page = search(r);
    EXPECT_EQ(page.total, 7u);
    EXPECT_EQ(ids(page), (std::vector<std::string>{
                             "/home/ana/Informes/Informe anual 2024.pdf", "pst:/m/a.pst#1#att:0", "pst:/m/a.pst#1",
                             "outlook:XYZ", "/home/ana/notas.md", "/home/ab/Straße.txt", "/z/sin valores"}));
    for (const SearchHit& h : page.hits) EXPECT_EQ(h.snippet, "");
  }
}

TEST_F(SearchFixture, PunctuationOnlyAddsNoWordClauseAndMakesNoSnippet) {
  const SearchPage page = search_text("¿?¡! --");
  EXPECT_EQ(page.total, 7u);
  for (const SearchHit& h : page.hits) EXPECT_EQ(h.snippet, "");
}

TEST_F(SearchFixture, WordsMatchTitlePrefixesOrBodyWordBeginnings) {
  struct Case {
    std::string text;
    std::string search_in;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      // "informe" begins a title word of the pdf and body words of the pdf and the mail.
      {"informe", "", {"/home/ana/Informes/Informe anual 2024.pdf", "pst:/m/a.pst#1"}},
      {"informe", "name", {"/home/ana/Informes/Informe anual 2024.pdf"}},
      {"informe", "content", {"/home/ana/Informes/Informe anual 2024.pdf", "pst:/m/a.pst#1"}},
      {"reun", "content", {}},
      {"reun", "name", {"pst:/m/a.pst#1"}},
      // Folded like the index: accents, ß.
      {"são", "", {"/home/ana/Informes/Informe anual 2024.pdf"}},
      {"SAO paulo", "", {"/home/ana/Informes/Informe anual 2024.pdf"}},
      {"straße", "", {"/home/ab/Straße.txt"}},
      {"strasse", "name", {"/home/ab/Straße.txt"}},
      {"abaco", "", {"/home/ana/notas.md"}},
      {"informacion", "", {"/home/ab/Straße.txt"}},
      // Every word must match.
      {"informe ventas", "", {"pst:/m/a.pst#1"}},
      {"ventas", "", {"/home/ab/Straße.txt", "pst:/m/a.pst#1", "pst:/m/a.pst#1#att:0"}},
      // Beginnings only: "forme" begins no word.
      {"forme", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sorted(ids(search_text(c.text, c.search_in))), sorted(c.ids)) << c.text << " / " << c.search_in;
  }
}

TEST_F(SearchFixture, AWordLongerThanTheKeptPrefixesMatchesOnlyThroughTheBody) {
  Doc d = file("/x/Electroencefalografistasxyz-del-norte.txt", "nada", 1, 1);
  Doc e = file("/x/otro.txt", "los electroencefalografistasxyz del norte", 2, 2);
  index_docs({d, e});
  // 27 letters: the title keeps prefixes of at most 24.
  EXPECT_EQ(ids(search_text("electroencefalografistasxyz")), std::vector<std::string>{"/x/otro.txt"});
  EXPECT_EQ(sorted(ids(search_text("electroencefalografistas"))),
            (std::vector<std::string>{"/x/Electroencefalografistasxyz-del-norte.txt", "/x/otro.txt"}));
}

// Names and phrases typed as they are written find what holds them: every word they cut into is
// required, as for any text of several words.
TEST_F(IndexFixture, NamesAndPhrasesWithSeparatorsFindWhatHoldsThem) {
  index_docs({file("/k/00049-TreeRCU-gp.svg", "", 1, 1), file("/k/acpi-info.docx", "ACPI info table", 2, 2),
              file("/k/barriers.txt", "see memory-barriers.txt for the acpi_info rules", 3, 3),
              file("/k/info.txt", "acpi and info apart", 4, 4), file("/k/rcu.txt", "treercu alone", 5, 5)});
  struct Case {
    std::string text;
    std::string search_in;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"TreeRCU-gp", "", {"/k/00049-TreeRCU-gp.svg"}},
      {"00049-TreeRCU-gp.svg", "name", {"/k/00049-TreeRCU-gp.svg"}},
      {"acpi-info.docx", "", {"/k/acpi-info.docx"}},
      {"acpi-info", "", {"/k/acpi-info.docx", "/k/barriers.txt", "/k/info.txt"}},
      {"acpi_info", "content", {"/k/acpi-info.docx", "/k/barriers.txt", "/k/info.txt"}},
      {"memory-barriers", "", {"/k/barriers.txt"}},
      {"memory-barriers.txt", "content", {"/k/barriers.txt"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sorted(ids(search_text(c.text, c.search_in))), sorted(c.ids)) << c.text << " / " << c.search_in;
  }
}

// A piece followed by a separator in the query was typed whole: it finds, anchors the snippet at
// and marks only that word; the last piece begins words; a word typed with separators also finds
// where it stands written together.
TEST_F(IndexFixture, PiecesTypedBeforeASeparatorAreWholeWords) {
  index_docs({file("/s/email.txt", "send an email today", 1, 1), file("/s/e-mail.txt", "send an e-mail today", 2, 1),
              file("/s/emailing.txt", "emailing lists", 3, 1), file("/s/mailbox.txt", "es la mailbox del equipo", 4, 1),
              file("/s/playa.txt", "la playa en été", 5, 1),
              file("/s/chaud.txt", "la casa es bonita y l'été est chaud", 6, 1)});
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"e-mail", {"/s/email.txt", "/s/e-mail.txt", "/s/emailing.txt"}},
      {"E-Mail today", {"/s/email.txt", "/s/e-mail.txt"}},
      {"l'été", {"/s/chaud.txt"}},
      {"la", {"/s/mailbox.txt", "/s/playa.txt", "/s/chaud.txt"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted(ids(search_text(c.text))), sorted(c.ids)) << c.text;
  const SearchPage page = search_text("l'été");
  ASSERT_EQ(page.hits.size(), 1u);
  EXPECT_EQ(page.hits[0].snippet, "la casa es bonita y <mark>l</mark> <mark>été</mark> est chaud");

  index_docs({file("/s/mix.txt", "el e-mail es email, no emailing ni es mail", 7, 1)});
  auto preview = index_->preview("/s/mix.txt", "e-mail");
  ASSERT_TRUE(preview.ok() && preview->has_value());
  EXPECT_EQ((*preview)->html,
            "el <mark>e</mark>-<mark>mail</mark> es <mark>email</mark>, no <mark>emailing</mark> ni es <mark>mail</mark>");
  EXPECT_EQ((*preview)->match_count, 5u);
  preview = index_->preview("/s/chaud.txt", "l'été");
  ASSERT_TRUE(preview.ok() && preview->has_value());
  EXPECT_EQ((*preview)->html, "la casa es bonita y <mark>l</mark>'<mark>été</mark> est chaud");
  EXPECT_EQ((*preview)->match_count, 2u);

  // In a long body the snippet is anchored at the phrase, not at the first word beginning with
  // "l"; a code written with hyphens finds itself and its longer forms, not every document holding
  // words that begin with its pieces.
  std::string long_body = "la";
  for (int i = 0; i < 40; ++i) long_body += " palabra" + std::to_string(i);
  long_body += " y l'été est chaud";
  index_docs({file("/s/long.txt", long_body, 8, 1), file("/s/latin1.txt", "charset ISO-8859-1 encoded", 9, 1),
              file("/s/latin15.txt", "ISO-8859-15", 10, 1), file("/s/isolated.txt", "isolated 8859 items 1", 11, 1)});
  std::optional<std::string> snippet;
  for (const SearchHit& h : search_text("l'été").hits) {
    if (h.id == "/s/long.txt") snippet = h.snippet;
  }
  EXPECT_EQ(snippet, "… palabra35 palabra36 palabra37 palabra38 palabra39 y <mark>l</mark> <mark>été</mark> est chaud");
  EXPECT_EQ(sorted(ids(search_text("ISO-8859-1"))), (std::vector<std::string>{"/s/latin1.txt", "/s/latin15.txt"}));
}

// Marks typed at the end of a word ("factur*", "informe.", "informe?", a closing quote) never find
// less than the word itself, in names or in bodies, and mark what the word marks: the word still
// finds every word it begins. Within a typed word a piece before another stays whole
// ("informe.pdf", "l'été").
TEST_F(IndexFixture, MarksTypedAfterAWordNeverFindLessThanTheWord) {
  std::vector<Doc> docs;
  for (int i = 1; i <= 5; ++i) docs.push_back(file("/f/factura-000" + std::to_string(i) + ".txt", "importe", i, 1));
  docs.push_back(file("/f/cobros.txt", "la facturación de marzo", 10, 1));
  docs.push_back(file("/f/propuesta1.pdf", "primera versión", 11, 1));
  docs.push_back(file("/f/propuesta10.pdf", "décima versión", 12, 1));
  docs.push_back(file("/f/propuesta12 final.docx", "otra", 13, 1));
  docs.push_back(file("/f/notas.txt", "ver propuesta1b y la propuesta2", 14, 1));
  docs.push_back(file("/f/acta.txt", "el informe, los informes y la información", 15, 1));
  docs.push_back(file("/f/informe.pdf", "cifras", 16, 1));
  docs.push_back(file("/f/chaud.txt", "la casa es bonita y l'été est chaud", 17, 1));
  docs.push_back(file("/f/lista.txt", "las listas largas", 18, 1));
  index_docs(docs);
  const auto match_count = [&](const std::string& id, const std::string& text) {
    auto preview = index_->preview(id, text);
    EXPECT_TRUE(preview.ok() && preview->has_value()) << id;
    return preview.ok() && preview->has_value() ? (*preview)->match_count : 0u;
  };
  // Marks after the word, and around it: quotes, questions and exclamations.
  struct Around {
    std::string before;
    std::string after;
  };
  std::vector<Around> arounds = {{"'", "'"}, {"\u2018", "\u2019"}, {"\"", "\""}, {"\u00BF", "?"},
                                 {"\u00A1", "!"}, {"\u00AB", "\u00BB"}, {"*", "*"}};
  for (const std::string mark : {"*", "?", ".", ",", ";", "!", ":", "-", ")", "*?", "...", "**", "'", "\u2019",
                                 "'.", "\"", "\u2026", "\uFF01", "\uFF0A"}) {
    arounds.push_back({"", mark});
  }
  for (const std::string word : {"factur", "propuesta1", "informe", "FACTURA"}) {
    const std::vector<std::string> bare = sorted(ids(search_text(word)));
    EXPECT_GT(bare.size(), 1u) << word;
    for (const Around& a : arounds) {
      const std::string typed = a.before + word + a.after;
      EXPECT_EQ(sorted(ids(search_text(typed))), bare) << typed;
      EXPECT_EQ(sorted(ids(search_text(typed, "name"))), sorted(ids(search_text(word, "name")))) << typed;
      EXPECT_EQ(sorted(ids(search_text(typed, "content"))), sorted(ids(search_text(word, "content")))) << typed;
      EXPECT_EQ(match_count("/f/acta.txt", typed), match_count("/f/acta.txt", word)) << typed;
    }
  }
  EXPECT_EQ(ids(search_text("informe.pdf")), std::vector<std::string>{"/f/informe.pdf"});
  EXPECT_EQ(ids(search_text("l'été")), std::vector<std::string>{"/f/chaud.txt"});
  EXPECT_EQ(sorted(ids(search_text("l'"))), sorted(ids(search_text("l"))));
  EXPECT_EQ(sorted(ids(search_text("l*"))), sorted(ids(search_text("l"))));
  // A star marks what it finds: the words it begins.
  const SearchPage page = search_text("factur*");
  for (const SearchHit& h : page.hits) {
    if (h.id == "/f/cobros.txt") EXPECT_EQ(h.snippet, "la <mark>facturación</mark> de marzo");
  }
}

// How relevance orders what a search finds: a title match (boosted) above documents that only
// mention the words in their bodies, however many and however exactly they say them; among
// matches that score alike, the document holding the word itself (or another form of it: the same
// stem) first. Each case is its own index; the filler documents are written first, so that equal
// scores, which rank by address, would put them first. The first hits must come in the order
// given; the rest are the filler.
TEST_F(IndexFixture, RankingPutsTitlesAboveBodiesAndTheWordItselfFirstAmongEquals) {
  struct Case {
    std::string what;
    std::vector<Doc> filler;
    std::vector<Doc> docs;
    std::string text;
    std::string search_in;
    std::vector<std::string> first;
  };
  const auto many = [](std::string title, std::string body, int n) {
    std::vector<Doc> docs;
    for (int i = 0; i < n; ++i) {
      const std::string k = std::to_string(i);
      docs.push_back(file("/r/" + title + "-" + k + ".txt", body + " " + k, i, 1));
    }
    return docs;
  };
  const std::vector<Doc> another = many("nota", "another anomaly, la anomalía y el añorado anónimo", 1000);
  const std::vector<Doc> anos = {file("/r/zz-feliz.txt", "feliz año nuevo a todos", 2000, 1),
                                 file("/r/año.png", "", 2001, 1),
                                 file("/r/Anotaciones.txt", "sin nada", 2002, 1)};
  const Case cases[] = {
      {"a file named for the word, above 300 bodies that say it",
       many("nota", "el informe del equipo", 300),
       {file("/r/Informes trimestrales 2024.pdf", "cifras del trimestre", 3000, 1)},
       "informe", "", {"/r/Informes trimestrales 2024.pdf"}},
      {"año: titles first, then the body holding the word, then bodies of longer words", another, anos, "año", "",
       {"/r/año.png", "/r/Anotaciones.txt", "/r/zz-feliz.txt"}},
      {"año in contents only: the body holding the word first", another, anos, "AÑO", "content", {"/r/zz-feliz.txt"}},
      {"año in names only: the shorter title holding the word first", another, anos, "ano", "name",
       {"/r/año.png", "/r/Anotaciones.txt"}},
      {"a title holding a longer word above a body holding the word itself",
       many("nota", "el planeta y la planta", 50),
       {file("/r/notas.txt", "el plan del año", 3000, 1), file("/r/Planificación 2025.pdf", "cifras", 3001, 1)},
       "plan", "", {"/r/Planificación 2025.pdf", "/r/notas.txt"}},
      {"among bodies alike: the word, then another form of it, then longer words",
       many("nota", "la información del equipo", 50),
       {file("/r/informes.txt", "los informes del equipo", 3000, 1), file("/r/informe.txt", "un informe", 3001, 1)},
       "informe", "", {"/r/informe.txt", "/r/informes.txt"}},
      {"two words: both in a title, then one in the title and one in the body, then bodies with both",
       many("nota", "el informe anual del equipo", 300),
       {file("/r/Informe.pdf", "el balance anual", 3000, 1), file("/r/Informes anuales.pdf", "cifras", 3001, 1)},
       "informe anual", "", {"/r/Informes anuales.pdf", "/r/Informe.pdf"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto opened = open_index_folder(folder_.file("case-" + std::to_string(n++)));
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    std::vector<Doc> docs = c.filler;
    docs.insert(docs.end(), c.docs.begin(), c.docs.end());
    ASSERT_TRUE(opened->index_documents(docs).ok()) << c.what;
    SearchRequest r;
    r.text = c.text;
    r.search_in = c.search_in;
    auto page = opened->search(r);
    ASSERT_TRUE(page.ok()) << c.what;
    ASSERT_GE(page->hits.size(), c.first.size()) << c.what;
    std::vector<std::string> first = ids(*page);
    first.resize(c.first.size());
    EXPECT_EQ(first, c.first) << c.what;
  }
}

TEST_F(SearchFixture, SnippetsMarkTheMatchingWords) {
  const SearchPage page = search_text("informe sao");
  ASSERT_EQ(page.hits.size(), 1u);
  EXPECT_EQ(page.hits[0].snippet, "El <mark>informe</mark> anual de <mark>São</mark> Paulo resume el año");
  EXPECT_EQ(page.hits[0].title, "Informe anual 2024.pdf");
  EXPECT_EQ(page.hits[0].ext, "pdf");
  EXPECT_EQ(page.hits[0].source, "file");
  EXPECT_EQ(page.hits[0].size, 5000u);
  EXPECT_EQ(page.hits[0].folder, "/home/ana/Informes");
  EXPECT_EQ(page.hits[0].from, std::nullopt);
}

TEST_F(SearchFixture, ScopesKindsAndFilters) {
  auto run = [&](auto&& edit) {
    SearchRequest r;
    edit(r);
    return sorted(ids(search(r)));
  };
  const std::string pdf = "/home/ana/Informes/Informe anual 2024.pdf";
  const std::string txt = "/home/ab/Straße.txt";
  const std::string md = "/home/ana/notas.md";
  const std::string m1 = "pst:/m/a.pst#1";
  const std::string m2 = "outlook:XYZ";
  const std::string att = "pst:/m/a.pst#1#att:0";
  const std::string none = "/z/sin valores";
  using V = std::vector<std::string>;
  EXPECT_EQ(run([](SearchRequest& r) { r.scope = "files"; }), sorted({pdf, txt, md, none}));
  EXPECT_EQ(run([](SearchRequest& r) { r.scope = "mail"; }), sorted({m1, m2, att}));
  EXPECT_EQ(run([](SearchRequest& r) { r.scope = "mailonly"; }), sorted({m1, m2}));
  EXPECT_EQ(run([](SearchRequest& r) { r.scope = "attachments"; }), V{att});
  EXPECT_EQ(run([](SearchRequest& r) { r.scope = "Mail"; }).size(), 7u);
  EXPECT_EQ(run([](SearchRequest& r) { r.types = {"PDF", "md"}; }), sorted({pdf, md}));
  EXPECT_EQ(run([](SearchRequest& r) { r.filters.ext = ".XL"; }), V{att});
  EXPECT_EQ(run([](SearchRequest& r) { r.filters.name = "inf 20"; }), V{pdf});
  EXPECT_EQ(run([](SearchRequest& r) { r.filters.from = "beat"; }), V{m1});
  EXPECT_EQ(run([](SearchRequest& r) { r.filters.to = "ana x"; }), sorted({m1, m2}));
  EXPECT_EQ(run([](SearchRequest& r) { r.filters.folder = "inform"; }), V{pdf});
  EXPECT_EQ(run([](SearchRequest& r) { r.filters.folder = "ana"; }), sorted({pdf, md}));
  EXPECT_EQ(run([](SearchRequest& r) { r.filters.has_att = true; }), V{m1});
  EXPECT_EQ(run([](SearchRequest& r) { r.filters.date_from_ms = 1'690'000'000'000; }), sorted({pdf, m1, att}));
  EXPECT_EQ(run([](SearchRequest& r) { r.filters.size_max = 1000; }), sorted({txt, md, m1, m2, none}));
  EXPECT_EQ(run([](SearchRequest& r) { r.filters.size_min = 5000; }), sorted({pdf, att}));
  EXPECT_EQ(run([](SearchRequest& r) {
              r.filters.size_min = 801;
              r.filters.size_max = 5000;
            }),
            sorted({pdf, md}));
  EXPECT_EQ(run([](SearchRequest& r) {
              r.text = "ventas";
              r.scope = "mail";
              r.filters.has_att = true;
            }),
            V{m1});
}

TEST_F(SearchFixture, EverySortWithMissingValues) {
  const std::string pdf = "/home/ana/Informes/Informe anual 2024.pdf";
  const std::string txt = "/home/ab/Straße.txt";
  const std::string md = "/home/ana/notas.md";
  const std::string m1 = "pst:/m/a.pst#1";
  const std::string m2 = "outlook:XYZ";
  const std::string att = "pst:/m/a.pst#1#att:0";
  const std::string none = "/z/sin valores";
  // The expected order in groups of equal keys (a missing value is 0); documents of one group
  // follow the engine's tie rule (their addresses), which depends on how the batch was split
  // among indexing threads, so only the group's members are compared.
  using Groups = std::vector<std::vector<std::string>>;
  struct Case {
    std::string field;
    std::string dir;
    Groups groups;
  };
  const Case cases[] = {
      {"date", "asc", {{none}, {txt}, {md}, {m2}, {m1}, {att}, {pdf}}},
      {"date", "desc", {{pdf}, {att}, {m1}, {m2}, {md}, {txt}, {none}}},
      {"date", "ASC", {{pdf}, {att}, {m1}, {m2}, {md}, {txt}, {none}}},  // anything but "asc" descends
      {"size", "asc", {{none, m1, m2}, {txt}, {md}, {pdf}, {att}}},
      {"size", "desc", {{att}, {pdf}, {md}, {txt}, {none, m1, m2}}},
      // "" < "informe " < "notas.md" < "reunión " < "straße.t" < "ventas.x" < "zeta: cu"
      {"name", "asc", {{none}, {pdf}, {md}, {m1}, {txt}, {att}, {m2}}},
      {"name", "desc", {{m2}, {att}, {txt}, {m1}, {md}, {pdf}, {none}}},
      {"from", "asc", {{none, pdf, txt, md, att}, {m1}, {m2}}},
      {"to", "desc", {{m1, m2}, {none, pdf, txt, md, att}}},
      {"type", "asc", {{none, m1, m2}, {md}, {pdf}, {txt}, {att}}},
      // "" < "/home/ab" < "/home/an"(a and a/Informes) < "bandeja "
      {"folder", "asc", {{none, att}, {txt}, {pdf, md}, {m1, m2}}},
      {"mfolder", "desc", {{m1, m2}, {pdf, md}, {txt}, {none, att}}},
  };
  for (const Case& c : cases) {
    SearchRequest r;
    r.sort_field = c.field;
    r.sort_dir = c.dir;
    const std::vector<std::string> got = ids(search(r));
    Groups got_groups;
    size_t at = 0;
    for (const auto& g : c.groups) {
      const size_t n = std::min(g.size(), got.size() - std::min(at, got.size()));
      got_groups.push_back(sorted({got.begin() + at, got.begin() + at + n}));
      at += n;
    }
    Groups expected;
    for (const auto& g : c.groups) expected.push_back(sorted(g));
    EXPECT_EQ(got_groups, expected) << c.field << " " << c.dir;
    EXPECT_EQ(got.size(), 7u);
  }
}

TEST_F(SearchFixture, PagesAndTheirBounds) {
  SearchRequest r;
  r.sort_field = "date";
  r.limit = 3;
  r.offset = 2;
  SearchPage page = search(r);
  EXPECT_EQ(page.total, 7u);
  EXPECT_EQ(page.hits.size(), 3u);
  EXPECT_EQ(page.hits[0].id, "pst:/m/a.pst#1");  // after the pdf and the attachment
  r.offset = 7;
  page = search(r);
  EXPECT_EQ(page.total, 7u);
  EXPECT_TRUE(page.hits.empty());
  r.offset = std::numeric_limits<size_t>::max();
  EXPECT_TRUE(search(r).hits.empty());
  r.offset = 0;
  r.limit = 0;
  page = search(r);
  EXPECT_EQ(page.total, 7u);
  EXPECT_TRUE(page.hits.empty());
}

TEST_F(IndexFixture, APageHoldsAtMost200Hits) {
  std::vector<Doc> docs;
  for (int i = 0; i < 230; ++i) docs.push_back(file("/d/" + std::to_string(i) + ".txt", "x", i, 1));
  index_docs(docs);
  SearchRequest r;
  r.limit = std::numeric_limits<size_t>::max();
  r.offset = 10;
  const SearchPage page = search(r);
  EXPECT_EQ(page.total, 230u);
  EXPECT_EQ(page.hits.size(), 200u);
  EXPECT_EQ(page.hits.front().id, "/d/219.txt");  // newest first, after ten
}

// A page reads each hit's body only as far as its snippet looks (the first 16,000 bytes): the
// hits must equal those made from the whole stored documents with the snippet as first written.
// Bodies: characters of two to four bytes across byte 16,000, matches before, across and past it,
// long bodies alone in their store block and short ones sharing blocks, mails whose sender,
// recipients and folder are stored after their long bodies.
TEST_F(IndexFixture, HitsEqualThoseOfTheWholeStoredDocuments) {
  std::vector<Doc> docs;
  const std::vector<std::string> wide = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (std::size_t k = 0; k < wide.size(); ++k) {
    for (std::size_t back = 0; back <= 4; ++back) {
      std::string body;
      while (body.size() < 15'950) body += "lorem ipsum ";
      body.resize(kSnippetBodyBytes - back, 'x');
      body += wide[k] + "informe " + std::string(3000, 'y') + " informe";
      docs.push_back(file("/cut/" + std::to_string(k) + "-" + std::to_string(back) + ".txt", body, 1, body.size()));
    }
  }
  std::string long_body;
  while (long_body.size() < 300'000) long_body += "Año tras año, la información de São Paulo crece. ";
  long_body += "Informe final.";
  docs.push_back(file("/long/a.txt", long_body, 2, long_body.size()));
  Doc m = mail("pst:/m.pst#7", "Informe largo", long_body, "Beatriz <b@x.es>", "Ana <ana@x.es>, Carlos", 3, true);
  docs.push_back(m);
  for (int i = 0; i < 40; ++i) {
    docs.push_back(file("/short/" + std::to_string(i) + ".txt",
                        "nota " + std::to_string(i) + (i % 3 == 0 ? " con informe" : " sin nada") + " y São", 4 + i, 10));
  }
  docs.push_back(file("/empty/vacío.txt", "", 50, 0));
  index_docs(docs);

  auto reference = testing::ReferenceHits::open(*index_);
  ASSERT_TRUE(reference.ok()) << reference.error().display();
  std::size_t compared = 0;
  for (std::string text : {"informe", "inf sao", "año", "lorem", "x", "yyy", "vacio", "nota", "", "zzz"}) {
    SearchRequest r;
    r.text = text;
    const SearchPage page = search(r);
    for (const SearchHit& h : page.hits) {
      auto expected = reference->hit(h.id, r);
      ASSERT_TRUE(expected.ok() && expected->has_value()) << h.id;
      EXPECT_EQ(h.snippet, (*expected)->snippet) << text << ": " << h.id;
      EXPECT_TRUE(h == **expected) << text << ": " << h.id;
      ++compared;
    }
  }
  EXPECT_GT(compared, 100u);
}

// --- Preview and counts ----------------------------------------------------------------------

TEST_F(IndexFixture, PreviewMarksTheQueryInTheDocumentOfTheKey) {
  Doc d = file("/d/Informe <1>.txt", "Información informe reinforms <&> \"x\"", 1, 1);
  index_docs({d, file("/d/b.txt", "informe", 2, 2)});
  auto preview = index_->preview("/d/Informe <1>.txt", "inform");
  ASSERT_TRUE(preview.ok());
  ASSERT_TRUE(preview->has_value());
  EXPECT_EQ(**preview, (Preview{"Informe <1>.txt", "/d/Informe <1>.txt",
                                "<mark>Información</mark> <mark>informe</mark> reinforms &lt;&amp;&gt; \"x\"", 2}));
  auto plain = index_->preview("/d/b.txt", "");
  ASSERT_TRUE(plain.ok() && plain->has_value());
  EXPECT_EQ((*plain)->html, "informe");
  EXPECT_EQ((*plain)->match_count, 0u);
  auto missing = index_->preview("/d/none.txt", "inform");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(IndexFixture, CountsBySource) {
  EXPECT_EQ(index_->counts().value(), (IndexCounts{0, 0, 0}));
  Doc m = mail("outlook:1", "s", "b", "f", "t", 1, false);
  Doc a = file("outlook:1#att:0", "b", 1, 1);
  a.source = 2;
  Doc other = file("/d/x", "b", 1, 1);
  other.source = 7;  // no source kind of the program: counted as a file
  index_docs({file("/d/a", "b", 1, 1), file("/d/b", "b", 1, 1), m, a, other});
  EXPECT_EQ(index_->counts().value(), (IndexCounts{3, 1, 1}));
}

}  // namespace
}  // namespace yelto::state
