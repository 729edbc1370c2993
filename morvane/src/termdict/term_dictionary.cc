/*
 * Builds, opens and searches a dictionary in two parts: an FST mapping each key to its ordinal,
 * and a store mapping that ordinal to a TermInfo. finish() lays out the FST, the store, and a
 * 16-byte trailer of store length, version and type. Opening peels these off from the end, since
 * only the trailer tells where the FST stops. Lookups go through the FST to the ordinal and then
 * to the store, while streams walk the FST alone.
 */
#include "morvane/src/termdict/term_dictionary.h"

#include "morvane-common/byte_order.h"
#include "morvane-common/byte_reader.h"
#include "morvane-common/fmt.h"

namespace morvane::termdict {

using common::IoErrorPtr;
using fst::raw::Automaton;
using fst::raw::KeyBound;

namespace {

IoErrorPtr corrupted_fst(const fst::raw::FstError& e) {
  return common::make_io_error(common::IoErrorKind::InvalidData,
                               common::format("Fst data is corrupted: Fst({})", e.display()));
}

}  // namespace

// The FST builder and this object write to the same sink, which is kept by pointer and so must
// outlive the builder.
common::Result<TermDictionaryBuilder, IoErrorPtr> TermDictionaryBuilder::create(fst::raw::ByteSink& sink) {
  auto builder = fst::raw::FstBuilder::create(sink, 0);
  if (!builder.ok()) return common::err(builder.error().to_io_error());
  return TermDictionaryBuilder(sink, std::move(builder).value());
}

common::Status<IoErrorPtr> TermDictionaryBuilder::insert_key(std::span<const uint8_t> key) {
  auto r = fst_builder_.insert(key, term_ord_);
  if (!r.ok()) return common::err(r.error().to_io_error());
  // Advances only after the FST accepted the key, so a rejected key leaves no gap in the ordinals.
  ++term_ord_;
  return common::Unit{};
}

common::Status<IoErrorPtr> TermDictionaryBuilder::finish() {
  // The FST must be complete before the store is serialized, because both go to one sink and the
  // reader expects the store directly behind the FST.
  auto r = fst_builder_.finish();
  if (!r.ok()) return common::err(r.error().to_io_error());
  const uint64_t store_len = KEL_TRY(term_info_store_writer_.serialize(*sink_));
  std::vector<uint8_t> trailer;
  common::append_le<uint64_t>(trailer, store_len);
  common::append_le<uint32_t>(trailer, kFstTermDictVersion);
  common::append_le<uint32_t>(trailer, kDictionaryTypeFst);
  KEL_TRY_STATUS(sink_->write(trailer));
  return sink_->flush();
}

common::Result<TermDictionary, IoErrorPtr> TermDictionary::open(const common::FileSlice& slice) {
  if (slice.len() < 4) return common::err(common::unexpected_eof_error());
  // Removes only the type word; the 12 bytes before it, store length and version, are left for
  // open_fst.
  auto [body, type_word] = slice.split_from_end(4);
  common::ByteReader type_reader(KEL_TRY(type_word.read_bytes()));
  const uint32_t type = KEL_TRY(type_reader.read_u32_le());
  if (type != kDictionaryTypeFst) {
    return common::err(common::make_io_error(
        common::IoErrorKind::Other,
        common::format("Unsuported dictionary type, expected {}, found {}", kDictionaryTypeFst, type)));
  }
  return open_fst(body);
}

common::Result<TermDictionary, IoErrorPtr> TermDictionary::open_fst(const common::FileSlice& slice) {
  if (slice.len() < 12) return common::err(common::unexpected_eof_error());
  auto [body, footer] = slice.split_from_end(12);
  common::ByteReader footer_reader(KEL_TRY(footer.read_bytes()));
  const uint64_t store_len = KEL_TRY(footer_reader.read_u64_le());
  const uint32_t version = KEL_TRY(footer_reader.read_u32_le());
  if (version != kFstTermDictVersion) {
    return common::err(common::make_io_error(
        common::IoErrorKind::Other,
        common::format("Unsuported fst version, expected {}, found {}", kFstTermDictVersion, version)));
  }
  // The length comes from the file, so it is checked before it is used to split. With a 100-byte
  // body and a length of 40, the FST is the first 60 bytes and the store the last 40.
  if (store_len > body.len()) {
    return common::err(common::make_io_error(
        common::IoErrorKind::InvalidData,
        common::format("term info store of {} bytes does not fit in the {} bytes before the trailer",
                       store_len, body.len())));
  }
  auto [fst_slice, store_slice] = body.split_from_end(store_len);
  common::OwnedBytes fst_bytes = KEL_TRY(fst_slice.read_bytes());
  auto fst = fst::raw::Fst::open(std::move(fst_bytes));
  if (!fst.ok()) return common::err(corrupted_fst(fst.error()));
  TermDictionary dict;
  dict.fst_ = std::move(fst).value();
  dict.term_info_store_ = KEL_TRY(TermInfoStore::open(store_slice));
  return dict;
}

// Produces the form open_fst reads, without the type word that open() expects at the end. The 16
// written as the store length is the size of the two zero words before it, so it must change if
// the empty store's layout does.
std::vector<uint8_t> TermDictionary::empty_bytes() {
  fst::raw::FstBuilder builder = fst::raw::FstBuilder::memory();
  const bool finished = builder.finish().ok();  // a memory sink cannot fail
  KEL_ASSERT(finished);
  std::vector<uint8_t> bytes = builder.into_bytes();
  common::append_le<uint64_t>(bytes, 0);  // term info store: no block metas
  common::append_le<uint64_t>(bytes, 0);  // and no terms
  common::append_le<uint64_t>(bytes, 16);
  common::append_le<uint32_t>(bytes, kFstTermDictVersion);
  return bytes;
}

// Built on the first call and shared by all later ones; a static local is initialised once even
// when several threads arrive together.
std::shared_ptr<const TermDictionary> TermDictionary::empty() {
  // Never destroyed: background merges can still read it while the process exits.
  static const auto* instance = [] {
    auto dict = open_fst(common::FileSlice::from_bytes(empty_bytes()));
    KEL_ASSERT(dict.ok());
    return new std::shared_ptr<const TermDictionary>(std::make_shared<const TermDictionary>(std::move(dict).value()));
  }();
  return *instance;
}

common::Result<std::optional<uint64_t>, IoErrorPtr> TermDictionary::term_ord(
    std::span<const uint8_t> key) const {
  auto r = fst_.get(key);
  if (!r.ok()) return common::err(corrupted_fst(r.error()));
  return *r;
}

// An absent key is a success holding an empty optional, so callers can tell it from damaged data,
// which is an error.
common::Result<std::optional<TermInfo>, IoErrorPtr> TermDictionary::get(std::span<const uint8_t> key) const {
  const std::optional<uint64_t> ord = KEL_TRY(term_ord(key));
  if (!ord) return std::optional<TermInfo>{};
  return std::optional<TermInfo>(KEL_TRY(term_info_from_ord(*ord)));
}

common::Result<TermStreamer, IoErrorPtr> TermDictionary::stream() const { return search(nullptr); }

common::Result<TermStreamer, IoErrorPtr> TermDictionary::range(KeyBound lower, KeyBound upper) const {
  return search(nullptr, std::move(lower), std::move(upper));
}

// Shared path of stream() and range(), which pass a null automaton and so select by bounds alone.
common::Result<TermStreamer, IoErrorPtr> TermDictionary::search(std::shared_ptr<const Automaton> automaton,
                                                                KeyBound lower, KeyBound upper) const {
  fst::raw::FstStreamBuilder builder(fst_, std::move(automaton));
  builder.lower(std::move(lower)).upper(std::move(upper));
  auto stream = std::move(builder).into_stream();
  if (!stream.ok()) return common::err(corrupted_fst(stream.error()));
  return TermStreamer(*this, std::move(stream).value());
}

common::Result<bool, IoErrorPtr> TermStreamer::advance() {
  auto next = stream_.next();
  if (!next.ok()) return common::err(corrupted_fst(next.error()));
  // At the end, as on an error, key_ and term_ord_ keep the previous entry, so they describe a
  // current term only after true was returned.
  if (!next->has_value()) return false;
  key_ = (*next)->key;
  term_ord_ = (*next)->value;
  return true;
}

}  // namespace morvane::termdict
