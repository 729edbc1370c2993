// RangeDocSet: the documents of one segment whose fast-field column holds a value in an inclusive
// range, produced block by block in document order without building a per-segment set.
//
// Documents are fetched from the column in slices: the first slice covers 128 documents, and the
// slice doubles (up to 100,000 documents) after each fetch, so sparse matches cost few fetches.
// A seek further than 127 documents past the previous seek target starts small again, and the
// documents below a seek target are never fetched: intersections with selective parts stay cheap.
// A multi-valued document with several values in range is reported once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "morvane-columnar/columnar.h"
#include "morvane/src/query/doc_set.h"

namespace morvane::query {

inline constexpr uint32_t kRangeFirstFetch = 128;
inline constexpr uint32_t kRangeLargestFetch = 100'000;
inline constexpr uint32_t kRangeFarSeek = 127;

template <class T>
class RangeDocSet final : public DocSet {
 public:
  // `num_docs` caps the column's own document count (the segment's max_doc), so a damaged
  // column can never name a document the segment does not have. Fetches the first slice at once.
  RangeDocSet(columnar::Column<T> column, columnar::ValueRange<T> range, uint32_t num_docs);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return cursor_ < loaded_.size() ? loaded_[cursor_] : TERMINATED; }
  uint32_t size_hint() const override { return 0; }

  // The number of documents the next fetch covers (for tests).
  uint32_t fetch_horizon() const { return horizon_; }

 private:
  void fill_next_block();

  columnar::Column<T> column_;
  columnar::ValueRange<T> range_;
  uint32_t num_docs_;
  std::vector<uint32_t> loaded_;
  size_t cursor_ = 0;
  std::optional<uint32_t> last_seek_;
  uint32_t next_fetch_start_ = 0;
  uint32_t horizon_ = kRangeFirstFetch;
};

extern template class RangeDocSet<uint64_t>;
extern template class RangeDocSet<columnar::Ipv6Addr>;

}  // namespace morvane::query
