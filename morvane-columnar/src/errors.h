// The columnar code reports failures as input/output errors with a kind and a fixed English
// message; the engine wraps them in its own error.
#pragma once

#include <string>

#include "morvane-common/io_error.h"

namespace morvane::columnar {

using IoErrorPtr = common::IoErrorPtr;

inline IoErrorPtr invalid_data(std::string message) {
  return common::make_io_error(common::IoErrorKind::InvalidData, std::move(message));
}
inline IoErrorPtr unexpected_eof(std::string message) {
  return common::make_io_error(common::IoErrorKind::UnexpectedEof, std::move(message));
}

}  // namespace morvane::columnar
