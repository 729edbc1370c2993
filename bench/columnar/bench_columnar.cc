// Fast-field columns over 10 M values.
//   get_val ns (random rows) and serialise MB/s (8 input bytes a value) for sorted timestamps,
//   random u64 and 8-byte sort keys of words, each codec forced and as chosen;
//   docs_in_value_range documents/s on 10 M documents, full and optional (10 % with a value), in
//   slices of 100,000 documents as the range query fetches them, scalar and vector filters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "morvane-bitpacker/src/bitpacker.h"
#include "morvane-columnar/columnar.h"

using namespace morvane;
using namespace morvane::columnar;

namespace {

constexpr size_t kValues = 10'000'000;

// The values are also benchmark arguments, indexes into the cache in values() and offsets to its
// seed, so a further kind needs a larger cache as well as a name.
enum Data { Timestamps, RandomU64, SortKeys };
const char* data_name(int d) { return d == Timestamps ? "timestamps" : d == RandomU64 ? "random_u64" : "sort_keys"; }

// First eight bytes of a word, big-endian, zero-padded (the program's sort keys).
uint64_t sort_key(const std::string& w) {
  uint64_t k = 0;
  // Putting the first byte highest makes number order follow byte order: "ab" becomes
  // 0x6162000000000000. The cast keeps bytes from 0x80 up from being sign-extended over the bytes
  // already placed. Words that agree in their first eight bytes get the same key.
  for (size_t i = 0; i < 8; ++i) k = (k << 8) | (i < w.size() ? static_cast<uint8_t>(w[i]) : 0);
  return k;
}

// Each data set is built on first request and kept until the process ends, so the benchmarks share
// the same 10 M values and the returned reference stays valid. An empty vector marks a set that is
// not built yet.
const std::vector<uint64_t>& values(int data) {
  static std::vector<uint64_t> cache[3];
  std::vector<uint64_t>& v = cache[data];
  if (!v.empty()) return v;
  std::mt19937_64 rng(42 + data);
  v.resize(kValues);
  if (data == Timestamps) {
    uint64_t t = 1'700'000'000'000;  // milliseconds
    // Steps are 0 to 1,999 ms, so the values never fall but neighbours can be equal.
    for (auto& x : v) x = (t += rng() % 2000);
  } else if (data == RandomU64) {
    for (auto& x : v) x = rng();
  } else {
    std::vector<std::string> words;
    std::ifstream in("/usr/share/dict/american-english");
    for (std::string w; std::getline(in, w);) words.push_back(w);
    // Without the word list each value is the same key, a constant column. Sort-key figures are
    // therefore comparable only between machines with the same list.
    if (words.empty()) words = {"fallback"};
    for (auto& x : v) x = sort_key(words[rng() % words.size()]);
  }
  return v;
}

// Counts what a serializer writes (the file writer's cost is not the codec's).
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

std::vector<uint8_t> encode(const std::vector<uint64_t>& v, std::span<const U64CodecKind> codecs) {
  fst::raw::VecSink sink;
  if (!serialize_u64_based_column_values(SpanValueSource<uint64_t>(v), codecs, sink).ok()) std::abort();
  return sink.take();
}

// A list with one entry forces that codec, while any number other than 0 or 1 gives the serializer
// the whole of kValueCodecs to choose from. The arrays are static because a span does not own its
// elements.
std::span<const U64CodecKind> codec_list(int c) {
  static const U64CodecKind bitpacked[] = {U64CodecKind::Bitpacked};
  static const U64CodecKind blockwise[] = {U64CodecKind::BlockwiseLinear};
  return c == 0 ? std::span<const U64CodecKind>(bitpacked) : c == 1 ? std::span<const U64CodecKind>(blockwise)
                                                                    : std::span<const U64CodecKind>(kValueCodecs);
}
const char* codec_name(int c) { return c == 0 ? "bitpacked" : c == 1 ? "blockwise" : "chosen"; }

void BM_GetVal(benchmark::State& state) {
  const int data = static_cast<int>(state.range(0));
  const int codec = static_cast<int>(state.range(1));
  const std::vector<uint64_t>& v = values(data);
  const std::vector<uint8_t> bytes = encode(v, codec_list(codec));
  const ColumnValuesPtr<uint64_t> col = *open_u64_column_values<uint64_t>(common::OwnedBytes(bytes));
  // The row numbers are drawn before the timing so that the generator's cost stays out of it. The
  // count, 65,536, must remain a power of two because the loop wraps its index with a mask: 65,536
  // & 65,535 is 0.
  std::vector<uint32_t> rows(1 << 16);
  std::mt19937 rng(1);
  for (auto& r : rows) r = rng() % kValues;
  uint64_t sum = 0;
  size_t i = 0;
  for (auto _ : state) {
    sum += col->get_val(rows[i++ & (rows.size() - 1)]);
  }
  // Using the sum after the loop keeps the compiler from dropping the reads.
  benchmark::DoNotOptimize(sum);
  // The first byte of the encoded column is shown as the codec number, which tells what was picked
  // when the codec was not forced.
  state.SetLabel(std::string(data_name(data)) + "/" + codec_name(codec) + " codec " + std::to_string(bytes[0]) + ", " +
                 std::to_string(static_cast<double>(bytes.size()) / kValues).substr(0, 5) + " bytes/value");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Serialize(benchmark::State& state) {
  const int data = static_cast<int>(state.range(0));
  const int codec = static_cast<int>(state.range(1));
  const std::vector<uint64_t>& v = values(data);
  size_t out = 0;
  for (auto _ : state) {
    CountingNullSink sink;
    if (!serialize_u64_based_column_values(SpanValueSource<uint64_t>(v), codec_list(codec), sink).ok()) std::abort();
    out = sink.count();
  }
  state.SetLabel(std::string(data_name(data)) + "/" + codec_name(codec) + ", " + std::to_string(out) + " bytes");
  // The rate counts input, 80,000,000 bytes an iteration, and not what was written, so codecs that
  // compress differently can be compared.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kValues * 8));
}

// Documents in a 10 % value range over every document, in slices of 100,000 documents.
void BM_DocsInValueRange(benchmark::State& state) {
  const bool optional = state.range(0) != 0;
  const auto path = state.range(1) == 0 ? bitpacker::FilterPath::Scalar : bitpacker::FilterPath::Vector;
  std::mt19937_64 rng(9);
  std::vector<uint32_t> docs;
  std::vector<uint64_t> vals;
  for (uint32_t d = 0; d < kValues; ++d) {
    // Skipping a document leaves it without a value, and about 1 M of the 10 M keep one. The two
    // vectors grow together, so vals[k] belongs to docs[k] and the documents are in ascending
    // order.
    if (optional && rng() % 10 != 0) continue;
    docs.push_back(d);
    vals.push_back(rng() % 1000);
  }
  // The index below holds a pointer to this source, so it has to live until the column is
  // serialized.
  const SpanValueSource<uint32_t> doc_src(docs);
  const SerializableColumnIndex index =
      optional ? SerializableColumnIndex{Cardinality::Optional, &doc_src, static_cast<uint32_t>(kValues)}
               : SerializableColumnIndex{Cardinality::Full};
  fst::raw::VecSink sink;
  if (!serialize_u64_column(index, SpanValueSource<uint64_t>(vals), sink).ok()) std::abort();
  const Column<uint64_t> col = *open_typed_column<uint64_t>(common::OwnedBytes(sink.take()));
  // The forced path outlasts this call, so it is set back to Auto after the loop; otherwise later
  // benchmarks would run with it.
  bitpacker::detail::force_filter_path(path);
  std::vector<uint32_t> out;
  size_t found = 0;
  for (auto _ : state) {
    // Reset for each pass so that the label reports one pass and not the sum of them all.
    found = 0;
    for (uint32_t start = 0; start < kValues; start += 100'000) {
      out.clear();
      // Values are spread evenly over 0 to 999, so 100 to 199 matches about one in ten: near 1 M
      // documents in the full column and 100,000 in the optional one.
      col.docs_in_value_range({100, 199}, {start, std::min<uint32_t>(start + 100'000, kValues)}, out);
      found += out.size();
    }
  }
  bitpacker::detail::force_filter_path(bitpacker::FilterPath::Auto);
  state.SetLabel(std::string(optional ? "optional 10%" : "full") + (path == bitpacker::FilterPath::Scalar ? ", scalar" : ", vector") +
                 ", " + std::to_string(found) + " found");
  // Documents without a value count too, so both columns are rated over the same 10 M.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
}

// Gives each benchmark nine runs, the three data sets times the codec choices of codec_list().
void codec_args(benchmark::internal::Benchmark* b) {
  for (int d : {Timestamps, RandomU64, SortKeys})
    for (int c : {0, 1, 2}) b->Args({d, c});
}

}  // namespace

BENCHMARK(BM_GetVal)->Apply(codec_args);
BENCHMARK(BM_Serialize)->Apply(codec_args)->Unit(benchmark::kMillisecond);
// The first argument selects the optional column and the second the vector filter, so {1, 0} is
// optional with scalar.
BENCHMARK(BM_DocsInValueRange)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
