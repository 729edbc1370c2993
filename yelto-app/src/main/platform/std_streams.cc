#include "yelto-app/src/main/platform/std_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace yelto::platform {

namespace {

// Points `fd` at the null device; the saved copy of what it was, or -1 when nothing changed.
int silence(int fd) {
  int saved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) return -1;
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, fd) < 0) {
    if (null >= 0) ::close(null);
    ::close(saved);
    return -1;
  }
  ::close(null);
  return saved;
}

void restore(int fd, int saved) {
  if (saved < 0) return;
  (void)::dup2(saved, fd);
  ::close(saved);
}

}  // namespace

QuietStdStreams::QuietStdStreams() {
  std::fflush(stdout);
  saved_out_ = silence(STDOUT_FILENO);
  std::fflush(stderr);
  saved_err_ = silence(STDERR_FILENO);
}

QuietStdStreams::~QuietStdStreams() {
  std::fflush(stderr);
  restore(STDERR_FILENO, saved_err_);
  std::fflush(stdout);
  restore(STDOUT_FILENO, saved_out_);
}

}  // namespace yelto::platform
