// The command surface end to end, as the page's bridge calls it: name look-up, argument reading,
// the body, and the JSON answer.
//
//   folder_infos/F/N   F configured folders, N "mtimes" rows in a real state file spread over them
//                      (paths of 40 to 160 bytes, plus a sibling folder per folder that must not be
//                      counted); the answer is checked once before timing
//   search_200         dispatch + `search` + the JSON answer of a full page of 200 hits (titles, paths,
//                      34-word snippets with marks, mail senders), with an engine double that hands
//                      over a prepared page: the command surface's own cost per search, p50 and p95
//                      per call in the counters. The engine's search time adds to it.
//   search_200_engine  the same over the real application engine, through the program's engine seam
//                      (state_engine_backend): an index of KEL_BENCH_DOCS documents (100,000 by
//                      default; one per paragraph of real text, the indexer's corpus loader:
//                      KEL_CORPUS=<make-corpus folder>, else the Python documentation), built once
//                      in $TMPDIR/kel-bench-commands-<docs>; frequent words, 200 hits by relevance
//                      with snippets; p50 and p95 per call in the counters
//   search_200_unread  search_200_engine's pages with 20,000 of the corpus's files kept in the state
//                      file as indexed by their name alone (a row in "unread" each, one in five
//                      documents, so a page carries notes): p50 and p95 of the whole command, and
//                      p50/p95/max of the engine lock's hold per search (the lock's steps of the
//                      command replayed alone: the snapshot, then the page's notes). The rows are
//                      written at start and removed at the end.
//   page_answer        what the answer of search_200 costs on its way into the page's script, made a
//                      string of the script engine and parsed by JSON.parse in a context of its
//                      own: as the command writes it (UTF-8) and as the bridge hands it over
//                      (page_json_text: ASCII), the two alternating call by call; p50 and p95 of
//                      each in the counters. The copy between the processes is not in it.
//   dispatch/<name>    a command without engine work (reindex, pause_index), to show the frame's
//                      own cost: look-up, argument reading, body, answer
//
// The state file lives in $TMPDIR.
#include <benchmark/benchmark.h>
#include <jsc/jsc.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvane-common/channel.h"
#include "morvane-common/json.h"
#include "yelto-app/src/main/commands/dispatcher.h"
#include "yelto-app/src/main/shell/app_state.h"
#include "yelto-app/src/main/shell/bridge.h"
#include "yelto-app/src/main/shell/startup.h"
#include "yelto-app/src/main/shell/state_engine.h"
#include "yelto-app/src/main/platform/env.h"
#include "morvane/src/indexer/testing/corpus.h"
#include "yelto-state/state.h"

namespace fs = std::filesystem;
namespace json = morvane::common::json;
namespace mc = morvane::common;
using namespace yelto;

namespace {

// The shell's store interface over the real state file.
class RealStore final : public app::StateStoreHandle {
 public:
  explicit RealStore(state::StateStore store) : store_(std::move(store)) {}
  mc::Result<std::vector<std::pair<std::string, std::string>>, state::AppError> all_mtimes() override {
    return store_.all_mtimes();
  }
  mc::Status<state::AppError> remove_mtimes(const std::vector<std::string>& keys) override {
    return store_.remove_mtimes(keys);
  }
  mc::Result<std::optional<state::Config>, state::AppError> load_config() override { return store_.load_config(); }
  mc::Status<state::AppError> save_config(const state::Config& c) override { return store_.save_config(c); }
  void close() override {}

 private:
  state::StateStore store_;
};

class NoIndex final : public app::EmptyDocumentIndex {
 public:
  std::uint64_t num_docs() override { return 0; }
  void close() override {}
};

// Answers every search with the same page, as an index of `total` documents would.
class PageIndex final : public app::EmptyDocumentIndex {
 public:
  explicit PageIndex(app::SearchPage page) : snapshot_(std::make_shared<Snapshot>(std::move(page))) {}
  std::uint64_t num_docs() override { return snapshot_->page.total; }
  mc::Result<app::IndexSnapshotPtr, state::AppError> snapshot() override { return app::IndexSnapshotPtr(snapshot_); }

 private:
  struct Snapshot final : app::IndexSnapshot {
    explicit Snapshot(app::SearchPage p) : page(std::move(p)) {}
    mc::Result<app::SearchPage, state::AppError> search(const app::SearchQuery&) const override { return page; }
    mc::Result<std::optional<app::Preview>, state::AppError> preview(std::string_view, std::string_view) const override {
      return std::optional<app::Preview>();
    }
    mc::Result<app::IndexCounts, state::AppError> index_counts() const override { return app::IndexCounts{}; }
    app::SearchPage page;
  };
  std::shared_ptr<Snapshot> snapshot_;
};

std::vector<std::string> words() {
  std::vector<std::string> out;
  std::ifstream in("/usr/share/dict/american-english");
  for (std::string w; std::getline(in, w);)
    if (!w.empty() && w.find('\'') == std::string::npos && static_cast<unsigned char>(w[0]) < 0x80) out.push_back(w);
  if (out.empty()) out = {"alpha", "beta", "gamma", "delta"};
  return out;
}

app::SearchPage page_of(std::size_t hits, std::uint64_t total) {
  const auto w = words();
  std::mt19937_64 rng(11);
  auto pick = [&] { return w[rng() % w.size()]; };
  app::SearchPage page;
  page.total = total;
  for (std::size_t i = 0; i < hits; ++i) {
    app::SearchHit h;
    const bool mail = i % 4 == 3;
    std::string folder = "/home/someone/Documentos/" + pick() + "/" + pick();
    h.title = pick() + " " + pick() + (mail ? "" : ".pdf");
    h.id = mail ? "pst:/home/someone/correo/archivo.pst#" + std::to_string(2097188 + i) : folder + "/" + h.title;
    h.uri = h.id;
    h.source = mail ? "mail" : "file";
    if (!mail) h.ext = "pdf";
    h.modified_ms = 1700000000000 + static_cast<std::int64_t>(rng() % 100000000000);
    h.size = rng() % 10000000;
    h.snippet = "… ";
    for (int k = 0; k < 34; ++k) h.snippet += (k == 9 ? "<mark>" + pick() + "</mark>" : pick()) + " ";
    h.snippet += "…";
    if (mail) {
      h.from = "Ana Pérez <ana.perez@example.org>";
      h.to = "equipo@example.org; Luis <luis@example.org>";
      h.folder = "Bandeja de entrada";
    } else {
      h.folder = folder;
    }
    page.hits.push_back(std::move(h));
  }
  return page;
}

struct World {
  fs::path dir;
  std::shared_ptr<app::AppState> state;
  app::AppHandle app;
  std::unique_ptr<commands::Dispatcher> dispatcher;
  mc::Receiver<app::Job> job_rx;
  mc::Receiver<app::WatchCommand> watch_rx;
  std::uint64_t expected_total = 0;

  World(int folders, std::size_t rows, std::unique_ptr<app::DocumentIndexHandle> index = nullptr) {
    if (!index) index = std::make_unique<NoIndex>();
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp ? tmp : "/tmp") + "/bench-commands-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    auto store = state::StateStore::open((dir / "state.halv").string());
    if (!store.ok()) throw std::runtime_error(store.error().display());
    state::Config config = state::default_config();
    for (int f = 0; f < folders; ++f) config.indexing.paths.push_back("/home/someone/carpeta" + std::to_string(f));
    (void)store->save_config(config);
    const auto w = words();
    std::mt19937_64 rng(7);
    std::vector<state::MtimeRow> batch;
    for (std::size_t i = 0; i < rows; ++i) {
      const int f = static_cast<int>(rng() % folders);
      // One row in eleven lies in the sibling "carpeta{f}x", which shares the folder's text.
      const bool sibling = rng() % 11 == 0;
      std::string path = config.indexing.paths[f] + (sibling ? "x" : "");
      if (!sibling) ++expected_total;
      const std::size_t len = 40 + rng() % 121;
      while (path.size() < len) path += "/" + w[rng() % w.size()];
      path += "-" + std::to_string(i) + ".pdf";
      batch.emplace_back(path, "1700000000000:" + std::to_string(rng() % 10000000));
      if (batch.size() == 10000) {
        (void)store->put_mtimes(batch);
        batch.clear();
      }
    }
    (void)store->put_mtimes(batch);
    auto [jt, jr] = mc::channel<app::Job>();
    auto [wt, wr] = mc::channel<app::WatchCommand>();
    job_rx = std::move(jr);
    watch_rx = std::move(wr);
    state = std::make_shared<app::AppState>(
        std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
        app::Engine(std::move(index), std::make_unique<RealStore>(std::move(store).value())), std::move(jt),
        std::move(wt));
    app.manage(state);
    dispatcher = std::make_unique<commands::Dispatcher>(commands::CommandServices{});
  }
  ~World() { fs::remove_all(dir); }
};

void BM_folder_infos(benchmark::State& st) {
  World world(static_cast<int>(st.range(0)), static_cast<std::size_t>(st.range(1)));
  const app::CommandInput input{json::Value(json::Object())};
  auto first = world.dispatcher->invoke(world.app, "folder_infos", input);
  auto parsed = json::parse(first->data);
  std::uint64_t total = 0;
  for (const json::Value& v : parsed->as_array()) total += v.as_object().find("count")->as_number().as_u64().value();
  if (total != world.expected_total) st.SkipWithError("wrong counts");
  for (auto _ : st) {
    auto out = world.dispatcher->invoke(world.app, "folder_infos", input);
    benchmark::DoNotOptimize(out);
  }
  st.counters["rows"] = static_cast<double>(st.range(1));
}
BENCHMARK(BM_folder_infos)->Args({20, 200000})->Args({1, 200000})->Unit(benchmark::kMillisecond);

// The arguments of a first-page search for two frequent words, by relevance.
app::CommandInput search_200_input() {
  auto parsed = json::parse(
      R"({"text":"informe anual","types":[],"scope":"all","searchIn":"both",)"
      R"("filters":{"name":"","from":"","to":"","folder":"","ext":"","dateFromMs":0,"sizeMin":0,"sizeMax":0},)"
      R"("sort":{"field":"relevance","dir":"desc"},"offset":0})");
  return app::CommandInput{*parsed};
}

void BM_search_200(benchmark::State& st) {
  World world(1, 0, std::make_unique<PageIndex>(page_of(200, 100000)));
  const app::CommandInput input = search_200_input();
  std::vector<double> us;
  std::size_t bytes = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = world.dispatcher->invoke(world.app, "search", input);
    const auto t1 = std::chrono::steady_clock::now();
    bytes = out->data.size();
    benchmark::DoNotOptimize(out);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  st.counters["p50_us"] = us[us.size() / 2];
  st.counters["p95_us"] = us[std::min(us.size() - 1, us.size() * 95 / 100)];
  st.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_search_200)->Unit(benchmark::kMicrosecond);

void BM_page_answer(benchmark::State& st) {
  World world(1, 0, std::make_unique<PageIndex>(page_of(200, 100000)));
  const std::string answer = world.dispatcher->invoke(world.app, "search", search_200_input())->data;
  JSCContext* context = jsc_context_new();
  // One call: the text (the bridge's form of it when `ascii`) made a script string, then parsed.
  auto cross = [&](bool ascii) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string text = ascii ? app::page_json_text(answer) : answer;
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* string = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    jsc_context_set_value(context, "answer", string);
    g_object_unref(string);
    JSCValue* hits = jsc_context_evaluate(context, "JSON.parse(answer).hits.length", -1);
    const auto t1 = std::chrono::steady_clock::now();
    if (jsc_value_to_int32(hits) != 200) st.SkipWithError("the page did not parse to 200 hits");
    g_object_unref(hits);
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
  };
  std::vector<double> utf8_us, ascii_us;
  for (auto _ : st) {
    utf8_us.push_back(cross(false));
    ascii_us.push_back(cross(true));
  }
  g_object_unref(context);
  for (auto* v : {&utf8_us, &ascii_us}) std::sort(v->begin(), v->end());
  const auto at = [](const std::vector<double>& v, std::size_t pct) { return v[std::min(v.size() - 1, v.size() * pct / 100)]; };
  st.counters["utf8_p50_us"] = at(utf8_us, 50);
  st.counters["utf8_p95_us"] = at(utf8_us, 95);
  st.counters["ascii_p50_us"] = at(ascii_us, 50);
  st.counters["ascii_p95_us"] = at(ascii_us, 95);
  st.counters["utf8_bytes"] = static_cast<double>(answer.size());
  st.counters["ascii_bytes"] = static_cast<double>(app::page_json_text(answer).size());
}
BENCHMARK(BM_page_answer)->Unit(benchmark::kMicrosecond)->Iterations(400);

std::size_t engine_doc_count() {
  const char* n = std::getenv("KEL_BENCH_DOCS");
  return n != nullptr ? std::strtoull(n, nullptr, 10) : 100'000;
}

// AppState over the program's own engine seam and a data folder holding the corpus index.
struct EngineWorld {
  platform::MapEnvironment env;
  std::unique_ptr<app::EngineBackend> backend = app::state_engine_backend();
  std::shared_ptr<app::AppState> state;
  app::AppHandle app;
  std::unique_ptr<commands::Dispatcher> dispatcher;
  std::optional<mc::Receiver<app::Job>> job_rx;
  std::optional<mc::Receiver<app::WatchCommand>> watch_rx;

  // With `unread_rows` rows in "unread", for the files of every (docs / unread_rows)-th document.
  explicit EngineWorld(std::size_t unread_rows = 0) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path root = fs::path(tmp ? tmp : "/tmp") / ("kel-bench-commands-" + std::to_string(engine_doc_count()));
    const fs::path data = root / "Yelto" / "data";
    if (!fs::exists(root / "done")) {
      fs::remove_all(root);
      fs::create_directories(data);
      auto engine = state::Engine::open(data.string());
      if (!engine.ok()) throw std::runtime_error(engine.error().display());
      const auto corpus = morvane::indexer::testing::load_corpus(400ull << 20);
      const auto docs = morvane::indexer::testing::corpus_documents(corpus, engine_doc_count());
      std::vector<state::DocumentFields> fields;
      std::vector<std::string> ids;
      ids.reserve(docs.size());
      std::mt19937_64 rng(7);
      for (std::size_t i = 0; i < docs.size(); ++i) {
        ids.push_back(corpus_id(i));
        state::DocumentFields d;
        d.id = ids.back();
        d.uri = ids.back();
        d.title = std::string_view(ids.back()).substr(ids.back().rfind('/') + 1);
        d.body = docs[i].body;
        d.ext = "txt";
        d.folder = "/home/someone/Documentos/corpus";
        d.modified_ms = 1'600'000'000'000 + static_cast<std::int64_t>(rng() % 100'000'000'000);
        d.size = docs[i].body.size();
        fields.push_back(d);
      }
      auto indexed = engine->index_documents(fields);
      if (!indexed.ok()) throw std::runtime_error(indexed.error().display());
      std::ofstream(root / "done") << "1";
    }
    state_file_ = data / "state.halv";
    for (std::size_t i = 0; i < unread_rows; ++i)
      unread_.push_back(corpus_id(i * std::max<std::size_t>(1, engine_doc_count() / unread_rows)));
    put_unread(true);
    env.set("LOCALAPPDATA", root.string());
    auto engine = app::open_engine(env, *backend);
    if (!engine.ok()) throw std::runtime_error(engine.error().debug());
    auto [jt, jr] = mc::channel<app::Job>();
    auto [wt, wr] = mc::channel<app::WatchCommand>();
    job_rx.emplace(std::move(jr));
    watch_rx.emplace(std::move(wr));
    state = std::make_shared<app::AppState>(std::make_shared<std::atomic<bool>>(false),
                                            std::make_shared<std::atomic<bool>>(false), std::move(engine).value(),
                                            std::move(jt), std::move(wt));
    app.manage(state);
    dispatcher = std::make_unique<commands::Dispatcher>(commands::CommandServices{});
  }
  ~EngineWorld() {
    state->engine.lock()->close();
    put_unread(false);
  }

  static std::string corpus_id(std::size_t i) { return "/home/someone/Documentos/corpus/" + std::to_string(i) + ".txt"; }

 private:
  // Writes (or removes) the rows of unread_ straight into the state file, while no engine has it open.
  void put_unread(bool present) {
    if (unread_.empty()) return;
    auto store = state::StateStore::open(state_file_.string());
    if (!store.ok()) throw std::runtime_error(store.error().display());
    std::vector<state::MtimeRow> rows;
    for (const std::string& key : unread_)
      rows.emplace_back(key, state::unread_file_row_value("1600000000000:100", "no se pudo leer ninguna hoja del libro"));
    auto done = present ? store->put_mtimes(rows) : store->remove_mtimes(unread_);
    if (!done.ok()) throw std::runtime_error(done.error().display());
  }

  fs::path state_file_;
  std::vector<std::string> unread_;
};

// The frequent words the engine benchmarks search for, by relevance.
constexpr const char* kEngineWords[] = {"the", "function", "return", "value", "module", "object", "file", "default"};

app::CommandInput engine_search_input(const char* word) {
  auto parsed = json::parse(std::string(R"({"text":")") + word + R"(","types":[],"scope":"all","searchIn":"both",)"
                            R"("filters":{"name":"","from":"","to":"","folder":"","ext":"","dateFromMs":0,"sizeMin":0,"sizeMax":0},)"
                            R"("sort":{"field":"relevance","dir":"desc"},"offset":0})");
  return app::CommandInput{*parsed};
}

void BM_search_200_engine(benchmark::State& st) {
  EngineWorld world;
  std::vector<app::CommandInput> inputs;
  for (const char* w : kEngineWords) inputs.push_back(engine_search_input(w));
  std::vector<double> us;
  std::size_t bytes = 0, calls = 0, full_pages = 0;
  for (auto _ : st) {
    const app::CommandInput& input = inputs[calls++ % inputs.size()];
    const auto t0 = std::chrono::steady_clock::now();
    auto out = world.dispatcher->invoke(world.app, "search", input);
    const auto t1 = std::chrono::steady_clock::now();
    if (!out || out->kind != app::CommandOutput::Kind::Json) {
      st.SkipWithError("search failed");
      break;
    }
    bytes += out->data.size();
    if (out->data.find("\"id\"") != std::string::npos &&
        json::parse(out->data)->as_object().find("hits")->as_array().size() == 200)
      ++full_pages;
    benchmark::DoNotOptimize(out);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  st.counters["docs"] = static_cast<double>(world.state->engine.lock()->num_docs());
  st.counters["p50_us"] = us[us.size() / 2];
  st.counters["p95_us"] = us[std::min(us.size() - 1, us.size() * 95 / 100)];
  st.counters["answer_bytes"] = static_cast<double>(bytes / calls);
  st.counters["full_pages"] = static_cast<double>(full_pages) / static_cast<double>(calls);
}
BENCHMARK(BM_search_200_engine)->Unit(benchmark::kMillisecond)->Iterations(400);

// The engine lock's hold of one search, its steps under the lock replayed alone (as the search
// command takes them): the snapshot, and once the page is searched without the lock, its notes.
double search_lock_hold_us(app::AppState& state, const app::SearchQuery& query) {
  const auto t0 = std::chrono::steady_clock::now();
  app::IndexSnapshotPtr snapshot;
  {
    auto engine = state.engine.lock();
    snapshot = engine->snapshot().value();
  }
  const auto t1 = std::chrono::steady_clock::now();
  auto page = snapshot->search(query);
  const auto t2 = std::chrono::steady_clock::now();
  {
    auto engine = state.engine.lock();
    if (!engine->note_unread(*page).ok()) throw std::runtime_error("the notes failed");
  }
  const auto t3 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>((t1 - t0) + (t3 - t2)).count();
}

void BM_search_200_unread(benchmark::State& st) {
  constexpr std::size_t kUnreadRows = 20'000;
  EngineWorld world(kUnreadRows);
  std::vector<app::CommandInput> inputs;
  std::vector<app::SearchQuery> queries;
  for (const char* w : kEngineWords) {
    inputs.push_back(engine_search_input(w));
    app::SearchQuery q;
    q.text = w;
    q.scope = "all";
    q.search_in = "both";
    q.sort_field = "relevance";
    q.sort_dir = "desc";
    q.limit = 200;
    queries.push_back(std::move(q));
  }
  std::vector<double> page_us, hold_us;
  std::size_t calls = 0, noted = 0;
  for (auto _ : st) {
    const std::size_t at = calls++ % inputs.size();
    const auto t0 = std::chrono::steady_clock::now();
    auto out = world.dispatcher->invoke(world.app, "search", inputs[at]);
    const auto t1 = std::chrono::steady_clock::now();
    if (!out || out->kind != app::CommandOutput::Kind::Json) {
      st.SkipWithError("search failed");
      break;
    }
    for (std::size_t from = 0; (from = out->data.find("\"unread\"", from)) != std::string::npos; ++from) ++noted;
    benchmark::DoNotOptimize(out);
    page_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    hold_us.push_back(search_lock_hold_us(*world.state, queries[at]));
  }
  if (page_us.empty()) return;
  for (auto* v : {&page_us, &hold_us}) std::sort(v->begin(), v->end());
  const auto at = [](const std::vector<double>& v, std::size_t pct) { return v[std::min(v.size() - 1, v.size() * pct / 100)]; };
  st.counters["unread_rows"] = static_cast<double>(kUnreadRows);
  st.counters["page_p50_us"] = at(page_us, 50);
  st.counters["page_p95_us"] = at(page_us, 95);
  st.counters["hold_p50_us"] = at(hold_us, 50);
  st.counters["hold_p95_us"] = at(hold_us, 95);
  st.counters["hold_max_us"] = hold_us.back();
  st.counters["notes_per_page"] = static_cast<double>(noted) / static_cast<double>(calls);
}
BENCHMARK(BM_search_200_unread)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_dispatch(benchmark::State& st, const char* name, const char* args) {
  World world(1, 0);
  auto parsed = json::parse(args);
  const app::CommandInput input{*parsed};
  std::size_t n = 0;
  for (auto _ : st) {
    auto out = world.dispatcher->invoke(world.app, name, input);
    benchmark::DoNotOptimize(out);
    if (++n % 4096 == 0) {
      while (world.job_rx.try_recv().ok()) {
      }
    }
  }
}
BENCHMARK_CAPTURE(BM_dispatch, reindex, "reindex", "{}");
BENCHMARK_CAPTURE(BM_dispatch, pause_index, "pause_index", R"({"paused":false,"other":[1,2,3]})");
BENCHMARK_CAPTURE(BM_dispatch, set_file_types_rejected, "set_file_types", R"({"types":"pdf"})");

}  // namespace

BENCHMARK_MAIN();
