#include "yelto-extract/src/lib/extractor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>

#include "yelto-extract/tests/legacy_workbook_builder.h"
#include "yelto-extract/tests/test_support.h"

namespace yelto::extract {
namespace {

using testing::biff_workbook;
using testing::compound_file;
using testing::fixture_path;
using testing::label_sst;
using testing::memory_figure;
using testing::read_fixture;
using testing::record;
using testing::reset_peak_memory;
using testing::sst;

ExtractOptions test_options() {
  ExtractOptions options;
  options.helpers.path = KEL_EXTRACT_HELPER;
  options.helpers.count = 2;
  return options;
}

SourceFile file_for(const std::string& path) {
  SourceFile f;
  f.size = 1234;
  f.modified_ms = 1700000000123;
  f.id = path;
  f.path = path;
  f.kind = file_kind_from_path(path);
  return f;
}

TEST(ExtractDocument, EveryKindFromRealFiles) {
  Extractor extractor(test_options());
  const struct {
    const char* fixture;
    FileKind kind;  // Unsupported: by extension
    const char* expected;
  } cases[] = {
      {"latin1.txt", FileKind::Unsupported, "aarónica acañaverear acroamático"},
      {"utf16le_bom.txt", FileKind::Unsupported, "astronomía aurícula ayalés bálsamo. baselácea"},
      {"spanish_words.txt", FileKind::Csv, "anastigmático. anión"},
      {"spanish_words.txt", FileKind::Markdown, "aarónica"},
      {"spanish_words.txt", FileKind::PlainText, "aarónica"},
      {"libffi_memory_usage.html", FileKind::Unsupported, "Memory Usage"},
      {"report.docx", FileKind::Unsupported, "Informe trimestral El pingüino comió"},
      {"slide_order.pptx", FileKind::Unsupported, "segunda décima primera"},
      {"book.xlsx", FileKind::Unsupported, "tractor 42 2024-03-01 2024-03-01 13:45:00 true 3.25 nota final"},
      {"legacy.xls", FileKind::Unsupported, "Año 2024 importe 12.75 segunda hoja"},
      // Refused by the workbook library (an empty shared string), read from its records.
      {"hyperlinks.xls", FileKind::Unsupported,
       "Unloadable kernel module 29 Unloadable kernel module 30 PNP0A03 \u2014 puente PCI \u201cra\u00edz\u201d del "
       "n\u00facleo 12.75 2024"},
      {"shared_mime_info_spec.pdf", FileKind::Unsupported, "Shared MIME-info Database"},
  };
  for (const auto& c : cases) {
    SourceFile f = file_for(fixture_path(c.fixture));
    if (c.kind != FileKind::Unsupported) f.kind = c.kind;
    auto doc = extractor.extract_document(f, read_fixture(c.fixture));
    ASSERT_TRUE(doc.ok()) << c.fixture << ": " << doc.error().display();
    EXPECT_NE(doc->body.find(c.expected), std::string::npos) << c.fixture << ": " << doc->body.substr(0, 200);
    // Bodies hold single spaces only.
    EXPECT_EQ(doc->body.find("  "), std::string::npos) << c.fixture;
    EXPECT_EQ(doc->body.find('\n'), std::string::npos) << c.fixture;
    // The same document when the file is read from disk (PDF and Office files by a helper, from
    // the open file).
    if (c.kind == FileKind::Unsupported) {
      auto from_file = extractor.extract_file(f);
      ASSERT_TRUE(from_file.has_value()) << c.fixture;
      EXPECT_EQ(*from_file, *doc) << c.fixture;
    }
  }
}

TEST(ExtractFile, LargePdfAndOfficeFilesNeverPassThroughTheProgramsMemory) {
  // Files of 2.5 GiB (sparse: nothing is written to disk). The helpers read them from the open
  // file; here they are not archives, not workbooks and no PDF the reader can finish in time.
  ExtractOptions options = test_options();
  options.limits.time_base = std::chrono::seconds(2);
  options.limits.time_per_mib = std::chrono::milliseconds(0);  // 2 s in all, whatever the size
  Extractor extractor(options);
  char tmpl[] = "/tmp/yelto-large-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  for (const char* name : {"big.docx", "big.pptx", "big.xlsx", "big.xls", "big.pdf"}) {
    const std::string path = dir + "/" + name;
    ASSERT_TRUE(std::ofstream(path).good()) << path;
    ASSERT_EQ(::truncate(path.c_str(), 2500ll << 20), 0) << path;
    reset_peak_memory();
    const std::uint64_t before = memory_figure("VmRSS:");
    // None of them is read; each is still found by its name, and says why.
    const std::optional<IndexDocument> doc = extractor.extract_file(file_for(path));
    ASSERT_TRUE(doc.has_value()) << name;
    EXPECT_EQ(doc->body, "") << name;
    EXPECT_TRUE(doc->unread.has_value()) << name;
    const std::uint64_t peak = memory_figure("VmHWM:");
    EXPECT_LT(peak, before + (256ull << 20)) << name << ": peak " << peak << ", before " << before;
    std::remove(path.c_str());
  }
  ::rmdir(dir.c_str());
}

TEST(ExtractDocument, RecordFieldsFromTheSourceFile) {
  Extractor extractor(test_options());
  SourceFile f = file_for("/docs/report.final.TXT");
  f.source = SourceKind::Attachment;
  f.id = "pst:/m.pst#12#att:0";
  auto doc = extractor.extract_document(f, "  uno\r\n\tdos  ");
  ASSERT_TRUE(doc.ok());
  IndexDocument expected;
  expected.modified_ms = 1700000000123;
  expected.size = 1234;
  expected.id = "pst:/m.pst#12#att:0";
  expected.title = "report.final.TXT";
  expected.body = "uno dos";
  expected.uri = "/docs/report.final.TXT";
  expected.ext = "txt";
  expected.folder = "/docs";
  expected.source = SourceKind::Attachment;
  EXPECT_EQ(*doc, expected);
}

// An HTML page's references are its characters in the indexed body (and so in the snippets), and a
// backslash in its name stays in its title.
TEST(ExtractDocument, HtmlReferencesAndABackslashInTheName) {
  Extractor extractor(test_options());
  SourceFile f = file_for("/web/<script>alert(1)<\\script> notes.html");
  auto doc = extractor.extract_document(
      f, "<title>Memory Ordering &mdash; The Linux Kernel</title><p>inform&aacute;cion &#x1F600;&nbsp;&bogus;</p>");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->body, "Memory Ordering \u2014 The Linux Kernel inform\u00e1cion \U0001F600 &bogus;");
  EXPECT_EQ(doc->title, "<script>alert(1)<\\script> notes.html");
  EXPECT_EQ(doc->folder, "/web");
  EXPECT_EQ(doc->ext, "html");
}

TEST(ExtractDocument, ImagesAndUnsupportedKinds) {
  Extractor extractor(test_options());
  // An image is never read: a path that does not exist still gives its document.
  SourceFile image = file_for("/no/such/folder/Foto.JPG");
  auto doc = extractor.extract_file(image);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->body, "");
  EXPECT_EQ(doc->title, "Foto.JPG");
  EXPECT_EQ(doc->ext, "jpg");
  auto refused = extractor.extract_document(file_for("/x/prog.exe"), "MZ");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "item omitido: tipo de fichero no soportado");
}

// `count` times the UTF-16LE code unit `unit`.
std::string utf16le_repeat(unsigned unit, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

TEST(ExtractDocument, ADocumentKeepsTheTextOfItsFirstBytes) {
  ExtractOptions options = test_options();
  options.limits.document_text = 16;
  Extractor extractor(options);
  const struct {
    const char* name;
    std::string bytes;
    const char* body;
  } cases[] = {
      {"/a/small.txt", "dieciséis bytes", "dieciséis bytes"},
      {"/a/big.txt", "diecisiete bytes!", "diecisiete bytes"},
      {"/a/big.csv", "diecisiete bytes!", "diecisiete bytes"},
      {"/a/big.html", "<p>diecisiete</p> bytes!", "diecisiete"},
      // Cut inside "é": the text is still read as UTF-8, without the character cut in two.
      {"/a/acento.txt", "quince bytes y é", "quince bytes y"},
      // Decoded text longer than its bytes (UTF-16 to UTF-8: seven characters of three bytes) is
      // cut again after decoding.
      {"/a/utf16.txt", "\xFF\xFE" + utf16le_repeat(0x4E2D, 7), "中中中中中"},
  };
  for (const auto& c : cases) {
    auto doc = extractor.extract_document(file_for(c.name), c.bytes);
    ASSERT_TRUE(doc.ok()) << c.name;
    EXPECT_EQ(doc->body, c.body) << c.name;
  }
  // Through the file reader too, which reads no further than it needs.
  auto from_file = extractor.extract_file(file_for(fixture_path("spanish_words.txt")));
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(from_file->body, normalize_whitespace(read_fixture("spanish_words.txt").substr(0, 16)));
  EXPECT_EQ(from_file->title, "spanish_words.txt");
  // A helper's text is held to the same limit (a Word file with 5,000 bytes of text).
  std::string xml = "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>";
  for (int i = 0; i < 1000; ++i) xml += "uno ";
  xml += "</w:t></w:r></w:p></w:body></w:document>";
  auto word = extractor.extract_document(file_for("/a/largo.docx"), testing::zip_of({{"word/document.xml", xml}}));
  ASSERT_TRUE(word.ok()) << word.error().display();
  EXPECT_EQ(word->body, "uno uno uno uno");
}

TEST(ExtractBatch, ABatchStopsStartingFilesOnceItHoldsItsTextLimit) {
  // One thread, so that the files run in order: each document holds 10 bytes of text, and the batch
  // stops after the one that brings it to its limit of 25 bytes.
  char tmpl[] = "/tmp/yelto-batch-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::vector<SourceFile> files;
  for (int i = 0; i < 6; ++i) {
    const std::string path = dir + "/f" + std::to_string(i) + ".txt";
    std::ofstream(path) << "diez bytes";
    files.push_back(file_for(path));
  }
  files.insert(files.begin() + 1, file_for(dir + "/missing.txt"));  // tried, gives nothing
  ExtractOptions options = test_options();
  options.limits.batch_text = 25;
  Extractor extractor(options);
  ThreadPool pool(1);
  std::vector<std::size_t> rounds;
  std::vector<std::string> ids;
  std::span<const SourceFile> rest(files);
  while (!rest.empty()) {
    ExtractedBatch got = extractor.extract_batch(rest, pool);
    ASSERT_GT(got.files_done, 0u);
    rounds.push_back(got.files_done);
    for (const IndexDocument& d : got.documents) ids.push_back(d.id);
    rest = rest.subspan(got.files_done);
  }
  EXPECT_EQ(rounds, (std::vector<std::size_t>{4, 3}));
  std::vector<std::string> want;
  for (const SourceFile& f : files) {
    if (f.path.find("missing") == std::string::npos) want.push_back(f.id);
  }
  EXPECT_EQ(ids, want);
  // A stop asked for before the first file starts none; one asked for later ends the batch there.
  EXPECT_EQ(extractor.extract_batch(files, pool, [] { return true; }).files_done, 0u);
  int asked = 0;
  EXPECT_EQ(extractor.extract_batch(files, pool, [&] { return ++asked > 2; }).files_done, 2u);
  std::filesystem::remove_all(dir);
}

TEST(ExtractDocument, DamagedOfficeFilesAreErrors) {
  ExtractOptions options = test_options();
  options.limits.zip_inflate = 1 << 20;  // the default limit is shown by the archive tests
  Extractor extractor(options);
  const struct {
    const char* name;
    std::string bytes;
    std::string display;
  } cases[] = {
      {"/d/a.docx", "not a zip", "no es un archivo ZIP"},
      {"/d/a.pptx", "", "no es un archivo ZIP"},
      {"/d/a.xlsx", "PK", "no es un archivo ZIP"},
      {"/d/a.docx", read_fixture("slide_order.pptx"), "falta la entrada en el archivo ZIP"},
      {"/d/a.docx", read_fixture("bomb.docx"), "el archivo ZIP se descomprime en más de 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto doc = extractor.extract_document(file_for(c.name), c.bytes);
    ASSERT_FALSE(doc.ok()) << c.name;
    EXPECT_EQ(doc.error().kind(), state::AppError::Kind::Other);
    EXPECT_EQ(doc.error().display(), c.display) << c.name;
  }
  // The billion laughs: no expansion, an empty body, at once.
  const auto start = std::chrono::steady_clock::now();
  auto laughs = extractor.extract_document(file_for("/d/l.docx"), read_fixture("billion_laughs.docx"));
  ASSERT_TRUE(laughs.ok());
  EXPECT_EQ(laughs->body, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ExtractDocument, UnreadablePdfsAreSkipped) {
  Extractor extractor(test_options());
  const std::string pdf = read_fixture("shared_mime_info_spec.pdf");
  for (const std::string& bytes : {std::string("not a pdf at all"), pdf.substr(0, 1024), std::string()}) {
    auto doc = extractor.extract_document(file_for("/d/x.pdf"), bytes);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().display(), "item omitido: PDF ilegible: documento PDF dañado o no válido");
  }
  // Cut after its pages: the library rebuilds what it can, or refuses; either way no crash.
  auto cut = extractor.extract_document(file_for("/d/x.pdf"), pdf.substr(0, pdf.size() * 3 / 4));
  if (!cut.ok()) {
    EXPECT_EQ(cut.error().kind(), state::AppError::Kind::Skipped);
  }
}

// A workbook read from disk whose cells no reader can read is still found by its name, with no
// text, and says why; other kinds that cannot be read are left out as before, and so is a
// workbook when no helper could be started (that says nothing of the file).
// The first half of a fixture, as a save or a copy cut short leaves it.
std::string first_half(const std::string& fixture) {
  const std::string bytes = read_fixture(fixture);
  return bytes.substr(0, bytes.size() / 2);
}

// A file read from disk whose content no reader can read (empty, as a file manager's "New
// document" makes it; cut short; not what its name says) is still found by its name, with no text,
// and says why; so is a workbook whose sheets cannot be found. A file that is read has no such note,
// and an empty text file is read (it holds no words). When no helper can be started, a file that
// needs one says nothing of its content and is left out, but an empty one is known so without it.
TEST(ExtractFile, AFileWhoseContentCannotBeReadIsFoundByItsNameAndSaysWhy) {
  char tmpl[] = "/tmp/yelto-unread-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::string misplaced = biff_workbook({sst({u"uno", u""})}, {{{label_sst(0, 0, 0), label_sst(1, 0, 1)}}});
  misplaced[misplaced.find(record(0x0085, "").substr(0, 2)) + 4] += 1;
  const std::string empty_reason(kEmptyFileReason);
  const struct {
    const char* name;
    std::string bytes;
    std::string why;  // "" for any reason the reader gives; "-" for a file that is read
  } cases[] = {
      {"vacio.pdf", "", empty_reason},
      {"vacio.docx", "", empty_reason},
      {"vacio.xlsx", "", empty_reason},
      {"vacio.xlsm", "", empty_reason},
      {"vacio.pptx", "", empty_reason},
      {"vacio.xls", "", empty_reason},
      {"roto.pdf", "esto no es un PDF", ""},
      {"cortado.docx", first_half("report.docx"), "no es un archivo ZIP"},
      {"cortado.xlsx", first_half("book.xlsx"), "no es un archivo ZIP"},
      {"cortado.xlsm", first_half("book.xlsx"), "no es un archivo ZIP"},
      {"cortado.pptx", first_half("slide_order.pptx"), "no es un archivo ZIP"},
      {"cortado.xls", first_half("legacy.xls"), ""},
      {"cuentas.xls", compound_file("Workbook", misplaced), "no se pudo leer ninguna hoja del libro"},
      {"informe.docx", read_fixture("report.docx"), "-"},
      {"hyperlinks.xls", read_fixture("hyperlinks.xls"), "-"},
      {"vacio.txt", "", "-"},
  };
  Extractor extractor(test_options());
  ExtractOptions missing = test_options();
  missing.helpers.path = dir + "/no-such-helper";
  Extractor without_helpers(missing);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    std::ofstream(path, std::ios::binary) << c.bytes;
    const std::optional<IndexDocument> doc = extractor.extract_file(file_for(path));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->title, c.name);
    EXPECT_EQ(doc->id, path);
    if (c.why == "-") {
      EXPECT_EQ(doc->unread, std::nullopt);
      continue;
    }
    EXPECT_EQ(doc->body, "");
    ASSERT_TRUE(doc->unread.has_value());
    if (c.why.empty()) {
      EXPECT_FALSE(doc->unread->empty());
      EXPECT_EQ(doc->unread->find("omitido"), std::string::npos) << *doc->unread;
    } else {
      EXPECT_EQ(*doc->unread, c.why);
    }
    const std::optional<IndexDocument> unhelped = without_helpers.extract_file(file_for(path));
    if (c.why == empty_reason) {
      ASSERT_TRUE(unhelped.has_value());
      EXPECT_EQ(unhelped->unread, empty_reason);
    } else {
      EXPECT_FALSE(unhelped.has_value());
    }
  }
  std::filesystem::remove_all(dir);
}

// A workbook of about 17 MiB whose allocation table sends the directory's chain past its end, on
// through 4.35 million sectors: the helper reads it within a limit far below what that chain would
// take, and the workbook is found by its name with the reader's reason, not as a helper that died.
TEST(ExtractFile, AWorkbookWhoseChainRunsPastItsEndCostsTheHelperNoMoreThanItHolds) {
  char tmpl[] = "/tmp/yelto-chain-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string xls = dir + "/cadena.xls";
  std::ofstream(xls, std::ios::binary) << testing::runaway_chain_file(34000, testing::RunawayChain::Directory);
  ExtractOptions options = test_options();
  options.limits.helper_memory = 1ull << 30;
  Extractor extractor(options);
  auto doc = extractor.extract_file(file_for(xls));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->body, "");
  EXPECT_EQ(doc->unread, "archivo de Office antiguo truncado");
  std::filesystem::remove_all(dir);
}

TEST(ExtractDocument, DamagedLegacyWorkbooks) {
  Extractor extractor(test_options());
  // Workbooks of which nothing can be read are errors, never an empty text: one with no sheet, and
  // one the library answers without a workbook (an empty shared string) whose only sheet is not
  // where the workbook lists it.
  std::string misplaced = biff_workbook({sst({u"uno", u""})}, {{{label_sst(0, 0, 0), label_sst(1, 0, 1)}}});
  misplaced[misplaced.find(record(0x0085, "").substr(0, 2)) + 4] += 1;
  const struct {
    const char* what;
    std::string bytes;
    std::string error;
  } unusable[] = {
      {"no sheet", compound_file("Workbook", biff_workbook({sst({u"uno"})}, {})), "el libro no tiene hojas"},
      {"sheet not where listed", compound_file("Workbook", misplaced), "no se pudo leer ninguna hoja del libro"},
  };
  for (const auto& c : unusable) {
    auto doc = extractor.extract_document(file_for("/d/x.xls"), c.bytes);
    ASSERT_FALSE(doc.ok()) << c.what << ": " << doc->body;
    EXPECT_EQ(doc.error().kind(), state::AppError::Kind::Other) << c.what;
    EXPECT_EQ(doc.error().display(), c.error) << c.what;
  }

  auto garbage = extractor.extract_document(file_for("/d/x.xls"), "no soy un libro");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().kind(), state::AppError::Kind::Other);
  const std::string xls = read_fixture("legacy.xls");
  auto cut = extractor.extract_document(file_for("/d/x.xls"), xls.substr(0, xls.size() / 2));
  ASSERT_FALSE(cut.ok());
  // The helper survives and reads the next file.
  auto good = extractor.extract_document(file_for("/d/x.xls"), xls);
  ASSERT_TRUE(good.ok()) << good.error().display();
}

}  // namespace
}  // namespace yelto::extract
