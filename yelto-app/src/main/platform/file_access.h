// Admitting a local path that the page or a command names: only inside allowed roots.
//
// A root is a folder (everything below it is admitted) or a file (only that file). The program's
// roots are the indexed folders, the configured PST files and its private temporary folder. A path
// is admitted when it is absolute, holds no NUL byte and no ".." component, exists, and its fully
// resolved form (every symbolic link followed) equals a resolved root or lies below a resolved
// folder root. So a link inside an indexed folder that points outside every root is refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/result.h"

namespace yelto::platform {

enum class AccessDenial { NotAbsolute, DotDot, NotFound, OutsideRoots };

struct AccessError {
  AccessDenial reason;
  std::string path;
  // Spanish text for the user: "ruta no permitida: {path}" or "no existe: {path}".
  std::string display() const;
};

// The resolved path of `path` when a root admits it.
morvane::common::Result<std::string, AccessError> resolve_allowed(
    std::string_view path, const std::vector<std::string>& roots);

// Opens an already resolved path for reading without following any symbolic link on the way (a
// link swapped in after the check is refused); regular files only. Returns the descriptor or -1
// with errno set.
int open_resolved_file(const std::string& resolved);

}  // namespace yelto::platform
