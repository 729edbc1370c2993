// The synchronisation's core against a stand-in "powershell": the documents of a mail and its
// attachments, the lines that are skipped, checkpoints every 300 mails, saved attachments read and
// deleted only inside the run's attachment folder, and the outcome by exit code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <unordered_set>

#include "yelto-app/src/main/mail/outlook/powershell.h"
#include "yelto-app/src/main/mail/outlook/scripts.h"
#include "yelto-app/src/main/mail/outlook/sync.h"
#include "yelto-app/tests/outlook_fake.h"

namespace yelto::outlook {
namespace {

using yelto::testing::FakePowerShell;
using yelto::testing::TempDir;
using Rows = std::vector<std::pair<std::string, std::string>>;

TEST(OutlookDocuments, MailDocumentFields) {
  OutMail m{.id = "00AB", .folder = "Buzón/Entrada", .subject = "  ", .sender = "Ana", .sender_email = "ana@x.es",
            .to = "Luis", .body = "cuerpo", .received_ms = 1700000000000, .attachments = {{"a.pdf", ""}}};
  auto d = mail_document(m);
  EXPECT_EQ(d.id, "outlook:00AB");
  EXPECT_EQ(d.uri, "outlook:00AB");
  // A subject of white space counts as none for the title, yet the body keeps it as it stands.
  EXPECT_EQ(d.title, "(sin asunto)");
  // The body is the subject, the three labelled lines and then the mail's text, joined by line
  // feeds. The labels stay when their values are empty, as the bare mail below shows.
  EXPECT_EQ(d.body, "  \nDe: Ana <ana@x.es>\nPara: Luis\nCarpeta: Buzón/Entrada\ncuerpo");
  EXPECT_EQ(d.from, "Ana <ana@x.es>");
  EXPECT_EQ(d.to, "Luis");
  EXPECT_EQ(d.folder, "Buzón/Entrada");
  EXPECT_EQ(d.modified_ms, 1700000000000);
  EXPECT_EQ(d.size, std::nullopt);
  EXPECT_EQ(d.ext, std::nullopt);
  EXPECT_TRUE(d.has_att);
  EXPECT_EQ(d.source, extract::SourceKind::Mail);

  // Empty texts become absent fields rather than empty ones, and a received time below zero
  // becomes no date.
  OutMail bare{.id = "FF", .subject = "Hola", .received_ms = -3};
  auto b = mail_document(bare);
  EXPECT_EQ(b.title, "Hola");
  EXPECT_EQ(b.body, "Hola\nDe: \nPara: \nCarpeta: \n");
  EXPECT_EQ(b.from, std::nullopt);
  EXPECT_EQ(b.to, std::nullopt);
  EXPECT_EQ(b.folder, std::nullopt);
  EXPECT_EQ(b.modified_ms, std::nullopt);
  EXPECT_FALSE(b.has_att);
}

// The angle brackets appear only when both name and address are there; with one of them missing,
// the other stands alone.
TEST(OutlookDocuments, SenderText) {
  EXPECT_EQ(sender_text(OutMail{.sender = "Ana", .sender_email = "ana@x.es"}), "Ana <ana@x.es>");
  EXPECT_EQ(sender_text(OutMail{.sender_email = "ana@x.es"}), "ana@x.es");
  EXPECT_EQ(sender_text(OutMail{.sender = "Ana"}), "Ana");
  EXPECT_EQ(sender_text(OutMail{}), "");
}

TEST(OutlookDocuments, AttachmentDocumentFields) {
  OutMail m{.id = "00AB", .folder = "F", .subject = "Informe", .sender = "Ana", .sender_email = "ana@x.es",
            .received_ms = 5, .attachments = {{"Datos.PDF", "/x"}, {"a", ""}}};
  auto d = attachment_document(m, 0, "texto");
  // The key is the mail's key plus the attachment's position in the list, counted from 0. It thus
  // changes when the order of a mail's attachments does.
  EXPECT_EQ(d.id, "outlook:00AB#att:0");
  EXPECT_EQ(d.uri, d.id);
  EXPECT_EQ(d.title, "Datos.PDF");
  EXPECT_EQ(d.body, "Datos.PDF\nAdjunto de: Informe \xe2\x80\x94 Ana\nCarpeta: F\ntexto");
  EXPECT_EQ(d.from, "Ana");  // the display name, not the sender text of the mail
  // For an attachment this field carries the subject of the mail it came with, not the recipients.
  EXPECT_EQ(d.to, "Informe");
  EXPECT_EQ(d.folder, "F");
  EXPECT_EQ(d.modified_ms, 5);
  EXPECT_EQ(d.ext, "pdf");
  EXPECT_FALSE(d.has_att);
  EXPECT_EQ(d.source, extract::SourceKind::Attachment);
  EXPECT_EQ(attachment_document(m, 1, "").id, "outlook:00AB#att:1");
  struct Case {
    std::string name;
    std::optional<std::string> ext;
  };
  // The extension is what follows the last dot, so "x.tar.GZ" gives "gz". A dot at the very start
  // or the very end gives none. Lower case is applied to ASCII letters only: in "Ñ.ÉXT" the É
  // keeps its two bytes and XT becomes xt.
  for (const Case& c : {Case{"x.tar.GZ", "gz"}, Case{".bashrc", std::nullopt}, Case{"noext", std::nullopt},
                        Case{"a.", std::nullopt}, Case{"Ñ.ÉXT", "\xc3\x89xt"}}) {
    OutMail one{.id = "A", .attachments = {{c.name, ""}}};
    EXPECT_EQ(attachment_document(one, 0, "").ext, c.ext) << c.name;
  }
  OutMail no_subject{.id = "A", .attachments = {{"n", ""}}};
  EXPECT_EQ(attachment_document(no_subject, 0, "").to, std::nullopt);
  EXPECT_EQ(attachment_document(no_subject, 0, "").from, std::nullopt);
}

// The kind comes from the extension of the path's last component, without regard to letter case. A
// dot in a folder name does not count, as "/a.pdf/x" shows, nor does a leading one. No kind means
// that the file's text is not extracted.
TEST(OutlookDocuments, TextKindsOfSavedAttachments) {
  using K = extract::FileKind;
  struct Case {
    std::string path;
    std::optional<K> kind;
  };
  const Case cases[] = {
      {"/a/b_x.txt", K::Txt},   {"/a/x.CSV", K::Csv},  {"/a/x.docx", K::Docx}, {"/a/x.pptx", K::Pptx},
      {"/a/x.xlsx", K::Xlsx},   {"/a/x.xlsm", K::Xlsx}, {"/a/x.xls", K::Xls},  {"/a/x.Pdf", K::Pdf},
      {"/a/x.md", K::Markdown}, {"/a/x.markdown", K::Markdown}, {"/a/x.html", K::Html}, {"/a/x.HTM", K::Html},
      {"/a/x.png", std::nullopt}, {"/a/x.jpg", std::nullopt}, {"/a/x.zip", std::nullopt}, {"/a/x", std::nullopt},
      {"/a.pdf/x", std::nullopt}, {"/a/.pdf", std::nullopt},
      {"/a/x\\.pdf", K::Pdf},  // a backslash is a character of the saved file's name
  };
  for (const Case& c : cases) EXPECT_EQ(attachment_text_kind(c.path), c.kind) << c.path;
}

TEST(OutlookDocuments, RunCursorAndFoldersFile) {
  using namespace std::chrono;
  const auto at = [](std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); };
  // The cursor is the start time less 120000 ms, never below 0: 120001 gives 1, and a clock before
  // the epoch gives 0.
  EXPECT_EQ(run_cursor(at(0)), 0);
  EXPECT_EQ(run_cursor(at(119'999)), 0);
  EXPECT_EQ(run_cursor(at(120'000)), 0);
  EXPECT_EQ(run_cursor(at(120'001)), 1);
  EXPECT_EQ(run_cursor(at(-5'000'000)), 0);
  EXPECT_EQ(run_cursor(at(1'700'000'000'000)), 1'699'999'880'000);
  EXPECT_EQ(folders_file_text({}), "");
  // The paths are joined by line feeds with none after the last one.
  EXPECT_EQ(folders_file_text({"Buzón/Entrada", "A"}), "Buzón/Entrada\nA");
  // The chosen folders as the script reads its list: trimmed of white space, blank ones left out.
  EXPECT_EQ(chosen_folder_paths({" Buzón/Entrada\t", "", " \r\n", "\u3000Archivo\u00a0", "Buzón/Mis cosas"}),
            (std::vector<std::string>{"Buzón/Entrada", "Archivo", "Buzón/Mis cosas"}));
  EXPECT_TRUE(chosen_folder_paths({"  "}).empty());
}

// Records what the run wrote and committed; each step can be made to fail.
class RecordingSink final : public MailSink {
 public:
  // Documents and batches are recorded before the refusal is answered, so a test can see what the
  // run attempted as well as what was taken.
  std::vector<extract::IndexDocument> docs;
  std::vector<Rows> commits;
  bool refuse_upserts = false, refuse_commits = false;
  bool upsert(const extract::IndexDocument& doc) override {
    docs.push_back(doc);
    return !refuse_upserts;
  }
  // `rows` is the run's own batch, and the caller relies on its being emptied here. Without the
  // clear the second checkpoint of a run would hold the first 300 rows again. It is emptied on a
  // refusal too.
  bool commit(Rows& rows) override {
    commits.push_back(rows);
    rows.clear();
    return !refuse_commits;
  }
};

class Sync : public ::testing::Test {
 protected:
  Sync() {
    att_dir = temp / "Yelto/outlookatt";
    std::filesystem::create_directories(att_dir);
    // `io` holds pointers to the launcher and the extractor. Both are declared before it in the
    // fixture, so they outlive it.
    io.processes = &launcher;
    io.temp_dir = temp / "Yelto";
    io.extractor = &extractor;
    io.on_checkpoint = [this](std::uint64_t n) { checkpoints.push_back(n); };
    // A value below zero shows that the bound reaches the script's arguments unchanged.
    input.since = -5;
    input.attachment_dir = att_dir;
  }
  // The counter and the pending rows belong to the fixture, as does the sink, so they carry over
  // from one run to the next. A test that runs twice clears what it means to check again.
  SyncResult run() { return sync_outlook_mail(io, input, sink, counter, pending); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& d : sink.docs) out.push_back(d.id);
    return out;
  }

  FakePowerShell fake;
  TempDir temp;
  std::string att_dir;
  platform::PosixProcessLauncher launcher;
  extract::Extractor extractor;
  SyncIo io;
  SyncInput input;
  RecordingSink sink;
  std::uint64_t counter = 0;
  Rows pending;
  std::vector<std::uint64_t> checkpoints;
};

// The script is written into the temporary folder and started by its path. Every option is passed
// by name even when it has no value, so the missing folder list and known-mail file show up as
// empty arguments. A run without mail but with exit code 0 is a success, and complete.
TEST_F(Sync, ANothingPrintingRunSucceedsWithNoMail) {
  auto r = run();
  ASSERT_TRUE(r.read.ok());
  EXPECT_EQ(*r.read, 0u);
  EXPECT_TRUE(r.complete);
  const std::string script = io.temp_dir + "/outlook_sync.ps1";
  EXPECT_EQ(fake.args(), (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                                   "-File", script, "-Since", "-5", "-AttDir", att_dir,
                                                   "-FoldersFile", "", "-KnownFile", "", "-ProgressEvery", "0"}));
  EXPECT_EQ(fake.script(), sync_script());
  EXPECT_TRUE(sink.docs.empty());
  EXPECT_TRUE(sink.commits.empty());
}

TEST_F(Sync, FailureTextsWhenNoMailWasRead) {
  struct Case {
    std::string err;
    int code;
    std::string want;
  };
  const Case cases[] = {
      {"", 1, std::string(kNoResponse)},
      {" \r\n ", 1, std::string(kNoResponse)},
      {"  Exception: COM object not registered \r\n", 1, "Exception: COM object not registered"},
  };
  for (const Case& c : cases) {
    fake.set_stderr(c.err);
    fake.set_exit(c.code);
    // The output is not empty, but neither line is a mail. The run therefore counts as having read
    // none, and the exit code decides its outcome.
    fake.set_stdout("not a mail\n{\"no\":\"id\"}\n");
    auto r = run();
    ASSERT_FALSE(r.read.ok());
    // The error is the child's error output trimmed of white space. If nothing is left after
    // trimming, as with " \r\n ", the fixed text takes its place.
    EXPECT_EQ(r.read.error(), c.want);
    EXPECT_FALSE(r.complete);
  }
  fake.remove();
  auto r = run();
  ASSERT_FALSE(r.read.ok());
  EXPECT_EQ(r.read.error(), "no se pudo iniciar PowerShell: No such file or directory (os error 2)");
}

TEST_F(Sync, LinesThatAreNoRecordAreSkippedAndThoseThatLookLikeOneAreRejected) {
  fake.set_stdout(
      "{\"id\":\"A1\",\"subject\":\"uno\"}\r\n"
      "{\"id\":\"A2\"} x\n"
      "{\"id\":\"A3\",\"subject\":\"a\",\"subject\":\"b\"}\n"
      "{\"id\":\"A4\",\"receivedMs\":1.5}\n"
      "[]\n"
      "[\"A5\"]\n"
      "WARNING: not json\n"
      "{broken\n"
      "\n"
      "   {\"id\":\"A6\",\"attachments\":[{\"name\":\"a.png\"},{\"name\":\"b.txt\"}]}   \n"
      "{\"seen\":\"A8\"}\n"
      "{\"walked\":1200}\n"
      "{\"seen\":\"A9\",\"walked\":1}\n"
      "caf\xe9\n"
      "{\"id\":\"A7\"}");
  auto r = run();
  ASSERT_TRUE(r.read.ok()) << r.read.error();
  // The three are A1, A6 and A7. Spaces around A6 are trimmed, and A7 counts although no line feed
  // ends it.
  EXPECT_EQ(*r.read, 3u);
  EXPECT_EQ(counter, 3u);
  // Four object lines that are no record, one with two notes, and one that is not UTF-8; warnings
  // and arrays are no records.
  EXPECT_EQ(r.rejected, 6u);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(ids(), (std::vector<std::string>{"outlook:A1", "outlook:A6", "outlook:A6#att:0", "outlook:A6#att:1",
                                             "outlook:A7"}));
  EXPECT_EQ(pending, (Rows{{"outlook:A1", "1"}, {"outlook:A6", "1"}, {"outlook:A6#att:0", "1"},
                           {"outlook:A6#att:1", "1"}, {"outlook:A7", "1"}}));
  // A "seen" note records a mail that is already known. It writes no document and does not add to
  // the number read. The line that holds both "seen" and "walked" is refused whole, so A9 is not
  // here.
  EXPECT_EQ(r.seen.seen_ids, (std::unordered_set<std::string>{"A8"}));
  // The keys of the attachments are recorded beside those of their mails: three mails and the two
  // attachments of A6.
  EXPECT_EQ(r.seen.written_keys.size(), 5u);
  EXPECT_TRUE(sink.commits.empty());

  // The same output without the rejected lines is complete.
  fake.set_stdout("WARNING: not json\n[]\n{\"walked\":3}\n{\"id\":\"A1\"}\n{\"unreadFolder\":\"Buzón/Otro\"}\n");
  auto clean = run();
  EXPECT_EQ(clean.rejected, 0u);
  // A note of an unread folder is a valid line, so the run stays complete. It is counted apart
  // because covers_mailbox needs it: such a run may not be used to tell which mail is gone.
  EXPECT_EQ(clean.unread_folders, 1u);
  EXPECT_TRUE(clean.complete);
}

// The first time lies at or above the bound and becomes no date, while the second lies below it
// and is kept to the millisecond. received_time answers 0 from the bound on, and the document then
// has no modification time.
TEST_F(Sync, TheMailClientsNoDateIsNoDate) {
  fake.set_stdout("{\"id\":\"D1\",\"receivedMs\":79870665600000}\n{\"id\":\"D2\",\"receivedMs\":79839129599999}\n");
  auto r = run();
  ASSERT_EQ(sink.docs.size(), 2u);
  EXPECT_EQ(sink.docs[0].modified_ms, std::nullopt);
  EXPECT_EQ(sink.docs[1].modified_ms, 79'839'129'599'999);
  EXPECT_EQ(received_time(kNoReceivedTimeFromMs), 0);
  EXPECT_EQ(received_time(kNoReceivedTimeFromMs - 1), kNoReceivedTimeFromMs - 1);
  // The script is told the same bound.
  EXPECT_NE(std::string(sync_script()).find("$noDateMs = [Int64]" + std::to_string(kNoReceivedTimeFromMs)),
            std::string::npos);
}

// The two sets match in different ways. Written keys match whole, so "outlook:A#att:1" is stale
// although its mail was written. Seen ids match by mail, so K keeps all its attachments, whatever
// their numbers. A written key that is not in the index, like N, has no effect, and the result
// keeps the order of the index.
TEST(OutlookSweep, StaleKeysAreThoseOfMailNeitherWrittenNorSeen) {
  MailboxSeen seen;
  seen.written_keys = {"outlook:A", "outlook:A#att:0", "outlook:N"};
  seen.seen_ids = {"K"};
  const std::vector<std::string> indexed = {
      "outlook:A",       "outlook:A#att:0", "outlook:A#att:1",  // written again with one attachment less
      "outlook:K",       "outlook:K#att:0", "outlook:K#att:7",  // told of: every key stays
      "outlook:G",       "outlook:G#att:0",                     // gone
      "outlook:X#att:y",                                        // no Outlook form: left alone
  };
  EXPECT_EQ(stale_outlook_keys(indexed, seen),
            (std::vector<std::string>{"outlook:A#att:1", "outlook:G", "outlook:G#att:0"}));

  struct Case {
    bool complete;
    std::uint64_t unread_folders;
    std::int64_t since;
    std::string known;
    bool covers;
  };
  // A run may judge what is gone only if it is complete, no folder went unread, and it either
  // started from 0 or was given the known mail. With a later start and no such file, older mail is
  // passed over without a note and would look deleted.
  const Case cases[] = {
      {true, 0, 0, "", true},          // a full read
      {true, 0, 5, "/k", true},        // told of the known mail
      {true, 0, 5, "", false},         // older mail skipped unseen
      {false, 0, 0, "", false},        // incomplete
      {true, 1, 0, "", false},         // a folder not read whole
  };
  for (const Case& c : cases) {
    SyncResult r;
    r.complete = c.complete;
    r.unread_folders = c.unread_folders;
    SyncInput in;
    in.since = c.since;
    in.known_file = c.known;
    EXPECT_EQ(covers_mailbox(r, in), c.covers) << c.complete << c.unread_folders << c.since << c.known;
  }
}

TEST(OutlookDocuments, LowerBoundOfARunThatIsNotFull) {
  using namespace std::chrono;
  const auto at = [](std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); };
  const std::int64_t now = 1'700'000'000'000;
  // The cursor is ten minutes old and this run's own cursor two, so the older of them counts, and
  // the lookback is then taken off.
  EXPECT_EQ(lower_bound(now - 600'000, at(now)), now - 600'000 - kLookbackMs);
  // A cursor from a clock that was ahead is no later than this run's own cursor.
  EXPECT_EQ(lower_bound(now + 86'400'000, at(now)), now - 120'000 - kLookbackMs);
  // The result never falls below 0: a lookback larger than the cursor gives a read from the start.
  // In the last case the clock stands at 0, so the run's own cursor is 0 and wins over the larger
  // stored one.
  EXPECT_EQ(lower_bound(0, at(now)), 0);
  EXPECT_EQ(lower_bound(kLookbackMs - 1, at(now)), 0);
  EXPECT_EQ(lower_bound(now, at(0)), 0);
}

// Once a mail has been read, a failing exit no longer turns the result into an error. The count
// stays valid, the run is marked incomplete, and the trimmed error output goes into `failure` for
// the text shown to the user.
TEST_F(Sync, AFailedExitAfterMailKeepsTheMailAndTellsTheFailure) {
  fake.set_stdout("{\"id\":\"A1\"}\n");
  fake.set_stderr("  boom\r\n");
  fake.set_exit(2);
  auto r = run();
  ASSERT_TRUE(r.read.ok());
  EXPECT_EQ(*r.read, 1u);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.failure, "boom");
  EXPECT_EQ(incomplete_run_text(r), "se sincronizaron 1 correos, pero la sincronización no terminó: boom; se leerán "
                                    "de nuevo en la próxima sincronización");
}

// Output that is not UTF-8 (the script's UTF-8 setting failed, and it printed in the console's
// code page) and mail whose id is no entry id (it could name another mail's attachment) are
// refused: nothing of them is indexed, the run is not complete, and the page is told.
TEST_F(Sync, MailLinesThatCannotBeTakenAsTheyStandAreRefused) {
  // "B2#att:0" as an id would give the key "outlook:B2#att:0", the very key of the first
  // attachment of mail B2. Allowing only hexadecimal digits rules that out. The lines with stray
  // bytes would parse once record_candidate had put U+FFFD in place of those bytes, yet the run
  // has to refuse them.
  const struct {
    std::string what, line;
  } cases[] = {
      {"windows-1252 text", "{\"id\":\"A1\",\"subject\":\"Reuni\xf3n\"}"},
      {"a lone continuation byte", "{\"id\":\"A1\",\"body\":\"\x80\"}"},
      {"an attachment key as id", "{\"id\":\"B2#att:0\",\"subject\":\"falso\"}"},
      {"an id that is not hexadecimal", "{\"id\":\"XYZ\"}"},
      {"an id with quotes", "{\"id\":\"\\\"AB\\\"\"}"},
      {"an empty id", "{\"id\":\"\"}"},
  };
  for (const auto& c : cases) {
    // Documents and pending rows outlast a run, so the previous case's mail would otherwise appear
    // in ids().
    sink.docs.clear();
    pending.clear();
    // The valid mail before each bad line shows that one refusal does not stop the run, and it
    // gives the message its count of 1.
    fake.set_stdout("{\"id\":\"0A\",\"subject\":\"bien\"}\n" + c.line + "\n");
    auto r = run();
    ASSERT_TRUE(r.read.ok()) << c.what;
    EXPECT_EQ(*r.read, 1u) << c.what;
    EXPECT_EQ(r.rejected, 1u) << c.what;
    EXPECT_FALSE(r.complete) << c.what;
    EXPECT_EQ(ids(), (std::vector<std::string>{"outlook:0A"})) << c.what;
    EXPECT_EQ(incomplete_run_text(r), "se sincronizaron 1 correos, pero 1 líneas de la salida de Outlook no se "
                                      "pudieron leer; se leerán de nuevo en la próxima sincronización")
        << c.what;
  }
}

TEST(OutlookSweep, OnlyUnreadFoldersThatAreOrHoldAChosenFolderCount) {
  const std::vector<std::string> chosen = {"Buzón/Entrada", "Ñandú/Cuentas/2024"};
  const struct {
    std::string_view unread;
    // An unread folder counts if it is a chosen one or an ancestor of one, compared by whole path
    // components. "Buzón" counts for "Buzón/Entrada", but "Buzón/Entr" does not although it is a
    // prefix of the text. A subfolder of a chosen folder does not count. Letter case is ignored
    // for letters like Ó and Ñ too.
    bool counts;
  } cases[] = {
      {"Buzón/Entrada", true},  {"BUZÓN/ENTRADA", true},     {"Buzón", true},           {"ñandú/cuentas", true},
      {"", false},              {"Buzón/Entrada/Sub", false}, {"Buzón/Entr", false},     {"Archivo", false},
      {"Buzón/Enviados", false}, {"Ñandú/Cuentas/2024 viejo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(concerns_chosen_folders(c.unread, chosen), c.counts) << c.unread;
  // "" is a store the script could not name, or the list of stores: a chosen folder it kept from
  // being read is reported by its own path as well, and counts by that. With no folder chosen every
  // folder is read, and every loss counts.
  EXPECT_TRUE(concerns_chosen_folders("Archivo", {}));
  EXPECT_TRUE(concerns_chosen_folders("", {}));
}

TEST_F(Sync, CheckpointsEvery300Mails) {
  std::string lines;
  // Decimal numbers are made of hexadecimal digits, so they pass the check on ids.
  for (int i = 0; i < 650; ++i) lines += "{\"id\":\"" + std::to_string(1000 + i) + "\"}\n";
  fake.set_stdout(lines);
  counter = 0;
  auto r = run();
  ASSERT_TRUE(r.read.ok());
  EXPECT_EQ(*r.read, 650u);
  // Mails 1000 to 1299 make the first checkpoint and 1300 to 1599 the second. The last 50 reach no
  // third one and stay in `pending`, so the caller has to commit them after the run.
  EXPECT_EQ(checkpoints, (std::vector<std::uint64_t>{300, 600}));
  ASSERT_EQ(sink.commits.size(), 2u);
  EXPECT_EQ(sink.commits[0].size(), 300u);
  EXPECT_EQ(sink.commits[0].front().first, "outlook:1000");
  EXPECT_EQ(sink.commits[1].front().first, "outlook:1300");
  EXPECT_EQ(pending.size(), 50u);  // left for the job's final commit
  EXPECT_TRUE(r.complete);

  // 299 mails: no checkpoint before the end.
  fake.set_stdout(lines.substr(0, lines.find("{\"id\":\"1299\"}")));
  checkpoints.clear();
  sink.commits.clear();
  pending.clear();
  counter = 0;
  auto short_run = run();
  EXPECT_EQ(*short_run.read, 299u);
  EXPECT_TRUE(checkpoints.empty());
  EXPECT_TRUE(sink.commits.empty());
}

TEST_F(Sync, RefusedWritesOrCommitsMakeTheRunIncomplete) {
  std::string lines;
  // Exactly 300 mails are needed for the run to reach a checkpoint and so to meet the refused
  // commit.
  for (int i = 0; i < 300; ++i) lines += "{\"id\":\"" + std::to_string(1000 + i) + "\"}\n";
  fake.set_stdout(lines);
  sink.refuse_commits = true;
  auto r = run();
  EXPECT_EQ(*r.read, 300u);
  // Every mail was read, but what was read is not all stored. Being incomplete also keeps the run
  // from passing covers_mailbox, so nothing is taken as gone on its word.
  EXPECT_FALSE(r.complete);
  sink.refuse_commits = false;
  sink.refuse_upserts = true;
  fake.set_stdout("{\"id\":\"A\"}\n");
  auto r2 = run();
  // The number read counts mails taken from the script, not documents the sink accepted.
  EXPECT_EQ(*r2.read, 1u);
  EXPECT_FALSE(r2.complete);
}

TEST_F(Sync, SavedAttachmentsAreExtractedByKindThenDeleted) {
  // The stand-in saves three attachments into -AttDir as the script does ("{guid}_{name}").
  fake.set_action(
      "d=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -AttDir ] && d=\"$a\"; prev=\"$a\"; done\n"
      "printf 'hola mundo informe' > \"$d/1_nota.TXT\"\n"
      "printf 'PNG' > \"$d/2_foto.png\"\n"
      "printf 'sin texto' > \"$d/3_datos.bin\"\n"
      "printf '{\"id\":\"AB\",\"attachments\":[{\"name\":\"nota.TXT\",\"path\":\"%s\"},{\"name\":\"foto.png\","
      "\"path\":\"%s\"},{\"name\":\"datos.bin\",\"path\":\"%s\"},{\"name\":\"perdido.txt\",\"path\":\"\"}]}\\n' "
      "\"$d/1_nota.TXT\" \"$d/2_foto.png\" \"$d/3_datos.bin\"\n");
  auto r = run();
  ASSERT_TRUE(r.read.ok()) << r.read.error();
  // One document for the mail and one for each of its four attachments. An attachment that has no
  // text, or was never saved, still gets a document that can be found by its name.
  ASSERT_EQ(sink.docs.size(), 5u);
  // The mail has neither subject nor sender, so both sides of the dash are empty while the line
  // itself stays.
  EXPECT_EQ(sink.docs[1].body, "nota.TXT\nAdjunto de:  \xe2\x80\x94 \nCarpeta: \nhola mundo informe");
  EXPECT_EQ(sink.docs[1].ext, "txt");
  EXPECT_TRUE(sink.docs[2].body.ends_with("Carpeta: \n"));
  EXPECT_TRUE(sink.docs[3].body.ends_with("Carpeta: \n"));
  EXPECT_TRUE(sink.docs[4].body.ends_with("Carpeta: \n"));
  EXPECT_EQ(sink.docs[4].id, "outlook:AB#att:3");
  // The image and the unknown kind are gone as well: a saved file is deleted whether or not its
  // text was extracted.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(att_dir), {}), 0);
}

TEST_F(Sync, AttachmentsOfExactlyTheLimitAreExtractedAndLargerOnesNot) {
  const std::string word = "palabra ";
  std::string at_limit;
  at_limit.reserve(kMaxAttachmentBytes);
  while (at_limit.size() + word.size() <= kMaxAttachmentBytes) at_limit += word;
  at_limit.append(kMaxAttachmentBytes - at_limit.size(), 'z');
  ASSERT_EQ(at_limit.size(), kMaxAttachmentBytes);
  std::ofstream(att_dir + "/1_big.txt", std::ios::binary) << at_limit;
  // One byte over the limit, to pin down that the limit itself is still allowed.
  std::ofstream(att_dir + "/2_bigger.txt", std::ios::binary) << at_limit << "z";
  fake.set_stdout("{\"id\":\"AB\",\"attachments\":[{\"name\":\"big.txt\",\"path\":\"" + att_dir +
                  "/1_big.txt\"},{\"name\":\"bigger.txt\",\"path\":\"" + att_dir + "/2_bigger.txt\"}]}\n");
  auto r = run();
  ASSERT_TRUE(r.read.ok());
  ASSERT_EQ(sink.docs.size(), 3u);
  // Extracted, keeping the text a document keeps (the extraction's document limit), not all 40 MiB.
  EXPECT_NE(sink.docs[1].body.find("palabra palabra palabra"), std::string::npos);
  EXPECT_GT(sink.docs[1].body.size(), 15ull << 20);
  // The extra 4096 bytes leave room for the name and the heading lines that stand before the
  // extracted text.
  EXPECT_LE(sink.docs[1].body.size(), (16ull << 20) + 4096);
  EXPECT_TRUE(sink.docs[2].body.ends_with("Carpeta: \n"));
  // Size decides about extraction only. The file that was too large is deleted like the other one.
  EXPECT_FALSE(std::filesystem::exists(att_dir + "/1_big.txt"));
  EXPECT_FALSE(std::filesystem::exists(att_dir + "/2_bigger.txt"));
}

TEST_F(Sync, PathsOutsideTheAttachmentFolderAreNeitherReadNorDeleted) {
  TempDir elsewhere;
  const std::string victim = elsewhere.write("victim.txt", "secreto");
  ASSERT_EQ(::symlink(victim.c_str(), (att_dir + "/link.txt").c_str()), 0);
  std::filesystem::create_directories(att_dir + "/sub");
  const std::string nested = temp.write("Yelto/outlookatt/sub/n.txt", "anidado");
  // The paths are a file elsewhere, a climb out through "..", a symbolic link inside the folder, a
  // file in a subfolder, a path with a "." component and the folder itself. A path is accepted
  // only if it names a regular file directly inside the folder.
  const std::string paths[] = {victim, att_dir + "/../../victim.txt", att_dir + "/link.txt", nested,
                               att_dir + "/./x.txt", att_dir};
  std::string atts;
  for (const std::string& p : paths) atts += std::string(atts.empty() ? "" : ",") + "{\"name\":\"v.txt\",\"path\":\"" + p + "\"}";
  fake.set_stdout("{\"id\":\"AB\",\"attachments\":[" + atts + "]}\n");
  auto r = run();
  ASSERT_TRUE(r.read.ok());
  // The mail and its six attachments. A refused path costs the attachment its text but not its
  // document.
  ASSERT_EQ(sink.docs.size(), 7u);
  // Starts at 1 because document 0 is the mail itself. A body that ends at the folder line shows
  // that no file content was added.
  for (std::size_t i = 1; i < sink.docs.size(); ++i) EXPECT_TRUE(sink.docs[i].body.ends_with("Carpeta: \n")) << i;
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "secreto");
  // The link itself stays too: a refused path is left as it was found, not cleared away.
  EXPECT_TRUE(std::filesystem::is_symlink(att_dir + "/link.txt"));
  EXPECT_TRUE(std::filesystem::exists(nested));
}

}  // namespace
}  // namespace yelto::outlook
