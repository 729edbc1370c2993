// The fast-field side of a segment merge: the merged segment's ".fast" payload, written from the
// source segments' columnar files by the columnar merge.
//
// The index merger calls, after the stored documents:
//   required = required_fast_columns(schema)
//   order    = columnar::stacked_row_order(readers)                 (plain concatenation, no deletes)
//            | columnar::MergeRowOrder::Shuffled{new_to_old, alive}  (deletes or an index sort: one
//              RowAddress {segment ordinal, old doc id} per new document, and per source segment
//              its alive set, or none when it has no deleted document)
//   merge_fast_fields(readers, required, std::move(order), serializer.fast_field_write())
// Columnar errors come back as EngineError::IoError; the payload is flushed, without the
// managed-file footer (the segment serializer's close adds it).
#pragma once

#include <span>
#include <vector>

#include "morvane-columnar/columnar.h"
#include "morvane-common/result.h"
#include "morvane/src/directory/directory.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/schema/schema.h"

namespace morvane::fastfield {

// One (field name, column type) per fast field of the schema, in field order, JSON fields left
// out (their columns are dynamic): text and facet Str, u64 U64, i64 I64, f64 F64, bool Bool, date
// DateTime, bytes Bytes, ip_addr IpAddr.
std::vector<columnar::RequiredColumn> required_fast_columns(const schema::Schema& schema);

// `readers` are the source segments' columnar readers in segment-ordinal order
// (FastFieldReaders::columnar()).
common::Status<EngineError> merge_fast_fields(std::span<const columnar::ColumnarReader* const> readers,
                                              std::span<const columnar::RequiredColumn> required,
                                              columnar::MergeRowOrder order, fst::raw::ByteSink& output);
common::Status<EngineError> merge_fast_fields(std::span<const columnar::ColumnarReader* const> readers,
                                              std::span<const columnar::RequiredColumn> required,
                                              columnar::MergeRowOrder order, directory::BufferedWriter& output);

}  // namespace morvane::fastfield
