// The PST reader over the PST library (libpff). What the library leaves to us is done here: the
// Unicode and ANSI formats are told apart by the file's header type (the library reads both), node
// ids are taken from the store's entry ids and checked for their kind, string properties are
// decoded from their stored bytes (PT_STRING8 in the message's code page, PT_UNICODE as UTF-16 with lone
// surrogates replaced), and failures become short texts.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "morvane-common/bounded_call.h"
#include "yelto-app/src/main/mail/pst/pst_reader.h"

namespace yelto::mail::pst {

// How long one read of a PST file may take before the file counts as stalled (a network share
// that stopped answering): that read and every later one of the file fail, and its reader ends
// with what it had. Its open is given up after the same time (a bounded call keyed by the path:
// while one is stuck, the file's later opens fail at once). The read itself is replaceable by
// tests, and `entered` is the bounded call's (morvane-common/bounded_call.h).
struct PstReadLimits {
  using Pread = ssize_t (*)(int fd, void* buffer, std::size_t size, off_t offset);
  std::chrono::milliseconds stall_limit = morvane::common::kStallLimit;
  Pread pread = &::pread;
  std::function<void(const std::string& path)> entered = {};
};

// The real opener. Files are opened read-only, by the path where an admitted PST file leads: no
// link on the way, never waiting on a pipe or device, regular files only.
std::unique_ptr<PstOpener> libpff_opener(PstReadLimits limits = {});

}  // namespace yelto::mail::pst
