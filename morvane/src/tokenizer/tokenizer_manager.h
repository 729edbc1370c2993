// The registry of analyzers by name, shared by every copy of its handle.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/src/tokenizer/text_analyzer.h"

namespace morvane::tokenizer {

// The analyzer "default": SimpleTokenizer, RemoveLongFilter(40), LowerCaser.
TextAnalyzer default_analyzer();

class TokenizerManager {
 public:
  // A new registry holding the four default analyzers: "raw" (RawTokenizer), "default",
  // "en_stem" ("default" then the English stemmer) and "whitespace" (WhitespaceTokenizer).
  TokenizerManager();

  // Adds `analyzer` under `name`, replacing (and destroying) one registered before.
  void register_analyzer(std::string_view name, TextAnalyzer analyzer);
  // A copy of the analyzer registered under exactly `name`, or nothing. The copy is the
  // caller's own: it may run on any thread while the registry keeps its original.
  std::optional<TextAnalyzer> get(std::string_view name) const;

  // Copies share one registry.
  TokenizerManager(const TokenizerManager&) = default;
  TokenizerManager& operator=(const TokenizerManager&) = default;

 private:
  struct Registry;
  std::shared_ptr<Registry> registry_;
};

}  // namespace morvane::tokenizer
