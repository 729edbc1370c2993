// The reader over the PST library, on a real Unicode PST (Enron mail), checked against readpst
// (pst-utils), a reader written by other people: the folders, how many mails each holds, their
// subjects, and every attachment's name and bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <libpff.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <span>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "yelto-app/src/main/mail/pst/pst_blocks.h"
#include "yelto-app/src/main/mail/pst/pst_libpff.h"
#include "yelto-app/src/main/mail/pst/pst_records.h"
#include "yelto-app/src/main/mail/pst/pst_walk.h"
#include "yelto-app/tests/pst/pst_file_bytes.h"
#include "yelto-app/tests/test_support.h"

namespace yelto::mail::pst {
namespace {

namespace fs = std::filesystem;

const std::string kEnron = KEL_PST_FIXTURE;

// What one folder holds: its mails' subjects and its attachments (name -> bytes, as a multiset).
struct FolderContents {
  std::multiset<std::string> subjects;
  std::multiset<std::pair<std::string, std::string>> attachments;
  bool operator==(const FolderContents&) const = default;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// readpst -S writes one file per mail ("N") and one per attachment ("N-name") into one folder per
// PST folder. Keys are folder paths below the top folder. "-j 0" keeps it in one process: its
// parallel children lose a file now and then.
std::map<std::string, FolderContents> oracle(const fs::path& out) {
  const std::string cmd = "readpst -j 0 -S -D -q -o '" + out.string() + "' '" + kEnron + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  std::map<std::string, FolderContents> folders;
  // readpst's top folder is the store's own name; ours is the mail tree's root. Compare below them.
  fs::path top;
  for (const auto& e : fs::directory_iterator(out)) top = e.path();
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path().parent_path(), top).generic_string();
    const std::string name = e.path().filename().string();
    const std::size_t dash = name.find('-');
    FolderContents& f = folders[rel == "." ? "" : rel];
    if (dash == std::string::npos) {
      const std::string mail = read_file(e.path());
      std::istringstream lines(mail);
      std::string line;
      std::string subject;
      while (std::getline(lines, line) && !line.empty() && line != "\r") {
        // Header names are case-insensitive (readpst keeps the mail's own transport headers).
        if (line.size() >= 9 && strncasecmp(line.c_str(), "subject: ", 9) == 0) subject = line.substr(9);
      }
      while (!subject.empty() && subject.back() == '\r') subject.pop_back();
      f.subjects.insert(subject);
    } else {
      f.attachments.insert({name.substr(dash + 1), read_file(e.path())});
    }
  }
  return folders;
}

std::map<std::string, FolderContents> ours() {
  auto opener = libpff_opener();
  auto file = opener->open(kEnron, PstFormat::Unicode);
  EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error());
  if (!file.ok()) return {};
  auto store = (*file)->open_store();
  EXPECT_TRUE(store.ok());
  auto root = (*store)->ipm_subtree();
  EXPECT_TRUE(root.ok());
  std::map<std::string, FolderContents> folders;
  std::string top;
  walk_pst_folders(**store, *root, [&](const std::string& path, FolderHandle& folder) {
    if (top.empty()) top = path;
    std::string rel = path.size() > top.size() ? path.substr(top.size() + 1) : "";
    FolderContents& f = folders[rel];
    for (std::size_t row = 0; row < folder.message_rows().value_or(0); ++row) {
      std::uint32_t node = 0;
      auto message = folder.open_message(row, node);
      if (!message.ok()) continue;
      f.subjects.insert(pst_message_to_mail(**message, path, node).subject);
      for (RawAttachment& a : read_attachments(**message)) f.attachments.insert({a.name, a.bytes});
    }
  });
  return folders;
}

TEST(PstLibpff, EnronMatchesReadpstFolderByFolder) {
  yelto::testing::TempDir out;
  const auto want = oracle(out.path());
  ASSERT_FALSE(want.empty()) << "readpst (pst-utils) gave nothing";
  const auto got = ours();
  std::set<std::string> want_folders, got_folders;
  for (const auto& [k, v] : want) want_folders.insert(k);
  for (const auto& [k, v] : got) {
    if (!v.subjects.empty()) got_folders.insert(k);
  }
  EXPECT_EQ(got_folders, want_folders);
  std::size_t mails = 0, attachments = 0;
  for (const auto& [folder, contents] : want) {
    ASSERT_TRUE(got.count(folder)) << folder;
    const FolderContents& g = got.at(folder);
    EXPECT_EQ(g.subjects.size(), contents.subjects.size()) << folder;
    // readpst writes subjects as they are for plain ASCII; compare those.
    for (const std::string& s : contents.subjects) {
      if (std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; }) &&
          s.rfind("=?", 0) != 0) {
        EXPECT_TRUE(g.subjects.count(s)) << folder << ": " << s;
      }
    }
    std::string extra;
    for (const auto& a : g.attachments) {
      if (!contents.attachments.count(a)) extra += " [" + a.first + ", " + std::to_string(a.second.size()) + " bytes]";
    }
    EXPECT_EQ(g.attachments.size(), contents.attachments.size()) << folder << ": only ours:" << extra;
    for (const auto& a : contents.attachments) {
      EXPECT_TRUE(g.attachments.count(a)) << folder << ": " << a.first << " (" << a.second.size() << " bytes)";
    }
    mails += contents.subjects.size();
    attachments += contents.attachments.size();
  }
  EXPECT_GT(mails, 50u);
  EXPECT_GT(attachments, 20u);
}

TEST(PstLibpff, CountingWalkCountsEveryMail) {
  auto opener = libpff_opener();
  auto file = opener->open(kEnron, PstFormat::Unicode);
  ASSERT_TRUE(file.ok()) << file.error();
  auto store = (*file)->open_store();
  ASSERT_TRUE(store.ok()) << store.error();
  auto ipm = (*store)->ipm_subtree();
  ASSERT_TRUE(ipm.ok()) << ipm.error();
  const std::uint32_t root = *ipm;
  std::uint64_t total = 5;  // the walk adds to what it is given
  count_pst_messages(**store, root, total);
  std::uint64_t walked = 0;
  walk_pst_folders(**store, root, [&](const std::string&, FolderHandle& f) { walked += f.message_rows().value_or(0); });
  EXPECT_EQ(total, walked + 5);
  EXPECT_GT(walked, 50u);
}

TEST(PstLibpff, FormatsAndFilesThatAreNoPst) {
  auto opener = libpff_opener();
  EXPECT_FALSE(opener->open(kEnron, PstFormat::Ansi).ok());  // a Unicode file is not ANSI
  yelto::testing::TempDir dir;
  const std::string text = dir.write("nota.pst", "esto no es un PST");
  const std::string empty = dir.write("vacio.pst", "");
  for (const std::string& p : {text, empty, std::string(dir / "no-existe.pst"), dir.path()}) {
    EXPECT_FALSE(opener->open(p, PstFormat::Unicode).ok()) << p;
    EXPECT_FALSE(opener->open(p, PstFormat::Ansi).ok()) << p;
  }
}

TEST(PstLibpff, ReadOneMailAndOneAttachmentByNodeId) {
  auto opener = libpff_opener();
  // Find a mail with attachments by walking, then read it back by its node id.
  auto store = (*opener->open(kEnron, PstFormat::Unicode))->open_store();
  std::uint32_t node = 0;
  std::vector<RawAttachment> expected;
  std::string subject;
  walk_pst_folders(**store, *(*store)->ipm_subtree(), [&](const std::string& path, FolderHandle& f) {
    for (std::size_t row = 0; row < f.message_rows().value_or(0) && node == 0; ++row) {
      std::uint32_t id = 0;
      auto m = f.open_message(row, id);
      if (!m.ok()) continue;
      auto raw = read_attachments(**m);
      if (raw.size() >= 2) {
        node = id;
        expected = std::move(raw);
        subject = pst_message_to_mail(**m, path, id).subject;
      }
    }
  });
  ASSERT_NE(node, 0u);
  auto mail = read_pst_mail(*opener, kEnron, node);
  ASSERT_TRUE(mail.ok());
  ASSERT_TRUE(mail->has_value());
  EXPECT_EQ((*mail)->subject, subject);
  EXPECT_EQ((*mail)->node_id, node);
  ASSERT_EQ((*mail)->attachments.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*mail)->attachments[i].name, expected[i].name);
    auto copy = read_pst_attachment(*opener, kEnron, node, i);
    ASSERT_TRUE(copy.ok());
    ASSERT_TRUE(copy->has_value());
    EXPECT_EQ((*copy)->name, expected[i].name);
    EXPECT_EQ((*copy)->bytes, expected[i].bytes);
  }
  EXPECT_FALSE(read_pst_attachment(*opener, kEnron, node, expected.size())->has_value());
  // A node that is no message, one that does not exist, and a file that is no PST.
  EXPECT_EQ(read_pst_mail(*opener, kEnron, 0x8022).error(), "entry id: el nodo 32802 no es un mensaje");
  EXPECT_EQ(read_pst_mail(*opener, kEnron, 0x7FFFFFE4).error(), "mensaje: no existe el nodo 2147483620");
  EXPECT_FALSE(read_pst_mail(*opener, "/nonexistent/x.pst", node)->has_value());
}


// What is not a regular file reached without a link is refused before a byte is read, and a pipe
// with no writer is refused at once instead of holding the reader until one comes.
TEST(PstLibpff, OpensOnlyARegularFileReachedWithoutALink) {
  yelto::testing::TempDir dir;
  const std::string pipe = dir / "buzon.pst";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_symlink(kEnron, dir / "enlace.pst");
  fs::create_directories(dir / "carpeta");
  fs::create_directory_symlink(fs::path(kEnron).parent_path(), dir / "datos");
  struct Case {
    std::string path, error;
  } cases[] = {
      {pipe, "no es un fichero normal: " + pipe},
      {dir / "carpeta", "no es un fichero normal: " + dir / "carpeta"},
      {dir / "enlace.pst", "ruta no permitida: " + dir / "enlace.pst"},
      {dir / "datos" / fs::path(kEnron).filename(),
       "ruta no permitida: " + (dir / "datos" / fs::path(kEnron).filename()).string()},
      {dir / "no-existe.pst", "no existe: " + dir / "no-existe.pst"},
  };
  auto opener = libpff_opener();
  for (const Case& c : cases) {
    auto opened = std::async(std::launch::async, [&] { return opener->open(c.path, PstFormat::Unicode); });
    if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));  // lets a reader stuck on the pipe go
      FAIL() << "opening " << c.path << " waited";
    }
    auto r = opened.get();
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(opener->open(kEnron, PstFormat::Unicode).ok());
}

// A read that does not come back (a network share that stopped answering) is given up after the
// stall limit: the walk ends, short of what the file holds, instead of holding its thread.
struct StallingReads {
  static inline std::atomic<int> left{0};
  static inline std::atomic<int> stuck{0};
  // Never destroyed: the stalled reading thread is detached and may still be leaving its wait
  // when the program's statics go.
  static inline std::promise<void>& gate = *new std::promise<void>;
  static inline std::shared_future<void>& opened = *new std::shared_future<void>(gate.get_future().share());
  static ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
    if (left.fetch_sub(1) <= 0) {
      ++stuck;
      opened.wait();
    }
    return ::pread(fd, buffer, size, offset);
  }
};

TEST(PstLibpff, AReadThatStallsIsGivenUpAndTheWalkEnds) {
  const std::string path = kEnron;
  auto stalling = libpff_opener({std::chrono::milliseconds(300), &StallingReads::pread});
  const auto count = [&] {
    std::uint64_t total = 0;
    auto file = stalling->open(path, PstFormat::Unicode);
    if (!file.ok()) return total;
    auto store = (*file)->open_store();
    if (!store.ok()) return total;
    auto root = (*store)->ipm_subtree();
    if (root.ok()) count_pst_messages(**store, *root, total);
    return total;
  };
  // Once whole, counting the reads; then the share stops answering half-way through.
  StallingReads::left = 1 << 30;
  const std::uint64_t all = count();
  const int reads = (1 << 30) - StallingReads::left;
  ASSERT_GT(reads, 10);
  ASSERT_GT(all, 50u);
  StallingReads::left = reads / 2;
  auto walked = std::async(std::launch::async, count);
  const bool ended = walked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  StallingReads::gate.set_value();
  ASSERT_TRUE(ended) << "the walk waited for the stalled read";
  EXPECT_LT(walked.get(), all);
  EXPECT_EQ(StallingReads::stuck.load(), 1) << "after a stall, no read of the file waits again";
}

// The places of the test file that hold the body of mail 2098884 and the bytes of the first
// attachment of mail 2097412 (found by overwriting each 4 KiB block of a copy in turn and reading
// both back through the library): the library reads either block, once overwritten, without a
// word, and gives garbage in place of the text.
constexpr std::uint64_t kBodyBlockAt = 3009 * 4096;
constexpr std::uint64_t kAttachmentBlockAt = 213 * 4096;
constexpr std::uint32_t kBodyMail = 2098884;
constexpr std::uint32_t kAttachmentMail = 2097412;
constexpr std::uint32_t kAttachmentNode = 33189;

// A copy of the test file with the given 4 KiB blocks overwritten, its header saying `version`
// (the test file's own is 23).
std::string damaged_copy(const std::string& dir, std::initializer_list<std::uint64_t> blocks,
                         std::uint16_t version = 23) {
  std::string bytes = read_file(kEnron);
  for (std::uint64_t at : blocks) std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 4096, '\xa5');
  testing::set_header_version(bytes, version);
  const std::string path = dir + "/dañado.pst";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

// What a walk of every mail of a file through the reader found: the mails, and the node ids of
// those whose own blocks, or one of whose attachments' blocks, fail the file's checks.
struct CheckedWalk {
  std::uint64_t mails = 0;
  std::vector<std::uint32_t> failed, failed_attachments;
};

CheckedWalk walk_checked(const std::string& path) {
  CheckedWalk out;
  auto file = libpff_opener()->open(path, PstFormat::Unicode);
  EXPECT_TRUE(file.ok()) << path << ": " << (file.ok() ? "" : file.error());
  if (!file.ok()) return out;
  auto store = (*file)->open_store();
  EXPECT_TRUE(store.ok());
  if (!store.ok()) return out;
  walk_pst_folders(**store, *(*store)->ipm_subtree(), [&](const std::string&, FolderHandle& folder) {
    for (std::size_t row = 0; row < folder.message_rows().value_or(0); ++row) {
      std::uint32_t node = 0;
      auto message = folder.open_message(row, node);
      ASSERT_TRUE(message.ok());
      ++out.mails;
      if (!(*message)->intact()) out.failed.push_back(node);
      for (std::size_t a = 0; a < (*message)->attachment_rows().value_or(0); ++a) {
        auto att = (*message)->open_attachment(a);
        ASSERT_TRUE(att.ok());
        if (!(*att)->intact()) out.failed_attachments.push_back(node);
      }
    }
  });
  return out;
}

// The checks over a file's bytes as they are now.
std::unique_ptr<PstBlockCheck> check_of(const std::string& path) {
  auto bytes = std::make_shared<std::string>(read_file(path));
  return PstBlockCheck::open([bytes](std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset > bytes->size() || bytes->size() - offset < out.size()) return false;
    std::memcpy(out.data(), bytes->data() + offset, out.size());
    return true;
  }, bytes->size());
}

TEST(PstBlockCheck, OverwrittenBlocksFailTheFilesOwnChecks) {
  yelto::testing::TempDir dir;
  auto whole = check_of(kEnron);
  ASSERT_NE(whole, nullptr);
  EXPECT_TRUE(whole->message_intact(kBodyMail));
  EXPECT_TRUE(whole->message_intact(kAttachmentMail));
  EXPECT_TRUE(whole->attachment_intact(kAttachmentMail, kAttachmentNode));
  EXPECT_FALSE(whole->message_intact(4)) << "a node the file does not hold";
  EXPECT_FALSE(whole->attachment_intact(kAttachmentMail, kAttachmentNode + 32)) << "an attachment it does not hold";

  const std::string path = damaged_copy(dir.path(), {kBodyBlockAt, kAttachmentBlockAt});
  auto damaged = check_of(path);
  ASSERT_NE(damaged, nullptr);
  EXPECT_FALSE(damaged->message_intact(kBodyMail));
  EXPECT_TRUE(damaged->message_intact(kAttachmentMail)) << "its body and properties are whole";
  EXPECT_FALSE(damaged->attachment_intact(kAttachmentMail, kAttachmentNode));

  // Through the reader: every other mail of the file, and each of its attachments, reads intact.
  const CheckedWalk walked = walk_checked(path);
  EXPECT_GT(walked.mails, 50u);
  EXPECT_EQ(walked.failed, (std::vector<std::uint32_t>{kBodyMail}));
  EXPECT_EQ(walked.failed_attachments, (std::vector<std::uint32_t>{kAttachmentMail}));

  // Files the checks do not read: none at all, and one that is no PST.
  EXPECT_EQ(check_of(dir.path() + "/no-existe.pst"), nullptr);
  std::ofstream(dir.path() + "/texto.pst") << std::string(1024, 'x');
  EXPECT_EQ(check_of(dir.path() + "/texto.pst"), nullptr);
}

// The file type the PST library reads `path` as, or -1 when it does not open it.
int library_type(const std::string& path) {
  libpff_error_t* error = nullptr;
  libpff_file_t* file = nullptr;
  int type = -1;
  if (libpff_file_initialize(&file, &error) == 1) {
    if (libpff_file_open(file, path.c_str(), LIBPFF_OPEN_READ, &error) == 1) {
      std::uint8_t t = 0;
      if (libpff_file_get_type(file, &t, &error) == 1) type = t;
      libpff_file_close(file, &error);
    }
    libpff_file_free(&file, &error);
  }
  if (error != nullptr) libpff_error_free(&error);
  return type;
}

// The checks take a header version for their layout exactly when the PST library reads the file
// so (a Unicode file of 512-byte pages): they took 23 alone, and a file of 21, 22 or 24, which the
// library reads with the same layout, was refused by every job. One the library reads otherwise
// (ANSI, 4 KiB pages) must not be checked in a layout it is not read in.
TEST(PstBlockCheck, TakeTheVersionsTheLibraryReadsAsTheirLayout) {
  yelto::testing::TempDir dir;
  const std::string path = dir.path() + "/versión.pst";
  fs::copy_file(kEnron, path);
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  std::string header = read_file(kEnron).substr(0, 4096);
  std::vector<std::uint16_t> versions;
  for (std::uint16_t v = 0; v < 128; ++v) versions.push_back(v);
  for (const std::uint16_t v : {0x100, 0x1000, 0xFFFF}) versions.push_back(v);
  std::set<std::uint16_t> checked;
  for (const std::uint16_t version : versions) {
    testing::set_header_version(header, version);
    {
      std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
      out.write(header.data(), static_cast<std::streamsize>(header.size()));
    }
    auto check = PstBlockCheck::open(
        [&](std::uint64_t offset, std::span<std::uint8_t> out) {
          if (offset > header.size() || header.size() - offset < out.size()) return false;
          std::memcpy(out.data(), header.data() + offset, out.size());
          return true;
        },
        fs::file_size(path));
    const int type = library_type(path);
    EXPECT_EQ(check != nullptr, type == LIBPFF_FILE_TYPE_64BIT) << "version " << version << ", library type " << type;
    if (check != nullptr) checked.insert(version);
  }
  for (const std::uint16_t v : {21, 22, 23, 24}) EXPECT_TRUE(checked.contains(v)) << v;
}

// A copy of the test file whose header says another version the library reads as this layout
// opens, all its mail reads, and its damaged blocks are found as the test file's are.
TEST(PstBlockCheck, FilesOfEveryVersionOfTheLayoutAreReadAndChecked) {
  yelto::testing::TempDir dir;
  const std::uint64_t whole = walk_checked(kEnron).mails;
  ASSERT_GT(whole, 50u);
  for (const std::uint16_t version : {16, 21, 22, 24, 35}) {
    const std::string path = damaged_copy(dir.path(), {kBodyBlockAt}, version);
    auto opened = libpff_opener()->open(path, PstFormat::Unicode);
    ASSERT_TRUE(opened.ok()) << version << ": " << opened.error();
    const CheckedWalk walked = walk_checked(path);
    EXPECT_EQ(walked.mails, whole) << version;
    EXPECT_EQ(walked.failed, (std::vector<std::uint32_t>{kBodyMail})) << version;
    EXPECT_TRUE(walked.failed_attachments.empty()) << version;
  }
}

// Reads of the file that fail where the block checks read its header (512 bytes from the start).
ssize_t header_page_fails(int fd, void* buffer, std::size_t size, off_t offset) {
  if (offset == 0 && size == 512) {
    errno = EIO;
    return -1;
  }
  return ::pread(fd, buffer, size, offset);
}

// A Unicode file whose checks cannot be made (their own read of the file fails, or the file can no
// longer be opened again under its path) was read unchecked: its damaged body was indexed as text.
// It does not open at all now, so the walk counts it as not read and tries it again later.
TEST(PstBlockCheck, AFileWhoseChecksCannotBeMadeIsNotReadUnchecked) {
  yelto::testing::TempDir dir;
  const std::string path = damaged_copy(dir.path(), {kBodyBlockAt});
  auto opener = libpff_opener({std::chrono::seconds(60), &header_page_fails});
  auto file = opener->open(path, PstFormat::Unicode);
  if (file.ok()) {
    auto store = (*file)->open_store();
    ASSERT_TRUE(store.ok());
    auto message = (*store)->open_message(kBodyMail);
    ASSERT_TRUE(message.ok());
    EXPECT_FALSE((*message)->intact()) << "the damaged body was taken unchecked";
  }
  // The same file read with every read answered opens, and its damage is found.
  auto whole = libpff_opener()->open(path, PstFormat::Unicode);
  ASSERT_TRUE(whole.ok());
}

// Another block of the same attachment overwritten: the library reads it without a word all the
// same; the walk's read of the mail's attachments keeps it without bytes and counts it unread.
TEST(PstBlockCheck, TheWalkKeepsADamagedAttachmentWithoutItsBytes) {
  yelto::testing::TempDir dir;
  const std::string path = damaged_copy(dir.path(), {kAttachmentBlockAt - 4096});
  auto opener = libpff_opener();
  auto file = opener->open(path, PstFormat::Unicode);
  ASSERT_TRUE(file.ok());
  auto store = (*file)->open_store();
  ASSERT_TRUE(store.ok());
  auto message = (*store)->open_message(kAttachmentMail);
  ASSERT_TRUE(message.ok());
  auto att = (*message)->open_attachment(0);
  ASSERT_TRUE(att.ok());
  auto data = (*att)->data(kMaxExtractedAttachment);
  ASSERT_TRUE(data.ok()) << "the library gives no sign";
  EXPECT_FALSE((*att)->intact());
  std::uint64_t unreadable = 0;
  const std::vector<RawAttachment> raw = read_attachments(**message, kMaxKeptPerMessage, &unreadable);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(unreadable, 1u);
  EXPECT_TRUE(raw[0].bytes.empty());
}

// A small Unicode PST made in memory with the two trees and the blocks the checks read (the
// published layout, 512-byte pages), for shapes a real file does not have.
class MadeFile {
 public:
  // A block of `data` under `bid`; its trailer carries its size, id and CRC.
  void block(std::uint64_t bid, const std::string& data) {
    const std::size_t stored = (data.size() + 16 + 63) / 64 * 64;
    std::string b(stored, '\0');
    b.replace(0, data.size(), data);
    char* t = b.data() + stored - 16;
    put16(t, static_cast<std::uint16_t>(data.size()));
    put32(t + 4, testing::pst_crc(data));
    put64(t + 8, bid);
    blocks_.emplace_back(bid, std::move(b));
  }
  void node(std::uint64_t nid, std::uint64_t data_bid, std::uint64_t subnode_bid) {
    nodes_.push_back({nid, data_bid, subnode_bid});
  }
  // The file: header, each tree as leaf pages under one inner page (the node tree first), then the
  // blocks.
  std::string bytes() const {
    std::string out(512, '\0');
    out.replace(0, 4, "!BDN");
    put16(out.data() + 10, 23);
    auto nodes = nodes_;
    std::sort(nodes.begin(), nodes.end());
    auto blocks = blocks_;
    std::sort(blocks.begin(), blocks.end());
    const std::size_t node_leaves = (nodes.size() + 14) / 15, block_leaves = (blocks.size() + 19) / 20;
    const std::uint64_t nbt_at = 512, bbt_at = 1024, node_leaves_at = 1536;
    const std::uint64_t block_leaves_at = node_leaves_at + node_leaves * 512;
    std::uint64_t block_at = block_leaves_at + block_leaves * 512;
    put64(out.data() + 224, nbt_at);
    put64(out.data() + 240, bbt_at);
    std::string node_inner(512, '\0'), node_pages;
    for (std::size_t l = 0; l < node_leaves; ++l) {
      std::string leaf(512, '\0');
      std::size_t n = 0;
      for (std::size_t i = l * 15; i < nodes.size() && i < (l + 1) * 15; ++i, ++n) {
        for (std::size_t k = 0; k < 3; ++k) put64(leaf.data() + n * 32 + k * 8, nodes[i][k]);
      }
      seal(leaf, 0x81, n, 32, 0);
      node_pages += leaf;
      put64(node_inner.data() + l * 24, nodes[l * 15][0]);
      put64(node_inner.data() + l * 24 + 16, node_leaves_at + l * 512);
    }
    seal(node_inner, 0x81, node_leaves, 24, 1);
    std::string block_inner(512, '\0'), block_pages, data;
    for (std::size_t l = 0; l < block_leaves; ++l) {
      std::string leaf(512, '\0');
      std::size_t n = 0;
      for (std::size_t i = l * 20; i < blocks.size() && i < (l + 1) * 20; ++i, ++n) {
        put64(leaf.data() + n * 24, blocks[i].first);
        put64(leaf.data() + n * 24 + 8, block_at);
        put16(leaf.data() + n * 24 + 16, load16(blocks[i].second.data() + blocks[i].second.size() - 16));
        block_at += blocks[i].second.size();
        data += blocks[i].second;
      }
      seal(leaf, 0x80, n, 24, 0);
      block_pages += leaf;
      put64(block_inner.data() + l * 24, blocks[l * 20].first);
      put64(block_inner.data() + l * 24 + 16, block_leaves_at + l * 512);
    }
    seal(block_inner, 0x80, block_leaves, 24, 1);
    return out + node_inner + block_inner + node_pages + block_pages + data;
  }

 private:
  static void put16(char* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
  static void put32(char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
  static void put64(char* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
  static std::uint16_t load16(const char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  static void seal(std::string& page, std::uint8_t type, std::size_t count, std::size_t entry, std::uint8_t level) {
    page[488] = static_cast<char>(count);
    page[489] = static_cast<char>(488 / entry);
    page[490] = static_cast<char>(entry);
    page[491] = static_cast<char>(level);
    page[496] = static_cast<char>(type);
    page[497] = static_cast<char>(type);
    put32(page.data() + 500, testing::pst_crc(std::string_view(page.data(), 496)));
  }
  std::vector<std::pair<std::uint64_t, std::string>> blocks_;
  std::vector<std::array<std::uint64_t, 3>> nodes_;
};

// The checks over bytes in memory, counting the blocks they read (every read but a tree page's or
// the header's) and their bytes.
struct BlockReads {
  std::uint64_t blocks = 0, bytes = 0;
};
std::unique_ptr<PstBlockCheck> counted_check(std::shared_ptr<const std::string> bytes, std::shared_ptr<BlockReads> reads) {
  return PstBlockCheck::open([bytes, reads](std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset > bytes->size() || bytes->size() - offset < out.size()) return false;
    if (out.size() != 512) {
      ++reads->blocks;
      reads->bytes += out.size();
    }
    std::memcpy(out.data(), bytes->data() + offset, out.size());
    return true;
  }, bytes->size());
}

// Many messages whose subnode trees are one and the same large list: each check walked all of it
// again, so the checks of a file read its blocks as many times over as it has messages (a file of
// tens of megabytes held the only worker for hours). Whatever the file says, the checks of one
// file read no more blocks than a few times what the file can hold.
TEST(PstBlockCheck, MessagesSharingOneSubnodeTreeDoNotMultiplyTheReads) {
  MadeFile f;
  constexpr std::uint64_t kList = 0x1002;  // an internal block: the subnode list
  std::string list(8, '\0');
  list[0] = 0x02;
  constexpr std::uint16_t kSubnodes = 340;
  std::memcpy(list.data() + 2, &kSubnodes, 2);
  for (std::uint64_t i = 0; i < kSubnodes; ++i) {
    const std::uint64_t nid = (i << 5) | 0x1F, bid = 0x2000 + i * 4;
    list.append(reinterpret_cast<const char*>(&nid), 8);
    list.append(reinterpret_cast<const char*>(&bid), 8);
    list.append(8, '\0');
    f.block(bid, "propiedades de un subnodo");
  }
  f.block(kList, list);
  constexpr std::uint64_t kMessages = 300;  // twenty leaf pages of the node tree
  for (std::uint64_t m = 0; m < kMessages; ++m) f.node(0x200024 + m * 32, 0, kList);
  const auto bytes = std::make_shared<const std::string>(f.bytes());
  const auto reads = std::make_shared<BlockReads>();
  auto check = counted_check(bytes, reads);
  ASSERT_NE(check, nullptr);
  EXPECT_TRUE(check->message_intact(0x200024)) << "the file's checks pass";
  EXPECT_EQ(reads->blocks, kSubnodes + 1u);
  int passed = 1;
  for (std::uint64_t m = 1; m < kMessages; ++m) passed += check->message_intact(0x200024 + m * 32) ? 1 : 0;
  EXPECT_LE(reads->bytes, bytes->size() * kCheckedBytesPerFileByte + kCheckedBytesSlack)
      << "each message read the whole list again (" << passed << " messages passed)";
}

}  // namespace
}  // namespace yelto::mail::pst
