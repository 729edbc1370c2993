// kel:facade
// Folders that cannot be read, for the tests of what a scan, a change or a removal does when the
// file system answers with an error instead of a listing:
//   - Unreadable: a folder (or file) made unreadable with mode 0; where the tests run as root (whom
//     mode bits do not stop) the calling thread also gives up its capabilities to pass them, until
//     the guard goes. really_unreadable() says whether an open of it now fails, so a test asserts
//     that and cannot pass by accident.
//   - fail_listing: the listing of one folder (readdir) ends with an error after a number of
//     entries, as a share that drops part way through. It needs the test executable linked with
//     the library morvane_common_folder_faults, which wraps readdir at link time.
#pragma once

#include <cstddef>
#include <string>

namespace morvane::common::testing {

class Unreadable {
 public:
  explicit Unreadable(std::string path);
  ~Unreadable();
  Unreadable(const Unreadable&) = delete;
  Unreadable& operator=(const Unreadable&) = delete;

  // Whether opening it for reading fails now on this thread, with EACCES.
  bool really_unreadable() const;

 private:
  std::string path_;
  unsigned mode_ = 0755;
  bool dropped_ = false;
};

// From now on the listing of the folder at `path` (compared with the folder's real path) ends
// after `entries` entries with errno `error`, until clear_listing_fault().
void fail_listing(const std::string& path, std::size_t entries, int error);
void clear_listing_fault();
// How many listings the fault has ended since it was set.
std::size_t listings_failed();

}  // namespace morvane::common::testing
