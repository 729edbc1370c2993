/*
 * Checks the two comparisons between a folder scan and the stored signatures: which scanned files
 * need indexing, and which known keys have vanished from under the scanned roots. Both work on
 * plain values, with no disk or index involved. A key missing from the scan is the concern of the
 * second alone.
 */
#include "yelto-app/src/main/jobs/collectors.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace yelto::jobs {
namespace {

using Strings = std::vector<std::string>;

// The id doubles as the path, so it is also the key looked up among the stored signatures.
extract::SourceFile file(std::string id, std::optional<std::int64_t> ms, std::optional<std::uint64_t> size) {
  extract::SourceFile f;
  f.id = id;
  f.path = id;
  f.modified_ms = ms;
  f.size = size;
  return f;
}

TEST(Collectors, ChangedFilesAreThoseWhoseSignatureDiffers) {
  const std::vector<extract::SourceFile> scanned = {
      file("/d/same.txt", 1700000000000, 10), file("/d/new.txt", 5, 1), file("/d/newer.txt", 1700000000001, 10),
      file("/d/bigger.txt", 1700000000000, 11), file("/d/unknown.txt", std::nullopt, std::nullopt),
      file("/d/unknown2.txt", std::nullopt, 3)};
  // A signature is "modified_ms:size", with 0 for an unknown part. So unknown.txt gives "0:0" and
  // counts as unchanged, while unknown2.txt gives "0:3" and is reported.
  const state::MtimesMap stored = {{"/d/same.txt", "1700000000000:10"},   {"/d/newer.txt", "1700000000000:10"},
                                   {"/d/bigger.txt", "1700000000000:10"}, {"/d/unknown.txt", "0:0"},
                                   {"/d/unknown2.txt", "0:0"},            {"/d/gone.txt", "1:1"}};
  Strings ids;
  for (const auto& f : collect_changed_files(scanned, stored)) ids.push_back(f.id);
  EXPECT_EQ(ids, (Strings{"/d/new.txt", "/d/newer.txt", "/d/bigger.txt", "/d/unknown2.txt"}));
  // With nothing stored every file is new, even one whose time and size are unknown, and scan
  // order is kept.
  EXPECT_EQ(collect_changed_files(scanned, {}), scanned);
  EXPECT_TRUE(collect_changed_files({}, stored).empty());
}

TEST(Collectors, RemovedKeysStayInsideTheirFolders) {
  const state::MtimesMap stored = {{"/d/a/1.txt", "1:1"}, {"/d/a/sub/2.txt", "1:1"}, {"/d/ab/3.txt", "1:1"},
                                   {"/d/a", "1:1"},       {"/D/a/4.txt", "1:1"},     {"pst:/d/a/x.pst#1", "1"},
                                   {"/e/5.txt", "1:1"}};
  // Sorting keeps the expectations independent of the order in which keys are returned.
  auto sorted = [](Strings v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const Strings roots = {"/d/a"};
  // A key equal to the root belongs to it, but "/d/ab/3.txt", the "/D" spelling and the "pst:" key
  // do not.
  EXPECT_EQ(sorted(collect_removed_keys(stored, roots, {"/d/a/1.txt"})), (Strings{"/d/a", "/d/a/sub/2.txt"}));
  // Nothing scanned: every key under the roots; a root with a trailing separator works alike.
  EXPECT_EQ(sorted(collect_removed_keys(stored, Strings{"/d/a/", "/e"}, {})),
            (Strings{"/d/a/1.txt", "/d/a/sub/2.txt", "/e/5.txt"}));
  EXPECT_TRUE(collect_removed_keys(stored, Strings{}, {}).empty());
  // An empty root matches nothing; taken as a bare prefix it would select every key.
  EXPECT_TRUE(collect_removed_keys(stored, Strings{""}, {}).empty());

  // Keys with a document but no row are gone too, inside the same boundary, each key once.
  const std::unordered_set<std::string> live = {"/d/a/1.txt", "/d/a/sub/2.txt", "/d/a/sin fila.txt",
                                                "/d/a/leido.txt", "/d/ab/7.txt", "/d/a2/8.txt"};
  EXPECT_EQ(sorted(collect_removed_keys(stored, roots, {"/d/a/1.txt", "/d/a/leido.txt"}, &live)),
            (Strings{"/d/a", "/d/a/sin fila.txt", "/d/a/sub/2.txt"}));
  // Without rows the live keys alone decide, so "/d/a", known just from its row, is absent.
  EXPECT_EQ(sorted(collect_removed_keys({}, roots, {}, &live)),
            (Strings{"/d/a/1.txt", "/d/a/leido.txt", "/d/a/sin fila.txt", "/d/a/sub/2.txt"}));
}

}  // namespace
}  // namespace yelto::jobs
