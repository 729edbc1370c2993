// merge_columnar: the columnar file of a merged segment, written from the inputs' columnar files
// column by column, with exactly the layout the columnar writer produces.
//
// 1. Groups: every required column and every column of every input joins the group (name,
//    category); categories Numerical (I64, U64, F64) 0, Bytes 1, Str 2, Bool 3, IpAddr 4,
//    DateTime 5. Groups are written in (name bytes, category) order, which is column-key order.
// 2. Per group, one column at a time: the inputs' columns are opened; a column without values, or
//    (Shuffled) whose values all belong to deleted rows, counts as absent. A group without a
//    required type and without a present column is not written.
// 3. Merged type: the required type; else the one type of the present columns; else the merged
//    numerical type: I64 unless a U64 column's minimum or maximum is at least 2^63 - 1 or an F64
//    column is present; else U64 unless an I64 column's minimum or maximum is negative; else F64.
//    Numerical columns are coerced to it (a column that cannot be is InvalidInput with an empty
//    message); another type that differs is InvalidInput "Cannot coerce column of type `{}` to
//    `{}`".
// 4. The column index merges as merge_column_index says; values stream through
//    MergedColumnValues (numbers, bools and dates as their order-preserving u64 form, addresses
//    through the compact space); Bytes and Str columns merge their dictionaries.
//
// Nothing is held per row: memory follows the largest column's dictionary and index blocks.
//
// Inputs are checked before anything is written: the order must match the readers and name no
// deleted row (InvalidInput otherwise); row addresses name existing rows, alive sets cover their
// input's rows, a column covers its input's rows, multi-valued row starts rise from 0, a dictionary
// counts no more terms than its bytes can hold and gives exactly that many, in increasing order, and
// no column key's name holds the byte 0 (InvalidData otherwise): damaged inputs fail the merge
// instead of writing a file the reader would refuse.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "morvane-columnar/src/columnar/dynamic_column.h"
#include "morvane-columnar/src/columnar/merge/merge_row_order.h"
#include "morvane-columnar/src/columnar/reader.h"

namespace morvane::columnar {

enum class ColumnTypeCategory : uint8_t { Numerical = 0, Bytes = 1, Str = 2, Bool = 3, IpAddr = 4, DateTime = 5 };
ColumnTypeCategory column_type_category(ColumnType type);

// A column the merged file holds even when no input has a value for it.
struct RequiredColumn {
  std::string name;
  ColumnType type;
};

// One group before opening: a handle per input (absent where the input has no such column).
struct ColumnHandlesToMerge {
  std::vector<std::optional<DynamicColumnHandle>> columns;
  std::optional<ColumnType> required_type;
};
using MergeGroupKey = std::pair<std::string, ColumnTypeCategory>;
using MergeGroups = std::map<MergeGroupKey, ColumnHandlesToMerge>;

// Required columns first ("Required column conflicts with another required column of the same type
// category." for two types of one category), then each reader's columns in key order (a later
// column of a reader and group replaces the earlier one).
common::Result<MergeGroups, IoErrorPtr> group_columns_for_merge(std::span<const ColumnarReader* const> readers,
                                                               std::span<const RequiredColumn> required);

// One group after opening: a column per input (absent where it has none or nothing survives).
struct ColumnsToMerge {
  std::vector<std::optional<DynamicColumn>> columns;
  std::optional<ColumnType> required_type;

  bool is_empty() const;
  ColumnType column_type_after_merge() const;
};

// Opens the group's columns and drops those that contribute nothing. `row_counts` holds each
// input's row count.
common::Result<ColumnsToMerge, IoErrorPtr> open_merge_group_columns(const ColumnHandlesToMerge& group,
                                                                   std::span<const uint32_t> row_counts,
                                                                   const MergeRowOrder& order);

IoStatus coerce_columns_to_type(ColumnType target, std::vector<std::optional<DynamicColumn>>& columns);

// Writes the merged columnar file to `output` (flushed at the end). On an error the output is
// left partly written and must be abandoned.
IoStatus merge_columnar(std::span<const ColumnarReader* const> readers, std::span<const RequiredColumn> required,
                        MergeRowOrder order, ByteSink& output);

}  // namespace morvane::columnar
