/*
 * Tests the directory wrapper that keeps a list of the files it manages and deletes those no
 * longer needed. A name enters the set in memory and the saved ".managed.json" before its file is
 * created; garbage collection takes the meta lock, asks a callback for the living files and
 * removes other listed ones. Clones of a RamDirectory share their storage, so a test can count
 * writes, inject failures and inspect files through its own handle, and opening a second
 * ManagedDirectory shows what was really saved. Lock files and a vanished folder are tested on a
 * real file system.
 */
#include "morvane/src/directory/managed_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <thread>

#include "morvane-common/log.h"
#include "morvane/src/directory/footer.h"
#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/directory/tests/test_util.h"
#include "morvane/src/directory/ram_directory.h"

namespace morvane::directory {
namespace {

std::string read_text(const Directory& d, const std::string& path) {
  auto b = *d.atomic_read(path);
  return std::string(b.begin(), b.end());
}

// Wraps a clone that shares its files with ram. Calling it again on the same ram stands for a
// restart: only what was saved to ".managed.json" is seen.
ManagedDirectory open_managed(const RamDirectory& ram) {
  auto m = ManagedDirectory::open(ram.box_clone());
  EXPECT_TRUE(m.ok());
  return std::move(*m);
}

// Creates, fills and terminates one file. A failed ASSERT leaves only this helper, and the calling
// test goes on.
void write_file(const ManagedDirectory& m, const std::string& path, std::string_view payload) {
  auto w = m.open_write(path);
  ASSERT_TRUE(w.ok()) << w.error().debug();
  ASSERT_TRUE(w->write_all(payload).ok());
  ASSERT_TRUE(w->terminate().ok());
}

TEST(ManagedDirectory, FirstRegistrationCreatesTheList) {
  RamDirectory ram;
  auto m = open_managed(ram);
  EXPECT_FALSE(*ram.exists(".managed.json")) << "opening writes nothing";
  write_file(m, ".morvane-writer.lock", "");
  EXPECT_FALSE(*ram.exists(".managed.json")) << "dot names are never managed";
  // Counted after the lock file was written, so the single extra sync below covers the whole of
  // writing a.idx, registration included.
  const auto syncs = ram.sync_count();
  write_file(m, "a.idx", "payload");
  EXPECT_EQ(read_text(ram, ".managed.json"), "[\"a.idx\"]\n");
  EXPECT_EQ(ram.sync_count(), syncs + 1) << "the first registration syncs the folder";
  const auto writes = ram.atomic_write_count();
  ASSERT_TRUE(m.register_file("a.idx").ok());
  EXPECT_EQ(ram.atomic_write_count(), writes) << "a known name is not written again";
  ASSERT_TRUE(m.atomic_write("meta.json", as_bytes("{}")).ok());
  EXPECT_EQ(m.managed_paths(), (std::set<std::string>{"a.idx", "meta.json"}));
  // The list survives a reopen.
  EXPECT_EQ(open_managed(ram).managed_paths(), m.managed_paths());
}

TEST(ManagedDirectory, ReadsTheListLeniently) {
  RamDirectory ram;
  ASSERT_TRUE(ram.atomic_write(".managed.json", as_bytes("[\"a\",\"b\",\"a\",\"\xFF\"]\n")).ok());
  auto m = open_managed(ram);
  // The repeated "a" folds into one entry of the set, and the lone 0xFF byte becomes U+FFFD
  // instead of making the list unreadable.
  EXPECT_EQ(m.managed_paths(), (std::set<std::string>{"a", "b", "\xEF\xBF\xBD"}));
}

// One U+FFFD per maximal invalid subpart: a cut sequence is one replacement, bytes that can
// never continue its lead are one each.
TEST(ManagedDirectory, InvalidUtf8InTheListBecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string raw;
    std::string name;
  };
  // The z after each damaged part shows that decoding resumes at the right byte. It is also no hex
  // digit, so it ends the escape before it: "\x82z" is the byte 82 and a z. In the surrogate case
  // ED allows only 80..9F next, so A0 cannot join it, and ED, A0 and 80 are replaced one by one.
  const Case cases[] = {
      {"a\xE2\x82z", "a" + r + "z"},           // three-byte sequence cut short
      {"a\xF0\x9F\x98z", "a" + r + "z"},       // four-byte sequence cut short
      {"\xE0\x80z", r + r + "z"},              // overlong: E0 takes A0..BF next
      {"\xED\xA0\x80z", r + r + r + "z"},       // surrogate
      {"\xF4\x90\x80\x80z", r + r + r + r + "z"}, // past U+10FFFF
      {"\xC0\xAFz", r + r + "z"},              // lead byte never valid
      {"\x80z", r + "z"},                      // lone continuation byte
      {"\xC3\xA9\xF0\x9F\x98\x80z", "\xC3\xA9\xF0\x9F\x98\x80z"},  // valid text is kept
  };
  for (const auto& c : cases) {
    RamDirectory ram;
    ASSERT_TRUE(ram.atomic_write(".managed.json", as_bytes("[\"" + c.raw + "\"]")).ok());
    EXPECT_EQ(open_managed(ram).managed_paths(), std::set<std::string>{c.name}) << c.name;
  }
}

TEST(ManagedDirectory, DamagedOrHostileListIsDataCorruption) {
  // The first four are not an array of strings. The others are valid JSON, but a name that is
  // empty, is ".." or holds a "/" is refused, since listed names can be deleted by collection and
  // must stay within the folder.
  const char* texts[] = {"{}", "[", "[1]", "not json", "[\"../outside\"]", "[\"/etc/passwd\"]",
                         "[\"sub/file\"]", "[\"..\"]", "[\"\"]"};
  for (const char* text : texts) {
    RamDirectory ram;
    ASSERT_TRUE(ram.atomic_write(".managed.json", as_bytes(text)).ok());
    auto m = ManagedDirectory::open(ram.box_clone());
    ASSERT_FALSE(m.ok()) << text;
    const DataCorruption* dc = m.error().get_if<DataCorruption>();
    ASSERT_NE(dc, nullptr) << text;
    EXPECT_EQ(dc->filepath, ".managed.json");
    EXPECT_TRUE(dc->comment.starts_with("Managed file cannot be deserialized: Error(\"")) << dc->comment;
    EXPECT_TRUE(dc->comment.ends_with(". ")) << dc->comment;
  }
  RamDirectory ram;
  ASSERT_TRUE(ram.atomic_write(".managed.json", as_bytes("{}")).ok());
  auto m = ManagedDirectory::open(ram.box_clone());
  EXPECT_EQ(m.error().display(),
            "Data corrupted: 'Data corruption (in file `\".managed.json\"`): Managed file cannot be "
            "deserialized: Error(\"invalid type: map, expected a sequence\", line: 1, column: 0). .'");
}

TEST(ManagedDirectory, RefusesToRecordNamesOutsideTheFolder) {
  RamDirectory ram;
  auto m = open_managed(ram);
  for (const char* bad : {"/abs", "a/b", "", "x/../y"}) {
    auto w = m.open_write(bad);
    ASSERT_FALSE(w.ok()) << bad;
    EXPECT_NE(w.error().get_if<OpenWriteError::IoError>(), nullptr);
  }
  // A name beginning with "." is never recorded at all.
  EXPECT_TRUE(m.register_file("../x").ok());
  EXPECT_TRUE(m.managed_paths().empty());
}

TEST(ManagedDirectory, OpenReadChecksTheFooterVersion) {
  RamDirectory ram;
  auto m = open_managed(ram);
  // Written through the managed directory, so a footer follows the payload; open_read and
  // get_file_handle both hide it and show 7 bytes.
  write_file(m, "ok.idx", "payload");
  auto slice = m.open_read("ok.idx");
  ASSERT_TRUE(slice.ok());
  auto b = *slice->read_bytes();
  EXPECT_EQ(std::string(b.begin(), b.end()), "payload");
  EXPECT_EQ((*m.get_file_handle("ok.idx"))->len(), 7u);

  // Builds a file with a hand-made footer and puts it straight into ram, past the managed
  // directory, whose writers would add a footer with the current version. The layout is payload,
  // JSON, its length and the magic, both numbers low byte first.
  auto with_version = [&](const std::string& name, std::uint32_t format, std::uint32_t crc) {
    Footer f{Version{0, 9, 2, format}, crc};
    std::string file = "body" + f.to_json();
    const auto n = static_cast<std::uint32_t>(f.to_json().size());
    for (std::uint32_t x : {n, kFooterMagic})
      for (int i = 0; i < 4; ++i) file += static_cast<char>(x >> (8 * i));
    ASSERT_TRUE(ram.atomic_write(name, as_bytes(file)).ok());
  };
  // A library at format 6 reads formats 4 to 6. Format 3 is too old and 7 too new, and both are
  // refused even with a correct checksum.
  for (std::uint32_t format : {3u, 7u}) {
    with_version("v", format, crc32("body"));
    auto r = m.open_read("v");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().get_if<OpenReadError::IncompatibleIndex>(), nullptr);
    if (format == 3) {
      EXPECT_EQ(EngineError(r.error()).display(),
                "Failed to open file for read: 'IncompatibleIndex(Library version: 6, index version: 3. "
                "Change morvane to a version compatible with index format 3 (e.g. 0.9.x) and rebuild "
                "your project.)'");
    }
  }
  for (std::uint32_t format : {4u, 5u, 6u}) {
    with_version("v", format, 12345);  // a wrong checksum is not checked
    EXPECT_TRUE(m.open_read("v").ok()) << format;
  }
  // Two bytes cannot hold the eight-byte tail; the error from reading the footer must come back
  // with the path of the file attached.
  ASSERT_TRUE(ram.atomic_write("short", as_bytes("ab")).ok());
  auto r = m.open_read("short");
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().get_if<OpenReadError::IoError>(), nullptr);
  EXPECT_EQ(r.error().get_if<OpenReadError::IoError>()->filepath, "short");
}

// The files of a new segment are recorded together: one save of the list for all of them, after
// which opening each one saves nothing more.
TEST(ManagedDirectory, RegisteringSeveralNamesSavesTheListOnce) {
  RamDirectory ram;
  auto m = open_managed(ram);
  write_file(m, "old.idx", "x");
  const auto writes = ram.atomic_write_count();
  const std::vector<std::string> names = {"s.idx", "s.pos", ".tmpX", "old.idx", "s.term"};
  // Of the five names, .tmpX is skipped as a dot name and old.idx is known, so three are new and
  // one save records them.
  ASSERT_TRUE(m.register_files(names).ok());
  EXPECT_EQ(ram.atomic_write_count(), writes + 1);
  EXPECT_EQ(open_managed(ram).managed_paths(), (std::set<std::string>{"old.idx", "s.idx", "s.pos", "s.term"}));
  for (const char* name : {"s.idx", "s.pos", "s.term"}) write_file(m, name, "y");
  EXPECT_EQ(ram.atomic_write_count(), writes + 1) << "the names were known";
  // Only dot names and known names: nothing to save.
  ASSERT_TRUE(m.register_files(std::vector<std::string>{".x", "s.idx"}).ok());
  EXPECT_EQ(ram.atomic_write_count(), writes + 1);
}

// A batch is recorded whole or not at all: a name that is no plain file name refuses the batch
// before anything is recorded, and a failed save forgets every new name of it (old ones stay).
TEST(ManagedDirectory, ARefusedOrUnsavedBatchRecordsNone) {
  RamDirectory ram;
  auto m = open_managed(ram);
  write_file(m, "old.idx", "x");
  // The good name comes first, so recording names one by one while checking them would leave a.idx
  // behind.
  EXPECT_FALSE(m.register_files(std::vector<std::string>{"a.idx", "sub/b.idx"}).ok());
  EXPECT_EQ(m.managed_paths(), std::set<std::string>{"old.idx"});
  ram.set_fail_atomic_writes(true);
  // old.idx sits between the new names: undoing the batch must remove only what the batch added,
  // or a file already on the saved list would be forgotten in memory.
  EXPECT_FALSE(m.register_files(std::vector<std::string>{"a.idx", "old.idx", "b.idx"}).ok());
  EXPECT_EQ(m.managed_paths(), std::set<std::string>{"old.idx"});
  ram.set_fail_atomic_writes(false);
  // Had a.idx and b.idx stayed in memory after the failed save, they would count as known here and
  // would not be saved.
  ASSERT_TRUE(m.register_files(std::vector<std::string>{"a.idx", "b.idx"}).ok());
  EXPECT_EQ(open_managed(ram).managed_paths(), (std::set<std::string>{"a.idx", "b.idx", "old.idx"}));
}

TEST(ManagedDirectory, GarbageCollection) {
  RamDirectory ram;
  auto m = open_managed(ram);
  for (const char* f : {"live.idx", "dead.idx", "gone.idx", "stuck.idx"}) write_file(m, f, "x");
  ASSERT_TRUE(m.atomic_write("meta.json", as_bytes("{}")).ok());
  // Removed without the managed directory knowing: a file already missing counts as deleted, so
  // its name can leave the set, but no deletion is logged for it.
  ASSERT_TRUE(ram.delete_file("gone.idx").ok());
  ram.set_undeletable("stuck.idx", true);
  common::LogCapture logs;
  // meta.json is not in the living set, yet it survives and stays listed: collection spares it
  // without being told.
  auto report = m.garbage_collect([] { return std::set<std::string>{"live.idx"}; });
  ASSERT_TRUE(report.ok());
  std::set<std::string> deleted(report->deleted.begin(), report->deleted.end());
  EXPECT_EQ(deleted, (std::set<std::string>{"dead.idx", "gone.idx"}));
  EXPECT_EQ(report->not_deleted, std::vector<std::string>{"stuck.idx"});
  EXPECT_EQ(m.managed_paths(), (std::set<std::string>{"live.idx", "meta.json", "stuck.idx"}));
  // The saved list still names the deleted files until a save made their removal durable: the
  // next save (here of a new name) still names them and the one after it no longer does.
  EXPECT_EQ(open_managed(ram).managed_paths(),
            (std::set<std::string>{"dead.idx", "gone.idx", "live.idx", "meta.json", "stuck.idx"}));
  // A removal that is not yet durable could be undone by a crash. With the name still on the saved
  // list, such a file can be collected again after a reopen.
  ASSERT_TRUE(m.register_file("next.idx").ok());
  EXPECT_EQ(open_managed(ram).managed_paths(),
            (std::set<std::string>{"dead.idx", "gone.idx", "live.idx", "meta.json", "next.idx", "stuck.idx"}));
  ASSERT_TRUE(m.register_file("after.idx").ok());
  EXPECT_EQ(open_managed(ram).managed_paths(),
            (std::set<std::string>{"after.idx", "live.idx", "meta.json", "next.idx", "stuck.idx"}));
  EXPECT_TRUE(*ram.exists("meta.json"));
  EXPECT_TRUE(logs.contains(common::LogLevel::Info, "morvane::directory::managed_directory",
                            "Deleted \"dead.idx\""));
  EXPECT_FALSE(logs.contains(common::LogLevel::Info, "morvane::directory::managed_directory",
                             "Deleted \"gone.idx\""));

  // Nothing dead: nothing deleted, the list is not rewritten.
  ram.set_undeletable("stuck.idx", false);
  const std::set<std::string> live = {"live.idx", "next.idx", "after.idx"};
  // Clears away stuck.idx, which can be deleted now, so that the counted run after it finds
  // nothing dead.
  ASSERT_TRUE(m.garbage_collect([&] { return live; }).ok());
  const auto writes = ram.atomic_write_count();
  auto again = m.garbage_collect([&] { return live; });
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->deleted.empty());
  EXPECT_TRUE(again->not_deleted.empty());
  EXPECT_EQ(ram.atomic_write_count(), writes);
}

TEST(ManagedDirectory, FailedSaveRecordsNothingAndTheRetrySavesTheName) {
  RamDirectory ram;
  auto m = open_managed(ram);
  ram.set_fail_atomic_writes(true);
  // The list is saved before the file is created. In the opposite order, a failure between the two
  // would leave a file that no list names.
  auto w = m.open_write("a.idx");
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().get_if<OpenWriteError::IoError>(), nullptr);
  EXPECT_FALSE(*ram.exists("a.idx")) << "the file is not created when it could not be recorded";
  EXPECT_TRUE(m.managed_paths().empty()) << "a name is recorded only once the list holding it is saved";
  ram.set_fail_atomic_writes(false);
  // The retry saves the list: a file created without reaching ".managed.json" would never be
  // collected.
  write_file(m, "a.idx", "x");
  EXPECT_EQ(open_managed(ram).managed_paths(), (std::set<std::string>{"a.idx"}));
  EXPECT_EQ(read_text(ram, ".managed.json"), "[\"a.idx\"]\n");
}

TEST(ManagedDirectory, GarbageCollectionWaitsForTheMetaLock) {
  RamDirectory ram;
  auto m = open_managed(ram);
  write_file(m, "dead.idx", "x");
  // The lock is taken through ram and still blocks m, because both work on the same lock state.
  auto held = std::make_unique<DirectoryLock>(std::move(*ram.acquire_lock(kMetaLock)));
  std::atomic<bool> done{false};
  std::thread gc([&] {
    auto r = m.garbage_collect([] { return std::set<std::string>{}; });
    EXPECT_TRUE(r.ok());
    done = true;
  });
  // Gives the collector time to reach the lock; the file must still be there afterwards, as
  // deletion may begin only once the lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(*ram.exists("dead.idx"));
  held.reset();
  gc.join();
  EXPECT_FALSE(*ram.exists("dead.idx"));
}

// A list written by hand or by another program may name lock files, the list itself or a
// temporary file; names beginning with "." are never collected, so a lock file is never deleted
// under a process that waits on it.
TEST(ManagedDirectory, GarbageCollectionNeverDeletesDotNames) {
  testing::TempDir tmp;
  for (const char* name : {".morvane-meta.lock", ".morvane-writer.lock", ".tmpAbC123", "dead.idx"})
    std::ofstream(tmp.file(name)) << "";
  std::ofstream(tmp.file(".managed.json"))
      << "[\".morvane-meta.lock\",\".morvane-writer.lock\",\".managed.json\",\".tmpAbC123\",\"dead.idx\"]\n";
  auto mmap = *MmapDirectory::open(tmp.path());
  auto m = *ManagedDirectory::open(mmap.box_clone());
  // No file is living, so each listed name would be a candidate. Dot names appear in neither list
  // of the report: they are passed over, not tried and failed.
  auto report = m.garbage_collect([] { return std::set<std::string>{}; });
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->deleted, std::vector<std::string>{"dead.idx"});
  EXPECT_TRUE(report->not_deleted.empty());
  for (const char* name : {".morvane-meta.lock", ".morvane-writer.lock", ".managed.json", ".tmpAbC123"})
    EXPECT_TRUE(std::filesystem::exists(tmp.file(name))) << name;
  EXPECT_FALSE(std::filesystem::exists(tmp.file("dead.idx")));
}

TEST(ManagedDirectory, GarbageCollectionWithoutTheMetaLockDeletesNothing) {
  testing::TempDir tmp;
  std::filesystem::create_directory(tmp.file("idx"));
  auto mmap = *MmapDirectory::open(tmp.file("idx"));
  auto m = *ManagedDirectory::open(mmap.box_clone());
  write_file(m, "dead.idx", "x");
  // The lock file cannot be created once the folder is gone.
  std::filesystem::remove_all(tmp.file("idx"));
  common::LogCapture logs;
  auto r = m.garbage_collect([] { return std::set<std::string>{}; });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().display().starts_with("Failed to acquire Lockfile: IoError(")) << r.error().display();
  EXPECT_TRUE(r.error().display().ends_with(". None")) << r.error().display();
  EXPECT_TRUE(logs.contains(common::LogLevel::Error, "morvane::directory::managed_directory",
                            "Failed to acquire lock for GC"));
  // The name must stay in the set, or a later collection could not find the file.
  EXPECT_TRUE(m.managed_paths().contains("dead.idx"));
}

TEST(ManagedDirectory, DebugForm) {
  testing::TempDir tmp;
  auto mmap = *MmapDirectory::open(tmp.path());
  auto m = *ManagedDirectory::open(mmap.box_clone());
  ASSERT_TRUE(m.register_file("b.idx").ok());
  ASSERT_TRUE(m.register_file("a.idx").ok());
  EXPECT_EQ(m.debug(), "ManagedDirectory { directory: MmapDirectory(\"" + mmap.root_path() +
                           "\"), meta_informations: RwLock { data: MetaInformation { managed_paths: "
                           "{\"a.idx\", \"b.idx\"} }, poisoned: false, .. } }");
  // While garbage collection holds the list (its living-files function runs then), the form
  // shows the list as locked instead of waiting for it.
  std::string during;
  // The callback runs while the list is held, so a debug that waited for the list would never
  // return. Both names are returned as living, so nothing is deleted.
  ASSERT_TRUE(m.garbage_collect([&] {
                 during = m.debug();
                 return std::set<std::string>{"a.idx", "b.idx"};
               }).ok());
  EXPECT_EQ(during, "ManagedDirectory { directory: MmapDirectory(\"" + mmap.root_path() +
                        "\"), meta_informations: RwLock { data: <locked>, poisoned: false, .. } }");
}

TEST(ManagedDirectory, ClonesShareTheList) {
  RamDirectory ram;
  auto m = open_managed(ram);
  auto clone = m.box_clone();
  // If a clone kept a set of its own, each would save a list lacking the other's names, and the
  // last save would win.
  ASSERT_TRUE(clone->atomic_write("x.store", as_bytes("1")).ok());
  EXPECT_TRUE(m.managed_paths().contains("x.store"));
}

}  // namespace
}  // namespace morvane::directory
