// The main road of the index writer on real text: documents through a 200 MB budget on every
// thread the machine offers, commit, delete by key, commit, reopen; the document counts, the
// stored keys and the documents found for words of every frequency agree with a plain model.
//
// Fast tier: 5,000 documents. Long tier (KEL_LONG_TESTS=1): 100,000 documents; with
// KEL_CORPUS=<folder made by make-corpus> the text comes from that folder.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "morvane-common/testing/crash_harness.h"
#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/directory/tests/test_util.h"
#include "morvane/src/indexer/index_writer.h"
#include "morvane/src/indexer/testing/corpus.h"
#include "morvane/src/indexer/tests/test_util.h"

namespace morvane::indexer {
namespace {

using testing::body_term;
using testing::id_term;
using testing::make_doc;

TEST(IndexWriterMainRoad, RealTextCommitDeleteByKeyReopen) {
  const std::size_t n = common::testing::tier_count(5'000, 100'000);
  const std::vector<testing::CorpusFile> files =
      testing::load_corpus(common::testing::long_tier() ? 0 : 4'000'000);
  const std::vector<testing::CorpusDocument> docs = testing::corpus_documents(files, n);
  ASSERT_EQ(docs.size(), n) << "no text found at " << testing::corpus_source()
                            << " (install python3.11-doc or set KEL_CORPUS)";

  directory::testing::TempDir tmp;
  auto deleted = [](std::size_t i) { return i % 7 == 3; };
  {
    auto dir = directory::MmapDirectory::open(tmp.path());
    ASSERT_TRUE(dir.ok());
    const index::Index index = testing::open_index(*dir);
    auto w = IndexWriter::create(index, 200'000'000);
    ASSERT_TRUE(w.ok()) << w.error().display();
    for (const testing::CorpusDocument& d : docs) ASSERT_TRUE(w->add_document(make_doc(d.id, d.title, d.body)).ok());
    ASSERT_TRUE(w->commit().ok());
    EXPECT_EQ(testing::read_committed(index).num_docs, n);
    for (std::size_t i = 0; i < n; ++i)
      if (deleted(i)) w->delete_term(id_term(docs[i].id));
    ASSERT_TRUE(w->commit().ok());
  }

  // The model: live keys, and for each word of the bodies the live documents holding it, by the
  // analyzer the body field uses.
  std::multiset<std::string> live;
  std::map<std::string, std::uint64_t> doc_freq;
  {
    tokenizer::TokenizerManager tokenizers;
    tokenizer::TextAnalyzer analyzer = *tokenizers.get("default");
    std::set<std::string> words;
    for (std::size_t i = 0; i < n; ++i) {
      if (deleted(i)) continue;
      live.insert(docs[i].id);
      words.clear();
      auto stream = analyzer.box_token_stream(docs[i].body);
      while (stream->advance()) words.insert(stream->token().text);
      for (const std::string& word : words) ++doc_freq[word];
    }
  }

  auto dir = directory::MmapDirectory::open(tmp.path());
  ASSERT_TRUE(dir.ok());
  const index::Index index = testing::open_index(*dir);
  const testing::Committed committed = testing::read_committed(index);
  EXPECT_EQ(committed.num_docs, live.size());
  EXPECT_EQ(committed.ids, live);

  // Words spread over the whole frequency range, from the most common to those of one document.
  std::vector<std::pair<std::uint64_t, std::string>> by_freq;
  for (const auto& [word, df] : doc_freq) by_freq.emplace_back(df, word);
  std::sort(by_freq.rbegin(), by_freq.rend());
  const std::size_t samples = std::min<std::size_t>(60, by_freq.size());
  for (std::size_t s = 0; s < samples; ++s) {
    const auto& [df, word] = by_freq[s * (by_freq.size() - 1) / std::max<std::size_t>(samples - 1, 1)];
    EXPECT_EQ(testing::count_matching(index, body_term(word)), df) << word;
  }
  // A deleted document is gone by its key; a live one is found by it.
  EXPECT_EQ(testing::count_matching(index, id_term(docs[3].id)), 0u);
  EXPECT_EQ(testing::ids_matching(index, id_term(docs[4].id)), std::multiset<std::string>{docs[4].id});
}

}  // namespace
}  // namespace morvane::indexer
