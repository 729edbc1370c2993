// The search, preview and count commands: what reaches the engine, and the engine's answers as the
// page receives them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "yelto-app/tests/commands_fixture.h"

namespace yelto::commands {
namespace {

using testing::CommandRig;
using testing::failure;
using testing::ok_json;
using std::chrono::seconds;
namespace json = morvane::common::json;

const char kFilters[] =
    R"({"name":"informe","from":"ana","to":"","folder":"docs","ext":".PDF","dateFromMs":-5,"sizeMin":1000,"sizeMax":0})";

std::string search_args(const std::string& text, const std::string& sort, const std::string& offset,
                        const std::string& filters = kFilters) {
  return R"({"text":)" + testing::json_string(text) + R"(,"types":["pdf","DOCX"],"scope":"mail","searchIn":"name",)" +
         R"("filters":)" + filters + R"(,"sort":)" + sort + R"(,"offset":)" + offset + "}";
}

TEST(SearchCommands, SearchHandsEveryArgumentToTheEngineWithAFixedPageSize) {
  CommandRig rig;
  ASSERT_EQ(rig.call("search", search_args("  año  2024 ", R"({"field":"date","dir":"ASC"})", "400")),
            ok_json(R"({"total":0,"hits":[]})"));
  // The positional forms of the two records read the same.
  ASSERT_EQ(rig.call("search", search_args("x", R"(["name","asc"])", "0", R"(["","","","","",0,0,0,true])")),
            ok_json(R"({"total":0,"hits":[]})"));
  ASSERT_EQ(rig.index->queries.size(), 2u);
  const app::SearchQuery& q = rig.index->queries[0];
  EXPECT_EQ(q.text, "  año  2024 ");  // the engine splits and folds the words
  EXPECT_EQ(q.types, (std::vector<std::string>{"pdf", "DOCX"}));
  EXPECT_EQ(q.scope, "mail");
  EXPECT_EQ(q.search_in, "name");
  EXPECT_EQ(q.filters, (app::Filters{"informe", "ana", "", "docs", ".PDF", -5, 1000, 0, false}));
  EXPECT_EQ(q.sort_field, "date");
  EXPECT_EQ(q.sort_dir, "ASC");  // only the engine decides what "ASC" means (descending)
  EXPECT_EQ(q.limit, 200u);
  EXPECT_EQ(q.offset, 400u);
  const app::SearchQuery& p = rig.index->queries[1];
  EXPECT_EQ(p.filters, (app::Filters{"", "", "", "", "", 0, 0, 0, true}));
  EXPECT_EQ(p.sort_field, "name");
  EXPECT_EQ(p.sort_dir, "asc");
  EXPECT_EQ(p.offset, 0u);
}

TEST(SearchCommands, SearchAnswersTheEnginesPageUnchanged) {
  CommandRig rig;
  app::SearchHit mail;
  mail.id = "pst:/m/a#b.pst#2097188";
  mail.title = "Reunión <martes>";
  mail.source = "mail";
  mail.modified_ms = 1700000000000;
  mail.uri = "pst:/m/a#b.pst#2097188";
  mail.snippet = "… la <mark>reunión</mark> del &lt;martes&gt; …";
  mail.from = "Ana <ana@example.org>";
  mail.to = "";
  app::SearchHit file;
  file.id = "/home/ana/informe.pdf";
  file.title = "informe.pdf";
  file.ext = "pdf";
  file.source = "file";
  file.size = 0;
  file.uri = "/home/ana/informe.pdf";
  file.folder = "/home/ana";
  rig.index->page = app::SearchPage{1234, {mail, file}};
  EXPECT_EQ(rig.call("search", search_args("reunión", R"(["relevance","desc"])", "0")),
            ok_json(R"({"total":1234,"hits":[)"
                    R"({"id":"pst:/m/a#b.pst#2097188","title":"Reunión <martes>","score":0.0,"ext":null,)"
                    R"("source":"mail","modifiedMs":1700000000000,"size":null,"uri":"pst:/m/a#b.pst#2097188",)"
                    R"("snippet":"… la <mark>reunión</mark> del &lt;martes&gt; …","from":"Ana <ana@example.org>",)"
                    R"("to":"","folder":null},)"
                    R"({"id":"/home/ana/informe.pdf","title":"informe.pdf","score":0.0,"ext":"pdf",)"
                    R"("source":"file","modifiedMs":null,"size":0,"uri":"/home/ana/informe.pdf","snippet":"",)"
                    R"("from":null,"to":null,"folder":"/home/ana"}]})"));
  // An index failure is answered with the engine's own message.
  rig.index->fail_search = "Index corrupted: segment 8a1c";
  EXPECT_EQ(rig.call("search", search_args("", R"(["relevance","desc"])", "0")),
            failure("Index corrupted: segment 8a1c"));
}

// A hit says why its file's text was not read from the store's row of its own key: the page's
// keys are looked up in one call, nothing else is read, and what the search handed over is
// replaced by what the store holds. A look-up that fails leaves the hits without notes.
TEST(SearchCommands, SearchLooksUpOnlyItsOwnHitsAmongTheFilesNotRead) {
  CommandRig rig;
  app::SearchPage page{3, {}};
  for (const char* id : {"/d/a.xls", "/d/b.xls", "/d/c.xls"}) {
    app::SearchHit hit;
    hit.id = id;
    hit.uri = id;
    hit.source = "file";
    page.hits.push_back(hit);
  }
  page.hits[2].unread = "del índice";
  rig.index->page = page;
  rig.store->unread = {{"/d/b.xls", "libro dañado"}, {"/d/otro.xls", "otro"}};
  const auto notes = [&] {
    std::vector<std::string> out;
    const app::CommandOutput answer = *rig.call("search", search_args("xls", R"(["relevance","desc"])", "0"));
    EXPECT_EQ(answer.kind, app::CommandOutput::Kind::Json) << answer.data;
    auto v = json::parse(answer.data);
    if (!v.ok()) return out;
    for (const json::Value& hit : v->as_object().find("hits")->as_array()) {
      const json::Value* why = hit.as_object().find("unread");
      out.push_back(why ? why->as_string() : "-");
    }
    return out;
  };
  EXPECT_EQ(notes(), (std::vector<std::string>{"-", "libro dañado", "-"}));
  EXPECT_EQ(rig.store->unread_asked, (std::vector<std::vector<std::string>>{{"/d/a.xls", "/d/b.xls", "/d/c.xls"}}));
  rig.store->fail_unread = true;
  EXPECT_EQ(notes(), (std::vector<std::string>{"-", "-", "-"}));
}

TEST(SearchCommands, PreviewIsTheDocumentsOrNull) {
  CommandRig rig;
  rig.index->previews["/d/a#1.txt"] = app::Preview{"a#1.txt", "/d/a#1.txt", "x &amp; <mark>hola</mark>", 1};
  EXPECT_EQ(rig.call("get_preview", R"({"id":"/d/a#1.txt","query":"HOLA"})"),
            ok_json(R"({"title":"a#1.txt","uri":"/d/a#1.txt","html":"x &amp; <mark>hola</mark>","matchCount":1})"));
  EXPECT_EQ(rig.call("get_preview", R"({"id":"/d/none.txt","query":""})"), ok_json("null"));
  EXPECT_EQ(rig.index->preview_calls,
            (std::vector<std::pair<std::string, std::string>>{{"/d/a#1.txt", "HOLA"}, {"/d/none.txt", ""}}));
  EXPECT_EQ(rig.call("get_preview", R"({"id":"/d/a#1.txt"})"),
            failure("invalid args `query` for command `get_preview`: command get_preview missing required key query"));
  rig.index->fail_search = "Index corrupted: store block";
  EXPECT_EQ(rig.call("get_preview", R"({"id":"/d/a#1.txt","query":"x"})"), failure("Index corrupted: store block"));
}

TEST(SearchCommands, CountsBySource) {
  CommandRig rig;
  rig.index->counts = app::IndexCounts{120, 0, 18446744073709551615u};
  EXPECT_EQ(rig.call("index_counts"), ok_json(R"({"files":120,"mail":0,"attachments":18446744073709551615})"));
  // Counts that could not be made fail as a search does: three zeros would tell an empty index.
  rig.index->fail_search = "Index corrupted: the index must be rebuilt";
  EXPECT_EQ(rig.call("index_counts"), failure("Index corrupted: the index must be rebuilt"));
  rig.index->fail_search.reset();
  CommandRig::poison(rig.state->engine);
  EXPECT_EQ(rig.call("index_counts"), failure("estado bloqueado"));
}

// The answer of a command the dispatcher runs on a thread of its own, as the shell calls it.
std::future<std::optional<app::CommandOutput>> call_async(CommandRig& rig, std::string_view name,
                                                         const std::string& args) {
  auto promise = std::make_shared<std::promise<std::optional<app::CommandOutput>>>();
  auto answer = promise->get_future();
  rig.dispatcher->invoke_async(rig.app, name, app::CommandInput(morvane::common::json::parse(args).value()),
                               [promise](std::optional<app::CommandOutput> out) { promise->set_value(std::move(out)); });
  return answer;
}

// A search under way (held inside the index) holds up nothing else: the commands the window's
// thread answers, a preview, a local file's admission and a newer search all answer meanwhile.
TEST(SearchCommands, ASearchUnderWayHoldsUpNoOtherCommand) {
  yelto::testing::TempDir tree;
  const std::string file = tree.write("docs/a.txt", "hola");
  state::Config config = state::default_config();
  config.indexing.paths = {tree / "docs"};
  CommandRig rig(config);
  rig.index->docs = 7;
  rig.index->counts = app::IndexCounts{5, 1, 1};
  rig.index->page = app::SearchPage{7, {}};
  rig.index->previews["/d/a.txt"] = app::Preview{"a.txt", "/d/a.txt", "hola", 0};
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  rig.index->while_searching = [&](const app::SearchQuery& q) {
    if (q.text != "lento") return;
    entered.set_value();
    released.wait();
  };
  auto slow = call_async(rig, "search", search_args("lento", R"(["relevance","desc"])", "0"));
  ASSERT_EQ(entered.get_future().wait_for(seconds(20)), std::future_status::ready);

  auto meanwhile = std::async(std::launch::async, [&] {
    std::vector<std::optional<app::CommandOutput>> out;
    for (const char* name : {"num_docs", "index_counts", "get_config"}) out.push_back(rig.call(name));
    out.push_back(rig.call("get_preview", R"({"id":"/d/a.txt","query":""})"));
    out.push_back(rig.call("read_text_raw", R"({"path":)" + testing::json_string(file) + "}"));
    out.push_back(call_async(rig, "search", search_args("rápido", R"(["relevance","desc"])", "0")).get());
    return out;
  });
  const bool answered = meanwhile.wait_for(seconds(10)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered) << "the commands waited for the search";
  const auto out = meanwhile.get();
  EXPECT_EQ(out[0], ok_json("7"));
  EXPECT_EQ(out[1], ok_json(R"({"files":5,"mail":1,"attachments":1})"));
  EXPECT_EQ(out[2]->kind, app::CommandOutput::Kind::Json);
  EXPECT_EQ(out[3], ok_json(R"({"title":"a.txt","uri":"/d/a.txt","html":"hola","matchCount":0})"));
  EXPECT_EQ(out[4], ok_json(R"("hola")"));
  EXPECT_EQ(out[5], ok_json(R"({"total":7,"hits":[]})"));
  // The search that had started runs to its end (the page drops an answer it no longer wants).
  ASSERT_EQ(slow.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(slow.get(), ok_json(R"({"total":7,"hits":[]})"));
}

// Searches wait for the engine lock only to take the index's view; one that newer typing replaced
// while it waited does not run, whatever the order the threads get the lock in. Further pages are
// searches too.
TEST(SearchCommands, ASearchReplacedBeforeItStartsDoesNotRun) {
  CommandRig rig;
  rig.index->page = app::SearchPage{3, {}};
  std::vector<std::future<std::optional<app::CommandOutput>>> answers;
  {
    auto engine = rig.state->engine.lock();  // a job's engine step under way
    for (const char* text : {"i", "in", "inf"}) answers.push_back(call_async(rig, "search", search_args(text, "[\"\",\"\"]", "0")));
    answers.push_back(call_async(rig, "search", search_args("inf", "[\"\",\"\"]", "200")));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& a : answers) ASSERT_EQ(a.wait_for(seconds(20)), std::future_status::ready);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(answers[i].get(), failure(std::string(kReplaced))) << i;
  EXPECT_EQ(answers[3].get(), ok_json(R"({"total":3,"hits":[]})"));
  std::lock_guard lock(rig.index->asked);
  ASSERT_EQ(rig.index->queries.size(), 1u);
  EXPECT_EQ(rig.index->queries[0].offset, 200u);
}


// While a job's engine step holds the lock, the selection passes over 20 hits: the previews it
// passed over give up without waiting for the lock (all but the one already waiting for it, which
// gives up once it has it), and only the newest preview runs.
TEST(SearchCommands, PreviewsOfHitsPassedOverGiveUpAndOnlyTheNewestRuns) {
  CommandRig rig;
  for (int i = 0; i < 20; ++i)
    rig.index->previews["/d/" + std::to_string(i) + ".txt"] =
        app::Preview{std::to_string(i) + ".txt", "/d/" + std::to_string(i) + ".txt", "hola", 0};
  std::vector<std::future<std::optional<app::CommandOutput>>> answers;
  const auto given_up = [&] {
    int n = 0;
    for (auto& a : answers) n += a.wait_for(seconds(0)) == std::future_status::ready;
    return n;
  };
  {
    auto engine = rig.state->engine.lock();  // a job's engine step under way
    for (int i = 0; i < 20; ++i)
      answers.push_back(call_async(rig, "get_preview", R"({"id":"/d/)" + std::to_string(i) + R"(.txt","query":""})"));
    // Every preview passed over but the one waiting for the lock answers while the lock is held.
    const auto until = std::chrono::steady_clock::now() + seconds(20);
    while (given_up() < 18 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_GE(given_up(), 18) << "previews passed over waited for the engine lock";
  }
  int replaced = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(answers[i].wait_for(seconds(20)), std::future_status::ready) << i;
    auto out = answers[i].get();
    if (i == 19) {
      EXPECT_EQ(out, ok_json(R"({"title":"19.txt","uri":"/d/19.txt","html":"hola","matchCount":0})"));
    } else {
      replaced += out == failure(std::string(kReplaced));
    }
  }
  EXPECT_EQ(replaced, 19);
  std::lock_guard lock(rig.index->asked);
  EXPECT_EQ(rig.index->preview_calls.size(), 1u);
}

}  // namespace
}  // namespace yelto::commands
