/*
 * Looks up the sort form of a document in three places in turn: the forms the shared cache held
 * for its segment, the forms this search has already read, and last the stored document itself. A
 * form read from a document goes into the search's own per-segment store as far as the budget
 * allows, and reaches the shared cache only through the final hand-over. Cached form sets are
 * shared between searches without a lock, so a merge builds a new set and swaps it in.
 */
#include "yelto-state/src/lib/sort_texts.h"

#include <algorithm>

#include "yelto-state/src/lib/search_hits.h"

namespace yelto::state {

namespace mc = morvane::common;
using morvane::EngineError;
using morvane::core::DocAddress;

std::optional<std::string_view> SegmentForms::find(std::uint32_t doc) const {
  if (doc >= at_.size() || at_[doc] == kNone) return std::nullopt;
  const std::size_t at = at_[doc];
  // The casts to unsigned keep a length byte of 128 or more from turning negative where char is
  // signed. A length of 1024 is stored as the bytes 0, 4 and read back as 0 | 4 << 8.
  const std::size_t len = static_cast<std::uint8_t>(bytes_[at]) | (static_cast<std::uint8_t>(bytes_[at + 1]) << 8);
  return std::string_view(bytes_).substr(at + kLengthBytes, len);
}

void SegmentForms::add(std::uint32_t doc, std::string_view form) {
  // An entry is never overwritten: a second form for the same document is dropped.
  if (doc >= at_.size() || at_[doc] != kNone) return;
  form = form.substr(0, kMaxOrderedTextBytes);
  at_[doc] = static_cast<std::uint32_t>(bytes_.size());
  bytes_.push_back(static_cast<char>(form.size() & 0xFF));
  bytes_.push_back(static_cast<char>(form.size() >> 8));
  bytes_.append(form);
}

void SegmentForms::add_all(const SegmentForms& other) {
  const std::uint32_t docs = std::min(max_doc(), other.max_doc());
  for (std::uint32_t doc = 0; doc < docs; ++doc) {
    if (at_[doc] != kNone) continue;
    if (const std::optional<std::string_view> form = other.find(doc)) add(doc, *form);
  }
}

std::shared_ptr<const SegmentForms> SortTextCache::find(const morvane::index::SegmentId& segment, Field field) {
  mc::MutexLock l(mu_);
  for (Entry& e : entries_) {
    if (e.segment == segment && e.field == field) {
      // A hit counts as use, which moves the entry to the back of the eviction order.
      e.used = ++clock_;
      return e.forms;
    }
  }
  return nullptr;
}

void SortTextCache::add(const morvane::index::SegmentId& segment, Field field, const SegmentForms& read) {
  std::shared_ptr<const SegmentForms> held = find(segment, field);
  // Merged outside the lock: forms another search adds meanwhile may be lost, and read again later.
  std::shared_ptr<SegmentForms> merged;
  if (held != nullptr && held->max_doc() == read.max_doc()) {
    // A copy, because other searches may be reading the held set right now.
    merged = std::make_shared<SegmentForms>(*held);
    merged->add_all(read);
  } else {
    merged = std::make_shared<SegmentForms>(read);
  }
  // An entry already held for this segment and field stays as it was.
  if (merged->bytes() > max_bytes_) return;
  mc::MutexLock l(mu_);
  const auto same = [&](const Entry& e) { return e.segment == segment && e.field == field; };
  auto it = std::find_if(entries_.begin(), entries_.end(), same);
  if (it == entries_.end()) {
    entries_.push_back(Entry{segment, field, nullptr, 0});
    it = std::prev(entries_.end());
  } else {
    // The old set's bytes go out of the total before its replacement's come in; a new entry has
    // none to take out.
    bytes_ -= it->forms->bytes();
  }
  it->forms = std::move(merged);
  it->used = ++clock_;
  bytes_ += it->forms->bytes();
  // The entry just added has the highest clock and fits the bound alone, so the loop ends before
  // reaching it.
  while (bytes_ > max_bytes_) {
    const auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                         [](const Entry& a, const Entry& b) { return a.used < b.used; });
    bytes_ -= oldest->forms->bytes();
    entries_.erase(oldest);
  }
}

std::size_t SortTextCache::bytes() const {
  mc::MutexLock l(mu_);
  return bytes_;
}

SortTexts::SortTexts(const morvane::core::Searcher& searcher, Field text, Field body,
                     std::shared_ptr<SortTextCache> cache, std::size_t budget)
    : searcher_(searcher),
      text_(text),
      body_(body),
      cache_(std::move(cache)),
      budget_(budget),
      segments_(searcher.segment_readers().size()) {}

mc::Result<std::string_view, EngineError> SortTexts::form(DocAddress address) {
  const std::vector<morvane::core::SegmentReader>& readers = searcher_.segment_readers();
  const bool known = address.segment_ord < segments_.size() && address.doc_id < readers[address.segment_ord].max_doc();
  if (known) {
    Segment& s = segments_[address.segment_ord];
    if (!s.looked) {
      // Set even when the cache has nothing, so each segment asks at most once per search.
      s.looked = true;
      if (cache_ != nullptr) s.cached = cache_->find(readers[address.segment_ord].segment_id(), text_);
    }
    if (s.cached != nullptr && s.cached->max_doc() == readers[address.segment_ord].max_doc()) {
      if (std::optional<std::string_view> form = s.cached->find(address.doc_id)) return *form;
    }
    if (s.read) {
      if (std::optional<std::string_view> form = s.read->find(address.doc_id)) return *form;
    }
  }
  // Only the stored text is wanted: the body, read first, is cut to nothing.
  const morvane::schema::Document doc =
      KEL_TRY(searcher_.doc_unchecked(address, morvane::schema::Document::TextCut{body_, 0}));
  ++documents_read_;
  sort_text_into(stored_text(doc, text_).value_or(std::string_view()), kMaxOrderedTextBytes, scratch_);
  if (!known) return std::string_view(scratch_);
  Segment& s = segments_[address.segment_ord];
  const std::uint32_t max_doc = readers[address.segment_ord].max_doc();
  // The first form kept for a segment also pays for its offset table: with 1,000 documents a
  // 20-byte form costs 2 + 20 + 4,000 = 4,022 bytes, the next such form 22.
  const std::size_t cost = SegmentForms::cost(scratch_.size()) + (s.read ? 0 : max_doc * sizeof(std::uint32_t));
  if (held_ + cost > budget_) return std::string_view(scratch_);
  if (!s.read) s.read.emplace(max_doc);
  s.read->add(address.doc_id, scratch_);
  held_ += cost;
  return *s.read->find(address.doc_id);
}

void SortTexts::keep() {
  if (cache_ == nullptr) return;
  const std::vector<morvane::core::SegmentReader>& readers = searcher_.segment_readers();
  for (std::size_t ord = 0; ord < segments_.size(); ++ord) {
    if (segments_[ord].read) cache_->add(readers[ord].segment_id(), text_, *segments_[ord].read);
  }
}

}  // namespace yelto::state
