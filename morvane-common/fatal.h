// kel:facade
// Fatal errors: the process's answer to a broken invariant or a failure nothing can work around.
//
// A fatal error is a thrown FatalError. Every thread the project starts (see thread.h) catches it
// at its top: the thread ends, the message is logged, and any Mutex (sync.h) whose guard was
// released while the exception unwound is marked poisoned. On the main thread, run_main() turns it
// into the message on standard error and exit code 101. Data read from files or from the page never
// leads here: readers return errors instead.
#pragma once

#include <stdexcept>
#include <string>

namespace morvane::common {

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

// Raises a fatal error with `message`.
[[noreturn]] void fatal(const std::string& message);

// Runs `body` as the main thread's work: a FatalError (or any other escaping exception) writes its
// message to standard error and ends the process with exit code 101.
int run_main(int (*body)(int, char**), int argc, char** argv);

inline constexpr int kFatalExitCode = 101;

}  // namespace morvane::common

// Checks an invariant of the program itself; never use it on outside input.
#define KEL_ASSERT(cond)                                                        \
  do {                                                                          \
    if (!(cond)) ::morvane::common::fatal("assertion failed: " #cond);          \
  } while (0)
