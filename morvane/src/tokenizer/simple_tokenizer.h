// Splits text into runs of word characters: ASCII letters and digits, and every character from
// U+00AA on that is Alphabetic or of general category Nd, Nl or No. Everything else separates.
#pragma once

#include <cstddef>
#include <string_view>

#include "morvane/src/tokenizer/token.h"

namespace morvane::tokenizer {

// Whether `c` belongs inside a word of the simple tokenizer.
bool is_word_char(char32_t c);

class SimpleTokenizer {
 public:
  class Stream {
   public:
    Stream(std::string_view text, Token* token) : text_(text), token_(token) {}
    bool advance();
    Token& token() { return *token_; }

   private:
    std::string_view text_;
    std::size_t cursor_ = 0;  // byte index of the next unread character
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
