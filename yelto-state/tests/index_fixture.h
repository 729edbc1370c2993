// An index in a folder of its own for a test: documents written through its writers, searched
// through its reader.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "yelto-state/src/lib/document_index.h"
#include "yelto-state/src/lib/index_folder.h"
#include "yelto-state/tests/test_documents.h"
#include "yelto-state/tests/test_support.h"

namespace yelto::state::testing {

class IndexFixtureBase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_index_folder(folder_.file("index"));
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    index_.emplace(std::move(opened).value());
  }

  void index_docs(const std::vector<Doc>& docs) {
    auto committed = index_->index_documents(docs);
    ASSERT_TRUE(committed.ok()) << committed.error().display();
  }

  SearchPage search(SearchRequest r) {
    auto page = index_->search(r);
    EXPECT_TRUE(page.ok()) << page.error().display();
    return page.ok() ? std::move(page).value() : SearchPage{};
  }

  TempFolder folder_;
  std::optional<DocumentIndex> index_;
};

}  // namespace yelto::state::testing
