// Yields the whole text as one token (position 0), the empty text included.
#pragma once

#include <string_view>

#include "morvane/src/tokenizer/token.h"

namespace morvane::tokenizer {

class RawTokenizer {
 public:
  class Stream {
   public:
    explicit Stream(Token* token) : token_(token) {}
    // Returns true once: the flag is read before it is cleared, so a second call ends the stream.
    bool advance() {
      const bool was_pending = pending_;
      pending_ = false;
      return was_pending;
    }
    Token& token() { return *token_; }

   private:
    Token* token_;
    bool pending_ = true;
  };

  // The stream points at this tokenizer's own token, so the tokenizer must stay in place while the
  // stream is used.
  Stream start(std::string_view text) {
    token_.reset();
    token_.offset_from = 0;
    token_.offset_to = text.size();
    token_.position = 0;
    token_.text.append(text);
    return Stream(&token_);
  }

 private:
  Token token_;
};

}  // namespace morvane::tokenizer
