// kel:facade
// A share that stops answering, for the tests of what the program does with a file whose read
// never ends: a small file system served by the test process itself through the kernel's FUSE
// device, one folder of files held in memory. Its listing and its files' metadata are always
// answered; from hang_reads() on, the reads of a file's bytes are not answered at all (the reading
// process blocks in the kernel, as on a network share whose server went away, and a kill does not
// end it while the request is out) until answer_reads().
//
// A read is held two minutes at most, and answered then: a test that goes wrong while one is held
// (its own thread blocked behind it, in an open of that file say) fails instead of hanging.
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
  // Mounts the share, empty, on the existing empty folder `mount_point`.
  explicit HangingShare(std::string mount_point);
  // Answers every held read and unmounts; a process still reading the share gets an error.
  ~HangingShare();
  HangingShare(const HangingShare&) = delete;
  HangingShare& operator=(const HangingShare&) = delete;

  bool mounted() const;
  const std::string& why() const;
  const std::string& path() const { return mount_point_; }

  // Puts the file `name` in the share's folder, or replaces it: its bytes and its modification
  // time (whole seconds since 1970). With `stored`, the share says the file stores that many bytes
  // (its blocks), as a compressed file system says less than the file's length.
  void put(const std::string& name, std::string bytes, std::int64_t mtime_secs,
           std::optional<std::uint64_t> stored = std::nullopt);

  // From now on no read of a file's bytes is answered until answer_reads(); with `after_bytes`,
  // only once reads have been answered that many bytes more (the share goes away part way).
  void hang_reads(std::uint64_t after_bytes = 0);
  // Answers the held reads, and every read from now on.
  void answer_reads();
  // Waits until at least `count` reads are held (false when `limit` passed first).
  bool wait_for_held_reads(std::size_t count, std::chrono::milliseconds limit);

  struct Server;

 private:
  std::string mount_point_;
  std::string why_;
  std::unique_ptr<Server> server_;
};

}  // namespace morvane::common::testing
