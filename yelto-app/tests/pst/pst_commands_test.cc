// The PST mail commands: the settings list and its counts, the id splitting and name sanitising
// tables, the mail view byte for byte, and the document commands over fakes and over enron.pst.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "morvane-common/bounded_call.h"
#include "morvane-common/utf8.h"
#include "yelto-app/src/main/commands/bodies.h"
#include "yelto-app/src/main/commands/mail_view.h"
#include "yelto-app/src/main/commands/pst_ids.h"
#include "yelto-app/src/main/commands/temp_files.h"
#include "yelto-app/src/main/mail/pst/pst_libpff.h"
#include "yelto-app/src/main/mail/pst/pst_walk.h"
#include "yelto-app/src/main/platform/temp_folder.h"
#include "yelto-app/tests/commands_fixture.h"
#include "yelto-app/tests/pst/pst_fakes.h"

namespace yelto::commands {
namespace {

using testing::CommandRig;
using testing::failure;
using testing::json_string;
using testing::ok_json;
namespace pst = mail::pst;
namespace pf = mail::pst::testing;
namespace json = morvane::common::json;

std::string id_arg(const std::string& id) { return R"({"id":)" + json_string(id) + "}"; }
std::string path_arg(const std::string& p) { return R"({"path":)" + json_string(p) + "}"; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// --- Settings commands ----------------------------------------------------------------------------

TEST(PstCommands, AddPstAppendsOnceSavesAlwaysAndQueuesEveryTime) {
  CommandRig rig;
  EXPECT_EQ(rig.call("add_pst", path_arg("C:\\mail#2024.pst")), ok_json("null"));
  EXPECT_EQ(rig.call("add_pst", path_arg("/b.pst")), ok_json("null"));
  const int saves = rig.store->saves;
  EXPECT_EQ(rig.call("add_pst", path_arg("C:\\mail#2024.pst")), ok_json("null"));
  EXPECT_EQ(rig.store->saves, saves + 1);  // saved although nothing changed
  EXPECT_EQ(rig.store->config->indexing.pst_paths, (std::vector<std::string>{"C:\\mail#2024.pst", "/b.pst"}));
  const auto jobs = rig.jobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[2], app::Job{app::Job::IndexPst{"C:\\mail#2024.pst"}});
}

// A listed PST file is followed as a listed file while it is listed: added, it is watched (its
// changes queue its job); removed, it is no longer. A change the settings did not store changes
// no watch: the change handler takes the PST files the settings list.
TEST(PstCommands, AListedFileIsWatchedWhileTheSettingsListIt) {
  using W = app::WatchCommand;
  CommandRig rig;
  EXPECT_EQ(rig.call("add_pst", path_arg("/m/a.pst")), ok_json("null"));
  EXPECT_EQ(rig.watches(), (std::vector<W>{{W::Kind::Watch, "/m/a.pst"}}));
  EXPECT_EQ(rig.call("remove_pst", path_arg("/m/a.pst")), ok_json("null"));
  EXPECT_EQ(rig.watches(), (std::vector<W>{{W::Kind::Unwatch, "/m/a.pst"}}));

  CommandRig unsaved;
  unsaved.store->fail_load = true;
  EXPECT_EQ(unsaved.call("add_pst", path_arg("/m/a.pst")), failure("lectura rota"));
  EXPECT_EQ(unsaved.call("remove_pst", path_arg("/m/a.pst")), failure("lectura rota"));
  EXPECT_TRUE(unsaved.watches().empty());
}

TEST(PstCommands, SettingsFailuresStillQueueTheJobAndAreReported) {
  CommandRig poisoned;
  CommandRig::poison(poisoned.state->engine);
  EXPECT_EQ(poisoned.call("add_pst", path_arg("/a.pst")), failure("estado bloqueado"));
  EXPECT_EQ(poisoned.jobs(), (std::vector<app::Job>{app::Job{app::Job::IndexPst{"/a.pst"}}}));
  EXPECT_TRUE(poisoned.store->config->indexing.pst_paths.empty());

  CommandRig unreadable;
  unreadable.store->fail_load = true;
  EXPECT_EQ(unreadable.call("remove_pst", path_arg("/a.pst")), failure("lectura rota"));
  EXPECT_EQ(unreadable.jobs(), (std::vector<app::Job>{app::Job{app::Job::RemovePst{"/a.pst"}}}));

  CommandRig closed;
  closed.job_rx.reset();
  EXPECT_EQ(closed.call("add_pst", path_arg("/a.pst")), failure("sending on a closed channel"));
  EXPECT_EQ(closed.store->config->indexing.pst_paths, std::vector<std::string>{"/a.pst"});  // stays made
}

// Removing a PST file from the list queues its removal and looks at no file: the command runs on the
// window's thread, which a listed file on a share that stopped answering would hold. The removal job
// finds the path that names the same file and indexes it (PstJob tests).
TEST(PstCommands, RemovingAPstFileLooksAtNoFile) {
  yelto::testing::TempDir dir;
  const std::string first = dir.path() + "/correo.pst", second = dir.path() + "/copia.pst",
                    other = dir.path() + "/otro.pst";
  std::ofstream(first) << "pst";
  std::ofstream(other) << "pst";
  std::filesystem::create_hard_link(first, second);
  state::Config c = state::default_config();
  c.indexing.pst_paths = {first, other, second};
  CommandRig rig(c);
  EXPECT_EQ(rig.call("remove_pst", path_arg(first)), ok_json("null"));
  EXPECT_EQ(rig.jobs(), std::vector<app::Job>{app::Job{app::Job::RemovePst{first}}});
  EXPECT_EQ(rig.call("remove_pst", path_arg(other)), ok_json("null"));
  EXPECT_EQ(rig.jobs(), std::vector<app::Job>{app::Job{app::Job::RemovePst{other}}});
}

TEST(PstCommands, RemovePstDropsEveryEqualEntryOnly) {
  state::Config c = state::default_config();
  c.indexing.pst_paths = {"/a.pst", "/A.pst", "/a.pst", "/a.pst "};
  CommandRig rig(c);
  EXPECT_EQ(rig.call("remove_pst", path_arg("/a.pst")), ok_json("null"));
  EXPECT_EQ(rig.store->config->indexing.pst_paths, (std::vector<std::string>{"/A.pst", "/a.pst "}));
  const int saves = rig.store->saves;
  EXPECT_EQ(rig.call("remove_pst", path_arg("/no.pst")), ok_json("null"));
  EXPECT_EQ(rig.store->saves, saves + 1);
  EXPECT_EQ(rig.jobs().back(), app::Job{app::Job::RemovePst{"/no.pst"}});
}

TEST(PstCommands, PstInfosCountMailsAndAttachmentsByPrefix) {
  state::Config c = state::default_config();
  c.indexing.pst_paths = {"/m/a.pst", "/m/a.pst2", "/m/nunca.pst", "/m/a.pst#b.pst"};
  CommandRig rig(c);
  for (int i = 0; i < 10; ++i) rig.store->mtimes.push_back({"pst:/m/a.pst#" + std::to_string(36 + 32 * i), "1"});
  for (int i = 0; i < 3; ++i) rig.store->mtimes.push_back({"pst:/m/a.pst#36#att:" + std::to_string(i), "1"});
  rig.store->mtimes.push_back({"pst:/m/a.pst2#36", "1"});
  rig.store->mtimes.push_back({"pstfile::/m/a.pst", "1:2"});
  // A file whose path goes on after "#": its keys begin with the other file's prefix, and count
  // for it alone.
  rig.store->mtimes.push_back({"pst:/m/a.pst#b.pst#36", "1"});
  rig.store->mtimes.push_back({"pst:/m/a.pst#b.pst#36#att:0", "1"});
  std::sort(rig.store->mtimes.begin(), rig.store->mtimes.end());
  // `count` holds the mails and the attachments together; beside it each apart.
  EXPECT_EQ(rig.call("pst_infos"),
            ok_json(R"([{"path":"/m/a.pst","count":13,"enabled":true,"mails":10,"attachments":3},)"
                    R"({"path":"/m/a.pst2","count":1,"enabled":true,"mails":1,"attachments":0},)"
                    R"({"path":"/m/nunca.pst","count":0,"enabled":true,"mails":0,"attachments":0},)"
                    R"({"path":"/m/a.pst#b.pst","count":2,"enabled":true,"mails":1,"attachments":1}])"));
  // Counts that cannot be read are told as a failure, never as files of 0 mails.
  rig.store->fail_mtimes = true;
  EXPECT_EQ(rig.call("pst_infos"), failure("DB corrupted: mtimes"));
  CommandRig empty;
  EXPECT_EQ(empty.call("pst_infos"), ok_json("[]"));
  empty.store->fail_load = true;
  EXPECT_EQ(empty.call("pst_infos"), failure("lectura rota"));
  CommandRig::poison(empty.state->engine);
  EXPECT_EQ(empty.call("pst_infos"), failure("estado bloqueado"));
}

// One file listed under two paths is indexed under the first: the other path's row says which
// listed path holds its mail, from that path's own row, and only while it says something true of
// the list: a path it names that is no longer listed, or itself, holds nothing of it, and a path
// that holds mail of its own is no such path.
TEST(PstCommands, PstInfosNameTheListedPathThatHoldsTheMailOfAFileListedTwice) {
  struct Case {
    const char* what;
    std::vector<std::string> listed;
    std::vector<state::MtimeRow> rows;
    const char* answer;
  };
  const Case cases[] = {
      {"named by its own row", {"/m/a.pst", "/m/b.pst"}, {{"pstfile::/m/b.pst", "same:/m/a.pst"}},
       R"([{"path":"/m/a.pst","count":1,"enabled":true,"mails":1,"attachments":0},)"
       R"({"path":"/m/b.pst","count":0,"enabled":true,"mails":0,"attachments":0,"sameAs":"/m/a.pst"}])"},
      {"the path named is no longer listed", {"/m/b.pst"}, {{"pstfile::/m/b.pst", "same:/m/a.pst"}},
       R"([{"path":"/m/b.pst","count":0,"enabled":true,"mails":0,"attachments":0}])"},
      {"its row names itself", {"/m/a.pst", "/m/b.pst"}, {{"pstfile::/m/b.pst", "same:/m/b.pst"}},
       R"([{"path":"/m/a.pst","count":1,"enabled":true,"mails":1,"attachments":0},)"
       R"({"path":"/m/b.pst","count":0,"enabled":true,"mails":0,"attachments":0}])"},
      {"it holds mail of its own", {"/m/a.pst", "/m/b.pst"},
       {{"pstfile::/m/b.pst", "same:/m/a.pst"}, {"pst:/m/b.pst#36", "1"}},
       R"([{"path":"/m/a.pst","count":1,"enabled":true,"mails":1,"attachments":0},)"
       R"({"path":"/m/b.pst","count":1,"enabled":true,"mails":1,"attachments":0}])"},
      {"its row is a signature", {"/m/a.pst", "/m/b.pst"}, {{"pstfile::/m/b.pst", "1:2"}},
       R"([{"path":"/m/a.pst","count":1,"enabled":true,"mails":1,"attachments":0},)"
       R"({"path":"/m/b.pst","count":0,"enabled":true,"mails":0,"attachments":0}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state::Config config = state::default_config();
    config.indexing.pst_paths = c.listed;
    CommandRig rig(config);
    rig.store->mtimes = c.rows;
    rig.store->mtimes.push_back({"pst:/m/a.pst#36", "1"});
    rig.store->mtimes.push_back({"pstfile::/m/a.pst", "1:2"});
    std::sort(rig.store->mtimes.begin(), rig.store->mtimes.end());
    EXPECT_EQ(rig.call("pst_infos"), ok_json(c.answer));
  }
}

// What the last job of a listed file said of it, when that job could not read it whole or found it
// not at its path, is on the file's row: the page hears "pst:state" once, as the job ends (the jobs
// at start often end before it listens), and without it would list such a file as read whole. Taking
// the file out of the list drops it, and so does listing it anew (its new job tells); a file listed
// already keeps it.
TEST(PstCommands, PstInfosTellWhatTheLastJobSaidOfAFileNotReadWhole) {
  state::Config c = state::default_config();
  c.indexing.pst_paths = {"/m/ida.pst", "/m/cambiada.pst", "/m/entera.pst"};
  CommandRig rig(c);
  rig.store->mtimes.push_back({"pst:/m/cambiada.pst#36", "1"});
  {
    auto states = rig.state->pst_states.lock();
    (*states)["/m/ida.pst"] = app::PstState{.path = "/m/ida.pst", .missing = true};
    (*states)["/m/cambiada.pst"] =
        app::PstState{.path = "/m/cambiada.pst", .mails = 2, .unread_folders = 1, .changed = true, .kept = 1};
  }
  EXPECT_EQ(rig.call("pst_infos"),
            ok_json(R"([{"path":"/m/ida.pst","count":0,"enabled":true,"mails":0,"attachments":0,)"
                    R"("state":{"path":"/m/ida.pst","mails":0,"unreadMails":0,"unreadFolders":0,)"
                    R"("unreadAttachments":0,"complete":false,"missing":true}},)"
                    R"({"path":"/m/cambiada.pst","count":1,"enabled":true,"mails":1,"attachments":0,)"
                    R"("state":{"path":"/m/cambiada.pst","mails":2,"unreadMails":0,"unreadFolders":1,)"
                    R"("unreadAttachments":0,"complete":false,"changed":true,"kept":1}},)"
                    R"({"path":"/m/entera.pst","count":0,"enabled":true,"mails":0,"attachments":0}])"));

  EXPECT_EQ(rig.call("add_pst", path_arg("/m/cambiada.pst")), ok_json("null"));
  EXPECT_TRUE(rig.state->pst_states.lock()->contains("/m/cambiada.pst")) << "listed already: its job tells anew";
  EXPECT_EQ(rig.call("remove_pst", path_arg("/m/ida.pst")), ok_json("null"));
  EXPECT_FALSE(rig.state->pst_states.lock()->contains("/m/ida.pst"));
  rig.state->pst_states.lock()->emplace("/m/ida.pst", app::PstState{.path = "/m/ida.pst", .missing = true});
  EXPECT_EQ(rig.call("add_pst", path_arg("/m/ida.pst")), ok_json("null"));
  EXPECT_FALSE(rig.state->pst_states.lock()->contains("/m/ida.pst")) << "listed anew: what was said before is older";
}

// --- Ids and names --------------------------------------------------------------------------------

TEST(PstCommands, MailIdSteps) {
  struct Case {
    std::string id;
    std::optional<std::pair<std::string, std::uint32_t>> want;
    std::string error;
  };
  const Case cases[] = {
      {"pst:C:\\mail#2024.pst#12", std::pair<std::string, std::uint32_t>{"C:\\mail#2024.pst", 12}, ""},
      {"pst:/a.pst#+12", std::pair<std::string, std::uint32_t>{"/a.pst", 12}, ""},
      {"pst:#4294967295", std::pair<std::string, std::uint32_t>{"", 4294967295u}, ""},
      {"pst:/a.pst#4294967296", std::nullopt, "nodo invalido"},
      {"pst:/a.pst#", std::nullopt, "nodo invalido"},
      {"pst:/a.pst#+", std::nullopt, "nodo invalido"},
      {"pst:/a.pst#-", std::nullopt, "nodo invalido"},
      {"pst:/a.pst#-12", std::nullopt, "nodo invalido"},
      {"pst:/a.pst#12a", std::nullopt, "nodo invalido"},
      {"pst:/a.pst#1 2", std::nullopt, "nodo invalido"},
      {"pst:/a.pst", std::nullopt, "id sin nodo"},
      {"PST:/a.pst#12", std::nullopt, "no es un correo"},
      {"outlook:0000ABCD", std::nullopt, "no es un correo"},
      {"", std::nullopt, "no es un correo"},
  };
  for (const Case& c : cases) {
    auto r = parse_mail_id(c.id, kMailTexts);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.id;
      EXPECT_EQ(r->path, c.want->first) << c.id;
      EXPECT_EQ(r->node, c.want->second) << c.id;
    } else {
      ASSERT_FALSE(r.ok()) << c.id;
      EXPECT_EQ(r.error(), c.error) << c.id;
    }
  }
}

TEST(PstCommands, AttachmentIdStepsWithEachCommandsWording) {
  struct Case {
    std::string id;
    std::string open_error, path_error;  // "" = parses
  };
  const Case cases[] = {
      {"pst:/m/a#b.pst#12#att:3", "", ""},
      {"pst:/m/a.pst#12#att:+18446744073709551615", "", ""},
      {"pst:/m/a.pst#12#att:18446744073709551616", "índice inválido", "indice invalido"},
      {"pst:/m/a.pst#12#att:", "índice inválido", "indice invalido"},
      {"pst:/m/a.pst#x#att:", "nodo inválido", "nodo invalido"},  // the node is checked first
      {"pst:/m/a.pst#att:3", "id sin nodo", "id sin nodo"},         // the owner has no "#"
      {"pst:/m/a.pst#12#att:1#att:2", "nodo inválido", "nodo invalido"},  // node text "att:1"
      {"pst:/m/a.pst#12", "id sin #att:", "id sin #att:"},
      {"outlook:x#att:0", "no es un adjunto", "no es un adjunto"},
      {"Pst:/m/a.pst#12#att:0", "no es un adjunto", "no es un adjunto"},
  };
  for (const Case& c : cases) {
    auto open = parse_attachment_id(c.id, kOpenAttachmentTexts);
    auto path = parse_attachment_id(c.id, kAttachmentPathTexts);
    EXPECT_EQ(open.ok() ? "" : open.error(), c.open_error) << c.id;
    EXPECT_EQ(path.ok() ? "" : path.error(), c.path_error) << c.id;
  }
  auto r = parse_attachment_id("pst:/m/a#b.pst#12#att:3", kOpenAttachmentTexts);
  EXPECT_EQ(r->path, "/m/a#b.pst");
  EXPECT_EQ(r->node, 12u);
  EXPECT_EQ(r->index, 3u);
}

TEST(PstCommands, FileNameSanitisers) {
  EXPECT_EQ(mail_view_file_name("Re: a/b ¿sí? \"x\" *<>|\\"), "Re_ a_b ¿sí_ _x_ _____");
  EXPECT_EQ(mail_view_file_name(std::string(100, 'a')), std::string(80, 'a'));
  std::string accented;
  for (int i = 0; i < 90; ++i) accented += "é";
  std::string want;
  for (int i = 0; i < 80; ++i) want += "é";
  EXPECT_EQ(mail_view_file_name(accented), want);  // whole characters, not bytes
  EXPECT_EQ(mail_view_file_name("a.\x01."), "a.\x01.");  // the Part's sanitiser keeps controls and dots
  EXPECT_EQ(attachment_file_name(std::string(100, 'b') + ":?"), std::string(100, 'b') + "__");

  struct Case {
    std::string sanitised, fallback, want;
  };
  const Case cases[] = {
      {"informe.pdf", "adjunto", "informe.pdf"},
      {"   ", "adjunto", "adjunto"},
      {"", "correo", "correo"},
      {".", "adjunto", "adjunto"},
      {"..", "adjunto", "adjunto"},
      {". .\x01", "correo", "correo"},
      {"a\x01\tb\x7f.txt", "adjunto", "ab.txt"},
      {"informe. ", "adjunto", "informe"},
      {"CON", "adjunto", "_CON"},
      {"nul.txt", "adjunto", "_nul.txt"},
      {"console.txt", "adjunto", "console.txt"},
      {"..informe", "adjunto", "..informe"},
  };
  for (const Case& c : cases) EXPECT_EQ(temp_file_name(c.sanitised, c.fallback), c.want) << c.sanitised;
}

TEST(PstCommands, HtmlEscapeKeepsQuotes) {
  EXPECT_EQ(html_escape("<a href=\"x\">&amp;'</a>"), "&lt;a href=\"x\"&gt;&amp;amp;'&lt;/a&gt;");
}

TEST(PstCommands, MailViewByteForByte) {
  pst::PstMail mail;
  mail.subject = "Cena \"viernes\" <b>";
  mail.from = "Ana <ana@x.es>";
  mail.to = "Luis & Eva";
  mail.body = "Línea 1\n<script>x</script>";
  mail.received_ms = 989858340000;
  mail.attachments = {{"menú.pdf", "", 0}, {"a<b>.txt", "", 0}};
  const std::string want =
      "<!doctype html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>Cena \"viernes\" &lt;b&gt;</title><style>"
      "body{font-family:'Segoe UI',system-ui,sans-serif;max-width:820px;margin:32px auto;padding:0 18px;color:#1d1d1f;"
      "line-height:1.65;}.h{background:#f5f5f7;border:.5px solid #e3e3e6;border-radius:12px;padding:16px 20px;"
      "margin-bottom:20px;}.h .r{margin:4px 0;font-size:14px;}.h .l{color:#86868b;display:inline-block;width:78px;}"
      ".subj{font-size:20px;font-weight:650;margin:0 0 12px;}.body{white-space:pre-wrap;word-wrap:break-word;"
      "font-size:14.5px;}</style></head><body><div class=\"h\"><div class=\"subj\">Cena \"viernes\" &lt;b&gt;</div>"
      "<div class=\"r\"><span class=\"l\">De</span> Ana &lt;ana@x.es&gt;</div>"
      "<div class=\"r\"><span class=\"l\">Para</span> Luis &amp; Eva</div>"
      "<div class=\"r\"><span class=\"l\">Fecha</span> <span id=\"d\"></span></div>"
      "<div class=\"r\"><span class=\"l\">Adjuntos</span> menú.pdf, a&lt;b&gt;.txt</div></div>"
      "<div class=\"body\">Línea 1\n&lt;script&gt;x&lt;/script&gt;</div>"
      "<script>var ms=989858340000;document.getElementById(\"d\").textContent=ms>0?new Date(ms).toLocaleString():"
      "\"—\";</script></body></html>";
  EXPECT_EQ(mail_view_html(mail), want);
  pst::PstMail bare;
  const std::string v = mail_view_html(bare);
  EXPECT_NE(v.find("<span class=\"l\">Adjuntos</span> &mdash;</div>"), std::string::npos);
  EXPECT_NE(v.find("var ms=0;"), std::string::npos);
  bare.received_ms = -5;
  EXPECT_NE(mail_view_html(bare).find("var ms=-5;"), std::string::npos);
}

// --- Document commands over fake files ------------------------------------------------------------

// The PST files exist on disk (the admission check looks for them) but are read through the fake
// opener: a#b.pst holds the mails, sin-abrir.pst is configured but cannot be opened, and
// copia.pst is a file of the same content that is not configured.
struct FakeRig {
  yelto::testing::TempDir mail_dir;
  CommandRig rig;
  pf::FakeOpener files;
  std::unique_ptr<Dispatcher> dispatcher;
  std::string pst = mail_dir.write("m/a#b.pst", "PST");
  std::string unreadable = mail_dir.write("m/sin-abrir.pst", "PST");
  std::string copy = mail_dir.write("copia/a#b.pst", "PST");
  platform::TempFolder temp_folder{rig.temp.path() + "/Yelto"};

  FakeRig() {
    state::Config config = *rig.store->config;
    config.indexing.pst_paths = {pst, unreadable};
    EXPECT_TRUE(rig.state->engine.lock()->save_config(config).ok());
    pf::FakePst p;
    pf::FakeMessage m;
    m.props[pst::kTagSubject] = pf::unicode("Re: plan/2024: ¿listo?");
    m.props[pst::kTagSenderName] = pf::unicode("Ana");
    m.props[pst::kTagBody] = pf::unicode("<b>hola</b>");
    m.attachments.emplace();
    auto att = [](std::string name, std::string bytes) {
      pf::FakeAttachment a;
      if (!name.empty()) a.props[pst::kTagAttachLongFilename] = pf::unicode(name);
      a.bytes = std::move(bytes);
      return a;
    };
    m.attachments->assign({att("a:b?.txt", "uno"), att("", "sin nombre"), att("   ", "blancos"), att("vacío.txt", ""),
                           att("..", "puntos"), att("NUL.txt", "dispositivo")});
    p.messages[36] = m;
    pf::FakeMessage only_unnamed;
    only_unnamed.attachments.emplace();
    only_unnamed.attachments->push_back(att("", "x"));
    only_unnamed.props[pst::kTagBody] = pf::unicode("solo un adjunto sin nombre");
    p.messages[68] = only_unnamed;
    pf::FakeMessage blank_subject;
    blank_subject.props[pst::kTagSubject] = pf::unicode(" \t ");
    p.messages[100] = blank_subject;
    files.files[pst] = p;
    files.files[copy] = p;
    CommandServices s;
    s.opener = &rig.opener;
    s.temp_dir = temp_folder.path();
    s.temp_folder = &temp_folder;
    s.pst = &files;
    dispatcher = std::make_unique<Dispatcher>(std::move(s));
  }
  std::optional<app::CommandOutput> call(std::string_view name, const std::string& id) {
    auto parsed = json::parse(id_arg(id));
    return dispatcher->invoke(rig.app, name, app::CommandInput(std::move(parsed).value()));
  }
  std::string temp(const std::string& name) const { return rig.temp.path() + "/Yelto/" + name; }
  std::string id(const std::string& rest) const { return "pst:" + pst + "#" + rest; }
};

TEST(PstCommands, MailAttachmentsListsNamedAttachments) {
  FakeRig f;
  EXPECT_EQ(f.call("mail_attachments", f.id("36")),
            ok_json(R"([{"idx":0,"name":"a:b?.txt"},{"idx":1,"name":"vacío.txt"},{"idx":2,"name":".."},)"
                    R"({"idx":3,"name":"NUL.txt"}])"));
  EXPECT_EQ(f.call("mail_attachments", f.id("68")), ok_json("[]"));
  EXPECT_EQ(f.call("mail_attachments", "pst:" + f.unreadable + "#36"), failure("no se pudo leer el correo"));
  EXPECT_EQ(f.call("mail_attachments", f.id("99")), failure("mensaje: no existe el nodo"));
  EXPECT_EQ(f.call("mail_attachments", f.id("0")), failure("entry id: nodo 0"));
}

// Only the configured PST files are opened: a copy elsewhere, a file that is not a PST of the
// settings, or a link to the configured file answer the refusal, and nothing is read or written.
TEST(PstCommands, OnlyConfiguredPstFilesAreOpened) {
  FakeRig f;
  const std::string link = f.mail_dir / "enlace.pst";
  std::filesystem::create_symlink(f.pst, link);
  const std::string relative = "m/a#b.pst";
  for (const std::string& path : {f.copy, link, f.mail_dir / "m/nada.pst", relative}) {
    const std::string mail = "pst:" + path + "#36";
    const std::string want = "ruta no permitida: " + path;
    EXPECT_EQ(f.call("mail_attachments", mail), failure(want)) << path;
    EXPECT_EQ(f.call("open_mail", mail), failure(want)) << path;
    EXPECT_EQ(f.call("attachment_temp_path", mail + "#att:0"), failure(want)) << path;
    EXPECT_EQ(f.call("open_attachment", mail + "#att:0"), failure(want)) << path;
  }
  EXPECT_TRUE(f.rig.opener.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(f.temp("")));
  // Malformed ids still answer their own texts first.
  EXPECT_EQ(f.call("mail_attachments", "pst:" + f.unreadable), failure("id sin nodo"));
  // The configured one is read.
  EXPECT_EQ(f.call("attachment_temp_path", f.id("36#att:0")), ok_json(json_string(f.temp("a_b_.txt"))));
}

TEST(PstCommands, AttachmentCopiesAreSanitisedAndNeverReplaceAnotherFile) {
  FakeRig f;
  EXPECT_EQ(f.call("attachment_temp_path", f.id("36#att:0")), ok_json(json_string(f.temp("a_b_.txt"))));
  EXPECT_EQ(slurp(f.temp("a_b_.txt")), "uno");
  // The same attachment again reuses its copy; another file of that name is not replaced.
  EXPECT_EQ(f.call("attachment_temp_path", f.id("36#att:0")), ok_json(json_string(f.temp("a_b_.txt"))));
  std::ofstream(f.temp("a_b_.txt"), std::ios::trunc) << "otro contenido";
  EXPECT_EQ(f.call("attachment_temp_path", f.id("36#att:0")), ok_json(json_string(f.temp("a_b_ (2).txt"))));
  EXPECT_EQ(slurp(f.temp("a_b_.txt")), "otro contenido");
  // A link planted under the name is never written through.
  std::filesystem::create_symlink(f.rig.temp.path() + "/fuera.txt", f.temp("_NUL.txt"));
  EXPECT_EQ(f.call("attachment_temp_path", f.id("36#att:3")), ok_json(json_string(f.temp("_NUL (2).txt"))));
  EXPECT_FALSE(std::filesystem::exists(f.rig.temp.path() + "/fuera.txt"));
  EXPECT_EQ(f.call("attachment_temp_path", f.id("36#att:2")), ok_json(json_string(f.temp("adjunto"))));
  EXPECT_EQ(slurp(f.temp("adjunto")), "puntos");
  struct stat st;
  ASSERT_EQ(::stat(f.temp("adjunto").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(f.call("attachment_temp_path", f.id("36#att:1")), failure("el adjunto no tiene datos"));
  EXPECT_EQ(f.call("open_attachment", f.id("36#att:1")), failure("el adjunto no tiene datos"));
  EXPECT_EQ(f.call("attachment_temp_path", f.id("36#att:4")), failure("no se pudo leer el adjunto"));
  EXPECT_EQ(f.call("open_attachment", f.id("68#att:0")), failure("no se pudo leer el adjunto"));
  EXPECT_EQ(f.call("open_attachment", f.id("36#att:")), failure("índice inválido"));
  EXPECT_TRUE(f.rig.opener.calls.empty());
  EXPECT_EQ(f.call("open_attachment", f.id("36#att:0")), ok_json("null"));
  EXPECT_EQ(f.rig.opener.calls, std::vector<std::string>{"open " + f.temp("a_b_ (2).txt")});
  f.rig.opener.refuse = "xdg-open: no encontrado";
  EXPECT_EQ(f.call("open_attachment", f.id("36#att:0")), failure("xdg-open: no encontrado"));
}

TEST(PstCommands, OpenMailWritesTheViewAndOpensIt) {
  FakeRig f;
  EXPECT_EQ(f.call("open_mail", f.id("36")), ok_json("null"));
  const std::string view = f.temp("Re_ plan_2024_ ¿listo_.html");
  ASSERT_EQ(f.rig.opener.calls, std::vector<std::string>{"open " + view});
  const std::string html = slurp(view);
  EXPECT_NE(html.find("<div class=\"body\">&lt;b&gt;hola&lt;/b&gt;</div>"), std::string::npos);
  EXPECT_NE(html.find("a:b?.txt, vacío.txt, .., NUL.txt"), std::string::npos);
  EXPECT_EQ(f.call("open_mail", f.id("100")), ok_json("null"));
  EXPECT_TRUE(std::filesystem::exists(f.temp("correo.html")));
  // Another mail of the same (blank) subject writes the same view, replacing the first: mails
  // without a subject all share "correo.html", which must never run out of names.
  EXPECT_EQ(f.call("open_mail", f.id("68")), ok_json("null"));
  EXPECT_EQ(f.rig.opener.calls.back(), "open " + f.temp("correo.html"));
  EXPECT_NE(slurp(f.temp("correo.html")).find("solo un adjunto sin nombre"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(f.temp("correo (2).html")));
  // A link planted under the view's name is replaced, never written through; nothing else is left.
  std::filesystem::remove(f.temp("correo.html"));
  std::filesystem::create_symlink(f.rig.temp.path() + "/fuera.html", f.temp("correo.html"));
  EXPECT_EQ(f.call("open_mail", f.id("100")), ok_json("null"));
  EXPECT_FALSE(std::filesystem::exists(f.rig.temp.path() + "/fuera.html"));
  EXPECT_FALSE(std::filesystem::is_symlink(f.temp("correo.html")));
  EXPECT_EQ(slurp(f.temp("correo.html")).find("solo un adjunto sin nombre"), std::string::npos);
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(f.temp(""))) entries += e.path().extension() == ".html";
  EXPECT_EQ(entries, 2u);  // the subject's view and correo.html
  EXPECT_EQ(f.call("open_mail", f.id("36#att:0")), failure("nodo invalido"));
  EXPECT_EQ(f.call("open_mail", "pst:" + f.unreadable + "#36"), failure("no se pudo leer el correo"));
  // A temporary folder that cannot be made: the system's text.
  std::ofstream(f.rig.temp.path() + "/bloqueo") << "x";
  CommandServices s;
  s.opener = &f.rig.opener;
  s.temp_dir = f.rig.temp.path() + "/bloqueo/Yelto";
  s.pst = &f.files;
  Dispatcher d(std::move(s));
  auto out = d.invoke(f.rig.app, "open_mail", app::CommandInput(json::parse(id_arg(f.id("36"))).value()));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, app::CommandOutput::Kind::Error);
  EXPECT_EQ(out->data, "File exists (os error 17)");
}

// At quit the private temporary folder keeps only what was handed to another program: the copy
// opened in its program and the mail view stay, the copy made for the preview pane goes.
TEST(PstCommands, WhatWasOpenedOutsideOutlivesTheQuit) {
  FakeRig f;
  ASSERT_EQ(f.call("open_attachment", f.id("36#att:0")), ok_json("null"));
  ASSERT_EQ(f.call("open_mail", f.id("36")), ok_json("null"));
  ASSERT_EQ(f.call("attachment_temp_path", f.id("36#att:2")), ok_json(json_string(f.temp("adjunto"))));
  EXPECT_EQ(f.temp_folder.empty_except_kept(), 0u);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(f.temp(""))) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"a_b_.txt", "Re_ plan_2024_ ¿listo_.html"}));
}

// A quit while the desktop's opener is still watched empties the temporary folder: what is being
// opened, a copy of an attachment, a mail view or a file of the folder itself, is kept already.
TEST(PstCommands, AQuitWhileAFileIsBeingOpenedKeepsIt) {
  struct Case {
    const char* command;
    std::string arg;
    std::string file;
  };
  FakeRig f;
  const auto path_arg = [](const std::string& p) { return R"({"path":)" + json_string(p) + "}"; };
  const std::string opened = f.temp("informe.txt");
  const std::string shown = f.temp("cuentas.xlsx");
  const Case cases[] = {
      {"open_attachment", id_arg(f.id("36#att:0")), f.temp("a_b_.txt")},
      {"open_mail", id_arg(f.id("36")), f.temp("Re_ plan_2024_ ¿listo_.html")},
      {"open_in_source", path_arg(opened), opened},
      {"open_containing_folder", path_arg(shown), shown},
  };
  for (const Case& c : cases) {
    // The folder's own files, there again for each case (an earlier case's quit removed them).
    f.rig.temp.write("Yelto/informe.txt");
    f.rig.temp.write("Yelto/cuentas.xlsx");
    bool there = false;
    f.rig.opener.meanwhile = [&](const std::string& path) {
      EXPECT_EQ(path, c.file) << c.command;
      EXPECT_EQ(f.temp_folder.empty_except_kept(), 0u) << c.command;
      there = std::filesystem::exists(path);
    };
    auto out = f.dispatcher->invoke(f.rig.app, c.command, app::CommandInput(json::parse(c.arg).value()));
    EXPECT_EQ(out, ok_json("null")) << c.command;
    EXPECT_TRUE(there) << c.command;
  }
}

// Names past the 255 bytes one folder entry holds (Latin, CJK, emoji), from a fake mail and from
// the attachments of enron.pst renamed long: every copy and the mail view are written under a
// name cut on a character boundary that keeps its extension, so they can be previewed and opened.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

struct LongName {
  std::string name, bytes;
};

// The attachments of `node` in the fake file, under the given names.
void put_mail(FakeRig& f, std::uint32_t node, const std::string& subject, const std::vector<LongName>& atts) {
  pf::FakeMessage m;
  m.props[pst::kTagSubject] = pf::unicode(subject);
  m.attachments.emplace();
  for (const LongName& a : atts) {
    pf::FakeAttachment att;
    att.props[pst::kTagAttachLongFilename] = pf::unicode(a.name);
    att.bytes = a.bytes;
    m.attachments->push_back(std::move(att));
  }
  f.files.files[f.pst].messages[node] = std::move(m);
}

// The copy of attachment `idx` of `node`: its path, after checking its name and content.
std::string check_copy(FakeRig& f, std::uint32_t node, std::size_t idx, const LongName& att) {
  const std::string id = f.id(std::to_string(node) + "#att:" + std::to_string(idx));
  auto out = f.call("attachment_temp_path", id);
  if (!out || out->kind != app::CommandOutput::Kind::Json) {
    ADD_FAILURE() << att.name.size() << "-byte name: " << (out ? out->data : "no answer");
    return {};
  }
  const std::string path(json::parse(out->data)->as_string());
  const std::string name = std::filesystem::path(path).filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(morvane::common::utf8::is_valid(name)) << name;
  EXPECT_EQ(std::filesystem::path(name).extension(), std::filesystem::path(att.name).extension());
  EXPECT_EQ(name.substr(0, 40), att.name.substr(0, 40));
  EXPECT_EQ(slurp(path), att.bytes);
  EXPECT_EQ(f.call("open_attachment", id), ok_json("null"));
  return path;
}

TEST(PstCommands, NamesPastOneFolderEntryAreCutToFit) {
  FakeRig f;
  const std::vector<LongName> atts = {{repeat("informe trimestral ", 20) + ".pdf", "latin"},
                                      {repeat("四半期報告書", 30) + ".docx", "cjk"},
                                      {repeat("\U0001F4CE\U0001F4C8", 40) + ".xlsx", "emoji"}};
  put_mail(f, 140, repeat("\U0001F389", 80), atts);
  for (std::size_t i = 0; i < atts.size(); ++i) check_copy(f, 140, i, atts[i]);
  // A taken name gets its number inside the bound too, before the extension.
  const std::string first = check_copy(f, 140, 0, atts[0]);
  std::ofstream(first, std::ios::trunc) << "otro contenido";
  auto numbered = f.call("attachment_temp_path", f.id("140#att:0"));
  ASSERT_TRUE(numbered && numbered->kind == app::CommandOutput::Kind::Json) << (numbered ? numbered->data : "");
  const std::string second = std::filesystem::path(std::string(json::parse(numbered->data)->as_string())).filename();
  EXPECT_LE(second.size(), 255u);
  EXPECT_TRUE(second.ends_with(" (2).pdf")) << second;
  EXPECT_EQ(slurp(f.temp(second)), "latin");

  // 80 four-byte characters of subject: the view's name keeps whole characters and ".html".
  ASSERT_EQ(f.call("open_mail", f.id("140")), ok_json("null"));
  const std::string view = f.rig.opener.calls.back().substr(5);
  EXPECT_EQ(std::filesystem::path(view).filename(), repeat("\U0001F389", 62) + ".html");
  EXPECT_NE(slurp(view).find("<!doctype html>"), std::string::npos);
}

TEST(PstCommands, AttachmentsOfARealPstRenamedLongAreCopiedWhole) {
  // The first attachments of enron.pst with content, each given a long name of another script.
  auto opener = pst::libpff_opener();
  auto store = (*opener->open(KEL_PST_FIXTURE, pst::PstFormat::Unicode))->open_store();
  std::vector<std::string> contents;
  pst::walk_pst_folders(**store, *(*store)->ipm_subtree(), [&](const std::string&, pst::FolderHandle& folder) {
    for (std::size_t row = 0; row < folder.message_rows().value_or(0) && contents.size() < 3; ++row) {
      std::uint32_t id = 0;
      auto m = folder.open_message(row, id);
      if (!m.ok()) continue;
      for (pst::RawAttachment& raw : pst::read_attachments(**m)) {
        if (!raw.bytes.empty() && contents.size() < 3) contents.push_back(std::move(raw.bytes));
      }
    }
  });
  ASSERT_EQ(contents.size(), 3u);
  FakeRig f;
  const std::vector<LongName> atts = {{repeat("Enron quarterly forecast ", 12) + ".doc", contents[0]},
                                      {repeat("エンロン予測", 25) + ".xls", contents[1]},
                                      {repeat("\U0001F4CA", 70) + ".ppt", contents[2]}};
  put_mail(f, 150, "Forecast", atts);
  for (std::size_t i = 0; i < atts.size(); ++i) {
    ASSERT_GT(atts[i].name.size(), 255u);
    check_copy(f, 150, i, atts[i]);
  }
}

// --- Document commands over a real PST ------------------------------------------------------------

TEST(PstCommands, RealPstMailAndAttachment) {
  // The first mail of enron.pst with an attachment, found by walking the file.
  auto opener = pst::libpff_opener();
  auto store = (*opener->open(KEL_PST_FIXTURE, pst::PstFormat::Unicode))->open_store();
  std::uint32_t node = 0;
  std::string name, bytes;
  pst::walk_pst_folders(**store, *(*store)->ipm_subtree(), [&](const std::string&, pst::FolderHandle& folder) {
    for (std::size_t row = 0; row < folder.message_rows().value_or(0) && node == 0; ++row) {
      std::uint32_t id = 0;
      auto m = folder.open_message(row, id);
      if (!m.ok()) continue;
      auto raw = pst::read_attachments(**m);
      if (!raw.empty() && !raw[0].bytes.empty()) {
        node = id;
        name = raw[0].name;
        bytes = raw[0].bytes;
      }
    }
  });
  ASSERT_NE(node, 0u);
  state::Config config = state::default_config();
  config.indexing.pst_paths = {KEL_PST_FIXTURE};
  CommandRig rig(config);  // its services have no PST opener: the real library reads the file
  const std::string mail_id = "pst:" + std::string(KEL_PST_FIXTURE) + "#" + std::to_string(node);
  // A copy of the same file outside the settings is not read.
  yelto::testing::TempDir elsewhere;
  const std::string copy = elsewhere / "copia.pst";
  std::filesystem::copy_file(KEL_PST_FIXTURE, copy);
  const std::string copy_id = "pst:" + copy + "#" + std::to_string(node);
  EXPECT_EQ(rig.call("mail_attachments", id_arg(copy_id)), failure("ruta no permitida: " + copy));
  EXPECT_EQ(rig.call("attachment_temp_path", id_arg(copy_id + "#att:0")), failure("ruta no permitida: " + copy));

  auto listed = rig.call("mail_attachments", id_arg(mail_id));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->kind, app::CommandOutput::Kind::Json);
  EXPECT_EQ(listed->data.rfind(R"([{"idx":0,"name":)" + json_string(name), 0), 0u) << listed->data;
  auto path = rig.call("attachment_temp_path", id_arg(mail_id + "#att:0"));
  ASSERT_TRUE(path);
  ASSERT_EQ(path->kind, app::CommandOutput::Kind::Json) << path->data;
  auto text = json::parse(path->data);
  EXPECT_EQ(slurp(std::string(text->as_string())), bytes);
  EXPECT_EQ(rig.call("open_mail", id_arg(mail_id)), ok_json("null"));
  ASSERT_EQ(rig.opener.calls.size(), 1u);
  EXPECT_NE(slurp(rig.opener.calls[0].substr(5)).find("<!doctype html>"), std::string::npos);
}


// A named pipe in place of the listed PST file: every mail command answers at once that it is no
// regular file, instead of holding its thread until a writer comes.
TEST(PstCommands, APipeInPlaceOfTheListedFileIsRefusedAtOnce) {
  yelto::testing::TempDir dir;
  const std::string pipe = dir / "buzon.pst";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  state::Config config = state::default_config();
  config.indexing.pst_paths = {pipe};
  CommandRig rig(config);  // the real library
  const std::string id = "pst:" + pipe + "#2097188";
  for (const auto& [command, arg] : {std::pair{"mail_attachments", id}, std::pair{"open_mail", id},
                                     std::pair{"open_attachment", id + "#att:0"},
                                     std::pair{"attachment_temp_path", id + "#att:0"}}) {
    auto answer = std::async(std::launch::async, [&, command = command, arg = arg] { return rig.call(command, id_arg(arg)); });
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      do {  // a writer per wait until the command, stuck on the pipe as a reader, has ended
        const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
      } while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
      ADD_FAILURE() << command << " waited for a writer on the pipe";
      continue;
    }
    EXPECT_EQ(answer.get(), failure("no es un fichero normal: " + pipe)) << command;
  }
}

// A share that stopped answering, for the mail commands' file-system calls on a listed PST file:
// the first admission to let the file through blocks there until release(), as a look-up on a hung
// mount would hold the command's thread; the bounded calls started are counted.
class HungShare {
 public:
  void after_admission() {
    std::unique_lock l(mu_);
    if (++admitted_ == 1) cv_.wait(l, [&] { return released_; });
  }
  void entered() {
    std::lock_guard l(mu_);
    ++started_;
  }
  int started() {
    std::lock_guard l(mu_);
    return started_;
  }
  void release() {
    {
      std::lock_guard l(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int admitted_ = 0;
  int started_ = 0;
  bool released_ = false;
};

// A listed PST file on a share that stopped answering: each mail command answers that the file does
// not answer, the first after the bound and the others at once, with one thread left on the stuck
// file (however the page writes its path), instead of each holding its thread until the share comes
// back. Once it does, the commands read the file.
TEST(PstCommands, AFileOnAShareThatStoppedAnsweringHoldsNoCommand) {
  const std::string pst = KEL_PST_FIXTURE;
  std::uint32_t node = 0;
  {
    auto opener = pst::libpff_opener();
    auto store = (*opener->open(pst, pst::PstFormat::Unicode))->open_store();
    pst::walk_pst_folders(**store, *(*store)->ipm_subtree(), [&](const std::string&, pst::FolderHandle& folder) {
      for (std::size_t row = 0; row < folder.message_rows().value_or(0) && node == 0; ++row) {
        std::uint32_t id = 0;
        if (folder.open_message(row, id).ok()) node = id;
      }
    });
  }
  ASSERT_NE(node, 0u);
  state::Config config = state::default_config();
  config.indexing.pst_paths = {pst};
  auto share = std::make_shared<HungShare>();
  CommandRig rig(config, [share](CommandServices& services) {
    services.admitted = [share](const std::string&) { share->after_admission(); };
    services.pst_stalls = {std::chrono::seconds(2), [share](const std::string&) { share->entered(); }};
  });
  const std::string id = "pst:" + pst + "#" + std::to_string(node);
  const std::filesystem::path at(pst);
  const std::string written_otherwise = at.parent_path().string() + "/./" + at.filename().string();
  struct Call {
    const char* command;
    std::string arg;
    std::string path;  // as the id writes it
  };
  for (const auto& [command, arg, path] :
       {Call{"mail_attachments", id, pst}, Call{"open_mail", id, pst}, Call{"open_attachment", id + "#att:0", pst},
        Call{"attachment_temp_path", id + "#att:0", pst},
        Call{"mail_attachments", "pst:" + written_otherwise + "#" + std::to_string(node), written_otherwise}}) {
    auto answer = std::async(std::launch::async, [&, command = command, arg = arg] { return rig.call(command, id_arg(arg)); });
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      share->release();
      answer.wait();
      ADD_FAILURE() << command << " waited for the hung share";
      continue;
    }
    EXPECT_EQ(answer.get(), failure("el fichero no responde: " + path)) << command << " " << arg;
    EXPECT_EQ(share->started(), 1) << command << " " << arg << ": a second thread was started on the stuck file";
  }

  share->release();
  morvane::common::wait_for_bounded_calls();
  auto listed = rig.call("mail_attachments", id_arg(id));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->kind, app::CommandOutput::Kind::Json) << listed->data;
}

}  // namespace
}  // namespace yelto::commands
