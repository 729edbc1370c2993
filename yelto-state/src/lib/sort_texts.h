// The sort forms of stored texts that searches sorted by a text read to order hits of equal sort
// keys (sorted_page.h), kept from one search to the next.
//
// Ordering a group of equal keys reads the stored document of every member of the group, and a
// page that such a group runs across reads them all again, page after page and at every letter
// typed. The folders of one index nearly all share their first eight bytes ("/home/an",
// "C:\Users"), so a search sorted by folder would read the stored document of nearly every hit for
// every page. A segment's documents never change, so the sort form of a document's text, once
// read, holds for as long as the segment lives: the cache keeps the forms per segment (by its id,
// which outlives reloads) and field, and later searches take them from there.
//
// Bounds: the cache holds at most kSortTextCacheBytes (each form at most kMaxOrderedTextBytes,
// and four bytes per document of every segment it holds forms of); past them it lets go of the
// segments used longest ago, and never keeps the forms of one segment that alone pass them. One
// search keeps what it read within the same bound beside the cache (past it, it reads again), and
// hands it over only once the search's reads were checked (IndexSnapshot::search), so that forms
// read from a file cut or changed under the search are never kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane-common/sync.h"
#include "morvane/morvane.h"
#include "yelto-state/src/lib/index_schema.h"

namespace yelto::state {

// The bytes of a sort form that order a text among equal keys: longer than any file name; longer
// texts alike up to there order by address.
inline constexpr std::size_t kMaxOrderedTextBytes = 1024;
// What the cache of sort forms holds at most, and what one search keeps of its reads.
inline constexpr std::size_t kSortTextCacheBytes = std::size_t{32} << 20;

// The sort forms of some documents of one segment for one field.
class SegmentForms {
 public:
  explicit SegmentForms(std::uint32_t max_doc) : at_(max_doc, kNone) {}

  std::uint32_t max_doc() const { return static_cast<std::uint32_t>(at_.size()); }
  // The document's form, when held; a view valid until the next add.
  std::optional<std::string_view> find(std::uint32_t doc) const;
  // Adds the form of a document (< max_doc, without one yet; at most kMaxOrderedTextBytes).
  void add(std::uint32_t doc, std::string_view form);
  // Adds every form of `other` (of the same segment) that this lacks.
  void add_all(const SegmentForms& other);
  // The bytes it holds.
  std::size_t bytes() const { return at_.size() * sizeof(std::uint32_t) + bytes_.size(); }
  // What adding a form of `form_bytes` adds to bytes().
  static std::size_t cost(std::size_t form_bytes) { return kLengthBytes + form_bytes; }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  static constexpr std::size_t kLengthBytes = 2;
  std::vector<std::uint32_t> at_;  // per document: where its form starts in bytes_, or kNone
  std::string bytes_;              // each form: its length (2 bytes, little-endian), then its bytes
};

// Forms kept between searches, for any number of threads.
class SortTextCache {
 public:
  explicit SortTextCache(std::size_t max_bytes = kSortTextCacheBytes) : max_bytes_(max_bytes) {}

  // The forms held for the segment and field, if any; they never change once handed out.
  std::shared_ptr<const SegmentForms> find(const morvane::index::SegmentId& segment, Field field);
  // Holds `read` beside what is held for the segment and field, within the bound.
  void add(const morvane::index::SegmentId& segment, Field field, const SegmentForms& read);
  std::size_t bytes() const;

 private:
  struct Entry {
    morvane::index::SegmentId segment;
    Field field;
    std::shared_ptr<const SegmentForms> forms;
    std::uint64_t used = 0;  // the clock when last found or added
  };

  const std::size_t max_bytes_;
  mutable morvane::common::AnnotatedMutex mu_;  // never held while a form is read or copied
  std::vector<Entry> entries_ GUARDED_BY(mu_);  // a few per segment of the index
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
  std::uint64_t clock_ GUARDED_BY(mu_) = 0;
};

// One search's reads of the sort forms of one stored text: from the cache, else from the stored
// documents of its searcher. Used by one thread.
class SortTexts {
 public:
  // `cache` may be none: every form is then read from its document (and kept for this search).
  SortTexts(const morvane::core::Searcher& searcher, Field text, Field body, std::shared_ptr<SortTextCache> cache,
            std::size_t budget = kSortTextCacheBytes);

  // The sort form of the document's stored text (sort_text, index_schema.h; "" when it has none)
  // cut to kMaxOrderedTextBytes; a view valid until the next call. Unchecked
  // (Searcher::doc_unchecked): the caller checks the searcher's reads.
  morvane::common::Result<std::string_view, morvane::EngineError> form(morvane::core::DocAddress address);

  // Hands what this search read to the cache: only once its reads were checked.
  void keep();

  // Forms read from stored documents (not found in the cache nor read before by this search).
  std::size_t documents_read() const { return documents_read_; }

 private:
  struct Segment {
    bool looked = false;                         // the cache was asked
    std::shared_ptr<const SegmentForms> cached;  // what it held then
    std::optional<SegmentForms> read;            // what this search read
  };

  const morvane::core::Searcher& searcher_;
  Field text_;
  Field body_;
  std::shared_ptr<SortTextCache> cache_;
  std::size_t budget_;
  std::size_t held_ = 0;  // bytes of the forms in segments_[i].read
  std::vector<Segment> segments_;
  std::string scratch_;
  std::size_t documents_read_ = 0;
};

}  // namespace yelto::state
