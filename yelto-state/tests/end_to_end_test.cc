// The engine over a folder of real documents nobody here wrote (make-corpus --small: Debian's
// HTML and text documentation, TeX Live and R PDFs, Markdown, CSV tables, images), indexed the way
// the folder job does it: scan, extract in parallel, upsert through a job's writer, commit, store
// the signatures, reload. Then searches by every scope and sort, checked against a scan of the
// extracted documents; removal of one folder; and a reopen.
//
// The corpus is built once into the build tree (KEL_CORPUS_DIR) by the make-corpus tool; when
// neither exists the test is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "yelto-extract/extract.h"
#include "yelto-state/state.h"
#include "yelto-state/tests/search_reference.h"
#include "yelto-state/tests/test_support.h"

namespace yelto::state {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::string corpus_dir() {
  if (const char* dir = std::getenv("KEL_CORPUS_SMALL")) return dir;
  const std::string dir = KEL_CORPUS_DIR;
  if (fs::exists(fs::path(dir) / "MANIFEST.tsv")) return dir;
  if (!fs::exists(KEL_MAKE_CORPUS)) return {};
  const std::string cmd = std::string(KEL_MAKE_CORPUS) + " '" + dir + "' --small > /dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return dir;
}

// The words of a text (maximal runs of word characters).
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  size_t start = 0;
  bool in = false;
  while (pos < text.size()) {
    const Utf8Char c = utf8_char_at(text, pos);
    const bool word = c.valid && is_word_char(c.cp);
    if (word && !in) start = pos;
    if (!word && in) out.push_back(text.substr(start, pos - start));
    in = word;
    pos += c.len;
  }
  if (in) out.push_back(text.substr(start));
  return out;
}

// The distinct folded words of each document's title and body, the form the index holds.
using FoldedWords = std::map<std::string, std::vector<std::string>>;
FoldedWords fold_documents(const std::vector<extract::IndexDocument>& docs) {
  FoldedWords out;
  for (const auto& d : docs) {
    std::set<std::string> words;
    for (std::string_view w : words_of(d.title)) words.insert(fold_word(w));
    for (std::string_view w : words_of(d.body)) words.insert(fold_word(w));
    out[d.id].assign(words.begin(), words.end());
  }
  return out;
}

// What the index should answer for one query word: the documents with a title or body word that
// begins with its folded form. Query words here are shorter than the 24 characters of the title
// prefixes the index keeps.
std::set<std::string> model_matches(const FoldedWords& docs, const std::string& query) {
  const std::string q = fold_word(query);
  std::set<std::string> ids;
  for (const auto& [id, words] : docs) {
    // The words are sorted: the first one not below q begins with q if any does.
    auto it = std::lower_bound(words.begin(), words.end(), q);
    if (it != words.end() && it->starts_with(q)) ids.insert(id);
  }
  return ids;
}

std::vector<SearchHit> all_hits(const Engine& engine, SearchRequest r) {
  std::vector<SearchHit> hits;
  r.limit = kMaxSearchPageSize;
  for (r.offset = 0;; r.offset += kMaxSearchPageSize) {
    auto page = engine.search(r);
    EXPECT_TRUE(page.ok()) << page.error().display();
    if (!page.ok() || page->hits.empty()) break;
    hits.insert(hits.end(), page->hits.begin(), page->hits.end());
  }
  return hits;
}

TEST(EndToEnd, IndexSearchRemoveAFolderAndReopen) {
  const std::string corpus = corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "no corpus: set KEL_CORPUS_SMALL or install the make-corpus tool";

  // Scan and extract as the folder job does.
  const std::vector<extract::SourceFile> files = extract::scan_paths({corpus});
  ASSERT_GT(files.size(), 200u);
  extract::ExtractOptions options;
  options.helpers.path = KEL_EXTRACT_HELPER;
  extract::Extractor extractor(options);
  extract::ThreadPool pool;
  const std::vector<extract::IndexDocument> docs = extractor.extract_files(files, pool);
  ASSERT_GT(docs.size(), files.size() * 9 / 10);
  std::map<std::string, const extract::IndexDocument*> by_id;
  for (const auto& d : docs) by_id[d.id] = &d;
  const FoldedWords folded = fold_documents(docs);

  const std::string html = (fs::path(corpus) / "html").string();
  size_t html_docs = 0;
  for (const auto& d : docs) html_docs += is_key_under_folder(d.id, html) ? 1 : 0;
  ASSERT_GT(html_docs, 0u);
  std::map<std::string, std::string> word_from;  // query word -> the document it was taken from

  TempFolder data;
  {
    auto opened = Engine::open(data.path());
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    Engine engine = std::move(opened).value();

    // A job's writer: upserts, one commit, the signatures after it, then the reload.
    std::vector<MtimeRow> rows;
    {
      auto writer = engine.open_writer();
      ASSERT_TRUE(writer.ok()) << writer.error().display();
      for (const auto& d : docs) ASSERT_TRUE(writer->upsert(DocumentFields::of(d)).ok());
      auto committed = writer->commit();
      ASSERT_TRUE(committed.ok()) << committed.error().display();
      for (const auto& f : files) {
        if (by_id.count(f.id) != 0) rows.emplace_back(f.id, file_signature(f.modified_ms, f.size));
      }
      ASSERT_TRUE(engine.put_mtimes(*committed, rows).ok());
    }
    ASSERT_TRUE(engine.reload_reader().ok());
    ASSERT_EQ(engine.num_docs(), docs.size());
    EXPECT_EQ(engine.index_counts().value(), (IndexCounts{docs.size(), 0, 0}));

    // Known words from the files, one per kind of file: the total is the model's count, every
    // hit is a document the model names, and the document the word came from is among them.
    for (const std::string ext : {"html", "txt", "md", "csv", "pdf"}) {
      for (const auto& d : docs) {
        if (d.ext != ext) continue;
        const auto ws = words_of(d.body);
        // A long word well inside the text, so that it is not common to every file.
        auto it = std::find_if(ws.begin() + std::min<size_t>(ws.size(), 40), ws.end(),
                               [](std::string_view w) { return w.size() >= 9 && w.size() <= 20; });
        if (it == ws.end()) continue;
        word_from[std::string(*it)] = d.id;
        break;
      }
    }
    ASSERT_GE(word_from.size(), 4u);
    for (const auto& [word, source_id] : word_from) {
      SearchRequest r;
      r.text = word;
      const std::set<std::string> expected = model_matches(folded, word);
      const std::vector<SearchHit> hits = all_hits(engine, r);
      std::set<std::string> got;
      for (const auto& h : hits) got.insert(h.id);
      EXPECT_EQ(got, expected) << word;
      EXPECT_EQ(got.count(source_id), 1u) << word;
      auto page = engine.search(r);
      EXPECT_EQ(page->total, expected.size()) << word;
      // Its snippet marks the word.
      for (const auto& h : page->hits) {
        if (h.id == source_id) EXPECT_NE(h.snippet.find("<mark>"), std::string::npos) << word << " in " << h.id;
      }
      // Its preview marks it too.
      auto preview = engine.preview(source_id, word);
      ASSERT_TRUE(preview.ok() && preview->has_value());
      EXPECT_GE((*preview)->match_count, 1u) << word;
    }

    // A phrase: three consecutive words of a text file; every word must match.
    for (const auto& d : docs) {
      if (d.ext != "txt") continue;
      const auto ws = words_of(d.body);
      if (ws.size() < 60) continue;
      const std::string phrase = std::string(ws[50]) + " " + std::string(ws[51]) + " " + std::string(ws[52]);
      SearchRequest r;
      r.text = phrase;
      std::set<std::string> expected;
      const auto a = model_matches(folded, std::string(ws[50]));
      const auto b = model_matches(folded, std::string(ws[51]));
      const auto c = model_matches(folded, std::string(ws[52]));
      for (const auto& id : a) {
        if (b.count(id) != 0 && c.count(id) != 0) expected.insert(id);
      }
      std::set<std::string> got;
      for (const auto& h : all_hits(engine, r)) got.insert(h.id);
      EXPECT_EQ(got, expected) << phrase;
      EXPECT_EQ(got.count(d.id), 1u) << phrase;
      break;
    }

    // Every scope and every sort: totals by scope, and each sort's order over the whole index.
    const std::string word = word_from.begin()->first;
    for (const std::string scope : {"", "files", "mail", "mailonly", "attachments"}) {
      SearchRequest r;
      r.text = word;
      r.scope = scope;
      const bool files_in_scope = scope == "" || scope == "files";
      EXPECT_EQ(engine.search(r)->total, files_in_scope ? model_matches(folded, word).size() : 0u) << scope;
    }
    struct SortCase {
      std::string field;
      std::function<std::uint64_t(const SearchHit&)> key;  // the order's key, as unsigned
      // The text a text sort's key is made of: its whole sort form orders equal keys.
      std::function<std::string(const SearchHit&)> text;
    };
    auto folder_text = [](const SearchHit& h) { return h.folder.value_or(""); };
    const auto key_of = [](std::function<std::string(const SearchHit&)> text) {
      return [text](const SearchHit& h) { return sort_key(text(h)); };
    };
    const SortCase sorts[] = {
        {"date",
         [](const SearchHit& h) { return static_cast<std::uint64_t>(h.modified_ms.value_or(0)) ^ (1ull << 63); },
         {}},
        {"size", [](const SearchHit& h) { return h.size.value_or(0); }, {}},
        {"name", key_of([](const SearchHit& h) { return h.title; }), [](const SearchHit& h) { return h.title; }},
        {"from", key_of([](const SearchHit& h) { return h.from.value_or(""); }),
         [](const SearchHit& h) { return h.from.value_or(""); }},
        {"to", key_of([](const SearchHit& h) { return h.to.value_or(""); }),
         [](const SearchHit& h) { return h.to.value_or(""); }},
        {"type", key_of([](const SearchHit& h) { return h.ext.value_or(""); }),
         [](const SearchHit& h) { return h.ext.value_or(""); }},
        {"folder", key_of(folder_text), folder_text},
        {"mfolder", key_of(folder_text), folder_text},
    };
    for (const SortCase& s : sorts) {
      for (const std::string dir : {"asc", "desc"}) {
        SearchRequest r;
        r.sort_field = s.field;
        r.sort_dir = dir;
        const std::vector<SearchHit> hits = all_hits(engine, r);
        ASSERT_EQ(hits.size(), docs.size()) << s.field << " " << dir;
        for (size_t i = 1; i < hits.size(); ++i) {
          auto prev = s.key(hits[i - 1]);
          auto cur = s.key(hits[i]);
          if (dir == "desc") std::swap(prev, cur);
          ASSERT_LE(prev, cur) << s.field << " " << dir << " at " << i;
          if (prev != cur || !s.text) continue;
          // Equal keys: the whole texts in order, across the pages too.
          std::string a = sort_text(s.text(hits[i - 1]), SIZE_MAX);
          std::string b = sort_text(s.text(hits[i]), SIZE_MAX);
          if (dir == "desc") std::swap(a, b);
          ASSERT_LE(a, b) << s.field << " " << dir << " at " << i << ": " << s.text(hits[i - 1]) << " / "
                          << s.text(hits[i]);
        }
      }
    }
    // Relevance: the best hit of a word holds it in its title or body.
    {
      SearchRequest r;
      r.text = word;
      r.sort_field = "relevance";
      auto page = engine.search(r);
      ASSERT_FALSE(page->hits.empty());
      EXPECT_EQ(model_matches(fold_documents({*by_id.at(page->hits[0].id)}), word).size(), 1u);
    }

    // Every hit of the first page of each word, each word cut to its first three letters (a word
    // being typed: hits from every kind of file) and the empty query equals the hit made from the
    // whole stored document with the snippet as first written.
    {
      auto reference = testing::ReferenceHits::open(engine.index());
      ASSERT_TRUE(reference.ok()) << reference.error().display();
      std::vector<std::string> texts = {""};
      for (const auto& [w, source_id] : word_from) {
        texts.push_back(w);
        texts.push_back(w.substr(0, 3));
      }
      std::size_t compared = 0;
      for (const std::string& text : texts) {
        SearchRequest r;
        r.text = text;
        auto page = engine.search(r);
        ASSERT_TRUE(page.ok());
        for (const SearchHit& h : page->hits) {
          auto expected = reference->hit(h.id, r);
          ASSERT_TRUE(expected.ok() && expected->has_value()) << h.id;
          EXPECT_EQ(h.snippet, (*expected)->snippet) << text << ": " << h.id;
          EXPECT_TRUE(h == **expected) << text << ": " << h.id;
          ++compared;
        }
      }
      EXPECT_GT(compared, texts.size() * 20);
    }

    // Remove one folder: its documents and rows go, nothing else.
    ASSERT_TRUE(engine.remove_under_prefix(*folder_key_prefix(html)).ok());
    EXPECT_EQ(engine.num_docs(), docs.size() - html_docs);
    EXPECT_EQ(engine.count_keys_with_prefix(*folder_key_prefix(html)).value(), 0u);
    EXPECT_EQ(engine.mtimes_map().value().size(), rows.size() - html_docs);
    for (const auto& h : all_hits(engine, SearchRequest{})) EXPECT_FALSE(is_key_under_folder(h.id, html)) << h.id;
  }

  // Reopen: the documents and signatures of the last commit are there, and searches answer as
  // before over what is left.
  auto reopened = Engine::open(data.path());
  ASSERT_TRUE(reopened.ok()) << reopened.error().display();
  EXPECT_EQ(reopened->num_docs(), docs.size() - html_docs);
  EXPECT_EQ(reopened->mtimes_map().value().size(), reopened->num_docs());
  FoldedWords left = folded;
  std::erase_if(left, [&](const auto& entry) { return is_key_under_folder(entry.first, html); });
  for (const auto& [word, source_id] : word_from) {
    SearchRequest r;
    r.text = word;
    EXPECT_EQ(reopened->search(r)->total, model_matches(left, word).size()) << word;
  }
}

}  // namespace
}  // namespace yelto::state
