// Drops tokens whose text is `limit` bytes or longer; positions of later tokens are not renumbered.
#pragma once

#include <cstddef>
#include <utility>

#include "morvane/src/tokenizer/token.h"

namespace morvane::tokenizer {

class RemoveLongFilter {
 public:
  explicit RemoveLongFilter(std::size_t limit) : limit_(limit) {}

  template <class Inner>
  class Stage {
   public:
    Stage(Inner inner, std::size_t limit) : inner_(std::move(inner)), limit_(limit) {}
    bool advance() {
      while (inner_.advance()) {
        if (inner_.token().text.size() < limit_) return true;
      }
      return false;
    }
    Token& token() { return inner_.token(); }

   private:
    Inner inner_;
    std::size_t limit_;
  };

  void reset() {}
  template <class Inner>
  Stage<Inner> wrap(Inner inner) {
    return Stage<Inner>(std::move(inner), limit_);
  }

 private:
  std::size_t limit_;
};

}  // namespace morvane::tokenizer
