// Silencing the process's standard streams while a background job runs, so that nothing the
// extraction libraries print reaches them.
#pragma once

namespace yelto::platform {

// For its lifetime, standard output and then standard error go to the null device; at the end
// standard error and then standard output get back the files they had. A stream that cannot be
// redirected stays as it was. Streams are process-wide: only one may exist at a time.
class QuietStdStreams {
 public:
  QuietStdStreams();
  ~QuietStdStreams();
  QuietStdStreams(const QuietStdStreams&) = delete;
  QuietStdStreams& operator=(const QuietStdStreams&) = delete;

 private:
  int saved_out_ = -1;
  int saved_err_ = -1;
};

}  // namespace yelto::platform
