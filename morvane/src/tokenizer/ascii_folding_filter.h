// Replaces non-ASCII characters that have an ASCII equivalent (é -> e, ß -> ss, æ -> ae, ① -> 1,
// ...), keeping every other character. ASCII text passes unchanged.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "morvane/src/tokenizer/token.h"

namespace morvane::tokenizer {

// The ASCII replacement of `c` (one to four characters, a view of static storage), or the
// empty view when `c` has no entry. ASCII characters have no entry.
std::string_view fold_char_to_ascii(char32_t c);
// Folds `text` into `out` (cleared first).
void fold_to_ascii(std::string_view text, std::string& out);

class AsciiFoldingFilter {
 public:
  template <class Inner>
  class Stage {
   public:
    Stage(Inner inner, std::string* buffer) : inner_(std::move(inner)), buffer_(buffer) {}
    bool advance();
    Token& token() { return inner_.token(); }

   private:
    Inner inner_;
    std::string* buffer_;
  };

  void reset() { buffer_.clear(); }
  template <class Inner>
  Stage<Inner> wrap(Inner inner) {
    return Stage<Inner>(std::move(inner), &buffer_);
  }

 private:
  std::string buffer_;
};

// Whether `text` has a non-ASCII byte (ASCII text is never changed by folding).
bool needs_ascii_folding(std::string_view text);

template <class Inner>
bool AsciiFoldingFilter::Stage<Inner>::advance() {
  if (!inner_.advance()) return false;
  std::string& text = inner_.token().text;
  if (needs_ascii_folding(text)) {
    fold_to_ascii(text, *buffer_);
    text.swap(*buffer_);
  }
  return true;
}

}  // namespace morvane::tokenizer
