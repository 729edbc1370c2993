/*
 * Keeps named analyzers in a hash map behind one read-write lock and hands out clones of them.
 * Construction fills the map through the same registration path that later callers use, so a later
 * registration under a built-in name replaces that analyzer for every handle sharing the registry.
 * Lookups share the lock and leave with their own copy, so no stream runs on a registered chain.
 */
#include "morvane/src/tokenizer/tokenizer_manager.h"

#include <shared_mutex>
#include <unordered_map>

#include "morvane-common/fatal.h"
#include "morvane-common/thread_annotations.h"
#include "morvane/src/tokenizer/lower_caser.h"
#include "morvane/src/tokenizer/raw_tokenizer.h"
#include "morvane/src/tokenizer/remove_long_filter.h"
#include "morvane/src/tokenizer/simple_tokenizer.h"
#include "morvane/src/tokenizer/stemmer_filter.h"
#include "morvane/src/tokenizer/whitespace_tokenizer.h"

namespace morvane::tokenizer {

namespace {

// The transparent tag, together with std::equal_to<>, lets find() take a string_view without
// building a std::string for each lookup.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A read-write lock the thread-safety analysis understands.
class CAPABILITY("mutex") RwLock {
 public:
  void lock() KEL_THREAD_ANNOTATION(acquire_capability()) { mu_.lock(); }
  void unlock() KEL_THREAD_ANNOTATION(release_capability()) { mu_.unlock(); }
  void lock_shared() KEL_THREAD_ANNOTATION(acquire_shared_capability()) { mu_.lock_shared(); }
  void unlock_shared() KEL_THREAD_ANNOTATION(release_shared_capability()) { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class SCOPED_CAPABILITY WriteGuard {
 public:
  explicit WriteGuard(RwLock& mu) KEL_THREAD_ANNOTATION(acquire_capability(mu)) : mu_(mu) { mu_.lock(); }
  ~WriteGuard() KEL_THREAD_ANNOTATION(release_capability()) { mu_.unlock(); }

 private:
  RwLock& mu_;
};

class SCOPED_CAPABILITY ReadGuard {
 public:
  explicit ReadGuard(RwLock& mu) KEL_THREAD_ANNOTATION(acquire_shared_capability(mu)) : mu_(mu) { mu_.lock_shared(); }
  // On a scoped capability the plain release annotation also covers a shared hold; the unlock call
  // itself must still be the shared one.
  ~ReadGuard() KEL_THREAD_ANNOTATION(release_capability()) { mu_.unlock_shared(); }

 private:
  RwLock& mu_;
};

}  // namespace

// The one lock of a registry: shared for lookups, exclusive for registration; nothing else is
// locked while it is held. `poisoned` is set when a registration failed half-way (an exception,
// such as running out of memory, escaped while the exclusive lock was held).
struct TokenizerManager::Registry {
  mutable RwLock mu;
  std::unordered_map<std::string, TextAnalyzer, StringHash, std::equal_to<>> analyzers GUARDED_BY(mu);
  bool poisoned GUARDED_BY(mu) = false;
};

TextAnalyzer default_analyzer() {
  // Filters run in the order added: RemoveLongFilter sees each token before LowerCaser has changed
  // its text.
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
  // The key is copied before locking, so running out of memory here leaves the registry usable.
  std::string key(name);
  WriteGuard lock(registry_->mu);
  if (registry_->poisoned) common::fatal("Acquiring the lock should never fail");
  // Set before the map changes and cleared only after success: if the insert throws, the flag
  // stays true and every later get or registration through any handle reaches fatal.
  registry_->poisoned = true;
  registry_->analyzers.insert_or_assign(std::move(key), std::move(analyzer));
  registry_->poisoned = false;
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  ReadGuard lock(registry_->mu);
  if (registry_->poisoned) common::fatal("Acquiring the lock should never fail");
  const auto it = registry_->analyzers.find(name);
  if (it == registry_->analyzers.end()) return std::nullopt;
  // The clone is made while the shared lock is still held, since a registration could otherwise
  // replace and destroy the entry during the copy.
  return it->second.box_clone();
}

}  // namespace morvane::tokenizer
