// What the fast-field writer and the merge share: the column type each field kind is written as,
// and the byte sink over a directory writer that both write their payload to.
#pragma once

#include <optional>

#include "morvane-columnar/columnar.h"
#include "morvane/src/directory/directory.h"
#include "morvane/src/schema/schema.h"

namespace morvane::fastfield {

// The declared column type of a fast field of this kind; none for JSON fields, whose columns are
// typed by their values.
std::optional<columnar::ColumnType> declared_column_type(schema::FieldKind kind);

// A byte sink over a directory writer.
class WriterSink final : public fst::raw::ByteSink {
 public:
  explicit WriterSink(directory::BufferedWriter& w) : w_(&w) {}
  common::Status<common::IoErrorPtr> write(std::span<const uint8_t> bytes) override { return w_->write_all(bytes); }
  common::Status<common::IoErrorPtr> flush() override { return w_->flush(); }

 private:
  directory::BufferedWriter* w_;
};

}  // namespace morvane::fastfield
