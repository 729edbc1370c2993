#include "morvane/src/fieldnorm/readers.h"

namespace morvane::fieldnorm {

common::Result<FieldNormReaders, EngineError> FieldNormReaders::open(const common::FileSlice& file) {
  auto composite = KEL_TRY(directory::CompositeFile::open(file));
  return FieldNormReaders(std::make_shared<const directory::CompositeFile>(std::move(composite)));
}

common::Result<std::optional<FieldNormReader>, EngineError> FieldNormReaders::get_field(
    uint32_t field) const {
  const std::optional<common::FileSlice> section = file_->open_read(field);
  if (!section) return std::optional<FieldNormReader>{};
  common::OwnedBytes bytes = KEL_TRY(section->read_bytes());
  return std::optional<FieldNormReader>{FieldNormReader::from_bytes(std::move(bytes))};
}

}  // namespace morvane::fieldnorm
