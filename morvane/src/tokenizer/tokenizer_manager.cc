#include "morvane/src/tokenizer/tokenizer_manager.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "morvane-common/fatal.h"
#include "morvane/src/tokenizer/lower_caser.h"
#include "morvane/src/tokenizer/raw_tokenizer.h"
#include "morvane/src/tokenizer/remove_long_filter.h"
#include "morvane/src/tokenizer/simple_tokenizer.h"
#include "morvane/src/tokenizer/stemmer_filter.h"
#include "morvane/src/tokenizer/whitespace_tokenizer.h"

namespace morvane::tokenizer {

namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// Lock: `mu` guards `analyzers` (shared for lookups, exclusive for registration); nothing else
// is locked while it is held. `poisoned` is set when a registration failed half-way (an
// exception, such as running out of memory, escaped while the exclusive lock was held).
struct TokenizerManager::Registry {
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, TextAnalyzer, StringHash, std::equal_to<>> analyzers;
  bool poisoned = false;
};

TextAnalyzer default_analyzer() {
  return TextAnalyzer::builder(SimpleTokenizer{}).filter(RemoveLongFilter(40)).filter(LowerCaser{}).build();
}

TokenizerManager::TokenizerManager() : registry_(std::make_shared<Registry>()) {
  register_analyzer("raw", TextAnalyzer::builder(RawTokenizer{}).build());
  register_analyzer("default", default_analyzer());
  register_analyzer("en_stem", TextAnalyzer::builder(SimpleTokenizer{})
                                   .filter(RemoveLongFilter(40))
                                   .filter(LowerCaser{})
                                   .filter(StemmerFilter(StemmerLanguage::English))
                                   .build());
  register_analyzer("whitespace", TextAnalyzer::builder(WhitespaceTokenizer{}).build());
}

void TokenizerManager::register_analyzer(std::string_view name, TextAnalyzer analyzer) {
  std::string key(name);
  std::unique_lock lock(registry_->mu);
  if (registry_->poisoned) common::fatal("Acquiring the lock should never fail");
  registry_->poisoned = true;
  registry_->analyzers.insert_or_assign(std::move(key), std::move(analyzer));
  registry_->poisoned = false;
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  std::shared_lock lock(registry_->mu);
  if (registry_->poisoned) common::fatal("Acquiring the lock should never fail");
  const auto it = registry_->analyzers.find(name);
  if (it == registry_->analyzers.end()) return std::nullopt;
  return it->second.box_clone();
}

}  // namespace morvane::tokenizer
