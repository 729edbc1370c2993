// Analysis throughput and allocations per token over real text of more than 10 MB:
//   - English: the license texts Debian ships in /usr/share/common-licenses, repeated;
//   - Spanish: words of /usr/share/dict/spanish in a fixed pseudo-random order with capitals and
//     punctuation (seeded, so every run analyses the same text).
// Each text is analysed in documents of about 8 KiB, one stream per document, as indexing does.
// Counters: tokens per second, and heap allocations per million tokens in steady state (a
// counting operator new), which should stay at the one stream object per document.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/src/tokenizer/ascii_folding_filter.h"
#include "morvane/src/tokenizer/lower_caser.h"
#include "morvane/src/tokenizer/remove_long_filter.h"
#include "morvane/src/tokenizer/simple_tokenizer.h"
#include "morvane/src/tokenizer/stemmer_filter.h"
#include "morvane/src/tokenizer/tokenizer_manager.h"

#include "bench/counting_allocator.h"

using kel_bench::g_allocations;

namespace {

using namespace morvane::tokenizer;

constexpr std::size_t kMinTextBytes = 10 * 1024 * 1024;
constexpr std::size_t kDocBytes = 8 * 1024;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string english_text() {
  std::string base;
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/common-licenses")) {
    if (e.is_regular_file() && !e.is_symlink()) base += read_file(e.path()) + "\n";
  }
  if (base.empty()) base = "No license texts found on this machine.\n";
  std::string text;
  while (text.size() < kMinTextBytes) text += base;
  return text;
}

std::string spanish_text() {
  std::vector<std::string> words;
  std::istringstream in(read_file("/usr/share/dict/spanish"));
  for (std::string w; std::getline(in, w);) {
    if (!w.empty()) words.push_back(w);
  }
  if (words.empty()) words = {"canciones", "año", "niño", "corazón"};
  std::mt19937_64 rng(20240115);
  std::string text;
  std::size_t in_sentence = 0;
  while (text.size() < kMinTextBytes) {
    std::string w = words[rng() % words.size()];
    if (in_sentence == 0 && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
    text += w;
    ++in_sentence;
    if (in_sentence > 6 + rng() % 12) {
      text += rng() % 4 == 0 ? "; " : ". ";
      in_sentence = 0;
    } else {
      text += rng() % 9 == 0 ? ", " : " ";
    }
  }
  return text;
}

// Cuts the text into documents of about kDocBytes, at a space.
std::vector<std::string_view> documents(const std::string& text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = std::min(text.size(), pos + kDocBytes);
    while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
    out.emplace_back(text.data() + pos, end - pos);
    pos = end;
  }
  return out;
}

const std::string& english() {
  static const std::string t = english_text();
  return t;
}
const std::string& spanish() {
  static const std::string t = spanish_text();
  return t;
}

std::uint64_t analyse_all(TextAnalyzer& a, const std::vector<std::string_view>& docs) {
  std::uint64_t tokens = 0;
  for (std::string_view d : docs) {
    auto s = a.box_token_stream(d);
    while (s->advance()) {
      benchmark::DoNotOptimize(s->token().text.data());
      ++tokens;
    }
  }
  return tokens;
}

void run(benchmark::State& state, TextAnalyzer analyzer, const std::string& text) {
  const auto docs = documents(text);
  analyse_all(analyzer, docs);  // warm-up: buffers reach their steady size
  std::uint64_t tokens = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    tokens += analyse_all(analyzer, docs);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["allocs_per_M_tokens"] = static_cast<double>(allocations) * 1e6 / static_cast<double>(tokens);
  state.counters["allocs_per_doc"] =
      static_cast<double>(allocations) / (static_cast<double>(docs.size()) * static_cast<double>(state.iterations()));
  state.counters["docs"] = static_cast<double>(docs.size());
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_DefaultEnglish(benchmark::State& state) { run(state, *TokenizerManager().get("default"), english()); }
void BM_DefaultSpanish(benchmark::State& state) { run(state, *TokenizerManager().get("default"), spanish()); }

TextAnalyzer spanish_stemming() {
  return TextAnalyzer::builder(SimpleTokenizer{})
      .filter(RemoveLongFilter(40))
      .filter(LowerCaser{})
      .filter(AsciiFoldingFilter{})
      .filter(StemmerFilter(StemmerLanguage::Spanish))
      .build();
}

void BM_SpanishStemming(benchmark::State& state) { run(state, spanish_stemming(), spanish()); }
void BM_EnglishStemming(benchmark::State& state) { run(state, *TokenizerManager().get("en_stem"), english()); }

BENCHMARK(BM_DefaultEnglish)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DefaultSpanish)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SpanishStemming)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_EnglishStemming)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
