// kel:facade
// A share that stops answering, for the tests of what the program does with a file or a folder
// whose read never ends: a small file system served by the test process itself through the
// kernel's FUSE device, a tree of folders and files held in memory. Until told otherwise it answers
// everything at once; then, as a network share whose server went away, it holds what it is told to
// hold without answering (the asking process blocks in the kernel) until it is told to answer again:
//   reads       the reads of a file's bytes (hang_reads);
//   listings    the listings of a folder (hang_listings);
//   lookups     the look-ups of names, the metadata of entries (its top folder's too) and the opens
//               of files and folders (hang_lookups): a stat, an open or a walk into the share blocks.
// A folder's listing can also be made to fail with an error (fail_listing), as one a server refuses.
// Folders can be made through the share (mkdir): the kernel tells a change notifier watching the
// folder above of each, as it does of a folder a user makes on a network share.
//
// The share serves reads in one of two modes, as real shares do:
//   Synchronous   each read of a file is a request of its own that the reader waits for; a reader
//                 killed while its read is held does not end until the read is answered (the kernel
//                 waits for the answer of a request it has sent);
//   Asynchronous  reads go through the page cache and are asked for ahead of the reader (the mode
//                 FUSE serves by default; network file systems read ahead alike): a reader waits for
//                 the page, not for a request, and a kill ends it at once.
//
// A held request is answered two minutes at most after it came: a test that goes wrong while one is
// held (its own thread blocked behind it, say) fails instead of hanging.
//
// Mounting needs /dev/fuse and the right to mount (the tests run as root); where the machine does
// not allow it, mounted() is false and why() says why, for the test to skip with.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace morvane::common::testing {

class HangingShare {
 public:
  enum class ReadMode { Synchronous, Asynchronous };

  // Mounts the share, empty, on the existing empty folder `mount_point`.
  explicit HangingShare(std::string mount_point, ReadMode mode = ReadMode::Synchronous);
  // Answers every held request and unmounts; a process still using the share gets an error.
  ~HangingShare();
  HangingShare(const HangingShare&) = delete;
  HangingShare& operator=(const HangingShare&) = delete;

  bool mounted() const;
  const std::string& why() const;
  const std::string& path() const { return mount_point_; }
  ReadMode mode() const { return mode_; }

  // Puts the file `name` in the share, or replaces it: its bytes and its modification time (whole
  // seconds since 1970). `name` is relative to the share's top and may name folders ("a/b/c.txt"),
  // which are made as needed. With `stored`, the share says the file stores that many bytes (its
  // blocks), as a compressed file system says less than the file's length.
  void put(const std::string& name, std::string bytes, std::int64_t mtime_secs,
           std::optional<std::uint64_t> stored = std::nullopt);
  // Makes the folder `name` (and the folders above it) when it is not there.
  void make_folder(const std::string& name);
  // Takes the file or folder `name` out of the share (a folder with everything below it).
  void remove(const std::string& name);

  // From now on no read of a file's bytes is answered until answer_reads(); with `after_bytes`,
  // only once reads have been answered that many bytes more (the share goes away part way).
  void hang_reads(std::uint64_t after_bytes = 0);
  // Answers the held reads, and every read from now on.
  void answer_reads();
  // Waits until at least `count` reads are held (false when `limit` passed first).
  bool wait_for_held_reads(std::size_t count, std::chrono::milliseconds limit);

  // From now on no listing of a folder is answered until answer_listings().
  void hang_listings();
  void answer_listings();
  bool wait_for_held_listings(std::size_t count, std::chrono::milliseconds limit);

  // From now on no look-up of a name, no metadata and no open is answered until answer_lookups().
  void hang_lookups();
  void answer_lookups();
  bool wait_for_held_lookups(std::size_t count, std::chrono::milliseconds limit);

  // The listing of the folder `name` ("" for the top) fails with the error `error` (an errno, such
  // as EIO or EACCES) from now on; 0 lists it again.
  void fail_listing(const std::string& name, int error);

  // Answers everything held, and everything from now on.
  void answer_all();

  struct Server;

 private:
  std::string mount_point_;
  ReadMode mode_;
  std::string why_;
  std::unique_ptr<Server> server_;
};

}  // namespace morvane::common::testing
