// MergedColumnValues: the values of a merged column in merged row order, read from the input
// columns on every pass, never copied or buffered beyond one chunk.
//
//   Stacked   every value of input 0's column in row order, then input 1's, ...; an input without
//             the column contributes nothing.
//   Shuffled  for each row address (s, d) in order, the values of document d of input s (its rows
//             value_row_ids(d) of input s's index, increasing): none, one, or all of a multi-valued
//             document's values; nothing when input s has no column.
//
// A map (segment ordinal, value) -> value is applied to each value on its way out: the identity
// for numbers, dates, bools and addresses; the old-to-new term ordinals for dictionary columns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "morvane-columnar/src/column_index/column_index.h"
#include "morvane-columnar/src/column_values/merge/generated_source.h"
#include "morvane-columnar/src/columnar/merge/merge_row_order.h"

namespace morvane::columnar {

template <class T>
struct IdentityValueMap {
  T operator()(uint32_t /*segment_ord*/, const T& v) const { return v; }
};

template <class T, class Map = IdentityValueMap<T>>
class MergedColumnValuesIter {
 public:
  MergedColumnValuesIter(std::span<const ColumnIndex> indexes, std::span<const ColumnValuesPtr<T>> values,
                         const MergeRowOrder* order, Map map)
      : indexes_(indexes), values_(values), order_(order), map_(std::move(map)) {}

  // Writes the next values into out; answers how many (0 at the end).
  size_t fill(std::span<T> out) {
    return order_->stacked() != nullptr ? fill_stacked(out) : fill_shuffled(out);
  }
  std::optional<T> next() {
    T v{};
    if (fill(std::span<T>(&v, 1)) == 0) return std::nullopt;
    return v;
  }
  // Skips n values; answers how many of the n remained when the sequence ended first (0 when all
  // n were skipped).
  uint64_t advance_by(uint64_t n) {
    return order_->stacked() != nullptr ? advance_stacked(n) : advance_shuffled(n);
  }
  // The value n places ahead (0 = the next one), moving past it.
  std::optional<T> nth(uint64_t n) {
    if (advance_by(n) != 0) return std::nullopt;
    return next();
  }
  // Lower bound and, when known, the exact number of values left (Stacked knows it).
  std::pair<uint64_t, std::optional<uint64_t>> size_hint() const {
    if (order_->stacked() == nullptr) return {rows_.size(), std::nullopt};
    uint64_t left = 0;
    for (size_t i = input_; i < values_.size(); ++i)
      if (values_[i]) left += values_[i]->num_vals() - (i == input_ ? row_ : 0);
    return {left, left};
  }

 private:
  size_t fill_stacked(std::span<T> out) {
    size_t n = 0;
    while (n < out.size() && input_ < values_.size()) {
      const ColumnValues<T>* v = values_[input_].get();
      const uint32_t total = v ? v->num_vals() : 0;
      if (row_ >= total) {
        ++input_;
        row_ = 0;
        continue;
      }
      const size_t take = std::min<size_t>(out.size() - n, total - row_);
      std::span<T> dst = out.subspan(n, take);
      v->get_range(row_, dst);
      for (T& x : dst) x = map_(static_cast<uint32_t>(input_), x);
      row_ += static_cast<uint32_t>(take);
      n += take;
    }
    return n;
  }

  // Gathers the rows of consecutive addresses of one input and reads them in one batch (a
  // stacked order with deletions has long runs of one input).
  size_t fill_shuffled(std::span<T> out) {
    size_t n = 0;
    while (n < out.size()) {
      if (rows_.empty() && !next_address()) break;
      const uint32_t segment = segment_;
      const size_t cap = std::min(out.size() - n, kGather);
      size_t k = 0;
      while (k < cap) {
        while (k < cap && !rows_.empty()) gathered_[k++] = rows_.start++;
        if (k == cap || !next_address_of(segment)) break;
      }
      std::span<T> dst = out.subspan(n, k);
      values_[segment]->get_vals(std::span<const uint32_t>(gathered_.data(), k), dst);
      for (T& x : dst) x = map_(segment, x);
      n += k;
    }
    return n;
  }

  uint64_t advance_stacked(uint64_t n) {
    while (n > 0 && input_ < values_.size()) {
      const uint32_t total = values_[input_] ? values_[input_]->num_vals() : 0;
      const uint64_t left = total > row_ ? total - row_ : 0;
      if (n < left) {
        row_ += static_cast<uint32_t>(n);
        return 0;
      }
      n -= left;
      ++input_;
      row_ = 0;
    }
    return n;
  }

  uint64_t advance_shuffled(uint64_t n) {
    while (n > 0) {
      if (rows_.empty() && !next_address()) break;
      const uint64_t step = std::min<uint64_t>(n, rows_.size());
      rows_.start += static_cast<uint32_t>(step);
      n -= step;
    }
    return n;
  }

  // Moves to the next address whose input has the column and whose row has values; false at the
  // end.
  bool next_address() {
    const std::span<const RowAddress> list = order_->shuffled()->new_to_old;
    while (address_ < list.size()) {
      const RowAddress a = list[address_++];
      if (!values_[a.segment_ord]) continue;
      segment_ = a.segment_ord;
      rows_ = indexes_[a.segment_ord].value_row_ids(a.row_id);
      if (!rows_.empty()) return true;
    }
    return false;
  }
  // The same, stopping (false) before an address of another input that has the column.
  bool next_address_of(uint32_t segment) {
    const std::span<const RowAddress> list = order_->shuffled()->new_to_old;
    while (address_ < list.size()) {
      const RowAddress a = list[address_];
      if (!values_[a.segment_ord]) {
        ++address_;
        continue;
      }
      if (a.segment_ord != segment) return false;
      ++address_;
      rows_ = indexes_[a.segment_ord].value_row_ids(a.row_id);
      if (!rows_.empty()) return true;
    }
    return false;
  }

  static constexpr size_t kGather = 256;

  std::span<const ColumnIndex> indexes_;
  std::span<const ColumnValuesPtr<T>> values_;
  const MergeRowOrder* order_;
  Map map_;
  // Stacked: the current input and row.
  size_t input_ = 0;
  uint32_t row_ = 0;
  // Shuffled: the next address, and the rows of the current one still to read.
  size_t address_ = 0;
  uint32_t segment_ = 0;
  RowRange rows_;
  std::array<uint32_t, kGather> gathered_;
};

// One index and one values entry (null when the input has no column) per input, in input order;
// they and the order must outlive the source.
template <class T, class Map = IdentityValueMap<T>>
class MergedColumnValues final : public ColumnValueSource<T> {
 public:
  MergedColumnValues(std::span<const ColumnIndex> indexes, std::span<const ColumnValuesPtr<T>> values,
                     const MergeRowOrder& order, Map map = Map())
      : indexes_(indexes), values_(values), order_(&order), map_(std::move(map)) {}

  MergedColumnValuesIter<T, Map> iter() const { return MergedColumnValuesIter<T, Map>(indexes_, values_, order_, map_); }
  std::unique_ptr<ValueChunks<T>> iter_values() const override {
    return std::make_unique<GeneratedChunks<T, MergedColumnValuesIter<T, Map>>>(iter());
  }

 private:
  std::span<const ColumnIndex> indexes_;
  std::span<const ColumnValuesPtr<T>> values_;
  const MergeRowOrder* order_;
  Map map_;
};

}  // namespace morvane::columnar
