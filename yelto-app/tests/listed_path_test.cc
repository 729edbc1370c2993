// The rule by which the change notifier follows a listed path: what the path shows now (looked at on
// disk), and what is done about it against what is held for it (a table of every case).
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "yelto-app/src/main/platform/listed_path.h"
#include "yelto-app/tests/test_support.h"

namespace yelto::platform {
namespace {

namespace fs = std::filesystem;
using Shows = PathSight::Shows;

// stat() follows links, so a link gives the identity of what it leads to. If the call fails, the
// expectation records it and the zeroed structure yields {0, 0}.
FileIdentity id_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

TEST(LookAtPath, TellsNothingAWayThatCannotBeReachedAFolderOrAFileAndWhereItLeads) {
  testing::TempDir t;
  t.write("carpeta/f.txt");
  fs::create_directory_symlink(t / "carpeta", t / "enlace");
  // Each link names the other, so resolving either one never ends. The first can be made before
  // its target exists, because creating a link does not look at where it leads.
  fs::create_directory_symlink(t / "bucle2", t / "bucle1");
  fs::create_directory_symlink(t / "bucle1", t / "bucle2");

  // A missing name, a file used as a folder and an empty path all give the default sight, without
  // an error number: they count as nothing there, not as a way that cannot be reached.
  EXPECT_EQ(look_at_path(t / "falta"), PathSight{});
  EXPECT_EQ(look_at_path(t / "carpeta/f.txt/debajo"), PathSight{}) << "a file on the way: not there";
  EXPECT_EQ(look_at_path(""), PathSight{});
  // The loop lies before docs, so nothing can be said about docs itself; the error number is kept
  // with that answer.
  const PathSight loop = look_at_path(t / "bucle1/docs");
  EXPECT_EQ(loop.shows, Shows::Unreachable);
  EXPECT_EQ(loop.error, ELOOP);

  const PathSight folder = look_at_path(t / "enlace");
  EXPECT_EQ(folder.shows, Shows::Folder);
  EXPECT_EQ(folder.id, id_of(t / "carpeta"));
  EXPECT_EQ(folder.lead, fs::canonical(t / "carpeta").string()) << "a link is followed to where it leads";
  const PathSight file = look_at_path(t / "enlace/f.txt");
  EXPECT_EQ(file.shows, Shows::File);
  EXPECT_EQ(file.lead, fs::canonical(t / "carpeta/f.txt").string());
}

// The name becomes part of the test's name, so it must be unique in the table and made of letters,
// digits or underscores.
struct RuleCase {
  const char* name;
  HeldPath held;
  PathSight now;
  PathVerdict expected;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class JudgePath : public ::testing::TestWithParam<RuleCase> {};

TEST_P(JudgePath, DecidesWhatLeavesWhatIsReadAndWatchedWhatIsAwaitedAndWhatIsTold) {
  EXPECT_EQ(judge_path(GetParam().held, GetParam().now), GetParam().expected);
}

// Both are on device 1 and differ in the inode number alone, so a replaced file or folder is told
// by that number.
constexpr FileIdentity kOld{1, 10}, kNew{1, 20};

// Held: a folder watched at its own path, leading to /a.
HeldPath folder_held(bool own = true) { return HeldPath{true, kOld, own, true, true, "/a"}; }
HeldPath file_held() { return HeldPath{true, kOld, true, true, false, "/a"}; }
// Held: nothing watched, nothing there since it was last seen as a folder leading to /a.
HeldPath gone_held() { return HeldPath{false, {}, false, false, true, "/a"}; }
// Held: never seen (missing when it was listed).
HeldPath never_held() { return HeldPath{}; }

// An empty lead means the place could not be told, which is not the same as leading elsewhere:
// with kOld and no lead, a held folder stays as it is.
PathSight folder_at(FileIdentity id, std::optional<std::string> lead) {
  return PathSight{Shows::Folder, 0, id, std::move(lead)};
}
PathSight file_at(FileIdentity id, std::optional<std::string> lead) {
  return PathSight{Shows::File, 0, id, std::move(lead)};
}
PathSight unreachable(int error) { return PathSight{Shows::Unreachable, error, {}, {}}; }

// drop, adopt, watch, leaves, reread, await, unreachable
PathVerdict verdict(bool drop, bool adopt, bool watch, bool leaves, bool reread, bool await, int error = 0) {
  return PathVerdict{drop, adopt, watch, leaves, reread, await, error};
}

// A new identity at the same lead replaces the watch and reads again, but nothing leaves: kOld at
// /a, then kNew at /a, gives drop, watch and reread. A changed lead or a change between file and
// folder adds leaves, even when the identity is still kOld. Nothing there makes a watched folder
// leave, while an unreachable way only drops the watch and awaits, since its contents may still
// exist. A path never seen has nothing to leave, so its first appearance just sets watch and
// reread.
INSTANTIATE_TEST_SUITE_P(
    Cases, JudgePath,
    ::testing::Values(
        RuleCase{"SameFolderItsOwnWatch", folder_held(), folder_at(kOld, "/a"), PathVerdict{}},
        // Where it leads could not be told this time: what it held stands.
        RuleCase{"SameFolderWhereItLeadsNotKnownNow", folder_held(), folder_at(kOld, std::nullopt), PathVerdict{}},
        RuleCase{"SameFolderUnderAnotherPathsWatch", folder_held(false), folder_at(kOld, "/a"),
                 verdict(0, 1, 0, 0, 1, 0)},
        RuleCase{"AnotherFolderAtTheSamePlace", folder_held(), folder_at(kNew, "/a"), verdict(1, 0, 1, 0, 1, 0)},
        RuleCase{"AnotherFolderUnderAnotherPathsWatch", folder_held(false), folder_at(kNew, "/a"),
                 verdict(1, 0, 1, 0, 1, 0)},
        RuleCase{"LeadsElsewhere", folder_held(), folder_at(kNew, "/b"), verdict(1, 0, 1, 1, 1, 0)},
        RuleCase{"LeadsElsewhereToTheSameFolder", folder_held(), folder_at(kOld, "/b"), verdict(1, 0, 1, 1, 1, 0)},
        RuleCase{"AFileWhereAFolderWas", folder_held(), file_at(kNew, "/a"), verdict(1, 0, 1, 1, 1, 0)},
        RuleCase{"AFolderWhereAFileWas", file_held(), folder_at(kNew, "/a"), verdict(1, 0, 1, 1, 1, 0)},
        RuleCase{"AFileSavedOverTheListedOne", file_held(), file_at(kNew, "/a"), verdict(1, 0, 1, 0, 1, 0)},
        RuleCase{"NothingWhereAFolderWasWatched", folder_held(), PathSight{}, verdict(1, 0, 0, 1, 0, 1)},
        RuleCase{"StillNothing", gone_held(), PathSight{}, verdict(0, 0, 0, 0, 0, 1)},
        RuleCase{"NothingAndNeverThere", never_held(), PathSight{}, verdict(0, 0, 0, 0, 0, 1)},
        RuleCase{"BackWhereItLed", gone_held(), folder_at(kNew, "/a"), verdict(0, 0, 1, 0, 1, 0)},
        RuleCase{"BackLeadingElsewhere", gone_held(), folder_at(kNew, "/b"), verdict(0, 0, 1, 1, 1, 0)},
        RuleCase{"ThereForTheFirstTime", never_held(), folder_at(kNew, "/b"), verdict(0, 0, 1, 0, 1, 0)},
        RuleCase{"ALinkLoopOnTheWayOfAWatchedFolder", folder_held(), unreachable(ELOOP),
                 verdict(1, 0, 0, 0, 0, 1, ELOOP)},
        RuleCase{"AShareThatAnswersWithAnError", gone_held(), unreachable(EIO), verdict(0, 0, 0, 0, 0, 1, EIO)},
        RuleCase{"RightsTakenOnTheWay", never_held(), unreachable(EACCES), verdict(0, 0, 0, 0, 0, 1, EACCES)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace yelto::platform
