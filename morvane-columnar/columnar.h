// kel:facade
// morvane-columnar: the columnar fast-field format of a segment (".fast").
//
// Reading (what searches, sorting and merges use):
//   ColumnarReader::open(file_slice)           footer and key table only; num_rows()
//   reader.read_columns(name)                  the columns of one name, by increasing type code
//   reader.list_columns()                      every column (name, handle) in key order
//   DynamicColumnHandle::open()                -> DynamicColumn: Column<bool|int64_t|uint64_t|double|
//                                                 common::DateTime|Ipv6Addr>, BytesColumn or StrColumn
//   DynamicColumnHandle::open_u64_lenient()    -> Column<uint64_t> in order-preserving form (numbers,
//                                                 bools and dates through encode_u64, text and bytes
//                                                 as term ordinals, addresses as compact codes)
//   Column<T>: index() (documents to rows), values() (shared ColumnValues<T>), num_docs(),
//              first_value(doc), doc_values(doc, out), min_value(), max_value(),
//              docs_in_value_range({lo, hi} inclusive, {doc_start, doc_end}, out),
//              first_value_or_default(fallback) (one value per document, read by document id)
//   ColumnIndex: value_row_ids(doc), doc_range_to_row_range(docs), rows_to_docs_in_place(start, rows),
//                has_value(doc), num_docs(num_vals)
//   ColumnValues<T>: get_val(row), get_vals, get_vals_opt, get_range, get_row_ids_for_value_range,
//                    min_value, max_value, num_vals, iter()
//   DynamicColumn: coerce_numerical(target), into_ip_addr_column(), to_u64_monotonic_column()
//   encode_u64 / decode_u64: the order-preserving u64 form every fast value is stored and searched in
//
// Recording a segment (ColumnarWriter): record_numerical / record_datetime / record_bool /
//   record_ip_addr / record_bytes / record_str (row, column name, value), force_column_type,
//   mem_usage(), sort_order(name, num_docs, reversed), serialize(num_docs, old_to_new, sink).
//
// Writing (the columnar writer and the merge):
//   ColumnarSerializer: start_column(name, type) -> ColumnSerializer (write the column's bytes, then
//   finalize()), ..., finalize(num_rows); columns in increasing key order (name bytes, then type code)
//   serialize_u64_column, serialize_ip_addr_column, DictionaryColumnWriter: the bytes of one column
//   serialize_column_index (SerializableColumnIndex), serialize_u64_based_column_values,
//   serialize_u128_based_column_values: the parts of a column
//
// Merging the columnar files of several segments (the fast fields of a segment merge):
//   merge_columnar(readers, required columns, MergeRowOrder, sink): the merged file, column by
//   column, never holding a column's rows. MergeRowOrder::Stacked (stacked_row_order(readers):
//   every row, input after input) or MergeRowOrder::Shuffled (one RowAddress {input, row} per
//   merged row, in merged order, plus each input's alive set or none). The parts it is built of:
//   group_columns_for_merge, open_merge_group_columns, ColumnsToMerge::column_type_after_merge,
//   coerce_columns_to_type, merge_column_index, MergedColumnValues, merge_bytes_or_str_column,
//   TermMerger.
//
// Errors are common::IoErrorPtr (kind and message); the engine wraps them in EngineError::IoError.
// Everything opened is immutable and may be read from any thread.
#pragma once

#include "morvane-columnar/src/column.h"
#include "morvane-columnar/src/column_index/column_index.h"
#include "morvane-columnar/src/column_index/optional_index.h"
#include "morvane-columnar/src/column_values/column_values.h"
#include "morvane-columnar/src/column_values/compact_space.h"
#include "morvane-columnar/src/column_values/u64_codecs.h"
#include "morvane-columnar/src/columnar/column_serializers.h"
#include "morvane-columnar/src/columnar/dynamic_column.h"
#include "morvane-columnar/src/columnar/merge/merge.h"
#include "morvane-columnar/src/columnar/merge/merge_dict_column.h"
#include "morvane-columnar/src/columnar/merge/merge_row_order.h"
#include "morvane-columnar/src/columnar/merge/term_merger.h"
#include "morvane-columnar/src/column_index/merge/merge_column_index.h"
#include "morvane-columnar/src/column_values/merge/merged_column_values.h"
#include "morvane-columnar/src/columnar/reader.h"
#include "morvane-columnar/src/columnar/serializer.h"
#include "morvane-columnar/src/columnar/writer/columnar_writer.h"
#include "morvane-columnar/src/dictionary/bytes_column.h"
#include "morvane-columnar/src/value.h"
