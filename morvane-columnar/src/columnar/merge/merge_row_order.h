// MergeRowOrder: where every row of a merged columnar file comes from.
//
//   Stacked   the inputs one after another, every row kept: row r of input i becomes merged row
//             row_ends[i - 1] + r (0 + r for input 0). row_ends[i] = rows of inputs 0 ..= i.
//   Shuffled  new_to_old lists, for every merged row in merged order, the input row it comes from;
//             input rows it does not list are dropped (deleted documents). alive_bitsets holds one
//             entry per input: the input's alive rows, absent for an input without deletions.
//
// Example: inputs of 3, 0 and 5 rows stacked give row_ends [3, 3, 8]; input 1 occupies the empty
// range 3..3 and the merged file has 8 rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "morvane-columnar/src/column_values/column_values.h"
#include "morvane-common/bitset.h"

namespace morvane::columnar {

class ColumnarReader;

// A row of one input: its input's position in the reader list and its row (document) id there.
struct RowAddress {
  uint32_t segment_ord = 0;
  uint32_t row_id = 0;
  auto operator<=>(const RowAddress&) const = default;
};

class MergeRowOrder {
 public:
  struct Stacked {
    std::vector<uint32_t> row_ends;
  };
  struct Shuffled {
    std::vector<RowAddress> new_to_old;
    std::vector<std::optional<common::ReadOnlyBitSet>> alive_bitsets;
  };

  MergeRowOrder(Stacked s) : v_(std::move(s)) {}    // NOLINT: implicit by design
  MergeRowOrder(Shuffled s) : v_(std::move(s)) {}   // NOLINT: implicit by design

  const Stacked* stacked() const { return std::get_if<Stacked>(&v_); }
  const Shuffled* shuffled() const { return std::get_if<Shuffled>(&v_); }

  // Stacked: the merged rows of input i; Shuffled: an empty range.
  RowRange input_row_range(size_t i) const;
  // Stacked: the last row end (0 without inputs); Shuffled: the length of new_to_old.
  uint32_t num_rows() const;

 private:
  std::variant<Stacked, Shuffled> v_;
};

// The inclusive running sums of the row counts, added in u32 (an empty list for no input).
std::vector<uint32_t> cumulative_max_docs(std::span<const uint32_t> row_counts);
// The stacked order of the readers' rows (their num_rows).
MergeRowOrder::Stacked stacked_row_order(std::span<const ColumnarReader* const> readers);

}  // namespace morvane::columnar
