// Commits that fail on a damaged file. A commit gives back the pages that earlier commits listed
// as freed (the legacy freed tree of a version-2 file, "data_pages_unreachable" of a version-3
// one); those lists come from the file, so a damaged one must fail the commit with Corrupted and
// leave the page allocation exactly as it was, never stop the program or free a page twice.
#include <gtest/gtest.h>

#include <functional>

#include "halv/tests/test_support.h"

namespace halv {
namespace {

using testing::freed_entries;
using testing::ListedEntry;
using testing::open_memory;
using testing::overwrite;
using testing::read_back;
using testing::put_rows;
using testing::read_rows;
using testing::Rows;
using tree_store::page_store::Allocators;
using tree_store::page_store::InMemoryBackend;
using tree_store::page_store::MemoryFile;

Rows numbered_rows(int n, char fill) {
  Rows rows;
  for (int i = 0; i < n; ++i) rows["row " + std::to_string(100000 + i)] = std::string(200, fill);
  return rows;
}

// A database whose next commit gives back the pages of at least two freed-list entries.
void make_two_freed_entries(Database& db, bool version3) {
  put_rows(db, "mtimes", numbered_rows(300, 'a'));
  {
    auto reader = db.begin_read();  // pins what the next two commits free
    put_rows(db, "mtimes", numbered_rows(300, 'b'));
    put_rows(db, "mtimes", numbered_rows(300, 'c'));
  }
  ASSERT_GE(freed_entries(db, version3).size(), 2u);
}

morvane::common::Status<CommitError> commit_one_row(Database& db, const std::string& value) {
  auto txn = db.begin_write();
  using morvane::common::err;
  if (!txn.ok()) return err(CommitError(*txn.error().storage()));
  {
    auto t = txn->open_table("config");
    if (!t.ok()) return err(CommitError(*t.error().storage()));
    if (auto r = t->insert("config", value); !r.ok()) return err(CommitError(r.error()));
  }
  return txn->commit();
}

// The second entry's value is unreadable: the commit has already met the first entry's pages.
// It must fail without giving any of them back; once the damage is gone, the next commit gives
// them back exactly once.
TEST(CommitFailure, ADamagedFreedListAppliesNothingOfTheCommit) {
  for (bool version3 : {false, true}) {
    SCOPED_TRACE(version3 ? "v3" : "v2");
    Database db = open_memory(std::make_shared<MemoryFile>(), version3);
    make_two_freed_entries(db, version3);
    auto entries = freed_entries(db, version3);
    const ListedEntry& second = entries[1];
    auto original = read_back(db, second.leaf, second.value_offset, 2);
    const uint8_t huge_count[2] = {0xFF, 0xFF};
    overwrite(db, second.leaf, second.value_offset, huge_count);

    Allocators before = testing::page_manager(db)->allocators_copy();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto st = commit_one_row(db, "refused");
      ASSERT_FALSE(st.ok());
      // The text names the damaged list and its page.
      // (A version-3 commit has copied the leaf by then: the page named is the copy it read.)
      std::string prefix = "DB corrupted: page list of 65535 pages in " +
                           std::to_string(page_list_reserved_len(version3 ? 400 : 100)) + " bytes (in " +
                           (version3 ? "data_pages_unreachable" : "the freed tree") + ", page r";
      EXPECT_EQ(st.error().to_string().rfind(prefix, 0), 0u) << st.error().to_string();
      EXPECT_TRUE(testing::page_manager(db)->allocators_copy() == before) << "a failed commit changed the allocation";
      for (const PageNumber& p : entries[0].pages)
        EXPECT_TRUE(testing::page_manager(db)->allocators_copy().region_allocators()[p.region].is_allocated(p.page_index, p.page_order));
    }
    EXPECT_EQ(read_rows(db, "mtimes"), numbered_rows(300, 'c'));
    EXPECT_EQ(read_rows(db, "config"), std::nullopt);

    overwrite(db, second.leaf, second.value_offset, original);
    auto st = commit_one_row(db, "accepted");
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    for (const ListedEntry& e : entries)
      for (const PageNumber& p : e.pages)
        EXPECT_FALSE(testing::page_manager(db)->allocators_copy().region_allocators()[p.region].is_allocated(p.page_index, p.page_order));
    EXPECT_EQ(read_rows(db, "config"), (Rows{{"config", "accepted"}}));
    EXPECT_EQ(read_rows(db, "mtimes"), numbered_rows(300, 'c'));
  }
}

// A row that is not text, found when reading (a damaged file), is refused naming its table.
TEST(DamagedFile, ARowThatIsNotTextNamesItsTable) {
  Database db = open_memory(std::make_shared<MemoryFile>());
  put_rows(db, "mtimes", {{"C:\\a", "1700000000000:1"}});
  auto mem = testing::page_manager(db);
  auto catalogue = tree_store::TableTree::open(mem->get_data_root(), nullptr, mem);
  auto d = catalogue->get_table<StrCodec, StrCodec>("mtimes", tree_store::TableType::Normal);
  ASSERT_TRUE(d.ok() && d->has_value());
  PageNumber leaf;
  size_t value_offset;
  {
    auto tree = tree_store::Btree::open((*d)->table_root, tree_store::ReadHint::Any, nullptr, mem,
                                        tree_store::kind_for<StrCodec, StrCodec>());
    auto it = tree->range(tree_store::RangeBounds::all());
    auto e = it->next();
    ASSERT_TRUE(e.ok() && e->has_value());
    leaf = (*e)->page.page_number();
    value_offset = (*e)->value_range.first;
  }
  const uint8_t not_utf8[1] = {0xFF};
  overwrite(db, leaf, value_offset, not_utf8);
  auto txn = db.begin_read();
  auto t = txn->open_table("mtimes");
  ASSERT_TRUE(t.ok());
  auto got = t->get("C:\\a");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "DB corrupted: a row of table mtimes that is not UTF-8");
  auto range = t->range();
  ASSERT_TRUE(range.ok());
  auto row = range->next();
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error().to_string(), "DB corrupted: a row of table mtimes that is not UTF-8");
}

// Page numbers a freed list names come from the file: each one that cannot be given back is
// Corrupted, naming the page, and the commit applies nothing.
TEST(CommitFailure, AFreedListNamingAPageThatCannotBeFreedIsCorrupted) {
  struct Case {
    const char* what;
    // The page to write into the second entry's first slot, given the first entry's pages.
    std::function<PageNumber(Database&, const std::vector<PageNumber>&)> page;
    const char* text;
  };
  const Case cases[] = {
      {"outside the file", [](Database&, const auto&) { return PageNumber{900, 0, 0}; },
       "names page r900.0/0, which lies outside the database file"},
      {"of an impossible order", [](Database&, const auto&) { return PageNumber{0, 0, 25}; },
       "lies outside the database file"},
      {"never handed out",
       [](Database& db, const auto&) {
         auto a = testing::page_manager(db)->allocators_copy();
         auto& r0 = a.region_allocators()[0];
         uint32_t i = r0.len() - 1;
         while (r0.is_allocated(i, 0)) --i;
         return PageNumber{0, i, 0};
       },
       "which is not an allocated page"},
      {"listed twice", [](Database&, const auto& first) { return first[0]; }, "is named twice"},
  };
  for (bool version3 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(version3 ? "v3 " : "v2 ") + c.what);
      Database db = open_memory(std::make_shared<MemoryFile>(), version3);
      make_two_freed_entries(db, version3);
      auto entries = freed_entries(db, version3);
      uint8_t slot[8];
      c.page(db, entries[0].pages).to_le_bytes(slot);
      overwrite(db, entries[1].leaf, entries[1].value_offset + 2, slot);

      Allocators before = testing::page_manager(db)->allocators_copy();
      auto st = commit_one_row(db, "refused");
      ASSERT_FALSE(st.ok());
      std::string text = st.error().to_string();
      EXPECT_EQ(text.rfind("DB corrupted: ", 0), 0u) << text;
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
      EXPECT_TRUE(testing::page_manager(db)->allocators_copy() == before);
      EXPECT_EQ(read_rows(db, "mtimes"), numbered_rows(300, 'c'));
    }
  }
}

// Opening writes the system tables; a damaged catalogue can name, as a page to let go, a page
// that this very write holds taken for writing. That is Corrupted, never a stop of the program.
TEST(DamagedFile, APageLetGoWhileItIsBeingWrittenIsCorrupted) {
  PageManagerOptions o;
  o.page_size = 512;
  o.read_cache_bytes = 1 << 20;
  o.write_buffer_bytes = 1 << 20;
  auto file = std::make_shared<MemoryFile>();
  {
    auto db = Database::open_backend(std::move(InMemoryBackend::open(file).value()), o);
    ASSERT_TRUE(db.ok());
    auto txn = db->begin_write();
    {
      auto m = txn->open_table("mtimes");
      for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(m->insert("C:\\docs\\file " + std::to_string(i),
                              std::to_string(1700000000000 + i) + ":12").ok());
      auto c = txn->open_table("config");
      ASSERT_TRUE(c->insert("config", "{\"version\":1}").ok());
    }
    ASSERT_TRUE(txn->commit().ok());
  }
  {
    std::lock_guard lock(file->mu);
    const size_t header = 512;
    file->bytes[header + (0x090a % (file->bytes.size() - header))] = 0x17;  // one byte of a branch
  }
  auto db = Database::open_backend(std::move(InMemoryBackend::open(file).value()), o);
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.error().to_string().find("freed while out for writing"), std::string::npos)
      << db.error().to_string();
}

}  // namespace
}  // namespace halv
