// Files of a committed index cut short or changed by another program while a commit's delete pass
// or a merge reads them: each ends with DataCorruption naming the file, or with the right result
// when the change came after its last read, and never publishes what it computed from zeros.
// The moments of the cuts are set by the engine's test seams, not by timing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/directory/tests/test_util.h"
#include "morvane/src/indexer/delete_application.h"
#include "morvane/src/indexer/index_merger.h"
#include "morvane/src/indexer/index_writer.h"
#include "morvane/src/indexer/segment_writer.h"
#include "morvane/src/indexer/tests/test_util.h"
#include "morvane/src/reader/index_reader.h"
#include "morvane/src/store/writer.h"

namespace morvane::indexer {
namespace {

using testing::id_term;
using testing::make_doc;
using testing::read_committed;

constexpr std::uint64_t kBudget = 15'000'000;

// An index in a temporary folder, read through memory maps as the program reads it.
struct MappedIndex {
  directory::testing::TempDir tmp;
  index::Index index = testing::open_index(*directory::MmapDirectory::open(tmp.path()));

  IndexWriter writer() {
    auto w = IndexWriter::create_with_num_threads(index, 1, kBudget);
    if (!w.ok()) ADD_FAILURE() << w.error().display();
    return std::move(w).value();
  }
  std::string file(const index::SegmentMeta& meta, index::SegmentComponent c) const {
    return tmp.file(meta.relative_path(c));
  }
  // A segment of the documents, written by the segment writer (not committed).
  index::Segment segment(const std::vector<schema::Document>& docs) {
    index::Segment s = index.new_segment();
    auto w = SegmentWriter::for_segment(kBudget, s);
    EXPECT_TRUE(w.ok());
    for (const schema::Document& d : docs) EXPECT_TRUE(w->add_document(AddOperation{0, d}).ok());
    const std::uint32_t n = w->max_doc();
    EXPECT_TRUE(std::move(*w).finalize().ok());
    index::Segment done{s.index, s.meta.with_max_doc(n)};
    done.meta.clear_temp_doc_store();
    return done;
  }
  // Merges the segments into a new one; the merge's result.
  common::Result<std::uint32_t, EngineError> merge(IndexMerger merger) {
    auto serializer = SegmentSerializer::for_segment(index.new_segment(), true);
    if (!serializer.ok()) return common::err(std::move(serializer).error());
    return std::move(merger).write(std::move(*serializer));
  }
};

// Documents whose titles (stored) are `words` random words each: text that compresses little, so
// that a few dozen of them fill the store blocks a merge copies whole.
std::vector<schema::Document> documents(const std::string& prefix, int n, int words) {
  std::mt19937 rng(7);
  std::vector<schema::Document> docs;
  for (int i = 0; i < n; ++i) {
    std::string title;
    for (int w = 0; w < words; ++w) {
      for (int c = 0; c < 6; ++c) title += static_cast<char>('a' + rng() % 26);
      title += ' ';
    }
    docs.push_back(make_doc(prefix + std::to_string(i), title, "w"));
  }
  return docs;
}

// A length inside the page that holds byte `end - 1` of a file, and short of `end`: the reads of
// a map of the file up to `end` past that length see zeros, and none of them faults.
off_t inside_the_page_before(off_t end) {
  const off_t page = ::sysconf(_SC_PAGESIZE);
  const off_t start = (end - 1) / page * page;
  const off_t len = start + std::max<off_t>(1, (end - start) / 2);
  EXPECT_LT(len, end);
  return len;
}
off_t inside_last_page(const std::string& path) {
  return inside_the_page_before(static_cast<off_t>(std::filesystem::file_size(path)));
}

// Waits for `f` a minute at most: a seam that is never released ends the test program with a
// message rather than hang the test run.
void wait_or_abort(const std::shared_future<void>& f, const char* what) {
  if (f.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return;
  std::fprintf(stderr, "%s did not happen within a minute\n", what);
  std::abort();
}

// Clears the delete pass's seam when the test ends, whatever happened.
struct DeletePassHook {
  explicit DeletePassHook(std::function<void(DeletePassStep, const index::SegmentMeta&)> hook) {
    set_delete_pass_hook_for_testing(std::move(hook));
  }
  ~DeletePassHook() { set_delete_pass_hook_for_testing({}); }
};

// The delete file in force is cut short right after the commit's delete pass checked what it read:
// nothing the pass keeps may come from a read after that check. Read after it, the file's zeros
// counted every document as deleted, and the commit dropped the segment with success.
TEST(FilesChangedUnderACommit, ADeleteFileCutAfterTheDeletePassCheckedItsReadsLosesNothing) {
  MappedIndex f;
  IndexWriter w = f.writer();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(w.add_document(make_doc("d" + std::to_string(i), "t", "w")).ok());
  ASSERT_TRUE(w.commit().ok());
  w.delete_term(id_term("d0"));
  ASSERT_TRUE(w.commit().ok());
  ASSERT_EQ(read_committed(f.index).num_docs, 9u);

  int cuts = 0;
  const DeletePassHook hook([&](DeletePassStep step, const index::SegmentMeta& before) {
    if (step != DeletePassStep::Checked || !before.has_deletes()) return;
    cuts += 1;
    EXPECT_TRUE(directory::testing::cut_short_by_another_process(f.file(before, index::SegmentComponent::Delete), 0));
  });
  w.delete_term(id_term("d1"));
  auto committed = w.commit();
  ASSERT_TRUE(committed.ok()) << committed.error().display();
  ASSERT_EQ(cuts, 1);
  const testing::Committed now = read_committed(f.index);
  EXPECT_EQ(now.num_docs, 8u);
  EXPECT_EQ(now.ids.count("d2"), 1u);
  EXPECT_EQ(now.ids.count("d1"), 0u);
}

// A delete file in force cut inside its page once the commit's delete pass has opened it: the
// bits past the cut read as zeros without a fault. The pass counted those documents as deleted
// and the commit saved that with success; it now fails naming the file, and meta.json stays as it
// was.
TEST(FilesChangedUnderACommit, ADeleteFileCutInsideItsPageDuringTheDeletePassFailsTheCommit) {
  MappedIndex f;
  IndexWriter w = f.writer();
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(w.add_document(make_doc("d" + std::to_string(i), "t", "w")).ok());
  ASSERT_TRUE(w.commit().ok());
  w.delete_term(id_term("d0"));
  ASSERT_TRUE(w.commit().ok());
  const std::string meta_before = testing::meta_json(f.index.directory());

  std::string deletes;
  const DeletePassHook hook([&](DeletePassStep step, const index::SegmentMeta& before) {
    if (step != DeletePassStep::Opened || !before.has_deletes()) return;
    deletes = before.relative_path(index::SegmentComponent::Delete);
    EXPECT_TRUE(directory::testing::cut_short_by_another_process(f.tmp.file(deletes), inside_last_page(f.tmp.file(deletes))));
  });
  w.delete_term(id_term("d1"));
  auto committed = w.commit();
  ASSERT_FALSE(deletes.empty()) << "the pass never opened the segment";
  ASSERT_FALSE(committed.ok()) << "committed " << *committed;
  EXPECT_EQ(committed.error().kind(), EngineError::Kind::DataCorruption) << committed.error().display();
  EXPECT_NE(committed.error().display().find(deletes), std::string::npos) << committed.error().display();
  EXPECT_EQ(testing::meta_json(f.index.directory()), meta_before);
}

// The store's compressor thread copies the blocks of a stacked source store on its own, after the
// merge has read everything else: here the store is cut short (to nothing, and inside the last
// page of its blocks) while the thread waits to copy it, once the merge closes its writer. Copied then, the
// blocks were zeros in the merged segment, whose documents failed with "LZ4 block decoding
// failed", and the merge had reported success; it now fails naming the source's store.
// The close waits until the thread has checked the store's block table and stopped before the
// copy: the thread may take the stack message after the close was called, and a store cut before
// that check fails it there, with no copy to try.
TEST(FilesChangedUnderAMerge, AStoreCutWhileTheCompressorThreadCopiesItFailsTheMerge) {
  for (const bool to_nothing : {true, false}) {
    SCOPED_TRACE(to_nothing ? "cut to nothing" : "cut inside the last page of its blocks");
    MappedIndex f;
    const index::Segment small = f.segment(documents("s", 3, 5));
    const index::Segment big = f.segment(documents("b", 60, 600));
    const std::string store = f.file(big.meta, index::SegmentComponent::Store);
    const auto blocks_end = static_cast<off_t>((*core::SegmentReader::open(big)->get_store_reader(1)).data_section_bytes());
    auto merger = IndexMerger::open(f.index.schema(), f.index.settings(), {small, big});
    ASSERT_TRUE(merger.ok()) << merger.error().display();

    std::promise<void> reaching;
    const std::shared_future<void> reached = reaching.get_future().share();
    std::promise<void> closing;
    const std::shared_future<void> closed = closing.get_future().share();
    int copies = 0;
    store::set_store_writer_hooks_for_testing(
        {.before_stack_copy = [&, closed] {
           if (++copies == 1) reaching.set_value();
           wait_or_abort(closed, "the close of the merged store");
         },
         .on_close = [&, reached] {
           wait_or_abort(reached, "the compressor thread's copy of the big store");
           EXPECT_TRUE(directory::testing::cut_short_by_another_process(store, to_nothing ? 0 : inside_the_page_before(blocks_end)));
           closing.set_value();
         }});
    auto merged = f.merge(std::move(*merger));
    store::set_store_writer_hooks_for_testing({});
    EXPECT_EQ(copies, 1) << "the big store was not stacked";
    ASSERT_FALSE(merged.ok()) << "merged " << *merged << " documents";
    EXPECT_EQ(merged.error().kind(), EngineError::Kind::DataCorruption) << merged.error().display();
    EXPECT_NE(merged.error().display().find(big.meta.relative_path(index::SegmentComponent::Store)), std::string::npos)
        << merged.error().display();
  }
}

// A source file cut inside its last page while a merge has it open faults nothing: the rest of
// the page reads as zeros. The merge wrote segments from those zeros (one that would not open,
// for a cut term dictionary) and reported success; it now fails naming the file, whichever it is.
TEST(FilesChangedUnderAMerge, ASourceCutInsideAPageFailsTheMerge) {
  using index::SegmentComponent;
  for (const SegmentComponent cut : {SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Positions,
                                     SegmentComponent::FieldNorms, SegmentComponent::FastFields,
                                     SegmentComponent::Store}) {
    MappedIndex f;
    const index::Segment a = f.segment(documents("a", 20, 4));
    const index::Segment b = f.segment(documents("b", 20, 4));
    const std::string name = b.meta.relative_path(cut);
    SCOPED_TRACE(name);
    auto merger = IndexMerger::open(f.index.schema(), f.index.settings(), {a, b});
    ASSERT_TRUE(merger.ok()) << merger.error().display();
    ASSERT_TRUE(directory::testing::cut_short_by_another_process(f.tmp.file(name), inside_last_page(f.tmp.file(name))));
    auto merged = f.merge(std::move(*merger));
    ASSERT_FALSE(merged.ok()) << "merged " << *merged << " documents";
    EXPECT_EQ(merged.error().kind(), EngineError::Kind::DataCorruption) << merged.error().display();
    EXPECT_NE(merged.error().display().find(name), std::string::npos) << merged.error().display();
  }
}

// Sets the times of every file of the folder as a backup that puts access times back does: whole
// seconds (utimes), the access time an hour back and the time of change a minute on. Not a byte
// is written.
void move_times_of_every_file(const std::string& folder) {
  int moved = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string path = entry.path().string();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    const struct timeval times[2] = {{st.st_atim.tv_sec - 3600, 0}, {st.st_mtim.tv_sec + 60, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
    moved += 1;
  }
  ASSERT_GT(moved, 10);
}

// Backups, touch, sync clients and network file systems set the times of an index's files without
// writing a byte. None of it is damage: the live searcher keeps answering, the commit of an edit
// goes through (its delete pass reads the segments in force), the reader reloads onto it and finds
// the edit, and a merge of every segment reads them all. Each of these failed with "the file
// changed while in use ... the index must be rebuilt".
TEST(FilesWhoseTimesMoved, SearchesCommitsReloadsAndMergesGoOn) {
  MappedIndex f;
  IndexWriter w = f.writer();
  for (int segment = 0; segment < 3; ++segment) {
    for (int i = 0; i < 40; ++i) {
      const std::string id = "s" + std::to_string(segment) + "d" + std::to_string(i);
      ASSERT_TRUE(w.add_document(make_doc(id, "title " + id, "w")).ok());
    }
    ASSERT_TRUE(w.commit().ok());
  }
  reader::IndexReaderBuilder builder(f.index);
  builder.reload_mode = reader::ReloadMode::Manual;
  const reader::IndexReader reader = *builder.try_into_reader();
  const core::Searcher live = reader.searcher();
  ASSERT_EQ(live.segment_readers().size(), 3u);
  ASSERT_EQ(testing::stored_matching(live, testing::body_term("w")).size(), 120u);

  move_times_of_every_file(f.tmp.path());
  // The live searcher, whose maps were made before the times moved: its searches and document
  // reads.
  EXPECT_EQ(testing::stored_matching(live, testing::body_term("w")).size(), 120u);

  // An edit: delete by key and add the new version, committed while those maps live.
  w.delete_term(id_term("s1d7"));
  ASSERT_TRUE(w.add_document(make_doc("s1d7", "edited", "w")).ok());
  auto committed = w.commit();
  ASSERT_TRUE(committed.ok()) << committed.error().display();
  auto reloaded = reader.reload();
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().display();
  const auto edited = testing::stored_matching(reader.searcher(), id_term("s1d7"));
  EXPECT_EQ(edited, (std::multiset<std::pair<std::string, std::string>>{{"s1d7", "edited"}}));

  // A merge of every committed segment, after the times moved once more.
  move_times_of_every_file(f.tmp.path());
  const SegmentUpdater& updater = w.segment_updater();
  std::vector<index::SegmentId> ids;
  for (const index::SegmentMeta& m : updater.segment_manager().mergeable_segments({}).first) ids.push_back(m.id());
  ASSERT_EQ(ids.size(), 4u);
  auto merged = std::move(updater.start_merge(updater.merge_operations().create(*committed, std::move(ids)))).wait();
  ASSERT_TRUE(merged.ok()) << merged.error().display();
  ASSERT_TRUE(reader.reload().ok());
  EXPECT_EQ(reader.searcher().segment_readers().size(), 1u);
  EXPECT_EQ(testing::stored_matching(reader.searcher(), testing::body_term("w")).size(), 120u);
  EXPECT_EQ(testing::stored_matching(reader.searcher(), id_term("s1d7")), edited);
  EXPECT_EQ(testing::stored_matching(live, testing::body_term("w")).size(), 120u) << "the first searcher still reads";
}

}  // namespace
}  // namespace morvane::indexer
