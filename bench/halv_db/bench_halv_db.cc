// The database side by side with LMDB and SQLite (WAL, synchronous FULL), all durable, on rows
// shaped like the "mtimes" table: 100,000 paths of 40 to 160 bytes built from the system word
// list, each mapped to a "1700000000000:12345"-like signature.
//
//   load          100,000 rows in durable transactions of 1,024 rows (file_bytes: the file size)
//   point_reads   1,000 random lookups in one read transaction per iteration
//   full_scan     every row in key order (lengths only)
//   full_copy     every row in key order, copied out as the state store's listing does
//   single_commit one durable transaction of one row
//
// Files live in $TMPDIR. LMDB and SQLite are linked for this benchmark only.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "halv/src/database.h"

namespace fs = std::filesystem;

namespace {

// Changing this also changes the cost of the first call to rows(), which generates until it has
// this many distinct keys.
constexpr size_t kRows = 100'000;
constexpr size_t kBatch = 1'024;
constexpr size_t kReadsPerIteration = 1'000;

struct Row {
  std::string key, value;
};

// Built on first use and then left unchanged, so references and key pointers into it stay valid
// for the whole run. The stores address rows by index into this vector.
const std::vector<Row>& rows() {
  static std::vector<Row> data = [] {
    std::vector<std::string> words;
    std::ifstream in("/usr/share/dict/american-english");
    for (std::string w; std::getline(in, w);)
      if (!w.empty() && w.find('\'') == std::string::npos) words.push_back(w);
    if (words.empty()) words = {"alpha", "beta", "gamma", "delta"};
    std::mt19937_64 rng(42);
    // Keyed by path so that a repeated key replaces its value instead of adding a row; the loop
    // below therefore ends with exactly kRows distinct keys.
    std::map<std::string, std::string> unique;
    while (unique.size() < kRows) {
      std::string k = "C:\\Users\\someone\\";
      // The target length is 40 to 160 bytes, including the 17-byte prefix.
      size_t len = 40 + rng() % 121;
      while (k.size() < len) k += words[rng() % words.size()] + "\\";
      // The last word usually overshoots, so the key is cut to len. Where the cut falls inside a
      // multi-byte character, the next line drops its remaining bytes, so a key can end slightly
      // shorter than len.
      k.resize(len);
      while (!halv::is_utf8(halv::as_bytes(k))) k.pop_back();  // no character cut in half
      // Gives 13 digits, a colon and 1 to 5 digits: values of 15 to 19 bytes.
      unique[k] = std::to_string(1700000000000 + rng() % 100000000000) + ":" + std::to_string(rng() % 100000);
    }
    std::vector<Row> out;
    for (auto& [k, v] : unique) out.push_back({k, v});
    std::shuffle(out.begin(), out.end(), rng);  // load order is random, as files are found
    return out;
  }();
  return data;
}

// The process id in the name keeps concurrent runs apart. The directory is created on the first
// call and removed at the end of main.
fs::path bench_dir() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("halv-db-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Handles both layouts: LMDB's path is a directory, SQLite's a single file. A path that does not
// exist counts as 0, so callers may ask for a side file that an engine does not have.
uint64_t bytes_under(const fs::path& p) {
  uint64_t n = 0;
  if (fs::is_directory(p)) {
    for (auto& e : fs::recursive_directory_iterator(p))
      if (e.is_regular_file()) n += e.file_size();
  } else if (fs::exists(p)) {
    n = fs::file_size(p);
  }
  return n;
}

// A function and not assert(), because the callers put the operation itself in the argument; it
// has to run in builds with NDEBUG too.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark failure: %s\n", what);
    std::abort();
  }
}

// The common face of the three engines. Each write call is one committed transaction, and begin
// and end are a half-open range of indexes into rows(). The read calls return sums of lengths,
// which the benchmarks accumulate so that the work has a used result.
class Store {
 public:
  virtual ~Store() = default;
  virtual void put_batch(size_t begin, size_t end) = 0;
  // Each key must already be stored: the implementations go straight to the value and have no path
  // for an absent row.
  virtual size_t read(const std::vector<const std::string*>& keys) = 0;
  // Every row in key order; with `copy`, each key and value is copied into owned strings.
  virtual size_t scan(bool copy) = 0;
  virtual void commit_one(const std::string& key, const std::string& value) = 0;
  virtual fs::path path() const = 0;
};

class HalvStore final : public Store {
 public:
  explicit HalvStore(fs::path p) : path_(std::move(p)) {
    auto db = halv::Database::create(path_.string());
    check(db.ok(), "halv open");
    db_.emplace(std::move(db).value());
  }
  void put_batch(size_t begin, size_t end) override {
    auto txn = db_->begin_write();
    {
      // The table handle has a block of its own, so it is destroyed before the transaction it came
      // from is committed.
      auto t = txn->open_table("mtimes");
      for (size_t i = begin; i < end; ++i) check(t->insert(rows()[i].key, rows()[i].value).ok(), "halv insert");
    }
    check(txn->commit().ok(), "halv commit");
  }
  size_t read(const std::vector<const std::string*>& keys) override {
    auto txn = db_->begin_read();
    auto t = txn->open_table("mtimes");
    size_t n = 0;
    for (const std::string* k : keys) {
      // Two layers are unwrapped here: the call's result, then the entry, which is there because
      // the keys come from loaded rows.
      auto v = t->get(*k);
      n += (*v)->value().size();
    }
    return n;
  }
  size_t scan(bool copy) override {
    auto txn = db_->begin_read();
    auto t = txn->open_table("mtimes");
    auto range = t->range();
    std::vector<std::pair<std::string, std::string>> out;
    size_t n = 0;
    while (true) {
      auto e = range->next();
      // An empty entry marks the end of the range.
      if (!*e) break;
      n += (*e)->key().size();
      if (copy) out.emplace_back((*e)->key(), (*e)->value());
    }
    // Counting the copied rows makes the copies part of the result: over 100,000 rows the copying
    // scan returns 100,000 more than the plain one.
    return n + out.size();
  }
  void commit_one(const std::string& key, const std::string& value) override {
    auto txn = db_->begin_write();
    {
      auto t = txn->open_table("mtimes");
      check(t->insert(key, value).ok(), "halv insert");
    }
    check(txn->commit().ok(), "halv commit");
  }
  fs::path path() const override { return path_; }

 private:
  fs::path path_;
  std::optional<halv::Database> db_;
};

class LmdbStore final : public Store {
 public:
  explicit LmdbStore(fs::path p) : path_(std::move(p)) {
    // Without the MDB_NOSUBDIR flag LMDB takes the path as a directory, which must exist before
    // mdb_env_open.
    fs::create_directories(path_);
    check(mdb_env_create(&env_) == 0, "lmdb env");
    // The map size is the ceiling for the database, here 4 GiB. The rows alone take about 100,000
    // x 118 bytes, near 12 MB, which is already more than LMDB's default map of 10 MiB.
    mdb_env_set_mapsize(env_, size_t{1} << 32);
    // With flags 0 LMDB syncs at each commit; a flag such as MDB_NOSYNC would end the
    // like-for-like comparison with the other engines.
    check(mdb_env_open(env_, path_.c_str(), 0, 0644) == 0, "lmdb open");
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn) == 0, "lmdb txn");
    // A null name selects the environment's main database. The handle stays usable after this
    // commit, so later transactions reuse dbi_ without opening it again.
    check(mdb_dbi_open(txn, nullptr, 0, &dbi_) == 0, "lmdb dbi");
    check(mdb_txn_commit(txn) == 0, "lmdb commit");
  }
  ~LmdbStore() override { mdb_env_close(env_); }
  void put_batch(size_t begin, size_t end) override {
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn) == 0, "lmdb txn");
    for (size_t i = begin; i < end; ++i) put(txn, rows()[i].key, rows()[i].value);
    check(mdb_txn_commit(txn) == 0, "lmdb commit");
  }
  size_t read(const std::vector<const std::string*>& keys) override {
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn) == 0, "lmdb txn");
    size_t n = 0;
    for (const std::string* k : keys) {
      // MDB_val has a non-const pointer, hence the cast; the lookup does not write through the
      // key. The value comes back as a pointer into the map, so reading its size copies nothing.
      MDB_val key{k->size(), const_cast<char*>(k->data())}, value;
      check(mdb_get(txn, dbi_, &key, &value) == 0, "lmdb get");
      n += value.mv_size;
    }
    // Aborting is the ordinary way to end a read-only transaction, as there is nothing to commit.
    mdb_txn_abort(txn);
    return n;
  }
  size_t scan(bool copy) override {
    MDB_txn* txn;
    MDB_cursor* cursor;
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn) == 0, "lmdb txn");
    check(mdb_cursor_open(txn, dbi_, &cursor) == 0, "lmdb cursor");
    MDB_val key, value;
    std::vector<std::pair<std::string, std::string>> out;
    size_t n = 0;
    // MDB_FIRST positions the cursor and MDB_NEXT advances it in key order; after the last row the
    // call returns MDB_NOTFOUND, which is nonzero and ends the loop.
    for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
      n += key.mv_size;
      // The pointers lead into the map and hold only while the transaction is open, so the strings
      // are built here.
      if (copy)
        out.emplace_back(std::string(static_cast<char*>(key.mv_data), key.mv_size),
                         std::string(static_cast<char*>(value.mv_data), value.mv_size));
    }
    n += out.size();
    // Ending a read-only transaction does not free its cursors, so this one is closed explicitly.
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    return n;
  }
  void commit_one(const std::string& k, const std::string& v) override {
    MDB_txn* txn;
    check(mdb_txn_begin(env_, nullptr, 0, &txn) == 0, "lmdb txn");
    put(txn, k, v);
    check(mdb_txn_commit(txn) == 0, "lmdb commit");
  }
  fs::path path() const override { return path_; }

 private:
  // Flags 0 let a put replace the value of an existing key, which commit_one relies on when it
  // runs over loaded rows.
  void put(MDB_txn* txn, const std::string& k, const std::string& v) {
    MDB_val key{k.size(), const_cast<char*>(k.data())}, value{v.size(), const_cast<char*>(v.data())};
    check(mdb_put(txn, dbi_, &key, &value, 0) == 0, "lmdb put");
  }
  fs::path path_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// Prepares its three statements once and reuses them, so SQL parsing stays out of the measured
// work. The rule in return is that each use ends with sqlite3_reset.
class SqliteStore final : public Store {
 public:
  explicit SqliteStore(fs::path p) : path_(std::move(p)) {
    check(sqlite3_open(path_.c_str(), &db_) == SQLITE_OK, "sqlite open");
    exec("PRAGMA journal_mode=WAL");
    // In WAL mode FULL syncs the log at each commit, whereas NORMAL would not; this is what makes
    // the commits durable like those of the other stores.
    exec("PRAGMA synchronous=FULL");
    // WITHOUT ROWID stores the rows in the primary-key tree itself, so a lookup by k needs no
    // second search and a scan by k needs no sort.
    exec("CREATE TABLE IF NOT EXISTS mtimes(k TEXT PRIMARY KEY, v TEXT NOT NULL) WITHOUT ROWID");
    // OR REPLACE is needed because commit_one writes keys that are already loaded; a plain INSERT
    // would fail on the primary key.
    check(sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO mtimes(k, v) VALUES(?, ?)", -1, &insert_, nullptr) ==
              SQLITE_OK, "sqlite prepare");
    check(sqlite3_prepare_v2(db_, "SELECT v FROM mtimes WHERE k = ?", -1, &select_, nullptr) == SQLITE_OK,
          "sqlite prepare");
    check(sqlite3_prepare_v2(db_, "SELECT k, v FROM mtimes ORDER BY k", -1, &scan_, nullptr) == SQLITE_OK,
          "sqlite prepare");
  }
  ~SqliteStore() override {
    // Statements are finalized first, since sqlite3_close refuses to close a connection that still
    // has any.
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_finalize(scan_);
    sqlite3_close(db_);
  }
  void put_batch(size_t begin, size_t end) override {
    exec("BEGIN");
    for (size_t i = begin; i < end; ++i) put(rows()[i].key, rows()[i].value);
    exec("COMMIT");
  }
  size_t read(const std::vector<const std::string*>& keys) override {
    // Holds the lookups in one read transaction; otherwise each SELECT would open and end its own.
    exec("BEGIN");
    size_t n = 0;
    for (const std::string* k : keys) {
      // SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so the key must stay alive
      // until the step is done. Parameters count from 1, result columns from 0.
      sqlite3_bind_text(select_, 1, k->data(), static_cast<int>(k->size()), SQLITE_STATIC);
      check(sqlite3_step(select_) == SQLITE_ROW, "sqlite select");
      n += static_cast<size_t>(sqlite3_column_bytes(select_, 0));
      // A stepped statement must be reset before the next key can be bound to it.
      sqlite3_reset(select_);
    }
    exec("COMMIT");
    return n;
  }
  size_t scan(bool copy) override {
    std::vector<std::pair<std::string, std::string>> out;
    size_t n = 0;
    // No BEGIN is needed here: a single SELECT is a read transaction of its own.
    while (sqlite3_step(scan_) == SQLITE_ROW) {
      n += static_cast<size_t>(sqlite3_column_bytes(scan_, 0));
      // Column pointers last only until the next step, so the text is copied before moving on.
      if (copy)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(scan_, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(scan_, 1)));
    }
    sqlite3_reset(scan_);
    return n + out.size();
  }
  void commit_one(const std::string& k, const std::string& v) override {
    exec("BEGIN");
    put(k, v);
    exec("COMMIT");
  }
  fs::path path() const override { return path_; }

 private:
  // The SQL text doubles as the failure message.
  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
  // Expects the caller to have opened a transaction, or each insert would commit by itself. The
  // bindings survive the reset and still point at the caller's strings, but both are bound anew
  // before the next step.
  void put(const std::string& k, const std::string& v) {
    sqlite3_bind_text(insert_, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    check(sqlite3_step(insert_) == SQLITE_DONE, "sqlite insert");
    sqlite3_reset(insert_);
  }
  fs::path path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
};

// The values serve as benchmark arguments and as indexes into kNames and the stores array in
// loaded(), so a new engine has to be added in all of these and in make_store.
enum Kind { kHalv = 0, kLmdb = 1, kSqlite = 2 };
const char* const kNames[] = {"halv", "lmdb", "sqlite"};

std::unique_ptr<Store> make_store(int kind, const std::string& tag) {
  fs::path p = bench_dir() / (std::string(kNames[kind]) + "-" + tag);
  fs::remove_all(p);
  // SQLite keeps its log and shared-memory files beside the database, for example sqlite-load-wal,
  // so removing the main path alone would leave them behind. Removing an absent file is no error.
  fs::remove(p.string() + "-wal");
  fs::remove(p.string() + "-shm");
  switch (kind) {
    case kHalv: return std::make_unique<HalvStore>(p);
    case kLmdb: return std::make_unique<LmdbStore>(p);
    default: return std::make_unique<SqliteStore>(p);
  }
}

void load_all(Store& s) {
  // The last batch is clipped: after 97 full batches i is 99,328, and min() ends the range at
  // 100,000, leaving 672 rows.
  for (size_t i = 0; i < kRows; i += kBatch) s.put_batch(i, std::min(kRows, i + kBatch));
}

// One loaded store per engine, shared by the read benchmarks.
Store& loaded(int kind) {
  static std::unique_ptr<Store> stores[3];
  if (!stores[kind]) {
    // Loading happens on the first request for an engine, so callers fetch the store before their
    // timed loop.
    stores[kind] = make_store(kind, "loaded");
    load_all(*stores[kind]);
  }
  return *stores[kind];
}

void BM_Load(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0));
  // Builds the rows now, so that generating them does not fall into the timed load.
  rows();
  uint64_t file_bytes = 0;
  for (auto _ : state) {
    // Deleting old files and opening the store are kept out of the load time.
    state.PauseTiming();
    auto s = make_store(kind, "load");
    state.ResumeTiming();
    load_all(*s);
    state.PauseTiming();
    // The path is copied because the store is gone after the reset.
    fs::path p = s->path();
    s.reset();  // closed: the size after a clean close
    file_bytes = bytes_under(p) + bytes_under(p.string() + "-wal");
    state.ResumeTiming();
  }
  state.SetLabel(kNames[kind]);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  state.counters["file_bytes"] = static_cast<double>(file_bytes);
}
// A single iteration, since each one loads the full table into a fresh store.
BENCHMARK(BM_Load)->Arg(kHalv)->Arg(kLmdb)->Arg(kSqlite)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PointReads(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0));
  Store& s = loaded(kind);
  // The same seed for each engine, so they are asked for the same sequence of keys.
  std::mt19937_64 rng(7);
  std::vector<const std::string*> keys(kReadsPerIteration);
  size_t sink = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Points into rows() instead of copying, and runs while the clock is paused, so choosing keys
    // costs the engines nothing. A key may come up twice in one set.
    for (auto& k : keys) k = &rows()[rng() % kRows].key;
    state.ResumeTiming();
    sink += s.read(keys);
  }
  benchmark::DoNotOptimize(sink);
  state.SetLabel(kNames[kind]);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kReadsPerIteration));
}
BENCHMARK(BM_PointReads)->Arg(kHalv)->Arg(kLmdb)->Arg(kSqlite)->Unit(benchmark::kMicrosecond);

void BM_FullScan(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0));
  Store& s = loaded(kind);
  size_t sink = 0;
  // Lengths only; comparing this with BM_FullCopy shows what owned strings add.
  for (auto _ : state) sink += s.scan(false);
  benchmark::DoNotOptimize(sink);
  state.SetLabel(kNames[kind]);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_FullScan)->Arg(kHalv)->Arg(kLmdb)->Arg(kSqlite)->Unit(benchmark::kMillisecond);

void BM_FullCopy(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0));
  Store& s = loaded(kind);
  size_t sink = 0;
  for (auto _ : state) sink += s.scan(true);
  benchmark::DoNotOptimize(sink);
  state.SetLabel(kNames[kind]);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_FullCopy)->Arg(kHalv)->Arg(kLmdb)->Arg(kSqlite)->Unit(benchmark::kMillisecond);

// Overwrites values in the shared loaded store, so it is registered after the read benchmarks,
// which then see the rows as loaded.
void BM_SingleRowCommit(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0));
  Store& s = loaded(kind);
  uint64_t i = 0;
  for (auto _ : state) {
    // i is already incremented when the value is built: the first commit writes "1:1" to row 0,
    // the second "2:1" to row 1. After kRows commits it starts over with new values, so the row
    // count stays the same.
    const Row& r = rows()[i++ % kRows];
    s.commit_one(r.key, std::to_string(i) + ":1");
  }
  state.SetLabel(kNames[kind]);
}
BENCHMARK(BM_SingleRowCommit)->Arg(kHalv)->Arg(kLmdb)->Arg(kSqlite)->Unit(benchmark::kMicrosecond);

}  // namespace

// Written out instead of BENCHMARK_MAIN() so that the work directory can be removed after the last
// benchmark; the stores shared through loaded() live in it until then.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(bench_dir());
  return 0;
}
