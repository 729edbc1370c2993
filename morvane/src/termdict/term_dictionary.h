// A field's term dictionary: a transducer from term key (the term's value bytes) to term ordinal,
// the term info store, and a trailer naming the format. Layout in FORMAT.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "morvane-common/file_slice.h"
#include "morvane-common/result.h"
#include "morvane-fst/fst.h"
#include "morvane/src/termdict/term_info_store.h"

namespace morvane::termdict {

inline constexpr uint32_t kFstTermDictVersion = 1;
inline constexpr uint32_t kDictionaryTypeFst = 1;

class TermDictionaryBuilder {
 public:
  // `sink` must outlive the builder.
  static common::Result<TermDictionaryBuilder, common::IoErrorPtr> create(fst::raw::ByteSink& sink);

  // The key of the next term (strictly increasing byte order); it gets the next ordinal.
  common::Status<common::IoErrorPtr> insert_key(std::span<const uint8_t> key);
  // The info of the key inserted last.
  void insert_value(const TermInfo& info) { term_info_store_writer_.write_term_info(info); }
  // Transducer, term info store, then u64 store length, u32 version, u32 dictionary type.
  common::Status<common::IoErrorPtr> finish();

 private:
  TermDictionaryBuilder(fst::raw::ByteSink& sink, fst::raw::FstBuilder builder)
      : sink_(&sink), fst_builder_(std::move(builder)) {}

  fst::raw::ByteSink* sink_;
  fst::raw::FstBuilder fst_builder_;
  TermInfoStoreWriter term_info_store_writer_;
  uint64_t term_ord_ = 0;
};

class TermStreamer;

class TermDictionary {
 public:
  static common::Result<TermDictionary, common::IoErrorPtr> open(const common::FileSlice& slice);
  // A section without its trailing dictionary type word.
  static common::Result<TermDictionary, common::IoErrorPtr> open_fst(const common::FileSlice& slice);
  // The shared dictionary without terms (built once per process from empty_bytes()).
  static std::shared_ptr<const TermDictionary> empty();
  // The 63 bytes of a dictionary without terms, without the dictionary type word: the transducer
  // without keys, the term info store without terms, u64 16 and u32 1.
  static std::vector<uint8_t> empty_bytes();

  common::Result<std::optional<uint64_t>, common::IoErrorPtr> term_ord(std::span<const uint8_t> key) const;
  common::Result<TermInfo, common::IoErrorPtr> term_info_from_ord(uint64_t ord) const {
    return term_info_store_.get(ord);
  }
  common::Result<std::optional<TermInfo>, common::IoErrorPtr> get(std::span<const uint8_t> key) const;
  uint64_t num_terms() const { return term_info_store_.num_terms(); }

  // Every term, in increasing order.
  common::Result<TermStreamer, common::IoErrorPtr> stream() const;
  common::Result<TermStreamer, common::IoErrorPtr> range(fst::raw::KeyBound lower, fst::raw::KeyBound upper) const;
  // The terms the automaton accepts (optionally within bounds).
  common::Result<TermStreamer, common::IoErrorPtr> search(std::shared_ptr<const fst::raw::Automaton> automaton,
                                                  fst::raw::KeyBound lower = {}, fst::raw::KeyBound upper = {}) const;

  const fst::raw::Fst& fst() const { return fst_; }

 private:
  fst::raw::Fst fst_;
  TermInfoStore term_info_store_;
};

// The terms of a dictionary in increasing order, with their ordinals and infos.
class TermStreamer {
 public:
  // Moves to the next term; false at the end.
  common::Result<bool, common::IoErrorPtr> advance();
  std::span<const uint8_t> key() const { return key_; }
  uint64_t term_ord() const { return term_ord_; }
  common::Result<TermInfo, common::IoErrorPtr> value() const { return dict_.term_info_from_ord(term_ord_); }

 private:
  friend class TermDictionary;
  friend class FstTermMerger;
  TermStreamer(TermDictionary dict, fst::raw::FstStream stream)
      : dict_(std::move(dict)), stream_(std::move(stream)) {}

  TermDictionary dict_;
  fst::raw::FstStream stream_;
  std::span<const uint8_t> key_;
  uint64_t term_ord_ = 0;
};

}  // namespace morvane::termdict
