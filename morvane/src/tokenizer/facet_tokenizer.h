// Turns a facet's encoded path (segments joined by the byte 0x00; the root is the empty text)
// into one token per ancestor: the root (empty text), then the first segment, then the first two
// segments joined by 0x00, ... up to the whole path. Every token has position 0 and offsets 0.
#pragma once

#include <cstddef>
#include <string_view>

#include "morvane/src/tokenizer/token.h"

namespace morvane::tokenizer {

class FacetTokenizer {
 public:
  class Stream {
   public:
    Stream(std::string_view text, Token* token) : text_(text), token_(token) {}
    bool advance();
    Token& token() { return *token_; }

   private:
    enum class State { RootPending, UpTo, Terminated };
    std::string_view text_;
    State state_ = State::RootPending;
    std::size_t up_to_ = 0;  // bytes of the path already in the token (State::UpTo)
    Token* token_;
  };

  Stream start(std::string_view text) {
    token_.reset();
    token_.position = 0;
    return Stream(text, &token_);
  }

 private:
  Token token_;
};

}  // namespace morvane::tokenizer
