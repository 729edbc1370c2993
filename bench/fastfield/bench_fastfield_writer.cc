// The fast fields writer over 1 M documents of the program's ten fast fields (source and ext as
// text, modified_ms i64, size u64, five u64 sort keys, has_att u64): recording rate (values/s),
// heap allocations per value (all, and over the second half, the steady state), mem_usage against
// the heap the process actually grew by, the serialisation time and the written bytes per value.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/counting_allocator.h"
#include "morvane/src/fastfield/writer.h"

using namespace morvane;

namespace {

// Must be a whole multiple of kBatch, since the recording loop adds full batches while the
// per-value figures divide by kDocs. Here 1,000,000 / 10,000 gives 100 batches.
constexpr uint32_t kDocs = 1'000'000;
constexpr uint32_t kBatch = 10'000;
// Has to match the values added to a document below: source, ext, modified, size, five sort keys
// and has_att make 10. It is a double, so the per-value divisions are not integer ones.
constexpr double kFieldsPerDoc = 10;

// Bytes the heap holds (small blocks and mapped chunks).
uint64_t heap_in_use() {
  // glibc reports blocks carved from its arenas (uordblks) apart from large blocks mapped on their
  // own (hblkhd). A big column buffer may be in either, so both are added.
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Discards what it is given and keeps only the byte count, so the serialisation time holds no disk
// writes and the output size is still known.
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

// Keeps the field handles next to the schema that issued them; the document generator needs both
// to agree.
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
    // The sort keys are fast fields only, without the index flag the other numeric fields carry.
    for (int k = 0; k < 5; ++k) sorts[k] = sb.add_field(schema::FieldEntry::new_u64(names[k], schema::FAST_NUMERIC));
    has_att = sb.add_field(schema::FieldEntry::new_u64("has_att", schema::INDEXED_NUMERIC | schema::FAST_NUMERIC));
    schema = std::move(sb).build();
  }
};

// Packs the first 8 bytes with the first one highest, so comparing the integers orders words as
// comparing those bytes would. "ab" gives 0x6162000000000000: short words are padded with zeros,
// and words that share 8 bytes share a key. The unsigned cast keeps bytes above 0x7F from
// sign-extending over the earlier ones.
uint64_t sort_key(const std::string& w) {
  uint64_t k = 0;
  for (size_t i = 0; i < 8; ++i) k = (k << 8) | (i < w.size() ? static_cast<uint8_t>(w[i]) : 0);
  return k;
}

void BM_RecordProgramFields(benchmark::State& state) {
  const ProgramSchema ps;
  std::vector<std::string> words;
  std::ifstream in("/usr/share/dict/american-english");
  for (std::string w; std::getline(in, w);) words.push_back(w);
  if (words.empty()) words = {"fallback"};
  const char* sources[] = {"file", "file", "file", "mail", "attachment"};
  const char* exts[] = {"pdf", "docx", "txt", "xlsx", "pptx", "md", "html", "csv", "eml", "jpg", ""};
  // Fixed seed, so runs with the same word list record the same values.
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    const uint64_t heap_before = heap_in_use();
    auto w = fastfield::FastFieldsWriter::from_schema(ps.schema, tokenizer::TokenizerManager());
    std::vector<schema::Document> batch;
    double seconds = 0;
    uint64_t allocations = 0, late_allocations = 0;
    int64_t modified = 1'600'000'000'000;
    for (uint32_t start = 0; start < kDocs; start += kBatch) {
      batch.clear();
      for (uint32_t d = 0; d < kBatch; ++d) {
        schema::Document doc;
        doc.add_field_value(ps.source, sources[rng() % 5]);
        doc.add_field_value(ps.ext, exts[rng() % 11]);
        modified += static_cast<int64_t>(rng() % 100'000);
        doc.add_field_value(ps.modified, modified);
        // The shift binds tighter than the |, so this is a power of two up to 2^23 with random low
        // 10 bits: shift 20 and low part 5 give 1,048,581.
        doc.add_field_value(ps.size, uint64_t{1} << (rng() % 24) | rng() % 1024);
        for (int k = 0; k < 5; ++k) doc.add_field_value(ps.sorts[k], sort_key(words[rng() % words.size()]));
        doc.add_field_value(ps.has_att, rng() % 4 == 0 ? uint64_t{1} : uint64_t{0});
        batch.push_back(std::move(doc));
      }
      // Both counters are read around add_document alone, which leaves the cost of building the
      // documents out of the time and the allocations.
      const uint64_t a0 = kel_bench::allocation_count();
      const auto t0 = std::chrono::steady_clock::now();
      for (const schema::Document& doc : batch)
        if (!w->add_document(doc).ok()) std::abort();
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const uint64_t a = kel_bench::allocation_count() - a0;
      allocations += a;
      // Batches starting at 500,000 or later are the second half, 50 of 100, which is why the
      // steady figure divides by values / 2.
      if (start >= kDocs / 2) late_allocations += a;
    }
    // Destroys the last documents before the heap is read, so the values they own do not count as
    // growth of the writer.
    batch = {};
    const uint64_t mem_usage = w->mem_usage();
    const uint64_t heap_after = heap_in_use();
    CountingNullSink sink;
    const auto t0 = std::chrono::steady_clock::now();
    // Serialising consumes the writer, so mem_usage and the heap have to be read before this.
    if (!std::move(*w).serialize(sink, std::nullopt).ok()) std::abort();
    const double serialize_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The reported time is recording only; serialisation has its own counter.
    state.SetIterationTime(seconds);
    const double values = kDocs * kFieldsPerDoc;
    state.counters["values_per_s"] = values / seconds;
    state.counters["allocs_per_value"] = allocations / values;
    state.counters["steady_allocs_per_value"] = late_allocations / (values / 2);
    state.counters["mem_usage_MB"] = mem_usage / 1e6;
    state.counters["heap_growth_MB"] = (heap_after - heap_before) / 1e6;
    state.counters["serialize_ms"] = serialize_s * 1e3;
    state.counters["bytes_per_value"] = sink.count() / values;
  }
}

}  // namespace

// One iteration already records the million documents, and the counters are overwritten by each
// iteration.
BENCHMARK(BM_RecordProgramFields)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
