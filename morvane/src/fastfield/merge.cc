/*
 * Derives from the schema the columns a merged segment must have, and runs the columnar merge with
 * that list, the source readers and the row order. The directory-writer overload only wraps its
 * output in a sink and forwards to the other one.
 */
#include "morvane/src/fastfield/merge.h"

#include "morvane/src/fastfield/column_types.h"

namespace morvane::fastfield {

std::vector<columnar::RequiredColumn> required_fast_columns(const schema::Schema& schema) {
  std::vector<columnar::RequiredColumn> out;
  for (const schema::FieldEntry& entry : schema.fields()) {
    const schema::FieldType& type = entry.field_type();
    if (!type.is_fast()) continue;
    // A fast field without a declared type adds no entry, so the list can be shorter than the
    // number of fast fields.
    if (const std::optional<columnar::ColumnType> column = declared_column_type(type.kind()))
      out.push_back({entry.name(), *column});
  }
  return out;
}

common::Status<EngineError> merge_fast_fields(std::span<const columnar::ColumnarReader* const> readers,
                                              std::span<const columnar::RequiredColumn> required,
                                              columnar::MergeRowOrder order, fst::raw::ByteSink& output) {
  KEL_TRY_STATUS(columnar::merge_columnar(readers, required, std::move(order), output));
  return common::Unit{};
}

common::Status<EngineError> merge_fast_fields(std::span<const columnar::ColumnarReader* const> readers,
                                              std::span<const columnar::RequiredColumn> required,
                                              columnar::MergeRowOrder order, directory::BufferedWriter& output) {
  // The sink holds a bare pointer to output and dies with this call, so nothing may keep it after
  // the merge returns.
  WriterSink sink(output);
  return merge_fast_fields(readers, required, std::move(order), sink);
}

}  // namespace morvane::fastfield
