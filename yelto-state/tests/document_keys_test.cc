/*
 * Pins the exact text of document keys and file signatures, and checks that the parsers take back
 * only that text. Some cases build a key and feed it straight to the parser, so the two sides must
 * change together. Others compare against literal strings, which catches a change of format that a
 * round trip alone would let through. The last tests cover prefix and folder matching, where a
 * path that merely begins with the same letters must not match. The tests share no state and can
 * run in any order.
 */
#include "yelto-state/src/lib/document_keys.h"

#include <gtest/gtest.h>

namespace yelto::state {
namespace {

TEST(FileSignature, MillisecondsColonSize) {
  EXPECT_EQ(file_signature(17, 42), "17:42");
  EXPECT_EQ(file_signature(std::nullopt, std::nullopt), "0:0");
  EXPECT_EQ(file_signature(std::nullopt, 42), "0:42");  // dated before 1970: no time
  // A negative time gives the same text as a missing one, so no minus sign gets into the
  // signature.
  EXPECT_EQ(file_signature(-5, 42), "0:42");
  EXPECT_EQ(file_signature(1700000000123, std::nullopt), "1700000000123:0");
  EXPECT_EQ(file_signature(INT64_MAX, UINT64_MAX), "9223372036854775807:18446744073709551615");
}

TEST(DocumentKeys, Forms) {
  EXPECT_EQ(pst_mail_key("C:\\m\\a.pst", 2097188), "pst:C:\\m\\a.pst#2097188");
  EXPECT_EQ(pst_attachment_key("/m/a.pst", 36, 0), "pst:/m/a.pst#36#att:0");
  EXPECT_EQ(pst_documents_prefix("/m/a.pst"), "pst:/m/a.pst#");
  // "pstfile:" parts from "pst:" at the fourth character, so a scan by pst_documents_prefix does
  // not pick up the file's own row.
  EXPECT_EQ(pst_file_row_key("/m/a.pst"), "pstfile::/m/a.pst");
  EXPECT_EQ(outlook_mail_key("00000000ABCD"), "outlook:00000000ABCD");
  EXPECT_EQ(outlook_attachment_key("00000000ABCD", 3), "outlook:00000000ABCD#att:3");
}

// The own row of a PST path that names a file listed under another path names that path, and is
// never taken for a signature (nor a signature for it).
TEST(DocumentKeys, ASameFileRowNamesTheOtherPathAndIsNoSignature) {
  EXPECT_EQ(pst_same_file_row_value("/m/a.pst"), "same:/m/a.pst");
  EXPECT_EQ(parse_pst_same_file_row_value(pst_same_file_row_value("/m/#1 a:b.pst")), "/m/#1 a:b.pst");
  // A signature starts with a digit, so it cannot pass for "same:". The bare "same:" is refused
  // too, as it names no path.
  for (const std::string value : {file_signature(1700000000123, 48213), file_signature(std::nullopt, 42),
                                  file_signature(-5, 1), std::string(), std::string("same:"), std::string("Same:/m/a.pst"),
                                  std::string(" same:/m/a.pst")}) {
    EXPECT_EQ(parse_pst_same_file_row_value(value), std::nullopt) << value;
  }
}

TEST(DocumentKeys, APstPathWithHashesKeepsItsNodeIdAfterTheLastHash) {
  // The key is "pst:/m/#1 mail#2.pst#77". Splitting at the first hash would leave "1
  // mail#2.pst#77", which is no number.
  const std::string mail = pst_mail_key("/m/#1 mail#2.pst", 77);
  EXPECT_EQ(parse_pst_mail_key(mail), (PstMailKey{"/m/#1 mail#2.pst", 77}));
  const std::string att = pst_attachment_key("/m/#att:9#.pst", 77, 4);
  EXPECT_EQ(parse_pst_attachment_key(att), (PstAttachmentKey{{"/m/#att:9#.pst", 77}, 4}));
  EXPECT_EQ(parse_pst_mail_key(att), std::nullopt);  // "0#att:4"... is no node id
}

TEST(DocumentKeys, ParsersRefuseWhatIsNoKeyOfTheirForm) {
  // A node id has one spelling: "012" and "+1" are refused, so two different keys cannot mean the
  // same mail. 18446744073709551616 is one more than UINT64_MAX and must fail, not wrap to 0.
  const std::string_view not_mail[] = {
      "pst:/a.pst",   "pst:/a.pst#",   "pst:/a.pst#x",   "pst:/a.pst#012", "pst:/a.pst#+1",
      "pst:/a.pst#18446744073709551616", "pstfile::/a.pst#1", "/home/a#1", "PST:/a.pst#1",
  };
  for (auto key : not_mail) EXPECT_EQ(parse_pst_mail_key(key), std::nullopt) << key;
  EXPECT_EQ(parse_pst_mail_key("pst:/a.pst#18446744073709551615"), (PstMailKey{"/a.pst", UINT64_MAX}));
  EXPECT_EQ(parse_pst_mail_key("pst:#0"), (PstMailKey{"", 0}));

  // In "pst:/a.pst#att:1" the part before the mark has no node id, so the whole key is refused.
  const std::string_view not_attachment[] = {"pst:/a.pst#1#att:", "pst:/a.pst#1#att:01", "pst:/a.pst#att:1",
                                             "pst:/a.pst#1#ATT:1", "outlook:AB#att:1"};
  for (auto key : not_attachment) EXPECT_EQ(parse_pst_attachment_key(key), std::nullopt) << key;

  EXPECT_EQ(parse_outlook_mail_key("outlook:00AB"), std::optional<std::string_view>("00AB"));
  EXPECT_EQ(parse_outlook_mail_key("outlook:00AB#att:1"), std::nullopt);
  EXPECT_EQ(parse_outlook_mail_key("Outlook:00AB"), std::nullopt);
  EXPECT_EQ(parse_outlook_attachment_key("outlook:00AB#att:12"), (OutlookAttachmentKey{"00AB", 12}));
  EXPECT_EQ(parse_outlook_attachment_key("outlook:00AB#att:x"), std::nullopt);
  EXPECT_EQ(parse_outlook_attachment_key("pst:/a#1#att:2"), std::nullopt);
}

TEST(DocumentKeys, SplitAttachmentIdAtTheLastMark) {
  using Parts = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(split_attachment_id("a#att:1#att:2"), (Parts{"a#att:1", "2"}));
  // The split alone accepts empty parts; refusing a missing number is left to the key parsers.
  EXPECT_EQ(split_attachment_id("#att:"), (Parts{"", ""}));
  EXPECT_EQ(split_attachment_id("a#att"), std::nullopt);
}

TEST(DocumentKeys, APstPrefixDoesNotReachAnotherFileWhosePathItBegins) {
  // The closing hash marks the end of the path: "pst:/m/a.pst.old#1" has a dot where the prefix
  // has the hash.
  const std::string prefix = pst_documents_prefix("/m/a.pst");
  EXPECT_TRUE(pst_mail_key("/m/a.pst", 1).starts_with(prefix));
  EXPECT_TRUE(pst_attachment_key("/m/a.pst", 1, 0).starts_with(prefix));
  EXPECT_FALSE(pst_mail_key("/m/a.pst.old", 1).starts_with(prefix));
  EXPECT_FALSE(pst_mail_key("/m/A.pst", 1).starts_with(prefix));  // other letter case, other keys
}

TEST(DocumentKeys, FolderBoundaries) {
  struct Case {
    std::string_view key;
    std::string_view folder;
    bool under;
  };
  const Case cases[] = {
      {"/home/a/x.pdf", "/home/a", true},
      {"/home/a/b/c/x.pdf", "/home/a", true},
      {"/home/a", "/home/a", true},  // a root that names a file
      {"/home/ab/x.pdf", "/home/a", false},
      {"/home/ab", "/home/a", false},
      {"/home/a.txt", "/home/a", false},
      {"/home/a/x.pdf", "/home/a/", true},
      {"/home/ab/x.pdf", "/home/a/", false},
      {"/x.pdf", "/", true},
      {"/Home/a/x.pdf", "/home/a", false},  // case-sensitive
      {"pst:/home/a/m.pst#1", "/home/a", false},
      {"/home/a/x.pdf", "", false},
      // A backslash is no separator: "a\\b.pdf" is a file beside the folder a, not in it.
      {"/home/a\\b.pdf", "/home/a", false},
      {"/home/a\\b/x.pdf", "/home/a\\b", true},
      {"/home/a\\b/x.pdf", "/home/a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_key_under_folder(c.key, c.folder), c.under) << c.key << " under " << c.folder;
    // The prefix form agrees for every key below the folder (not for the folder's own text).
    if (c.key != c.folder && !c.folder.empty()) {
      EXPECT_EQ(c.key.starts_with(*folder_key_prefix(c.folder)), c.under) << c.key << " under " << c.folder;
    }
  }
  EXPECT_EQ(folder_key_prefix("/home/a"), "/home/a/");
  EXPECT_EQ(folder_key_prefix("/home/a/"), "/home/a/");
  // An empty prefix would match every key, so an empty folder gives none.
  EXPECT_EQ(folder_key_prefix(""), std::nullopt);
}

}  // namespace
}  // namespace yelto::state
