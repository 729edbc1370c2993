/*
 * Checks whole analyzer chains as TokenizerManager hands them out, and how copies of managers and
 * analyzers relate. Chains are fetched by name through must_get and run with the collect and texts
 * helpers. Copied managers share one registry, while analyzers obtained from it are separate
 * copies that later registrations and other streams do not disturb.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "morvane/src/tokenizer/lower_caser.h"
#include "morvane/src/tokenizer/simple_tokenizer.h"
#include "morvane/src/tokenizer/tests/token_helpers.h"
#include "morvane/src/tokenizer/tokenizer_manager.h"

namespace morvane::tokenizer {
namespace {

using testing::collect;
using testing::texts;
using testing::tok;

// Records a failure without stopping, since gtest's fatal assertions cannot be used in a function
// that returns a value. The plain fallback analyzer lets the caller go on.
TextAnalyzer must_get(const TokenizerManager& m, std::string_view name) {
  auto a = m.get(name);
  if (!a) ADD_FAILURE() << "missing analyzer " << name;
  return a ? std::move(*a) : TextAnalyzer::builder(SimpleTokenizer{}).build();
}

TEST(DefaultAnalyzers, Outputs) {
  TokenizerManager m;
  TextAnalyzer def = must_get(m, "default");
  EXPECT_EQ(collect(def, "Hello WORLD"), (std::vector<Token>{tok(0, 5, 0, "hello"), tok(6, 11, 1, "world")}));

  // One text on each side of the length limit: 40 bytes is dropped, 39 is kept. "tres" still has
  // position 2 because the dropped word used up position 1.
  const std::string w40(40, 'q'), w39(39, 'r');
  const auto toks = collect(def, "uno " + w40 + " tres");
  ASSERT_EQ(toks.size(), 2u);
  EXPECT_EQ(toks[0].position, 0u);
  EXPECT_EQ(toks[1].text, "tres");
  EXPECT_EQ(toks[1].position, 2u);
  EXPECT_EQ(texts(def, w39), std::vector<std::string>{w39});

  // 14 ideographs are one 42-byte word, which the length limit drops.
  std::string cjk;
  for (int i = 0; i < 14; ++i) cjk += "漢";
  EXPECT_TRUE(collect(def, cjk).empty());

  // The length is tested before lower-casing, on the tokenizer's text.
  EXPECT_EQ(texts(def, "l'été 2024, año"), (std::vector<std::string>{"l", "été", "2024", "año"}));

  TextAnalyzer en = must_get(m, "en_stem");
  // Stemming changes only the text: "run" keeps the offsets 0 to 7 of "running".
  EXPECT_EQ(collect(en, "running dogs"), (std::vector<Token>{tok(0, 7, 0, "run"), tok(8, 12, 1, "dog")}));

  TextAnalyzer raw = must_get(m, "raw");
  // Empty input gives one empty token from the raw chain but none from the word-splitting ones.
  EXPECT_EQ(collect(raw, ""), (std::vector<Token>{tok(0, 0, 0, "")}));
  EXPECT_TRUE(collect(def, "").empty());
  TextAnalyzer ws = must_get(m, "whitespace");
  EXPECT_TRUE(collect(ws, "").empty());
  EXPECT_EQ(texts(ws, "a\vb c"), (std::vector<std::string>{"a\vb", "c"}));

  EXPECT_FALSE(m.get("es_stem").has_value());
  // Names are matched with their case.
  EXPECT_FALSE(m.get("Default").has_value());
}

TEST(TokenizerManager, RegisterReplacesAndEarlierCopiesKeepWorking) {
  TokenizerManager m;
  TokenizerManager shared = m;  // a copy of the handle shares the registry
  m.register_analyzer("mine", TextAnalyzer::builder(SimpleTokenizer{}).build());
  // Registered through `m` but fetched through `shared`. This copy is taken before the
  // replacement, so it must go on without the LowerCaser.
  TextAnalyzer before = must_get(shared, "mine");
  m.register_analyzer("mine", TextAnalyzer::builder(SimpleTokenizer{}).filter(LowerCaser{}).build());
  EXPECT_EQ(texts(before, "ABC"), std::vector<std::string>{"ABC"});
  TextAnalyzer after = must_get(shared, "mine");
  EXPECT_EQ(texts(after, "ABC"), std::vector<std::string>{"abc"});
}

TEST(TokenizerManager, CopiesAreIndependent) {
  TokenizerManager m;
  TextAnalyzer a = must_get(m, "default");
  TextAnalyzer b = must_get(m, "default");
  // Two streams interleaved, one per copy, give the same tokens as one after the other.
  auto sa = a.box_token_stream("Uno DOS tres");
  auto sb = b.box_token_stream("cuatro Cinco");
  std::vector<std::string> ta, tb;
  // Three rounds drain the longer stream. The shorter one has only two tokens, so its third
  // advance() returns false and adds nothing.
  for (int i = 0; i < 3; ++i) {
    if (sa->advance()) ta.push_back(sa->token().text);
    if (sb->advance()) tb.push_back(sb->token().text);
  }
  EXPECT_EQ(ta, (std::vector<std::string>{"uno", "dos", "tres"}));
  EXPECT_EQ(tb, (std::vector<std::string>{"cuatro", "cinco"}));
}

TEST(TokenizerManager, ConcurrentLookupsAndRegistration) {
  TokenizerManager m;
  std::vector<std::thread> threads;
  // Each thread writes its own int. A vector<bool> would pack the flags into shared words, and the
  // threads would race.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Only the first thread writes, replacing x0 to x4 again and again while the others look
        // up en_stem.
        if (t == 0) m.register_analyzer("x" + std::to_string(i % 5), TextAnalyzer::builder(SimpleTokenizer{}).build());
        auto a = m.get("en_stem");
        if (a && texts(*a, "Running Dogs") == std::vector<std::string>{"run", "dog"}) ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(ok[t], 200);
}

TEST(TextAnalyzer, CloneCopiesTheChainState) {
  TextAnalyzer a = TextAnalyzer::builder(SimpleTokenizer{}).filter(LowerCaser{}).build();
  // Copied before either analyzer has run. Running `a` again after `b` shows that the two do not
  // write into each other's buffers.
  TextAnalyzer b = a;
  EXPECT_EQ(texts(a, "ÀB"), std::vector<std::string>{"àb"});
  EXPECT_EQ(texts(b, "ÇD"), std::vector<std::string>{"çd"});
  EXPECT_EQ(texts(a, "ÀB"), std::vector<std::string>{"àb"});
}

}  // namespace
}  // namespace morvane::tokenizer
