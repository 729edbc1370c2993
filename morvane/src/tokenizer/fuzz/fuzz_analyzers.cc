// Runs arbitrary bytes through every kind of tokenizer and filter: no out-of-bounds read, offsets
// inside the text and in order, positions increasing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morvane-common/fatal.h"
#include "morvane/src/tokenizer/ascii_folding_filter.h"
#include "morvane/src/tokenizer/facet_tokenizer.h"
#include "morvane/src/tokenizer/lower_caser.h"
#include "morvane/src/tokenizer/simple_tokenizer.h"
#include "morvane/src/tokenizer/stemmer_filter.h"
#include "morvane/src/tokenizer/tokenizer_manager.h"
#include "morvane/src/tokenizer/whitespace_tokenizer.h"

using namespace morvane::tokenizer;

namespace {

// Drains one stream over `text` and asserts on each token that comes out. `ordered` is false for a
// tokenizer whose tokens share one position.
void check(TextAnalyzer& a, std::string_view text, bool ordered) {
  auto s = a.box_token_stream(text);
  std::uint64_t last_from = 0, last_pos = 0;
  // The first token may have position 0, which is not greater than the initial last_pos of 0, so
  // the order is compared from the second token on.
  bool first = true;
  while (s->advance()) {
    const Token& t = s->token();
    KEL_ASSERT(t.offset_from <= t.offset_to && t.offset_to <= text.size());
    // Positions must grow but not by exactly one: a filter that drops tokens leaves gaps.
    if (ordered && !first) KEL_ASSERT(t.offset_from >= last_from && t.position > last_pos);
    last_from = t.offset_from;
    last_pos = t.position;
    first = false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the chains are built once and reused from input to input.
  static TokenizerManager registry;
  static TextAnalyzer def = *registry.get("default");
  static TextAnalyzer en = *registry.get("en_stem");
  static TextAnalyzer raw = *registry.get("raw");
  // WhitespaceTokenizer keeps malformed UTF-8 inside its tokens, where SimpleTokenizer would
  // split, so here the filters and the stemmer receive invalid bytes.
  static TextAnalyzer ws = TextAnalyzer::builder(WhitespaceTokenizer{})
                               .filter(LowerCaser{})
                               .filter(AsciiFoldingFilter{})
                               .filter(StemmerFilter(StemmerLanguage::Spanish))
                               .build();
  static TextAnalyzer fold =
      TextAnalyzer::builder(SimpleTokenizer{}).filter(LowerCaser{}).filter(AsciiFoldingFilter{}).build();
  static TextAnalyzer facet = TextAnalyzer::builder(FacetTokenizer{}).build();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(def, text, true);
  check(en, text, true);
  check(raw, text, true);
  check(ws, text, true);
  check(fold, text, true);
  // Facet tokens all have position 0.
  check(facet, text, false);
  return 0;
}
