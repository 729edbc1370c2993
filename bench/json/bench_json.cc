// Reading and writing a 1 MiB pretty metadata document (an index's segment list with settings,
// schema and opstamp), in MB/s, beside nlohmann-json in the same run.
//
//   bench_json --benchmark_filter=Meta
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "morvane-common/fatal.h"
#include "morvane-common/json/reader.h"
#include "morvane-common/json/record.h"
#include "morvane-common/json/writer.h"

#include "bench/counting_allocator.h"

#ifdef KEL_BENCH_WITH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace json = morvane::common::json;
using morvane::common::Unit;
using kel_bench::g_allocations;

namespace {

// Builds one synthetic index description in memory, prints it once as pretty text, and times
// reading and writing that document in two styles: through a generic value tree and straight into
// or out of the structs here. make_meta feeds write_meta, whose output meta_text caches as the
// shared input of the parsing benchmarks; read_meta is the struct-side way back. The shape tables
// tie the two directions together by key name, and the read callbacks depend on the order of those
// tables. Throughput comes from the length of the text read or produced.
struct DeleteMeta {
  std::uint32_t num_deleted_docs = 0;
  std::uint64_t opstamp = 0;
};

struct SegmentMeta {
  std::string segment_id;
  std::uint32_t max_doc = 0;
  // Empty means no deletions were recorded: written as an explicit null, not left out.
  std::optional<DeleteMeta> deletes;
};

struct FieldEntry {
  std::string name;
  std::string type;
  bool stored = false;
  bool fast = false;
  std::string tokenizer;
};

// Writing uses all three members; read_meta fills only segments and opstamp, so schema stays empty
// after a read.
struct Meta {
  std::vector<SegmentMeta> segments;
  std::vector<FieldEntry> schema;
  std::uint64_t opstamp = 0;
};

// Derives a 36-character id in the 8-4-4-4-12 layout from the index alone, so repeated runs get
// the same text. Digits are taken from the low end of x: i = 1 starts with "51c7a4f7-", and i = 0
// gives zeros throughout, since multiplying zero changes nothing.
std::string segment_id(std::uint64_t i) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(36, '0');
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull;
  for (std::size_t p = 0; p < 36; ++p) {
    if (p == 8 || p == 13 || p == 18 || p == 23) {
      id[p] = '-';
      continue;
    }
    id[p] = kHex[x & 0xF];
    x = (x >> 4) | (x << 60);
    // Reached at p = 7, 15 and 31; position 23 is a dash and has already continued. Without this
    // remixing the 4-bit rotation would come round after 16 digits and repeat them.
    if ((p & 7) == 7) x *= 0xBF58476D1CE4E5B9ull;
  }
  return id;
}

// The target is approximate: 1 << 20 bytes gives 1048576 / 150 = 6990 segments, and the ten schema
// entries come on top.
Meta make_meta(std::size_t target_bytes) {
  Meta m;
  m.opstamp = 918273;
  const char* names[] = {"id", "title", "body", "path", "ext", "modified", "size", "from", "to", "folder"};
  for (std::size_t i = 0; i < 10; ++i) {
    m.schema.push_back({names[i], i % 3 == 0 ? "u64" : "text", i % 2 == 0, i % 4 == 0, "yelto_es"});
  }
  // About 150 bytes per segment record in the pretty form.
  for (std::size_t i = 0; i < target_bytes / 150; ++i) {
    // The remainder is taken before the addition, so max_doc stays within 1000 to 100999: i = 3000
    // gives 111000 % 100000 + 1000 = 12000.
    SegmentMeta s{segment_id(i), static_cast<std::uint32_t>(1000 + i * 37 % 100000), std::nullopt};
    // One segment in three carries deletions, so both the object and the null branch are
    // exercised. The count is at most 96, below the smallest max_doc.
    if (i % 3 == 0) s.deletes = DeleteMeta{static_cast<std::uint32_t>(i % 97), 1000 + i};
    m.segments.push_back(std::move(s));
  }
  return m;
}

void write_meta(json::Writer& w, const Meta& m) {
  w.begin_object();
  w.key("index_settings").begin_object();
  w.key("docstore_compression").string("lz4");
  w.key("docstore_blocksize").u64(16384);
  w.end_object();
  w.key("segments").begin_array();
  for (const SegmentMeta& s : m.segments) {
    w.begin_object();
    w.key("segment_id").string(s.segment_id);
    w.key("max_doc").u64(s.max_doc);
    w.key("deletes");
    if (s.deletes) {
      w.begin_object();
      w.key("num_deleted_docs").u64(s.deletes->num_deleted_docs);
      w.key("opstamp").u64(s.deletes->opstamp);
      w.end_object();
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.key("schema").begin_array();
  for (const FieldEntry& f : m.schema) {
    w.begin_object();
    w.key("name").string(f.name);
    w.key("type").string(f.type);
    w.key("options").begin_object();
    w.key("stored").boolean(f.stored);
    w.key("fast").boolean(f.fast);
    w.key("indexing").begin_object().key("record").string("position").key("tokenizer").string(f.tokenizer);
    // Closes, in turn, indexing, options and the field entry itself.
    w.end_object();
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.key("opstamp").u64(m.opstamp);
  w.end_object();
}

// Built on the first call and kept for the rest of the run, so callers may hold the reference.
// Benchmarks call it before their timed loop to keep generation out of the measurement.
const std::string& meta_text() {
  static const std::string text = [] {
    std::string out;
    json::Writer w(out, json::WriterOptions{.style = json::Style::Pretty});
    write_meta(w, make_meta(1 << 20));
    out += '\n';
    return out;
  }();
  return text;
}

// The position of an entry is the index the read callback receives, so reordering a table means
// renumbering its callback.
constexpr json::Field kDeleteFields[] = {{"num_deleted_docs"}, {"opstamp"}};
constexpr json::RecordShape kDeleteShape{"DeleteMeta", kDeleteFields};
// Optional covers a missing deletes key; a key present with null is handled by read_nullable
// instead.
constexpr json::Field kSegmentFields[] = {{"segment_id"}, {"max_doc"}, {"deletes", json::Presence::Optional}};
constexpr json::RecordShape kSegmentShape{"InnerSegmentMeta", kSegmentFields};
constexpr json::Field kMetaFields[] = {
    {"segments"}, {"index_settings", json::Presence::Optional}, {"schema"}, {"opstamp"}};
constexpr json::RecordShape kMetaShape{"UntrackedIndexMeta", kMetaFields};

json::JsonResult<DeleteMeta> read_delete(json::Source& src) {
  DeleteMeta d;
  KEL_TRY_STATUS(json::read_record(src, kDeleteShape, [&](std::size_t i, json::Source& in) -> json::JsonStatus {
    if (i == 0) d.num_deleted_docs = KEL_TRY(json::read_u32(in));
    else d.opstamp = KEL_TRY(json::read_u64(in));
    return Unit{};
  }));
  return d;
}

json::JsonResult<Meta> read_meta(json::Source& src) {
  Meta m;
  // Cases follow kMetaFields, not the order in the text, where write_meta puts index_settings
  // first.
  KEL_TRY_STATUS(json::read_record(src, kMetaShape, [&](std::size_t i, json::Source& in) -> json::JsonStatus {
    switch (i) {
      case 0:
        return json::read_array(in, [&](json::Source& e) -> json::JsonStatus {
          SegmentMeta s;
          KEL_TRY_STATUS(json::read_record(e, kSegmentShape, [&](std::size_t j, json::Source& f) -> json::JsonStatus {
            switch (j) {
              case 0: s.segment_id = KEL_TRY(json::read_string(f)); break;
              case 1: s.max_doc = KEL_TRY(json::read_u32(f)); break;
              case 2: s.deletes = KEL_TRY(json::read_nullable(f, read_delete)); break;
            }
            return Unit{};
          }));
          m.segments.push_back(std::move(s));
          return Unit{};
        });
      // Settings and schema are passed over without being stored, so this read builds less than
      // the value-tree read does.
      case 1: return in.skip_value();
      case 2: return in.skip_value();
      case 3: m.opstamp = KEL_TRY(json::read_u64(in)); break;
    }
    return Unit{};
  }));
  return m;
}

// The parsed tree is destroyed at the end of each pass, so freeing it counts in the time.
void BM_MetaReadValue(benchmark::State& state) {
  const std::string& text = meta_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    KEL_ASSERT(v.ok());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MetaReadValue)->Unit(benchmark::kMillisecond);

void BM_MetaReadRecords(benchmark::State& state) {
  const std::string& text = meta_text();
  for (auto _ : state) {
    auto m = json::read_text(text, read_meta);
    KEL_ASSERT(m.ok());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MetaReadRecords)->Unit(benchmark::kMillisecond);

void BM_MetaWriteRecords(benchmark::State& state) {
  const Meta m = make_meta(1 << 20);
  std::string out;
  // The cached text is this same document plus a newline, so the buffer never has to grow inside
  // the loop. Reserving before the counter is sampled keeps this allocation out of allocs_per_doc.
  out.reserve(meta_text().size());
  const std::uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    out.clear();
    json::Writer w(out, json::WriterOptions{.style = json::Style::Pretty});
    write_meta(w, m);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs_per_doc"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - allocations_before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_MetaWriteRecords)->Unit(benchmark::kMillisecond);

// Parsing happens once outside the loop; only turning the tree into a fresh string is timed,
// unlike the record writer, which reuses its buffer.
void BM_MetaWriteValue(benchmark::State& state) {
  const auto v = json::parse(meta_text());
  KEL_ASSERT(v.ok());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = json::to_text(*v, json::WriterOptions{.style = json::Style::Pretty});
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MetaWriteValue)->Unit(benchmark::kMillisecond);

#ifdef KEL_BENCH_WITH_NLOHMANN
void BM_MetaReadNlohmann(benchmark::State& state) {
  const std::string& text = meta_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MetaReadNlohmann)->Unit(benchmark::kMillisecond);

// The library's default object type sorts its keys, so member order differs from write_meta's; the
// rate therefore uses the length of its own output.
void BM_MetaWriteNlohmann(benchmark::State& state) {
  const auto v = nlohmann::json::parse(meta_text());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = v.dump(2);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MetaWriteNlohmann)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
