#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "morvane-common/testing/folder_faults.h"
#include "morvane-common/utf8.h"
#include "yelto-app/src/main/platform/file_access.h"
#include "yelto-app/src/main/platform/paths.h"
#include "yelto-app/src/main/platform/temp_folder.h"
#include "yelto-app/tests/test_support.h"

namespace yelto::platform {
namespace {

using testing::TempDir;

TEST(DataDir, FollowsTheVariablesInOrder) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/l/Yelto/data"},
      {{{"LOCALAPPDATA", "/l/"}}, "/l/Yelto/data"},
      {{{"LOCALAPPDATA", ""}, {"HOME", "/h"}}, "Yelto/data"},                 // set but empty: relative
      {{{"LOCALAPPDATA", "/bad\xff"}, {"HOME", "/h"}}, "yelto-data"},        // not UTF-8
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/Yelto/data"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/share/Yelto/data"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/Yelto/data"},
      {{{"HOME", "/h"}}, "/h/.local/share/Yelto/data"},
      {{{"HOME", ""}}, "yelto-data"},
      {{}, "yelto-data"},
  };
  for (const Case& c : cases) {
    MapEnvironment env(c.env);
    EXPECT_EQ(data_dir(env), c.want);
  }
}

TEST(CreateDirAll, MakesParentsAndAcceptsExistingFolders) {
  TempDir t;
  ASSERT_TRUE(create_dir_all(t / "a/b/c").ok());
  ASSERT_TRUE(create_dir_all(t / "a/b/c").ok());
  EXPECT_TRUE(std::filesystem::is_directory(t / "a/b/c"));
}

TEST(CreateDirAll, FailsWhenAFileIsInTheWay) {
  TempDir t;
  t.write("Yelto");
  auto r = create_dir_all(t / "Yelto/data");
  ASSERT_FALSE(r.ok());
  auto r2 = create_dir_all(t / "Yelto");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error()->kind(), morvane::common::IoErrorKind::AlreadyExists);
  // The system's text, as the commands answer it.
  EXPECT_EQ(r.error()->display(), "File exists (os error 17)");
  EXPECT_EQ(r2.error()->display(), "File exists (os error 17)");
}

// The start-up's form names the folder that could not be made: the part of the path in the way.
TEST(CreateDirAllNamingFolder, NamesThePartOfThePathInTheWay) {
  TempDir t;
  t.write("Yelto");
  t.write("other/data");
  const struct {
    std::string path, named;
  } cases[] = {
      {t / "Yelto/data", t / "Yelto"},        // a parent is a file
      {t / "Yelto", t / "Yelto"},             // the folder itself is a file
      {t / "other/data", t / "other/data"},   // the leaf is, below a folder that exists
  };
  for (const auto& c : cases) {
    auto r = create_dir_all_naming_folder(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error()->kind(), morvane::common::IoErrorKind::AlreadyExists) << c.path;
    EXPECT_EQ(r.error()->display(), c.named + ": File exists (os error 17)") << c.path;
  }
  ASSERT_TRUE(create_dir_all_naming_folder(t / "other/new/deep").ok());
  EXPECT_TRUE(std::filesystem::is_directory(t / "other/new/deep"));
}

// What is wrong with moving a folder aside, over the cases that matter; empty when all is right.
std::string folder_moves_wrong() {
  TempDir t;
  t.write("index/meta.json", "x");
  t.write("file");
  t.write("full/x");
  std::filesystem::create_directories(t / "empty");
  if (!move_path_to_new_name(t / "index", t / "aside").ok()) return "a free name was refused";
  if (!std::filesystem::exists(t / "aside/meta.json") || std::filesystem::exists(t / "index")) return "not moved";
  for (const char* taken : {"file", "empty", "full"}) {
    auto r = move_path_to_new_name(t / "aside", t / taken);
    if (r.ok()) return std::string("moved over ") + taken;
    if (r.error()->kind() != morvane::common::IoErrorKind::AlreadyExists)
      return std::string("over ") + taken + ": " + r.error()->display();
    if (!std::filesystem::exists(t / "aside/meta.json")) return std::string("lost after trying ") + taken;
  }
  if (!std::filesystem::exists(t / "full/x") || !std::filesystem::is_directory(t / "empty") ||
      !std::filesystem::is_regular_file(t / "file"))
    return "an entry in the way was changed";
  // A link to the folder (an index kept on another disk) moves as the link.
  std::filesystem::create_directory_symlink(t / "aside", t / "link");
  auto over = move_path_to_new_name(t / "link", t / "file");
  if (over.ok() || !std::filesystem::is_regular_file(t / "file")) return "a link moved over a file";
  if (!move_path_to_new_name(t / "link", t / "link-aside").ok()) return "a link was not moved";
  if (!std::filesystem::is_symlink(t / "link-aside") || std::filesystem::exists(std::filesystem::symlink_status(t / "link")))
    return "the link was not moved as a link";
  return {};
}

TEST(MovePathToNewName, MovesAFolderButNeverOverAnotherEntry) { EXPECT_EQ(folder_moves_wrong(), ""); }

// A file system that has no exclusive rename (NFS answers EINVAL to every flag of renameat2) still
// lets a folder be moved aside, never over another entry. The child process stands in for one: a
// seccomp filter answers EINVAL to a renameat2 with flags.
TEST(MovePathToNewName, WorksWhereTheFileSystemHasNoExclusiveRename) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    std::string wrong = "the stand-in could not be installed";
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0)
      wrong = folder_moves_wrong();
    (void)!::write(out[1], wrong.data(), wrong.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string wrong;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) wrong.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(wrong, "");
}

mode_t mode_of(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PrivateTempDir, IsMadeUnderTheRuntimeFolderWithMode0700) {
  TempDir t;
  std::filesystem::create_directory(t / "run");
  MapEnvironment env({{"XDG_RUNTIME_DIR", t / "run"}, {"HOME", t / "home"}});
  auto dir = private_temp_dir(env);
  ASSERT_TRUE(dir.ok()) << dir.error()->display();
  EXPECT_EQ(std::filesystem::path(*dir).parent_path(), t / "run/Yelto");
  EXPECT_EQ(mode_of(t / "run/Yelto"), 0700u);
  EXPECT_EQ(mode_of(*dir), 0700u);
  // A second call finds it again.
  EXPECT_EQ(*private_temp_dir(env), *dir);
}

TEST(PrivateTempDir, NarrowsAnExistingFolderTo0700) {
  TempDir t;
  std::filesystem::create_directories(t / "run/Yelto");
  ::chmod((t / "run/Yelto").c_str(), 0777);
  MapEnvironment env({{"XDG_RUNTIME_DIR", t / "run"}});
  ASSERT_TRUE(private_temp_dir(env).ok());
  EXPECT_EQ(mode_of(t / "run/Yelto"), 0700u);
}

TEST(PrivateTempDir, NeverFollowsALinkAndFallsBackToTheCacheFolder) {
  TempDir t;
  std::filesystem::create_directories(t / "run");
  std::filesystem::create_directories(t / "elsewhere");
  ::chmod((t / "elsewhere").c_str(), 0755);
  std::filesystem::create_directory_symlink(t / "elsewhere", t / "run/Yelto");
  MapEnvironment env({{"XDG_RUNTIME_DIR", t / "run"}, {"HOME", t / "home"}});
  auto dir = private_temp_dir(env);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(std::filesystem::path(*dir).parent_path(), t / "home/.cache/Yelto");
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(mode_of(t / "elsewhere"), 0755u);  // the link's target was not touched
}

// Two programs of one user that run with different data folders share the runtime folder but not
// their temporary folders: neither empties what the other handed to other programs. One data
// folder, however it is reached through the variables, has one.
TEST(PrivateTempDir, EachDataFolderHasItsOwn) {
  TempDir t;
  std::filesystem::create_directory(t / "run");
  MapEnvironment first({{"XDG_RUNTIME_DIR", t / "run"}, {"LOCALAPPDATA", t / "uno"}});
  MapEnvironment second({{"XDG_RUNTIME_DIR", t / "run"}, {"LOCALAPPDATA", t / "dos"}});
  MapEnvironment by_xdg({{"XDG_RUNTIME_DIR", t / "run"}, {"XDG_DATA_HOME", t / "uno"}});
  auto a = private_temp_dir(first), b = private_temp_dir(second);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*private_temp_dir(first), *a);
  EXPECT_EQ(*private_temp_dir(by_xdg), *a);  // $XDG_DATA_HOME/Yelto/data is the same folder
  for (const std::string& dir : {*a, *b}) EXPECT_EQ(std::filesystem::path(dir).parent_path(), t / "run/Yelto");

  const std::string handed_out = *a + "/informe.pdf";
  std::ofstream(handed_out) << "abierto por el primero";
  std::ofstream(*b + "/vieja.pdf") << "del segundo";
  TempFolder(*b, data_dir(second)).empty();
  EXPECT_TRUE(std::filesystem::exists(handed_out));
  EXPECT_FALSE(std::filesystem::exists(*b + "/vieja.pdf"));
}

TEST(PrivateTempDir, UsesXdgCacheHomeAndFailsWithoutAnyFolder) {
  TempDir t;
  MapEnvironment env({{"XDG_CACHE_HOME", t / "cache"}, {"HOME", t / "home"}});
  auto dir = private_temp_dir(env);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(std::filesystem::path(*dir).parent_path(), t / "cache/Yelto");
  MapEnvironment none;
  EXPECT_FALSE(private_temp_dir(none).ok());
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

// Names the program makes fit one folder entry: at most 255 bytes, cut at a character's start,
// the extension kept.
TEST(FitFileName, CutsToTheBytesOfOneEntryOnACharacterBoundaryKeepingTheExtension) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"ShortIsKept", "informe.pdf", "informe.pdf"},
      {"ExactlyFits", repeat("a", 251) + ".pdf", repeat("a", 251) + ".pdf"},
      {"Latin", repeat("informe ", 40) + ".pdf", repeat("informe ", 40).substr(0, 251) + ".pdf"},
      // 3-byte characters: 250 bytes leave room for 83 whole ones.
      {"Cjk", repeat("報告書", 40) + ".docx", repeat("報告書", 27) + "報告" + ".docx"},
      // 4-byte characters: 251 bytes hold 62 of them.
      {"Emoji", repeat("\U0001F4CE", 80) + ".txt", repeat("\U0001F4CE", 62) + ".txt"},
      {"NoExtension", repeat("é", 200), repeat("é", 127)},
      // A "extension" longer than any real one is part of the name.
      {"DotFarBack", "a." + repeat("b", 300), "a." + repeat("b", 253)},
      {"LeadingDotIsNoExtension", "." + repeat("x", 300), "." + repeat("x", 254)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = fit_file_name(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), kMaxNameBytes);
    EXPECT_TRUE(morvane::common::utf8::is_valid(got));
  }
  // A smaller room, as for a name that gets " (2)" afterwards.
  EXPECT_EQ(fit_file_name(repeat("ñ", 200) + ".pdf", 251), repeat("ñ", 123) + ".pdf");
}

TEST(PercentEncoding, KeepsTheUnreservedBytesAndRoundTrips) {
  EXPECT_EQ(percent_encode_path("/a b/ñ%.pdf"), "/a%20b/%C3%B1%25.pdf");
  EXPECT_EQ(percent_encode_path("/A-z_0.9~/"), "/A-z_0.9~/");
  EXPECT_EQ(percent_encode_path("/#?&'\""), "/%23%3F%26%27%22");
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(percent_decode(percent_encode_path(all)), all);
  EXPECT_EQ(file_uri("/tmp/a b"), "file:///tmp/a%20b");
}

TEST(PercentEncoding, MalformedEscapesAreRefused) {
  for (const char* bad : {"%", "%2", "a%zz", "%G0", "x%"}) EXPECT_FALSE(percent_decode(bad)) << bad;
  EXPECT_EQ(percent_decode("%41%62c"), "Abc");
}

// --- Admitting paths --------------------------------------------------------------------------

// A tree with an indexed folder, a PST file, the temporary and data folders, and links of every
// kind: out of a folder, within it, to a folder, and a root that is itself a link.
struct AdmissionTree {
  TempDir t;
  AdmissionRoots roots;
  AdmissionTree() {
    t.write("docs/a.pdf");
    t.write("docs/sub/b.txt");
    t.write("docsx/c.pdf");
    t.write("mail/box.pst");
    t.write("mail/other.pst");
    t.write("docs/inner.pst");
    t.write("outside/secret.txt");
    t.write("run/Yelto/copia.txt");
    t.write("Yelto/data/state.halv");
    t.write("real-home/notes.txt");
    std::filesystem::create_symlink(t / "outside/secret.txt", t / "docs/link-out.txt");
    std::filesystem::create_symlink(t / "docs/a.pdf", t / "docs/sub/link-in.pdf");
    std::filesystem::create_symlink(t / "outside", t / "docs/linked-folder");
    std::filesystem::create_symlink(t / "real-home", t / "home-link");
    roots.folders = {t / "docs", t / "home-link/", t / "missing-root"};
    roots.pst_files = {t / "mail/box.pst"};
    roots.temp_dir = t / "run/Yelto";
    roots.data_dir = t / "Yelto/data";
  }
};

TEST(AdmitPath, EachUseReachesItsRootsAndNothingThroughALink) {
  AdmissionTree a;
  const TempDir& t = a.t;
  const std::string refused = "ruta no permitida";
  struct Case {
    std::string path;
    std::string read, open, mail;  // where the path leads, or the refusal's kind
  };
  const std::string docs = t / "docs", pst = t / "mail/box.pst";
  const Case cases[] = {
      {t / "docs/a.pdf", t / "docs/a.pdf", t / "docs/a.pdf", refused},
      {t / "docs//sub/./b.txt", t / "docs/sub/b.txt", t / "docs/sub/b.txt", refused},
      {docs, docs, docs, refused},
      {pst, pst, pst, pst},
      {t / "mail//./box.pst", pst, pst, pst},
      {t / "docs/inner.pst", t / "docs/inner.pst", t / "docs/inner.pst", refused},  // no configured PST
      {t / "mail/other.pst", refused, refused, refused},                           // a file root is only itself
      {t / "docsx/c.pdf", refused, refused, refused},                              // a sibling sharing the text
      {t / "run/Yelto/copia.txt", t / "run/Yelto/copia.txt", t / "run/Yelto/copia.txt", refused},
      {t / "Yelto/data", refused, t / "Yelto/data", refused},                      // opened, never read
      {t / "Yelto/data/state.halv", refused, refused, refused},
      // Links below a root are not followed, wherever they point.
      {t / "docs/link-out.txt", refused, refused, refused},
      {t / "docs/sub/link-in.pdf", refused, refused, refused},
      {t / "docs/linked-folder/secret.txt", refused, refused, refused},
      {t / "outside/secret.txt", refused, refused, refused},
      // A root that is a link is followed: below it by its own text or by where it leads.
      {t / "home-link/notes.txt", t / "real-home/notes.txt", t / "real-home/notes.txt", refused},
      {t / "real-home/notes.txt", t / "real-home/notes.txt", t / "real-home/notes.txt", refused},
      {t / "docs/../outside/secret.txt", "..", "..", ".."},
      {t / "docs/sub/../a.pdf", "..", "..", ".."},
      {t / "docs/nothing.pdf", "no existe", "no existe", refused},
      {"docs/a.pdf", "relative", "relative", "relative"},
      {"", "relative", "relative", "relative"},
      {docs + std::string("\0x", 2), "relative", "relative", "relative"},
  };
  auto outcome = [&](const std::string& path, Reach reach) -> std::string {
    auto r = admit_path(path, a.roots, reach);
    if (r.ok()) return *r;
    switch (r.error().reason) {
      case AccessDenial::NotAbsolute: return "relative";
      case AccessDenial::DotDot: return "..";
      case AccessDenial::NotFound: return "no existe";
      case AccessDenial::OutsideRoots: return refused;
      case AccessDenial::NotRegular: return "no normal";
      case AccessDenial::Unreadable: return "no se puede leer";
    }
    return "?";
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.path, Reach::Read), c.read) << "read " << c.path;
    EXPECT_EQ(outcome(c.path, Reach::Open), c.open) << "open " << c.path;
    EXPECT_EQ(outcome(c.path, Reach::MailStore), c.mail) << "mail " << c.path;
  }
  EXPECT_EQ(admit_path(t / "outside/secret.txt", a.roots, Reach::Read).error().display(),
            "ruta no permitida: " + t / "outside/secret.txt");
  EXPECT_EQ(admit_path(t / "docs/nothing.pdf", a.roots, Reach::Read).error().display(),
            "no existe: " + t / "docs/nothing.pdf");
}

TEST(AdmitPath, OverlappingRootsAdmitWhatEitherAdmits) {
  AdmissionTree a;
  // The linked folder inside the indexed one is configured too: the user named it.
  a.roots.folders.push_back(a.t / "docs/linked-folder");
  EXPECT_EQ(*admit_path(a.t / "docs/linked-folder/secret.txt", a.roots, Reach::Read), a.t / "outside/secret.txt");
  EXPECT_FALSE(admit_path(a.t / "docs/link-out.txt", a.roots, Reach::Read).ok());
}

// A root may be configured with ".." in its own text (the user named it so): the root and what
// lies below it are admitted by that text; below the root nothing may climb.
TEST(AdmitPath, ARootsOwnTextMayClimb) {
  AdmissionTree a;
  a.roots.folders = {a.t / "docs/../outside"};
  a.roots.pst_files = {a.t / "docs/../mail/other.pst"};
  EXPECT_EQ(*admit_path(a.t / "docs/../outside/secret.txt", a.roots, Reach::Read), a.t / "outside/secret.txt");
  EXPECT_EQ(*admit_path(a.t / "docs/../mail/other.pst", a.roots, Reach::MailStore), a.t / "mail/other.pst");
  EXPECT_EQ(admit_path(a.t / "docs/../outside/../docs/a.pdf", a.roots, Reach::Read).error().reason,
            AccessDenial::DotDot);
}

// Where a root leads, as the file system says; what the lookups below count and hold.
std::optional<std::string> canonical(const std::string& root) {
  std::error_code ec;
  auto p = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  return p.string();
}

// Only the roots whose own text holds a path are looked up, each once while it is found; a path
// that no root's text holds looks up the roots not known yet. A lookup that found nothing is tried
// again next time (the folder may be mounted since).
TEST(AdmitPath, LooksUpOnlyTheRootsThatCanHoldThePathAndKeepsWhatItFound) {
  AdmissionTree a;
  const TempDir& t = a.t;
  std::mutex mu;
  std::map<std::string, int> looked;
  a.roots.resolver = std::make_shared<RootResolver>([&](const std::string& root) {
    {
      std::lock_guard lock(mu);
      ++looked[root];
    }
    return canonical(root);
  });
  const auto admit = [&](const std::string& path, Reach reach = Reach::Read) {
    auto r = admit_path(path, a.roots, reach);
    return r.ok() ? *r : r.error().display();
  };
  using Looked = std::map<std::string, int>;
  EXPECT_EQ(admit(t / "docs/a.pdf"), t / "docs/a.pdf");
  EXPECT_EQ(admit(t / "docs/sub/b.txt"), t / "docs/sub/b.txt");
  EXPECT_EQ(admit(t / "docs/nothing.pdf"), "no existe: " + t / "docs/nothing.pdf");
  EXPECT_EQ(looked, (Looked{{t / "docs", 1}}));
  EXPECT_EQ(admit(t / "run/Yelto/copia.txt"), t / "run/Yelto/copia.txt");
  EXPECT_EQ(admit(t / "mail/box.pst", Reach::MailStore), t / "mail/box.pst");
  EXPECT_EQ(looked, (Looked{{t / "docs", 1}, {t / "run/Yelto", 1}, {t / "mail/box.pst", 1}}));
  // Held by no root's text: found where the linked root leads.
  EXPECT_EQ(admit(t / "real-home/notes.txt"), t / "real-home/notes.txt");
  EXPECT_EQ(admit(t / "outside/secret.txt"), "ruta no permitida: " + t / "outside/secret.txt");
  EXPECT_EQ(admit(t / "outside/secret.txt"), "ruta no permitida: " + t / "outside/secret.txt");
  EXPECT_EQ(looked, (Looked{{t / "docs", 1},
                            {t / "run/Yelto", 1},
                            {t / "mail/box.pst", 1},
                            {t / "home-link/", 1},
                            {t / "missing-root", 2}}));
}

// A listed folder whose lookup hangs (a network mount that does not answer) holds up the requests
// for paths below it and nothing else.
TEST(AdmitPath, ARootWhoseLookupHangsHoldsUpOnlyThePathsBelowIt) {
  AdmissionTree a;
  const TempDir& t = a.t;
  const std::string nas = t / "nas/share";
  t.write("nas/share/x.pdf");
  a.roots.folders.insert(a.roots.folders.begin(), nas);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  a.roots.resolver = std::make_shared<RootResolver>([&](const std::string& root) {
    if (root == nas) {
      entered.set_value();
      released.wait_for(std::chrono::seconds(30));
    }
    return canonical(root);
  });
  auto stuck = std::async(std::launch::async, [&] { return admit_path(nas + "/x.pdf", a.roots, Reach::Read); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto others = std::async(std::launch::async, [&] {
    std::vector<std::string> out;
    for (const std::string& p : {t / "docs/a.pdf", t / "run/Yelto/copia.txt", t / "real-home/notes.txt"}) {
      auto r = admit_path(p, a.roots, Reach::Read);
      out.push_back(r.ok() ? *r : r.error().display());
    }
    return out;
  });
  const bool answered = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered) << "admitting paths below other roots waited for the hung one";
  EXPECT_EQ(others.get(),
            (std::vector<std::string>{t / "docs/a.pdf", t / "run/Yelto/copia.txt", t / "real-home/notes.txt"}));
  auto below_nas = stuck.get();
  ASSERT_TRUE(below_nas.ok());
  EXPECT_EQ(*below_nas, nas + "/x.pdf");
}

// A listed PST file is opened as a mail store only while it is a regular file; the page's reads of
// it are admitted, and refused where the file is opened (open_resolved_file takes regular files).
TEST(AdmitPath, AMailStoreIsARegularFileOnly) {
  TempDir t;
  t.write("box.pst");
  ASSERT_EQ(::mkfifo((t / "pipe.pst").c_str(), 0600), 0);
  std::filesystem::create_directories(t / "folder.pst");
  AdmissionRoots roots;
  roots.pst_files = {t / "box.pst", t / "pipe.pst", t / "folder.pst"};
  EXPECT_EQ(*admit_path(t / "box.pst", roots, Reach::MailStore), t / "box.pst");
  for (const char* name : {"pipe.pst", "folder.pst"}) {
    auto r = admit_path(t / name, roots, Reach::MailStore);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().display(), "no es un fichero normal: " + t / name);
    EXPECT_EQ(*admit_path(t / name, roots, Reach::Read), t / name);
  }
}

// A folder on the way that cannot be read for the moment (its rights changed, a share's error) says
// nothing of what it holds: the file is told of as unreadable, not as one that is not there, nor as
// a PST file that is no regular file.
TEST(AdmitPath, AFolderThatCannotBeReadIsToldOfAsSuch) {
  AdmissionTree a;
  const TempDir& t = a.t;
  a.t.write("docs/sub/mail.pst");
  a.roots.pst_files.push_back(t / "docs/sub/mail.pst");
  morvane::common::testing::Unreadable sub(t / "docs/sub");
  ASSERT_TRUE(sub.really_unreadable());
  for (Reach reach : {Reach::Read, Reach::Open}) {
    auto r = admit_path(t / "docs/sub/b.txt", a.roots, reach);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "no se puede leer: " + t / "docs/sub/b.txt");
  }
  // The PST file's own look-up answered (as it did a moment before); the look at what it is did not.
  a.roots.resolver = std::make_shared<RootResolver>([](const std::string& root) { return std::optional(root); });
  auto mail = admit_path(t / "docs/sub/mail.pst", a.roots, Reach::MailStore);
  ASSERT_FALSE(mail.ok());
  EXPECT_EQ(mail.error().display(), "no se puede leer: " + t / "docs/sub/mail.pst");
  // What is not there below a folder that can be read is still not there.
  EXPECT_EQ(admit_path(t / "docs/nothing.pdf", a.roots, Reach::Read).error().display(),
            "no existe: " + t / "docs/nothing.pdf");
}

// Where each root of the tree led when it was listed.
RootResolver::Listed listed_as_now(const AdmissionRoots& roots) {
  RootResolver::Listed listed;
  for (const auto* list : {&roots.folders, &roots.pst_files})
    for (const std::string& root : *list)
      if (auto lead = where_root_leads(root)) listed.emplace(root, *lead);
  return listed;
}

std::string outcome_of(const AdmissionRoots& roots, const std::string& path, Reach reach) {
  auto r = admit_path(path, roots, reach);
  return r.ok() ? *r : r.error().display();
}

// Listed entries swapped afterwards by whoever may write where they lie: a PST file and a folder
// inside a listed shared folder replaced by links to what no listed place holds. Neither name
// reaches the new target; a link the user listed as a link is still followed.
TEST(AdmitPath, AListedEntrySwappedForALinkLeadsNowhere) {
  AdmissionTree a;
  const TempDir& t = a.t;
  t.write("docs/sub/box.pst", "correo");
  t.write("private/mine.pst", "privado");
  t.write("private/notes/diary.txt", "privado");
  a.roots.folders.push_back(t / "docs/sub");
  a.roots.pst_files.push_back(t / "docs/sub/box.pst");
  a.roots.folders.push_back(t / "docs/linked-folder");  // a link when listed
  a.roots.resolver = std::make_shared<RootResolver>(listed_as_now(a.roots));
  EXPECT_EQ(outcome_of(a.roots, t / "docs/sub/box.pst", Reach::MailStore), t / "docs/sub/box.pst");

  std::filesystem::remove(t / "docs/sub/box.pst");
  std::filesystem::create_symlink(t / "private/mine.pst", t / "docs/sub/box.pst");
  std::filesystem::rename(t / "docs/sub", t / "docs/sub-old");
  std::filesystem::create_directory_symlink(t / "private/notes", t / "docs/sub");
  const std::string refused = "ruta no permitida: ";
  for (const std::string& p : {t / "docs/sub/box.pst", t / "private/mine.pst"}) {
    for (Reach reach : {Reach::Read, Reach::Open, Reach::MailStore})
      EXPECT_EQ(outcome_of(a.roots, p, reach), refused + p) << p;
  }
  for (const std::string& p : {t / "docs/sub/diary.txt", t / "private/notes/diary.txt"})
    EXPECT_EQ(outcome_of(a.roots, p, Reach::Read), refused + p) << p;
  // Listed as links: followed as before.
  EXPECT_EQ(outcome_of(a.roots, t / "docs/linked-folder/secret.txt", Reach::Read), t / "outside/secret.txt");
  EXPECT_EQ(outcome_of(a.roots, t / "home-link/notes.txt", Reach::Read), t / "real-home/notes.txt");

  // The same swap made between the check and the use: what was admitted is where the entry led,
  // and opening it does not reach through the link swapped in since.
  AdmissionTree b;
  const std::string pst = b.t / "mail/box.pst";
  auto admitted = admit_path(pst, b.roots, Reach::MailStore);
  ASSERT_TRUE(admitted.ok());
  EXPECT_EQ(*admitted, pst);
  std::filesystem::remove(pst);
  std::filesystem::create_symlink(b.t / "outside/secret.txt", pst);
  EXPECT_LT(open_resolved_file(*admitted), 0);
  EXPECT_EQ(errno, ELOOP);
}

// What a root led to is kept only while the root and its lead still name the same file: a listed
// link re-pointed, a link replaced by a folder, a folder moved away with a link in its place and a
// root deleted are seen at the next request. Listed before where they led was recorded (older
// settings), they are taken where they lead now; recorded, a root that leads elsewhere is refused.
TEST(AdmitPath, WhereARootLeadsIsLookedUpAgainOnceItChanged) {
  for (bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    AdmissionTree a;
    const TempDir& t = a.t;
    t.write("other-home/notes.txt", "otro");
    t.write("moved/docs/a.pdf");
    a.roots.resolver = std::make_shared<RootResolver>(recorded ? listed_as_now(a.roots) : RootResolver::Listed{});
    const auto read = [&](const std::string& p) { return outcome_of(a.roots, p, Reach::Read); };
    ASSERT_EQ(read(t / "home-link/notes.txt"), t / "real-home/notes.txt");
    ASSERT_EQ(read(t / "docs/a.pdf"), t / "docs/a.pdf");

    // Re-pointed.
    std::filesystem::remove(t / "home-link");
    std::filesystem::create_directory_symlink(t / "other-home", t / "home-link");
    const std::string refused = "ruta no permitida: ";
    EXPECT_EQ(read(t / "real-home/notes.txt"), refused + t / "real-home/notes.txt");
    EXPECT_EQ(read(t / "home-link/notes.txt"),
              recorded ? refused + t / "home-link/notes.txt" : t / "other-home/notes.txt");
    // Replaced by a folder of its own.
    std::filesystem::remove(t / "home-link");
    t.write("home-link/notes.txt", "propio");
    EXPECT_EQ(read(t / "home-link/notes.txt"), recorded ? refused + t / "home-link/notes.txt" : t / "home-link/notes.txt");
    EXPECT_EQ(read(t / "other-home/notes.txt"), refused + t / "other-home/notes.txt");
    // Deleted.
    std::filesystem::remove_all(t / "home-link");
    EXPECT_NE(read(t / "home-link/notes.txt"), t / "home-link/notes.txt");
    // A folder moved away, a link left in its place.
    std::filesystem::rename(t / "docs", t / "moved/docs-now");
    std::filesystem::create_directory_symlink(t / "moved/docs-now", t / "docs");
    EXPECT_EQ(read(t / "docs/a.pdf"), recorded ? refused + t / "docs/a.pdf" : t / "moved/docs-now/a.pdf");
  }
}

// Requests that waited for a lookup of their root take its answer, a failed one too, instead of
// each running its own after it: eight requests below a root that cannot be reached, one lookup.
TEST(AdmitPath, RequestsThatWaitedForALookupShareItsAnswer) {
  AdmissionTree a;
  const TempDir& t = a.t;
  const std::string nas = t / "nas/share";
  a.roots.folders = {nas};
  std::atomic<int> lookups{0};
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  auto resolver = std::make_shared<RootResolver>([&](const std::string&) -> std::optional<std::string> {
    if (++lookups == 1) {
      entered.set_value();
      released.wait();
    }
    return std::nullopt;  // the share does not answer
  });
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  resolver->on_waiting([&](const std::string&) {
    std::lock_guard lock(mu);
    ++waiting;
    cv.notify_all();
  });
  a.roots.resolver = resolver;
  std::vector<std::future<std::string>> requests;
  requests.push_back(std::async(std::launch::async, [&] { return outcome_of(a.roots, nas + "/0.pdf", Reach::Read); }));
  entered.get_future().wait();
  for (int i = 1; i < 8; ++i)
    requests.push_back(std::async(std::launch::async, [&, i] {
      return outcome_of(a.roots, nas + "/" + std::to_string(i) + ".pdf", Reach::Read);
    }));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting == 7; });
  }
  release.set_value();
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(requests[static_cast<std::size_t>(i)].get(), "ruta no permitida: " + nas + "/" + std::to_string(i) + ".pdf");
  EXPECT_EQ(lookups.load(), 1);
  // A later request tries again: the share may answer by then.
  EXPECT_EQ(outcome_of(a.roots, nas + "/8.pdf", Reach::Read), "ruta no permitida: " + nas + "/8.pdf");
  EXPECT_EQ(lookups.load(), 2);
}

// Requests share a lane of the local-file threads by the root whose text holds their path.
TEST(RootHolding, TheLongestRootWhoseTextHoldsThePath) {
  AdmissionRoots roots;
  roots.folders = {"/srv/docs", "/srv/docs/inner", "/nas/share/"};
  roots.pst_files = {"/mail/box.pst"};
  roots.temp_dir = "/run/Yelto";
  const std::pair<const char*, const char*> cases[] = {
      {"/srv/docs/a.pdf", "/srv/docs"},        {"/srv/docs/inner/b.pdf", "/srv/docs/inner"},
      {"/srv/docs//inner/./c", "/srv/docs/inner"}, {"/nas/share/x/y.txt", "/nas/share/"},
      {"/mail/box.pst", "/mail/box.pst"},      {"/run/Yelto/copia.txt", "/run/Yelto"},
      {"/srv/docsx/a.pdf", ""},                {"/etc/passwd", ""},
  };
  for (const auto& [path, root] : cases) EXPECT_EQ(root_holding(path, roots), root) << path;
}

TEST(AdmitPath, NoRootsAdmitNothing) {
  TempDir t;
  std::string f = t.write("a.txt");
  for (Reach reach : {Reach::Read, Reach::Open, Reach::MailStore}) EXPECT_FALSE(admit_path(f, {}, reach).ok());
  EXPECT_FALSE(admit_path("/", {}, Reach::Open).ok());
}

TEST(OpenResolvedFile, OpensRegularFilesOnlyAndNoLinks) {
  TempDir t;
  std::string f = t.write("a.txt", "hello");
  std::filesystem::create_symlink(f, t / "l.txt");
  int fd = open_resolved_file(f);
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 5);
  ::close(fd);
  EXPECT_LT(open_resolved_file(t / "l.txt"), 0);
  EXPECT_LT(open_resolved_file(t.path()), 0);
  EXPECT_EQ(errno, EISDIR);
  // A named pipe without a writer: refused at once instead of waiting for one.
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  EXPECT_LT(open_resolved_file(t / "pipe"), 0);
  EXPECT_EQ(errno, EINVAL);
}

TEST(ResolvedFileRead, StopsAtTheEndOrTheLimit) {
  TempDir t;
  std::string big(300 * 1024, 'x');
  big[0] = 'a';
  big.back() = 'z';
  const std::string f = t.write("big.bin", big);
  struct Case {
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {{0, ""}, {1, "a"}, {big.size() - 1, big.substr(0, big.size() - 1)}, {big.size(), big},
                        {big.size() + 1, big}, {10 * big.size(), big}};
  for (const Case& c : cases) {
    auto file = ResolvedFile::open(f);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->size(), big.size());
    auto read = file->read_up_to(c.limit);
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(*read == c.want) << c.limit;
  }
  // A file that grew after it was opened: read on past the size seen at open, up to the limit.
  auto growing = ResolvedFile::open(f);
  ASSERT_TRUE(growing.ok());
  std::ofstream(f, std::ios::app) << "MORE";
  EXPECT_EQ(growing->read_up_to(big.size() + 2)->substr(big.size()), "MO");
  auto missing = ResolvedFile::open(t / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error()->display(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace yelto::platform
