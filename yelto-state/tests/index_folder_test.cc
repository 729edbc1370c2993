/*
 * Checks what opening an index folder does with the index it finds there, which turns on a small
 * version file kept beside it. A text that matches keeps the folder and is rewritten in its bare
 * form; one that is absent, different or too long empties the folder and starts a new index. A
 * version file that cannot be read, or an index whose schema differs under a matching version,
 * makes the open fail with everything left in place. The tests tell keeping from wiping by a
 * marker file put in the folder between two opens, and by comparing the bytes of meta.json before
 * and after.
 */
#include "yelto-state/src/lib/index_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "morvane-common/testing/folder_faults.h"
#include "morvane/morvane.h"
#include "yelto-state/tests/test_support.h"

namespace yelto::state {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Gives nullopt for a file that cannot be opened, so an absent file never compares equal to an
// empty one. Binary mode keeps line ends as they are on disk.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Callers that ignore the result close the index again at once, leaving only what the open did to
// the folder.
DocumentIndex open_ok(const std::string& folder) {
  auto index = open_index_folder(folder);
  if (!index.ok()) ADD_FAILURE() << index.error().display();
  return std::move(index).value();
}

// Whitespace around the text is ignored, the no-break space (C2 A0) included, but what remains
// must be exactly the character 7: "07" and "7.0" fail though their number is equal, and a byte
// order mark does not count as whitespace.
TEST(IndexFolder, VersionFileTexts) {
  struct Case {
    std::string_view text;
    bool matches;
  };
  // The literals are split after the hex escapes because "\xA07" would read the 7 as a further hex
  // digit. The NUL case gives its length, 2, since a view made from the bare literal would end
  // before the NUL.
  const Case cases[] = {
      {"7", true},     {"7\n", true},  {" 7 ", true},    {"\t7\r\n", true}, {"\xC2\xA0" "7", true},
      {"07", false},   {"7.0", false}, {"", false},      {"7 7", false},    {"\xEF\xBB\xBF" "7", false},
      {"8", false},    {"77", false},  {std::string_view("7\0", 2), false},
  };
  for (const Case& c : cases) EXPECT_EQ(schema_version_matches(c.text), c.matches) << ::testing::PrintToString(c.text);
}

TEST(IndexFolder, AMissingFolderIsCreatedWithANewIndex) {
  TempFolder data;
  // Two levels are missing here, so the parent has to be created as well.
  const fs::path folder = fs::path(data.path()) / "nested" / "index";
  DocumentIndex index = open_ok(folder.string());
  EXPECT_TRUE(fs::exists(folder / "meta.json"));
  EXPECT_EQ(read_file(folder / kSchemaVersionFile), "7");
  EXPECT_EQ(index.num_docs(), 0u);
  EXPECT_EQ(index.index().schema(), build_schema().first);
  EXPECT_EQ(index.fields(), build_schema().second);
  // The analyzers are registered in the index's own tokenizer manager.
  EXPECT_TRUE(index.index().tokenizers().get(kSpanishAnalyzer).has_value());
  EXPECT_TRUE(index.index().tokenizers().get(kFoldAnalyzer).has_value());
}

// An index folder written by this schema, holding a file of ours that survives only if the folder
// is kept; then its version file replaced by `version` (none: removed).
fs::path prepared_folder(const TempFolder& data, std::optional<std::string_view> version) {
  const fs::path folder = fs::path(data.path()) / "index";
  { open_ok(folder.string()); }
  // Written after the first open, which would otherwise have found a folder without a version file
  // and emptied it.
  write_file(folder / "marker", "kept");
  if (version) {
    write_file(folder / kSchemaVersionFile, *version);
  } else {
    fs::remove(folder / kSchemaVersionFile);
  }
  return folder;
}

class VersionKept : public ::testing::TestWithParam<std::string> {};

TEST_P(VersionKept, TheIndexIsOpenedUnchangedAndTheFileRewritten) {
  TempFolder data;
  const fs::path folder = prepared_folder(data, GetParam());
  const auto meta = read_file(folder / "meta.json");
  open_ok(folder.string());
  EXPECT_EQ(read_file(folder / "marker"), "kept");
  EXPECT_EQ(read_file(folder / "meta.json"), meta);
  EXPECT_EQ(read_file(folder / kSchemaVersionFile), "7");
}

INSTANTIATE_TEST_SUITE_P(Texts, VersionKept, ::testing::Values("7", "7\n", " 7 ", "\r\n7\t"));

class VersionWiped : public ::testing::TestWithParam<std::optional<std::string>> {};

TEST_P(VersionWiped, TheFolderIsEmptiedAndANewIndexCreated) {
  TempFolder data;
  const fs::path folder = prepared_folder(data, GetParam());
  DocumentIndex index = open_ok(folder.string());
  EXPECT_FALSE(fs::exists(folder / "marker"));
  EXPECT_TRUE(fs::exists(folder / "meta.json"));
  EXPECT_EQ(read_file(folder / kSchemaVersionFile), "7");
  EXPECT_EQ(index.num_docs(), 0u);
}

// The last text would match if it were trimmed, as 7 followed by 5000 spaces leaves "7"; that it
// wipes the folder shows the length is what decides.
INSTANTIATE_TEST_SUITE_P(Texts, VersionWiped,
                         ::testing::Values(std::optional<std::string>("07"), std::optional<std::string>("7.0"),
                                           std::optional<std::string>(""), std::optional<std::string>("6"),
                                           std::nullopt,
                                           // Too long to be read at all: counts as empty.
                                           std::optional<std::string>("7" + std::string(5000, ' '))));

// A version file that is there but cannot be read for a moment says nothing of the index's schema:
// the open fails naming the file, nothing is deleted, and once it can be read the index opens whole.
TEST(IndexFolder, AVersionFileThatCannotBeReadStopsTheOpenAndDeletesNothing) {
  TempFolder data;
  const fs::path folder = prepared_folder(data, "7");
  const auto meta = read_file(folder / "meta.json");
  {
    // The file is unreadable only while this object lives, so the block must end before the folder
    // is opened again below.
    morvane::common::testing::Unreadable unreadable((folder / kSchemaVersionFile).string());
    // If the file could still be read, the open would succeed and the case would not be tested.
    ASSERT_TRUE(unreadable.really_unreadable());
    auto opened = try_open_index_folder(folder.string());
    ASSERT_FALSE(opened.ok());
    EXPECT_FALSE(opened.error().damaged);
    EXPECT_NE(opened.error().error.display().find((folder / kSchemaVersionFile).string()), std::string::npos)
        << opened.error().error.display();
  }
  EXPECT_EQ(read_file(folder / "marker"), "kept");
  EXPECT_EQ(read_file(folder / "meta.json"), meta);
  open_ok(folder.string());
  EXPECT_EQ(read_file(folder / "marker"), "kept");
}

TEST(IndexFolder, AnIndexOfAnotherSchemaUnderVersionSevenIsRefusedAndKept) {
  TempFolder data;
  const fs::path folder = fs::path(data.path()) / "index";
  fs::create_directories(folder);
  {
    // Makes a valid index with a single stored field, so the version text matches and only the
    // schema comparison can refuse it.
    auto dir = morvane::directory::MmapDirectory::open(folder.string());
    ASSERT_TRUE(dir.ok());
    morvane::schema::SchemaBuilder b;
    b.add_text_field("id", morvane::schema::STORED_FLAG);
    ASSERT_TRUE(morvane::index::Index::open_or_create(*dir, std::move(b).build()).ok());
  }
  // The line end makes a rewrite visible: a successful open would leave "7" without it.
  write_file(folder / kSchemaVersionFile, "7\n");
  write_file(folder / "marker", "kept");
  const auto meta = read_file(folder / "meta.json");

  auto opened = open_index_folder(folder.string());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), AppError::Kind::Other);
  EXPECT_EQ(opened.error().display(), "Schema error: 'An index exists but the schema does not match.'");
  EXPECT_EQ(read_file(folder / "marker"), "kept");
  EXPECT_EQ(read_file(folder / "meta.json"), meta);
  EXPECT_EQ(read_file(folder / kSchemaVersionFile), "7\n");  // not rewritten
}

TEST(IndexFolder, AFolderThatCannotBeCreatedGivesTheSystemText) {
  TempFolder data;
  // A plain file stands where the parent folder should be, so creating "index" below it fails with
  // ENOTDIR, which is 20 on Linux.
  write_file(fs::path(data.path()) / "plain", "a file, not a folder");
  auto opened = open_index_folder((fs::path(data.path()) / "plain" / "index").string());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), AppError::Kind::Other);
  EXPECT_EQ(opened.error().display(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace yelto::state
