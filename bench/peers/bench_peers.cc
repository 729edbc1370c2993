// The engine beside Xapian and SQLite FTS5 on the same documents, in one run:
//   - indexing: documents/s and MB/s of text, the engine at 1 and 4 threads, each peer with its one
//     writer; peak memory of the indexing (above the corpus held in memory);
//   - index size on disk per MB of text;
//   - warm query latency, p50 and p99, of 1,000 queries of 1 to 3 words drawn from the corpus's
//     vocabulary at several document frequencies, top 20 by score.
// Documents: every text, Markdown and HTML file (tags stripped the same way for all) of a
// make-corpus folder, one document each: a title (the first line) and a body (the whole text), both
// with positions, the body not stored. Each indexing and each query run happens in a child process
// of its own.
//
//   /work/shared/tools/make-corpus build/corpus
//   scripts/build.sh bench && KEL_CORPUS=build/corpus build/bench/bench/peers/bench_peers
//   options: --threads 1,4  --queries 1000 (0: indexing only)  --engines ours,xapian,fts5  --keep DIR
//            --budget BYTES  --repeat N (indexing runs per row, taking turns; medians follow)
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/src/collector/top_docs.h"
#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/indexer/index_writer.h"
#include "morvane/src/indexer/testing/corpus.h"
#include "morvane/src/query/boolean_query/boolean_query.h"
#include "morvane/src/query/term_query.h"
#include "morvane/src/reader/index_reader.h"

namespace fs = std::filesystem;
using namespace morvane;

namespace {

struct Doc {
  std::string title;
  std::string body;
};

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

// Kilobytes of a /proc/self/status line ("VmRSS:", "VmHWM:").
std::uint64_t status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

std::uint64_t folder_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// Runs `work` in a child process; the child sends back the numbers it returns.
std::vector<double> in_child(const std::function<std::vector<double>()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::vector<double> out = work();
    const std::size_t n = out.size();
    (void)!::write(fds[1], &n, sizeof n);
    (void)!::write(fds[1], out.data(), n * sizeof(double));
    ::_exit(0);
  }
  ::close(fds[1]);
  std::size_t n = 0;
  std::vector<double> out;
  if (::read(fds[0], &n, sizeof n) == sizeof n && n < 10'000'000) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n * sizeof(double)) {
      const ssize_t r = ::read(fds[0], reinterpret_cast<char*>(out.data()) + got, n * sizeof(double) - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "a child run failed\n";
    return {};
  }
  return out;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Indexing: returns {seconds, peak kB above the start, CPU seconds of every thread}. The CPU time
// tells how much of the machine a run got when others share it.
std::vector<double> measure_indexing(const std::function<void()>& index_all) {
  const std::uint64_t base = status_kb("VmRSS:");
  const double start = now_seconds();
  const double cpu_start = cpu_seconds();
  index_all();
  const double seconds = now_seconds() - start;
  const double cpu = cpu_seconds() - cpu_start;
  const std::uint64_t peak = status_kb("VmHWM:");
  return {seconds, static_cast<double>(peak > base ? peak - base : 0), cpu};
}

// ---- this engine ----

struct OurSchema {
  schema::Schema schema;
  schema::Field title, body;
};
OurSchema our_schema() {
  OurSchema s;
  schema::SchemaBuilder b;
  schema::TextOptions text;
  text.indexing = schema::TextFieldIndexing{}.set_record_option(schema::IndexRecordOption::WithFreqsAndPositions);
  s.title = b.add_text_field("title", text | schema::STORED_FLAG);
  s.body = b.add_text_field("body", text);
  s.schema = std::move(b).build();
  return s;
}

index::Index our_index(const fs::path& dir) {
  auto d = directory::MmapDirectory::open(dir.string());
  if (!d.ok()) std::abort();
  auto index = index::Index::open_or_create(*d, our_schema().schema);
  if (!index.ok()) {
    std::cerr << index.error().display() << "\n";
    std::abort();
  }
  return std::move(index).value();
}

// Runs in a child process of its own, whose copy of `docs` nobody reads afterwards: the texts are
// moved into the documents, as a program hands over the text it extracted, so that the run is not
// charged for copying the corpus (the peers read it in place). Call own_texts() first, outside the
// measurement.
void index_ours(std::vector<Doc>& docs, const fs::path& dir, std::uint32_t threads, std::uint64_t budget) {
  const OurSchema s = our_schema();
  const index::Index index = our_index(dir);
  auto w = indexer::IndexWriter::create_with_num_threads(index, threads, budget);
  if (!w.ok()) {
    std::cerr << w.error().display() << "\n";
    std::abort();
  }
  for (Doc& d : docs) {
    schema::Document doc;
    doc.add_field_value(s.title, schema::OwnedValue(std::move(d.title)));
    doc.add_field_value(s.body, schema::OwnedValue(std::move(d.body)));
    if (!w->add_document(std::move(doc)).ok()) std::abort();
  }
  if (!w->commit().ok()) std::abort();
  // Merges started by the flushes and the commit are part of the indexing.
  w->segment_updater().wait_merging_threads();
}

// The texts the child process shares with its parent become its own: freeing a shared page (as
// the indexing does with each document it consumed) would first copy it, and that cost belongs
// to the benchmark's fork, not to the engine.
void own_texts(std::vector<Doc>& docs) {
  for (Doc& d : docs) {
    d.title = std::string(d.title);
    d.body = std::string(d.body);
  }
}

std::vector<double> query_ours(const fs::path& dir, const std::vector<std::vector<std::string>>& queries) {
  const OurSchema s = our_schema();
  reader::IndexReaderBuilder b(our_index(dir));
  b.reload_mode = reader::ReloadMode::Manual;
  const reader::IndexReader r = *b.try_into_reader();
  const reader::Searcher searcher = r.searcher();
  std::vector<double> latencies;
  double hits = 0;
  for (int pass = 0; pass < 2; ++pass) {
    latencies.clear();
    for (const auto& q : queries) {
      const double start = now_seconds();
      std::vector<query::BooleanQuery::Clause> clauses;
      for (const std::string& w : q)
        clauses.emplace_back(query::ClauseKind::Should,
                             std::make_unique<query::TermQuery>(schema::Term::from_field_text(s.body, w),
                                                                schema::IndexRecordOption::WithFreqs));
      const query::BooleanQuery bq(std::move(clauses));
      auto top = searcher.search(bq, collector::TopDocs(20));
      latencies.push_back(now_seconds() - start);
      if (pass == 1) hits += static_cast<double>(top->size());
    }
  }
  latencies.push_back(hits);
  return latencies;
}

// ---- Xapian ----

void index_xapian(const std::vector<Doc>& docs, const fs::path& dir) {
  Xapian::WritableDatabase db(dir.string(), Xapian::DB_CREATE_OR_OVERWRITE);
  Xapian::TermGenerator tg;
  for (const Doc& d : docs) {
    Xapian::Document doc;
    tg.set_document(doc);
    tg.index_text(d.title, 1, "S");
    tg.increase_termpos();
    tg.index_text(d.body);
    db.add_document(doc);
  }
  db.commit();
}

std::vector<double> query_xapian(const fs::path& dir, const std::vector<std::vector<std::string>>& queries) {
  Xapian::Database db(dir.string());
  std::vector<double> latencies;
  double hits = 0;
  for (int pass = 0; pass < 2; ++pass) {
    latencies.clear();
    for (const auto& q : queries) {
      const double start = now_seconds();
      Xapian::Enquire enquire(db);
      enquire.set_query(Xapian::Query(Xapian::Query::OP_OR, q.begin(), q.end()));
      Xapian::MSet mset = enquire.get_mset(0, 20);
      latencies.push_back(now_seconds() - start);
      if (pass == 1) hits += mset.size();
    }
  }
  latencies.push_back(hits);
  return latencies;
}

// ---- SQLite FTS5 ----

void sqlite_exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::cerr << "sqlite: " << (error ? error : "?") << " in " << sql << "\n";
    std::abort();
  }
}

void index_fts5(const std::vector<Doc>& docs, const fs::path& dir) {
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "fts.db").c_str(), &db) != SQLITE_OK) std::abort();
  sqlite_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-200000;");
  // Contentless: the index only, no stored text, as the other two keep no body.
  sqlite_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(title, body, content='')");
  sqlite_exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, title, body) VALUES (?1, ?2, ?3)", -1, &insert, nullptr);
  std::int64_t rowid = 1;
  for (const Doc& d : docs) {
    sqlite3_bind_int64(insert, 1, rowid++);
    sqlite3_bind_text(insert, 2, d.title.data(), static_cast<int>(d.title.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, d.body.data(), static_cast<int>(d.body.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite_exec(db, "COMMIT");
  sqlite3_close(db);
}

std::vector<double> query_fts5(const fs::path& dir, const std::vector<std::vector<std::string>>& queries) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir / "fts.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid FROM docs WHERE docs MATCH ?1 ORDER BY rank LIMIT 20", -1, &select, nullptr);
  std::vector<double> latencies;
  double hits = 0;
  for (int pass = 0; pass < 2; ++pass) {
    latencies.clear();
    for (const auto& q : queries) {
      std::string match = "body : (";
      for (std::size_t i = 0; i < q.size(); ++i) match += (i ? " OR " : "") + q[i];
      match += ")";
      const double start = now_seconds();
      sqlite3_bind_text(select, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
      int n = 0;
      while (sqlite3_step(select) == SQLITE_ROW) ++n;
      sqlite3_reset(select);
      latencies.push_back(now_seconds() - start);
      if (pass == 1) hits += n;
    }
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  latencies.push_back(hits);
  return latencies;
}

// ---- queries ----

std::vector<std::vector<std::string>> make_queries(const std::vector<Doc>& docs, std::size_t count) {
  tokenizer::TokenizerManager tokenizers;
  tokenizer::TextAnalyzer analyzer = *tokenizers.get("default");
  std::map<std::string, std::uint32_t> df;
  std::set<std::string> seen;
  for (const Doc& d : docs) {
    seen.clear();
    auto s = analyzer.box_token_stream(d.body);
    while (s->advance()) {
      const std::string& t = s->token().text;
      if (t.size() >= 3 && std::all_of(t.begin(), t.end(), [](char c) { return c >= 'a' && c <= 'z'; })) seen.insert(t);
    }
    for (const std::string& w : seen) ++df[w];
  }
  // Bands of document frequency: common, middling, uncommon, rare.
  const double n = static_cast<double>(docs.size());
  std::vector<std::vector<std::string>> bands(4);
  for (const auto& [w, f] : df) {
    const double share = f / n;
    if (share > 0.5) continue;
    const int band = share >= 0.05 ? 0 : share >= 0.005 ? 1 : share >= 0.0005 ? 2 : 3;
    bands[band].push_back(w);
  }
  std::mt19937_64 rng(20240501);
  std::vector<std::vector<std::string>> queries;
  while (queries.size() < count) {
    std::vector<std::string> q;
    const std::size_t words = 1 + rng() % 3;
    while (q.size() < words) {
      const auto& band = bands[rng() % bands.size()];
      if (!band.empty()) q.push_back(band[rng() % band.size()]);
    }
    queries.push_back(std::move(q));
  }
  std::cout << "query vocabulary by band (>=5%, >=0.5%, >=0.05%, rarer): " << bands[0].size() << " "
            << bands[1].size() << " " << bands[2].size() << " " << bands[3].size() << " words\n";
  return queries;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint32_t> threads = {1, 4};
  std::size_t num_queries = 1000;
  std::set<std::string> engines = {"ours", "xapian", "fts5"};
  std::string keep;
  std::uint64_t budget = 200'000'000;
  int repeat = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--threads") {
      threads.clear();
      std::stringstream ss(v);
      for (std::string t; std::getline(ss, t, ',');) threads.push_back(static_cast<std::uint32_t>(std::stoul(t)));
    } else if (a == "--queries") {
      num_queries = std::stoul(v);
    } else if (a == "--engines") {
      engines.clear();
      std::stringstream ss(v);
      for (std::string t; std::getline(ss, t, ',');) engines.insert(t);
    } else if (a == "--keep") {
      keep = v;
    } else if (a == "--repeat") {
      repeat = std::max(1, std::stoi(v));
    } else if (a == "--budget") {
      budget = std::stoull(v);
    }
  }
  if (std::getenv("KEL_CORPUS") == nullptr) {
    std::cerr << "KEL_CORPUS must name a folder made by make-corpus\n";
    return 2;
  }
  const std::vector<indexer::testing::CorpusFile> files = indexer::testing::load_corpus();
  std::vector<Doc> docs;
  std::uint64_t bytes = 0;
  for (const auto& f : files) {
    std::string_view text = f.text;
    std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) continue;
    std::string_view first = text.substr(start, std::min<std::size_t>(text.find('\n', start) - start, 120));
    docs.push_back(Doc{std::string(first), f.text});
    bytes += first.size() + f.text.size();
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("corpus %s: %zu documents, %.1f MB of text\n", indexer::testing::corpus_source().c_str(), docs.size(), mb);
  const fs::path root = keep.empty() ? fs::temp_directory_path() / ("kel-peers-" + std::to_string(::getpid())) : fs::path(keep);
  fs::remove_all(root);
  fs::create_directories(root);

  struct Row {
    std::string name;
    fs::path dir;
    std::function<std::vector<double>()> index;
    std::function<std::vector<double>(const std::vector<std::vector<std::string>>&)> query;
  };
  std::vector<Row> rows;
  if (engines.contains("ours")) {
    for (std::uint32_t t : threads) {
      const fs::path dir = root / ("ours-" + std::to_string(t));
      rows.push_back({"this engine, " + std::to_string(t) + " thread" + (t > 1 ? "s" : ""), dir,
                      [&docs, dir, t, budget] {
                        own_texts(docs);
                        return measure_indexing([&] { index_ours(docs, dir, t, budget); });
                      },
                      [dir](const auto& q) { return query_ours(dir, q); }});
    }
  }
  if (engines.contains("xapian")) {
    const fs::path dir = root / "xapian";
    rows.push_back({"Xapian", dir, [&docs, dir] { return measure_indexing([&] { index_xapian(docs, dir); }); },
                    [dir](const auto& q) { return query_xapian(dir, q); }});
  }
  if (engines.contains("fts5")) {
    const fs::path dir = root / "fts5";
    rows.push_back({"SQLite FTS5", dir, [&docs, dir] { return measure_indexing([&] { index_fts5(docs, dir); }); },
                    [dir](const auto& q) { return query_fts5(dir, q); }});
  }

  std::printf("\n%-22s %10s %8s %8s %10s %12s %10s %12s %8s\n", "indexing", "docs/s", "MB/s", "cpu s",
              "MB/cpu s", "peak MB", "index MB", "index/text", "load");
  // On a shared machine one run says little: with --repeat the rows take turns, and each row's
  // median of MB per CPU second follows.
  std::vector<std::vector<double>> mb_per_cpu(rows.size());
  for (int round = 0; round < repeat; ++round) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Row& r = rows[i];
      fs::remove_all(r.dir);
      fs::create_directories(r.dir);
      const std::string load = load_average();
      const std::vector<double> out = in_child(r.index);
      if (out.size() != 3) continue;
      const double index_mb = static_cast<double>(folder_bytes(r.dir)) / 1e6;
      std::printf("%-22s %10.0f %8.2f %8.2f %10.2f %12.1f %10.1f %12.3f %4s-%s\n", r.name.c_str(),
                  docs.size() / out[0], mb / out[0], out[2], mb / out[2], out[1] / 1024.0, index_mb, index_mb / mb,
                  load.c_str(), load_average().c_str());
      std::fflush(stdout);
      mb_per_cpu[i].push_back(mb / out[2]);
    }
  }
  if (repeat > 1) {
    std::printf("\n%-22s %14s %s\n", "median of", "MB/cpu s", "(every run)");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (mb_per_cpu[i].empty()) continue;
      std::string all;
      for (double x : mb_per_cpu[i]) all += " " + std::to_string(x).substr(0, 5);
      std::printf("%-22s %14.2f %s\n", rows[i].name.c_str(), percentile(mb_per_cpu[i], 0.5), all.c_str());
    }
  }
  if (num_queries == 0) {
    if (keep.empty()) fs::remove_all(root);
    return 0;
  }

  const std::vector<std::vector<std::string>> queries = make_queries(docs, num_queries);
  std::printf("\n%-22s %10s %10s %10s %12s %8s\n", "queries (warm)", "p50 us", "p99 us", "mean us", "hits/query", "load");
  for (Row& r : rows) {
    const std::string load = load_average();
    std::vector<double> out = in_child([&] { return r.query(queries); });
    if (out.size() != queries.size() + 1) continue;
    const double hits = out.back();
    out.pop_back();
    double sum = 0;
    for (double x : out) sum += x;
    std::printf("%-22s %10.1f %10.1f %10.1f %12.2f %4s-%s\n", r.name.c_str(), percentile(out, 0.5) * 1e6,
                percentile(out, 0.99) * 1e6, sum / out.size() * 1e6, hits / queries.size(), load.c_str(),
                load_average().c_str());
    std::fflush(stdout);
  }
  if (keep.empty()) fs::remove_all(root);
  return 0;
}
