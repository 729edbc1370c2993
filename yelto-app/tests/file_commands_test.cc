// Opening and reading local files: the roots that admit a path, what the desktop is asked to do,
// and the reading limits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include "morvane-common/testing/folder_faults.h"

#include "yelto-app/src/main/platform/paths.h"
#include "yelto-app/tests/commands_fixture.h"

namespace yelto::commands {
namespace {

using testing::CommandRig;
using testing::failure;
using testing::json_string;
using testing::ok_json;
using yelto::testing::TempDir;

std::string path_arg(const std::string& p) { return R"({"path":)" + json_string(p) + "}"; }

// A rig whose settings name one indexed folder, one switched-off folder and one PST file inside a
// temporary tree, beside files outside every root.
struct FileRig {
  TempDir tree;
  std::unique_ptr<CommandRig> rig;
  std::string docs, off, pst;

  FileRig() {
    docs = tree / "docs";
    off = tree / "off";
    pst = tree.write("mail/archivo.pst", "PST");
    tree.write("docs/a.txt", "hola");
    tree.write("off/b.txt", "apagada");
    tree.write("mail/otro.pst", "no configurado");
    tree.write("outside/secret.txt", "no");
    state::Config c = state::default_config();
    c.indexing.paths = {docs, off};
    c.indexing.disabled_paths = {off};
    c.indexing.pst_paths = {pst};
    rig = std::make_unique<CommandRig>(c);
  }
  std::optional<app::CommandOutput> call(std::string_view name, const std::string& path) {
    return rig->call(name, path_arg(path));
  }
};

// The user lists a shared folder and a PST file in it; whoever writes there then swaps the PST file
// for a link to one of the user's files that no listed place holds. Neither its listed name nor
// the link's target is read by the page.
TEST(FileCommands, AListedFileSwappedForALinkIsNotRead) {
  TempDir tree;
  const std::string shared = tree / "compartida", pst = tree.write("compartida/buzon.pst", "PST");
  const std::string mine = tree.write("privado/mio.pst", "privado");
  state::Config c = state::default_config();
  c.indexing.paths = {shared};
  CommandRig rig(c);
  ASSERT_EQ(rig.call("add_pst", path_arg(pst)), ok_json("null"));  // listed as the program lists it
  EXPECT_EQ(rig.call("read_text_raw", path_arg(pst)), ok_json(R"("PST")"));
  std::filesystem::remove(pst);
  std::filesystem::create_symlink(mine, pst);
  for (const char* command : {"read_text_raw", "read_file_bytes"}) {
    for (const std::string& p : {pst, mine})
      EXPECT_EQ(rig.call(command, path_arg(p)), failure("ruta no permitida: " + p)) << command << " " << p;
  }
}

TEST(FileCommands, ReadingIsConfinedToTheRoots) {
  FileRig f;
  const std::string in_temp = f.rig->temp.write("adjunto.txt", "copia");
  std::filesystem::create_symlink(f.tree / "outside/secret.txt", f.docs + "/link-out.txt");
  std::filesystem::create_symlink(f.docs + "/a.txt", f.docs + "/link-in.txt");
  struct Case {
    std::string path;
    app::CommandOutput want;
  };
  const Case cases[] = {
      {f.docs + "/a.txt", ok_json(R"("hola")")},
      {f.off + "/b.txt", ok_json(R"("apagada")")},  // a switched-off folder is still configured
      {f.pst, ok_json(R"("PST")")},
      {in_temp, ok_json(R"("copia")")},
      // A link is not followed, not even to a file of the same folder.
      {f.docs + "/link-in.txt", failure("ruta no permitida: " + f.docs + "/link-in.txt")},
      {f.docs + "//./a.txt", ok_json(R"("hola")")},
      {f.docs + "/link-out.txt", failure("ruta no permitida: " + f.docs + "/link-out.txt")},
      {f.tree / "outside/secret.txt", failure("ruta no permitida: " + (f.tree / "outside/secret.txt"))},
      {f.tree / "mail/otro.pst", failure("ruta no permitida: " + (f.tree / "mail/otro.pst"))},
      {f.docs + "/../outside/secret.txt", failure("ruta no permitida: " + f.docs + "/../outside/secret.txt")},
      {"docs/a.txt", failure("ruta no permitida: docs/a.txt")},
      {"", failure("ruta no permitida: ")},
      {f.docs + "/missing.txt", failure("no existe: " + f.docs + "/missing.txt")},
      {f.docs, failure("Is a directory (os error 21)")},
      {"/etc/passwd", failure("ruta no permitida: /etc/passwd")},
  };
  for (const Case& c : cases) EXPECT_EQ(f.call("read_text_raw", c.path), c.want) << c.path;
  EXPECT_EQ(f.call("read_file_bytes", f.tree / "outside/secret.txt"),
            failure("ruta no permitida: " + (f.tree / "outside/secret.txt")));
  EXPECT_EQ(f.call("read_file_bytes", f.docs), failure("Is a directory (os error 21)"));
}

TEST(FileCommands, ReadTextRawCutsAtTwoMillionBytes) {
  FileRig f;
  const std::string exact(2'000'000, 'a');
  // A two-byte letter whose second byte lies past the limit, and a three-byte one cut after two.
  const std::string cut2 = std::string(1'999'999, 'a') + "\xc3\xa9" + "tail";
  const std::string cut3 = std::string(1'999'998, 'a') + "\xe2\x82\xac" + "tail";
  struct Case {
    std::string content;
    std::string want;  // the decoded text
  };
  const Case cases[] = {
      {exact, exact},
      {exact + "b", exact},
      {cut2, std::string(1'999'999, 'a') + "\xef\xbf\xbd"},
      {cut3, std::string(1'999'998, 'a') + "\xef\xbf\xbd"},
      {"", ""},
      {"caf\xe9 a\xf1o", "caf\xef\xbf\xbd a\xef\xbf\xbdo"},             // Latin-1 bytes
      {"\xef\xbb\xbfhola", "\xef\xbb\xbfhola"},                          // the byte-order mark stays
      {std::string("\xff\xfeh\0o\0", 6), std::string("\xef\xbf\xbd\xef\xbf\xbdh\0o\0", 10)},  // UTF-16 is not recognised
  };
  for (const Case& c : cases) {
    const std::string p = f.tree.write("docs/t.txt", c.content);
    auto out = f.call("read_text_raw", p);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->kind, app::CommandOutput::Kind::Json) << out->data.substr(0, 200);
    auto v = morvane::common::json::parse(out->data);
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(v->as_string() == c.want) << "length " << v->as_string().size() << " vs " << c.want.size();
  }
}

TEST(FileCommands, ReadFileBytesAnswersTheRawBytes) {
  FileRig f;
  std::string binary;
  for (int i = 0; i < 256 * 40; ++i) binary.push_back(static_cast<char>(i * 7));
  EXPECT_EQ(f.call("read_file_bytes", f.tree.write("docs/x.docx", binary)), app::CommandOutput::bytes(binary));
  EXPECT_EQ(f.call("read_file_bytes", f.tree.write("docs/empty.xlsx", "")), app::CommandOutput::bytes(""));
  // A file past the bound is refused before anything is read (sparse: no disk space used).
  const std::string big = f.tree / "docs/big.pptx";
  {
    std::ofstream(big).flush();
    ASSERT_EQ(::truncate(big.c_str(), 256ll * 1024 * 1024 + 1), 0);
  }
  EXPECT_EQ(f.call("read_file_bytes", big),
            failure("archivo demasiado grande para la vista previa: 268435457 bytes (máximo 268435456)"));
}

TEST(FileCommands, ANamedPipeIsRefusedWithoutWaiting) {
  FileRig f;
  const std::string fifo = f.docs + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(f.call("read_text_raw", fifo), failure("Invalid argument (os error 22)"));
  EXPECT_EQ(f.call("read_file_bytes", fifo), failure("Invalid argument (os error 22)"));
}

TEST(FileCommands, UnreadableFileAnswersTheSystemText) {
  FileRig f;
  const std::string p = f.tree.write("docs/locked.txt", "x");
  // Also as root: the guard drops this thread's right to read past permissions.
  morvane::common::testing::Unreadable locked(p);
  ASSERT_TRUE(locked.really_unreadable());
  EXPECT_EQ(f.call("read_text_raw", p), failure("Permission denied (os error 13)"));
  EXPECT_EQ(f.call("read_file_bytes", p), failure("Permission denied (os error 13)"));
}

TEST(FileCommands, OpeningHandsTheResolvedPathToTheDesktop) {
  FileRig f;
  const std::string spaced = f.tree.write("docs/informe anual 2024.pdf", "%PDF");
  f.rig->env.set("LOCALAPPDATA", f.tree.path());
  const std::string data = platform::data_dir(f.rig->env);
  std::filesystem::create_directories(data);
  ASSERT_EQ(f.call("open_in_source", spaced), ok_json("null"));
  ASSERT_EQ(f.call("open_in_source", f.docs), ok_json("null"));  // a folder opens too
  ASSERT_EQ(f.call("open_in_source", data), ok_json("null"));    // the data folder (settings panel)
  ASSERT_EQ(f.call("open_containing_folder", spaced), ok_json("null"));
  ASSERT_EQ(f.call("open_in_source", f.docs + "/./a.txt"), ok_json("null"));
  EXPECT_EQ(f.rig->opener.calls, (std::vector<std::string>{"open " + spaced, "open " + f.docs, "open " + data,
                                                           "show " + spaced, "open " + f.docs + "/a.txt"}));
  // The data folder is admitted for opening only.
  const std::string state_file = f.tree.write("Yelto/data/state.halv", "db");
  EXPECT_EQ(f.call("read_file_bytes", state_file), failure("ruta no permitida: " + state_file));

  f.rig->opener.calls.clear();
  EXPECT_EQ(f.call("open_in_source", f.tree / "outside/secret.txt"),
            failure("ruta no permitida: " + (f.tree / "outside/secret.txt")));
  EXPECT_EQ(f.call("open_containing_folder", f.docs + "/gone.pdf"), failure("no existe: " + f.docs + "/gone.pdf"));
  EXPECT_TRUE(f.rig->opener.calls.empty());
  f.rig->opener.refuse = "No such file or directory (os error 2)";
  EXPECT_EQ(f.call("open_in_source", spaced), failure("No such file or directory (os error 2)"));
  EXPECT_EQ(f.call("open_containing_folder", spaced), failure("No such file or directory (os error 2)"));
}

// A file manager bus that records what it was asked and can be absent.
class TestBus final : public platform::FileManagerBus {
 public:
  std::vector<std::vector<std::string>> calls;
  bool absent = false;
  morvane::common::Status<std::string> show_items(const std::vector<std::string>& uris) override {
    calls.push_back(uris);
    if (absent) return morvane::common::err(std::string("The name org.freedesktop.FileManager1 was not provided"));
    return morvane::common::ok_unit;
  }
};

// The real desktop opener over a fake process launcher and a recording bus: what it would start or
// ask is kept, nothing runs. `services` hands the opener to a dispatcher.
struct FakeDesktop {
  platform::FakeProcessLauncher launcher;
  TestBus bus;
  platform::SystemOpener opener{launcher, bus};
  CommandServices services(const FileRig& f) {
    CommandServices s;
    s.opener = &opener;
    s.temp_dir = f.rig->temp.path();
    return s;
  }
};

// Through the real opener: the program started and its argument list.
TEST(FileCommands, TheDesktopOpenerStartsTheseProcesses) {
  FileRig f;
  FakeDesktop desk;
  platform::FakeProcessLauncher& launcher = desk.launcher;
  TestBus& bus = desk.bus;
  CommandServices services = desk.services(f);
  Dispatcher d(std::move(services));
  auto call = [&](std::string_view name, const std::string& p) {
    return d.invoke(f.rig->app, name, app::CommandInput(*morvane::common::json::parse(path_arg(p))));
  };
  const std::string spaced = f.tree.write("docs/-informe; rm -rf $HOME .pdf", "%PDF");
  ASSERT_EQ(call("open_in_source", spaced), ok_json("null"));
  ASSERT_EQ(call("open_containing_folder", spaced), ok_json("null"));
  bus.absent = true;
  ASSERT_EQ(call("open_containing_folder", spaced), ok_json("null"));
  EXPECT_EQ(launcher.detached, (std::vector<std::vector<std::string>>{{"xdg-open", spaced}, {"xdg-open", f.docs}}));
  ASSERT_EQ(bus.calls.size(), 2u);
  EXPECT_EQ(bus.calls[0], std::vector<std::string>{platform::file_uri(spaced)});
  EXPECT_TRUE(launcher.started.empty());  // nothing is waited for
  // An opener that fails within its window: its failure is the answer, for a file and for a folder
  // that the file manager could not show.
  launcher.watched_ends = {platform::ExitStatus{4, 0}, platform::ExitStatus{3, 0}};
  EXPECT_EQ(call("open_in_source", spaced), failure("xdg-open no pudo abrirlo: la acción falló (código 4)"));
  EXPECT_EQ(call("open_containing_folder", spaced),
            failure("xdg-open no pudo abrirlo: falta una herramienta que necesita (código 3); "
                    "el gestor de archivos no respondió: The name org.freedesktop.FileManager1 was not provided"));
  launcher.refuse = "No such file or directory (os error 2)";
  EXPECT_EQ(call("open_in_source", spaced), failure("No such file or directory (os error 2)"));
}


// A file swapped for a link after it was admitted and before the desktop's opener is started: the
// opener is not started with it, for opening it nor for showing it in its folder.
TEST(FileCommands, AFileSwappedForALinkAfterTheCheckIsNotHandedToTheOpener) {
  FileRig f;
  const std::string file = f.tree.write("docs/informe.pdf", "%PDF");
  FakeDesktop desk;
  platform::FakeProcessLauncher& launcher = desk.launcher;
  TestBus& bus = desk.bus;
  CommandServices services = desk.services(f);
  services.admitted = [&](const std::string& admitted) {
    std::filesystem::remove(admitted);
    std::filesystem::create_symlink(f.tree / "outside/secret.txt", admitted);
  };
  Dispatcher d(std::move(services));
  for (const char* command : {"open_in_source", "open_containing_folder"}) {
    std::filesystem::remove(file);
    f.tree.write("docs/informe.pdf", "%PDF");
    EXPECT_EQ(d.invoke(f.rig->app, command, app::CommandInput(*morvane::common::json::parse(path_arg(file)))),
              failure("ruta no permitida: " + file))
        << command;
  }
  EXPECT_TRUE(launcher.detached.empty());
  EXPECT_TRUE(bus.calls.empty());
}

TEST(FileCommands, AFileWhoseFolderCannotBeReadAfterTheCheckIsNotHandedToTheOpener) {
  FileRig f;
  const std::string file = f.tree.write("docs/informe.pdf", "%PDF");
  FakeDesktop desk;
  platform::FakeProcessLauncher& launcher = desk.launcher;
  TestBus& bus = desk.bus;
  CommandServices services = desk.services(f);
  std::optional<morvane::common::testing::Unreadable> unreadable;
  services.admitted = [&](const std::string&) {
    unreadable.emplace(f.tree / "docs");
    ASSERT_TRUE(unreadable->really_unreadable());
  };
  Dispatcher d(std::move(services));
  for (const char* command : {"open_in_source", "open_containing_folder"}) {
    EXPECT_EQ(d.invoke(f.rig->app, command, app::CommandInput(*morvane::common::json::parse(path_arg(file)))),
              failure("no se puede leer: " + file))
        << command;
    unreadable.reset();
  }
  EXPECT_TRUE(launcher.detached.empty());
  EXPECT_TRUE(bus.calls.empty());
}

}  // namespace
}  // namespace yelto::commands
