/*
 * Parses the composite file once in open, then reads a field's section into memory on each
 * get_field call; no section is cached, so asking twice reads twice.
 */
#include "morvane/src/fieldnorm/readers.h"

#include "morvane/src/error/damage.h"

namespace morvane::fieldnorm {

common::Result<FieldNormReaders, EngineError> FieldNormReaders::open(const common::FileSlice& file,
                                                                    std::string_view path) {
  auto composite = directory::CompositeFile::open(file);
  if (!composite.ok()) return common::err(damaged_file(composite.error(), path));
  return FieldNormReaders(std::make_shared<const directory::CompositeFile>(std::move(composite).value()));
}

common::Result<std::optional<FieldNormReader>, EngineError> FieldNormReaders::get_field(
    uint32_t field) const {
  const std::optional<common::FileSlice> section = file_->open_read(field);
  // A field without a section is a normal answer: the result is ok and holds an empty optional, so
  // callers must test both levels.
  if (!section) return std::optional<FieldNormReader>{};
  common::OwnedBytes bytes = KEL_TRY(section->read_bytes());
  return std::optional<FieldNormReader>{FieldNormReader::from_bytes(std::move(bytes))};
}

}  // namespace morvane::fieldnorm
