// The search, preview and count commands: what reaches the engine, and the engine's answers as the
// page receives them.
#include <gtest/gtest.h>

#include "yelto-app/tests/commands_fixture.h"

namespace yelto::commands {
namespace {

using testing::CommandRig;
using testing::failure;
using testing::ok_json;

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
  CommandRig::poison(rig.state->engine);
  EXPECT_EQ(rig.call("index_counts"), ok_json(R"({"files":0,"mail":0,"attachments":0})"));
}

}  // namespace
}  // namespace yelto::commands
