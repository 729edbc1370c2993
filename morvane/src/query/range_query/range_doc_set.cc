/*
 * Walks a column's matches through a buffer: advance() and seek() move cursor_ over loaded_, and
 * fill_next_block() refills it from next_fetch_start_ once it is used up. doc() reports TERMINATED
 * on a used-up buffer, so a refill must go on until it finds a document or reaches num_docs_.
 */
#include "morvane/src/query/range_query/range_doc_set.h"

#include <algorithm>

namespace morvane::query {

template <class T>
RangeDocSet<T>::RangeDocSet(columnar::Column<T> column, columnar::ValueRange<T> range, uint32_t num_docs)
    : column_(std::move(column)), range_(range), num_docs_(std::min(num_docs, column_.num_docs())) {
  loaded_.reserve(32);
  fill_next_block();
}

template <class T>
void RangeDocSet<T>::fill_next_block() {
  if (cursor_ < loaded_.size()) return;
  for (;;) {
    // next_fetch_start_ < num_docs_ here (callers check), so neither sum nor range can overflow.
    const uint32_t end = next_fetch_start_ + horizon_;
    const uint32_t fetch_end = std::min(end, num_docs_);
    const std::optional<uint32_t> last = loaded_.empty() ? std::nullopt : std::optional<uint32_t>(loaded_.back());
    loaded_.clear();
    cursor_ = 0;
    column_.docs_in_value_range(range_, columnar::RowRange{next_fetch_start_, fetch_end}, loaded_);
    // A multi-valued column may report the slice's end document again at the start of the next.
    if (last) {
      while (cursor_ < loaded_.size() && loaded_[cursor_] == *last) ++cursor_;
    }
    next_fetch_start_ = fetch_end;
    // Tests the end before clipping. With 300 documents the slices are 0 to 128, then 128 to 384
    // cut to 300, and the loop stops there even when nothing was found.
    if (end >= num_docs_) return;
    horizon_ = std::min(2 * horizon_, kRangeLargestFetch);
    if (cursor_ < loaded_.size()) return;
  }
}

template <class T>
DocId RangeDocSet<T>::advance() {
  if (cursor_ < loaded_.size()) ++cursor_;
  if (cursor_ < loaded_.size()) return loaded_[cursor_];
  if (next_fetch_start_ >= num_docs_) return TERMINATED;
  fill_next_block();
  return doc();
}

template <class T>
DocId RangeDocSet<T>::seek(DocId target) {
  if (!last_seek_ || target - *last_seek_ > kRangeFarSeek) horizon_ = kRangeFirstFetch;
  // The start is only ever raised, so no slice is fetched twice; a target inside the loaded slice
  // is reached by the loop below.
  if (target > next_fetch_start_) next_fetch_start_ = target;
  DocId d = doc();
  while (d < target) d = advance();
  last_seek_ = target;
  return d;
}

template class RangeDocSet<uint64_t>;
template class RangeDocSet<columnar::Ipv6Addr>;

}  // namespace morvane::query
