// The merge of eight segments of real text: documents/s and the peak of the merge's own memory
// (the allocator's bytes in use, and the anonymous resident memory, above what the process held
// before it, sampled every millisecond; the mapped input files are left out, the kernel pages them
// as it likes), for segments of 100,000 documents
// and, to show how memory follows the number of rows, of a quarter of that. Documents are the
// paragraphs of the corpus (a title line and the paragraph, both with positions; the title
// stored; two fast fields: the paragraph's length and its first word), from KEL_CORPUS or the
// Debian Python documentation.
//
//   scripts/build.sh bench && build/bench/bench/peers/bench_merge [docs per segment, default 100000]
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/indexer/index_merger.h"
#include "morvane/src/indexer/segment_writer.h"
#include "morvane/src/indexer/testing/corpus.h"

namespace fs = std::filesystem;
using namespace morvane;

namespace {

std::uint64_t status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  return 0;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Fields {
  schema::Field title, body, size, word;
};

schema::Schema bench_schema(Fields& f) {
  schema::SchemaBuilder b;
  schema::TextOptions text;
  text.indexing = schema::TextFieldIndexing{}.set_record_option(schema::IndexRecordOption::WithFreqsAndPositions);
  f.title = b.add_text_field("title", text | schema::STORED_FLAG);
  f.body = b.add_text_field("body", text);
  f.size = b.add_u64_field("size", schema::FAST_NUMERIC);
  f.word = b.add_text_field("word", schema::RAW_STRING_OPTIONS | schema::FAST_FLAG);
  return std::move(b).build();
}

// Kilobytes the allocator has handed out and not taken back (heap chunks in use plus mapped
// chunks). The resident size alone does not show the merge: its allocations reuse heap pages the
// segment writers freed, which are resident already.
std::uint64_t heap_in_use_kb() {
  const struct mallinfo2 m = ::mallinfo2();
  return (m.uordblks + m.hblkhd) / 1024;
}

// The highest of the allocator's bytes in use and of the anonymous resident memory seen while it
// runs (each sampled every millisecond).
class AnonPeak {
 public:
  AnonPeak() : thread_([this] {
      while (!stop_.load()) {
        peak_.store(std::max(peak_.load(), status_kb("RssAnon:")));
        heap_peak_.store(std::max(heap_peak_.load(), heap_in_use_kb()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  std::uint64_t stop() {
    stop_.store(true);
    thread_.join();
    return std::max(peak_.load(), status_kb("RssAnon:"));
  }
  std::uint64_t heap_peak() const { return heap_peak_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<std::uint64_t> heap_peak_{0};
  std::thread thread_;
};

void run(const std::vector<indexer::testing::CorpusDocument>& all, std::size_t per_segment) {
  const fs::path dir = fs::temp_directory_path() / ("kel-merge-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  Fields f;
  const schema::Schema schema = bench_schema(f);
  auto d = directory::MmapDirectory::open(dir.string());
  const index::Index index = *index::Index::open_or_create(*d, schema);
  std::vector<index::Segment> segments;
  std::uint64_t bytes = 0;
  for (int s = 0; s < 8; ++s) {
    index::Segment segment = index.new_segment();
    auto w = indexer::SegmentWriter::for_segment(4'000'000'000ull, segment);
    for (std::size_t i = 0; i < per_segment; ++i) {
      const auto& doc = all[(s * per_segment + i) % all.size()];
      schema::Document sd;
      sd.add_field_value(f.title, schema::OwnedValue(doc.title));
      sd.add_field_value(f.body, schema::OwnedValue(doc.body));
      sd.add_field_value(f.size, schema::OwnedValue(std::uint64_t{doc.body.size()}));
      sd.add_field_value(f.word, schema::OwnedValue(doc.body.substr(0, doc.body.find(' '))));
      bytes += doc.title.size() + doc.body.size();
      if (!w->add_document(indexer::AddOperation{0, std::move(sd)}).ok()) std::abort();
    }
    if (!std::move(*w).finalize().ok()) std::abort();
    segments.push_back(index::Segment{segment.index, segment.meta.with_max_doc(static_cast<std::uint32_t>(per_segment))});
  }
  const std::string load_before = load_average();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::uint64_t base = status_kb("RssAnon:");
    const std::uint64_t heap_base = heap_in_use_kb();
    AnonPeak sampler;
    const double start = now();
    auto merger = indexer::IndexMerger::open(schema, index.settings(), segments);
    const index::Segment out = index.new_segment();
    auto n = std::move(*merger).write(*indexer::SegmentSerializer::for_segment(out, true));
    const double seconds = now() - start;
    if (!n.ok()) std::abort();
    const std::uint64_t peak = sampler.stop();
    const std::uint64_t heap_peak = sampler.heap_peak();
    std::printf("8 x %7zu documents (%.0f MB of text): %.2f s, %.0f documents/s, %.1f MB/s, peak %.1f MB of anonymous memory and "
                "%.1f MB of heap in use above the start, load %s-%s\n",
                per_segment, bytes / 1e6, seconds, *n / seconds, bytes / 1e6 / seconds, (peak > base ? peak - base : 0) / 1024.0,
                (heap_peak > heap_base ? heap_peak - heap_base : 0) / 1024.0, load_before.c_str(), load_average().c_str());
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t per_segment = argc > 1 ? std::stoul(argv[1]) : 100'000;
  const auto files = indexer::testing::load_corpus();
  const auto docs = indexer::testing::corpus_documents(files, per_segment * 8);
  if (docs.empty()) {
    std::fprintf(stderr, "no corpus text at %s\n", indexer::testing::corpus_source().c_str());
    return 2;
  }
  std::printf("corpus %s\n", indexer::testing::corpus_source().c_str());
  run(docs, per_segment / 4);
  run(docs, per_segment);
  return 0;
}
