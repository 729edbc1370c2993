// Splits text at the whitespace characters U+0009, U+000A, U+000C, U+000D and U+0020 only;
// every other character (U+000B and the non-ASCII spaces included) belongs to a token.
#pragma once

#include <cstddef>
#include <string_view>

#include "morvane/src/tokenizer/token.h"

namespace morvane::tokenizer {

class WhitespaceTokenizer {
 public:
  class Stream {
   public:
    Stream(std::string_view text, Token* token) : text_(text), token_(token) {}
    bool advance();
    Token& token() { return *token_; }

   private:
    std::string_view text_;
    std::size_t cursor_ = 0;
    Token* token_;
  };

  Stream start(std::string_view text) {
    token_.reset();
    return Stream(text, &token_);
  }

 private:
  Token token_;
};

}  // namespace morvane::tokenizer
