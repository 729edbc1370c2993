// The helper processes: a library that crashes, hangs or eats memory on one file only makes that
// file Skipped; the pool starts a fresh helper and the next files are read as usual.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "morvane-common/stalled_places.h"
#include "morvane-common/testing/hanging_share.h"
#include "yelto-extract/src/lib/extractor.h"
#include "yelto-extract/tests/test_support.h"

extern char** environ;

namespace yelto::extract {
namespace {

using testing::read_fixture;
namespace hp = helper_protocol;

ExtractOptions hooked(std::size_t helpers, std::chrono::milliseconds time_limit = std::chrono::seconds(60)) {
  // What the test-only inputs make the helpers write to standard error is dropped.
  install_pdf_panic_filter();
  ExtractOptions options;
  options.helpers.path = KEL_EXTRACT_HELPER;
  options.helpers.count = helpers;
  options.helpers.test_hooks = true;
  options.limits.time_base = time_limit;
  options.limits.helper_memory = 256ull << 20;
  return options;
}

SourceFile pdf_file() {
  SourceFile f;
  f.id = f.path = "/d/doc.pdf";
  f.kind = FileKind::Pdf;
  return f;
}

std::string bad_pdf(const char* marker) { return std::string("%PDF-1.4\n") + marker + "\n%%EOF\n"; }

TEST(Helpers, CrashHangAndMemoryBlowUpSkipOnlyThatFile) {
  const std::string pdf = read_fixture("shared_mime_info_spec.pdf");
  const std::string xls = read_fixture("legacy.xls");
  SourceFile book;
  book.id = book.path = "/d/book.xls";
  book.kind = FileKind::Xls;
  const struct {
    const char* marker;
    std::chrono::milliseconds time_limit;
    const char* display;
  } cases[] = {
      {hp::kTestCrash, std::chrono::seconds(60), "item omitido: el PDF provocó un pánico al extraer; omitido"},
      {hp::kTestHang, std::chrono::seconds(2), "item omitido: el PDF tardó más de 2 s en extraerse; omitido"},
      {hp::kTestBloat, std::chrono::seconds(60), "item omitido: el PDF provocó un pánico al extraer; omitido"},
  };
  for (const auto& c : cases) {
    Extractor extractor(hooked(1, c.time_limit));
    auto doc = extractor.extract_document(pdf_file(), bad_pdf(c.marker));
    ASSERT_FALSE(doc.ok()) << c.marker;
    EXPECT_EQ(doc.error().display(), c.display) << c.marker;
    // The same pool reads the next file with a fresh helper (a small workbook: quick even when the
    // machine is busy, well inside the short time limit of the hang case).
    auto next = extractor.extract_document(book, xls);
    ASSERT_TRUE(next.ok()) << c.marker << ": " << next.error().display();
    EXPECT_NE(next->body.find("segunda hoja"), std::string::npos);
    EXPECT_EQ(extractor.helpers().starts(), 2u);
    if (c.time_limit > std::chrono::seconds(2)) {
      auto text = extractor.extract_document(pdf_file(), pdf);
      ASSERT_TRUE(text.ok()) << c.marker << ": " << text.error().display();
      EXPECT_NE(text->body.find("Shared MIME-info Database"), std::string::npos);
      EXPECT_EQ(extractor.helpers().starts(), 2u);
    }
  }
}

TEST(Helpers, TheTimeLimitGrowsWithTheFileSize) {
  // A large sound file takes long to read: every MiB of a file adds 2 s to the time it may take,
  // so a hanging file of 1 MiB is stopped after 1 + 2 s, not after 1 s.
  Extractor extractor(hooked(1, std::chrono::seconds(1)));
  std::string pdf = bad_pdf(hp::kTestHang);
  pdf.resize(1u << 20, ' ');
  const auto start = std::chrono::steady_clock::now();
  auto doc = extractor.extract_document(pdf_file(), pdf);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().display(), "item omitido: el PDF tardó más de 3 s en extraerse; omitido");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Helpers, ASparseFileGetsTheTimeOfWhatItStores) {
  // 64 MiB long, a few bytes stored: the time of what is stored (1 s), not 1 + 128 s of its length.
  Extractor extractor(hooked(1, std::chrono::seconds(1)));
  char tmpl[] = "/tmp/yelto-sparse-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string head = bad_pdf(hp::kTestHang);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::ftruncate(fd, 64ll << 20), 0);
  ::close(fd);
  const std::string path = std::string(tmpl) + ".pdf";
  ASSERT_EQ(std::rename(tmpl, path.c_str()), 0);
  SourceFile f;
  f.id = f.path = path;
  f.kind = FileKind::Pdf;
  const auto start = std::chrono::steady_clock::now();
  const std::optional<IndexDocument> doc = extractor.extract_file(f);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // Found by its name alone, saying it took too long.
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->unread, "el PDF tardó más de 1 s en extraerse");
  std::remove(path.c_str());
}

TEST(Helpers, LegacyWorkbookCrashIsSkipped) {
  Extractor extractor(hooked(1));
  SourceFile f;
  f.id = f.path = "/d/book.xls";
  f.kind = FileKind::Xls;
  auto doc = extractor.extract_document(f, std::string("\xD0\xCF\x11\xE0") + hp::kTestCrash);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().display(),
            "item omitido: el libro de cálculo provocó un fallo al extraer; omitido");
  auto good = extractor.extract_document(f, read_fixture("legacy.xls"));
  ASSERT_TRUE(good.ok()) << good.error().display();
}

TEST(Helpers, OfficeAndWorkbookCrashesFromFilesOnDiskAreSkipped) {
  // The test-only marker inside a stored entry: the helper crashes on reading the file.
  Extractor extractor(hooked(1));
  char tmpl[] = "/tmp/yelto-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string marked = testing::zip_of({{"word/document.xml", hp::kTestCrash}});
  const struct {
    const char* name;
    std::string bytes;
    const char* display;
  } cases[] = {
      {"a.docx", marked, "item omitido: el documento provocó un fallo al extraer; omitido"},
      {"a.pptx", marked, "item omitido: la presentación provocó un fallo al extraer; omitido"},
      {"a.xlsx", marked, "item omitido: el libro de cálculo provocó un fallo al extraer; omitido"},
      {"a.xls", std::string("\xD0\xCF\x11\xE0") + hp::kTestCrash,
       "item omitido: el libro de cálculo provocó un fallo al extraer; omitido"},
      {"a.pdf", bad_pdf(hp::kTestCrash), "item omitido: el PDF provocó un pánico al extraer; omitido"},
  };
  for (const auto& c : cases) {
    SourceFile f;
    f.id = f.path = dir + "/" + c.name;
    f.kind = file_kind_from_path(f.path);
    std::ofstream(f.path, std::ios::binary) << c.bytes;
    auto doc = extractor.extract_document(f, c.bytes);
    ASSERT_FALSE(doc.ok()) << c.name;
    EXPECT_EQ(doc.error().display(), c.display) << c.name;
    // From disk the file is still found by its name, with no text, and says why (without the
    // "omitido" of a file left out).
    const std::optional<IndexDocument> from_disk = extractor.extract_file(f);
    ASSERT_TRUE(from_disk.has_value()) << c.name;
    EXPECT_EQ(from_disk->body, "") << c.name;
    const std::string_view display(c.display);
    EXPECT_EQ(from_disk->unread, display.substr(std::string_view("item omitido: ").size(),
                                                display.size() - std::string_view("item omitido: ; omitido").size()))
        << c.name;
    std::remove(f.path.c_str());
  }
  ::rmdir(dir.c_str());
  // The pool goes on with fresh helpers.
  SourceFile word;
  word.id = word.path = testing::fixture_path("report.docx");
  word.kind = FileKind::Docx;
  auto doc = extractor.extract_file(word);
  ASSERT_TRUE(doc.has_value());
  EXPECT_NE(doc->body.find("Informe trimestral"), std::string::npos);
}

// A file the helper cannot read (a read of it fails, as on a failing disk or share) is not taken
// for one whose content no reader can read: the helper says the read failed, and the extractor
// knows nothing of the file, so whatever was indexed of it stays and it is read again later.
TEST(Helpers, AFileWhoseReadsFailIsNotTakenForADamagedOne) {
  const struct {
    const char* name;
    hp::Job job;
  } kinds[] = {{"a.pdf", hp::Job::Pdf}, {"a.xls", hp::Job::Xls}, {"a.docx", hp::Job::Docx},
               {"a.pptx", hp::Job::Pptx}, {"a.xlsx", hp::Job::Xlsx}};
  char tmpl[] = "/tmp/yelto-readfail-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/inside.txt") << "x";
  {
    // A directory's descriptor: it opens and has a length, and every read of it fails.
    HelperOptions options;
    options.path = KEL_EXTRACT_HELPER;
    options.count = 1;
    HelperPool pool(options, ExtractLimits{});
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_GT(st.st_size, 0) << "a directory of no length is read as an empty file";
    for (const auto& k : kinds) {
      const HelperOutcome outcome = pool.run_file(k.job, fd);
      EXPECT_EQ(outcome.kind, HelperOutcome::Kind::ReadFailed) << k.name << ": " << outcome.text;
      EXPECT_TRUE(outcome.text.starts_with("error de lectura: ")) << k.name << ": " << outcome.text;
    }
    ::close(fd);
  }
  // A file on disk whose reads fail in the helper gives no document, while one that is read and
  // refused is found by its name.
  Extractor extractor(hooked(1));
  for (const auto& k : kinds) {
    SourceFile f;
    f.id = f.path = dir + "/" + k.name;
    f.kind = file_kind_from_path(f.path);
    std::ofstream(f.path, std::ios::binary) << "cortado " << hp::kTestReadFails;
    EXPECT_FALSE(extractor.extract_file(f).has_value()) << k.name;
    std::ofstream(f.path, std::ios::binary | std::ios::trunc) << "cortado";
    const std::optional<IndexDocument> refused = extractor.extract_file(f);
    ASSERT_TRUE(refused.has_value()) << k.name;
    EXPECT_TRUE(refused->unread.has_value()) << k.name;
    std::remove(f.path.c_str());
  }
  std::remove((dir + "/inside.txt").c_str());
  ::rmdir(dir.c_str());
}

// A file on a share that stops answering: the helper's read of it never ends. That is a read that
// failed, not a reader that took too long: the extractor knows nothing of the file, and the pool is
// free at the file's time limit (the killed helper, which the kernel holds in the read until the
// share answers, is not waited for) and reads the next file with a fresh helper. A share that goes
// away once the helper has read a file whole holds up nothing: the reader reads the helper's copy.
// And a reader that takes too long on a file the share gave whole still took too long.
//
// Only the reads that must not end get a short time: what must be read whole gets a long one, so
// that a busy machine does not turn it into a time-out.
TEST(Helpers, AReadThatNeverEndsIsAReadThatFailed) {
  char tmpl[] = "/tmp/yelto-share-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    morvane::common::testing::HangingShare share(dir);
    if (!share.mounted()) {
      ::rmdir(tmpl);
      GTEST_SKIP() << "no share can be mounted here: " << share.why();
    }
    const std::string pdf = read_fixture("shared_mime_info_spec.pdf");
    share.put("espec.pdf", pdf, 1'700'000'000);
    share.put("otro.pdf", pdf, 1'700'000'000);
    share.put("colgado.pdf", bad_pdf(hp::kTestHang), 1'700'000'000);
    const auto timed = [](std::chrono::milliseconds limit) {
      ExtractOptions options = hooked(1, limit);
      options.limits.time_per_mib = std::chrono::milliseconds(0);
      return options;
    };
    const auto on_share = [&](const std::string& name) {
      SourceFile f;
      f.id = f.path = dir + "/" + name;
      f.kind = file_kind_from_path(f.path);
      return f;
    };

    {
      Extractor extractor(timed(std::chrono::seconds(2)));
      share.hang_reads();
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(extractor.extract_file(on_share("espec.pdf")).has_value());
      // A bound for a failure to show, not a figure: the file's time is 2 s.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
      EXPECT_TRUE(share.wait_for_held_reads(1, std::chrono::seconds(0)));
      {
        // Another file: nothing opens one whose read is held (the open would wait for that read).
        const int fd = ::open((dir + "/otro.pdf").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const HelperOutcome outcome = extractor.helpers().run_file(hp::Job::Pdf, fd);
        ::close(fd);
        EXPECT_EQ(outcome.kind, HelperOutcome::Kind::ReadTimedOut) << outcome.text;
        EXPECT_EQ(outcome.text, "la lectura del fichero no terminó en 2 s");
      }
      // Meanwhile a file elsewhere is read as usual (a small workbook: quick even when the machine
      // is busy, well inside the short time).
      SourceFile book;
      book.id = book.path = testing::fixture_path("legacy.xls");
      book.kind = FileKind::Xls;
      auto doc = extractor.extract_file(book);
      ASSERT_TRUE(doc.has_value());
      EXPECT_NE(doc->body.find("segunda hoja"), std::string::npos);
      EXPECT_EQ(extractor.helpers().starts(), 3u);
    }

    {
      // Gone once the file was read whole (and its place answers again once the stuck read ended).
      Extractor extractor(timed(std::chrono::seconds(60)));
      share.answer_reads();
      morvane::common::wait_for_place_calls();
      share.hang_reads(pdf.size());
      auto doc = extractor.extract_file(on_share("espec.pdf"));
      ASSERT_TRUE(doc.has_value());
      EXPECT_FALSE(doc->unread.has_value()) << *doc->unread;
      EXPECT_NE(doc->body.find("Shared MIME-info Database"), std::string::npos);
    }

    {
      // 10 s: the helper reads the small file whole well inside it, even on a busy machine.
      Extractor extractor(timed(std::chrono::seconds(10)));
      share.answer_reads();
      auto doc = extractor.extract_file(on_share("colgado.pdf"));
      ASSERT_TRUE(doc.has_value());
      EXPECT_EQ(doc->unread, "el PDF tardó más de 10 s en extraerse");
    }
  }
  ::rmdir(tmpl);
}

// The helper's copy of a file never holds more than its limit, whatever the file says it stores
// (here a share that says 4 KiB for 140 KiB, as a compressed file system does): past the limit the
// reader reads the file itself. Seen from outside: a share that goes away after the file was read
// once holds the reader up, where a copy of the whole file would have let it read on. And a reader
// held so in a read of the file past the file's time is a read that never ended, not a reader that
// took too long: the file says nothing of its content, and keeps its words.
TEST(Helpers, TheCopyOfAFileHoldsNoMoreThanItsLimit) {
  char tmpl[] = "/tmp/yelto-share-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    morvane::common::testing::HangingShare share(dir);
    if (!share.mounted()) {
      ::rmdir(tmpl);
      GTEST_SKIP() << "no share can be mounted here: " << share.why();
    }
    const std::string pdf = read_fixture("shared_mime_info_spec.pdf");
    share.put("espec.pdf", pdf, 1'700'000'000, 4096);
    ExtractOptions options = hooked(1, std::chrono::seconds(60));
    options.limits.time_per_mib = std::chrono::milliseconds(0);
    options.limits.helper_copy = 64 << 10;
    Extractor extractor(options);
    share.hang_reads(pdf.size());
    const int fd = ::open((dir + "/espec.pdf").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto run = std::async(std::launch::async, [&] { return extractor.helpers().run_file(hp::Job::Pdf, fd); });
    // The reader asks the share again (a bound for a failure to show: a copy lets it end at once).
    const bool held = share.wait_for_held_reads(1, std::chrono::seconds(30));
    share.answer_reads();
    const HelperOutcome outcome = run.get();
    ::close(fd);
    EXPECT_TRUE(held) << "the reader read a copy larger than the limit";
    EXPECT_EQ(outcome.kind, HelperOutcome::Kind::Text) << outcome.text;

    options.limits.time_base = std::chrono::seconds(2);
    Extractor hasty(options);
    share.hang_reads(pdf.size());
    SourceFile f;
    f.id = f.path = dir + "/espec.pdf";
    f.kind = FileKind::Pdf;
    EXPECT_FALSE(hasty.extract_file(f).has_value()) << "taken for a file whose reader took too long";
    EXPECT_TRUE(share.wait_for_held_reads(1, std::chrono::seconds(0)));
    share.answer_reads();
  }
  ::rmdir(tmpl);
}

using ReadMode = morvane::common::testing::HangingShare::ReadMode;

class ReaderOfTheFileItself : public ::testing::TestWithParam<ReadMode> {};

// A file larger than the helper's copy is read by its reader from the share itself. A share that
// stops answering while that reader reads it holds the reader in the read; past the file's time the
// helper is killed. Where reads go through the page cache (the share's asynchronous mode, as NFS and
// SMB read ahead), the killed helper ends at once, yet its reader was no busier with the file's
// content than one the kernel keeps: either way the read never ended, and the file says nothing of
// what it holds. It is not found by its name alone as one whose reader took too long.
TEST_P(ReaderOfTheFileItself, HeldInAReadOfItIsAReadThatNeverEnded) {
  char tmpl[] = "/tmp/yelto-share-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    morvane::common::testing::HangingShare share(dir, GetParam());
    if (!share.mounted()) {
      ::rmdir(tmpl);
      GTEST_SKIP() << "no share can be mounted here: " << share.why();
    }
    const std::string pdf = read_fixture("shared_mime_info_spec.pdf");
    share.put("grande.pdf", pdf, 1'700'000'000);
    ExtractOptions options = hooked(1, std::chrono::seconds(2));
    options.limits.time_per_mib = std::chrono::milliseconds(0);
    options.limits.helper_copy = 64 << 10;
    Extractor extractor(options);
    SourceFile f;
    f.id = f.path = dir + "/grande.pdf";
    f.kind = FileKind::Pdf;
    // The helper reads the file whole before its reader starts; the share goes away after that, so
    // that only the reader's own reads of the file are held.
    share.hang_reads(pdf.size());
    const std::optional<IndexDocument> doc = extractor.extract_file(f);
    const bool held = share.wait_for_held_reads(1, std::chrono::seconds(0));
    share.answer_reads();
    EXPECT_TRUE(held) << "the reader did not read the file itself";
    EXPECT_FALSE(doc.has_value()) << "told as " << doc->unread.value_or("read");
  }
  ::rmdir(tmpl);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReaderOfTheFileItself, ::testing::Values(ReadMode::Synchronous, ReadMode::Asynchronous),
                         [](const auto& info) {
                           return info.param == ReadMode::Synchronous ? "Synchronous" : "Asynchronous";
                         });

// The helper processes this process started, by their process ids.
std::vector<pid_t> helper_children() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line, comm;
    long ppid = -1;
    bool ended = false;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) comm = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) ppid = std::atol(line.c_str() + 5);
      if (line.rfind("State:", 0) == 0) ended = line.find('Z') != std::string::npos;
    }
    if (ppid == ::getpid() && !ended && comm.rfind("yelto-extract", 0) == 0) found.push_back(std::stoi(name));
  }
  return found;
}

// The helper processes of this process asleep beyond interruption (a read the kernel keeps).
std::size_t helper_children_in_a_read() {
  std::size_t n = 0;
  for (const pid_t pid : helper_children()) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("State:", 0) == 0 && line.find('D') != std::string::npos) ++n;
    }
  }
  return n;
}

// A helper whose read of a file gets no answer marks the file's place as not answering: the file
// cannot be read now, and no other file of the share is asked for (no helper started, no open)
// until the share answers. What stands for the place meanwhile is the killed helper while the
// kernel keeps it in the read, or, where the kill ended it at once, a read of the file where it
// stopped; either ends once the share answers, and the share's files are read again.
TEST_P(ReaderOfTheFileItself, AHelperWhoseReadGetsNoAnswerStopsItsPlace) {
  char tmpl[] = "/tmp/yelto-share-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    morvane::common::testing::HangingShare share(dir, GetParam());
    if (!share.mounted()) {
      ::rmdir(tmpl);
      GTEST_SKIP() << "no share can be mounted here: " << share.why();
    }
    const std::string pdf = read_fixture("shared_mime_info_spec.pdf");
    share.put("uno.pdf", pdf, 1'700'000'000);
    share.put("dos.pdf", pdf, 1'700'000'000);
    ExtractOptions options = hooked(2, std::chrono::seconds(2));
    options.limits.time_per_mib = std::chrono::milliseconds(0);
    Extractor extractor(options);
    const auto on_share = [&](const std::string& name) {
      SourceFile f;
      f.id = f.path = dir + "/" + name;
      f.kind = FileKind::Pdf;
      return f;
    };
    share.hang_reads();
    EXPECT_FALSE(extractor.extract_file(on_share("uno.pdf")).has_value());
    EXPECT_FALSE(morvane::common::place_answers(dir + "/dos.pdf"));
    const std::uint64_t started = extractor.helpers().starts();
    EXPECT_FALSE(extractor.extract_file(on_share("dos.pdf")).has_value());
    EXPECT_EQ(extractor.helpers().starts(), started) << "a helper was started on a share that does not answer";
    EXPECT_TRUE(share.wait_for_held_reads(1, std::chrono::seconds(0)));
    EXPECT_FALSE(share.wait_for_held_reads(2, std::chrono::seconds(0))) << "a second read waits on the share";
    // The killed helper stays in its read where the kernel waits for its request; elsewhere a read of
    // the file where the helper stopped waits in its place.
    EXPECT_EQ(helper_children_in_a_read(), GetParam() == ReadMode::Synchronous ? 1u : 0u);

    share.answer_reads();
    morvane::common::wait_for_place_calls();
    EXPECT_TRUE(morvane::common::place_answers(dir + "/dos.pdf"));
    // Read with the default time: the 2 s above bound the waits, and are no time for a PDF's reader
    // on a loaded machine.
    Extractor after(hooked(1));
    const std::optional<IndexDocument> doc = after.extract_file(on_share("dos.pdf"));
    ASSERT_TRUE(doc.has_value());
    EXPECT_NE(doc->body.find("Shared MIME-info Database"), std::string::npos) << doc->unread.value_or("read");
  }
  ::rmdir(tmpl);
}

// A helper that ends before it has read the file (killed from outside while the share holds its
// read) says nothing of the file: it is no file whose reader crashed, and keeps its words; the next
// ask reads it with a fresh helper.
TEST(Helpers, AHelperKilledWhileItReadsTheFileSaysNothingOfIt) {
  char tmpl[] = "/tmp/yelto-share-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    morvane::common::testing::HangingShare share(dir);
    if (!share.mounted()) {
      ::rmdir(tmpl);
      GTEST_SKIP() << "no share can be mounted here: " << share.why();
    }
    share.put("espec.pdf", read_fixture("shared_mime_info_spec.pdf"), 1'700'000'000);
    Extractor extractor(hooked(1, std::chrono::seconds(60)));
    SourceFile f;
    f.id = f.path = dir + "/espec.pdf";
    f.kind = FileKind::Pdf;
    share.hang_reads();
    auto got = std::async(std::launch::async, [&] { return extractor.extract_file(f); });
    const bool held = share.wait_for_held_reads(1, std::chrono::seconds(60));
    const std::vector<pid_t> helpers = helper_children();
    for (const pid_t pid : helpers) ::kill(pid, SIGKILL);
    // The kill takes once the read returns.
    share.answer_reads();
    const std::optional<IndexDocument> doc = got.get();
    morvane::common::wait_for_place_calls();
    ASSERT_TRUE(held);
    ASSERT_EQ(helpers.size(), 1u);
    EXPECT_FALSE(doc.has_value()) << "told as " << doc->unread.value_or("read");

    const std::optional<IndexDocument> again = extractor.extract_file(f);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->body.find("Shared MIME-info Database"), std::string::npos);
    EXPECT_EQ(extractor.helpers().starts(), 2u);
  }
  ::rmdir(tmpl);
}

TEST(Helpers, XmlThatWouldKeepTheParserBusyIsReadUpToThere) {
  // One element with 200,000 attributes: the XML parser compares every pair (minutes of work from
  // a 2 MB part, which held the helper to its time limit). The element ends the reading before the
  // parser sees it, however deep it lies and whatever encoding the part declares: the text before
  // it is the document's, in well under the time limit. So does a start tag past 4096 open
  // elements: the parser keeps memory for each, and ten million of them pass the helper's.
  std::string xml = "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>antes</w:t></w:r></w:p><w:p";
  for (int i = 0; i < 200000; ++i) xml += " a" + std::to_string(i) + "=\"\"";
  xml += "/><w:t>nunca</w:t></w:body></w:document>";
  const struct {
    const char* what;
    std::string docx;
  } cases[] = {
      {"at the top", testing::zip_of({{"word/document.xml", xml}})},
      {"below 300 open elements", testing::crowded_tag_below_open_elements(300, 200000)},
      {"below 300 open elements in UTF-7", testing::crowded_tag_below_open_elements(300, 200000, true)},
      {"inside 10,000,000 open elements", testing::open_elements(10000000)},
  };
  ExtractOptions options = hooked(1, std::chrono::seconds(10));
  options.limits.time_per_mib = std::chrono::milliseconds(0);  // 10 s in all
  Extractor extractor(options);
  SourceFile f;
  f.id = f.path = "/d/busy.docx";
  f.kind = FileKind::Docx;
  for (const auto& c : cases) {
    auto doc = extractor.extract_document(f, c.docx);
    if (!doc.ok()) {
      ADD_FAILURE() << c.what << ": " << doc.error().display();
      continue;
    }
    EXPECT_EQ(doc->body, "antes") << c.what;
  }
}

TEST(Helpers, StartedOnceAndReused) {
  Extractor extractor(hooked(2));
  const std::string pdf = read_fixture("shared_mime_info_spec.pdf");
  const std::string xls = read_fixture("legacy.xls");
  SourceFile x;
  x.id = x.path = "/d/b.xls";
  x.kind = FileKind::Xls;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2; ++i) {
        auto doc = (t + i) % 2 == 0 ? extractor.extract_document(pdf_file(), pdf)
                                    : extractor.extract_document(x, xls);
        if (doc.ok() && !doc->body.empty()) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
  EXPECT_LE(extractor.helpers().starts(), 2u);
}

TEST(Helpers, AHelperKilledWhileIdleIsReplacedWithoutLosingTheFile) {
  // Killed from outside, as an out-of-memory killer would, and the next file sent at once (the
  // helper may still be ending: the request reaches it unread) or once it has surely ended.
  for (const auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(1000)}) {
    Extractor extractor(hooked(1));
    SourceFile f;
    f.id = f.path = "/d/book.xls";
    f.kind = FileKind::Xls;
    const std::string xls = read_fixture("legacy.xls");
    ASSERT_TRUE(extractor.extract_document(f, xls).ok());
    int killed = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string pid, comm, state, ppid;
      stat >> pid >> comm >> state >> ppid;
      if (ppid == std::to_string(::getpid()) && comm.find("yelto-extract") != std::string::npos &&
          state != "Z") {
        ::kill(std::stoi(pid), SIGKILL);
        ++killed;
      }
    }
    ASSERT_EQ(killed, 1);
    std::this_thread::sleep_for(wait);
    auto doc = extractor.extract_document(f, xls);
    ASSERT_TRUE(doc.ok()) << wait.count() << " ms: " << doc.error().display();
    EXPECT_NE(doc->body.find("segunda hoja"), std::string::npos);
    EXPECT_EQ(extractor.helpers().starts(), 2u);
  }
}

TEST(Helpers, StartUpIsNotPartOfTheFilesTime) {
  // A helper that takes long to start (a busy machine loading the libraries) still gives the file
  // its whole time; one that ends or stays silent at start is an error, not a skipped file.
  char tmpl[] = "/tmp/yelto-start-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string script = std::string(tmpl) + "/helper.sh";
  const struct {
    std::string body;
    std::chrono::seconds start_limit;
    bool ok;
  } cases[] = {
      {std::string("sleep 3; exec '") + KEL_EXTRACT_HELPER + "' \"$@\"", std::chrono::seconds(60),
       true},
      {"exit 0", std::chrono::seconds(60), false},
      {"exec sleep 30", std::chrono::seconds(1), false},
  };
  for (const auto& c : cases) {
    std::ofstream(script) << "#!/bin/sh\n" << c.body << "\n";
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    ExtractOptions options = hooked(1, std::chrono::seconds(2));
    options.helpers.path = script;
    options.helpers.start_limit = c.start_limit;
    Extractor extractor(options);
    SourceFile f;
    f.id = f.path = "/d/book.xls";
    f.kind = FileKind::Xls;
    auto doc = extractor.extract_document(f, read_fixture("legacy.xls"));
    if (c.ok) {
      ASSERT_TRUE(doc.ok()) << c.body << ": " << doc.error().display();
      EXPECT_NE(doc->body.find("segunda hoja"), std::string::npos);
    } else {
      ASSERT_FALSE(doc.ok()) << c.body;
      EXPECT_EQ(doc.error().display(), script + " no arrancó") << c.body;
    }
  }
  std::remove(script.c_str());
  ::rmdir(tmpl);
}

// A file takes its turn on its disk only once a helper is there to read it: while the first PDF's
// helper is still starting (a busy machine loading the libraries), a text file and another PDF on
// the same disk are read beside it, as on a disk that answers every read goes on at once.
TEST(Helpers, AHelperThatIsStartingHoldsNoOtherReadOfItsDisk) {
  char tmpl[] = "/tmp/yelto-turn-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string script = (dir / "helper.sh").string();
  // The first helper started waits for the test's word; the others start at once.
  std::ofstream(script) << "#!/bin/sh\nif mkdir '" << (dir / "first").string() << "' 2>/dev/null; then\n  touch '"
                        << (dir / "started").string() << "'\n  while [ ! -e '" << (dir / "go").string()
                        << "' ]; do sleep 0.02; done\nfi\nexec '" << KEL_EXTRACT_HELPER << "' \"$@\"\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  const std::string pdf = read_fixture("shared_mime_info_spec.pdf");
  std::ofstream(dir / "uno.pdf", std::ios::binary) << pdf;
  std::ofstream(dir / "dos.pdf", std::ios::binary) << pdf;
  std::ofstream(dir / "nota.txt") << "una nota del disco local";
  const auto on_disk = [&](const char* name, FileKind kind) {
    SourceFile f;
    f.id = f.path = (dir / name).string();
    f.kind = kind;
    return f;
  };
  ExtractOptions options = hooked(2);
  options.helpers.path = script;
  options.helpers.start_limit = std::chrono::seconds(300);
  Extractor extractor(options);

  auto first = std::async(std::launch::async, [&] { return extractor.extract_file(on_disk("uno.pdf", FileKind::Pdf)); });
  const auto started_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(dir / "started") && std::chrono::steady_clock::now() < started_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "started"));
  auto beside = std::async(std::launch::async, [&] {
    return std::make_pair(extractor.extract_file(on_disk("nota.txt", FileKind::Txt)),
                          extractor.extract_file(on_disk("dos.pdf", FileKind::Pdf)));
  });
  const bool went_on = beside.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::ofstream(dir / "go") << "";
  EXPECT_TRUE(went_on) << "a read of the disk waited for a helper's start";
  const auto [note, second] = beside.get();
  ASSERT_TRUE(note.has_value());
  EXPECT_NE(note->body.find("disco local"), std::string::npos);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->body.find("Shared MIME-info Database"), std::string::npos) << second->unread.value_or("read");
  const std::optional<IndexDocument> one = first.get();
  ASSERT_TRUE(one.has_value());
  EXPECT_NE(one->body.find("Shared MIME-info Database"), std::string::npos) << one->unread.value_or("read");
  std::filesystem::remove_all(dir);
}

TEST(Helpers, MissingHelperIsAnErrorNotACrash) {
  ExtractOptions options;
  options.helpers.path = "/no/such/yelto-extract-helper";
  options.helpers.count = 1;
  Extractor extractor(options);
  auto doc = extractor.extract_document(pdf_file(), read_fixture("shared_mime_info_spec.pdf"));
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().kind(), state::AppError::Kind::Other);
  EXPECT_NE(doc.error().display().find("no se pudo iniciar /no/such/yelto-extract-helper"),
            std::string::npos);
  // Text kinds need no helper.
  SourceFile t;
  t.id = t.path = "/d/a.txt";
  t.kind = FileKind::Txt;
  EXPECT_TRUE(extractor.extract_document(t, "hola").ok());
}

// A running test child (extract_child.cc) with its standard output piped back.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child start_child(const std::vector<std::string>& args, const std::vector<std::string>& env_extra = {}) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<std::string> argv_store = {KEL_EXTRACT_TEST_CHILD};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child child;
  EXPECT_EQ(::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  child.out = pipe_fds[0];
  return child;
}

// Reads the child's output up to its first line break (or its end).
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Whether a process is gone: ended, and reaped or left as a zombie for its new parent.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, comm, state;
  if (!(stat >> id >> comm >> state)) return true;
  return state == "Z";
}

TEST(Helpers, AHelperBusyOnAFileEndsWithTheProgram) {
  // The program is killed outright (no chance to end its helpers) while its helper hangs on a file.
  Child program = start_child({"hang", KEL_EXTRACT_HELPER});
  const std::string line = read_line(program.out);
  ::close(program.out);
  ASSERT_FALSE(line.empty());
  const pid_t helper = static_cast<pid_t>(std::stol(line));
  ASSERT_FALSE(gone(helper));
  ASSERT_EQ(::kill(program.pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(program.pid, &status, 0), program.pid);
  // A bound for a failure to show, not a figure: the helper goes at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!gone(helper) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone(helper));
  if (!gone(helper)) ::kill(helper, SIGKILL);
}

TEST(Helpers, TextBombsInABatchCostTheProgramBoundedMemory) {
  // Four copies of a 4 KB Word file whose text inflates to 64 MiB, among sound files, extracted as
  // the folder job extracts its batches. What the program holds for them is bounded by the document
  // text limit (16 MiB each) and the batch's text limit, not by what they inflate to. Measured in a
  // process of its own, without the sanitizer's quarantine of freed memory.
  char tmpl[] = "/tmp/yelto-bombs-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::vector<std::string> args = {"batch", KEL_EXTRACT_HELPER, "2"};
  for (int i = 0; i < 4; ++i) {
    const std::string bomb = dir + "/bomba" + std::to_string(i) + ".docx";
    std::filesystem::copy_file(testing::fixture_path("text_bomb.docx"), bomb);
    args.push_back(bomb);
    args.push_back(testing::fixture_path("report.docx"));
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  Child child = start_child(args, {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                   ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
  const std::string line = read_line(child.out);
  ::close(child.out);
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::istringstream in(line);
  std::uint64_t peak_growth = 0, documents = 0, body = 0;
  ASSERT_TRUE(in >> peak_growth >> documents >> body) << line;
  EXPECT_EQ(documents, 8u);
  EXPECT_LE(body, 4 * (16ull << 20) + 4 * 4096);
  EXPECT_GT(body, 4 * (15ull << 20));
  // Two extraction threads, each holding a helper's answer and the body made of it (16 MiB each),
  // and the batch's documents: under 192 MiB (about 80 here). Unbounded, the batch alone holds the
  // four bodies of 64 MiB.
  EXPECT_LT(peak_growth, 192ull << 20) << "peak growth " << (peak_growth >> 20) << " MiB";
  std::filesystem::remove_all(dir);
}

TEST(Helpers, DefaultPathIsBesideTheProgram) {
  const std::string path = default_helper_path();
  EXPECT_EQ(path.substr(path.rfind('/') + 1), "yelto-extract-helper");
  EXPECT_EQ(path.front(), '/');
}

}  // namespace
}  // namespace yelto::extract
