// The application engine's read side on an index of real text, in two shapes:
//
// Paragraphs: one document per paragraph of Debian's documentation (the indexer's corpus loader:
// KEL_CORPUS=<make-corpus folder>, else the Python documentation), KEL_BENCH_DOCS documents
// (100,000 by default), each also written as a text file "<n>.txt" so that the peer can index the
// same files.
//
//   search_page          the page the program asks for: 200 hits by relevance with their stored
//                        fields and snippets, for each query of a fixed list (words and word pairs
//                        drawn from the documents, frequent and rare); p50/p95/max in ms, on the
//                        calling thread (one core)
//   search_page_sorted   the same ordered by name (a fast-field sort key)
//   preview_60k          the preview of a document of 70,000 characters (60,000 rendered)
//   index_counts         the three counts by source
//   live_file_keys       every live key of a file document ("/" prefix), as the worker's sweep of
//                        what no listed folder holds reads them at every start, beside the rows
//   commit_edit          one saved edit indexed (upsert, commit, reload) on a copy of the index,
//                        40 in a row; p50/p95/max in ms
//   check_reads          the check a search makes of the files it read, alone
//   peer_recollq         (KEL_RECOLL=1 and recollq installed) the same queries through recollq over
//                        the same files, 200 results with abstracts, one process per query
//
// Whole files (only with KEL_CORPUS): every file of the folder extracted as the folder job
// extracts it, one document per file holding its whole text, indexed by one indexing thread and
// again by four, each the folder job's way (batches of 256 files, a commit every 1,024 and at the
// end, the merges waited for):
//
//   whole_page/<threads>         the 200-hit page by relevance for each of 200 queries (words, word
//                                pairs and three-letter beginnings drawn from the texts); p50/p95/
//                                max in ms, the segments of the index
//   whole_page_cold/<threads>    the same with a reload before every query: no store block cached
//   whole_page_again/<threads>   each query's page asked twice in a row, the second one timed: what
//                                the store's block cache saves when a page's hits come back (a
//                                word typed further that keeps the same first hits)
//   whole_page_empty/<threads>   the page of the empty query (the 200 newest files, no snippets)
//   whole_count/<threads>        the queries' totals alone (a page of no hits): the query's own
//                                cost over the segments, without reading any stored document
//   whole_threads                the 200-hit page of each query on the one-thread index, the
//                                four-thread one and a copy of the four-thread one merged into a
//                                single segment, the three in turn and the fastest of three runs
//                                of each query kept, each run after a reload (the machine's other
//                                load falls on all three alike, and no run finds the blocks of the
//                                one before cached): p50/p95 in ms of each, their segments, the median
//                                bytes of the files a page shows (the same query can show other
//                                files on another index: equally ranked hits come in the order
//                                the documents were written)
//   whole_dump/<threads>         (KEL_PAGES_OUT=<file>) every page of the whole-file queries, of
//                                the fixed ones of whole_marks and of the empty one written to
//                                <file>.<threads>, one line a hit with every field: the pages of
//                                two builds compared with diff
//   whole_marks/<threads>        (KEL_MARKS_OUT=<file>) for each whole-file query and a few fixed ones
//                                (accented, capitalised, one letter), the page of its 200 newest matches,
//                                an order no change of ranking moves: each hit's id and snippet, and its
//                                preview's mark count and FNV-1a hash of the HTML, written to
//                                <file>.<threads>: two builds' marks compared with cmp
//   whole_identity/<threads>     every hit of every whole-file query (and of the empty one) against
//                                the hit made from its whole stored document with the snippet as
//                                first written (yelto-state/tests/search_reference.h): queries and
//                                hits compared, hits that differ (any is an error)
//
// The indexes, the files and the whole-file queries live in $TMPDIR/kel-bench-engine-* and are
// built on first use.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/src/indexer/index_writer.h"
#include "morvane/src/indexer/testing/corpus.h"
#include "morvane/src/reader/index_reader.h"
#include "yelto-extract/extract.h"
#include "yelto-state/state.h"
#include "yelto-state/tests/search_reference.h"

namespace fs = std::filesystem;
using namespace yelto::state;

namespace {

std::size_t doc_count() {
  const char* n = std::getenv("KEL_BENCH_DOCS");
  return n != nullptr ? std::strtoull(n, nullptr, 10) : 100'000;
}

fs::path bench_root() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr ? tmp : "/tmp") / ("kel-bench-engine-" + std::to_string(doc_count()));
}

struct Fixture {
  std::unique_ptr<Engine> engine;
  std::vector<std::string> queries;
  std::string long_doc_id;
  fs::path files;
};

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0, start = 0;
  bool in = false;
  while (pos < text.size()) {
    const Utf8Char c = utf8_char_at(text, pos);
    const bool word = c.valid && is_word_char(c.cp) && c.cp < 0x80;
    if (word && !in) start = pos;
    if (!word && in) out.push_back(text.substr(start, pos - start));
    in = word;
    pos += c.len;
  }
  if (in) out.push_back(text.substr(start));
  return out;
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    const fs::path root = bench_root();
    fx->files = root / "files";
    const auto corpus = morvane::indexer::testing::load_corpus(400ull << 20);
    const auto docs = morvane::indexer::testing::corpus_documents(corpus, doc_count());
    const bool fresh = !fs::exists(root / "done");
    if (fresh) {
      fs::remove_all(root);
      fs::create_directories(fx->files);
    }
    auto opened = Engine::open((root / "data").string());
    if (!opened.ok()) {
      std::fprintf(stderr, "engine: %s\n", opened.error().display().c_str());
      std::abort();
    }
    fx->engine = std::make_unique<Engine>(std::move(opened).value());

    // A document of 70,000 characters of real text for the preview.
    std::string long_body;
    for (const auto& d : docs) {
      if (long_body.size() >= 90'000) break;
      long_body += d.body;
      long_body += '\n';
    }
    long_body = std::string(first_chars(long_body, 70'000));
    fx->long_doc_id = (fx->files / "long.txt").string();

    if (fresh) {
      std::vector<DocumentFields> fields;
      std::vector<std::string> ids;
      ids.reserve(docs.size() + 1);
      for (std::size_t i = 0; i < docs.size(); ++i) {
        ids.push_back((fx->files / (std::to_string(i) + ".txt")).string());
        std::ofstream(ids.back()) << docs[i].body;
      }
      ids.push_back(fx->long_doc_id);
      std::ofstream(fx->long_doc_id) << long_body;
      std::mt19937_64 rng(7);
      for (std::size_t i = 0; i < docs.size(); ++i) {
        DocumentFields d;
        d.id = ids[i];
        d.uri = ids[i];
        d.title = std::string_view(ids[i]).substr(ids[i].rfind('/') + 1);
        d.body = docs[i].body;
        d.ext = "txt";
        d.folder = fx->files.native();
        d.modified_ms = 1'600'000'000'000 + static_cast<std::int64_t>(rng() % 100'000'000'000);
        d.size = docs[i].body.size();
        fields.push_back(d);
      }
      DocumentFields l;
      l.id = fx->long_doc_id;
      l.uri = l.id;
      l.title = "long.txt";
      l.body = long_body;
      fields.push_back(l);
      const auto t0 = std::chrono::steady_clock::now();
      auto indexed = fx->engine->index_documents(fields);
      if (!indexed.ok()) {
        std::fprintf(stderr, "indexing: %s\n", indexed.error().display().c_str());
        std::abort();
      }
      std::fprintf(stderr, "indexed %zu documents in %.1f s\n", fields.size(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      std::ofstream(root / "done") << "1";
    }

    // Queries: words of 4 to 12 letters drawn from the documents (frequent ones come up often,
    // rare ones too), alone and in pairs.
    std::mt19937_64 rng(11);
    while (fx->queries.size() < 200) {
      const auto& d = docs[rng() % docs.size()];
      const auto ws = words_of(d.body);
      if (ws.size() < 4) continue;
      const std::size_t at = rng() % (ws.size() - 1);
      if (ws[at].size() < 4 || ws[at].size() > 12) continue;
      std::string q(ws[at]);
      if (fx->queries.size() % 3 == 2 && ws[at + 1].size() >= 3) q += " " + std::string(ws[at + 1]);
      fx->queries.push_back(q);
    }
    return fx;
  }();
  return *f;
}

void report_latencies(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["max_ms"] = ms.back();
}

void search_queries(benchmark::State& state, const std::string& sort) {
  Fixture& f = fixture();
  std::vector<double> ms;
  std::uint64_t hits = 0;
  for (auto _ : state) {
    for (const std::string& q : f.queries) {
      SearchRequest r;
      r.text = q;
      r.sort_field = sort;
      r.sort_dir = "asc";
      const auto t0 = std::chrono::steady_clock::now();
      auto page = f.engine->search(r);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!page.ok()) state.SkipWithError(page.error().display().c_str());
      hits += page->hits.size();
      benchmark::DoNotOptimize(page);
    }
  }
  state.counters["queries"] = static_cast<double>(f.queries.size());
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(ms.size());
  report_latencies(state, ms);
}

void BM_search_page(benchmark::State& state) { search_queries(state, "relevance"); }
void BM_search_page_sorted(benchmark::State& state) { search_queries(state, "name"); }

void BM_preview_60k(benchmark::State& state) {
  Fixture& f = fixture();
  std::uint32_t marks = 0;
  for (auto _ : state) {
    auto preview = f.engine->preview(f.long_doc_id, "the python");
    if (!preview.ok() || !preview->has_value()) state.SkipWithError("no preview");
    marks = (*preview)->match_count;
    benchmark::DoNotOptimize(preview);
  }
  state.counters["marks"] = marks;
}

void BM_index_counts(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.engine->index_counts());
  state.counters["docs"] = static_cast<double>(f.engine->num_docs());
}

void BM_live_file_keys(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t keys = 0;
  for (auto _ : state) {
    auto live = f.engine->index().live_keys_with_prefix("/");
    if (!live.ok()) state.SkipWithError(live.error().display().c_str());
    keys = live->size();
    benchmark::DoNotOptimize(live);
  }
  state.counters["keys"] = static_cast<double>(keys);
}

// One saved edit indexed as the program indexes a changed file, on a copy of the paragraphs' data
// folder: the document upserted through a writer of its own, committed (the delete pass reads the
// key terms of every segment and checks their files) and the reader reloaded. 40 edits of other
// documents in a row; p50/p95/max in ms.
void BM_commit_edit(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path copy = bench_root() / ("edit-" + std::to_string(::getpid()));
  fs::remove_all(copy);
  fs::copy(bench_root() / "data", copy, fs::copy_options::recursive);
  std::vector<double> ms;
  {
    auto opened = Engine::open(copy.string());
    if (!opened.ok()) {
      state.SkipWithError(opened.error().display().c_str());
      return;
    }
    const Engine engine = std::move(opened).value();
    int edit = 0;
    for (auto _ : state) {
      for (int i = 0; i < 40; ++i, ++edit) {
        const std::string id = (f.files / (std::to_string(edit) + ".txt")).string();
        const std::string body = "edited paragraph number " + std::to_string(edit);
        DocumentFields d;
        d.id = id;
        d.uri = id;
        d.title = std::string_view(id).substr(id.rfind('/') + 1);
        d.body = body;
        d.ext = "txt";
        const auto t0 = std::chrono::steady_clock::now();
        auto indexed = engine.index_documents(std::vector<DocumentFields>{d});
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!indexed.ok()) state.SkipWithError(indexed.error().display().c_str());
      }
    }
  }
  fs::remove_all(copy);
  report_latencies(state, ms);
}

// The check a search makes of the files it read (Searcher::check_reads: every file of every
// segment) on the paragraphs' index, alone: its cost per search.
void BM_check_reads(benchmark::State& state) {
  Fixture& f = fixture();
  morvane::reader::IndexReaderBuilder builder(f.engine->index().index());
  builder.reload_mode = morvane::reader::ReloadMode::Manual;
  auto reader = builder.try_into_reader();
  if (!reader.ok()) {
    state.SkipWithError(reader.error().display().c_str());
    return;
  }
  const morvane::core::Searcher searcher = reader->searcher();
  for (auto _ : state) {
    auto checked = searcher.check_reads();
    if (!checked.ok()) state.SkipWithError(checked.error().display().c_str());
  }
  state.counters["segments"] = static_cast<double>(searcher.segment_readers().size());
}

// recollq over the same files: its configuration and index in the benchmark folder, built once.
void BM_peer_recollq(benchmark::State& state) {
  if (std::getenv("KEL_RECOLL") == nullptr || std::system("command -v recollq > /dev/null") != 0) {
    state.SkipWithError("set KEL_RECOLL=1 with recoll installed");
    return;
  }
  Fixture& f = fixture();
  const fs::path conf = bench_root() / "recoll";
  if (!fs::exists(conf / "done")) {
    fs::create_directories(conf);
    std::ofstream(conf / "recoll.conf") << "topdirs = " << f.files.string() << "\nindexstemminglanguages = english\n";
    const auto t0 = std::chrono::steady_clock::now();
    const std::string cmd = "recollindex -c '" + conf.string() + "' > '" + (conf / "index.log").string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("recollindex failed");
      return;
    }
    std::fprintf(stderr, "recollindex: %.1f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::ofstream(conf / "done") << "1";
  }
  std::vector<double> ms;
  for (auto _ : state) {
    for (const std::string& q : f.queries) {
      const std::string cmd = "recollq -c '" + conf.string() + "' -n 200 -A '" + q + "' > /dev/null 2>&1";
      const auto t0 = std::chrono::steady_clock::now();
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("recollq failed");
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  // The cost of a recollq process that answers nothing, for reading the figures above.
  std::vector<double> empty;
  for (int i = 0; i < 20; ++i) {
    const std::string cmd = "recollq -c '" + conf.string() + "' -n 1 'zzzqqqxxxnotaword' > /dev/null 2>&1";
    const auto t0 = std::chrono::steady_clock::now();
    (void)std::system(cmd.c_str());
    empty.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(empty.begin(), empty.end());
  state.counters["empty_query_p50_ms"] = empty[empty.size() / 2];
  report_latencies(state, ms);
}

// ---- Whole files ----

fs::path whole_root() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr ? tmp : "/tmp") / "kel-bench-engine-whole";
}

constexpr std::uint32_t kWholeThreads[] = {1, 4};
// The folder job's batch and commit sizes.
constexpr std::size_t kFolderBatch = 256;
constexpr std::size_t kFolderCommitEvery = 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// One writer with a fixed number of indexing threads, fed the way the folder job feeds its own.
class FolderJobWriter {
 public:
  FolderJobWriter(const Engine& engine, std::uint32_t threads) : fields_(engine.index().fields()) {
    auto w = morvane::indexer::IndexWriter::create_with_num_threads(engine.index().index(), threads,
                                                                   kBulkWriterBudget);
    if (!w.ok()) fail(w.error().display());
    writer_.emplace(std::move(w).value());
  }
  void upsert(const yelto::extract::IndexDocument& doc) {
    writer_->delete_term(key_term(fields_, doc.id));
    if (!writer_->add_document(build_document(DocumentFields::of(doc), fields_)).ok()) fail("add_document failed");
  }
  void commit() {
    auto c = writer_->commit();
    if (!c.ok()) fail(c.error().display());
  }
  void finish() {
    commit();
    writer_->segment_updater().wait_merging_threads();
    writer_.reset();
  }

 private:
  SchemaFields fields_;
  std::optional<morvane::indexer::IndexWriter> writer_;
};

std::unique_ptr<Engine> open_engine(const fs::path& data) {
  auto opened = Engine::open(data.string());
  if (!opened.ok()) fail("engine: " + opened.error().display());
  return std::make_unique<Engine>(std::move(opened).value());
}

struct WholeFixture {
  std::map<std::uint32_t, std::unique_ptr<Engine>> engines;  // by indexing threads
  std::vector<std::string> queries;
};

// Words of 4 to 12 letters drawn from the texts, alone, in pairs and cut to their first three
// letters (a word being typed).
std::vector<std::string> draw_queries(const std::vector<yelto::extract::IndexDocument>& docs) {
  std::vector<std::string> queries;
  std::mt19937_64 rng(13);
  for (int tries = 0; queries.size() < 200 && tries < 1'000'000; ++tries) {
    const auto& d = docs[rng() % docs.size()];
    const auto ws = words_of(d.body);
    if (ws.size() < 4) continue;
    const std::size_t at = rng() % (ws.size() - 1);
    if (ws[at].size() < 4 || ws[at].size() > 12) continue;
    std::string q(ws[at]);
    if (queries.size() % 3 == 1 && ws[at + 1].size() >= 3) q += " " + std::string(ws[at + 1]);
    if (queries.size() % 3 == 2) q.resize(3);
    queries.push_back(q);
  }
  return queries;
}

void build_whole_indexes(const fs::path& corpus, const fs::path& root) {
  fs::remove_all(root);
  fs::create_directories(root);
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<yelto::extract::SourceFile> files = yelto::extract::scan_paths({corpus.string()});
  yelto::extract::ExtractOptions options;
  options.helpers.path = KEL_EXTRACT_HELPER;
  yelto::extract::Extractor extractor(options);
  yelto::extract::ThreadPool pool;
  std::map<std::uint32_t, std::unique_ptr<Engine>> engines;
  std::map<std::uint32_t, std::unique_ptr<FolderJobWriter>> writers;
  for (std::uint32_t t : kWholeThreads) {
    engines[t] = open_engine(root / ("data-" + std::to_string(t)));
    writers[t] = std::make_unique<FolderJobWriter>(*engines[t], t);
  }
  // The documents are kept for drawing the queries afterwards, their bodies cut (the queries only
  // need some words of each).
  std::vector<yelto::extract::IndexDocument> kept;
  std::uint64_t text_bytes = 0;
  std::uint64_t largest = 0;
  for (std::size_t done = 0; done < files.size();) {
    const std::size_t n = std::min(kFolderBatch, files.size() - done);
    const std::vector<yelto::extract::SourceFile> batch(files.begin() + static_cast<std::ptrdiff_t>(done),
                                                        files.begin() + static_cast<std::ptrdiff_t>(done + n));
    for (auto& doc : extractor.extract_files(batch, pool)) {
      for (auto& [t, w] : writers) w->upsert(doc);
      text_bytes += doc.body.size();
      largest = std::max<std::uint64_t>(largest, doc.body.size());
      doc.body.resize(std::min<std::size_t>(doc.body.size(), 4096));
      kept.push_back(std::move(doc));
    }
    done += n;
    if (done % kFolderCommitEvery == 0) {
      for (auto& [t, w] : writers) w->commit();
    }
  }
  for (auto& [t, w] : writers) w->finish();
  std::fprintf(stderr, "whole files: %zu files, %zu documents, %.1f MiB of text (largest %.1f MiB), indexed in %.1f s\n",
               files.size(), kept.size(), text_bytes / 1048576.0, largest / 1048576.0,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  std::ofstream out(root / "queries.txt");
  for (const std::string& q : draw_queries(kept)) out << q << "\n";
  out.close();
  std::ofstream(root / "done") << "1";
}

WholeFixture* whole_fixture() {
  static WholeFixture* f = []() -> WholeFixture* {
    const char* corpus = std::getenv("KEL_CORPUS");
    if (corpus == nullptr) return nullptr;
    const fs::path root = whole_root();
    if (!fs::exists(root / "done")) build_whole_indexes(corpus, root);
    auto* fx = new WholeFixture;
    for (std::uint32_t t : kWholeThreads) fx->engines[t] = open_engine(root / ("data-" + std::to_string(t)));
    std::ifstream in(root / "queries.txt");
    for (std::string line; std::getline(in, line);) fx->queries.push_back(line);
    return fx;
  }();
  return f;
}

std::size_t segment_count(const Engine& engine) {
  auto metas = engine.index().index().load_metas();
  return metas.ok() ? metas->segments.size() : 0;
}

void whole_pages(benchmark::State& state, bool reload_each, bool empty_query, std::size_t limit = kMaxSearchPageSize,
                 bool ask_twice = false) {
  WholeFixture* f = whole_fixture();
  if (f == nullptr) {
    state.SkipWithError("set KEL_CORPUS to a make-corpus folder");
    return;
  }
  const auto threads = static_cast<std::uint32_t>(state.range(0));
  const Engine& engine = *f->engines.at(threads);
  const std::vector<std::string> empty = {""};
  const std::vector<std::string>& queries = empty_query ? empty : f->queries;
  std::vector<double> ms;
  std::uint64_t hits = 0;
  for (auto _ : state) {
    for (const std::string& q : queries) {
      if (reload_each && !engine.reload_reader().ok()) state.SkipWithError("reload failed");
      SearchRequest r;
      r.text = q;
      r.sort_field = "relevance";
      r.limit = limit;
      if (ask_twice && !engine.search(r).ok()) state.SkipWithError("search failed");
      const auto t0 = std::chrono::steady_clock::now();
      auto page = engine.search(r);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!page.ok()) state.SkipWithError(page.error().display().c_str());
      hits += page->hits.size();
      benchmark::DoNotOptimize(page);
    }
  }
  state.counters["queries"] = static_cast<double>(queries.size());
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(ms.size());
  state.counters["segments"] = static_cast<double>(segment_count(engine));
  state.counters["docs"] = static_cast<double>(engine.num_docs());
  report_latencies(state, ms);
}

void BM_whole_page(benchmark::State& state) { whole_pages(state, false, false); }
void BM_whole_page_cold(benchmark::State& state) { whole_pages(state, true, false); }
void BM_whole_page_again(benchmark::State& state) { whole_pages(state, false, false, kMaxSearchPageSize, true); }
void BM_whole_page_empty(benchmark::State& state) { whole_pages(state, false, true); }
void BM_whole_count(benchmark::State& state) { whole_pages(state, false, false, 0); }

// A copy of the four-thread index with all its segments merged into one, made once.
std::unique_ptr<Engine> merged_copy(const fs::path& from, const fs::path& to) {
  if (!fs::exists(to / "merged")) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
    auto engine = open_engine(to);
    auto writer = morvane::indexer::IndexWriter::create_with_num_threads(engine->index().index(), 1, kBulkWriterBudget);
    if (!writer.ok()) fail(writer.error().display());
    auto metas = engine->index().index().load_metas();
    if (!metas.ok()) fail(metas.error().display());
    std::vector<morvane::index::SegmentId> ids;
    for (const auto& segment : metas->segments) ids.push_back(segment.id());
    const auto& updater = writer->segment_updater();
    auto merged = updater.start_merge(updater.merge_operations().create(metas->opstamp, std::move(ids))).wait();
    if (!merged.ok()) fail(merged.error().display());
    updater.wait_merging_threads();
    std::ofstream(to / "merged") << "1";
  }
  return open_engine(to);
}

void BM_whole_threads(benchmark::State& state) {
  WholeFixture* f = whole_fixture();
  if (f == nullptr) {
    state.SkipWithError("set KEL_CORPUS to a make-corpus folder");
    return;
  }
  const std::unique_ptr<Engine> merged = merged_copy(whole_root() / "data-4", whole_root() / "data-4-merged");
  struct Shape {
    const char* name;
    const Engine* engine;
    std::vector<double> ms;
    std::vector<double> page_bytes;
  };
  Shape shapes[] = {{"t1", f->engines.at(1).get(), {}, {}},
                    {"t4", f->engines.at(4).get(), {}, {}},
                    {"t4_merged", merged.get(), {}, {}}};
  for (auto _ : state) {
    for (const std::string& q : f->queries) {
      SearchRequest r;
      r.text = q;
      r.sort_field = "relevance";
      double best[3] = {1e300, 1e300, 1e300};
      for (int run = 0; run < 3; ++run) {
        for (std::size_t i = 0; i < 3; ++i) {
          // A fresh reader: a run must not find the blocks of the run before in its cache.
          if (!shapes[i].engine->reload_reader().ok()) {
            state.SkipWithError("reload failed");
            return;
          }
          const auto t0 = std::chrono::steady_clock::now();
          auto page = shapes[i].engine->search(r);
          best[i] = std::min(best[i], std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
          if (!page.ok()) {
            state.SkipWithError(page.error().display().c_str());
            return;
          }
          if (run == 0) {
            double bytes = 0;
            for (const SearchHit& h : page->hits) bytes += static_cast<double>(h.size.value_or(0));
            shapes[i].page_bytes.push_back(bytes);
          }
        }
      }
      for (std::size_t i = 0; i < 3; ++i) shapes[i].ms.push_back(best[i]);
    }
  }
  for (Shape& s : shapes) {
    std::sort(s.ms.begin(), s.ms.end());
    std::sort(s.page_bytes.begin(), s.page_bytes.end());
    const std::string name = s.name;
    state.counters[name + "_p50_ms"] = s.ms[s.ms.size() / 2];
    state.counters[name + "_p95_ms"] = s.ms[std::min(s.ms.size() - 1, s.ms.size() * 95 / 100)];
    state.counters[name + "_segments"] = static_cast<double>(segment_count(*s.engine));
    state.counters[name + "_page_MB"] = s.page_bytes[s.page_bytes.size() / 2] / 1e6;
  }
}

// A text on one line: backslash, tab and line ends escaped.
void put_field(std::FILE* out, std::string_view text) {
  for (const char c : text) {
    if (c == '\\') std::fputs("\\\\", out);
    else if (c == '\t') std::fputs("\\t", out);
    else if (c == '\n') std::fputs("\\n", out);
    else if (c == '\r') std::fputs("\\r", out);
    else std::fputc(c, out);
  }
  std::fputc('\t', out);
}

void put_optional(std::FILE* out, const std::optional<std::string>& text) {
  put_field(out, text ? "+" + *text : std::string("-"));
}

// One line per query ("query", its text, its total) and then one per hit of its page, as `put_hit`
// writes them, for every whole-file query and `more`, into the file named by `env` with ".<threads>"
// appended.
template <class PutHit>
void dump_pages(benchmark::State& state, const char* env, const std::vector<std::string>& more,
                std::string_view sort_field, PutHit put_hit) {
  WholeFixture* f = whole_fixture();
  const char* path = std::getenv(env);
  if (f == nullptr || path == nullptr) {
    state.SkipWithError((std::string("set KEL_CORPUS to a make-corpus folder and ") + env + " to a file").c_str());
    return;
  }
  const auto threads = static_cast<std::uint32_t>(state.range(0));
  const Engine& engine = *f->engines.at(threads);
  std::vector<std::string> queries = f->queries;
  queries.insert(queries.end(), more.begin(), more.end());
  const std::string file = std::string(path) + "." + std::to_string(threads);
  std::FILE* out = std::fopen(file.c_str(), "w");
  if (out == nullptr) {
    state.SkipWithError(("cannot write " + file).c_str());
    return;
  }
  std::uint64_t hits = 0;
  for (auto _ : state) {
    for (const std::string& q : queries) {
      SearchRequest r;
      r.text = q;
      r.sort_field = std::string(sort_field);
      auto page = engine.search(r);
      if (!page.ok()) {
        state.SkipWithError(page.error().display().c_str());
        break;
      }
      std::fprintf(out, "query\t");
      put_field(out, q);
      std::fprintf(out, "%llu\n", static_cast<unsigned long long>(page->total));
      for (const SearchHit& h : page->hits) {
        if (!put_hit(out, engine, q, h)) {
          state.SkipWithError(("cannot write the hit " + h.id).c_str());
          break;
        }
        ++hits;
      }
    }
  }
  if (std::fclose(out) != 0) state.SkipWithError(("cannot write " + file).c_str());
  state.counters["queries"] = static_cast<double>(queries.size());
  state.counters["hits"] = static_cast<double>(hits);
}

// Queries beside the drawn ones: accents folded or kept, capitals, one letter, a word and its plural.
const std::vector<std::string> kMarkQueries = {"año", "AÑO",    "ano", "informe", "Información", "informes", "São",
                                               "niño", "über", "straße", "e", "l", "x", "kernel driver", "printf"};

void BM_whole_dump(benchmark::State& state) {
  std::vector<std::string> more = kMarkQueries;
  more.push_back("");
  dump_pages(state, "KEL_PAGES_OUT", more, "relevance", [](std::FILE* out, const Engine&, const std::string&, const SearchHit& h) {
    put_field(out, h.id);
    put_field(out, h.title);
    std::fprintf(out, "%.9g\t", static_cast<double>(h.score));
    put_optional(out, h.ext);
    put_field(out, h.source);
    std::fprintf(out, "%s\t", h.modified_ms ? std::to_string(*h.modified_ms).c_str() : "-");
    std::fprintf(out, "%s\t", h.size ? std::to_string(*h.size).c_str() : "-");
    put_field(out, h.uri);
    put_field(out, h.snippet);
    put_optional(out, h.from);
    put_optional(out, h.to);
    put_optional(out, h.folder);
    std::fputc('\n', out);
    return true;
  });
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// By date: the page holds the same documents whatever their scores.
void BM_whole_marks(benchmark::State& state) {
  dump_pages(state, "KEL_MARKS_OUT", kMarkQueries, "date",
             [](std::FILE* out, const Engine& engine, const std::string& q, const SearchHit& h) {
               auto preview = engine.preview(h.id, q);
               if (!preview.ok() || !preview->has_value()) return false;
               put_field(out, h.id);
               put_field(out, h.snippet);
               std::fprintf(out, "%u\t%016llx\n", (*preview)->match_count,
                            static_cast<unsigned long long>(fnv1a((*preview)->html)));
               return true;
             });
}

void BM_whole_identity(benchmark::State& state) {
  WholeFixture* f = whole_fixture();
  if (f == nullptr) {
    state.SkipWithError("set KEL_CORPUS to a make-corpus folder");
    return;
  }
  const Engine& engine = *f->engines.at(static_cast<std::uint32_t>(state.range(0)));
  auto reference = testing::ReferenceHits::open(engine.index());
  if (!reference.ok()) {
    state.SkipWithError(reference.error().display().c_str());
    return;
  }
  std::vector<std::string> queries = f->queries;
  queries.push_back("");
  std::uint64_t hits = 0;
  std::uint64_t differ = 0;
  for (auto _ : state) {
    for (const std::string& q : queries) {
      SearchRequest r;
      r.text = q;
      r.sort_field = "relevance";
      auto page = engine.search(r);
      if (!page.ok()) {
        state.SkipWithError(page.error().display().c_str());
        return;
      }
      for (const SearchHit& h : page->hits) {
        auto expected = reference->hit(h.id, r);
        ++hits;
        if (!expected.ok() || !expected->has_value() || **expected != h) {
          if (++differ <= 5) std::fprintf(stderr, "differs: query \"%s\", hit %s\n", q.c_str(), h.id.c_str());
        }
      }
    }
  }
  state.counters["queries"] = static_cast<double>(queries.size());
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["differ"] = static_cast<double>(differ);
  if (differ != 0) state.SkipWithError("hits differ from the whole documents'");
}

}  // namespace

BENCHMARK(BM_search_page)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_search_page_sorted)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_preview_60k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_index_counts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_live_file_keys)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_commit_edit)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_check_reads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_whole_page)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1)->Arg(4);
BENCHMARK(BM_whole_page_cold)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(1)->Arg(4);
BENCHMARK(BM_whole_page_again)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1)->Arg(4);
BENCHMARK(BM_whole_page_empty)->Unit(benchmark::kMillisecond)->Iterations(20)->Arg(1)->Arg(4);
BENCHMARK(BM_whole_count)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1)->Arg(4);
BENCHMARK(BM_whole_threads)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_whole_dump)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(1)->Arg(4);
BENCHMARK(BM_whole_marks)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(1)->Arg(4);
BENCHMARK(BM_whole_identity)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(1)->Arg(4);
BENCHMARK(BM_peer_recollq)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
