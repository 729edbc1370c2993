// The program's engine seam over the real application engine: the commands answered over a real
// index and state store in a temporary data folder, the background folder job working on the same
// engine, start-up's signature reset, and the clean close at quit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morvane-common/channel.h"
#include "morvane-common/json.h"
#include "yelto-app/src/main/commands/dispatcher.h"
#include "yelto-app/src/main/jobs/folder_job.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/src/main/platform/env.h"
#include "yelto-app/src/main/shell/startup.h"
#include "yelto-app/src/main/shell/state_engine.h"
#include "yelto-app/tests/test_support.h"

namespace yelto::app {
inline void PrintTo(const CommandOutput& o, std::ostream* os) {
  *os << (o.kind == CommandOutput::Kind::Error ? "error(" : "json(") << o.data << ")";
}
}  // namespace yelto::app

namespace yelto::app {
namespace {

namespace mc = morvane::common;
namespace json = morvane::common::json;

extract::ExtractOptions test_extraction() {
  extract::ExtractOptions o;
  o.helpers.path = KEL_EXTRACT_HELPER;
  return o;
}

// The database file's header byte 9, bit 1: set while the file is open, cleared by a clean close
// (an open that finds it set repairs the file first).
bool database_marked_open(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[10] = {};
  in.read(header, sizeof header);
  EXPECT_EQ(in.gcount(), 10) << path;
  return (static_cast<unsigned char>(header[9]) & 0x2) != 0;
}

// A small folder of real files: two mention "zarigüeya", one does not, one is a PDF that is not
// one (a folder pass finds it by its name alone, index_paths skips it); a sibling folder whose name
// begins with the first one's.
struct Corpus {
  yelto::testing::TempDir dir;
  std::string docs, docs2, alpha, beta, gamma, delta;
  Corpus() {
    alpha = dir.write("docs/alpha.txt", "El informe trimestral describe la zarigüeya azul del bosque.");
    beta = dir.write("docs/beta.md", "# Notas\n\nLa zarigüeya come fruta madura.\n");
    gamma = dir.write("docs/sub/gamma.txt", "Nada que ver con animales.");
    dir.write("docs/broken.pdf", "esto no es un PDF");
    delta = dir.write("docs2/delta.txt", "Otra zarigüeya vive en la carpeta hermana.");
    docs = dir / "docs";
    docs2 = dir / "docs2";
  }
};

std::string jstr(const std::string& s) {
  std::string out;
  json::Writer(out).string(s);
  return out;
}

std::string search_args(const std::string& text) {
  return R"({"text":)" + jstr(text) +
         R"(,"types":[],"scope":"","searchIn":"","filters":["","","","","",0,0,0,false],"sort":["",""],"offset":0})";
}

// AppState over the real backend in a data folder of its own (LOCALAPPDATA), and the command
// surface over it.
struct RealRig {
  yelto::testing::TempDir data;
  platform::MapEnvironment env;
  std::unique_ptr<EngineBackend> backend;
  std::optional<mc::Receiver<Job>> job_rx;
  std::optional<mc::Receiver<WatchCommand>> watch_rx;
  std::shared_ptr<AppState> state;
  AppHandlePtr app = std::make_shared<AppHandle>();
  std::unique_ptr<commands::Dispatcher> dispatcher;

  RealRig() : RealRig(state_engine_backend(test_extraction())) {}
  // Over the data folder `data_folder` when one is given (the program started again over what an
  // earlier run left), over a new one of its own otherwise.
  explicit RealRig(std::unique_ptr<EngineBackend> backend_, const std::string& data_folder = "")
      : backend(std::move(backend_)) {
    env.set("LOCALAPPDATA", data_folder.empty() ? data.path() : data_folder);
    auto engine = open_engine(env, *backend);
    if (!engine.ok()) throw std::runtime_error(engine.error().debug());
    auto [jt, jr] = mc::channel<Job>();
    auto [wt, wr] = mc::channel<WatchCommand>();
    job_rx.emplace(std::move(jr));
    watch_rx.emplace(std::move(wr));
    state = std::make_shared<AppState>(std::make_shared<std::atomic<bool>>(false),
                                       std::make_shared<std::atomic<bool>>(false), std::move(engine).value(),
                                       std::move(jt), std::move(wt));
    app->manage(state);
    commands::CommandServices services;
    services.env = &env;
    services.temp_dir = data.path();
    services.admitted = [this](const std::string& path) {
      if (on_admitted) on_admitted(path);
    };
    dispatcher = std::make_unique<commands::Dispatcher>(std::move(services));
  }
  ~RealRig() { close(); }

  void close() {
    if (!state) return;
    auto g = state->engine.lock();
    g->close();
  }

  std::string state_file() const { return data.path() + "/Yelto/data/state.halv"; }

  // Runs with each path a command's admission check let through, before the command uses it.
  std::function<void(const std::string&)> on_admitted;

  // Lists `folder` in the settings, as adding it does.
  void list(const std::string& folder) {
    auto engine = state->engine.lock();
    auto config = engine->load_config();
    ASSERT_TRUE(config.ok());
    config->indexing.paths.push_back(folder);
    ASSERT_TRUE(engine->save_config(*config).ok());
  }

  CommandOutput call(std::string_view name, const std::string& args = "{}") {
    auto parsed = json::parse(args);
    if (!parsed.ok()) throw std::runtime_error("bad test JSON: " + args);
    auto out = dispatcher->invoke(*app, name, CommandInput(std::move(parsed).value()));
    if (!out) throw std::runtime_error("not handled: " + std::string(name));
    return *out;
  }

  // Runs every queued job to its end on this thread, as the worker would.
  void run_queued_jobs() {
    jobs::JobContext ctx(app, state->paused, state->cancel, {}, test_extraction());
    for (;;) {
      auto job = job_rx->try_recv();
      if (!job.ok()) break;
      jobs::run_job(ctx, jobs::JobBodies{}, *job);
    }
  }

  // The ids of a search's hits (sorted) and its total.
  std::pair<std::uint64_t, std::set<std::string>> search(const std::string& text) {
    CommandOutput out = call("search", search_args(text));
    EXPECT_EQ(out.kind, CommandOutput::Kind::Json) << out.data;
    auto v = json::parse(out.data);
    EXPECT_TRUE(v.ok()) << out.data;
    std::set<std::string> ids;
    for (const json::Value& hit : v->as_object().find("hits")->as_array()) {
      ids.insert(hit.as_object().find("id")->as_string());
      EXPECT_NE(hit.as_object().find("snippet")->as_string().find("<mark>"), std::string::npos) << out.data;
    }
    const json::Number& total = v->as_object().find("total")->as_number();
    return {static_cast<std::uint64_t>(total.as_f64()), ids};
  }
};

CommandOutput ok_json(std::string text) { return CommandOutput::json(std::move(text)); }

TEST(StateEngine, CommandsAnswerOverTheRealIndex) {
  Corpus c;
  RealRig rig;
  rig.list(c.docs);
  EXPECT_EQ(rig.call("num_docs"), ok_json("0"));
  EXPECT_EQ(rig.call("index_paths", R"({"paths":[)" + jstr(c.docs) + "]}"),
            ok_json(R"({"indexed":3,"skipped":1,"total":3})"));
  EXPECT_EQ(rig.call("index_counts"), ok_json(R"({"files":3,"mail":0,"attachments":0})"));

  auto [total, ids] = rig.search("zarigüeya");
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(ids, (std::set<std::string>{c.alpha, c.beta}));
  // Words match as the beginning of a word, folded: "ZARIG" finds the same two.
  EXPECT_EQ(rig.search("ZARIG").second, (std::set<std::string>{c.alpha, c.beta}));
  EXPECT_EQ(rig.search("animales").second, (std::set<std::string>{c.gamma}));
  EXPECT_EQ(rig.search("ornitorrinco").first, 0u);

  CommandOutput preview = rig.call("get_preview", R"({"id":)" + jstr(c.alpha) + R"(,"query":"zarigüeya"})");
  ASSERT_EQ(preview.kind, CommandOutput::Kind::Json) << preview.data;
  auto p = json::parse(preview.data);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->as_object().find("title")->as_string(), "alpha.txt");
  EXPECT_EQ(p->as_object().find("matchCount")->as_number().as_f64(), 1.0);
  EXPECT_NE(p->as_object().find("html")->as_string().find("<mark>zarigüeya</mark>"), std::string::npos)
      << preview.data;
  EXPECT_EQ(p->as_object().find("cutAt"), nullptr) << preview.data;
  EXPECT_EQ(rig.call("get_preview", R"({"id":"/no/such/file.txt","query":"x"})"), ok_json("null"));

  // Indexing the same folder again replaces each document (one per key).
  EXPECT_EQ(rig.call("index_paths", R"({"paths":[)" + jstr(c.docs) + "]}"),
            ok_json(R"({"indexed":3,"skipped":1,"total":3})"));
}

// A text longer than the preview shows is cut, and its preview says where; the head's count is of
// the matches shown.
TEST(StateEngine, APreviewOfALongTextSaysWhereItWasCut) {
  yelto::testing::TempDir t;
  std::string body = "zarigüeya ";
  while (body.size() < 70'000) body += "texto corriente ";
  body += "zarigüeya al final";
  const std::string file = t.write("largo/largo.txt", body);
  RealRig rig;
  rig.list(t / "largo");
  ASSERT_EQ(rig.call("index_paths", R"({"paths":[)" + jstr(t / "largo") + "]}"),
            ok_json(R"({"indexed":1,"skipped":0,"total":1})"));
  CommandOutput preview = rig.call("get_preview", R"({"id":)" + jstr(file) + R"(,"query":"zarigüeya"})");
  ASSERT_EQ(preview.kind, CommandOutput::Kind::Json) << preview.data.substr(0, 200);
  auto p = json::parse(preview.data);
  ASSERT_TRUE(p.ok());
  ASSERT_NE(p->as_object().find("cutAt"), nullptr);
  EXPECT_EQ(p->as_object().find("cutAt")->as_number().as_f64(), 60'000.0);
  EXPECT_EQ(p->as_object().find("matchCount")->as_number().as_f64(), 1.0);
}

// The page asks to index a folder below a listed shared folder; whoever writes there swaps it for a
// link to a folder of the user's that no listed place holds right after the check: nothing of the
// link's target is indexed, whatever name the page gave.
TEST(StateEngine, IndexPathsOfAFolderSwappedForALinkAfterTheCheckIndexNothingOfItsTarget) {
  yelto::testing::TempDir t, mine;
  const std::string shared = t / "compartida", team = t / "compartida/equipo";
  t.write("compartida/equipo/acta.txt", "acta del equipo");
  mine.write("privado/secreto.txt", "clave privada ornitorrinco");
  RealRig rig;
  rig.list(shared);
  rig.on_admitted = [&](const std::string&) {
    std::filesystem::rename(team, t / "apartada");
    std::filesystem::create_directory_symlink(mine / "privado", team);
    rig.on_admitted = nullptr;
  };
  rig.call("index_paths", R"({"paths":[)" + jstr(team) + "]}");
  EXPECT_EQ(rig.search("ornitorrinco").first, 0u);
  // A file below the listed folder, and its folder, are still indexed (one document, one key).
  const std::string note = t.write("compartida/notas/nota.txt", "nota del grupo");
  for (const std::string& path : {note, t / "compartida/notas"}) {
    EXPECT_EQ(rig.call("index_paths", R"({"paths":[)" + jstr(path) + "]}"),
              ok_json(R"({"indexed":1,"skipped":0,"total":1})"))
        << path;
  }
  EXPECT_EQ(rig.search("nota").second, (std::set<std::string>{note}));
}

// index_paths reads its paths with the engine lock let go. A folder removed meanwhile, its
// documents taken out by the worker before the read ends, stays removed: what was read below it is
// not written back to be found again, and the command says the path is no longer one it may read.
TEST(StateEngine, IndexPathsWritesNothingBelowAFolderRemovedWhileItRead) {
  Corpus c;
  RealRig rig;
  rig.list(c.docs);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  rig.on_admitted = [&](const std::string&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  std::optional<CommandOutput> indexed;
  std::thread indexing([&] { indexed = rig.call("index_paths", R"({"paths":[)" + jstr(c.docs) + "]}"); });
  bool reading = false;
  {
    std::unique_lock lock(mu);
    reading = cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; });
  }
  if (reading) {
    rig.on_admitted = nullptr;
    EXPECT_EQ(rig.call("remove_folder", R"({"path":)" + jstr(c.docs) + "}"), ok_json("null"));
    rig.run_queued_jobs();
  }
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  indexing.join();
  ASSERT_TRUE(reading);
  EXPECT_EQ(indexed, CommandOutput::error("ruta no permitida: " + c.docs));
  EXPECT_EQ(rig.search("zarigüeya").first, 0u) << "the removed folder's documents are found again";
  EXPECT_EQ(rig.call("num_docs"), ok_json("0"));
}

// A search runs on the view it took under the engine lock: a rebuild emptying the index and the
// quit closing the engine while it runs change nothing it answers, and searches asked afterwards
// see the empty index, or answer that the index is closed.
TEST(StateEngine, ASnapshotAnswersWhatItSawAfterTheIndexIsEmptiedOrClosed) {
  Corpus c;
  RealRig rig;
  rig.list(c.docs);
  ASSERT_EQ(rig.call("index_paths", R"({"paths":[)" + jstr(c.docs) + "]}").kind, CommandOutput::Kind::Json);
  IndexSnapshotPtr seen = rig.state->engine.lock()->snapshot().value();
  SearchQuery q;
  q.text = "zarigüeya";
  q.limit = 200;
  const auto ids = [](const SearchPage& page) {
    std::set<std::string> out;
    for (const SearchHit& h : page.hits) out.insert(h.id);
    return out;
  };
  // Searches keep running on the view while the index is emptied and closed under them.
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0}, wrong{0};
  std::thread searching([&] {
    while (!stop.load()) {
      auto page = seen->search(q);
      if (!page.ok() || page->total != 2 || ids(*page) != std::set<std::string>{c.alpha, c.beta}) ++wrong;
      ++runs;
    }
  });
  while (runs.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    auto engine = rig.state->engine.lock();
    ASSERT_TRUE(engine->jobs_engine()->clear().ok());
  }
  EXPECT_EQ(rig.search("zarigüeya").first, 0u);
  const int before_close = runs.load();
  rig.close();
  while (runs.load() < before_close + 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  searching.join();
  EXPECT_EQ(wrong.load(), 0);

  auto preview = seen->preview(c.alpha, "zarigüeya");
  ASSERT_TRUE(preview.ok() && preview->has_value());
  EXPECT_EQ((*preview)->match_count, 1u);
  const auto counts = seen->index_counts();
  ASSERT_TRUE(counts.ok()) << counts.error().display();
  EXPECT_EQ(counts->files, 3u);
  EXPECT_EQ(rig.call("search", search_args("zarigüeya")), CommandOutput::error("the index is closed"));
  EXPECT_EQ(rig.call("index_counts"), CommandOutput::error("the index is closed"));
}

TEST(StateEngine, FolderCommandsWorkOnTheEngineTheJobsFill) {
  Corpus c;
  RealRig rig;
  ASSERT_EQ(rig.call("start_index", R"({"path":)" + jstr(c.docs) + "}"), ok_json("null"));
  ASSERT_EQ(rig.call("start_index", R"({"path":)" + jstr(c.docs2) + "}"), ok_json("null"));
  rig.run_queued_jobs();

  EXPECT_EQ(rig.search("zarigüeya").second, (std::set<std::string>{c.alpha, c.beta, c.delta}));
  // Each folder counts its own signatures only (docs2 is not below docs); the PDF whose text could
  // not be read has one too, so it is not tried again until it changes, and is counted apart.
  const std::string broken = c.dir / "docs/broken.pdf";
  EXPECT_EQ(rig.call("folder_infos"),
            ok_json(R"([{"path":)" + jstr(c.docs) + R"(,"count":4,"enabled":true,"unreadFiles":1,"unread":[{"path":)" +
                    jstr(broken) + R"(,"why":"text"}]},{"path":)" + jstr(c.docs2) + R"(,"count":1,"enabled":true}])"));

  // Switching off and removing leave the documents to the worker.
  ASSERT_EQ(rig.call("set_folder_enabled", R"({"path":)" + jstr(c.docs) + R"(,"enabled":false})"), ok_json("null"));
  EXPECT_EQ(rig.search("zarigüeya").second, (std::set<std::string>{c.alpha, c.beta, c.delta}));
  rig.run_queued_jobs();
  EXPECT_EQ(rig.search("zarigüeya").second, (std::set<std::string>{c.delta}));
  EXPECT_EQ(rig.call("index_counts"), ok_json(R"({"files":1,"mail":0,"attachments":0})"));
  EXPECT_EQ(rig.call("folder_infos"),
            ok_json(R"([{"path":)" + jstr(c.docs) + R"(,"count":0,"enabled":false},{"path":)" + jstr(c.docs2) +
                    R"(,"count":1,"enabled":true}])"));

  ASSERT_EQ(rig.call("remove_folder", R"({"path":)" + jstr(c.docs2) + "}"), ok_json("null"));
  rig.run_queued_jobs();
  EXPECT_EQ(rig.search("zarigüeya").first, 0u);
  EXPECT_EQ(rig.call("num_docs"), ok_json("0"));
  EXPECT_EQ(rig.call("folder_infos"), ok_json(R"([{"path":)" + jstr(c.docs) + R"(,"count":0,"enabled":false}])"));
}

// The office suite's workbook saved from a web page of links, and the same with its only sheet not
// where its workbook lists it: no reader can read that one's cells.
std::string readable_workbook() {
  std::ifstream in(KEL_XLS_FIXTURE, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::string unreadable_workbook() {
  std::string bytes = readable_workbook();
  const std::size_t sheet = bytes.find(std::string("\x85\x00\x0e\x00", 4));  // the sheet's entry in the list
  EXPECT_NE(sheet, std::string::npos);
  bytes[sheet + 4] = static_cast<char>(bytes[sheet + 4] + 1);
  return bytes;
}

// The hits of a search by `text` as (id, the member `note` of the hit, or "" when it has none).
std::map<std::string, std::string> notes_of_hits(RealRig& rig, const std::string& text, const char* note) {
  CommandOutput out = rig.call("search", search_args(text));
  EXPECT_EQ(out.kind, CommandOutput::Kind::Json) << out.data;
  std::map<std::string, std::string> hits;
  auto v = json::parse(out.data);
  if (!v.ok()) return hits;
  for (const json::Value& hit : v->as_object().find("hits")->as_array()) {
    const json::Value* why = hit.as_object().find(note);
    hits[hit.as_object().find("id")->as_string()] = why ? why->as_string() : "";
  }
  return hits;
}
// The hits of a search by `text` as (id, why its text was not read, or "" when it was).
std::map<std::string, std::string> unread_of_hits(RealRig& rig, const std::string& text) {
  return notes_of_hits(rig, text, "unread");
}
// The hits of a search by `text` as (id, why the rest of its text was not read when it was read in
// part, or "" when it was read whole).
std::map<std::string, std::string> partial_of_hits(RealRig& rig, const std::string& text) {
  return notes_of_hits(rig, text, "partial");
}

// A file of each kind a helper reads, whole and a word of its text, from the extraction's fixtures.
struct ReadKind {
  const char* name;
  const char* ext;
  const char* fixture;
  const char* word;
};
// How a file of that kind is left so that no reader can read it.
enum class Spoilt { Empty, CutShort };
struct UnreadCase {
  ReadKind kind;
  Spoilt how;
  friend void PrintTo(const UnreadCase& c, std::ostream* os) { *os << c.kind.name; }
};

std::string fixture_bytes(const std::string& name) {
  std::ifstream in(std::string(KEL_EXTRACT_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The hits of a search by `text` as (id, its size).
std::map<std::string, std::uint64_t> sizes_of_hits(RealRig& rig, const std::string& text) {
  CommandOutput out = rig.call("search", search_args(text));
  std::map<std::string, std::uint64_t> hits;
  auto v = json::parse(out.data);
  if (!v.ok()) return hits;
  for (const json::Value& hit : v->as_object().find("hits")->as_array()) {
    const json::Value* size = hit.as_object().find("size");
    hits[hit.as_object().find("id")->as_string()] =
        size && !size->is_null() ? static_cast<std::uint64_t>(size->as_number().as_f64()) : 0;
  }
  return hits;
}

// The first folder row's count and the files of it found by their names alone.
std::pair<std::uint64_t, std::uint64_t> row_counts(RealRig& rig) {
  CommandOutput out = rig.call("folder_infos");
  auto v = json::parse(out.data);
  if (!v.ok() || v->as_array().empty()) {
    ADD_FAILURE() << out.data;
    return {};
  }
  const json::Object& row = v->as_array().front().as_object();
  const json::Value* unread = row.find("unreadFiles");
  return {static_cast<std::uint64_t>(row.find("count")->as_number().as_f64()),
          unread ? static_cast<std::uint64_t>(unread->as_number().as_f64()) : 0};
}

class TextNotRead : public ::testing::TestWithParam<UnreadCase> {};

// A file whose text no reader can read (empty, as a file manager's "New document" makes it, or cut
// short) is found by its name, not by any words, its hit says why, and its folder's row counts it
// apart. One indexed before and then emptied or cut short loses its old words and its old size, by a
// pass and by the watcher's single-file job alike, and stays so when the program starts again;
// once mended it is read again.
TEST_P(TextNotRead, IsFoundByItsNameToldAndKeepsNoOldWords) {
  const ReadKind& kind = GetParam().kind;
  const std::string whole = fixture_bytes(kind.fixture);
  const std::string spoilt = GetParam().how == Spoilt::Empty ? std::string() : whole.substr(0, whole.size() / 2);
  const std::string ext = std::string(".") + kind.ext;
  yelto::testing::TempDir dir;
  const std::string docs = dir / "docs";
  const std::string kept = dir.write("docs/guardado" + ext, whole);
  const std::string made = dir.write("docs/hueco" + ext, spoilt);
  RealRig rig;
  ASSERT_EQ(rig.call("start_index", R"({"path":)" + jstr(docs) + "}"), ok_json("null"));
  rig.run_queued_jobs();

  using Told = std::map<std::string, std::string>;
  EXPECT_EQ(unread_of_hits(rig, kind.word), (Told{{kept, ""}}));
  const Told made_told = unread_of_hits(rig, "hueco");
  ASSERT_EQ(made_told.size(), 1u);
  const std::string why = made_told.begin()->second;
  if (GetParam().how == Spoilt::Empty) {
    EXPECT_EQ(why, "el fichero está vacío");
  } else {
    EXPECT_FALSE(why.empty()) << "told why";
  }
  EXPECT_EQ(rig.call("folder_infos"), ok_json(R"([{"path":)" + jstr(docs) + R"(,"count":2,"enabled":true,"unreadFiles":1,)" +
                                              R"("unread":[{"path":)" + jstr(made) + R"(,"why":"text"}]}])"));

  jobs::JobContext ctx(rig.app, rig.state->paused, rig.state->cancel, {}, test_extraction());
  int minutes = 0;
  const auto rewrite = [&](const std::string& bytes) {
    dir.write("docs/guardado" + ext, bytes);
    std::filesystem::last_write_time(kept, std::filesystem::file_time_type::clock::now() + std::chrono::minutes(++minutes));
  };
  // Spoilt after it was indexed, found by a pass: its old words and size leave.
  rewrite(spoilt);
  jobs::index_folders(ctx, {docs});
  EXPECT_EQ(unread_of_hits(rig, kind.word), Told{});
  EXPECT_EQ(unread_of_hits(rig, "guardado"), (Told{{kept, why}}));
  EXPECT_EQ(sizes_of_hits(rig, "guardado"), (std::map<std::string, std::uint64_t>{{kept, spoilt.size()}}));
  EXPECT_EQ(row_counts(rig), (std::pair<std::uint64_t, std::uint64_t>{2, 2}));

  // The program started again finds it so.
  const std::string data_folder = rig.data.path();
  rig.close();
  RealRig again(state_engine_backend(test_extraction()), data_folder);
  EXPECT_EQ(unread_of_hits(again, kind.word), Told{});
  EXPECT_EQ(unread_of_hits(again, "guardado"), (Told{{kept, why}}));
  EXPECT_EQ(row_counts(again), (std::pair<std::uint64_t, std::uint64_t>{2, 2}));

  // Mended, then spoilt again, each seen by the watcher's single-file job.
  jobs::JobContext again_ctx(again.app, again.state->paused, again.state->cancel, {}, test_extraction());
  rewrite(whole);
  jobs::run_job(again_ctx, jobs::JobBodies{}, Job{Job::UpsertFile{kept}});
  EXPECT_EQ(unread_of_hits(again, kind.word), (Told{{kept, ""}}));
  EXPECT_EQ(row_counts(again), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
  rewrite(spoilt);
  jobs::run_job(again_ctx, jobs::JobBodies{}, Job{Job::UpsertFile{kept}});
  EXPECT_EQ(unread_of_hits(again, kind.word), Told{});
  EXPECT_EQ(unread_of_hits(again, "guardado"), (Told{{kept, why}}));
  EXPECT_EQ(row_counts(again), (std::pair<std::uint64_t, std::uint64_t>{2, 2}));

  // Gone with its file.
  std::filesystem::remove(made);
  jobs::index_folders(again_ctx, {docs});
  EXPECT_EQ(unread_of_hits(again, "hueco"), Told{});
  EXPECT_EQ(row_counts(again), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
}

constexpr ReadKind kPdf{"Pdf", "pdf", "shared_mime_info_spec.pdf", "MIME"};
constexpr ReadKind kDocx{"Docx", "docx", "report.docx", "pingüino"};
constexpr ReadKind kXlsx{"Xlsx", "xlsx", "book.xlsx", "tractor"};
constexpr ReadKind kXlsm{"Xlsm", "xlsm", "book.xlsx", "tractor"};
constexpr ReadKind kPptx{"Pptx", "pptx", "slide_order.pptx", "décima"};
constexpr ReadKind kXls{"Xls", "xls", "legacy.xls", "segunda"};

INSTANTIATE_TEST_SUITE_P(Empty, TextNotRead,
                         ::testing::Values(UnreadCase{kPdf, Spoilt::Empty}, UnreadCase{kDocx, Spoilt::Empty},
                                           UnreadCase{kXlsx, Spoilt::Empty}, UnreadCase{kXlsm, Spoilt::Empty},
                                           UnreadCase{kPptx, Spoilt::Empty}, UnreadCase{kXls, Spoilt::Empty}),
                         [](const auto& info) { return std::string(info.param.kind.name); });
INSTANTIATE_TEST_SUITE_P(CutShort, TextNotRead,
                         ::testing::Values(UnreadCase{kPdf, Spoilt::CutShort}, UnreadCase{kDocx, Spoilt::CutShort},
                                           UnreadCase{kXlsx, Spoilt::CutShort}, UnreadCase{kXlsm, Spoilt::CutShort},
                                           UnreadCase{kPptx, Spoilt::CutShort}, UnreadCase{kXls, Spoilt::CutShort}),
                         [](const auto& info) { return std::string(info.param.kind.name); });

// A workbook whose cells no reader can read, though the file is whole, is told with the reader's
// reason, and read once it changes.
TEST(StateEngine, AWorkbookWhoseCellsCannotBeReadIsToldBesideItsHitAndOnItsFoldersRow) {
  yelto::testing::TempDir dir;
  const std::string docs = dir / "docs";
  const std::string ventas = dir.write("docs/ventas.xls", readable_workbook());
  const std::string cuentas = dir.write("docs/cuentas.xls", unreadable_workbook());
  RealRig rig;
  ASSERT_EQ(rig.call("start_index", R"({"path":)" + jstr(docs) + "}"), ok_json("null"));
  rig.run_queued_jobs();

  const std::string why = "no se pudo leer ninguna hoja del libro";
  EXPECT_EQ(unread_of_hits(rig, "PNP0A03"), (std::map<std::string, std::string>{{ventas, ""}}));
  EXPECT_EQ(unread_of_hits(rig, "cuentas"), (std::map<std::string, std::string>{{cuentas, why}}));
  jobs::JobContext ctx(rig.app, rig.state->paused, rig.state->cancel, {}, test_extraction());
  dir.write("docs/cuentas.xls", readable_workbook());
  std::filesystem::last_write_time(cuentas, std::filesystem::file_time_type::clock::now() + std::chrono::minutes(1));
  jobs::index_folders(ctx, {docs});
  EXPECT_EQ(unread_of_hits(rig, "PNP0A03"), (std::map<std::string, std::string>{{ventas, ""}, {cuentas, ""}}));
  EXPECT_EQ(rig.call("folder_infos"), ok_json(R"([{"path":)" + jstr(docs) + R"(,"count":2,"enabled":true}])"));
}

// A Word file whose text stops being readable part way (its table and last paragraph lost) is found
// by the words before that point, not by those after it; its hit says it was read in part, and why,
// and its folder's row counts it among its indexed files and apart as read in part; the program
// started again finds it so, and once mended it is read whole and told of no more.
TEST(StateEngine, AFileReadInPartIsFoundByItsFirstWordsAndToldOnItsHitAndItsFoldersRow) {
  yelto::testing::TempDir dir;
  const std::string docs = dir / "docs";
  const std::string informe = dir.write("docs/informe.docx", fixture_bytes("report_cut_paragraph.docx"));
  const std::string acta = dir.write("docs/acta.docx", fixture_bytes("report.docx"));
  RealRig rig;
  ASSERT_EQ(rig.call("start_index", R"({"path":)" + jstr(docs) + "}"), ok_json("null"));
  rig.run_queued_jobs();

  using Told = std::map<std::string, std::string>;
  const std::string why = "word/document.xml: XML ilegible a partir de un punto";
  EXPECT_EQ(partial_of_hits(rig, "pingüino"), (Told{{acta, ""}, {informe, why}}));
  EXPECT_EQ(unread_of_hits(rig, "pingüino"), (Told{{acta, ""}, {informe, ""}}));
  EXPECT_EQ(partial_of_hits(rig, "cuatro"), (Told{{acta, ""}}));
  EXPECT_EQ(rig.call("folder_infos"),
            ok_json(R"([{"path":)" + jstr(docs) + R"(,"count":2,"enabled":true,"partialFiles":1,)" +
                    R"("unread":[{"path":)" + jstr(informe) + R"(,"why":"textPart"}]}])"));

  const std::string data_folder = rig.data.path();
  rig.close();
  RealRig again(state_engine_backend(test_extraction()), data_folder);
  EXPECT_EQ(partial_of_hits(again, "pingüino"), (Told{{acta, ""}, {informe, why}}));
  EXPECT_EQ(partial_of_hits(again, "cuatro"), (Told{{acta, ""}}));

  // Mended, and seen by the watcher's single-file job.
  dir.write("docs/informe.docx", fixture_bytes("report.docx"));
  std::filesystem::last_write_time(informe, std::filesystem::file_time_type::clock::now() + std::chrono::minutes(1));
  jobs::JobContext ctx(again.app, again.state->paused, again.state->cancel, {}, test_extraction());
  jobs::run_job(ctx, jobs::JobBodies{}, Job{Job::UpsertFile{informe}});
  EXPECT_EQ(partial_of_hits(again, "cuatro"), (Told{{acta, ""}, {informe, ""}}));
  EXPECT_EQ(again.call("folder_infos"), ok_json(R"([{"path":)" + jstr(docs) + R"(,"count":2,"enabled":true}])"));
}

// The real backend, with each search on a snapshot followed by `after_search` (once, then
// cleared): what happens between the search and the building of its page.
class SearchHookBackend final : public EngineBackend {
 public:
  std::function<void()> after_search;

  mc::Result<std::unique_ptr<DocumentIndexHandle>, IndexOpenFailure> open_index_folder(const std::string& path) override {
    auto index = KEL_TRY(inner_->open_index_folder(path));
    return std::unique_ptr<DocumentIndexHandle>(std::make_unique<Index>(std::move(index), this));
  }
  mc::Result<std::unique_ptr<StateStoreHandle>, AppError> open_state_store(const std::string& path) override {
    return inner_->open_state_store(path);
  }

 private:
  class Snapshot final : public IndexSnapshot {
   public:
    Snapshot(IndexSnapshotPtr inner, SearchHookBackend* owner) : inner_(std::move(inner)), owner_(owner) {}
    mc::Result<SearchPage, AppError> search(const SearchQuery& query) const override {
      auto page = inner_->search(query);
      if (auto hook = std::exchange(owner_->after_search, nullptr)) hook();
      return page;
    }
    mc::Result<std::optional<Preview>, AppError> preview(std::string_view id, std::string_view query) const override {
      return inner_->preview(id, query);
    }
    mc::Result<IndexCounts, AppError> index_counts() const override { return inner_->index_counts(); }

   private:
    IndexSnapshotPtr inner_;
    SearchHookBackend* owner_;
  };

  class Index final : public DocumentIndexHandle {
   public:
    Index(std::unique_ptr<DocumentIndexHandle> inner, SearchHookBackend* owner)
        : inner_(std::move(inner)), owner_(owner) {}
    std::uint64_t num_docs() override { return inner_->num_docs(); }
    mc::Result<IndexSnapshotPtr, AppError> snapshot() override {
      IndexSnapshotPtr seen = KEL_TRY(inner_->snapshot());
      return IndexSnapshotPtr(std::make_shared<Snapshot>(std::move(seen), owner_));
    }
    mc::Status<AppError> delete_documents(const std::vector<std::string>& keys) override {
      return inner_->delete_documents(keys);
    }
    std::shared_ptr<PathsReader> paths_reader() override { return inner_->paths_reader(); }
    mc::Result<PathsIndexed, AppError> write_paths(const PathsRead& read) override { return inner_->write_paths(read); }
    void close() override { inner_->close(); }
    state::Engine* jobs_engine() override { return inner_->jobs_engine(); }

   private:
    std::unique_ptr<DocumentIndexHandle> inner_;
    SearchHookBackend* owner_;
  };

  std::unique_ptr<EngineBackend> inner_ = state_engine_backend(test_extraction());
};

// A hit says why its file's text was not read as the state file holds it when the page is built,
// not as it held it when the search began: what a change does while a search runs (read a
// workbook, find one unreadable, empty the state with a rebuild) shows on that search's page, as
// it would on one asked a moment later. The hits stay those the search found. The engine lock is
// free while the search runs, and a quit meanwhile answers as a closed index does.
TEST(StateEngine, AHitTellsWhyItsTextWasNotReadAsTheStoreHoldsItWhenItsPageIsBuilt) {
  const std::string why = "no se pudo leer ninguna hoja del libro";
  struct Case {
    const char* name;
    // What happens between the search and its page, given the rig, the two workbooks' paths and
    // a way to rewrite one (and have the watcher's job read it).
    std::function<void(RealRig&, const std::function<void(const std::string&, const std::string&)>&)> meanwhile;
    std::map<std::string, std::string> ventas_cuentas;  // "ventas"/"cuentas" to why, "" when read
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"nothing", [](auto&, auto&) {}, {{"ventas", ""}, {"cuentas", why}}, std::nullopt},
      {"cuentas read since", [](RealRig&, auto& rewrite) { rewrite("cuentas", readable_workbook()); },
       {{"ventas", ""}, {"cuentas", ""}}, std::nullopt},
      {"ventas found unreadable since", [](RealRig&, auto& rewrite) { rewrite("ventas", unreadable_workbook()); },
       {{"ventas", why}, {"cuentas", why}}, std::nullopt},
      {"state emptied by a rebuild",
       [](RealRig& rig, auto&) {
         auto engine = rig.state->engine.lock();
         ASSERT_TRUE(engine->jobs_engine()->clear().ok());
       },
       {{"ventas", ""}, {"cuentas", ""}}, std::nullopt},
      {"quit", [](RealRig& rig, auto&) { rig.close(); }, {}, "the index is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    yelto::testing::TempDir dir;
    const std::string docs = dir / "docs";
    const std::map<std::string, std::string> paths = {{"ventas", dir.write("docs/ventas.xls", readable_workbook())},
                                                      {"cuentas", dir.write("docs/cuentas.xls", unreadable_workbook())}};
    auto hooked = std::make_unique<SearchHookBackend>();
    SearchHookBackend& hook = *hooked;
    RealRig rig(std::move(hooked));
    ASSERT_EQ(rig.call("start_index", R"({"path":)" + jstr(docs) + "}"), ok_json("null"));
    rig.run_queued_jobs();
    jobs::JobContext ctx(rig.app, rig.state->paused, rig.state->cancel, {}, test_extraction());
    const auto rewrite = [&](const std::string& name, const std::string& bytes) {
      const std::string& path = paths.at(name);
      dir.write("docs/" + name + ".xls", bytes);
      std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() + std::chrono::minutes(1));
      jobs::run_job(ctx, jobs::JobBodies{}, Job{Job::UpsertFile{path}});
    };
    bool lock_free = false;
    hook.after_search = [&] {
      lock_free = rig.state->engine.try_lock().has_value();
      if (lock_free) c.meanwhile(rig, rewrite);
    };
    CommandOutput out = rig.call("search", search_args("xls"));
    EXPECT_TRUE(lock_free) << "the engine lock was held across the search";
    if (c.error) {
      EXPECT_EQ(out, CommandOutput::error(*c.error));
      continue;
    }
    ASSERT_EQ(out.kind, CommandOutput::Kind::Json) << out.data;
    auto answer = json::parse(out.data);
    ASSERT_TRUE(answer.ok()) << out.data;
    std::map<std::string, std::string> told;
    for (const json::Value& hit : answer->as_object().find("hits")->as_array()) {
      const json::Value* unread = hit.as_object().find("unread");
      const std::string& id = hit.as_object().find("id")->as_string();
      for (const auto& [name, path] : paths) {
        if (path == id) told[name] = unread ? unread->as_string() : "";
      }
    }
    EXPECT_EQ(told, c.ventas_cuentas) << out.data;
  }
}

// The page's status line as the "folder:state" events of the jobs reach it.
class FolderStates final : public EventSink {
 public:
  void emit(const std::string& event, const std::string& payload) override {
    if (event == "folder:state") payloads.push_back(payload);
  }
  std::vector<std::string> payloads;
};

// The workbooks whose text was not read that the notices kept for a page that starts late name
// (index_status), and that the last "folder:state" of `folder` named: the page's two ways to learn them.
std::pair<std::set<std::string>, std::set<std::string>> told_not_read(RealRig& rig, const FolderStates& events,
                                                                      const std::string& folder) {
  const auto text_parts = [](const json::Value& notice, std::set<std::string>& out) {
    for (const json::Value& part : notice.as_object().find("unread")->as_array()) {
      if (part.as_object().find("why")->as_string() == "text") out.insert(part.as_object().find("path")->as_string());
    }
  };
  std::pair<std::set<std::string>, std::set<std::string>> told;
  CommandOutput status = rig.call("index_status");
  auto kept = json::parse(status.data);
  if (kept.ok()) {
    for (const json::Value& notice : kept->as_object().find("unread")->as_array()) text_parts(notice, told.first);
  }
  for (auto it = events.payloads.rbegin(); it != events.payloads.rend(); ++it) {
    auto notice = json::parse(*it);
    if (!notice.ok() || notice->as_object().find("path")->as_string() != folder) continue;
    text_parts(*notice, told.second);
    break;
  }
  return told;
}

// What a pass told of the workbooks whose text it could not read (beside "Listo.", and to a page
// that starts late) follows the watcher's changes: one read after it changed, or removed with its
// folder, is no longer told, without waiting for the next pass; one still unread after its change
// still is.
TEST(StateEngine, AWorkbookReadOrRemovedByAChangeIsNoLongerToldAsNotRead) {
  yelto::testing::TempDir dir;
  const std::string docs = dir / "docs";
  dir.write("docs/ventas.xls", readable_workbook());
  const std::string cuentas = dir.write("docs/cuentas.xls", unreadable_workbook());
  const std::string otra = dir.write("docs/sub/otra.xls", unreadable_workbook());
  RealRig rig;
  FolderStates events;
  rig.app->events = &events;
  ASSERT_EQ(rig.call("start_index", R"({"path":)" + jstr(docs) + "}"), ok_json("null"));
  rig.run_queued_jobs();
  using Told = std::pair<std::set<std::string>, std::set<std::string>>;
  EXPECT_EQ(told_not_read(rig, events, docs), (Told{{cuentas, otra}, {cuentas, otra}}));

  jobs::JobContext ctx(rig.app, rig.state->paused, rig.state->cancel, {}, test_extraction());
  const auto rewrite = [&](const std::string& path, const std::string& bytes) {
    dir.write(path.substr(dir.path().size() + 1), bytes);
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() + std::chrono::minutes(1));
  };
  rewrite(cuentas, readable_workbook());
  jobs::run_job(ctx, jobs::JobBodies{}, Job{Job::UpsertFile{cuentas}});
  EXPECT_EQ(told_not_read(rig, events, docs), (Told{{otra}, {otra}}));
  rewrite(otra, unreadable_workbook() + std::string(512, '\0'));
  jobs::run_job(ctx, jobs::JobBodies{}, Job{Job::UpsertFile{otra}});
  EXPECT_EQ(told_not_read(rig, events, docs), (Told{{otra}, {otra}}));
  std::filesystem::remove_all(dir / "docs/sub");
  jobs::run_job(ctx, jobs::JobBodies{}, Job{Job::RemoveFile{dir / "docs/sub"}});
  EXPECT_EQ(told_not_read(rig, events, docs), (Told{}));
  EXPECT_EQ(rig.call("folder_infos"), ok_json(R"([{"path":)" + jstr(docs) + R"(,"count":2,"enabled":true}])"));
  rig.app->events = nullptr;
}

// index_paths keeps no signatures, so nothing would tell a workbook found by its name alone: one
// whose cells no reader can read fails there as any file that cannot be read does, and is skipped.
TEST(StateEngine, IndexPathsSkipsAWorkbookWhoseCellsCannotBeRead) {
  yelto::testing::TempDir dir;
  const std::string docs = dir / "docs";
  const std::string ventas = dir.write("docs/ventas.xls", readable_workbook());
  dir.write("docs/cuentas.xls", unreadable_workbook());
  RealRig rig;
  rig.list(docs);
  EXPECT_EQ(rig.call("index_paths", R"({"paths":[)" + jstr(docs) + "]}"),
            ok_json(R"({"indexed":1,"skipped":1,"total":1})"));
  EXPECT_EQ(unread_of_hits(rig, "PNP0A03"), (std::map<std::string, std::string>{{ventas, ""}}));
  EXPECT_EQ(unread_of_hits(rig, "cuentas"), (std::map<std::string, std::string>{}));
}

TEST(StateEngine, WhileAJobHoldsTheWriterTheWritingCommandsChangeNothing) {
  Corpus c;
  RealRig rig;
  ASSERT_EQ(rig.call("start_index", R"({"path":)" + jstr(c.docs) + "}"), ok_json("null"));
  rig.run_queued_jobs();
  std::optional<state::DocWriter> held;
  {
    auto g = rig.state->engine.lock();
    ASSERT_NE(g->jobs_engine(), nullptr);
    auto w = g->jobs_engine()->open_writer();
    ASSERT_TRUE(w.ok());
    held.emplace(std::move(w).value());
  }
  rig.list(c.docs2);
  CommandOutput out = rig.call("index_paths", R"({"paths":[)" + jstr(c.docs2) + "]}");
  ASSERT_EQ(out.kind, CommandOutput::Kind::Error);
  EXPECT_EQ(out.data.rfind("Failed to acquire Lockfile: LockBusy.", 0), 0u) << out.data;
  ASSERT_EQ(rig.call("remove_folder", R"({"path":)" + jstr(c.docs) + "}"), ok_json("null"));
  // Documents and signatures stay together: the next removal finds both.
  EXPECT_EQ(rig.search("zarigüeya").second, (std::set<std::string>{c.alpha, c.beta}));
  {
    auto g = rig.state->engine.lock();
    EXPECT_EQ(*g->count_keys_with_prefix(*state::folder_key_prefix(c.docs)), 4u);
  }
  // The worker's removal, once the writer is free.
  held.reset();
  rig.run_queued_jobs();
  EXPECT_EQ(rig.search("zarigüeya").first, 0u);
  auto g = rig.state->engine.lock();
  EXPECT_EQ(*g->count_keys_with_prefix(*state::folder_key_prefix(c.docs)), 0u);
}

// The page as the worker's events reach it: the last "index:state" payload, waited for.
class StateWatch final : public EventSink {
 public:
  void emit(const std::string& event, const std::string& payload) override {
    if (event != "index:state") return;
    std::lock_guard<std::mutex> l(mu_);
    last_ = payload;
    changed_.notify_all();
  }
  // Waits for a payload that begins with `start` (the job's name follows).
  bool wait_for(const std::string& start) {
    std::unique_lock<std::mutex> l(mu_);
    return changed_.wait_for(l, std::chrono::seconds(120), [&] { return last_.starts_with(start); });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string last_;
};

// The review's case: a folder removed while its own job runs. The job holds the index writer (it
// is paused between two batches), so the command cannot delete anything then; the removal takes
// effect once the job is done, and a later full pass does not bring the documents back.
TEST(StateEngine, AFolderRemovedWhileItsJobRunsLosesItsDocumentsOnceTheWriterIsFree) {
  Corpus c;
  RealRig rig;
  StateWatch page;
  rig.app->events = &page;
  // The worker: every queued job in order until the marker job (an Outlook run) has run.
  std::thread worker([&] {
    jobs::JobContext ctx(rig.app, rig.state->paused, rig.state->cancel, {}, test_extraction());
    bool marker = false;
    jobs::JobBodies bodies;
    bodies.sync_outlook = [&](jobs::JobContext&, bool) { marker = true; };
    while (!marker) {
      auto job = rig.job_rx->recv();
      if (!job.ok()) return;
      jobs::run_job(ctx, bodies, *job);
    }
  });
  rig.state->paused->store(true);
  ASSERT_EQ(rig.call("start_index", R"({"path":)" + jstr(c.docs) + "}"), ok_json("null"));
  const bool paused = page.wait_for(R"({"running":true,"paused":true,)");
  EXPECT_TRUE(paused) << "the folder job never reached its pause";

  ASSERT_EQ(rig.call("remove_folder", R"({"path":)" + jstr(c.docs) + "}"), ok_json("null"));
  rig.state->paused->store(false);
  {
    auto tx = rig.state->job_tx.lock();
    ASSERT_TRUE(tx->send(Job{Job::SyncOutlook{false}}).ok());
  }
  worker.join();
  ASSERT_TRUE(paused);
  EXPECT_EQ(rig.search("zarigüeya").first, 0u);
  EXPECT_EQ(rig.call("num_docs"), ok_json("0"));
  EXPECT_EQ(rig.call("folder_infos"), ok_json("[]"));

  // A full pass over the folders still listed leaves it out.
  ASSERT_EQ(rig.call("start_index", R"({"path":)" + jstr(c.docs2) + "}"), ok_json("null"));
  ASSERT_EQ(rig.call("reindex"), ok_json("null"));
  rig.run_queued_jobs();
  EXPECT_EQ(rig.search("zarigüeya").second, (std::set<std::string>{c.delta}));
  auto g = rig.state->engine.lock();
  EXPECT_EQ(*g->count_keys_with_prefix(*state::folder_key_prefix(c.docs)), 0u);
}

// Each index_paths is a commit of its own through a writer of its own, and adds one small segment. The engine merges a level once it holds eight
// segments; a command that let its writer go right after the commit threw those merges away, and
// the segments piled up, one per call.
TEST(StateEngine, WritingCommandsOneAfterAnotherLeaveTheIndexMerged) {
  yelto::testing::TempDir files;
  RealRig rig;
  rig.list(files.path());
  for (int i = 0; i < 24; ++i) {
    const std::string path = files.write("nota" + std::to_string(i) + ".txt", "apunte" + std::to_string(i) + "fin");
    ASSERT_EQ(rig.call("index_paths", R"({"paths":[)" + jstr(path) + "]}").kind, CommandOutput::Kind::Json);
  }
  EXPECT_EQ(rig.search("apunte23fin").first, 1u);
  EXPECT_EQ(rig.call("num_docs"), ok_json("24"));
  auto g = rig.state->engine.lock();
  ASSERT_NE(g->jobs_engine(), nullptr);
  auto metas = g->jobs_engine()->index().index().load_metas();
  ASSERT_TRUE(metas.ok());
  EXPECT_LT(metas->segments.size(), 8u);
}

TEST(StateEngine, SignaturesAreRemovedOnlyAfterAnIndexCommit) {
  Corpus c;
  RealRig rig;
  ASSERT_EQ(rig.call("start_index", R"({"path":)" + jstr(c.docs) + "}"), ok_json("null"));
  rig.run_queued_jobs();
  auto g = rig.state->engine.lock();
  auto removed = g->store().remove_mtimes({c.alpha});
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(*g->count_keys_with_prefix(*state::folder_key_prefix(c.docs)), 4u);
  ASSERT_TRUE(g->index().delete_documents({c.alpha}).ok());
  ASSERT_TRUE(g->store().remove_mtimes({c.alpha}).ok());
  EXPECT_EQ(*g->count_keys_with_prefix(*state::folder_key_prefix(c.docs)), 3u);
  // One commit allows one removal.
  EXPECT_FALSE(g->store().remove_mtimes({c.beta}).ok());
  EXPECT_EQ(g->num_docs(), 3u);  // beta, gamma, and the PDF by its name
}

TEST(StateEngine, RestartKeepsDocumentsAndAnEmptyIndexForgetsEverySignature) {
  Corpus c;
  yelto::testing::TempDir data;
  auto reopen = [&](auto&& check) {
    platform::MapEnvironment env;
    env.set("LOCALAPPDATA", data.path());
    auto backend = state_engine_backend(test_extraction());
    auto engine = open_engine(env, *backend);
    ASSERT_TRUE(engine.ok()) << engine.error().debug();
    check(*engine);
    engine->close();
  };
  reopen([&](Engine& e) {
    ASSERT_TRUE(e.index_paths({c.docs}).ok());
    state::Config config = *e.load_config();
    config.indexing.paths = {c.docs};
    ASSERT_TRUE(e.save_config(config).ok());
    // Signatures as the folder job stores them, after the commit that holds their documents.
    std::vector<state::MtimeRow> rows{{c.alpha, "1:2"}, {c.beta, "3:4"}};
    state::Engine* jobs = e.jobs_engine();
    ASSERT_NE(jobs, nullptr);
    auto w = jobs->open_writer();
    ASSERT_TRUE(w.ok());
    auto committed = w->commit();
    ASSERT_TRUE(committed.ok());
    ASSERT_TRUE(jobs->put_mtimes(*committed, rows).ok());
  });
  reopen([&](Engine& e) {
    EXPECT_EQ(e.num_docs(), 3u);
    EXPECT_EQ(e.load_config()->indexing.paths, std::vector<std::string>{c.docs});
    EXPECT_EQ(*e.count_keys_with_prefix(*state::folder_key_prefix(c.docs)), 2u);
  });
  std::filesystem::remove_all(data / "Yelto/data/index");
  reopen([&](Engine& e) {
    EXPECT_EQ(e.num_docs(), 0u);
    EXPECT_EQ(*e.count_keys_with_prefix(""), 0u);
    EXPECT_EQ(e.load_config()->indexing.paths, std::vector<std::string>{c.docs});
  });
}

TEST(StateEngine, OpenFailuresCarryTheirErrors) {
  struct Case {
    const char* name;
    const char* file_in_the_way;  // below the data folder
    const char* debug_start;
  };
  const Case cases[] = {
      {"index folder is a file", "index", "Io(IoError { kind: AlreadyExists"},
      {"state file is a folder", "state.halv/x", "Other("},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    yelto::testing::TempDir data;
    data.write(std::string("Yelto/data/") + k.file_in_the_way);
    platform::MapEnvironment env;
    env.set("LOCALAPPDATA", data.path());
    auto backend = state_engine_backend(test_extraction());
    auto engine = open_engine(env, *backend);
    ASSERT_FALSE(engine.ok());
    EXPECT_EQ(engine.error().debug().rfind(k.debug_start, 0), 0u) << engine.error().debug();
  }
}

// A state file that cannot be used no longer stops the start: it is set aside, a new one is
// started, and start-up gets the one message to show the user; a later start has nothing to tell.
TEST(StateEngine, ADamagedStateFileIsSetAsideAndStartUpIsGivenItsMessage) {
  const std::pair<const char*, std::string> cases[] = {
      {"zero length", ""},
      {"bytes that are no database", std::string(4096, 'x')},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    yelto::testing::TempDir data;
    data.write("Yelto/data/state.halv", bytes);
    platform::MapEnvironment env;
    env.set("LOCALAPPDATA", data.path());
    auto backend = state_engine_backend(test_extraction());
    {
      auto engine = open_engine(env, *backend);
      ASSERT_TRUE(engine.ok()) << engine.error().debug();
      const std::optional<std::string> notice = engine->store().recovery_notice();
      ASSERT_TRUE(notice.has_value());
      EXPECT_NE(notice->find("state.halv.damaged-"), std::string::npos) << *notice;
      EXPECT_EQ(engine->load_config()->indexing.paths, state::default_config().indexing.paths);
      engine->close();
    }
    std::vector<std::string> set_aside;
    for (const auto& entry : std::filesystem::directory_iterator(data / "Yelto/data")) {
      const std::string file = entry.path().filename().string();
      if (file.starts_with("state.halv.damaged-")) set_aside.push_back(file);
    }
    ASSERT_EQ(set_aside.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(data / ("Yelto/data/" + set_aside.front())), bytes.size());

    auto again = open_engine(env, *backend);
    ASSERT_TRUE(again.ok()) << again.error().debug();
    EXPECT_FALSE(again->store().recovery_notice().has_value());
    again->close();
  }
}

// A damaged index is set aside and the user is told in a message box that reads in a few lines,
// whatever the damaged files held: the engine's error carries the whole of a garbled meta.json.
TEST(StateEngine, ADamagedIndexIsToldInAShortMessage) {
  std::string cut = R"({"segments": [)";
  while (cut.size() < 64 * 1024) cut += R"({"segment_id": "0123456789abcdef0123456789abcdef", "max_doc": 1, "deletes": null},)";
  const std::pair<const char*, std::string> cases[] = {
      {"a meta.json cut short", cut},
      {"a meta.json of zeros", std::string(64 * 1024, '\0')},
  };
  for (const auto& [name, meta] : cases) {
    SCOPED_TRACE(name);
    yelto::testing::TempDir data;
    platform::MapEnvironment env;
    env.set("LOCALAPPDATA", data.path());
    auto backend = state_engine_backend(test_extraction());
    {
      auto engine = open_engine(env, *backend);
      ASSERT_TRUE(engine.ok()) << engine.error().debug();
      engine->close();
    }
    data.write("Yelto/data/index/meta.json", meta);
    std::vector<StartupNotice> notices;
    auto engine = open_engine(env, *backend, &notices);
    ASSERT_TRUE(engine.ok()) << engine.error().debug();
    engine->close();
    ASSERT_EQ(notices.size(), 1u);
    const std::string& text = notices[0].text;
    EXPECT_LE(text.size(), 1024u) << text.substr(0, 2048);
    EXPECT_NE(text.find(data.path() + "/Yelto/data/index.dañado-"), std::string::npos) << text.substr(0, 2048);
    EXPECT_NE(text.find("La configuración se conserva."), std::string::npos) << text.substr(0, 2048);
  }
}

// A segment file cut short, cut to a few bytes or grown while the program was closed (a disk
// repair, a sync client) no longer holds its footer: the start sets the index aside and builds a
// new one, as for any other damage, instead of failing at every start.
TEST(StateEngine, ASegmentFileCutOrGrownWhileClosedIsSetAsideAtStart) {
  struct Case {
    const char* name;
    const char* extension;
    std::function<std::uintmax_t(std::uintmax_t)> new_size;
  };
  const Case cases[] = {
      {"store cut in half", ".store", [](std::uintmax_t n) { return n / 2; }},
      {"terms cut to three bytes", ".term", [](std::uintmax_t) { return std::uintmax_t{3}; }},
      {"postings cut to six bytes", ".idx", [](std::uintmax_t) { return std::uintmax_t{6}; }},
      {"field norms cut by one byte", ".fieldnorm", [](std::uintmax_t n) { return n - 1; }},
      {"fast fields grown by a page", ".fast", [](std::uintmax_t n) { return n + 4096; }},
      {"positions cut in half", ".pos", [](std::uintmax_t n) { return n / 2; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Corpus c;
    yelto::testing::TempDir data;
    platform::MapEnvironment env;
    env.set("LOCALAPPDATA", data.path());
    auto backend = state_engine_backend(test_extraction());
    {
      auto engine = open_engine(env, *backend);
      ASSERT_TRUE(engine.ok()) << engine.error().debug();
      ASSERT_TRUE(engine->index_paths({c.docs}).ok());
      ASSERT_EQ(engine->num_docs(), 3u);
      engine->close();
    }
    std::string victim;
    for (const auto& entry : std::filesystem::directory_iterator(data / "Yelto/data/index"))
      if (entry.path().extension() == k.extension) victim = entry.path().string();
    ASSERT_FALSE(victim.empty());
    std::filesystem::resize_file(victim, k.new_size(std::filesystem::file_size(victim)));

    std::vector<StartupNotice> notices;
    auto engine = open_engine(env, *backend, &notices);
    ASSERT_TRUE(engine.ok()) << engine.error().debug();
    EXPECT_EQ(engine->num_docs(), 0u);
    engine->close();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].text.find(data.path() + "/Yelto/data/index.dañado-"), std::string::npos) << notices[0].text;
  }
}

// Writes over the bytes of every document store of the index in `data_folder` (their length kept,
// as a failing disk would) and answers their names.
std::vector<std::string> damage_stores(const std::string& data_folder) {
  std::vector<std::string> stores;
  for (const auto& entry : std::filesystem::directory_iterator(data_folder + "/Yelto/data/index")) {
    if (entry.path().extension() != ".store") continue;
    stores.push_back(entry.path().filename().string());
    {
      std::fstream out(entry.path(), std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(4);  // the first block keeps its length prefix; the bytes after it are garbage
      out.write(std::string(48, '\xff').data(), 48);
    }
    // A time of change of its own: a write within the clock tick of the index's last one would not show.
    std::filesystem::last_write_time(entry.path(), std::filesystem::last_write_time(entry.path()) - std::chrono::hours(24));
  }
  return stores;
}

// Once a search found the index damaged, under the running program or in the files a restart
// opened, index_counts fails with the search's damage ("... the index must be rebuilt"). Before,
// it answered three zeros, and a change that came next ("docs:changed") turned the window into the
// welcome of an empty index over the message that the index must be rebuilt.
TEST(StateEngine, CountsOverADamagedIndexFailAsItsSearchesDo) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "damaged while closed" : "damaged under the running program");
    Corpus c;
    auto rig = std::make_unique<RealRig>();
    const std::string data_folder = rig->data.path();
    rig->list(c.docs);
    ASSERT_EQ(rig->call("index_paths", R"({"paths":[)" + jstr(c.docs) + "]}"),
              ok_json(R"({"indexed":3,"skipped":1,"total":3})"));
    std::unique_ptr<RealRig> restarted;
    if (restart) rig->close();
    const std::vector<std::string> stores = damage_stores(data_folder);
    ASSERT_FALSE(stores.empty());
    if (restart) {
      restarted = std::make_unique<RealRig>(state_engine_backend(test_extraction()), data_folder);
      // The counts read no stored document: until a read meets the damage they are the index's own.
      EXPECT_EQ(restarted->call("index_counts"), ok_json(R"({"files":3,"mail":0,"attachments":0})"));
    }
    RealRig& running = restart ? *restarted : *rig;

    // The damage of a store, named, as the page looks for it.
    const auto tells_damage = [&](const CommandOutput& out) {
      return out.kind == CommandOutput::Kind::Error && out.data.find("the index must be rebuilt") != std::string::npos &&
             std::ranges::any_of(stores, [&](const std::string& s) { return out.data.find(s) != std::string::npos; });
    };
    const CommandOutput searched = running.call("search", search_args("zarigüeya"));
    EXPECT_TRUE(tells_damage(searched)) << searched.data;
    for (int round = 0; round < 2; ++round) {
      const CommandOutput counted = running.call("index_counts");
      EXPECT_TRUE(tells_damage(counted)) << round << ": " << counted.data;
    }
  }
}

// What start-up sees of the shell: run() works like a session (index a folder, save settings),
// then quits the way the tray's quit does.
class SessionShell final : public Shell {
 public:
  std::function<void(AppState&)> session;
  std::shared_ptr<AppState> state;
  void add_dialog_service() override {}
  void add_hotkey_service(std::function<void(AppHandle&, const platform::Accelerator&, platform::ShortcutState)>) override {}
  void manage(std::shared_ptr<AppState> s) override { state = std::move(s); }
  void set_command_handler(std::shared_ptr<CommandHandler>) override {}
  void set_setup(std::function<mc::Status<std::string>(const AppHandlePtr&)>) override {}
  void set_close_handler(std::function<void(AppHandle&)>) override {}
  mc::Result<int, std::string> run(AppContext) override {
    session(*state);
    return 0;
  }
};

TEST(StateEngine, QuitClosesTheDatabaseCleanly) {
  Corpus c;
  yelto::testing::TempDir data;
  platform::MapEnvironment env;
  env.set("LOCALAPPDATA", data.path());
  const std::string state_file = data / "Yelto/data/state.halv";
  auto backend = state_engine_backend(test_extraction());
  SessionShell shell;
  bool open_during_session = false;
  shell.session = [&](AppState& s) {
    auto g = s.engine.lock();
    ASSERT_TRUE(g->index_paths({c.docs}).ok());
    state::Config config = *g->load_config();
    config.ui.theme = "oscuro";
    ASSERT_TRUE(g->save_config(config).ok());
    open_during_session = database_marked_open(state_file);
  };
  StartupDeps deps;
  deps.env = &env;
  deps.engine = backend.get();
  deps.shell = &shell;
  deps.background = jobs::background(jobs::JobBodies{}, test_extraction());
  deps.build_context = [] { return build_app_context(AssetTable{}); };
  ASSERT_EQ(run_startup(deps), 0);
  EXPECT_TRUE(open_during_session);
  EXPECT_FALSE(database_marked_open(state_file));
  {
    auto g = shell.state->engine.lock();
    EXPECT_FALSE(g->is_open());
    EXPECT_EQ(g->jobs_engine(), nullptr);
  }

  // The next start finds what the session left.
  auto again = open_engine(env, *backend);
  ASSERT_TRUE(again.ok()) << again.error().debug();
  EXPECT_EQ(again->num_docs(), 3u);
  EXPECT_EQ(again->load_config()->ui.theme, "oscuro");
  again->close();
  EXPECT_FALSE(database_marked_open(state_file));
}

}  // namespace
}  // namespace yelto::app
