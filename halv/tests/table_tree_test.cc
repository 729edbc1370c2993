// The writable catalogue on its own: staged roots, deletion, and the in-place page-list write.
#include "halv/src/tree_store/table_tree.h"

#include <gtest/gtest.h>

#include "halv/src/database.h"
#include "halv/src/tree_store/page_store/backend.h"

namespace halv::tree_store {
namespace {

using page_store::InMemoryBackend;
using page_store::PageManagerOptions;

// Page manager on a fresh in-memory backend, plus the freed-page list that the trees and
// catalogues built from it share. Sharing one manager is what lets a root committed by
// committed_table be staged, and its pages walked, through a catalogue.
struct Fixture {
  std::shared_ptr<PageManager> mem;
  std::shared_ptr<FreedPageList> freed = std::make_shared<FreedPageList>();

  Fixture() {
    PageManagerOptions o;
    o.read_cache_bytes = 1 << 22;
    o.write_buffer_bytes = 1 << 22;
    mem = std::move(PageManager::open(InMemoryBackend::make_new(), true, o).value());
    // Even a brand-new backend goes through recovery here, because this call also begins the
    // writable state in which the tests allocate pages and commit.
    auto source = make_repair_source(mem);
    EXPECT_TRUE(page_store::recover_and_begin_writable(*mem, *source, {}).ok());
  }
  std::unique_ptr<MutableTableTree> catalogue(std::optional<BtreeHeader> root = std::nullopt) {
    // Without a root the catalogue starts empty; with the root of an earlier flush it starts from
    // that flush's entries.
    return std::make_unique<MutableTableTree>(root, nullptr, mem, freed, PageTracker::ignore());
  }
  // A committed table of n rows: its root.
  std::optional<BtreeHeader> committed_table(int n, TransactionId id) {
    MutableBtree t(std::nullopt, nullptr, mem, freed, PageTracker::ignore(), kind_for<StrCodec, StrCodec>());
    // The 200-byte values make the tree grow quickly: 200 rows carry 40,000 bytes of values, so
    // that count needs several pages.
    for (int i = 0; i < n; ++i) {
      std::string k = "key " + std::to_string(i);
      EXPECT_TRUE(t.insert(as_bytes(k), as_bytes(std::string(200, 'v'))).ok());
    }
    // Finalizing comes before the commit because it returns the root header that is committed. The
    // table's own root is committed directly, with no catalogue entry, so a test must stage it
    // under a name to reach it through a catalogue.
    auto root = t.finalize_dirty_checksums();
    EXPECT_TRUE(mem->commit(*root, std::nullopt, std::nullopt, id, false, false).ok());
    return *root;
  }
};

TEST(MutableTableTree, EmptyCatalogueAnswersNothingAndVerifies) {
  Fixture f;
  auto c = f.catalogue();
  auto d = c->get_table<StrCodec, StrCodec>("mtimes", TableType::Normal);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->has_value());
  EXPECT_TRUE(*c->verify_checksums());
  // Nothing is to be flushed, so the catalogue is closed by dropping its staged roots instead.
  c->clear_root_updates_and_close();
}

// Creating a table stores its definition at once, with no root and length 0, so a lookup finds it
// before any flush. Roots staged afterwards replace one another by name.
TEST(MutableTableTree, CreatedAtOnceAndTheLastStagedRootWins) {
  Fixture f;
  auto table_root = f.committed_table(50, 2);
  auto c = f.catalogue();
  auto created = c->get_or_create_table<StrCodec, StrCodec>("mtimes", TableType::Normal);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->first, std::nullopt);
  auto again = c->get_table<StrCodec, StrCodec>("mtimes", TableType::Normal);
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ((*again)->table_length, 0u);

  c->stage_update_table_root("mtimes", std::nullopt, 0);
  c->stage_update_table_root("mtimes", table_root, 50);  // closed twice: the second state stays
  // The lookup lays the staged root over the stored definition: nothing has been flushed, yet the
  // 50-row root comes back instead of the empty one.
  auto staged = c->get_table<StrCodec, StrCodec>("mtimes", TableType::Normal);
  EXPECT_EQ((*staged)->table_root, table_root);
  // A staged update does not make a name the catalogue lacks appear.
  c->stage_update_table_root("ghost", table_root, 50);
  EXPECT_FALSE((c->get_table<StrCodec, StrCodec>("config", TableType::Normal)->has_value()));
  c->clear_root_updates_and_close();
}

// The first catalogue stores the root and is committed; the second, opened from that result,
// stages the same root and length again. The flush must see that nothing differs and hand back the
// root it was given.
TEST(MutableTableTree, UnchangedRootIsNotRewrittenAtFlush) {
  Fixture f;
  auto table_root = f.committed_table(50, 2);
  std::optional<BtreeHeader> catalogue_root;
  {
    auto c = f.catalogue();
    ASSERT_TRUE((c->get_or_create_table<StrCodec, StrCodec>("mtimes", TableType::Normal)).ok());
    c->stage_update_table_root("mtimes", table_root, 50);
    auto closed = c->flush_and_close();
    ASSERT_TRUE(closed.ok());
    catalogue_root = closed->root;
    // The commit makes the flushed catalogue the base state of the second one; id 3 follows the 2
    // used for the table.
    ASSERT_TRUE(f.mem->commit(catalogue_root, std::nullopt, std::nullopt, 3, false, false).ok());
  }
  auto c = f.catalogue(catalogue_root);
  c->stage_update_table_root("mtimes", table_root, 50);
  auto closed = c->flush_and_close();
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->root, catalogue_root);  // no catalogue page was written
  EXPECT_TRUE(closed->freed.empty());
}

// Deletion has to combine the stored entry with the staged update for the same name.
TEST(MutableTableTree, DeletingAClosedTableFreesItsStagedPages) {
  Fixture f;
  auto table_root = f.committed_table(200, 2);  // several pages
  auto c = f.catalogue();
  ASSERT_TRUE((c->get_or_create_table<StrCodec, StrCodec>("mtimes", TableType::Normal)).ok());
  // The stored definition still has no root, so only the staged one leads to the table's pages. A
  // delete that looked at the stored entry alone would free none of them.
  c->stage_update_table_root("mtimes", table_root, 200);
  auto deleted = c->delete_table("mtimes", TableType::Normal);
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE((c->get_table<StrCodec, StrCodec>("mtimes", TableType::Normal)->has_value()));
  auto closed = c->flush_and_close();
  ASSERT_TRUE(closed.ok());
  // Every page of the staged root, root first.
  ASSERT_GT(closed->freed.size(), 2u);
  EXPECT_EQ(closed->freed.front(), table_root->root);
  // Deleting a name that is already gone succeeds with false; it is not an error.
  EXPECT_FALSE(*c->delete_table("mtimes", TableType::Normal));
}

// (pagination id, page numbers) of every entry of a page-list table in the catalogue.
std::vector<std::pair<uint64_t, std::vector<PageNumber>>> entries(MutableTableTree& c, const std::string& name) {
  // The definition supplies the root, and the tree is then walked in key order, by transaction id
  // and then pagination id. The transaction id is left out of the result because the caller writes
  // under a single id, 9.
  auto d = c.get_table<TransactionIdWithPaginationCodec, PageListCodec>(name, TableType::Normal);
  EXPECT_TRUE(d.ok() && d->has_value());
  auto tree = Btree::open((*d)->table_root, ReadHint::Any, nullptr, c.mem(), page_list_kind());
  auto it = tree->range(RangeBounds::all());
  std::vector<std::pair<uint64_t, std::vector<PageNumber>>> out;
  while (true) {
    auto e = it->next();
    if (!e.ok() || !*e) break;
    out.emplace_back(TransactionIdWithPagination::from_bytes((*e)->key()).pagination_id,
                     *page_list_from_bytes((*e)->value()));
  }
  return out;
}

// 401 pages become three entries taken from the end of the list: pagination 0 holds indexes 201 to
// 400, pagination 1 holds 1 to 200, and pagination 2 holds index 0 alone.
TEST(MutableTableTree, PageListWrittenInPlaceInChunksOf200FromTheTail) {
  Fixture f;
  auto c = f.catalogue();
  // Separate from the fixture's list, which the catalogue holds for itself; this one is only the
  // input to be drained.
  FreedPageList list;
  uint64_t pagination = 0;
  // An empty list still creates the table but adds no entry, so the pagination counter stays at 0
  // and the next call starts its keys there.
  ASSERT_TRUE(c->write_page_list_in_place("system_pages_unreachable", list, 9, pagination).ok());
  EXPECT_EQ(pagination, 0u);
  EXPECT_TRUE(entries(*c, "system_pages_unreachable").empty());  // present, empty

  std::vector<PageNumber> pages;
  // These page numbers are only stored as values; the test never reads the pages they name.
  for (uint32_t i = 0; i < 401; ++i) pages.push_back(PageNumber{0, 1000 + i, 0});
  list.lock()->pages = pages;
  ASSERT_TRUE(c->write_page_list_in_place("system_pages_unreachable", list, 9, pagination).ok());
  EXPECT_EQ(pagination, 3u);
  EXPECT_TRUE(list.lock()->pages.empty());
  auto got = entries(*c, "system_pages_unreachable");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].second, std::vector<PageNumber>(pages.begin() + 201, pages.end()));
  EXPECT_EQ(got[1].second, std::vector<PageNumber>(pages.begin() + 1, pages.begin() + 201));
  EXPECT_EQ(got[2].second, std::vector<PageNumber>(pages.begin(), pages.begin() + 1));
  // The stored definition carries the table's real root and length.
  auto d = c->get_table<TransactionIdWithPaginationCodec, PageListCodec>("system_pages_unreachable",
                                                                         TableType::Normal);
  EXPECT_EQ((*d)->table_length, 3u);
  // The in-place writes leave dirty pages, so their checksums are finalized before verification
  // compares them.
  auto finalized = c->finalize_dirty_checksums();
  ASSERT_TRUE(finalized.ok());
  EXPECT_TRUE(*c->verify_checksums());
}

}  // namespace
}  // namespace halv::tree_store
