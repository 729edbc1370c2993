/*
 * Raises fatal errors as ordinary exceptions, so guards between fatal() and the catch in
 * run_main() release what they hold first.
 */
#include "morvane-common/fatal.h"

#include <cstdio>
#include <exception>

namespace morvane::common {

void fatal(const std::string& message) { throw FatalError(message); }

int run_main(int (*body)(int, char**), int argc, char** argv) {
  try {
    return body(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    return kFatalExitCode;
  }
}

}  // namespace morvane::common
