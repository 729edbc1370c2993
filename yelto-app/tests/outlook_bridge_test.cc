// The PowerShell bridge against a stand-in "powershell" on PATH: the script files, the argument
// vectors, the checks that keep mail and page text out of what runs, saving an attachment and the
// bound on a script that does not answer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "yelto-app/src/main/mail/outlook/attachment.h"
#include "yelto-app/src/main/mail/outlook/powershell.h"
#include "yelto-app/src/main/mail/outlook/scripts.h"
#include "yelto-app/tests/outlook_fake.h"

namespace yelto::outlook {
namespace {

using yelto::testing::FakePowerShell;
using yelto::testing::TempDir;

// Binary mode keeps line ends as written. A file that cannot be opened reads as an empty string,
// so the callers compare with texts that are not empty.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// These are the arguments as the started program receives them, without the program name that
// powershell_argv() puts first. PowerShell hands what follows -File and the script path to the
// script, so the parameters must come last.
std::vector<std::string> ps_args(const std::string& script, std::vector<std::string> params) {
  std::vector<std::string> v = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script};
  v.insert(v.end(), params.begin(), params.end());
  return v;
}

TEST(BridgeScripts, AreFixedAsciiTextsWithTheirParameters) {
  for (std::string_view s : {sync_script(), list_script(), open_script(), att_script()}) {
    EXPECT_FALSE(s.empty());
    // Windows PowerShell reads a script without a byte order mark in the system's code page, where
    // bytes above ASCII could change their meaning. Tabs and carriage returns are refused here
    // too. The cast prints a high byte as 128 to 255 where char is signed.
    for (char c : s) ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(static_cast<unsigned char>(c));
  }
  // PowerShell accepts a script's param block only ahead of its other statements, hence the check
  // at the very start of the text. The defaults let a caller leave parameters out.
  EXPECT_TRUE(sync_script().starts_with("param(\n  [string]$Since = \"0\",\n  [string]$AttDir = \"\",\n"
                                        "  [string]$FoldersFile = \"\",\n  [string]$KnownFile = \"\",\n"
                                        "  [string]$ProgressEvery = \"0\"\n)"));
  EXPECT_NE(sync_script().find("$item.Class -ne 43"), std::string_view::npos);
  EXPECT_NE(sync_script().find("Get-SafeName $name"), std::string_view::npos);
  EXPECT_NE(list_script().find("count = -1"), std::string_view::npos);
  EXPECT_TRUE(open_script().starts_with("param([string]$EntryId = \"\")"));
  EXPECT_TRUE(att_script().starts_with("param([string]$EntryId = \"\", [string]$Item = \"\", [string]$OutDir = \"\")"));
  // The scripts check their parameters again before they reach the mail client.
  EXPECT_NE(open_script().find("$EntryId -notmatch '^[0-9A-Fa-f]+$'"), std::string_view::npos);
  EXPECT_NE(att_script().find("$EntryId -notmatch '^[0-9A-Fa-f]+$'"), std::string_view::npos);
  // With -LiteralPath, brackets in a file name are taken as they stand; -Path would read them as a
  // wildcard pattern.
  EXPECT_NE(att_script().find("Test-Path -LiteralPath $target"), std::string_view::npos);
}

// Script steps whose effect no stand-in can show (they run inside the mail client), by the text
// that carries each.
TEST(BridgeScripts, NumberAttachmentsAlikeAndKeepWhatTheyCouldNotRead) {
  const std::string sync(sync_script()), att(att_script());
  const std::string_view named = "function Get-NamedAttachments($Mail) {";
  // One numbering: the synchronisation numbers the attachments it lists, and the attachment script
  // picks its -Item among the same list (an unnamed embedded picture before "informe.pdf" does not
  // shift the number of the PDF).
  ASSERT_NE(sync.find(named), std::string::npos);
  // Both scripts must carry the function, because each runs alone as its own file and cannot call
  // into the other.
  ASSERT_NE(att.find(named), std::string::npos);
  EXPECT_NE(sync.find("foreach ($a in (Get-NamedAttachments $item))"), std::string::npos);
  // Walking the mail's own collection would bring in a second numbering beside that of the
  // function, and a listed number could then pick another attachment.
  EXPECT_EQ(sync.find("$item.Attachments"), std::string::npos);
  EXPECT_NE(att.find("$named = Get-NamedAttachments ($ns.GetItemFromID($EntryId))"), std::string::npos);
  // Item numbers start at 1 and PowerShell arrays at 0: an id ending in #att:0 is passed as -Item
  // 1 and picks $named[0].
  EXPECT_NE(att.find("$att = $named[$number - 1]"), std::string::npos);
  EXPECT_EQ(att.find(".Attachments.Item("), std::string::npos);
  // A mail whose id was read but not the rest is still in the mailbox, known list or not.
  EXPECT_NE(sync.find("if ($id -eq $null) { $lost++ } else { Write-Seen $id }"), std::string::npos);
  // A draft has no received time: it is compared with -Since by its last change.
  EXPECT_NE(sync.find("$changedMs = ([DateTimeOffset]$item.LastModificationTime).ToUnixTimeMilliseconds()"),
            std::string::npos);
  // With -Since at its default of 0 the first half is false, so no draft is held back by its date.
  EXPECT_NE(sync.find("if ($since -gt 0 -and $changedMs -lt $since) {"), std::string::npos);
  // A chosen folder that was not found (renamed) is told of as unread.
  EXPECT_NE(sync.find("foreach ($p in $allowed.Keys) { if (-not $found.ContainsKey($p)) { Write-Unread $p } }"),
            std::string::npos);
  // The folder list given is read while errors still end the script: one that cannot be read is
  // no cause to read every folder (whose losses would then not be told by a chosen folder's path).
  const std::size_t list = sync.find("if ($FoldersFile -ne \"\") {");
  ASSERT_NE(list, std::string::npos);
  EXPECT_LT(list, sync.find("$ErrorActionPreference = \"Continue\""));
  // Such a test would turn a list that is missing into no list at all, and the run would go on
  // over every folder instead of ending with an error.
  EXPECT_EQ(sync.find("Test-Path -LiteralPath $FoldersFile"), std::string::npos);
}

TEST(BridgeScripts, ArgumentVector) {
  // Each value stays one element, with no quoting or joining: "a b" keeps its space, "-5" stays a
  // value, and the empty text keeps its place so that -FoldersFile is not left without a value.
  EXPECT_EQ(powershell_argv("/t/outlook_sync.ps1", {"-Since", "-5", "-AttDir", "a b", "-FoldersFile", ""}),
            (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-File", "/t/outlook_sync.ps1", "-Since", "-5", "-AttDir", "a b",
                                      "-FoldersFile", ""}));
}

TEST(WriteTempScript, WritesReplacesAndCreatesTheFolder) {
  TempDir t;
  // Neither a nor a/Yelto exists yet, so the whole chain of folders has to be created.
  const std::string dir = t / "a/Yelto";
  auto p = write_temp_script(dir, "x.ps1", "first");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p, dir + "/x.ps1");
  EXPECT_EQ(slurp(*p), "first");
  // The second text is shorter on purpose: written over the first without cutting it, the file
  // would read "2ndst".
  ASSERT_TRUE(write_temp_script(dir, "x.ps1", "2nd").ok());
  EXPECT_EQ(slurp(*p), "2nd");
  // Nothing of the writing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  // A link in the script's place is replaced, its target untouched.
  const std::string target = t.write("target", "keep");
  ::unlink(p->c_str());
  // Asserted, because without the link in place the checks below would pass without showing
  // anything. A write that followed the link would change target.
  ASSERT_EQ(::symlink(target.c_str(), p->c_str()), 0);
  ASSERT_TRUE(write_temp_script(dir, "x.ps1", "3rd").ok());
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_EQ(slurp(*p), "3rd");
}

TEST(WriteTempScript, FailuresAnswerTheSystemText) {
  TempDir t;
  // A plain file stands where the folder should be, so the system answers ENOTDIR, which is 20 on
  // Linux.
  const std::string file = t.write("plain", "x");
  auto r = write_temp_script(file, "x.ps1", "t");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(os error 20)"), std::string::npos) << r.error();
  EXPECT_FALSE(write_temp_script("", "x.ps1", "t").ok());
}

TEST(EntryIds, OnlyHexadecimalDigitsPassAfterQuotesAreDropped) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Quotes go first, wherever they stand, and then what is left must be one or more hexadecimal
  // digits to its very end. So 0"0"AB gives 00AB, two quotes alone leave nothing and are refused,
  // and a closing line break is refused as well.
  const Case cases[] = {
      {"00AbF9", "00AbF9"},
      {"\"00AB\"", "00AB"},
      {"0\"0\"AB", "00AB"},
      {"", std::nullopt},
      {"\"\"", std::nullopt},
      {"AB$(Start-Process calc)", std::nullopt},
      {"AB`nCD", std::nullopt},
      {"AB'; calc; '", std::nullopt},
      {"AB\"; calc; \"", std::nullopt},
      {"AB CD", std::nullopt},
      {"AB#att:1", std::nullopt},
      {"ABG", std::nullopt},
      {"AB\n", std::nullopt},
      {"\xc3\xa1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(checked_entry_id(c.in), c.want) << c.in;
}

TEST(AttachmentNames, AreConfinedToOneSafeComponent) {
  struct Case {
    std::string in, want;
  };
  // What follows the last slash or backslash is kept, control characters are dropped and
  // characters Windows forbids become underscores. Spaces and dots go from the end, leading spaces
  // too, but a leading dot stays. An empty result becomes "adjunto". Device names are matched in
  // any case on the part before the first dot, so nul.tar.gz gets an underscore and COM10 does
  // not. The limit counts bytes: 251 + 4 for .pdf, and 120 + 4 + 126 + 5 for the name with two
  // accented letters, both make 255.
  const Case cases[] = {
      {"informe.pdf", "informe.pdf"},
      {"..\\..\\x", "x"},
      {"../../x", "x"},
      {"/etc/passwd", "passwd"},
      {"C:\\Windows\\system.ini", "system.ini"},
      {"a:b*c?d\"e<f>g|h.txt", "a_b_c_d_e_f_g_h.txt"},
      {"a\tb\x01\x7f.txt", "ab.txt"},
      {"  report.pdf. . ", "report.pdf"},
      {".", "adjunto"},
      {"..", "adjunto"},
      {"", "adjunto"},
      {"dir/", "adjunto"},
      {"   ", "adjunto"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Com1.log", "_Com1.log"},
      {"lpt9", "_lpt9"},
      {"COM10", "COM10"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {".bashrc", ".bashrc"},
      {"año 2024 — informe.docx", "año 2024 — informe.docx"},
      // Cut to 255 bytes at a character's start, the extension kept.
      {std::string(300, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
      {"C:\\tmp\\" + std::string(120, 'x') + "\u00e9\u00e9" + std::string(140, 'y') + ".xlsx",
       std::string(120, 'x') + "\u00e9\u00e9" + std::string(126, 'y') + ".xlsx"},
      {"nul." + std::string(300, 'q'), "_nul." + std::string(250, 'q')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safe_attachment_name(c.in), c.want) << c.in;
    // A name already treated must come back unchanged, so passing it through twice does no harm:
    // "_CON" gains no second underscore.
    EXPECT_EQ(safe_attachment_name(c.want), c.want) << "not stable: " << c.want;
  }
}

TEST(AttachmentNumbers, OnePlusTheIndexWithAnOptionalPlusSign) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Leading zeros are accepted, so 007 gives 8. The largest 64-bit index is accepted too, although
  // one more no longer fits in 64 bits; the result is text and must not wrap to 0. An index above
  // that limit is refused.
  const Case cases[] = {
      {"0", "1"},   {"+2", "3"},   {"007", "8"}, {"-1", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"++1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"1.0", std::nullopt}, {"0x1", std::nullopt}, {"18446744073709551615", "18446744073709551616"},
      {"18446744073709551616", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(attachment_item_number(c.in), c.want) << c.in;
}

class SaveAttachment : public ::testing::Test {
 protected:
  SaveAttachment() {
    // io keeps only the launcher's address. It is declared after the launcher, so it is destroyed
    // first and never holds a dead pointer.
    io.processes = &launcher;
    io.temp_dir = temp / "Yelto";
    std::filesystem::create_directories(io.temp_dir);
    io.timeout = std::chrono::seconds(20);
  }
  // The stand-in saves `name` into the folder given as -OutDir and prints its path.
  void saves(const std::string& name) {
    // The loop remembers the previous argument and takes the one after -OutDir. The path is
    // printed with a carriage return and line feed, as on Windows, so the reader must strip both.
    // The name is pasted into shell text inside double quotes and must hold nothing the shell
    // would expand.
    fake.set_action("out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -OutDir ] && out=\"$a\"; prev=\"$a\"; done\n"
                    "printf 'pdf' > \"$out/" + name + "\"\nprintf '%s\\r\\n' \"$out/" + name + "\"\n");
  }

  FakePowerShell fake;
  platform::PosixProcessLauncher launcher;
  TempDir temp;
  BridgeIo io;
};

TEST_F(SaveAttachment, RunsTheFixedScriptWithTheIdAndNumberAsParameters) {
  saves("informe.pdf");
  // The quote is dropped from the id, giving 0aB, and index +2 becomes item 3. Both reach the
  // script as separate arguments, never as part of its text.
  auto r = save_outlook_attachment(io, "outlook:0a\"B#att:+2");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, io.temp_dir + "/informe.pdf");
  const std::string script = io.temp_dir + "/outlook_att.ps1";
  EXPECT_EQ(fake.args(), ps_args(script, {"-EntryId", "0aB", "-Item", "3", "-OutDir", io.temp_dir}));
  EXPECT_EQ(fake.script(), att_script());
  // Another mail runs the very same script text.
  ASSERT_TRUE(save_outlook_attachment(io, "outlook:FF#att:0").ok());
  EXPECT_EQ(fake.script(), att_script());
  EXPECT_EQ(fake.args(), ps_args(script, {"-EntryId", "FF", "-Item", "1", "-OutDir", io.temp_dir}));
}

TEST_F(SaveAttachment, IdsThatCannotBeUsedNeverStartPowerShell) {
  struct Case {
    std::string id, error;
  };
  // The prefix is compared with its case, so "Outlook:" is refused. Each part has its own answer:
  // a wrong prefix or id, no #att: at all, or an index that is not a number from 0 up.
  const Case cases[] = {
      {"pst:/m.pst#5#att:0", "no es un adjunto de Outlook"},
      {"Outlook:AB#att:0", "no es un adjunto de Outlook"},
      {"outlook:AB", "id sin #att:"},
      {"outlook:AB#att:-1", "indice invalido"},
      {"outlook:AB#att:", "indice invalido"},
      {"outlook:AB#att:1x", "indice invalido"},
      {"outlook:AB$(Remove-Item C:\\ -Recurse)#att:0", "no es un adjunto de Outlook"},
      {"outlook:AB`\"; calc; \"#att:0", "no es un adjunto de Outlook"},
      {"outlook:AB'#att:0", "no es un adjunto de Outlook"},
      {"outlook:#att:0", "no es un adjunto de Outlook"},
  };
  for (const Case& c : cases) {
    auto r = save_outlook_attachment(io, c.id);
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error(), c.error) << c.id;
  }
  // The count covers the whole loop: every id above was refused before a process was started.
  EXPECT_EQ(fake.calls(), 0);
}

TEST_F(SaveAttachment, TheAnswerMustBeANewFileDirectlyInsideTheTemporaryFolder) {
  TempDir elsewhere;
  const std::string outside = elsewhere.write("victim", "secret");
  // The link's own path is directly inside the folder, but its target is not, so comparing the
  // text of the path would not be enough to refuse it.
  ASSERT_EQ(::symlink(outside.c_str(), (io.temp_dir + "/link.pdf").c_str()), 0);
  std::filesystem::create_directories(io.temp_dir + "/sub");
  // This file and a:b.pdf do exist, so they are refused for their place and their name, not
  // because nothing is there.
  std::ofstream(io.temp_dir + "/sub/x.pdf") << "x";
  std::ofstream(io.temp_dir + "/a:b.pdf") << "x";
  const std::string refused[] = {
      "/etc/passwd",
      outside,
      io.temp_dir + "/../x.pdf",
      io.temp_dir + "/sub/x.pdf",
      io.temp_dir + "/link.pdf",
      io.temp_dir + "/a:b.pdf",
      io.temp_dir + "/missing.pdf",
      io.temp_dir + "/",
      io.temp_dir,
      "x.pdf",
  };
  for (const std::string& printed : refused) {
    fake.set_stdout(printed + "\n");
    auto r = save_outlook_attachment(io, "outlook:AB#att:0");
    ASSERT_FALSE(r.ok()) << printed;
    EXPECT_TRUE(r.error().starts_with("ruta no permitida: ") || r.error().starts_with("no existe: ")) << r.error();
  }
  EXPECT_EQ(slurp(outside), "secret");
}

TEST_F(SaveAttachment, NothingPrintedIsNotSavedWhateverTheExitCode) {
  // Blank output counts as nothing printed, and exit code 0 does not turn it into success. The
  // script's error text is not passed on in the answer.
  for (int code : {0, 1}) {
    fake.set_exit(code);
    fake.set_stdout(" \r\n\t\n");
    fake.set_stderr("Exception calling GetItemFromID");
    auto r = save_outlook_attachment(io, "outlook:AB#att:0");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no se pudo guardar el adjunto");
  }
}

TEST_F(SaveAttachment, AScriptThatHangsIsEndedAtTheBound) {
  io.timeout = std::chrono::milliseconds(300);
  // A child of the script keeps the output pipes open: the whole group is ended.
  fake.set_action("sleep 30\n");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = save_outlook_attachment(io, "outlook:AB#att:0");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNoResponse);
  // The literal is split because a hexadecimal escape takes every hexadecimal digit that follows,
  // and the "e" of "esta" would be read as part of it.
  EXPECT_EQ(r.error(), "Outlook no respondio (\xc2\xbf" "esta abierto el Outlook clasico?)");
  // Ten seconds leaves room for a slow machine, yet is well under the 30 of the sleep, so passing
  // shows that the sleep was not waited for.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(SaveAttachment, WithoutPowerShellTheAnswerSaysItCannotStart) {
  // The start now fails with ENOENT, provided no other powershell is on PATH. The answer must tell
  // this from a script that ran and saved nothing.
  fake.remove();
  auto r = save_outlook_attachment(io, "outlook:AB#att:0");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no se pudo iniciar PowerShell: No such file or directory (os error 2)");
}

TEST_F(SaveAttachment, AScriptThatCannotBeWrittenAnswersTheWriteFailure) {
  // A plain file takes the folder's place, so writing the script fails first and PowerShell is not
  // started.
  io.temp_dir = temp.write("file-not-folder", "x");
  auto r = save_outlook_attachment(io, "outlook:AB#att:0");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
  EXPECT_EQ(fake.calls(), 0);
}

TEST(PowerShellRun, KeepsOnlyTheFirstPartOfTheErrorText) {
  FakePowerShell fake;
  // A million bytes is far more than a pipe holds. Unless the error pipe is drained while standard
  // output is being read, the script blocks on its write, standard output never closes and the
  // test hangs.
  fake.set_action("head -c 1000000 /dev/zero | tr '\\0' e >&2\n");
  platform::PosixProcessLauncher launcher;
  TempDir t;
  auto run = PowerShellRun::start(launcher, powershell_argv(t.write("s.ps1", "")));
  ASSERT_TRUE(run.ok());
  auto out = (*run)->take_stdout();
  ASSERT_TRUE(out);
  (void)platform::read_pipe_to_end(std::move(out));
  // Success shows that the script could write everything: the text past the bound is read and
  // dropped, and the pipe is not closed on the script early.
  EXPECT_TRUE((*run)->wait().success());
  const std::string err = (*run)->error_text();
  // Exactly the bound is kept, and the next check shows that nothing, such as a note about the
  // cut, was added to it.
  EXPECT_EQ(err.size(), kMaxErrorBytes);
  EXPECT_EQ(err.find_first_not_of('e'), std::string::npos);
  EXPECT_FALSE((*run)->timed_out());
}

}  // namespace
}  // namespace yelto::outlook
