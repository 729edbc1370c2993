// Test helpers: run an analyzer and collect its tokens.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/src/tokenizer/text_analyzer.h"

namespace morvane::tokenizer {

// Printed by gtest when a comparison fails.
inline std::ostream& operator<<(std::ostream& os, const Token& t) {
  // The text is quoted so that empty tokens and spaces at the ends can be seen.
  return os << "Token(" << t.offset_from << ".." << t.offset_to << " pos=" << t.position << " '" << t.text
            << "' len=" << t.position_length << ")";
}

}  // namespace morvane::tokenizer

namespace morvane::tokenizer::testing {

// Copies each token out, because a stream may reuse one Token: SimpleTokenizer's clears and
// refills it on the next advance(). The analyzer is taken by non-const reference and can be run
// again afterwards.
inline std::vector<Token> collect(TextAnalyzer& analyzer, std::string_view text) {
  std::vector<Token> out;
  auto stream = analyzer.box_token_stream(text);
  while (stream->advance()) out.push_back(stream->token());
  return out;
}

// For tests that care only about the words, not about offsets or positions.
inline std::vector<std::string> texts(TextAnalyzer& analyzer, std::string_view text) {
  std::vector<std::string> out;
  for (const Token& t : collect(analyzer, text)) out.push_back(t.text);
  return out;
}

// Builds an expected token; position_length keeps the value of a default Token.
inline Token tok(std::uint64_t from, std::uint64_t to, std::uint64_t pos, std::string text) {
  Token t;
  t.offset_from = from;
  t.offset_to = to;
  t.position = pos;
  t.text = std::move(text);
  return t;
}

}  // namespace morvane::tokenizer::testing
