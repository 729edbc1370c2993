// A small pool of helper processes that run the PDF, workbook and Office readers away from the
// program: a crash, a hang or a memory blow-up inside a library on one damaged file ends only that
// helper, the file gets a failure outcome, and the next request starts a fresh helper. Helpers are
// started on first use and then reused, one request at a time each. A file gets the time of
// file_time_limit (limits.h); a helper's answer is held to the document text limit.
//
// A file passed as a descriptor is read whole by the helper before its reader starts (into memory
// when it fits, limits.h), and the helper says how far it got after each block and when it has read
// it all (helper_protocol.h). A helper that stops getting blocks is waiting for a disk or a share
// that does not answer: that is a read that never ended (ReadTimedOut), which says nothing of the
// file, as a read that failed. Without a place, the whole read gets the file's time; given the
// file's place (run_file), each block gets the place's patience (morvane-common/stalled_places.h),
// so a large file on a slow share is read to its end, while one whose share stopped answering marks
// that place as not answering, with the killed helper as its one wait while the kernel keeps it in
// the read (or, when the kill ended it at once, a read of the file where it stopped). The file's
// time is then its reader's: one that passes it is stuck on the file's content (TimedOut), unless
// its reader reads the file itself (the helper kept no copy: a file larger than the copy's limit)
// and waits in a read of it (a thread asleep in the kernel in a read, as /proc tells without asking
// the share): that too is a read that never ended, whether the kill then ends the helper at once (a
// share read through the page cache, as NFS and SMB read ahead) or not; given the place, such a
// reader is looked at once per patience, and one found asleep in a read with nothing read since the
// last look is not waited for to its time. A helper killed while the kernel holds it in such a read
// ends only once the read returns: it is not waited for, so the file's caller is free all the same.
//
// Helpers end with the program, however it ends: each asks the kernel for a kill when the thread
// that started it ends (the parent-death signal), and watches its end of the socket, which closes
// when the program is gone, so one that outlived its parent before it could ask still ends. A
// helper busy in a library on one file therefore never keeps running after the program.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvane-common/stalled_places.h"
#include "yelto-extract/src/lib/helper_protocol.h"
#include "yelto-extract/src/lib/limits.h"

namespace yelto::extract {

struct HelperOptions {
  // The helper executable; empty: "yelto-extract-helper" next to the running program.
  std::string path;
  // Helper processes at most (0: one per hardware thread, at most 8).
  std::size_t count = 0;
  // Wall time a helper may take to start (apart from any file's time: a busy machine may take
  // seconds to load the libraries).
  std::chrono::milliseconds start_limit{30'000};
  // Turns on the test-only failure inputs of helper_protocol.h. Tests only.
  bool test_hooks = false;
};

struct HelperOutcome {
  enum class Kind {
    Text,         // the library's text
    Error,        // the library refused the file; `text` is its error text
    Crashed,      // the helper died once its reader had started (crash, memory limit, garbled answer)
    TimedOut,     // the helper passed the time limit and was killed
    Unavailable,  // no helper could be started, or the file's place does not answer; `text` says why
    ReadFailed,   // a read of the file failed, or the helper ended before it had read the file
                  // (says nothing of its content); `text` says why
    ReadTimedOut, // a read of the file did not end within the time limit (nor does it say
                  // anything of its content); the helper was killed; `text` says so
  };
  Kind kind;
  std::string text;
  // The time the file was given (TimedOut, ReadTimedOut: the time it passed).
  std::chrono::milliseconds time_limit{0};
  // Text: why it ends short of the file's (its reader read the file in part, or it was cut at the
  // text limit); none when the file was read whole.
  std::optional<std::string> partial;
};

class HelperPool {
 public:
  HelperPool(HelperOptions options, ExtractLimits limits);
  ~HelperPool();
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

  // Runs one job on a free helper (waiting for one when all are busy). Safe from many threads.
  HelperOutcome run(helper_protocol::Job job, std::string_view bytes);
  // The same over an open regular file, which the helper reads itself through a copy of the
  // descriptor (the program never holds the file's bytes). `fd` stays the caller's. `stored`, the
  // bytes the file stores (limits.h), gives its time; without it the file is asked, which a share
  // that stopped answering holds: callers that read files of shares pass what they saw at the open.
  // With `place` (the file as a call on its place, morvane-common/stalled_places.h), the helper's
  // reads of the file are judged as calls on that place: each block it reads must come within the
  // place's patience, however long the file takes, and a read that gets no answer marks the place as
  // not answering, with the helper (or a read of the file where it stopped) as its one wait. The
  // file's turn on its place is taken only once a helper is there to read it, just before the
  // request is sent: a wait for a free helper, or a helper's start, holds no other read of the
  // place (the local disk's, say). None is sent when the place does not answer (Unavailable).
  HelperOutcome run_file(helper_protocol::Job job, int fd, std::optional<std::uint64_t> stored = std::nullopt,
                         const morvane::common::PlaceCall* place = nullptr);

  const HelperOptions& options() const { return options_; }
  const ExtractLimits& limits() const { return limits_; }
  // Helper processes started so far (restarts after a failure included).
  std::uint64_t starts() const;

  struct Impl;

 private:
  HelperOutcome run_on(helper_protocol::Job job, std::string_view bytes, int file, std::uint64_t stored,
                       const morvane::common::PlaceCall* place);
  HelperOptions options_;
  ExtractLimits limits_;
  std::unique_ptr<Impl> impl_;
};

// The default helper path: "yelto-extract-helper" in the folder of the running executable.
std::string default_helper_path();

// Whether helper processes send their standard error to /dev/null (set once by the PDF report
// filter at start-up; before that they share the program's standard error).
void silence_helper_errors();
bool helper_errors_silenced();

}  // namespace yelto::extract
