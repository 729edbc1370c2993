// Listed paths swapped over and over while the program follows them (the real notifier, change
// handler and worker over a real index): a listed folder inside another listed one renamed away and
// made afresh, deleted and made again or later, turned into a file; the outer folder and the folder
// above it renamed away and copied back; a listed link pointed at another folder and back; folders
// moved from one listed folder into another (into a listed folder inside the one they were in, and
// out of it). Two folders are listed under two names: the folder the listed link leads to when it
// was listed, and a folder inside the outer one, which a second listed link leads to. A file is
// saved after each swap. Afterwards the index holds exactly what the disk shows under the listed
// paths, under each name (a link that leads elsewhere than when it was listed shows nothing), and
// every save that is still there is found with its own text under each name. Fast tier: 30 swaps;
// long tier (KEL_LONG_TESTS=1): 300.
// A failing run prints its seed; KEL_TEST_SEED=<seed> replays the same swaps (not their timing).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvane-common/testing/crash_harness.h"
#include "yelto-app/src/main/jobs/folder_job.h"
#include "yelto-app/src/main/shell/app_state.h"
#include "yelto-app/tests/jobs_fixture.h"
#include "yelto-app/tests/jobs_watch_support.h"
#include "yelto-app/tests/test_support.h"

namespace yelto::jobs {
namespace {

namespace fs = std::filesystem;
using testing::joined;
using testing::WatchedFolder;

// A word of its own for each file: letters no stemmer cuts and no other word begins with.
std::string word(int n) {
  static const char kLetters[] = "bcdfgjkpqtvwxz";
  std::string w = "kx";
  for (int i = 0; i < 4; ++i) {
    w += kLetters[n % 14];
    n /= 14;
  }
  return w;
}

class Place {
 public:
  explicit Place(const yelto::testing::TempDir& t)
      : outer(t / "arriba/proyecto"), inner(t / "arriba/proyecto/docs"), link(t / "enlace"), top(t / "arriba"),
        first(t / "antes"), second(t / "despues"), shared(t / "arriba/proyecto/comun"), shortcut(t / "atajo"),
        t_(t) {
    save(outer);
    save(inner);
    save(first);
    save(second);
    save(shared);
    fs::create_directory_symlink(first, link);
    fs::create_directory_symlink(shared, shortcut);
  }

  // The listed paths.
  std::vector<std::string> listed() const { return {outer, inner, link, first, shortcut}; }

  // A new file with a word of its own in `folder` (made when missing).
  void save(const std::string& folder) {
    const std::string w = word(next_++);
    fs::create_directories(folder);
    std::ofstream(folder + "/" + w + ".txt") << w;
    words_.push_back(w);
  }

  // Saves in a listed path that is a folder now (the inner one is made when it is not there), or in
  // a folder moved between them.
  void save_somewhere(std::mt19937_64& rng) {
    switch (rng() % 6) {
      case 0:
        if (fs::is_directory(outer)) save(outer);
        break;
      case 1: {
        const auto status = fs::symlink_status(inner);
        if (fs::is_directory(outer) && (!fs::exists(status) || fs::is_directory(status))) save(inner);
        break;
      }
      case 2:
        save(first);
        break;
      case 3:
        if (fs::is_directory(fs::symlink_status(shared))) save(shared);
        break;
      case 4: {
        forget_gone_moved();
        if (moved_.empty()) break;
        const std::string& folder = moved_[rng() % moved_.size()];
        save(rng() % 2 == 0 ? folder : folder + "/hondo");
        break;
      }
      default:
        save(link);
        break;
    }
  }

  // One swap, picked by `rng`; its name.
  std::string swap(std::mt19937_64& rng) {
    const std::string n = std::to_string(swaps_++);
    std::error_code ec;
    switch (rng() % 8) {
      case 0:  // kept as a backup in the project, made afresh
        if (!fs::is_directory(outer)) return "none";
        if (fs::exists(fs::symlink_status(inner))) fs::rename(inner, inner + ".viejo" + n);
        save(inner);
        return "inner renamed away and made afresh";
      case 1:
        if (!fs::is_directory(outer)) return "none";
        fs::remove_all(inner);
        save(inner);
        return "inner deleted and made again";
      case 2:  // made later, by a save
        fs::remove_all(inner);
        return "inner deleted";
      case 3:
        if (!fs::is_directory(fs::symlink_status(inner))) return "none";
        fs::rename(inner, inner + ".viejo" + n);
        std::ofstream(inner) << "un fichero";
        return "inner turned into a file";
      case 4: {  // the outer folder kept outside the listed ones, and copied back
        if (!fs::is_directory(outer)) return "none";
        const std::string away = t_ / ("proyecto.viejo" + n);
        fs::rename(outer, away);
        fs::copy(away, outer, fs::copy_options::recursive);
        fs::remove_all(away);
        return "outer renamed away and copied back";
      }
      case 5: {  // the folder above both, restored from a backup
        const std::string away = t_ / ("arriba.viejo" + n);
        fs::rename(top, away);
        fs::copy(away, top, fs::copy_options::recursive);
        fs::remove_all(away);
        return "folder above renamed away and copied back";
      }
      case 6: {  // a folder moved from one listed folder into another (made first when none is there)
        // The outer folder, and the one inside it, stand after every swap; the inner one may not.
        std::vector<std::string> into{first, outer, shared};
        if (fs::is_directory(fs::symlink_status(inner))) into.push_back(inner);
        forget_gone_moved();
        if (moved_.empty()) {
          const std::string made = into[rng() % into.size()] + "/mov" + n;
          save(made);
          save(made + "/hondo");
          moved_.push_back(made);
        }
        std::string& from = moved_[rng() % moved_.size()];
        const std::string to = into[rng() % into.size()] + "/mov" + n + "b";
        fs::rename(from, to);
        from = to;
        return "folder moved between listed folders";
      }
      default: {
        const bool to_second = fs::read_symlink(link) == fs::path(first);
        const fs::path target = to_second ? second : first;
        if (rng() % 2 == 0) {
          const std::string made = link + ".nuevo";
          fs::create_directory_symlink(target, made);
          fs::rename(made, link);
          return "link renamed over";
        }
        fs::remove(link);
        fs::create_directory_symlink(target, link);
        return "link removed and made again";
      }
    }
  }

  // The keys the index must hold: every file below the listed folders (no link below them is
  // followed), and below the listed link while it leads where it did when it was listed.
  std::vector<std::string> on_disk() const {
    std::set<std::string> keys;
    const auto walk = [&](const std::string& root, const std::string& shown_as) {
      std::error_code ec;
      if (!fs::is_directory(root, ec)) return;
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->path().extension() == ".txt")
          keys.insert(shown_as + it->path().string().substr(root.size()));
      }
    };
    if (fs::is_directory(fs::symlink_status(outer))) walk(outer, outer);
    if (fs::is_directory(fs::symlink_status(inner))) walk(inner, inner);
    if (fs::read_symlink(link) == fs::path(first)) walk(first, link);
    walk(first, first);
    if (fs::is_directory(fs::symlink_status(outer)) && fs::is_directory(fs::symlink_status(shared)))
      walk(shared, shortcut);
    return std::vector<std::string>(keys.begin(), keys.end());
  }

  const std::vector<std::string>& words() const { return words_; }

  const std::string outer, inner, link, top, first, second, shared, shortcut;

 private:
  // The moved folders that are still where they were moved to (one inside the inner folder goes
  // with it when it is replaced).
  void forget_gone_moved() {
    std::erase_if(moved_, [](const std::string& folder) { return !fs::is_directory(fs::symlink_status(folder)); });
  }

  std::vector<std::string> moved_;
  const yelto::testing::TempDir& t_;
  std::vector<std::string> words_;
  int next_ = 0;
  int swaps_ = 0;
};

std::vector<std::string> indexed(testing::Rig& rig) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : rig.rows()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(ListedPathsSwapped, AfterEverySwapTheIndexHoldsWhatTheDiskShowsAndEverySaveIsFound) {
  const std::uint64_t seed = morvane::common::testing::test_seed("ListedPathsSwapped");
  std::mt19937_64 rng(seed);
  const std::uint64_t swaps = morvane::common::testing::tier_count(30, 300);
  testing::Rig rig;
  yelto::testing::TempDir t;
  Place place(t);
  const std::vector<std::string> listed = place.listed();
  rig.configure(listed);
  app::record_unrecorded_leads(*rig.app);
  index_folders(rig.ctx(), listed);
  WatchedFolder watched(rig);
  for (const std::string& path : listed) watched.watch(path);

  std::vector<std::string> done;
  for (std::uint64_t i = 0; i < swaps; ++i) {
    done.push_back(place.swap(rng));
    place.save_somewhere(rng);
    // The worker keeps up sometimes, and sometimes falls behind.
    watched.run_for(std::chrono::milliseconds(rng() % 60));
  }
  std::string history;
  for (const std::string& d : done) history += "\n  " + d;

  const std::vector<std::string> expected = place.on_disk();
  EXPECT_TRUE(watched.run_until_idle([&] { return indexed(rig) == expected; }))
      << "seed " << seed << "; indexed:" << joined(indexed(rig)) << "\non disk:" << joined(expected)
      << "\nswaps:" << history;
  for (const std::string& w : place.words()) {
    const auto count = static_cast<std::uint64_t>(std::count_if(expected.begin(), expected.end(), [&](const std::string& k) {
      return fs::path(k).stem() == w;
    }));
    EXPECT_EQ(rig.hits(w), count) << w << ", seed " << seed;
  }
}

}  // namespace
}  // namespace yelto::jobs
