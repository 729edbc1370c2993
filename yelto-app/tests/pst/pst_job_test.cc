// The PST job: the documents of a mail and its attachments, the skip rule, the cadence of commits
// and progress, cancel and failed commits (neither records the file as done), files that do not
// open, ANSI files, and one job over a real Unicode PST from an empty index to searchable mail
// (with readpst as the independent count).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "morvane-common/json.h"
#include "yelto-app/src/main/commands/dispatcher.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/src/main/mail/pst/pst_job.h"
#include "yelto-app/tests/jobs_fixture.h"
#include "yelto-app/tests/pst/pst_fakes.h"
#include "yelto-app/tests/pst/pst_file_bytes.h"

namespace yelto::mail::pst {
namespace {

namespace fs = std::filesystem;
namespace json = morvane::common::json;
using jobs::testing::docs_event;
using jobs::testing::Event;
using jobs::testing::progress_event;
using jobs::testing::Rig;
using jobs::testing::state_event;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace pst::testing;

constexpr std::int64_t kTime = 1'700'000'000;

std::uint64_t member(const std::string& payload, std::string_view key) {
  auto v = json::parse(payload);
  if (!v.ok()) return ~0ull;
  const json::Value* m = v->as_object().find(key);
  if (m == nullptr) return ~0ull;
  return m->as_number().u64_value();
}

// The events without the two closing reports of a job that read the file ("index:timing" and
// "pst:state"), which are handed out apart.
std::vector<Event> without_reports(std::vector<Event> events, Event* timing = nullptr, Event* pst_state = nullptr) {
  std::vector<Event> out;
  for (Event& e : events) {
    if (e.name == "index:timing") {
      if (timing) *timing = e;
    } else if (e.name == kPstStateEvent) {
      if (pst_state) *pst_state = e;
    } else {
      out.push_back(std::move(e));
    }
  }
  return out;
}

bool flag(const std::string& payload, std::string_view key) {
  auto v = json::parse(payload);
  if (!v.ok()) return false;
  const json::Value* m = v->as_object().find(key);
  return m != nullptr && m->kind() == json::Kind::Bool && m->as_bool();
}

FakeAttachment attachment(std::string name, std::string bytes) {
  FakeAttachment a;
  if (!name.empty()) a.props[kTagAttachLongFilename] = unicode(name);
  a.row = a.props;
  a.bytes = std::move(bytes);
  return a;
}

FakeMessage message(const std::string& subject) {
  FakeMessage m;
  m.props[kTagSubject] = unicode(subject);
  m.props[kTagSenderName] = unicode("Ana");
  m.props[kTagSenderEmail] = unicode("ana@x.es");
  m.props[kTagDisplayTo] = unicode("Luis");
  m.attachments.emplace();
  return m;
}

// A file with `n` mails in its top folder "Top" (node ids 1000, 1001, ...), each with subject
// "asunto{i}" and body "cuerpo".
FakePst many_mails(std::size_t n, PstFormat format = PstFormat::Unicode) {
  FakePst p;
  p.format = format;
  p.ipm = 100;
  p.folders[100] = FakeFolder{"Top", {}, {}};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t node = 1000 + static_cast<std::uint32_t>(i);
    p.folders[100].messages.push_back(node);
    FakeMessage m = message("asunto" + std::to_string(i));
    m.props[kTagBody] = unicode("cuerpo");
    p.messages[node] = m;
  }
  return p;
}

// The rig with a PST file on disk of a known signature (its content is what the fake opener
// serves under that path).
struct PstRig {
  PstRig() {
    path = rig.files.write("correo.pst", "no es un PST de verdad");
    rig.configure({}, {}, {}, {path});
    jobs::testing::set_mtime(path, kTime);
    signature = std::to_string(kTime * 1000) + ":" + std::to_string(fs::file_size(path));
  }
  void run() { index_pst_file_with(rig.ctx(), path, opener); }
  std::vector<std::string> keys(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& [k, v] : rig.rows())
      if (k.starts_with(prefix)) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t mail_rows() {
    std::size_t n = 0;
    for (const std::string& k : keys("pst:" + path + "#"))
      if (k.find("#att:") == std::string::npos) ++n;
    return n;
  }
  // Stores rows as a finished job would have (each with its own dummy document).
  void seed(const std::vector<state::MtimeRow>& rows) {
    std::vector<extract::IndexDocument> docs;
    for (const auto& [k, v] : rows) {
      extract::IndexDocument d;
      d.id = k;
      d.title = "semilla";
      docs.push_back(d);
    }
    auto committed = rig.engine->index().index_documents(docs);
    ASSERT_TRUE(committed.ok());
    ASSERT_TRUE(rig.engine->put_mtimes(*committed, rows).ok());
  }

  Rig rig;
  FakeOpener opener;
  std::string path;
  std::string signature;
};

TEST(PstDocuments, MailDocument) {
  PstMail m{.folder = "Top/Bandeja", .subject = "", .from = "Ana <ana@x.es>", .to = "Luis", .body = "hola",
            .attachments = {{"a.PDF", "", 3}}, .received_ms = 1'700'000'000'000, .node_id = 2097188};
  auto d = pst_mail_document("/m/a#b.pst", m);
  EXPECT_EQ(d.id, "pst:/m/a#b.pst#2097188");
  EXPECT_EQ(d.title, "(sin asunto)");
  EXPECT_EQ(d.body, "\nDe: Ana <ana@x.es>\nPara: Luis\nCarpeta: Top/Bandeja\nhola");
  EXPECT_EQ(d.uri, "/m/a#b.pst");
  EXPECT_EQ(d.ext, std::nullopt);
  EXPECT_EQ(d.from, "Ana <ana@x.es>");
  EXPECT_EQ(d.to, "Luis");
  EXPECT_EQ(d.folder, "Top/Bandeja");
  EXPECT_EQ(d.modified_ms, 1'700'000'000'000);
  EXPECT_EQ(d.size, std::nullopt);
  EXPECT_TRUE(d.has_att);
  EXPECT_EQ(d.source, extract::SourceKind::Mail);

  // Blank subjects get the placeholder title but keep their blanks in the body; empty fields are
  // absent, and so is a time not above 0.
  PstMail bare{.subject = " \t", .received_ms = -1, .node_id = 7};
  auto b = pst_mail_document("/m/a.pst", bare);
  EXPECT_EQ(b.title, "(sin asunto)");
  EXPECT_EQ(b.body, " \t\nDe: \nPara: \nCarpeta: \n");
  EXPECT_EQ(b.from, std::nullopt);
  EXPECT_EQ(b.to, std::nullopt);
  EXPECT_EQ(b.folder, std::nullopt);
  EXPECT_EQ(b.modified_ms, std::nullopt);
  EXPECT_FALSE(b.has_att);
}

TEST(PstDocuments, AttachmentDocument) {
  PstMail m{.folder = "Top", .subject = "Informe", .from = "Ana <ana@x.es>", .to = "Luis",
            .attachments = {{"Datos.PDF", "texto", 41'943'041}, {"sin_extension", "", 0}, {"fin.", "", 2}},
            .received_ms = 5, .node_id = 9};
  auto d = pst_attachment_document("/m/a.pst", m, 0);
  EXPECT_EQ(d.id, "pst:/m/a.pst#9#att:0");
  EXPECT_EQ(d.title, "Datos.PDF");
  EXPECT_EQ(d.body, "Datos.PDF\nAdjunto de: Informe \xe2\x80\x94 Ana <ana@x.es>\nCarpeta: Top\ntexto");
  EXPECT_EQ(d.uri, "/m/a.pst");
  EXPECT_EQ(d.ext, "pdf");
  EXPECT_EQ(d.from, "Ana <ana@x.es>");
  EXPECT_EQ(d.to, "Informe") << "an attachment carries its mail's subject, not its recipients";
  EXPECT_EQ(d.folder, "Top");
  EXPECT_EQ(d.modified_ms, 5);
  EXPECT_EQ(d.size, 41'943'041u);
  EXPECT_FALSE(d.has_att);
  EXPECT_EQ(d.source, extract::SourceKind::Attachment);

  auto n = pst_attachment_document("/m/a.pst", m, 1);
  EXPECT_EQ(n.id, "pst:/m/a.pst#9#att:1");
  EXPECT_EQ(n.ext, std::nullopt);
  EXPECT_EQ(n.size, std::nullopt) << "a size of 0 is absent";
  EXPECT_EQ(pst_attachment_document("/m/a.pst", m, 2).ext, std::nullopt);
}

TEST(PstJob, SkipRule) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // "=" stands for the file's signature
    bool has_rows;
    bool skipped;
    // The mail rows' documents are gone (a removal stopped between its commit and its rows).
    bool documents_gone = false;
  };
  const Case cases[] = {
      {"unchanged with documents", "=", true, true},
      {"unchanged, documents all removed", "=", false, false},
      {"unchanged, rows left without their documents", "=", true, false, true},
      {"changed", "1:2", true, false},
      {"never indexed", std::nullopt, false, false},
      {"stored empty signature", "", true, false},
  };
  for (const Case& c : cases) {
    PstRig r;
    r.opener.files[r.path] = many_mails(2);
    std::vector<state::MtimeRow> rows;
    if (c.stored) rows.emplace_back("pstfile::" + r.path, *c.stored == "=" ? r.signature : *c.stored);
    if (c.has_rows) rows.emplace_back("pst:" + r.path + "#1000", "1");
    // Rows of other files whose paths merely begin with this one's do not count, even when the
    // other path goes on after a "#" (its keys then begin with this file's prefix).
    rows.emplace_back("pst:" + r.path + ".bak#1", "1");
    rows.emplace_back("pst:" + r.path + "#b.pst#1000", "1");
    r.seed(rows);
    if (c.documents_gone) {
      const std::vector<std::string> mail = {"pst:" + r.path + "#1000"};
      ASSERT_TRUE(r.rig.engine->index().delete_documents(mail).ok());
    }
    const std::uint64_t locks = r.rig.writer_locks();
    r.rig.cancel->store(true);
    r.run();
    EXPECT_FALSE(r.rig.cancel->load()) << c.what << ": the cancel flag is cleared first";
    const std::vector<Event> events = without_reports(r.rig.events.take());
    if (c.skipped) {
      EXPECT_EQ(r.opener.opens, 0) << c.what;
      EXPECT_THAT(events, ElementsAre(state_event(false, false), docs_event(rows.size()))) << c.what;
      EXPECT_EQ(r.rig.writer_locks(), locks) << c.what << ": no writer is opened";
    } else {
      EXPECT_GT(r.opener.opens, 0) << c.what;
      ASSERT_FALSE(events.empty()) << c.what;
      EXPECT_EQ(events.front(), state_event(true, false)) << c.what;
      EXPECT_EQ(r.keys("pst:" + r.path + "#10"),
                (std::vector<std::string>{"pst:" + r.path + "#1000", "pst:" + r.path + "#1001"}))
          << c.what;
      EXPECT_EQ(r.rig.rows().at("pstfile::" + r.path), r.signature) << c.what;
    }
    EXPECT_EQ(r.rig.rows().count("pst:" + r.path + "#b.pst#1000"), 1u) << c.what << ": the other file keeps its mail";
  }
}

// One file listed under two paths (a hard link) is indexed once, under the path listed first: the
// other path's job keeps nothing of its own, what an earlier job indexed under it included.
TEST(PstJob, OneFileListedUnderTwoPathsIsIndexedOnce) {
  PstRig r;
  const std::string second = r.rig.files.path() + "/copia.pst";
  fs::create_hard_link(r.path, second);
  r.opener.files[r.path] = many_mails(3);
  r.opener.files[second] = many_mails(3);
  // Listed alone first, the second path indexes the file.
  r.rig.configure({}, {}, {}, {second});
  index_pst_file_with(r.rig.ctx(), second, r.opener);
  ASSERT_EQ(r.keys("pst:" + second + "#").size(), 3u);
  r.rig.events.take();

  r.rig.configure({}, {}, {}, {r.path, second});
  r.run();
  index_pst_file_with(r.rig.ctx(), second, r.opener);
  Event timing, state;
  const std::vector<Event> events = without_reports(r.rig.events.take(), &timing, &state);
  EXPECT_EQ(state.payload, R"({"path":")" + second +
                               R"(","mails":0,"unreadMails":0,"unreadFolders":0,"unreadAttachments":0,"complete":true,)"
                               R"("sameAs":")" + r.path + R"("})");
  EXPECT_EQ(r.mail_rows(), 3u);
  EXPECT_TRUE(r.keys("pst:" + second + "#").empty());
  EXPECT_EQ(r.rig.rows().at("pstfile::" + second), "same:" + r.path) << "its own row names the path that holds its mail";
  EXPECT_EQ(r.rig.hits("asunto0"), 1u) << "found once";

  // With the first path gone, the second path's job indexes the file.
  r.rig.configure({}, {}, {}, {second});
  index_pst_file_with(r.rig.ctx(), second, r.opener);
  EXPECT_EQ(r.keys("pst:" + second + "#").size(), 3u);
  EXPECT_EQ(r.rig.rows().at("pstfile::" + second), r.signature) << "its row no longer names the path gone";
}

// The jobs queued since the last look, in order.
std::vector<app::Job> queued(Rig& rig) {
  std::vector<app::Job> jobs;
  while (true) {
    auto job = rig.jobs_rx->try_recv();
    if (!job.ok()) return jobs;
    jobs.push_back(std::move(job).value());
  }
}

std::string pst_infos_answer(Rig& rig) {
  commands::Dispatcher dispatcher{commands::CommandServices{}};
  const auto answer = dispatcher.invoke(*rig.app, "pst_infos", app::CommandInput(json::parse("{}").value()));
  if (!answer.has_value() || answer->kind != app::CommandOutput::Kind::Json) return "(no list)";
  return answer->data;
}

// One file listed under two names is indexed under the name listed first only. The other name's
// row must not read as a file without mail: its job records which listed name holds the mail, and
// pst_infos says it ("sameAs") from that record, after a restart too, before any job ran. The
// first name's job has the other name judged again when it reads the file (its file may have
// changed under it); the other name's job, which found the file listed already, queues nothing.
// Either name taken out of the list leaves the other one as the file's only name. The first name
// replaced by another file leaves the other one as the old file's only name, and the first name
// gone and back names the file again: the other name holds nothing once more.
TEST(PstJob, TheOtherNameOfAFileListedTwiceSaysWhichNameHoldsItsMail) {
  // Puts `bytes` in place of `at` in one step, as a program that saves a whole file does.
  const auto save_over = [](const std::string& at, const std::string& bytes) {
    std::ofstream(at + ".nuevo", std::ios::binary) << bytes;
    fs::rename(at + ".nuevo", at);
  };
  struct Kind {
    const char* how;
    // Makes `name` a second name of `file`; answers the path that names the file through it.
    std::function<std::string(const std::string& file, const std::string& name)> make;
    // Puts another file in place of what `name` named.
    std::function<void(const std::string& name)> replace;
  };
  const Kind kinds[] = {
      {"a hard link",
       [](const std::string& file, const std::string& name) {
         fs::create_hard_link(file, name);
         return name;
       },
       [&](const std::string& name) { save_over(name, "otro fichero"); }},
      {"a link to the file",
       [](const std::string& file, const std::string& name) {
         fs::create_symlink(file, name);
         return name;
       },
       [&](const std::string& name) { save_over(name, "otro fichero"); }},
      {"a link to the folder above it",
       [](const std::string& file, const std::string& name) {
         fs::create_directory_symlink(fs::path(file).parent_path(), name);
         return name + "/" + fs::path(file).filename().string();
       },
       [&](const std::string& name) {
         fs::create_directory(name + "-otra");
         save_over(name + "-otra/correo.pst", "otro fichero");
         fs::create_directory_symlink(name + "-otra", name + ".nuevo");
         fs::rename(name + ".nuevo", name);
       }},
  };
  enum class Then { Restart, SecondUnlisted, FirstUnlisted, FirstReplaced, FirstBack };
  const std::pair<const char*, Then> thens[] = {{"after a restart", Then::Restart},
                                                {"the second name taken out of the list", Then::SecondUnlisted},
                                                {"the first name taken out of the list", Then::FirstUnlisted},
                                                {"the first name replaced by another file", Then::FirstReplaced},
                                                {"the first name gone and back", Then::FirstBack}};
  // Another file: two mails of other subjects.
  FakePst other = many_mails(2);
  for (auto& [node, m] : other.messages) m.props[kTagSubject] = unicode("otro" + std::to_string(node));
  const auto row = [](const std::string& path, std::size_t mails, const std::string& same_as = "") {
    return R"({"path":")" + path + R"(","count":)" + std::to_string(mails) + R"(,"enabled":true,"mails":)" +
           std::to_string(mails) + R"(,"attachments":0)" + (same_as.empty() ? "" : R"(,"sameAs":")" + same_as + "\"") +
           "}";
  };
  for (const Kind& kind : kinds) {
    for (const auto& [what, then] : thens) {
      SCOPED_TRACE(std::string(kind.how) + ", " + what);
      Rig rig;
      fs::create_directories(rig.files.path() + "/real");
      const std::string file = rig.files.write("real/correo.pst", "no es un PST de verdad");
      const std::string first = kind.make(file, rig.files.path() + "/otro");
      ASSERT_TRUE(same_pst_file(first, file));
      FakeOpener opener;
      opener.files[first] = many_mails(3);
      opener.files[file] = many_mails(3);
      rig.configure({}, {}, {}, {first, file});

      index_pst_file_with(rig.ctx(), first, opener);
      EXPECT_EQ(queued(rig), (std::vector<app::Job>{app::Job{app::Job::IndexPst{file}}}))
          << "the name listed after it that names the file is judged again";
      rig.events.take();
      index_pst_file_with(rig.ctx(), file, opener);
      Event told;
      without_reports(rig.events.take(), nullptr, &told);
      EXPECT_EQ(told.payload, R"({"path":")" + file +
                                  R"(","mails":0,"unreadMails":0,"unreadFolders":0,"unreadAttachments":0,)"
                                  R"("complete":true,"sameAs":")" + first + R"("})");
      EXPECT_TRUE(queued(rig).empty()) << "a name that found the file listed already has nothing to hand on";
      const std::string as_listed = "[" + row(first, 3) + "," + row(file, 0, first) + "]";
      EXPECT_EQ(pst_infos_answer(rig), as_listed);
      EXPECT_EQ(rig.hits("asunto0"), 1u) << "found once";

      jobs::JobBodies bodies;
      bodies.index_pst_file = [&](jobs::JobContext& c, const std::string& path) { index_pst_file_with(c, path, opener); };
      bodies.pst_listed_again = &pst_listed_again;
      const auto run_queued = [&] {
        for (const app::Job& job : queued(rig)) jobs::run_job(rig.ctx(), bodies, job);
      };
      commands::Dispatcher dispatcher{commands::CommandServices{}};
      const auto remove = [&](const std::string& path) {
        const auto answer = dispatcher.invoke(*rig.app, "remove_pst",
                                              app::CommandInput(json::parse(R"({"path":")" + path + R"("})").value()));
        ASSERT_TRUE(answer.has_value());
        ASSERT_EQ(answer->data, "null");
        run_queued();
      };
      switch (then) {
        case Then::Restart:
          rig.close_engine();
          rig.open_engine();
          EXPECT_EQ(pst_infos_answer(rig), as_listed) << "before any job of the new run";
          break;
        case Then::SecondUnlisted:
          remove(file);
          EXPECT_EQ(pst_infos_answer(rig), "[" + row(first, 3) + "]");
          EXPECT_EQ(rig.rows().count("pstfile::" + file), 0u);
          EXPECT_EQ(rig.hits("asunto0"), 1u);
          break;
        case Then::FirstUnlisted:
          remove(first);
          EXPECT_EQ(pst_infos_answer(rig), "[" + row(file, 3) + "]");
          EXPECT_EQ(rig.rows().at("pstfile::" + file), pst_file_signature(file));
          EXPECT_EQ(rig.hits("asunto0"), 1u);
          break;
        case Then::FirstReplaced:
          kind.replace(rig.files.path() + "/otro");
          ASSERT_FALSE(same_pst_file(first, file));
          opener.files[first] = other;
          index_pst_file_with(rig.ctx(), first, opener);
          EXPECT_EQ(queued(rig), (std::vector<app::Job>{app::Job{app::Job::IndexPst{file}}}))
              << "the name whose row names it is judged again";
          index_pst_file_with(rig.ctx(), file, opener);
          EXPECT_EQ(pst_infos_answer(rig), "[" + row(first, 2) + "," + row(file, 3) + "]");
          EXPECT_EQ(rig.rows().at("pstfile::" + file), pst_file_signature(file));
          EXPECT_EQ(rig.hits("asunto0"), 1u) << "the old file's mail is found under its only name";
          EXPECT_EQ(rig.hits("otro1000"), 1u);
          break;
        case Then::FirstBack:
          fs::remove(rig.files.path() + "/otro");
          index_pst_file(rig.ctx(), first);
          run_queued();
          ASSERT_EQ(rig.rows().at("pstfile::" + file), pst_file_signature(file)) << "the only name read the file";
          ASSERT_EQ(rig.hits("asunto0"), 1u);
          ASSERT_EQ(kind.make(file, rig.files.path() + "/otro"), first);
          index_pst_file_with(rig.ctx(), first, opener);
          EXPECT_EQ(queued(rig), (std::vector<app::Job>{app::Job{app::Job::IndexPst{file}}}))
              << "the name that took the file meanwhile is judged again";
          index_pst_file_with(rig.ctx(), file, opener);
          EXPECT_EQ(pst_infos_answer(rig), as_listed);
          EXPECT_EQ(rig.hits("asunto0"), 1u) << "found once";
          break;
      }
    }
  }
}

// One PST file listed under two names: `first`, a hard link to `file`, listed before it. Each job
// reads through the fake opener; the queued jobs run as the worker runs them.
struct TwoNames {
  TwoNames() {
    fs::create_directories(rig.files.path() + "/real");
    file = rig.files.write("real/correo.pst", "no es un PST de verdad");
    first = rig.files.path() + "/otro";
    fs::create_hard_link(file, first);
    opener.files[first] = many_mails(3);
    opener.files[file] = many_mails(3);
    rig.configure({}, {}, {}, {first, file});
    bodies.index_pst_file = [this](jobs::JobContext& c, const std::string& path) {
      index_pst_file_with(c, path, opener);
    };
    bodies.pst_listed_again = &pst_listed_again;
  }
  // Runs the queued jobs, and those they queue in turn, until none is left or `most` ran; answers
  // how many ran.
  std::size_t run_queued(std::size_t most = 20) {
    std::size_t ran = 0;
    for (std::vector<app::Job> jobs = queued(rig); !jobs.empty() && ran < most; jobs = queued(rig)) {
      for (const app::Job& job : jobs) {
        jobs::run_job(rig.ctx(), bodies, job);
        ++ran;
      }
    }
    return ran;
  }
  void remove_pst(const std::string& path) {
    commands::Dispatcher dispatcher{commands::CommandServices{}};
    const auto answer = dispatcher.invoke(*rig.app, "remove_pst",
                                          app::CommandInput(json::parse(R"({"path":")" + path + R"("})").value()));
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->data, "null");
  }
  std::string row_of(const std::string& path) {
    const auto rows = rig.rows();
    const auto it = rows.find(state::pst_file_row_key(path));
    return it == rows.end() ? "(none)" : it->second;
  }

  Rig rig;
  FakeOpener opener;
  std::string file, first;
  jobs::JobBodies bodies;
};

// The first name of a file listed twice went (its mail went with it, and the other name took the
// file) and is back. Each name's own watch tells of it, in either order: when the other name's job
// runs first, the mail it holds stays found until the first name's job has read the file, which
// then has the other name leave it. The mail is always found under one of the names.
TEST(PstJob, TheOtherNameKeepsTheMailItHoldsUntilTheFirstNameHoldsIt) {
  TwoNames t;
  index_pst_file_with(t.rig.ctx(), t.first, t.opener);
  t.run_queued();
  ASSERT_EQ(t.row_of(t.file), "same:" + t.first);
  fs::remove(t.first);
  index_pst_file(t.rig.ctx(), t.first);
  t.run_queued();
  ASSERT_EQ(t.row_of(t.file), pst_file_signature(t.file)) << "the name left took the file";
  ASSERT_EQ(t.rig.hits("asunto0"), 1u);

  fs::create_hard_link(t.file, t.first);
  index_pst_file_with(t.rig.ctx(), t.file, t.opener);
  EXPECT_EQ(t.rig.hits("asunto0"), 1u) << "the other name's job, first, left the mail under neither name";
  EXPECT_EQ(t.rig.hits("asunto2"), 1u);
  index_pst_file_with(t.rig.ctx(), t.first, t.opener);
  t.run_queued();
  EXPECT_EQ(t.rig.hits("asunto0"), 1u) << "found once";
  EXPECT_EQ(t.row_of(t.file), "same:" + t.first) << "the other name left the file to the first";
  EXPECT_EQ(t.rig.rows().count("pst:" + t.file + "#1000"), 0u);
}

// The first name of a file listed twice is back while the other name holds the file's mail, and
// its job is cancelled once it has committed part of the file. The other name's job, queued by
// that read, keeps what it holds: the first name holds less than the file, and the rest would be
// found under neither name until the first name's next read. That read has it leave the file.
TEST(PstJob, TheOtherNameKeepsItsMailWhileTheFirstNameHoldsPartOfTheFile) {
  TwoNames t;
  t.opener.files[t.first] = many_mails(150);
  t.opener.files[t.file] = many_mails(150);
  index_pst_file_with(t.rig.ctx(), t.first, t.opener);
  t.run_queued();
  ASSERT_EQ(t.row_of(t.file), "same:" + t.first);
  fs::remove(t.first);
  index_pst_file(t.rig.ctx(), t.first);
  t.run_queued();
  ASSERT_EQ(t.row_of(t.file), pst_file_signature(t.file)) << "the name left took the file";

  fs::create_hard_link(t.file, t.first);
  t.rig.events.on_event = [&](const Event& e) {
    if (e == progress_event(100, 150)) t.rig.cancel->store(true);
  };
  index_pst_file_with(t.rig.ctx(), t.first, t.opener);
  t.rig.events.on_event = nullptr;
  ASSERT_EQ(t.rig.rows().count("pst:" + t.first + "#1000"), 1u) << "the cancelled job committed part of the file";
  ASSERT_EQ(t.rig.rows().count("pst:" + t.first + "#1120"), 0u);
  t.run_queued();
  EXPECT_EQ(t.rig.hits("asunto120"), 1u) << "a mail the first name does not hold yet is found under neither name";
  EXPECT_EQ(t.rig.hits("asunto50"), 2u) << "until the first name holds the whole file, what both hold is found twice";

  index_pst_file_with(t.rig.ctx(), t.first, t.opener);
  t.run_queued();
  EXPECT_EQ(t.rig.hits("asunto120"), 1u);
  EXPECT_EQ(t.rig.hits("asunto50"), 1u) << "found once";
  EXPECT_EQ(t.row_of(t.file), "same:" + t.first) << "the other name left the file to the first";
}
// The first name of a file listed twice taken out of the list after its link was deleted (its
// removal waited behind a long job): the removal cannot look at a file that is gone, but the
// other name's row says it left the file to that name, so its job reads the file under it at once.
TEST(PstJob, TheFirstNameRemovedOnceItsLinkIsGoneLeavesTheFileToTheOtherName) {
  TwoNames t;
  index_pst_file_with(t.rig.ctx(), t.first, t.opener);
  t.run_queued();
  ASSERT_EQ(t.row_of(t.file), "same:" + t.first);
  t.remove_pst(t.first);
  fs::remove(t.first);
  t.run_queued();
  EXPECT_EQ(t.rig.hits("asunto0"), 1u) << "the file's mail is found under its only name";
  EXPECT_EQ(t.row_of(t.file), pst_file_signature(t.file));
  EXPECT_EQ(t.rig.rows().count("pst:" + t.file + "#1000"), 1u);
}

// The first name's job read nothing of the file (it did not open this time), and the other name
// left the file to it. The first name then goes on disk: the other name's row no longer says
// anything true, and its job reads the file under it.
TEST(PstJob, TheFirstNameGoneHavingHeldNothingLeavesTheFileToTheOtherName) {
  TwoNames t;
  t.opener.files.erase(t.first);
  index_pst_file_with(t.rig.ctx(), t.first, t.opener);
  t.run_queued();
  ASSERT_EQ(t.row_of(t.file), "same:" + t.first);
  ASSERT_EQ(t.rig.hits("asunto0"), 0u);
  fs::remove(t.first);
  index_pst_file(t.rig.ctx(), t.first);
  t.run_queued();
  EXPECT_EQ(t.rig.hits("asunto0"), 1u) << "the file's mail is found under its only name";
  EXPECT_EQ(t.row_of(t.file), pst_file_signature(t.file));
  EXPECT_THAT(pst_infos_answer(t.rig), ::testing::Not(::testing::HasSubstr("sameAs")));
}

// A name the admission rule refuses (a link swapped in) reads nothing and names no file the index
// reads: its row no longer says that another name holds its mail. Two names whose rows name each
// other (left by an earlier order of the list) and that are both refused must not have their jobs
// queue each other without end.
TEST(PstJob, ARefusedNameKeepsNoRowNamingAnotherAndQueuesNoJobsWithoutEnd) {
  Rig rig;
  const std::string a = rig.files.write("a.pst", "no es un PST");
  const std::string b = rig.files.write("b.pst", "no es un PST");
  const std::string elsewhere = rig.files.write("otro.pst", "no es un PST");
  rig.configure({}, {}, {}, {a, b});
  const std::vector<state::MtimeRow> rows = {{state::pst_file_row_key(a), "same:" + b},
                                             {state::pst_file_row_key(b), "same:" + a}};
  ASSERT_TRUE(rig.engine->note_mtimes(rows).ok());
  for (const std::string& name : {a, b}) {
    fs::remove(name);
    fs::create_symlink(elsewhere, name);
  }
  jobs::JobBodies bodies;
  bodies.index_pst_file = [](jobs::JobContext& c, const std::string& path) { index_pst_file(c, path); };
  index_pst_file(rig.ctx(), a);
  std::size_t ran = 0;
  for (std::vector<app::Job> jobs = queued(rig); !jobs.empty() && ran < 20; jobs = queued(rig)) {
    for (const app::Job& job : jobs) {
      jobs::run_job(rig.ctx(), bodies, job);
      ++ran;
    }
  }
  EXPECT_LT(ran, 20u) << "the two names' jobs queue each other without end";
  EXPECT_EQ(rig.rows().count(state::pst_file_row_key(a)), 0u);
  EXPECT_EQ(rig.rows().count(state::pst_file_row_key(b)), 0u);
  EXPECT_THAT(pst_infos_answer(rig), ::testing::Not(::testing::HasSubstr("sameAs")));
}

// The removal of a PST file's path has the job of the path still listed that names the same file
// (it kept nothing while the removed path, listed first) index it, and no other. The files are
// looked at by the removal job, each as a bounded call: one that does not answer (a share that
// stopped answering) holds neither the job nor the worker, and only the removal is done.
TEST(PstJob, TheRemovalOfAFileListedTwiceIndexesItUnderItsOtherPath) {
  struct Case {
    const char* what;
    int hang_at;  // the look-up that hangs (1 = the removed file's, then the listed paths' in order)
    std::vector<std::string> indexed;
    int looked_up;
  };
  yelto::testing::TempDir files;
  const std::string first = files.write("correo.pst", "pst");
  const std::string other = files.write("otro.pst", "pst");
  const std::string second = files.path() + "/copia.pst";
  fs::create_hard_link(first, second);
  for (const Case& c : {Case{"all answer", 0, {second}, 3}, Case{"the removed file hangs", 1, {}, 1},
                        Case{"the other path hangs", 3, {}, 3}}) {
    SCOPED_TRACE(c.what);
    Rig rig;
    const auto seam = jobs::testing::HangingCalls::make(c.hang_at);
    rig.stall_bound = jobs::testing::HangingCalls::bound(seam, std::chrono::seconds(2));
    rig.configure({}, {}, {}, {other, second});  // the command took `first` out
    std::vector<std::string> indexed;
    jobs::JobBodies bodies;
    bodies.index_pst_file = [&](jobs::JobContext&, const std::string& path) { indexed.push_back(path); };
    bodies.pst_listed_again = &pst_listed_again;
    ASSERT_TRUE(jobs::testing::ends_while_hung(
        *seam, [&] { jobs::run_job(rig.ctx(), bodies, app::Job{app::Job::RemovePst{first}}); }))
        << "the removal waited for the hung look-up";
    EXPECT_EQ(indexed, c.indexed);
    EXPECT_EQ(seam->started(), c.looked_up);
    seam->release();
  }
  // A file listed once: its removal indexes nothing.
  Rig rig;
  rig.configure({}, {}, {}, {first, second});
  std::vector<std::string> indexed;
  jobs::JobBodies bodies;
  bodies.index_pst_file = [&](jobs::JobContext&, const std::string& path) { indexed.push_back(path); };
  bodies.pst_listed_again = &pst_listed_again;
  jobs::run_job(rig.ctx(), bodies, app::Job{app::Job::RemovePst{other}});
  EXPECT_TRUE(indexed.empty());
}

// The path listed first swapped for a link to the file's other listed path: the rule refuses the
// first path, whose job reads nothing, so the other path's job indexes the file instead of leaving
// it to a path that reads nothing (its new mail was never found).
TEST(PstJob, AFirstPathTheRuleRefusesLeavesTheFileToItsOtherPath) {
  PstRig r;
  const std::string first = r.rig.files.write("primero.pst", "no es un PST");
  r.rig.configure({}, {}, {}, {first, r.path});
  fs::remove(first);
  fs::create_symlink(r.path, first);
  ASSERT_TRUE(same_pst_file(first, r.path));
  r.opener.files[r.path] = many_mails(3);
  r.run();
  EXPECT_EQ(r.mail_rows(), 3u);
  EXPECT_EQ(r.rig.hits("asunto0"), 1u);
  Event state;
  without_reports(r.rig.events.take(), nullptr, &state);
  EXPECT_EQ(member(state.payload, "mails"), 3u) << state.payload;
  // The first path's own job is refused: it reads nothing and says so.
  index_pst_file(r.rig.ctx(), first);
  without_reports(r.rig.events.take(), nullptr, &state);
  EXPECT_FALSE(flag(state.payload, "complete")) << state.payload;
  EXPECT_TRUE(r.keys("pst:" + first + "#").empty());
  EXPECT_EQ(r.rig.hits("asunto0"), 1u);
}

// A mail deleted from the file and an attachment removed from a mail, then the file compacted:
// the changed file read again whole no longer holds them, and they are not found any more. A
// read that could not see the whole file removes nothing.
TEST(PstJob, WhatLeftAChangedFileGoesOnceItIsReadWhole) {
  PstRig r;
  FakePst p = many_mails(3);
  p.messages[1000].props[kTagSubject] = unicode("borrado");
  p.messages[1001].attachments->push_back(attachment("uno.txt", "albaranes"));
  p.messages[1001].attachments->push_back(attachment("dos.txt", "facturas"));
  r.opener.files[r.path] = p;
  // Another file whose path goes on after a "#" keeps its mail whatever happens to this one.
  const std::string other = r.path + "#b.pst";
  r.opener.files[other] = many_mails(1);
  r.rig.configure({}, {}, {}, {r.path, other});
  index_pst_file_with(r.rig.ctx(), other, r.opener);
  r.run();
  ASSERT_EQ(r.rig.hits("borrado"), 1u);
  ASSERT_EQ(r.rig.hits("facturas"), 1u);
  r.rig.events.take();

  FakePst& changed = r.opener.files[r.path];
  changed.folders[100].messages.erase(changed.folders[100].messages.begin());  // 1000 deleted
  changed.messages[1001].attachments->pop_back();                              // dos.txt removed
  // First read with a loss: a message of the changed file does not open.
  changed.messages[1002].opens = false;
  jobs::testing::set_mtime(r.path, kTime + 1);
  r.run();
  EXPECT_EQ(r.rig.hits("borrado"), 1u) << "a read with losses removes nothing";
  EXPECT_EQ(r.rig.hits("facturas"), 1u);
  EXPECT_EQ(r.rig.rows().at("pstfile::" + r.path), r.signature) << "the changed file is not recorded as done";

  changed.messages[1002].opens = true;
  r.run();
  EXPECT_EQ(r.rig.hits("borrado"), 0u);
  EXPECT_EQ(r.rig.hits("facturas"), 0u);
  EXPECT_EQ(r.rig.hits("albaranes"), 1u);
  EXPECT_EQ(r.keys("pst:" + r.path + "#10"),
            (std::vector<std::string>{"pst:" + r.path + "#1001", "pst:" + r.path + "#1001#att:0",
                                      "pst:" + r.path + "#1002"}));
  EXPECT_EQ(r.keys("pst:" + other), (std::vector<std::string>{"pst:" + other + "#1000"}));
  EXPECT_EQ(r.rig.hits("asunto0"), 1u) << "the other file's mail";
  EXPECT_TRUE(r.rig.rows().count("pstfile::" + r.path));
  Event timing, state;
  without_reports(r.rig.events.take(), &timing, &state);
  EXPECT_TRUE(flag(state.payload, "complete")) << state.payload;
}

TEST(PstJob, AFileThatIsIndexedIsSkippedNextTime) {
  PstRig r;
  r.opener.files[r.path] = many_mails(3);
  r.run();
  EXPECT_EQ(r.mail_rows(), 3u);
  r.rig.events.take();
  const int opens = r.opener.opens;
  r.run();
  EXPECT_EQ(r.opener.opens, opens);
  // Told as read whole: a file told of as not read before (it did not answer) no longer is.
  const Event whole{std::string(kPstStateEvent),
                    R"({"path":")" + r.path +
                        R"(","mails":0,"unreadMails":0,"unreadFolders":0,"unreadAttachments":0,"complete":true})"};
  EXPECT_THAT(r.rig.events.take(), ElementsAre(state_event(false, false), docs_event(3), whole));

  // A new modification time is a changed file.
  jobs::testing::set_mtime(r.path, kTime + 1);
  r.run();
  EXPECT_GT(r.opener.opens, opens);
  EXPECT_EQ(r.rig.rows().at("pstfile::" + r.path), std::to_string((kTime + 1) * 1000) + ":" +
                                                       std::to_string(fs::file_size(r.path)));
}

TEST(PstJob, CommitsEvery400AndProgressEvery100) {
  PstRig r;
  r.opener.files[r.path] = many_mails(1000);
  // Each "docs:changed" of a commit comes after the rows of that commit were stored.
  std::vector<std::size_t> rows_at_commit;
  r.rig.events.on_event = [&](const Event& e) {
    if (e.name == "docs:changed") rows_at_commit.push_back(r.mail_rows());
  };
  r.run();
  Event timing;
  const std::vector<Event> events = without_reports(r.rig.events.take(), &timing);
  std::vector<Event> want = {state_event(true, false), progress_event(0, 1000)};
  for (std::uint64_t n = 100; n <= 1000; n += 100) {
    want.push_back(progress_event(n, 1000));
    if (n % 400 == 0) want.push_back(docs_event(n));
  }
  want.push_back(state_event(false, false));
  want.push_back(docs_event(1000));
  EXPECT_THAT(events, ElementsAreArray(want));
  EXPECT_EQ(rows_at_commit, (std::vector<std::size_t>{400, 800, 1000}));
  EXPECT_EQ(member(timing.payload, "mails"), 1000u);
  EXPECT_EQ(member(timing.payload, "attachments"), 0u);
  EXPECT_EQ(member(timing.payload, "totalMs"), member(timing.payload, "countMs") + member(timing.payload, "walkMs"));
  EXPECT_EQ(r.rig.writer_locks(), 1u);
  EXPECT_EQ(r.rig.hits("asunto999"), 1u);
}

TEST(PstJob, CancelStopsTheWalkAndDoesNotRecordTheFileAsDone) {
  PstRig r;
  r.opener.files[r.path] = many_mails(500);
  r.rig.events.on_event = [&](const Event& e) {
    if (e == progress_event(100, 500)) r.rig.cancel->store(true);
  };
  r.run();
  Event timing;
  const std::vector<Event> events = without_reports(r.rig.events.take(), &timing);
  EXPECT_THAT(events, ElementsAre(state_event(true, false), progress_event(0, 500), progress_event(100, 500),
                                  state_event(false, false), docs_event(100)));
  EXPECT_EQ(member(timing.payload, "mails"), 100u);
  EXPECT_EQ(r.mail_rows(), 100u) << "what was indexed before the cancel is committed with its rows";
  EXPECT_EQ(r.rig.rows().count("pstfile::" + r.path), 0u);

  // The unchanged file is not skipped: the next job indexes all of it.
  r.rig.events.on_event = nullptr;
  r.run();
  EXPECT_EQ(r.mail_rows(), 500u);
  EXPECT_EQ(r.rig.rows().at("pstfile::" + r.path), r.signature);
}

// A file taken out of the settings while its job runs (its removal is queued behind the job) gets
// nothing more written: the mails of the commit under way are dropped, no row is stored, and the
// file is not recorded as done.
TEST(PstJob, AFileRemovedFromTheSettingsWhileItsJobRunsKeepsNothingMore) {
  PstRig r;
  r.opener.files[r.path] = many_mails(900);
  r.rig.events.on_event = [&](const Event& e) {
    if (e == progress_event(500, 900)) r.rig.configure({}, {}, {}, {r.path + "2"});
  };
  r.run();
  EXPECT_EQ(r.mail_rows(), 400u) << "only the commit made while the file was listed";
  EXPECT_EQ(r.rig.hits("asunto450"), 0u);
  EXPECT_EQ(r.rig.hits("asunto399"), 1u);
  EXPECT_EQ(r.rig.rows().count("pstfile::" + r.path), 0u);
  // Nor is the page told of it as a file read in part: the user took it out of the list.
  Event state;
  without_reports(r.rig.events.take(), nullptr, &state);
  EXPECT_EQ(state.name, "") << state.payload;
}

TEST(PstJob, AFailedCommitStopsTheJobAndKeepsTheFileToDo) {
  PstRig r;
  r.opener.files[r.path] = many_mails(900);
  r.rig.events.on_event = [&](const Event& e) {
    if (e == progress_event(300, 900)) r.rig.disk_fails->store(true);
  };
  r.run();
  Event timing;
  const std::vector<Event> events = without_reports(r.rig.events.take(), &timing);
  EXPECT_THAT(events, ElementsAre(state_event(true, false), progress_event(0, 900), progress_event(100, 900),
                                  progress_event(200, 900), progress_event(300, 900), state_event(false, false),
                                  docs_event(0)));
  EXPECT_TRUE(r.keys("pst").empty()) << "no row without its committed document";

  r.rig.disk_fails->store(false);
  r.rig.events.on_event = nullptr;
  r.run();
  EXPECT_EQ(r.mail_rows(), 900u);
  EXPECT_EQ(r.rig.rows().at("pstfile::" + r.path), r.signature);
}

TEST(PstJob, AttachmentsAreNumberedAmongNamedOnesAndLargeOnesKeepOnlyTheirSize) {
  PstRig r;
  FakePst p = many_mails(1);
  FakeMessage& m = p.messages[1000];
  m.attachments->push_back(attachment("nota.txt", "presupuesto trimestral"));
  m.attachments->push_back(attachment("", "sin nombre"));
  // 41,943,041 bytes: one over 40 MiB.
  std::string big;
  big.reserve(41'943'041);
  for (int i = 0; i < 5'242'880; ++i) big += "secreto ";
  big += "s";
  m.attachments->push_back(attachment("grande.txt", std::move(big)));
  r.opener.files[r.path] = p;
  r.run();
  EXPECT_EQ(r.keys("pst:"), (std::vector<std::string>{"pst:" + r.path + "#1000", "pst:" + r.path + "#1000#att:0",
                                                     "pst:" + r.path + "#1000#att:1"}));
  state::SearchRequest q;
  q.text = "grande";
  auto page = r.rig.engine->search(q);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->hits.size(), 1u);
  EXPECT_EQ(page->hits[0].id, "pst:" + r.path + "#1000#att:1");
  EXPECT_EQ(page->hits[0].size, 41'943'041u);
  EXPECT_EQ(page->hits[0].to, "asunto0");
  EXPECT_EQ(r.rig.hits("presupuesto"), 1u) << "the small text attachment is extracted";
  EXPECT_EQ(r.rig.hits("secreto"), 0u) << "an attachment over 40 MiB gets no text";
  Event timing;
  without_reports(r.rig.events.take(), &timing);
  EXPECT_EQ(member(timing.payload, "attachments"), 2u);
}

TEST(PstJob, AFileThatDoesNotOpenIsTriedAgainNextTime) {
  PstRig r;
  r.run();  // no fake under that path: neither kind opens
  Event timing;
  EXPECT_THAT(without_reports(r.rig.events.take(), &timing),
              ElementsAre(state_event(true, false), progress_event(0, 0), state_event(false, false), docs_event(0)));
  EXPECT_EQ(timing.name, "index:timing");
  EXPECT_EQ(member(timing.payload, "mails"), 0u);
  EXPECT_EQ(r.rig.rows().count("pstfile::" + r.path), 0u);
  const int opens = r.opener.opens;
  r.run();
  EXPECT_GT(r.opener.opens, opens);
}

TEST(PstJob, WhatCouldNotBeReadIsReportedAndTheFileIsReadAgain) {
  PstRig r;
  FakePst p = many_mails(4);
  p.folders[100].subfolders = {101, 102};
  p.folders[100].unreadable_subfolders = 1;                     // a hierarchy row
  p.folders[101] = FakeFolder{"Rota", {1010}, {}, false};       // its contents table
  p.folders[102] = FakeFolder{"Archivo", {1020}, {103}};
  p.messages[1020] = message("archivado");
  p.messages[1001].opens = false;                               // a message
  p.messages[1002].attachments->push_back(attachment("a.txt", "x"));
  p.messages[1002].attachments->back().opens = false;           // an attachment
  p.messages[1003].attachments->push_back(attachment("b.txt", "y"));
  p.messages[1003].attachments->back().data_fails = true;       // an attachment's bytes
  r.opener.files[r.path] = p;                                   // folder 103 does not exist
  r.run();
  Event timing, state;
  without_reports(r.rig.events.take(), &timing, &state);
  EXPECT_EQ(state.name, "pst:state");
  EXPECT_EQ(state.payload, R"({"path":")" + r.path +
                               R"(","mails":4,"unreadMails":1,"unreadFolders":3,"unreadAttachments":2,"complete":false})");
  EXPECT_EQ(r.mail_rows(), 4u) << "what could be read is searchable";
  EXPECT_EQ(r.rig.rows().count("pstfile::" + r.path), 0u);

  // The unchanged file is read again at the next pass; once it reads whole, it is done.
  const int opens = r.opener.opens;
  r.run();
  EXPECT_GT(r.opener.opens, opens);
  EXPECT_EQ(r.rig.events.take().front(), state_event(true, false));
  FakePst& repaired = r.opener.files[r.path];
  repaired.folders[100].unreadable_subfolders = 0;
  repaired.folders[101].contents_readable = true;
  repaired.folders[102].subfolders.clear();
  repaired.messages[1001].opens = true;
  repaired.messages[1010] = message("recuperado");
  repaired.messages[1002].attachments->back().opens = true;
  repaired.messages[1003].attachments->back().data_fails = false;
  r.run();
  without_reports(r.rig.events.take(), &timing, &state);
  EXPECT_EQ(state.payload, R"({"path":")" + r.path +
                               R"(","mails":6,"unreadMails":0,"unreadFolders":0,"unreadAttachments":0,"complete":true})");
  EXPECT_EQ(r.rig.rows().at("pstfile::" + r.path), r.signature);
  r.run();
  Event skipped;
  EXPECT_THAT(without_reports(r.rig.events.take(), nullptr, &skipped),
              ElementsAre(state_event(false, false), docs_event(r.rig.engine->num_docs())));
  EXPECT_TRUE(flag(skipped.payload, "complete")) << skipped.payload;
}

TEST(PstJob, AnsiFilesIndexAttachmentNamesOnly) {
  PstRig r;
  FakePst p = many_mails(2, PstFormat::Ansi);
  p.folders[100].subfolders = {101};
  p.folders[101] = FakeFolder{"Enviados", {1002}, {}};
  FakeMessage m = message("");
  m.attachments->push_back(attachment("Nota.TXT", "palabra_oculta"));
  p.messages[1002] = m;
  r.opener.files[r.path] = p;
  r.run();
  Event timing;
  without_reports(r.rig.events.take(), &timing);
  EXPECT_EQ(member(timing.payload, "mails"), 3u);
  EXPECT_EQ(member(timing.payload, "attachments"), 1u);
  EXPECT_EQ(member(timing.payload, "readMs"), 0u);
  EXPECT_EQ(member(timing.payload, "extractMs"), 0u);
  EXPECT_EQ(r.rig.hits("palabra_oculta"), 0u);
  state::SearchRequest q;
  q.text = "nota";
  auto page = r.rig.engine->search(q);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->hits.size(), 1u);
  EXPECT_EQ(page->hits[0].id, "pst:" + r.path + "#1002#att:0");
  EXPECT_EQ(page->hits[0].ext, "txt");
  EXPECT_EQ(page->hits[0].size.value_or(0), 0u) << "no size is known of a name alone";
  EXPECT_EQ(page->hits[0].folder, "Top/Enviados");
}

// --- A real PST --------------------------------------------------------------------------------

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct OracleMail {
  std::string from, subject;
};

// readpst -S writes one file per mail (its name a number) and one per attachment ("N-name"); the
// attachments are counted into `attachments` when given.
std::vector<OracleMail> readpst_mails(const std::string& pst, const fs::path& out, std::size_t* attachments = nullptr) {
  const std::string cmd = "readpst -j 0 -S -D -q -o '" + out.string() + "' '" + pst + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<OracleMail> mails;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file()) continue;
    if (name.find('-') != std::string::npos) {
      if (attachments != nullptr) ++*attachments;
      continue;
    }
    std::istringstream lines(read_file(e.path()));
    OracleMail m;
    std::string line;
    while (std::getline(lines, line) && !line.empty() && line != "\r") {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > 6 && strncasecmp(line.c_str(), "from: ", 6) == 0) m.from = line.substr(6);
      if (line.size() > 9 && strncasecmp(line.c_str(), "subject: ", 9) == 0) m.subject = line.substr(9);
    }
    mails.push_back(std::move(m));
  }
  return mails;
}

// The longest run of ASCII letters in `text` (a word every analyzer keeps as it is).
std::string longest_word(const std::string& text) {
  std::string best, cur;
  for (char c : text + " ") {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      cur.push_back(c);
    } else {
      if (cur.size() > best.size()) best = cur;
      cur.clear();
    }
  }
  return best;
}

// Runs `body` on a thread of its own and answers whether it ended within `limit`; when it did not,
// writers open `pipe` until the body, stuck on it as a reader, has ended.
template <class F>
bool ends_without_a_writer(const std::string& pipe, F&& body, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto run = std::async(std::launch::async, std::forward<F>(body));
  if (run.wait_for(limit) == std::future_status::ready) return true;
  // A reader stuck on it may open it again after each writer: a writer per wait, until it ends.
  do {
    const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  } while (run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
  return false;
}

// A named pipe in place of a listed PST file: the job refuses it at once instead of waiting for a
// writer on the only worker, and records nothing; the file keeps being tried at every pass.
TEST(PstJob, APipeListedAsAPstFileIsRefusedWithoutWaiting) {
  Rig rig;
  const std::string pipe = rig.files.path() + "/buzon.pst";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  rig.configure({}, {}, {}, {pipe});
  jobs::JobContext ctx(rig.app, rig.paused, rig.cancel);
  jobs::JobBodies bodies;
  bodies.index_pst_file = &index_pst_file;
  ASSERT_TRUE(ends_without_a_writer(pipe, [&] { jobs::run_job(ctx, bodies, app::Job{app::Job::IndexPst{pipe}}); }))
      << "the PST job waited for a writer on the pipe";
  EXPECT_TRUE(rig.rows().empty());
  EXPECT_EQ(rig.engine->num_docs(), 0u);
}

// A listed PST file in a shared folder swapped for a link to a PST file of the user's that no
// listed place holds: the next job reads none of its mail.
TEST(PstJob, AListedFileSwappedForALinkIsNotRead) {
  Rig rig;
  const std::string pst = rig.files.write("buzon.pst", "no es un PST");
  rig.configure({rig.files.path()}, {}, {}, {pst});
  std::filesystem::remove(pst);
  std::filesystem::create_symlink(KEL_PST_FIXTURE, pst);
  jobs::JobContext ctx(rig.app, rig.paused, rig.cancel);
  index_pst_file(ctx, pst);
  EXPECT_TRUE(rig.rows().empty());
  EXPECT_EQ(rig.engine->num_docs(), 0u);
}

// A listed PST file whose path shows no file that can be read is judged by the rule for a listed
// path: one not there (nothing at its path, or a folder in its place) loses what the index held of
// it, its own row too, and is told as not there; one the job may not read (a pipe, a link swapped
// in) was read no more than one that does not open, keeps what the index held and is told so, with
// the mails kept: the page is told by its "pst:state", not left with "Listo.".
TEST(PstJob, AListedFileTheJobMayNotReadIsToldOfAsNotThereOrNotRead) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    bool there;
  };
  const Case cases[] = {
      {"gone", [](const std::string&) {}, false},
      {"a folder", [](const std::string& path) { fs::create_directory(path); }, false},
      {"a pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, true},
      {"a link swapped in", [](const std::string& path) { fs::create_symlink(KEL_PST_FIXTURE, path); }, true},
  };
  for (const Case& c : cases) {
    PstRig r;
    const std::string pst = r.path;
    // What an earlier job indexed of the file.
    const std::string own_row = "pstfile::" + pst;
    r.seed({{own_row, r.signature}, {state::pst_mail_key(pst, 7), "1"}, {state::pst_mail_key(pst, 8), "1"},
            {state::pst_attachment_key(pst, 8, 0), "1"}});
    ASSERT_TRUE(r.rig.engine->index().delete_documents(std::vector<std::string>{own_row}).ok());  // a row alone
    fs::remove(pst);
    c.make(pst);
    jobs::JobContext ctx(r.rig.app, r.rig.paused, r.rig.cancel);
    index_pst_file(ctx, pst);
    Event state;
    EXPECT_THAT(without_reports(r.rig.events.take(), nullptr, &state),
                ElementsAre(state_event(false, false), docs_event(c.there ? 3 : 0)))
        << c.what;
    EXPECT_EQ(state.payload, R"({"path":")" + pst +
                                 R"(","mails":0,"unreadMails":0,"unreadFolders":0,"unreadAttachments":0,"complete":false,)" +
                                 (c.there ? R"("kept":2})" : R"("missing":true})"))
        << c.what;
    EXPECT_EQ(r.rig.rows().size(), c.there ? 4u : 0u) << c.what;
    EXPECT_EQ(r.rig.engine->num_docs(), c.there ? 3u : 0u) << c.what;
  }

  // Nor is a file left unread because the index could not be written.
  PstRig r;
  r.opener.files[r.path] = many_mails(2);
  auto busy = r.rig.engine->open_writer();
  ASSERT_TRUE(busy.ok());
  r.run();
  Event state;
  without_reports(r.rig.events.take(), nullptr, &state);
  EXPECT_EQ(state.payload, R"({"path":")" + r.path +
                               R"(","mails":0,"unreadMails":0,"unreadFolders":0,"unreadAttachments":0,"complete":false})");
}

// A PST file taken out of the list before its queued job ran (added, then removed while another job
// ran) is refused by the admission rule like one that is gone, but it is no file the page should
// tell of as not read: the user took it out, and the status line would name it after every search.
TEST(PstJob, AFileRemovedFromTheListBeforeItsJobRanIsNotToldOfAsNotRead) {
  Rig rig;
  const std::string pst = rig.files.write("buzon.pst", "no es un PST");
  rig.configure({}, {}, {}, {});
  jobs::JobContext ctx(rig.app, rig.paused, rig.cancel);
  index_pst_file(ctx, pst);
  Event state;
  EXPECT_THAT(without_reports(rig.events.take(), nullptr, &state),
              ElementsAre(state_event(false, false), docs_event(0)));
  EXPECT_EQ(state.name, "") << state.payload;
  EXPECT_TRUE(rig.rows().empty());
}

TEST(PstJobEnron, FromEmptyToCommittedThenSearchable) {
  yelto::testing::TempDir out;
  const std::vector<OracleMail> oracle = readpst_mails(KEL_PST_FIXTURE, out.path());
  ASSERT_GT(oracle.size(), 50u) << "readpst (pst-utils) gave nothing";

  Rig rig;
  rig.configure({}, {}, {}, {KEL_PST_FIXTURE});
  jobs::JobContext ctx(rig.app, rig.paused, rig.cancel, {},
                       extract::ExtractOptions{.helpers = {.path = KEL_EXTRACT_HELPER}});
  // Through the worker, as the program runs it.
  jobs::JobBodies bodies;
  bodies.index_pst_file = &index_pst_file;
  jobs::run_job(ctx, bodies, app::Job{app::Job::IndexPst{KEL_PST_FIXTURE}});
  Event timing;
  const std::vector<Event> events = without_reports(rig.events.take(), &timing);
  ASSERT_FALSE(events.empty());
  // The worker names the job in its state and progress.
  const std::string name = R"(,"pst":")" + std::string(KEL_PST_FIXTURE) + "\"}";
  auto named = [&](Event e) { e.payload.replace(e.payload.size() - 1, 1, name); return e; };
  EXPECT_EQ(events.front(), named(state_event(true, false)));
  EXPECT_EQ(events[1], named(progress_event(0, oracle.size())));
  EXPECT_EQ(member(timing.payload, "mails"), oracle.size());
  EXPECT_GT(member(timing.payload, "attachments"), 20u);

  std::size_t mail_rows = 0;
  const std::string prefix = std::string("pst:") + KEL_PST_FIXTURE + "#";
  for (const auto& [k, v] : rig.rows()) {
    if (k.starts_with(prefix) && k.find("#att:") == std::string::npos) ++mail_rows;
  }
  EXPECT_EQ(mail_rows, oracle.size());
  EXPECT_EQ(rig.rows().count(std::string("pstfile::") + KEL_PST_FIXTURE), 1u);

  // Senders and subjects as readpst shows them are found, as mails of this file.
  std::size_t checked = 0;
  for (const OracleMail& m : oracle) {
    // The sender's display name (readpst may show another of its addresses).
    const std::string name = m.from.substr(0, m.from.find('<'));
    for (const std::string& field : {name, m.subject}) {
      const std::string word = longest_word(field);
      if (word.size() < 5 || field.find("=?") != std::string::npos) continue;
      state::SearchRequest q;
      q.text = word;
      q.scope = "mailonly";
      auto page = rig.engine->search(q);
      ASSERT_TRUE(page.ok());
      EXPECT_GT(page->total, 0u) << word << " (from \"" << field << "\")";
      if (!page->hits.empty()) {
        EXPECT_TRUE(page->hits[0].id.starts_with(prefix)) << page->hits[0].id;
      }
      ++checked;
    }
    if (checked >= 40) break;
  }
  EXPECT_GE(checked, 20u);

  // Unchanged: the second job only reports idle, and the file as read whole.
  index_pst_file(ctx, KEL_PST_FIXTURE);
  Event told;
  EXPECT_THAT(without_reports(rig.events.take(), nullptr, &told),
              ElementsAre(state_event(false, false), docs_event(rig.engine->num_docs())));
  EXPECT_TRUE(flag(told.payload, "complete")) << told.payload;
}

// The settings row of the test file said "141 correos": pst_infos counts the mails and the
// attachments together, as its callers rely on. Beside that count it tells them apart, as readpst
// (pst-utils) counts them: 71 mails, 70 attachments.
TEST(PstJobEnron, PstInfosTellsTheMailsAndTheAttachmentsApart) {
  yelto::testing::TempDir out;
  std::size_t attachments = 0;
  const std::size_t mails = readpst_mails(KEL_PST_FIXTURE, out.path(), &attachments).size();
  ASSERT_EQ(mails, 71u) << "readpst (pst-utils) counts otherwise";
  ASSERT_EQ(attachments, 70u) << "readpst (pst-utils) counts otherwise";

  Rig rig;
  rig.configure({}, {}, {}, {KEL_PST_FIXTURE});
  jobs::JobContext ctx(rig.app, rig.paused, rig.cancel);
  index_pst_file(ctx, KEL_PST_FIXTURE);
  commands::Dispatcher dispatcher{commands::CommandServices{}};
  const auto answer = dispatcher.invoke(*rig.app, "pst_infos", app::CommandInput(json::parse("{}").value()));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->kind, app::CommandOutput::Kind::Json);
  EXPECT_EQ(answer->data, R"([{"path":")" + std::string(KEL_PST_FIXTURE) + R"(","count":141,"enabled":true,)"
                          R"("mails":71,"attachments":70}])");
}

// A listed PST file on a share that had stopped answering before its job started: the call that
// hangs (the admission with its look-ups, or the open) is given up after the limit and the worker
// goes on; the file is told of as not read and keeps what the index held of it. While that call
// stays stuck, the file's next job starts no second one and ends at once; once the call comes back
// it lets go of all it held, and the next job reads the file.
TEST(PstJobEnron, AFileOnAShareThatStoppedAnsweringDoesNotHoldTheWorker) {
  const std::string pst = KEL_PST_FIXTURE;
  const std::string not_read =
      R"({"path":")" + pst +
      R"(","mails":0,"unreadMails":0,"unreadFolders":0,"unreadAttachments":0,"complete":false,"kept":1})";
  struct Case {
    const char* hangs;
    int call;  // the bounded call of the job that hangs
  };
  for (const Case c : {Case{"the admission", 1}, Case{"the open", 2}}) {
    SCOPED_TRACE(c.hangs);
    Rig rig;
    const auto seam = jobs::testing::HangingCalls::make(c.call);
    rig.stall_bound = jobs::testing::HangingCalls::bound(seam, std::chrono::seconds(2));
    rig.configure({}, {}, {}, {pst});
    // What an earlier job indexed of the file.
    const std::string kept = state::pst_mail_key(pst, 7);
    extract::IndexDocument doc;
    doc.id = kept;
    doc.title = "semilla";
    auto committed = rig.engine->index().index_documents(std::vector<extract::IndexDocument>{doc});
    ASSERT_TRUE(committed.ok());
    const state::MtimeRow row{kept, state::kMailRowValue};
    ASSERT_TRUE(rig.engine->put_mtimes(*committed, std::span(&row, 1)).ok());
    jobs::JobBodies bodies;
    bodies.index_pst_file = &index_pst_file;
    const auto job = [&] { jobs::run_job(rig.ctx(), bodies, app::Job{app::Job::IndexPst{pst}}); };

    for (const char* which : {"the job that met the hung call", "the next job, the call still stuck"}) {
      ASSERT_TRUE(jobs::testing::ends_while_hung(*seam, job)) << which << " waited for the hung call";
      Event told;
      without_reports(rig.events.take(), nullptr, &told);
      EXPECT_EQ(told.payload, not_read) << which;
      EXPECT_EQ(rig.engine->num_docs(), 1u) << which;
      EXPECT_EQ(rig.rows().count(kept), 1u) << which;
      EXPECT_EQ(seam->started(), c.call) << which << ": a second call was started on the stuck file";
    }

    seam->release();
    job();
    Event told;
    without_reports(rig.events.take(), nullptr, &told);
    EXPECT_TRUE(flag(told.payload, "complete")) << told.payload;
    EXPECT_GT(member(told.payload, "mails"), 50u) << told.payload;
    EXPECT_EQ(rig.rows().count(std::string("pstfile::") + pst), 1u);
    EXPECT_EQ(rig.rows().count(kept), 0u) << "the file read whole holds no such mail";
  }
}

// A PST file listed after one on a share that stopped answering is read all the same: whether the
// stuck file names the same file is not waited for (a file that does not answer is not the one
// that does), so the stuck file holds its own job's look-up and no other file's.
TEST(PstJobEnron, AFileListedAfterOneThatStoppedAnsweringIsRead) {
  const std::string pst = KEL_PST_FIXTURE;
  Rig rig;
  const std::string stuck = rig.files.write("compartido.pst", "en un recurso que no responde");
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  const auto let_go = [gate] {
    {
      std::lock_guard l(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
  };
  rig.app->state().admission.look_up_through([gate, stuck](const std::string& root) {
    if (root == stuck) {
      std::unique_lock l(gate->mu);
      gate->cv.wait(l, [&] { return gate->open; });
    }
    return platform::where_root_leads(root);
  });
  rig.stall_bound = {std::chrono::seconds(2), {}};
  rig.configure({}, {}, {}, {stuck, pst});
  // A job past its start has sent its first progress: what is waited for is the start, not the
  // reading of the whole file, which takes long on a loaded machine (several test runs at once).
  struct Started {
    std::mutex mu;
    std::condition_variable cv;
    bool reading = false;
  };
  auto started = std::make_shared<Started>();
  rig.events.on_event = [started](const Event& e) {
    if (e.name != "index:progress") return;
    {
      std::lock_guard l(started->mu);
      started->reading = true;
    }
    started->cv.notify_all();
  };
  jobs::JobBodies bodies;
  bodies.index_pst_file = &index_pst_file;
  for (const std::string& path : {stuck, pst}) {
    auto run = std::async(std::launch::async, [&] {
      jobs::run_job(rig.ctx(), bodies, app::Job{app::Job::IndexPst{path}});
      {
        std::lock_guard l(started->mu);
        started->reading = true;
      }
      started->cv.notify_all();
    });
    bool past_start = false;
    {
      std::unique_lock l(started->mu);
      past_start = started->cv.wait_for(l, std::chrono::seconds(60), [&] { return started->reading; });
      started->reading = false;
    }
    if (!past_start) {
      let_go();
      run.wait();
      ADD_FAILURE() << "the job of " << path << " waited for the hung look-up";
    }
    run.wait();
    std::lock_guard l(started->mu);
    started->reading = false;
  }
  rig.events.on_event = nullptr;
  std::vector<Event> told;
  for (Event& e : rig.events.take())
    if (e.name == kPstStateEvent) told.push_back(std::move(e));
  ASSERT_EQ(told.size(), 2u);
  EXPECT_FALSE(flag(told[0].payload, "complete")) << told[0].payload;
  EXPECT_TRUE(flag(told[1].payload, "complete")) << told[1].payload;
  EXPECT_GT(member(told[1].payload, "mails"), 50u) << told[1].payload;
  let_go();
  morvane::common::wait_for_bounded_calls();
}

TEST(PstJobEnron, ADamagedCopyReportsWhatItLostAndIsReadAgain) {
  Rig rig;
  rig.configure({}, {}, {}, {KEL_PST_FIXTURE});
  jobs::JobContext ctx(rig.app, rig.paused, rig.cancel);
  index_pst_file(ctx, KEL_PST_FIXTURE);
  Event timing, state;
  without_reports(rig.events.take(), &timing, &state);
  ASSERT_EQ(state.name, "pst:state");
  const std::uint64_t whole = member(state.payload, "mails");
  EXPECT_TRUE(flag(state.payload, "complete")) << state.payload;
  EXPECT_EQ(member(state.payload, "unreadMails") + member(state.payload, "unreadFolders") +
                member(state.payload, "unreadAttachments"),
            0u)
      << state.payload;

  // One 4 KiB block of the file overwritten: the contents table of a folder no longer reads.
  const std::string damaged = rig.files.path() + "/dañado.pst";
  std::string bytes = read_file(KEL_PST_FIXTURE);
  ASSERT_GT(bytes.size(), 708u * 1024);
  std::fill_n(bytes.begin() + 704 * 1024, 4096, '\xff');
  std::ofstream(damaged, std::ios::binary) << bytes;
  rig.configure({}, {}, {}, {KEL_PST_FIXTURE, damaged});
  index_pst_file(ctx, damaged);
  without_reports(rig.events.take(), &timing, &state);
  ASSERT_EQ(state.name, "pst:state");
  EXPECT_FALSE(flag(state.payload, "complete")) << state.payload;
  EXPECT_GT(member(state.payload, "unreadMails") + member(state.payload, "unreadFolders"), 0u) << state.payload;
  EXPECT_LT(member(state.payload, "mails"), whole);
  EXPECT_GT(member(state.payload, "mails"), 0u) << "what could be read is indexed";
  EXPECT_EQ(rig.rows().count("pstfile::" + damaged), 0u);

  // Not recorded as done: the next pass reads it again.
  index_pst_file(ctx, damaged);
  const std::vector<Event> again = without_reports(rig.events.take(), &timing, &state);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.front(), state_event(true, false));
  EXPECT_EQ(state.name, "pst:state");
}

// Copies of the test file whose header says 21, 22 or 24, versions the PST library reads with the
// layout of the test file's own 23: every job refused them ("no se pudieron comprobar los bloques")
// and indexed none of their mail. Each is read whole now, as the test file is.
TEST(PstJobEnron, FilesOfEveryUnicodeVersionTheLibraryReadsAreIndexed) {
  Rig rig;
  jobs::JobContext ctx(rig.app, rig.paused, rig.cancel);
  rig.configure({}, {}, {}, {KEL_PST_FIXTURE});
  index_pst_file(ctx, KEL_PST_FIXTURE);
  Event timing, state;
  without_reports(rig.events.take(), &timing, &state);
  const std::uint64_t whole = member(state.payload, "mails");
  ASSERT_GT(whole, 50u);
  for (const std::uint16_t version : {21, 22, 24}) {
    const std::string copy = rig.files.path() + "/versión-" + std::to_string(version) + ".pst";
    std::string bytes = read_file(KEL_PST_FIXTURE);
    set_header_version(bytes, version);
    std::ofstream(copy, std::ios::binary) << bytes;
    rig.configure({}, {}, {}, {KEL_PST_FIXTURE, copy});
    index_pst_file(ctx, copy);
    without_reports(rig.events.take(), &timing, &state);
    EXPECT_EQ(state.payload, R"({"path":")" + copy + R"(","mails":)" + std::to_string(whole) +
                                 R"(,"unreadMails":0,"unreadFolders":0,"unreadAttachments":0,"complete":true})");
    EXPECT_EQ(rig.rows().count("pstfile::" + copy), 1u) << version;
  }
}

// One 4 KiB block overwritten inside a mail's body, another inside an attachment's bytes (a bad
// sector, an interrupted copy): the library reads both without a word. Their garbage is no mail
// text: the mail is kept out, the attachment keeps its name without text, the job says what it
// lost, and the file is read again next time.
TEST(PstJobEnron, DamagedBlocksInABodyAndAnAttachmentAreLossesNotText) {
  Rig rig;
  jobs::JobContext ctx(rig.app, rig.paused, rig.cancel);
  const std::string damaged = rig.files.path() + "/dañado.pst";
  std::string bytes = read_file(KEL_PST_FIXTURE);
  // The body of mail 2098884 and the first attachment of mail 2097412 (see pst_libpff_test.cc).
  for (const std::size_t block : {3009u, 213u}) std::fill_n(bytes.begin() + block * 4096, 4096, '\xa5');
  std::ofstream(damaged, std::ios::binary) << bytes;
  rig.configure({}, {}, {}, {KEL_PST_FIXTURE, damaged});

  index_pst_file(ctx, KEL_PST_FIXTURE);
  Event timing, state;
  without_reports(rig.events.take(), &timing, &state);
  const std::uint64_t whole = member(state.payload, "mails");

  index_pst_file(ctx, damaged);
  without_reports(rig.events.take(), &timing, &state);
  ASSERT_EQ(state.name, "pst:state");
  EXPECT_FALSE(flag(state.payload, "complete")) << state.payload;
  EXPECT_EQ(member(state.payload, "unreadMails"), 1u) << state.payload;
  EXPECT_EQ(member(state.payload, "unreadAttachments"), 1u) << state.payload;
  EXPECT_EQ(member(state.payload, "mails"), whole - 1);
  EXPECT_EQ(rig.rows().count("pstfile::" + damaged), 0u);
  EXPECT_EQ(rig.rows().count("pst:" + damaged + "#2098884"), 0u) << "the mail whose body is damaged is kept out";
  EXPECT_EQ(rig.rows().count("pst:" + damaged + "#2097412"), 1u);
  EXPECT_EQ(rig.rows().count("pst:" + damaged + "#2097412#att:0"), 1u) << "the attachment keeps its name";
  // Every document of the damaged copy is one of the whole file's, but for what was lost.
  std::size_t damaged_docs = 0, whole_docs = 0, lost_docs = 0;
  const std::string whole_prefix = std::string("pst:") + KEL_PST_FIXTURE + "#";
  for (const auto& [k, v] : rig.rows()) {
    if (k.starts_with("pst:" + damaged + "#")) ++damaged_docs;
    if (k.starts_with(whole_prefix)) ++whole_docs;
    if (k == whole_prefix + "2098884" || k.starts_with(whole_prefix + "2098884#")) ++lost_docs;
  }
  EXPECT_GE(lost_docs, 1u);
  EXPECT_EQ(damaged_docs, whole_docs - lost_docs) << "the damaged mail with its attachments less";

  // Read again at the next pass.
  index_pst_file(ctx, damaged);
  const std::vector<Event> again = without_reports(rig.events.take(), &timing, &state);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.front(), state_event(true, false));
}

}  // namespace
}  // namespace yelto::mail::pst
