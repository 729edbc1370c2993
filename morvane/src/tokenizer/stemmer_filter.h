// Replaces each token text by its Snowball stem in the filter's language. The stemmers expect
// lower-case text, so every chain using this filter lower-cases first.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "morvane/src/tokenizer/token.h"

struct sb_stemmer;

namespace morvane::tokenizer {

enum class StemmerLanguage : std::uint8_t {
  Arabic,
  Danish,
  Dutch,
  English,
  Finnish,
  French,
  German,
  Greek,
  Hungarian,
  Italian,
  Norwegian,
  Portuguese,
  Romanian,
  Russian,
  Spanish,
  Swedish,
  Tamil,
  Turkish,
};

// The Snowball algorithm name of `lang` ("english", "spanish", ...).
std::string_view stemmer_algorithm_name(StemmerLanguage lang);

// One Snowball stemmer instance. Not thread-safe: each analyzer chain owns its own, and copying a
// chain creates a new instance.
class Stemmer {
 public:
  explicit Stemmer(StemmerLanguage lang);
  Stemmer(const Stemmer& other) : Stemmer(other.lang_) {}
  Stemmer& operator=(const Stemmer& other);
  Stemmer(Stemmer&&) noexcept = default;
  Stemmer& operator=(Stemmer&&) noexcept = default;
  ~Stemmer();

  // The stem of `word`, valid until the next call on this stemmer.
  std::string_view stem(std::string_view word);
  StemmerLanguage language() const { return lang_; }

 private:
  struct Free {
    void operator()(sb_stemmer* s) const;
  };
  StemmerLanguage lang_;
  std::unique_ptr<sb_stemmer, Free> stemmer_;
};

class StemmerFilter {
 public:
  explicit StemmerFilter(StemmerLanguage lang) : stemmer_(lang) {}

  template <class Inner>
  class Stage {
   public:
    Stage(Inner inner, Stemmer* stemmer) : inner_(std::move(inner)), stemmer_(stemmer) {}
    bool advance() {
      if (!inner_.advance()) return false;
      std::string& text = inner_.token().text;
      const std::string_view stem = stemmer_->stem(text);
      text.assign(stem.data(), stem.size());  // reuses the token text's storage
      return true;
    }
    Token& token() { return inner_.token(); }

   private:
    Inner inner_;
    Stemmer* stemmer_;
  };

  void reset() {}
  template <class Inner>
  Stage<Inner> wrap(Inner inner) {
    return Stage<Inner>(std::move(inner), &stemmer_);
  }

 private:
  Stemmer stemmer_;
};

}  // namespace morvane::tokenizer
