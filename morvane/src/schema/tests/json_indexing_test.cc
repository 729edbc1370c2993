/*
 * Tests the walk that turns a JSON object into index terms. The harness parses a text, converts it
 * to an owned value and runs index_json_object with a sink that records terms as path, zero byte,
 * type code and value. Walk and sink share one map of path numbers, which lets the sink turn the
 * number inside a term back into its path. That map lives as long as the harness, while recorded
 * terms and positions are reset on every run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane-common/json.h"
#include "morvane/src/schema/json_indexing.h"
#include "morvane/src/tokenizer/tokenizer_manager.h"

namespace morvane::schema {
namespace {

// Records what the walk produces, with the path number replaced by the path (the dictionary form
// after the header) so that expectations read as bytes.
class RecordingSink : public JsonTermSink {
 public:
  explicit RecordingSink(const PathToUnorderedId& paths) : paths_(paths) {}

  void subscribe(std::uint32_t doc, std::uint32_t position, const Term& term) override {
    terms.push_back(dictionary_form(term));
    EXPECT_EQ(position, 0u);
  }
  void index_text(std::uint32_t doc, tokenizer::TokenStream& tokens, Term& term_buffer,
                  IndexingPosition& position) override {
    // The buffer arrives with header, path number and type code in place. Cutting back to this
    // length before a token keeps "mundo" from being appended to "hola".
    const std::size_t prefix = term_buffer.size();
    std::uint32_t last = 0;
    bool any = false;
    while (tokens.advance()) {
      term_buffer.truncate(prefix);
      term_buffer.append_text(tokens.token().text);
      terms.push_back(dictionary_form(term_buffer));
      // Token positions start again at 0 in a new text, so the end of the earlier texts at this
      // path is added.
      last = position.end_position + static_cast<std::uint32_t>(tokens.token().position);
      positions.push_back(last);
      position.num_tokens += 1;
      any = true;
    }
    // One empty position between texts at the same path.
    if (any) position.end_position = last + 2;
  }

  std::vector<std::string> terms;
  std::vector<std::uint32_t> positions;

 private:
  // Needs at least four value bytes: the path number, high byte first. What follows is the type
  // code and the value, copied unchanged.
  std::string dictionary_form(const Term& t) {
    const auto v = t.value_bytes();
    const std::uint32_t id = (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
    std::string out = lookup(id) + std::string(1, '\0');
    out.append(reinterpret_cast<const char*>(v.data()) + 4, v.size() - 4);
    return out;
  }
  // Numbers are given out as paths are first met, but ordered_paths is sorted, so the number has
  // to be mapped first. The mapping is fetched again on each call because the walk may have added
  // paths since the last term.
  std::string lookup(std::uint32_t id) {
    const auto ordered = paths_.unordered_id_to_ordered_id();
    return std::string(paths_.ordered_paths()[ordered[id]]);
  }
  const PathToUnorderedId& paths_;
};

struct Harness {
  tokenizer::TextAnalyzer analyzer = *tokenizer::TokenizerManager().get("default");
  Term term;
  JsonPathWriter path;
  PathToUnorderedId paths;
  PositionsPerPath positions;
  RecordingSink sink{paths};

  // Leaves paths alone, so a second call on the same harness continues with the numbers of the
  // first.
  std::vector<std::string> index(std::string_view json, bool expand_dots, Field field = Field{5}) {
    auto parsed = common::json::parse(json);
    EXPECT_TRUE(parsed.ok()) << json;
    const OwnedValue v = OwnedValue::from_json_value(std::move(*parsed));
    term.set_field_and_type(field, Type::Json);
    path.clear();
    path.set_expand_dots(expand_dots);
    positions.clear();
    sink.terms.clear();
    sink.positions.clear();
    JsonIndexingContext ctx{7, &analyzer, &term, &path, &sink, &paths, &positions};
    index_json_object(ctx, v.as_object());
    return sink.terms;
  }
};

// Shifts by 56, 48 and so on down to 0, so the high byte comes first and byte order equals number
// order.
std::string u64_be(std::uint64_t v) {
  std::string out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

using S = std::string;

TEST(JsonIndexing, TermsTable) {
  struct Case {
    const char* json;
    bool expand_dots;
    std::vector<std::string> want;
  };
  // Expected strings with a zero byte inside give their length, since the literal would otherwise
  // end at the zero: "a", 0x01, "b", 0x00, "i" is 5 bytes. The literal is split before "b" because
  // b would count as a further hex digit.
  const std::vector<Case> cases = {
      {R"({"a": {"b": 1}})", false, {S("a\x01" "b\0i", 5) + u64_be(i64_to_u64(1))}},
      {R"({"a.b": 1})", true, {S("a\x01" "b\0i", 5) + u64_be(i64_to_u64(1))}},
      {R"({"a.b": 1})", false, {S("a.b\0i", 5) + u64_be(i64_to_u64(1))}},
      {R"({"a": [1, [2, 3]]})", false,
       {S("a\0i", 3) + u64_be(i64_to_u64(1)), S("a\0i", 3) + u64_be(i64_to_u64(2)), S("a\0i", 3) + u64_be(i64_to_u64(3))}},
      {R"({"a": null})", false, {}},
      {R"({})", false, {}},
      {R"({"n": 18446744073709551615, "f": 1.5, "t": true})", false,
       {S("f\0f", 3) + u64_be(f64_to_u64(1.5)), S("n\0u", 3) + u64_be(UINT64_MAX), S("t\0o", 3) + u64_be(1)}},
      {R"({"d": "2024-01-01T00:00:00.75Z"})", false, {S("d\0d", 3) + u64_be(i64_to_u64(1'704'067'200'000'000'000))}},
      {R"({"t": "Hola MUNDO"})", false, {S("t\0shola", 7), S("t\0smundo", 8)}},
      {R"({"k\u0000x": 1})", false, {S("k0x\0i", 5) + u64_be(i64_to_u64(1))}},
  };
  for (const Case& c : cases) {
    Harness h;
    EXPECT_EQ(h.index(c.json, c.expand_dots), c.want) << c.json;
  }
}

TEST(JsonIndexing, TextPositionsContinuePerPath) {
  Harness h;
  h.index(R"({"t": ["x y", "z"], "u": "w"})", false);
  // "x y" takes 0 and 1, so end_position becomes 1 + 2 = 3 and "z" lands there, with 2 left empty.
  // Path "u" has its own count and starts at 0.
  EXPECT_EQ(h.sink.positions, (std::vector<std::uint32_t>{0, 1, 3, 0}));
}

TEST(JsonIndexing, FieldsSharePathNumbersAndPathsOrderByBytes) {
  Harness h;
  h.index(R"({"b": 1, "a": {"b": 2}})", false, Field{1});
  h.index(R"({"a": 3})", false, Field{2});
  EXPECT_EQ(h.paths.len(), 3u);  // a\x01b, b, a
  EXPECT_EQ(h.paths.ordered_paths(), (std::vector<std::string_view>{"a", "a\x01" "b", "b"}));
  EXPECT_EQ(h.term.field(), Field{2});
  // Keys that write the same bytes share one number.
  const std::uint32_t id = h.paths.get_or_allocate_unordered_id(S("k\0", 2));
  EXPECT_EQ(h.paths.get_or_allocate_unordered_id("k0"), id);
}

}  // namespace
}  // namespace morvane::schema
