// Pages of more than 25 hits are read on the index's own threads, in runs put back in page order,
// while commits and reloads (the program's own and the reader's watch) go on beside them. Run under
// ThreadSanitizer by the test command.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "yelto-state/src/lib/document_index.h"
#include "yelto-state/src/lib/index_folder.h"
#include "yelto-state/tests/index_fixture.h"
#include "yelto-state/tests/test_documents.h"
#include "yelto-state/tests/test_support.h"

namespace yelto::state {
namespace {

using testing::Doc;
using testing::file;
using testing::TempFolder;

using IndexFixture = testing::IndexFixtureBase;

// A page of many hits is read in runs on several threads and put back together: every hit in
// its place, each with its own document's fields and snippet, in every order and from any offset.
TEST_F(IndexFixture, APageReadInRunsKeepsEachHitInItsPlace) {
  std::vector<Doc> docs;
  for (int i = 0; i < 260; ++i) {
    const std::string n = std::to_string(i);
    docs.push_back(file("/d/" + n + ".txt", "nota " + n + " con informe " + n, i, 1000 + i));
  }
  index_docs(docs);
  struct Case {
    std::string dir;
    std::size_t offset;
    int first;  // the number of the first hit; the next ones follow in the order's direction
  };
  for (const Case& c : std::vector<Case>{{"desc", 0, 259}, {"asc", 0, 0}, {"desc", 37, 222}, {"asc", 203, 203}}) {
    SearchRequest r;
    r.text = "informe";
    r.sort_field = "date";
    r.sort_dir = c.dir;
    r.limit = 200;
    r.offset = c.offset;
    const SearchPage page = search(r);
    EXPECT_EQ(page.total, 260u);
    ASSERT_EQ(page.hits.size(), std::min<std::size_t>(200, 260 - c.offset)) << c.dir << " " << c.offset;
    for (std::size_t k = 0; k < page.hits.size(); ++k) {
      const int i = c.dir == "desc" ? c.first - static_cast<int>(k) : c.first + static_cast<int>(k);
      const std::string n = std::to_string(i);
      const SearchHit& h = page.hits[k];
      ASSERT_EQ(h.id, "/d/" + n + ".txt") << c.dir << " " << c.offset << " hit " << k;
      EXPECT_EQ(h.snippet, "nota " + n + " con <mark>informe</mark> " + n) << h.id;
      EXPECT_EQ(h.size, 1000u + i) << h.id;
      EXPECT_EQ(h.modified_ms, i) << h.id;
    }
  }
}

// Searches on two threads read pages through the pool while a third commits batches (new
// documents and one written again), each followed by the program's reload and by the watch's:
// every page is whole and of one commit (as many hits as the total it gives, none twice, each with
// its own document's snippet), and as no batch deletes, a thread's totals never go back. Every
// other page is sorted by name, names that share their first eight characters: the threads read
// and keep the names' sort forms in the index's cache of them as its segments come and go.
TEST_F(IndexFixture, PagesReadOnThePoolWhileCommitsAndReloadsGoOn) {
  const auto doc = [](int n, int version) {
    const std::string s = std::to_string(n);
    return file("/d/nota-de-" + s + ".txt", "nota " + s + " informe v" + std::to_string(version), n, 10);
  };
  std::vector<Doc> first;
  for (int n = 0; n < 120; ++n) first.push_back(doc(n, 0));
  index_docs(first);

  std::atomic<bool> writing{true};
  std::atomic<int> bad{0};
  std::atomic<int> pages{0};
  const auto reader = [&] {
    std::uint64_t last_total = 0;
    while (writing.load() || pages.load() < 20) {
      SearchRequest r;
      r.text = "informe";
      r.sort_field = pages.load() % 2 == 0 ? "date" : "name";
      auto page = index_->search(r);
      pages += 1;
      if (!page.ok()) {
        ADD_FAILURE() << page.error().display();
        bad += 1;
        continue;
      }
      std::set<std::string> seen;
      bool whole = page->hits.size() == std::min<std::uint64_t>(page->total, kMaxSearchPageSize) &&
                   page->total >= last_total;
      for (const SearchHit& h : page->hits) {
        const std::string n = h.id.substr(11, h.id.size() - 15);  // "/d/nota-de-" n ".txt"
        whole = whole && seen.insert(h.id).second && h.snippet.rfind("nota " + n + " <mark>informe</mark> v", 0) == 0;
      }
      if (!whole) bad += 1;
      last_total = page->total;
    }
  };
  std::thread a(reader);
  std::thread b(reader);
  int next = 120;
  for (int batch = 1; batch <= 10; ++batch) {
    std::vector<Doc> docs;
    for (int k = 0; k < 4; ++k) docs.push_back(doc(next++, batch));
    docs.push_back(doc(batch, batch));
    index_docs(docs);
  }
  writing = false;
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(search(SearchRequest{.text = "informe"}).total, 160u);
}

}  // namespace
}  // namespace yelto::state
