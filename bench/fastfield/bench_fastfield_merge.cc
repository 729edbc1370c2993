// The fast-field side of a segment merge: 8 segments of the program's ten fast fields (source and
// ext as text, modified_ms i64, size u64, five u64 sort keys, has_att u64), merged stacked, stacked
// with 10 % of the documents deleted, shuffled as a sorted index interleaves them, and in a random
// order. Figures: documents merged per second; the peak memory the merge adds (resident: VmHWM
// over VmRSS before it, after the peak is reset; heap: the peak of live operator-new bytes over
// those before it; the inputs and the row order are in memory before it starts and are not
// counted); the merged file's size. Run at 100,000 and 400,000 documents a segment: the added peak
// must not grow with the rows.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "morvane/src/fastfield/merge.h"
#include "morvane/src/fastfield/writer.h"

using namespace morvane;

// Live heap bytes and their peak, counted by the replaced operator new/delete below.
namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
void note_alloc(void* p) {
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  for (int64_t peak = g_peak.load(); now > peak && !g_peak.compare_exchange_weak(peak, now);) {
  }
}
}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr) g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr uint32_t kSegments = 8;

class CountingNullSink final : public fst::raw::ByteSink {
 public:
  common::Status<common::IoErrorPtr> write(std::span<const uint8_t> bytes) override {
    count_ += bytes.size();
    return common::Unit{};
  }
  common::Status<common::IoErrorPtr> flush() override { return common::Unit{}; }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

// A /proc/self/status figure in kB.
uint64_t status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::string(key).size()));
  return 0;
}

// Resets the peak resident size to the current one (VmHWM = VmRSS).
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct ProgramSchema {
  schema::Schema schema;
  schema::Field source, ext, modified, size, sorts[5], has_att;
  ProgramSchema() {
    schema::TextOptions text = schema::RAW_STRING_OPTIONS;
    text.fast = schema::FastFieldTextOptions::flag(true);
    schema::SchemaBuilder sb;
    source = sb.add_field(schema::FieldEntry::new_text("source", text));
    ext = sb.add_field(schema::FieldEntry::new_text("ext", text));
    modified = sb.add_field(schema::FieldEntry::new_i64("modified_ms", schema::INDEXED_NUMERIC | schema::FAST_NUMERIC));
    size = sb.add_field(schema::FieldEntry::new_u64("size", schema::INDEXED_NUMERIC | schema::FAST_NUMERIC));
    const char* names[] = {"name_sort", "from_sort", "to_sort", "folder_sort", "ext_sort"};
    for (int k = 0; k < 5; ++k) sorts[k] = sb.add_field(schema::FieldEntry::new_u64(names[k], schema::FAST_NUMERIC));
    has_att = sb.add_field(schema::FieldEntry::new_u64("has_att", schema::INDEXED_NUMERIC | schema::FAST_NUMERIC));
    schema = std::move(sb).build();
  }
};

uint64_t sort_key(const std::string& w) {
  uint64_t k = 0;
  for (size_t i = 0; i < 8; ++i) k = (k << 8) | (i < w.size() ? static_cast<uint8_t>(w[i]) : 0);
  return k;
}

// The segments' ".fast" payloads, built once per row count.
const std::vector<std::vector<uint8_t>>& segments(uint32_t rows) {
  static uint32_t built_rows = 0;
  static std::vector<std::vector<uint8_t>> files;
  if (built_rows == rows) return files;
  files.clear();
  const ProgramSchema ps;
  std::vector<std::string> words;
  std::ifstream in("/usr/share/dict/american-english");
  for (std::string w; std::getline(in, w);) words.push_back(w);
  if (words.empty()) words = {"fallback"};
  const char* sources[] = {"file", "file", "file", "mail", "attachment"};
  const char* exts[] = {"pdf", "docx", "txt", "xlsx", "pptx", "md", "html", "csv", "eml", "jpg", ""};
  std::mt19937_64 rng(3);
  int64_t modified = 1'600'000'000'000;
  for (uint32_t s = 0; s < kSegments; ++s) {
    auto w = fastfield::FastFieldsWriter::from_schema(ps.schema, tokenizer::TokenizerManager());
    for (uint32_t d = 0; d < rows; ++d) {
      schema::Document doc;
      doc.add_field_value(ps.source, sources[rng() % 5]);
      doc.add_field_value(ps.ext, exts[rng() % 11]);
      modified += static_cast<int64_t>(rng() % 100'000);
      doc.add_field_value(ps.modified, modified);
      doc.add_field_value(ps.size, uint64_t{1} << (rng() % 24) | rng() % 1024);
      for (int k = 0; k < 5; ++k) doc.add_field_value(ps.sorts[k], sort_key(words[rng() % words.size()]));
      doc.add_field_value(ps.has_att, rng() % 4 == 0 ? uint64_t{1} : uint64_t{0});
      if (!w->add_document(doc).ok()) std::abort();
    }
    fst::raw::VecSink sink;
    if (!std::move(*w).serialize(sink, std::nullopt).ok()) std::abort();
    files.push_back(sink.take());
  }
  built_rows = rows;
  return files;
}

// Shuffled: the segments' documents taken in turn (the merge of segments sorted by a field whose
// values spread alike); Random: a random permutation, the worst case for reading the inputs.
enum Mode { kStacked = 0, kStackedWithDeletes = 1, kShuffled = 2, kRandom = 3 };

void BM_MergeFastFields(benchmark::State& state) {
  const uint32_t rows = static_cast<uint32_t>(state.range(0));
  const Mode mode = static_cast<Mode>(state.range(1));
  const auto& files = segments(rows);
  std::vector<columnar::ColumnarReader> readers;
  for (const auto& f : files)
    readers.push_back(*columnar::ColumnarReader::open(
        common::FileSlice::from_owned_bytes(common::OwnedBytes::copy_from(f))));
  std::vector<const columnar::ColumnarReader*> ptrs;
  for (const auto& r : readers) ptrs.push_back(&r);
  const ProgramSchema ps;
  const std::vector<columnar::RequiredColumn> required = fastfield::required_fast_columns(ps.schema);
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    columnar::MergeRowOrder order = columnar::stacked_row_order(ptrs);
    if (mode != kStacked) {
      columnar::MergeRowOrder::Shuffled s;
      if (mode == kShuffled) {
        for (uint32_t d = 0; d < rows; ++d)
          for (uint32_t i = 0; i < kSegments; ++i) s.new_to_old.push_back({i, d});
        s.alive_bitsets.resize(kSegments);
      }
      for (uint32_t i = 0; i < kSegments && mode != kShuffled; ++i) {
        common::BitSet alive = common::BitSet::new_full(rows);
        if (mode == kStackedWithDeletes)
          for (uint32_t d = 0; d < rows; ++d)
            if (rng() % 10 == 0) alive.remove(d);
        for (uint32_t d = 0; d < rows; ++d)
          if (alive.contains(d)) s.new_to_old.push_back({i, d});
        if (mode == kStackedWithDeletes) s.alive_bitsets.emplace_back(common::ReadOnlyBitSet::from_bitset(alive));
        else s.alive_bitsets.emplace_back();
      }
      if (mode == kRandom) std::shuffle(s.new_to_old.begin(), s.new_to_old.end(), rng);
      order = std::move(s);
    }
    const uint32_t merged_rows = order.num_rows();
    CountingNullSink sink;
    malloc_trim(0);  // freed memory the allocator kept would hide what the merge adds
    const uint64_t rss_before = status_kb("VmRSS:");
    reset_peak();
    const int64_t heap_before = g_live.load();
    g_peak.store(heap_before);
    const auto t0 = std::chrono::steady_clock::now();
    if (!fastfield::merge_fast_fields(ptrs, required, std::move(order), sink).ok()) std::abort();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t peak = status_kb("VmHWM:");
    state.SetIterationTime(seconds);
    state.counters["docs_per_s"] = merged_rows / seconds;
    state.counters["rss_peak_added_MB"] = (peak > rss_before ? peak - rss_before : 0) / 1e3;
    state.counters["heap_peak_added_MB"] = static_cast<double>(g_peak.load() - heap_before) / 1e6;
    state.counters["out_MB"] = sink.count() / 1e6;
  }
}

}  // namespace

BENCHMARK(BM_MergeFastFields)
    ->ArgsProduct({{100'000, 400'000}, {kStacked, kStackedWithDeletes, kShuffled, kRandom}})
    ->ArgNames({"rows", "mode"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
