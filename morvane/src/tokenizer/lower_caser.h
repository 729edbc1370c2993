// Lower-cases token texts: ASCII text in place; other text character by character with the full
// Unicode lower-case mapping, each character looked at alone (U+0130 gives U+0069 U+0307, U+03A3
// always gives U+03C3: there is no final-sigma rule).
#pragma once

#include <string>
#include <utility>

#include "morvane/src/tokenizer/token.h"

namespace morvane::tokenizer {

// Lower-cases `text` into `out` (which is cleared first). Exposed for tests and other filters.
void to_lowercase_unicode(std::string_view text, std::string& out);
// Lower-cases `text` in place; ASCII text only changes bytes A-Z, other text goes through `scratch`.
void lowercase_in_place(std::string& text, std::string& scratch);

class LowerCaser {
 public:
  template <class Inner>
  class Stage {
   public:
    Stage(Inner inner, std::string* buffer) : inner_(std::move(inner)), buffer_(buffer) {}
    bool advance() {
      if (!inner_.advance()) return false;
      lowercase_in_place(inner_.token().text, *buffer_);
      return true;
    }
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
  std::string buffer_;  // swapped with token texts; its storage is reused from token to token
};

}  // namespace morvane::tokenizer
