// Files of a committed index cut short or changed by another program while a commit's delete pass
// or a merge reads them: each ends with DataCorruption naming the file, or with the right result
// when the change came after its last read, and never publishes what it computed from zeros.
// The moments of the cuts are set by the engine's test seams, not by timing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/directory/tests/test_util.h"
#include "morvane/src/indexer/delete_application.h"
#include "morvane/src/indexer/index_writer.h"
#include "morvane/src/indexer/tests/test_util.h"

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
};

// Clears the delete pass's seam when the test ends, whatever happened.
struct DeletePassHook {
  explicit DeletePassHook(std::function<void(const index::SegmentMeta&)> hook) {
    set_delete_pass_checked_hook_for_testing(std::move(hook));
  }
  ~DeletePassHook() { set_delete_pass_checked_hook_for_testing({}); }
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
  const DeletePassHook hook([&](const index::SegmentMeta& before) {
    if (!before.has_deletes()) return;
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

}  // namespace
}  // namespace morvane::indexer
