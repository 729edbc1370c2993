#include "morvane/src/reader/index_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "morvane-common/log.h"
#include "morvane-common/thread.h"
#include "morvane/src/collector/top_docs.h"
#include "morvane/src/core/testing/test_segments.h"
#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/directory/tests/test_util.h"
#include "morvane/src/query/all_query.h"
#include "morvane/src/query/term_query.h"
#include "morvane/src/query/tests/query_test_util.h"

namespace morvane::reader {
namespace {

using core::testing::commit;
using core::testing::write_segment;
using query::testing::body_doc;
using query::testing::TestDocument;

using namespace std::chrono_literals;

struct Fixture {
  // An index in memory: a commit calls the watch callbacks before it returns.
  Fixture() : index(*core::testing::create_ram_index(query::testing::test_schema())) {}
  // An index in a folder: the directory's watcher polls meta.json.
  explicit Fixture(const std::string& folder)
      : index(*index::Index::open_or_create(*directory::MmapDirectory::open(folder), query::testing::test_schema())) {}

  index::Index index;
  std::vector<index::SegmentMeta> segments;
  index::Opstamp opstamp = 0;

  // Writes a segment of n documents and commits it with the earlier ones.
  void add_segment(size_t n) {
    std::vector<TestDocument> docs;
    for (size_t i = 0; i < n; ++i) docs.push_back(body_doc({"a"}));
    segments.push_back(*write_segment(index, docs));
    ASSERT_TRUE(commit(index, segments, ++opstamp).ok());
  }
  // Commits a segment whose document store is damaged: its segment reader opens, its store does not.
  void add_broken_store_segment() {
    index::SegmentMeta meta = *write_segment(index, std::vector<TestDocument>{body_doc({"a"})});
    const std::string store = meta.relative_path(index::SegmentComponent::Store);
    ASSERT_TRUE(index.directory().delete_file(store).ok());
    auto w = *index.directory().open_write(store);
    ASSERT_TRUE(w.write_all("not a store").ok());
    ASSERT_TRUE(w.terminate().ok());
    std::vector<index::SegmentMeta> with = segments;
    with.push_back(meta);
    ASSERT_TRUE(commit(index, with, ++opstamp).ok());
  }
  // Commits a segment one of whose files is missing: opening its reader fails.
  void add_missing_file_segment() {
    index::SegmentMeta meta = *write_segment(index, std::vector<TestDocument>{body_doc({"a"})});
    ASSERT_TRUE(index.directory().delete_file(meta.relative_path(index::SegmentComponent::Terms)).ok());
    std::vector<index::SegmentMeta> with = segments;
    with.push_back(meta);
    ASSERT_TRUE(commit(index, with, ++opstamp).ok());
  }
  void recommit() { ASSERT_TRUE(commit(index, segments, ++opstamp).ok()); }

  IndexReader reader(ReloadMode mode, std::vector<std::weak_ptr<Warmer>> warmers = {}, size_t threads = 1) {
    IndexReaderBuilder b(index);
    b.reload_mode = mode;
    b.warmers = std::move(warmers);
    b.warming_threads = threads;
    auto r = b.try_into_reader();
    if (!r.ok()) common::fatal(r.error().display());
    return std::move(r).value();
  }
};

TEST(IndexReader, AnEmptyIndexGivesASearcherWithoutSegments) {
  Fixture f;
  const IndexReader r = f.reader(ReloadMode::Manual);
  const core::Searcher s = r.searcher();
  EXPECT_TRUE(s.segment_readers().empty());
  EXPECT_EQ(s.num_docs(), 0u);
  EXPECT_EQ(*s.total_num_docs(), 0u);
  EXPECT_EQ(s.generation().generation_id, 0u);
}

TEST(IndexReader, ManualReloadsGiveConsecutiveGenerationsAndOldSearchersStayUsable) {
  Fixture f;
  f.add_segment(2);
  const IndexReader r = f.reader(ReloadMode::Manual);
  const core::Searcher first = r.searcher();
  f.add_segment(3);
  EXPECT_EQ(r.searcher().num_docs(), 2u);  // no reload yet
  ASSERT_TRUE(r.reload().ok());
  const core::Searcher second = r.searcher();
  EXPECT_EQ(second.num_docs(), 5u);
  EXPECT_EQ(second.generation().generation_id, 1u);
  ASSERT_TRUE(r.reload().ok());
  const core::Searcher third = r.searcher();
  EXPECT_EQ(third.generation().generation_id, 2u);
  EXPECT_EQ(third.generation().segments, second.generation().segments);
  // The first searcher still reads its own segments and documents.
  EXPECT_EQ(first.num_docs(), 2u);
  EXPECT_TRUE(first.doc({0, 1}).ok());
  EXPECT_EQ(first.generation().segments.size(), 1u);
  EXPECT_EQ(r.live_generations().size(), 3u);
}

TEST(IndexReader, AFailedReloadKeepsThePreviousSearcher) {
  Fixture f;
  f.add_segment(2);
  const IndexReader r = f.reader(ReloadMode::Manual);
  // Fails while opening a segment: no generation id is drawn.
  f.add_missing_file_segment();
  auto failed = r.reload();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::OpenReadError);
  EXPECT_EQ(r.searcher().generation().generation_id, 0u);
  EXPECT_EQ(r.searcher().num_docs(), 2u);
  // Fails after the segments were opened (a document store): its id is used up.
  f.add_broken_store_segment();
  ASSERT_FALSE(r.reload().ok());
  EXPECT_EQ(r.searcher().generation().generation_id, 0u);
  f.recommit();
  ASSERT_TRUE(r.reload().ok());
  EXPECT_EQ(r.searcher().generation().generation_id, 2u);
}

TEST(IndexReader, OnCommitFollowsCommitsAndLogsFailures) {
  Fixture f;
  f.add_segment(1);
  const IndexReader r = f.reader(ReloadMode::OnCommit);
  f.add_segment(4);  // the RAM directory runs the watch before the commit returns
  EXPECT_EQ(r.searcher().num_docs(), 5u);
  common::LogCapture log;
  f.add_missing_file_segment();
  EXPECT_EQ(r.searcher().num_docs(), 5u);
  std::vector<common::LogRecord> records;
  for (const auto& rec : log.records())
    if (rec.target == "morvane::reader") records.push_back(rec);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, common::LogLevel::Error);
  EXPECT_EQ(records[0].target, "morvane::reader");
  EXPECT_EQ(records[0].message.rfind("Error while loading searcher after commit was detected. OpenReadError(", 0), 0u)
      << records[0].message;
}

TEST(IndexReader, GenerationsLiveAsLongAsTheirSearchers) {
  Fixture f;
  f.add_segment(1);
  const IndexReader r = f.reader(ReloadMode::Manual);
  {
    const core::Searcher held = r.searcher();
    ASSERT_TRUE(r.reload().ok());
    ASSERT_TRUE(r.reload().ok());
    EXPECT_EQ(r.live_generations().size(), 2u);  // held (0) and current (2); 1 was replaced
  }
  const auto live = r.live_generations();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]->generation_id, 2u);
}

// Whether `condition` holds within a few of the watcher's polling periods.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 300; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Runs `on_warm` with every searcher a reload builds, on the reloading thread.
class CallbackWarmer final : public Warmer {
 public:
  explicit CallbackWarmer(std::function<void(const core::Searcher&)> on_warm) : on_warm_(std::move(on_warm)) {}
  Status<EngineError> warm(const core::Searcher& s) override {
    on_warm_(s);
    return common::ok_unit;
  }
  void release_generations(const std::vector<std::shared_ptr<const SearcherGeneration>>&) override {}

 private:
  std::function<void(const core::Searcher&)> on_warm_;
};

TEST(IndexReader, AReaderOpeningDuringACommitFollowsIt) {
  directory::testing::TempDir tmp;
  Fixture f(tmp.path());
  f.add_segment(1);
  // Another reader keeps the folder's watcher running; its first look at meta.json reloads it once.
  const IndexReader other = f.reader(ReloadMode::OnCommit);
  ASSERT_TRUE(eventually([&] { return other.searcher().generation().generation_id >= 1; }));
  // The second reader's first searcher is held until the watcher has told the directory's
  // watchers of the commit that follows it.
  std::atomic<bool> first_searcher{true};
  auto hold = std::make_shared<CallbackWarmer>([&](const core::Searcher&) {
    if (!first_searcher.exchange(false)) return;
    f.add_segment(2);
    EXPECT_TRUE(eventually([&] { return other.searcher().num_docs() == 3; }));
  });
  const IndexReader r = f.reader(ReloadMode::OnCommit, {hold});
  EXPECT_TRUE(eventually([&] { return r.searcher().num_docs() == 3; }))
      << "the reader stays on the commit before the one made while it opened";
}

TEST(IndexReader, ASlowWatchReloadNeverInstallsAnOlderCommit) {
  Fixture f;
  f.add_segment(1);
  // The watch reload of the next commit is held once its searcher is built.
  std::atomic<bool> armed{false};
  std::latch held(1), release(1);
  IndexReaderBuilder b(f.index);
  b.reload_mode = ReloadMode::OnCommit;
  b.before_install_for_testing = [&](const core::Searcher&) {
    if (!armed.exchange(false)) return;
    held.count_down();
    release.wait();
  };
  const IndexReader r = *b.try_into_reader();
  armed = true;
  std::thread commit([&] { f.add_segment(2); });
  held.wait();
  // The commit after it drops the first segment's document (as a delete does), and the program
  // reloads.
  f.segments.erase(f.segments.begin());
  f.recommit();
  ASSERT_TRUE(r.reload().ok());
  EXPECT_EQ(r.searcher().num_docs(), 2u);
  release.count_down();
  commit.join();
  EXPECT_EQ(r.searcher().num_docs(), 2u) << "the held reload took the reader back to the older commit";
}

TEST(IndexReader, ADroppedReaderIsNotReloadedByABroadcastUnderWay) {
  Fixture f;
  f.add_segment(1);
  // Registered before the reader, so the next commit's broadcast calls it first: it holds the
  // broadcast there.
  std::latch in_broadcast(1), release(1);
  std::atomic<bool> armed{true};
  const directory::WatchHandle first = f.index.directory().watch([&] {
    if (!armed.exchange(false)) return;
    in_broadcast.count_down();
    release.wait();
  });
  std::atomic<int> reloads{0};
  auto counter = std::make_shared<CallbackWarmer>([&](const core::Searcher&) { ++reloads; });
  std::optional<IndexReader> r(f.reader(ReloadMode::OnCommit, {counter}));
  std::thread commit([&] { f.add_segment(1); });
  in_broadcast.wait();
  r.reset();
  const int before = reloads.load();
  release.count_down();
  commit.join();
  EXPECT_EQ(reloads.load(), before) << "the dropped reader was reloaded";
}

TEST(IndexReader, DroppingAReaderWaitsForItsRunningReload) {
  Fixture f;
  f.add_segment(1);
  std::atomic<bool> armed{false};
  std::latch reloading(1), release(1);
  auto hold = std::make_shared<CallbackWarmer>([&](const core::Searcher&) {
    if (!armed.exchange(false)) return;
    reloading.count_down();
    release.wait();
  });
  auto r = std::make_unique<IndexReader>(f.reader(ReloadMode::OnCommit, {hold}));
  armed = true;
  std::thread commit([&] { f.add_segment(1); });
  reloading.wait();
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    r.reset();
    dropped = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(dropped.load()) << "the drop returned while the reader's reload was still running";
  release.count_down();
  dropper.join();
  commit.join();
  EXPECT_TRUE(dropped.load());
}

TEST(IndexReader, AStoreFileCutShortUnderASearcherFailsItsReadsNotTheProgram) {
  directory::testing::TempDir tmp;
  Fixture f(tmp.path());
  f.add_segment(3);
  const IndexReader r = f.reader(ReloadMode::Manual);
  const core::Searcher s = r.searcher();
  const std::string store = f.segments[0].relative_path(index::SegmentComponent::Store);
  ASSERT_TRUE(directory::testing::cut_short_by_another_process(tmp.file(store), 0));

  // The document's block is no longer in the file: the read faults.
  auto doc = s.doc({0, 1});
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().kind(), EngineError::Kind::DataCorruption);
  EXPECT_NE(doc.error().display().find(store), std::string::npos) << doc.error().display();
  // Every search of that searcher fails from then on, whatever the files it reads.
  const query::TermQuery q(query::testing::body_term("a"), schema::IndexRecordOption::Basic);
  auto count = s.search(q, collector::CountCollector());
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().kind(), EngineError::Kind::DataCorruption);

  // A reload opens the file as it now is and refuses it; the searcher stays. Once the segment is
  // replaced (a rebuild), everything reads again.
  EXPECT_FALSE(r.reload().ok());
  f.segments.clear();
  f.add_segment(2);
  ASSERT_TRUE(r.reload().ok());
  EXPECT_TRUE(r.searcher().doc({0, 1}).ok());
  EXPECT_EQ(r.searcher().search(q, collector::CountCollector()).value(), 2u);
}

// A segment may lack its positions file (no field keeps positions), but a positions file that is
// there and whose footer does not match (cut short or grown while nothing had it open) is damage,
// as for any other file of the segment: the reader does not open. Taken for a missing file, the
// segment opened and every search of a field with positions failed on it, and the program's start
// kept such an index instead of setting it aside.
TEST(IndexReader, APositionsFileCutOrGrownIsRefusedAtOpenNotTakenForAMissingOne) {
  const std::pair<const char*, std::function<std::uintmax_t(std::uintmax_t)>> cases[] = {
      {"cut to three bytes", [](std::uintmax_t) { return std::uintmax_t{3}; }},
      {"cut by one byte", [](std::uintmax_t n) { return n - 1; }},
      {"grown by a page", [](std::uintmax_t n) { return n + 4096; }},
  };
  for (const auto& [what, new_size] : cases) {
    SCOPED_TRACE(what);
    directory::testing::TempDir tmp;
    Fixture f(tmp.path());
    f.add_segment(10);
    const std::string file = f.segments[0].relative_path(index::SegmentComponent::Positions);
    std::filesystem::resize_file(tmp.file(file), new_size(std::filesystem::file_size(tmp.file(file))));
    IndexReaderBuilder b(f.index);
    b.reload_mode = ReloadMode::Manual;
    auto r = b.try_into_reader();
    ASSERT_FALSE(r.ok()) << r->searcher().num_docs() << " documents";
    EXPECT_NE(r.error().display().find(file), std::string::npos) << r.error().display();
  }
}

// Whichever file of a segment is cut short under a live searcher, what reads it reads zeros from
// then on: each search, sorted page, count, explanation or document read answers right or fails with DataCorruption
// naming that file, and never crashes, hangs or answers from the zeros. A cut to nothing faults
// every read of the file; a cut inside the file's last page faults none (the rest of the page
// reads as zeros), and only the file's length tells.
TEST(IndexReader, AnyFileCutShortUnderASearcherFailsWhatReadsItAndNothingAnswersFromZeros) {
  using index::SegmentComponent;
  constexpr uint32_t kDocs = 2000;
  const query::TermQuery word(query::testing::body_term("a"), schema::IndexRecordOption::WithFreqs);
  const off_t page = ::sysconf(_SC_PAGESIZE);
  std::vector<std::pair<SegmentComponent, bool>> cuts;
  for (const bool inside_a_page : {false, true}) {
    for (const SegmentComponent c : {SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::FieldNorms,
                                     SegmentComponent::FastFields, SegmentComponent::Store})
      cuts.emplace_back(c, inside_a_page);
  }
  for (const auto& [cut, inside_a_page] : cuts) {
    SCOPED_TRACE(inside_a_page ? "cut inside the last page" : "cut to nothing");
    directory::testing::TempDir tmp;
    Fixture f(tmp.path());
    std::vector<TestDocument> docs;
    for (uint32_t i = 0; i < kDocs; ++i) {
      TestDocument d = query::testing::with_fast(body_doc({"a", "w" + std::to_string(i % 7), "a"}), query::testing::kLen,
                                                 schema::OwnedValue(uint64_t{i}));
      d.stored.add_field_value(query::testing::kNote, schema::OwnedValue("note " + std::to_string(i)));
      docs.push_back(std::move(d));
    }
    f.segments.push_back(*write_segment(f.index, docs));
    ASSERT_TRUE(commit(f.index, f.segments, ++f.opstamp).ok());
    const IndexReader r = f.reader(ReloadMode::Manual);
    const core::Searcher s = r.searcher();
    const std::string file = f.segments[0].relative_path(cut);
    SCOPED_TRACE(file);
    // Taken from a searcher of its own: this one's maps are not to be read before the cut.
    const float explained = word.explain(f.reader(ReloadMode::Manual).searcher(), {0, 1234})->value();
    const auto len = static_cast<off_t>(std::filesystem::file_size(tmp.file(file)));
    const off_t last_page = (len - 1) / page * page;
    ASSERT_TRUE(directory::testing::cut_short_by_another_process(
        tmp.file(file), inside_a_page ? last_page + std::max<off_t>(1, (len - last_page) / 2) : 0));

    int failed = 0;
    // Empty when the answer is right or the failure names the file.
    const auto judge = [&](const auto& result, const auto& right) -> std::string {
      if (result.ok()) return right(*result) ? "" : "a wrong answer";
      failed += 1;
      const EngineError& e = result.error();
      if (e.kind() == EngineError::Kind::DataCorruption && e.display().find(file) != std::string::npos) return "";
      return e.display();
    };
    std::promise<std::vector<std::string>> answers;
    std::thread reading([&] {
      std::vector<std::string> wrong;
      wrong.push_back(judge(s.search(word, collector::CountCollector()), [](size_t n) { return n == kDocs; }));
      wrong.push_back(judge(s.search(word, collector::TopDocs(5)), [](const auto& top) { return top.size() == 5; }));
      wrong.push_back(judge(s.search(query::AllQuery(), collector::TopDocsByFastField<uint64_t>(
                                                              "len", collector::SortOrder::Descending, 3, 0)),
                            [](const auto& top) { return top.size() == 3 && top[0].first == kDocs - 1; }));
      wrong.push_back(judge(word.count(s), [](uint64_t n) { return n == kDocs; }));
      wrong.push_back(judge(word.explain(s, {0, 1234}), [&](const query::Explanation& e) { return e.value() == explained; }));
      wrong.push_back(judge(s.doc({0, 1234}), [](const schema::Document& d) {
        const schema::OwnedValue* note = d.first_value(query::testing::kNote);
        return note != nullptr && note->as_str() == "note 1234";
      }));
      answers.set_value(std::move(wrong));
    });
    auto future = answers.get_future();
    if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      std::fprintf(stderr, "reading a searcher whose %s was cut short did not end within a minute\n", file.c_str());
      std::abort();
    }
    reading.join();
    for (const std::string& w : future.get()) EXPECT_EQ(w, "");
    EXPECT_GT(failed, 0) << "no read saw the file cut short";
  }
}

// Threads searching one searcher while its postings file is cut short fault on the same map at
// once: each answer is right or fails naming the file, every thread sees the failure soon after
// the cut, and later searchers (once the segment is written again) read normally.
TEST(IndexReader, ThreadsReadingAFileCutShortUnderThemAllFailCleanly) {
  directory::testing::TempDir tmp;
  Fixture f(tmp.path());
  std::vector<TestDocument> docs;
  for (int i = 0; i < 5000; ++i) docs.push_back(body_doc({"a", "w" + std::to_string(i % 13)}));
  f.segments.push_back(*write_segment(f.index, docs));
  ASSERT_TRUE(commit(f.index, f.segments, ++f.opstamp).ok());
  const IndexReader r = f.reader(ReloadMode::Manual);
  const core::Searcher s = r.searcher();
  const std::string postings = f.segments[0].relative_path(index::SegmentComponent::Postings);
  std::atomic<bool> cut{false};
  std::atomic<int> wrong{0};
  std::latch searching(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const query::TermQuery q(query::testing::body_term("w" + std::to_string(t)), schema::IndexRecordOption::WithFreqs);
      searching.count_down();
      for (;;) {
        const bool after_cut = cut.load();
        auto top = s.search(q, collector::TopDocs(3));
        auto count = s.search(q, collector::CountCollector());
        if (!top.ok() && !count.ok()) {
          for (const EngineError* e : {&top.error(), &count.error()}) {
            if (e->kind() != EngineError::Kind::DataCorruption || e->display().find(postings) == std::string::npos)
              wrong += 1;
          }
          return;
        }
        if ((top.ok() && top->size() != 3) || (count.ok() && *count != 385 - (t >= 8 ? 1 : 0))) wrong += 1;
        // Reads after the cut all fault: the map is zeros from the first fault on.
        if (after_cut && (top.ok() || count.ok())) {
          wrong += 1;
          return;
        }
      }
    });
  }
  searching.wait();
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(directory::testing::cut_short_by_another_process(tmp.file(postings), 0));
  cut = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);

  f.segments.clear();
  f.add_segment(3);
  ASSERT_TRUE(r.reload().ok());
  const query::TermQuery a(query::testing::body_term("a"), schema::IndexRecordOption::Basic);
  EXPECT_EQ(r.searcher().search(a, collector::CountCollector()).value(), 3u);
}

// The segment files of the index folder (not meta.json, the lock files or the managed list).
std::vector<std::string> segment_files(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".") && name != "meta.json") files.push_back(entry.path().string());
  }
  return files;
}

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `bytes` over the start of the file, in place: its length and identity stay. The time of
// change is set to `when`: writes made within one tick of the file system's clock would not show.
void write_in_place(const std::string& path, const std::string& bytes, std::time_t when) {
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Every file of three segments is written over in place under a live searcher, then put back as
// it was (a repair from a backup). The first search fails naming one of them; its check looked at
// every file and gave every changed map up at once, so one reload after the repair opens them all
// as they now are and searches answer. Before, each failed attempt gave up one more file, and a
// reload failed for as many files as were changed.
TEST(IndexReader, OneFailedCheckGivesUpEveryChangedMapAndAReloadAfterTheRepairReads) {
  directory::testing::TempDir tmp;
  Fixture f(tmp.path());
  for (int i = 0; i < 3; ++i) f.add_segment(3);
  const std::vector<std::string> files = segment_files(tmp.path());
  ASSERT_GE(files.size(), 15u);
  // Old times of change: a write within the clock tick of a file's creation would not show.
  for (const std::string& file : files) {
    const struct timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  }
  const IndexReader r = f.reader(ReloadMode::Manual);
  const query::TermQuery q(query::testing::body_term("a"), schema::IndexRecordOption::Basic);
  ASSERT_EQ(r.searcher().search(q, collector::CountCollector()).value(), 9u);
  EXPECT_TRUE(r.reload_if_check_failed().ok());
  EXPECT_EQ(r.searcher().generation().generation_id, 0u) << "nothing failed: no reload";

  // The maps the searcher reads, as the folder hands them out while the searcher lives.
  const auto map_of = [&](const std::string& file) {
    return f.index.directory().open_read(std::filesystem::path(file).filename())->read_bytes()->data();
  };
  std::map<std::string, const std::uint8_t*> maps;
  for (const std::string& file : files) maps[file] = map_of(file);

  std::map<std::string, std::string> backup;
  for (const std::string& file : files) {
    backup[file] = bytes_of(file);
    std::string changed = backup[file].substr(0, 1);
    changed[0] = static_cast<char>(changed[0] ^ 0x5a);
    write_in_place(file, changed, 1'500'000'000);
  }
  auto found = r.searcher().search(q, collector::CountCollector());
  ASSERT_FALSE(found.ok()) << *found;
  EXPECT_EQ(found.error().kind(), EngineError::Kind::DataCorruption);
  EXPECT_NE(found.error().display().find("the index must be rebuilt"), std::string::npos) << found.error().display();
  EXPECT_TRUE(r.searcher().check_failed());
  // That one check gave every changed map up: each file is mapped anew.
  for (const std::string& file : files) EXPECT_NE(map_of(file), maps[file]) << file;

  for (const auto& [file, bytes] : backup) write_in_place(file, bytes, 1'600'000'000);
  auto reloaded = r.reload_if_check_failed();
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().display();
  EXPECT_FALSE(r.searcher().check_failed());
  auto again = r.searcher().search(q, collector::CountCollector());
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(*again, 9u);
}

// A document store whose first block was damaged is told alike whether the damage came while a
// searcher had it open (its check finds the file's times moved and its bytes against its checksum)
// or before the index was opened at all (a restart over the damaged file: nothing moves, and only
// the read that cannot decode the block finds it): DataCorruption naming the file, "... its bytes
// do not match its checksum; the index must be rebuilt", for that read and for every read of the
// searcher after it, also of blocks and files that are whole. Before, the restarted program told
// the block's LZ4 error alone, and answered every read that missed the block.
TEST(IndexReader, AStoreDamagedBeforeOrWhileOpenIsToldAlikeAndEveryReadFailsAfter) {
  constexpr uint32_t kDocs = 2000;
  const query::TermQuery word(query::testing::body_term("a"), schema::IndexRecordOption::Basic);
  for (const bool before_open : {true, false}) {
    SCOPED_TRACE(before_open ? "damaged before the index was opened" : "damaged under a searcher");
    directory::testing::TempDir tmp;
    std::string store;
    {
      Fixture f(tmp.path());
      std::vector<TestDocument> docs;
      for (uint32_t i = 0; i < kDocs; ++i) {
        TestDocument d = body_doc({"a"});
        d.stored.add_field_value(query::testing::kNote, schema::OwnedValue("note number " + std::to_string(i)));
        docs.push_back(std::move(d));
      }
      f.segments.push_back(*write_segment(f.index, docs));
      ASSERT_TRUE(commit(f.index, f.segments, ++f.opstamp).ok());
      store = f.segments[0].relative_path(index::SegmentComponent::Store);
    }
    // An old time of change: a write within the clock tick of the file's creation would not show.
    const struct timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.file(store).c_str(), old_times, 0), 0);
    // The first block keeps its length prefix; its compressed bytes after it are garbage.
    const std::string garbage = bytes_of(tmp.file(store)).substr(0, 4) + std::string(48, '\xff');
    if (before_open) write_in_place(tmp.file(store), garbage, 1'500'000'000);

    Fixture f(tmp.path());
    const IndexReader r = f.reader(ReloadMode::Manual);
    const core::Searcher s = r.searcher();
    if (!before_open) write_in_place(tmp.file(store), garbage, 1'500'000'000);
    const auto told = [&](const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineError::Kind::DataCorruption) << e.display();
      EXPECT_NE(e.display().find(store), std::string::npos) << e.display();
      EXPECT_NE(e.display().find("its bytes do not match its checksum; the index must be rebuilt"), std::string::npos)
          << e.display();
    };
    auto first = s.doc({0, 0});
    ASSERT_FALSE(first.ok());
    told(first.error());
    EXPECT_TRUE(s.check_failed());
    // The last document's block and the postings are whole; the searcher's reads fail all the same.
    auto last = s.doc({0, kDocs - 1});
    ASSERT_FALSE(last.ok());
    told(last.error());
    auto count = s.search(word, collector::CountCollector());
    ASSERT_FALSE(count.ok()) << *count;
    told(count.error());
    // Opened again as it is, the file is still known damaged: the reload fails and tells the same.
    auto reloaded = r.reload_if_check_failed();
    ASSERT_FALSE(reloaded.ok());
    told(reloaded.error());
  }
}

// A file written over is found by another reader of it first (a commit's delete pass, a merge, an
// older searcher), whose check gives its map up. The searcher in place reads that map too: it
// counts as failed, so that once the file is put back the next reload_if_check_failed opens it
// again and the search answers, instead of failing once more on the map given up.
TEST(IndexReader, AFileGivenUpByAnotherReadersCheckReloadsTheSearcherInPlace) {
  directory::testing::TempDir tmp;
  Fixture f(tmp.path());
  f.add_segment(3);
  const std::string store = tmp.file(f.segments[0].relative_path(index::SegmentComponent::Store));
  const struct timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, store.c_str(), old_times, 0), 0);
  const IndexReader r = f.reader(ReloadMode::Manual);
  const query::TermQuery q(query::testing::body_term("a"), schema::IndexRecordOption::Basic);
  ASSERT_EQ(r.searcher().search(q, collector::CountCollector()).value(), 3u);
  const auto other = core::SegmentReader::open(index::Segment{std::make_shared<const index::Index>(f.index), f.segments[0]});
  ASSERT_TRUE(other.ok()) << other.error().display();

  const std::string original = bytes_of(store);
  write_in_place(store, std::string(1, static_cast<char>(original[0] ^ 0x5a)), 1'500'000'000);
  ASSERT_FALSE(other->check_reads().ok());
  EXPECT_TRUE(r.searcher().check_failed());

  write_in_place(store, original.substr(0, 1), 1'600'000'000);
  ASSERT_TRUE(r.reload_if_check_failed().ok());
  EXPECT_EQ(r.searcher().generation().generation_id, 1u);
  EXPECT_FALSE(r.searcher().check_failed());
  auto again = r.searcher().search(q, collector::CountCollector());
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(*again, 3u);
}

// A check that could not be made (here the name of a segment file leads into a loop of links) is
// an I/O error naming the file, which does not tell the user to rebuild a healthy index. Once the
// file can be reached again, the next reload reads it.
TEST(IndexReader, ACheckThatCouldNotBeMadeIsAnIoErrorNamingTheFileNotDamage) {
  directory::testing::TempDir tmp;
  Fixture f(tmp.path());
  f.add_segment(4);
  const IndexReader r = f.reader(ReloadMode::Manual);
  const std::string file = tmp.file(f.segments[0].relative_path(index::SegmentComponent::Postings));
  std::filesystem::rename(file, file + ".away");
  std::filesystem::create_symlink(std::filesystem::path(file).filename(), file);

  const query::TermQuery q(query::testing::body_term("a"), schema::IndexRecordOption::Basic);
  auto found = r.searcher().search(q, collector::CountCollector());
  ASSERT_FALSE(found.ok()) << *found;
  EXPECT_EQ(found.error().kind(), EngineError::Kind::IoError) << found.error().display();
  EXPECT_NE(found.error().display().find(file), std::string::npos) << found.error().display();
  EXPECT_EQ(found.error().display().find("rebuilt"), std::string::npos) << found.error().display();
  EXPECT_TRUE(r.searcher().check_failed());

  std::filesystem::remove(file);
  std::filesystem::rename(file + ".away", file);
  ASSERT_TRUE(r.reload_if_check_failed().ok());
  EXPECT_EQ(r.searcher().search(q, collector::CountCollector()).value(), 4u);
}

class RecordingWarmer final : public Warmer {
 public:
  Status<EngineError> warm(const core::Searcher& s) override {
    std::lock_guard l(mu);
    warmed.push_back(s.generation().generation_id);
    threads.push_back(std::string(common::current_thread_name()));
    if (fail) return common::err(EngineError::internal_error("warming failed"));
    return common::ok_unit;
  }
  void release_generations(const std::vector<std::shared_ptr<const SearcherGeneration>>& live) override {
    std::lock_guard l(mu);
    std::vector<uint64_t> ids;
    for (const auto& g : live) ids.push_back(g->generation_id);
    std::sort(ids.begin(), ids.end());
    releases.push_back(ids);
  }
  std::mutex mu;
  std::vector<uint64_t> warmed;
  std::vector<std::string> threads;
  std::vector<std::vector<uint64_t>> releases;
  bool fail = false;
};

TEST(IndexReader, WarmersWarmEveryNewSearcherAndAreForgottenWhenDropped) {
  Fixture f;
  f.add_segment(1);
  auto w1 = std::make_shared<RecordingWarmer>();
  auto w2 = std::make_shared<RecordingWarmer>();
  const IndexReader r = f.reader(ReloadMode::Manual, {w1, w2}, 1);
  ASSERT_TRUE(r.reload().ok());
  EXPECT_EQ(w1->warmed, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(w2->warmed, (std::vector<uint64_t>{0, 1}));
  // One warming thread: warmers run on the calling thread.
  EXPECT_EQ(w1->threads[0], common::current_thread_name());
  w2.reset();
  ASSERT_TRUE(r.reload().ok());
  EXPECT_EQ(w1->warmed, (std::vector<uint64_t>{0, 1, 2}));
  // A failing warmer fails the reload; the drawn id is used up.
  w1->fail = true;
  ASSERT_FALSE(r.reload().ok());
  EXPECT_EQ(r.searcher().generation().generation_id, 2u);
  w1->fail = false;
  ASSERT_TRUE(r.reload().ok());
  EXPECT_EQ(r.searcher().generation().generation_id, 4u);
}

TEST(IndexReader, WarmingPoolAndGarbageThread) {
  Fixture f;
  f.add_segment(1);
  auto w1 = std::make_shared<RecordingWarmer>();
  auto w2 = std::make_shared<RecordingWarmer>();
  const IndexReader r = f.reader(ReloadMode::Manual, {w1, w2}, 4);
  for (const auto& w : {w1, w2}) {
    ASSERT_EQ(w->threads.size(), 1u);
    EXPECT_EQ(w->threads[0].rfind("morvane-warm-", 0), 0u) << w->threads[0];
  }
  ASSERT_TRUE(r.reload().ok());  // generation 0 is no longer held by anyone
  // Within a tick or two of the garbage thread, the warmers hear of the live generations.
  for (int i = 0; i < 50; ++i) {
    {
      std::lock_guard l(w1->mu);
      if (!w1->releases.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::lock_guard l(w1->mu);
  ASSERT_FALSE(w1->releases.empty());
  EXPECT_EQ(w1->releases[0], (std::vector<uint64_t>{1}));
}

}  // namespace
}  // namespace morvane::reader
