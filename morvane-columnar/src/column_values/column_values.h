// ColumnValues: the read interface over one column's dense sequence of values, addressed by row id
// (u32, 0 .. num_vals - 1 without gaps), and ColumnValueSource, what the column serializers read.
//
// An instance never changes after it is built and is shared through std::shared_ptr, so a Column,
// its copies and every view built on it read one object from any number of threads. Each codec and
// value type has a concrete final class of its own (u64_codecs.h), so the batch operations decode
// without an indirect call per value; only a call through this interface is indirect.
//
// Row ids at or beyond num_vals are a caller error. Readers of file bytes nevertheless keep such
// reads inside the stored bytes (they answer some value, never read out of bounds).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "morvane-common/fatal.h"

namespace morvane::columnar {

// Half-open range of row (or document) ids.
struct RowRange {
  uint32_t start = 0;
  uint32_t end = 0;
  bool empty() const { return start >= end; }
  uint32_t size() const { return empty() ? 0 : end - start; }
  bool operator==(const RowRange&) const = default;
};

// Inclusive range of values; empty when lo > hi in the value type's order. Callers turn exclusive
// and open bounds into inclusive ones first.
template <class T>
struct ValueRange {
  T lo;
  T hi;
};

template <class T>
class ColumnValues;

// Iterator over all values in row order. Borrows its ColumnValues, which must outlive it.
template <class T>
class ColumnValuesIter {
 public:
  ColumnValuesIter(const ColumnValues<T>* values, uint32_t end) : values_(values), end_(end) {}

  std::optional<T> next() {
    if (row_ >= end_) return std::nullopt;
    return values_->get_val(row_++);
  }
  // Exact number of values left.
  uint64_t size_hint() const { return end_ - row_; }
  // Skips n values; answers how many of the n remained untaken when the end came first (0 when all
  // n were skipped).
  uint64_t advance_by(uint64_t n) {
    const uint64_t left = end_ - row_;
    if (n <= left) {
      row_ += static_cast<uint32_t>(n);
      return 0;
    }
    row_ = end_;
    return n - left;
  }
  // The value n places ahead (0 = the next one), moving past it.
  std::optional<T> nth(uint64_t n) {
    if (advance_by(n) != 0) return std::nullopt;
    return next();
  }

 private:
  const ColumnValues<T>* values_;
  uint32_t row_ = 0;
  uint32_t end_;
};

namespace detail {
[[noreturn]] void length_mismatch();
}  // namespace detail

template <class T>
class ColumnValues {
 public:
  virtual ~ColumnValues() = default;

  virtual T get_val(uint32_t row) const = 0;

  // out[i] = get_val(rows[i]); equal lengths are required (fatal otherwise).
  virtual void get_vals(std::span<const uint32_t> rows, std::span<T> out) const {
    if (rows.size() != out.size()) detail::length_mismatch();
    size_t i = 0;
    for (; i + 4 <= rows.size(); i += 4) {
      out[i] = get_val(rows[i]);
      out[i + 1] = get_val(rows[i + 1]);
      out[i + 2] = get_val(rows[i + 2]);
      out[i + 3] = get_val(rows[i + 3]);
    }
    for (; i < rows.size(); ++i) out[i] = get_val(rows[i]);
  }
  // out[i] = get_val(rows[i]), always present; equal lengths are required.
  virtual void get_vals_opt(std::span<const uint32_t> rows, std::span<std::optional<T>> out) const {
    if (rows.size() != out.size()) detail::length_mismatch();
    for (size_t i = 0; i < rows.size(); ++i) out[i] = get_val(rows[i]);
  }
  // out[i] = get_val(start + i); start + out.size() <= num_vals is the caller's.
  virtual void get_range(uint64_t start, std::span<T> out) const {
    for (size_t i = 0; i < out.size(); ++i) out[i] = get_val(static_cast<uint32_t>(start + i));
  }

  // Appends to `out`, in increasing order, the rows of `rows` whose value lies in `values`. The
  // generic form reads every row (clamped to num_vals) and appends to what `out` holds; codecs with
  // a search of their own replace `out` instead (callers pass it empty, so the result is the same).
  virtual void get_row_ids_for_value_range(ValueRange<T> values, RowRange rows,
                                           std::vector<uint32_t>& out) const {
    const uint32_t end = std::min(rows.end, num_vals());
    for (uint32_t r = rows.start; r < end; ++r) {
      const T v = get_val(r);
      if (values.lo <= v && v <= values.hi) out.push_back(r);
    }
  }

  // Bounds of every value in this view's order (the stored statistics for codec readers).
  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual uint32_t num_vals() const = 0;

  ColumnValuesIter<T> iter() const { return ColumnValuesIter<T>(this, num_vals()); }
};

template <class T>
using ColumnValuesPtr = std::shared_ptr<const ColumnValues<T>>;

// What a column serializer reads: every call of iter_values starts a new pass over the same values
// in the same row order, so a serializer can go over them twice (statistics, then writing).
template <class T>
class ValueChunks {
 public:
  virtual ~ValueChunks() = default;
  // The next values in row order; empty at the end. Valid until the next call.
  virtual std::span<const T> next_chunk() = 0;
};

template <class T>
class ColumnValueSource {
 public:
  virtual ~ColumnValueSource() = default;
  virtual std::unique_ptr<ValueChunks<T>> iter_values() const = 0;
};

// A source over values held in memory (one chunk).
template <class T>
class SpanValueSource final : public ColumnValueSource<T> {
 public:
  explicit SpanValueSource(std::span<const T> values) : values_(values) {}
  std::unique_ptr<ValueChunks<T>> iter_values() const override {
    struct Once final : ValueChunks<T> {
      explicit Once(std::span<const T> v) : v_(v) {}
      std::span<const T> next_chunk() override {
        const std::span<const T> out = v_;
        v_ = {};
        return out;
      }
      std::span<const T> v_;
    };
    return std::make_unique<Once>(values_);
  }

 private:
  std::span<const T> values_;
};

// u64 values held in a vector with their bounds; what line fitting reads and a handy in-memory
// column for tests and merges.
class VecColumn final : public ColumnValues<uint64_t> {
 public:
  explicit VecColumn(std::vector<uint64_t> values);
  uint64_t get_val(uint32_t row) const override {
    if (row >= values_.size()) common::fatal("row beyond the end of an in-memory column");
    return values_[row];
  }
  uint64_t min_value() const override { return min_; }
  uint64_t max_value() const override { return max_; }
  uint32_t num_vals() const override { return static_cast<uint32_t>(values_.size()); }
  std::span<const uint64_t> values() const { return values_; }

 private:
  std::vector<uint64_t> values_;
  uint64_t min_ = 0;
  uint64_t max_ = 0;
};

}  // namespace morvane::columnar
