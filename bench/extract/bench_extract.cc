// Extraction over a corpus of real documents built by make-corpus:
//
//   /work/shared/tools/make-corpus build/corpus [--office]
//   KEL_CORPUS=build/corpus bench_extract
//
// Extract/<kind>: extract_document over every file of that kind, read into memory beforehand, on
//   one thread (bytes/s is the kind's MB/s of input, over wall time: PDF and xls work happens in
//   the helper process).
// ScanAndExtract/<threads>: the whole folder scanned and extracted on a pool of that many threads
//   with as many helpers, files read from disk (page cache warm after the first run).
// HelperRoundTrip / InProcess*: the cost of the helper process per file: a workbook the library
//   refuses at its first bytes through the helper and in process, and one small PDF both ways.
// crafted_workbook/<shape>: the helper's legacy workbook job (the library, then the record reader)
//   in process over workbooks built to make a reader that pays for nothing it gives up, or looks
//   at one thing over and over, spend time growing with their sheets times their runs (no corpus
//   needed): SheetsBeforeOneRun, 4,096 sheets listed inside one another before one text cell and
//   65,536 empty CONTINUE records (420 KiB); SheetsGatheringOneRow, 1,024 such sheets that each
//   gather close to the text limit from one long shared string before they turn out unreadable
//   (380 KiB); OneFormatCodeForManyCellFormats, 40,000 cell formats that all name one custom
//   number format of 60,000 characters (1 MiB). The first read of a process also pays for the
//   fresh memory of the text it gathers: a shape whose first iteration passes the minimum time
//   is measured on that one alone.
// crafted_xlsx/<shape>: the helper's xlsx job in process over workbooks of the same intent:
//   OneFormatCodeForManyCellStyles, 400,000 cell styles that all name one custom number format of
//   60,000 characters (some 20 KB deflated); SheetsOverOneUnreadablePart, one sheet part listed
//   200 times whose row of 40 cells shows one shared string of 1 MB before a cell that cannot be
//   read (some 3 KB deflated).
// crafted_docx/<shape>: the helper's Word job in process: ManyNamespacesBeforeManyRuns, a root of
//   40,000 namespace declarations before 2,000,000 text runs (some 250 KB deflated);
//   CrowdedTagBelowOpenElements, one element of 200,000 attributes inside 300 open elements (some
//   450 KB deflated); CrowdedTagBelowOpenElementsUtf7, the same in a part declared UTF-7 whose
//   attributes write their ="" in UTF-7's base64 (some 500 KB deflated).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "yelto-extract/src/lib/extractor.h"
#include "yelto-extract/src/lib/helper/helper_jobs.h"
#include "yelto-extract/src/lib/helper_protocol.h"
#include "yelto-extract/src/lib/limits.h"
#include "yelto-extract/src/lib/scan.h"
#include "yelto-extract/tests/legacy_workbook_builder.h"
#include "yelto-extract/tests/xlsx_builder.h"

namespace ye = yelto::extract;

namespace {

std::string corpus_dir() {
  const char* dir = std::getenv("KEL_CORPUS");
  return dir != nullptr ? dir : "build/corpus";
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Loaded {
  ye::SourceFile file;
  std::string bytes;
};

// Files of the corpus by kind, loaded once.
const std::map<ye::FileKind, std::vector<Loaded>>& corpus() {
  static const auto* loaded = [] {
    auto* by_kind = new std::map<ye::FileKind, std::vector<Loaded>>();
    for (auto& f : ye::scan_paths({corpus_dir()})) {
      std::string bytes = f.kind == ye::FileKind::Image ? std::string() : read_all(f.path);
      (*by_kind)[f.kind].push_back({std::move(f), std::move(bytes)});
    }
    return by_kind;
  }();
  return *loaded;
}

ye::ExtractOptions options(std::size_t helpers) {
  ye::ExtractOptions o;
  o.helpers.path = KEL_EXTRACT_HELPER;
  o.helpers.count = helpers;
  return o;
}

void extract_kind(benchmark::State& state, ye::FileKind kind) {
  const auto it = corpus().find(kind);
  if (it == corpus().end() || it->second.empty()) {
    state.SkipWithError("no file of this kind in the corpus (KEL_CORPUS)");
    return;
  }
  ye::Extractor extractor(options(1));
  std::int64_t bytes = 0, files = 0, failed = 0;
  for (auto _ : state) {
    for (const Loaded& l : it->second) {
      auto doc = extractor.extract_document(l.file, l.bytes);
      if (!doc.ok()) ++failed;
      benchmark::DoNotOptimize(doc);
      bytes += static_cast<std::int64_t>(l.bytes.size());
      ++files;
    }
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(files);
  state.counters["files"] = static_cast<double>(it->second.size());
  state.counters["failed"] = static_cast<double>(failed) / static_cast<double>(state.iterations());
}

void scan_and_extract(benchmark::State& state) {
  const std::size_t threads = state.range(0) == 0 ? std::thread::hardware_concurrency()
                                                  : static_cast<std::size_t>(state.range(0));
  ye::Extractor extractor(options(threads));
  ye::ThreadPool pool(threads);
  std::int64_t files = 0, docs = 0;
  for (auto _ : state) {
    const auto scanned = ye::scan_paths({corpus_dir()});
    const auto out = extractor.extract_files(scanned, pool);
    files += static_cast<std::int64_t>(scanned.size());
    docs += static_cast<std::int64_t>(out.size());
  }
  state.SetItemsProcessed(files);
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["extracted"] = static_cast<double>(docs) / static_cast<double>(state.iterations());
}

void helper_round_trip(benchmark::State& state) {
  ye::Extractor extractor(options(1));
  ye::SourceFile f;
  f.id = f.path = "/x.xls";
  f.kind = ye::FileKind::Xls;
  for (auto _ : state) benchmark::DoNotOptimize(extractor.extract_document(f, "not a workbook"));
}

void in_process_refusal(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ye::helper::xls_text("not a workbook", 1 << 20));
}

const Loaded* smallest_pdf() {
  const auto it = corpus().find(ye::FileKind::Pdf);
  if (it == corpus().end()) return nullptr;
  const Loaded* best = nullptr;
  for (const Loaded& l : it->second) {
    if (best == nullptr || l.bytes.size() < best->bytes.size()) best = &l;
  }
  return best;
}

void helper_small_pdf(benchmark::State& state) {
  const Loaded* pdf = smallest_pdf();
  if (pdf == nullptr) return state.SkipWithError("no PDF in the corpus");
  ye::Extractor extractor(options(1));
  for (auto _ : state) benchmark::DoNotOptimize(extractor.extract_document(pdf->file, pdf->bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(pdf->bytes.size()) * state.iterations());
}

void in_process_small_pdf(benchmark::State& state) {
  const Loaded* pdf = smallest_pdf();
  if (pdf == nullptr) return state.SkipWithError("no PDF in the corpus");
  ye::helper::init_jobs();
  for (auto _ : state) benchmark::DoNotOptimize(ye::helper::pdf_text(pdf->bytes, 256u << 20));
  state.SetBytesProcessed(static_cast<std::int64_t>(pdf->bytes.size()) * state.iterations());
}

void crafted_workbook(benchmark::State& state, const std::string& stream) {
  const std::string bytes = ye::testing::compound_file("Workbook", stream);
  const std::uint64_t limit = ye::ExtractLimits().document_text;
  bool ok = false;
  for (auto _ : state) {
    const ye::helper::JobResult read = ye::helper::xls_text(bytes, limit);
    ok = read.ok;
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
  state.counters["read"] = ok ? 1 : 0;
}

void crafted_xlsx(benchmark::State& state, const std::string& bytes) {
  const std::uint64_t limit = ye::ExtractLimits().zip_inflate;
  bool ok = false;
  for (auto _ : state) {
    const ye::helper::JobResult read =
        ye::helper::office_text(static_cast<std::uint8_t>(ye::helper_protocol::Job::Xlsx), bytes, -1, limit);
    ok = read.ok;
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
  state.counters["read"] = ok ? 1 : 0;
}

void crafted_docx(benchmark::State& state, const std::string& bytes) {
  const std::uint64_t limit = ye::ExtractLimits().zip_inflate;
  bool ok = false;
  for (auto _ : state) {
    const ye::helper::JobResult read =
        ye::helper::office_text(static_cast<std::uint8_t>(ye::helper_protocol::Job::Docx), bytes, -1, limit);
    ok = read.ok;
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
  state.counters["read"] = ok ? 1 : 0;
}

}  // namespace

BENCHMARK_CAPTURE(extract_kind, Txt, ye::FileKind::Txt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(extract_kind, Csv, ye::FileKind::Csv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(extract_kind, Markdown, ye::FileKind::Markdown)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(extract_kind, Html, ye::FileKind::Html)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(extract_kind, Pdf, ye::FileKind::Pdf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(extract_kind, Docx, ye::FileKind::Docx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(extract_kind, Xlsx, ye::FileKind::Xlsx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(extract_kind, Pptx, ye::FileKind::Pptx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(extract_kind, Xls, ye::FileKind::Xls)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(extract_kind, Image, ye::FileKind::Image)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(scan_and_extract)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(helper_round_trip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(in_process_refusal)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(helper_small_pdf)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(in_process_small_pdf)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(crafted_workbook, SheetsBeforeOneRun, ye::testing::sheets_before_one_run(4096, 65536))
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(crafted_workbook, SheetsGatheringOneRow, ye::testing::sheets_gathering_one_row(1024, 349, 320 << 10))
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(crafted_workbook, OneFormatCodeForManyCellFormats,
                  ye::testing::one_format_code_for_many_cell_formats(60000, 40000))
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(crafted_xlsx, OneFormatCodeForManyCellStyles,
                  ye::testing::one_format_code_for_many_cell_styles(60000, 400000))
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(crafted_xlsx, SheetsOverOneUnreadablePart,
                  ye::testing::sheets_over_one_unreadable_part(200, 40, 1 << 20))
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(crafted_docx, ManyNamespacesBeforeManyRuns, ye::testing::namespaces_before_many_runs(40000, 2000000))
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(crafted_docx, CrowdedTagBelowOpenElements, ye::testing::crowded_tag_below_open_elements(300, 200000))
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(crafted_docx, CrowdedTagBelowOpenElementsUtf7,
                  ye::testing::crowded_tag_below_open_elements(300, 200000, true))
    ->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
