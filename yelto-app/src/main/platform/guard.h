// C callbacks of the toolkit must not let an exception unwind through C frames: a fatal error
// raised inside one ends the process the way run_main would (message, exit code 101).
#pragma once

#include <cstdio>
#include <exception>
#include <unistd.h>

#include "morvane-common/fatal.h"

namespace yelto::platform {

template <class F>
void run_guarded(F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    ::_exit(morvane::common::kFatalExitCode);
  }
}

}  // namespace yelto::platform
