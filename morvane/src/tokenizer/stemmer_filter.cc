/*
 * Owns libstemmer handles: a language picks the algorithm name, the constructor opens a UTF-8
 * stemmer for it, and stem() runs that handle.
 */
#include "morvane/src/tokenizer/stemmer_filter.h"

#include <libstemmer.h>

#include <array>
#include <climits>

#include "morvane-common/fatal.h"

namespace morvane::tokenizer {
namespace {

// Indexed by the StemmerLanguage value, so the order must match the enum: Spanish is 14 and finds
// "spanish".
constexpr std::array<const char*, 18> kAlgorithmNames = {
    "arabic",  "danish",    "dutch",      "english",  "finnish", "french",  "german",  "greek",   "hungarian",
    "italian", "norwegian", "portuguese", "romanian", "russian", "spanish", "swedish", "tamil", "turkish",
};

}  // namespace

std::string_view stemmer_algorithm_name(StemmerLanguage lang) {
  return kAlgorithmNames[static_cast<std::size_t>(lang)];
}

void Stemmer::Free::operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }

Stemmer::Stemmer(StemmerLanguage lang)
    : lang_(lang), stemmer_(sb_stemmer_new(kAlgorithmNames[static_cast<std::size_t>(lang)], "UTF_8")) {
  if (!stemmer_) common::fatal("the Snowball stemmer could not be created");
}

// A handle is not shared: a fresh stemmer is built for the other's language and moved in, which
// frees the old one.
Stemmer& Stemmer::operator=(const Stemmer& other) {
  if (this != &other) *this = Stemmer(other.lang_);
  return *this;
}

Stemmer::~Stemmer() = default;

std::string_view Stemmer::stem(std::string_view word) {
  // libstemmer takes the length as an int, so a longer word is returned unstemmed.
  if (word.size() > static_cast<std::size_t>(INT_MAX)) return word;
  const sb_symbol* out =
      sb_stemmer_stem(stemmer_.get(), reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  if (out == nullptr) common::fatal("out of memory in the Snowball stemmer");
  return {reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(stemmer_.get()))};
}

}  // namespace morvane::tokenizer
