/*
 * Checks how a schema and a tokenizer registry together give analyzers: one per field for
 * indexing, and an optional one for a fast text field. The tests build a schema, resolve it
 * against a registry, then run the analyzers on a short text or compare the error message.
 * Tokenizer names are looked up when the resolve function runs, so a change to the registry shows
 * up in the next call.
 */
#include <gtest/gtest.h>

#include "morvane/src/schema/field_analyzers.h"
#include "morvane/src/tokenizer/raw_tokenizer.h"

namespace morvane::schema {
namespace {

std::vector<std::string> run(tokenizer::TextAnalyzer& a, std::string_view text) {
  std::vector<std::string> out;
  auto s = a.box_token_stream(text);
  while (s->advance()) out.push_back(s->token().text);
  return out;
}

TEST(FieldAnalyzers, OnePerFieldInFieldOrder) {
  SchemaBuilder b;
  b.add_text_field("id", RAW_STRING_OPTIONS);
  b.add_text_field("stored_only", STORED_FLAG);
  b.add_u64_field("n", INDEXED_NUMERIC);
  b.add_field(FieldEntry::new_json("j", JsonObjectOptions{.indexing = TextFieldIndexing{}.set_tokenizer("whitespace")}));
  const Schema s = std::move(b).build();
  tokenizer::TokenizerManager registry;
  auto analyzers = resolve_field_analyzers(s, registry);
  ASSERT_TRUE(analyzers.ok());
  ASSERT_EQ(analyzers->size(), 4u);
  EXPECT_EQ(run((*analyzers)[0], "Ab Cd"), std::vector<std::string>{"Ab Cd"});
  // Without indexing options the field falls back to the default analyzer, which splits and
  // lowercases. The u64 field gets it too, so that a field id can index the vector directly.
  EXPECT_EQ(run((*analyzers)[1], "Ab Cd"), (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(run((*analyzers)[2], "Ab"), std::vector<std::string>{"ab"});
  EXPECT_EQ(run((*analyzers)[3], "Ab Cd"), (std::vector<std::string>{"Ab", "Cd"}));
}

TEST(FieldAnalyzers, MissingNamesAreErrors) {
  SchemaBuilder b;
  b.add_text_field("title", TextOptions{}.set_indexing_options(TextFieldIndexing{}.set_tokenizer("es_stem")));
  const Schema s = std::move(b).build();
  tokenizer::TokenizerManager registry;
  auto r = resolve_field_analyzers(s, registry);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Schema error: 'Error getting tokenizer for field: title'");
  // Only the name has to match; a raw tokenizer under "es_stem" is enough for the same schema to
  // resolve.
  registry.register_analyzer("es_stem", tokenizer::TextAnalyzer::builder(tokenizer::RawTokenizer{}).build());
  EXPECT_TRUE(resolve_field_analyzers(s, registry).ok());

  const FieldEntry fast = FieldEntry::new_text("f", TextOptions{.fast = FastFieldTextOptions::with_tokenizer("lower")});
  auto missing = resolve_fast_field_analyzer(fast, registry);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "An invalid argument was passed: 'Tokenizer \"lower\" not found'");
  // FAST_FLAG names no tokenizer, so the call succeeds with an empty optional.
  auto none = resolve_fast_field_analyzer(FieldEntry::new_text("g", FAST_FLAG), registry);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace morvane::schema
