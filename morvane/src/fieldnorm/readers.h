// FieldNormReaders: the parsed ".fieldnorm" composite file of one segment (one section per field
// that records norms, exactly max_doc bytes each). Copies share the parsed file.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "morvane/src/directory/composite_file.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/fieldnorm/reader.h"

namespace morvane::fieldnorm {

class FieldNormReaders {
 public:
  // A damaged section table is DataCorruption naming `path` (the file's name; empty: none).
  static common::Result<FieldNormReaders, EngineError> open(const common::FileSlice& file,
                                                            std::string_view path = {});
  // The field's norms read into memory; none when the file has no section for the field.
  common::Result<std::optional<FieldNormReader>, EngineError> get_field(uint32_t field) const;

 private:
  explicit FieldNormReaders(std::shared_ptr<const directory::CompositeFile> file)
      : file_(std::move(file)) {}
  std::shared_ptr<const directory::CompositeFile> file_;
};

}  // namespace morvane::fieldnorm
