// kel:facade
// FileHandle: a readable, immutable file as the engine sees it. Implementations: bytes held in
// memory (make_bytes_handle), a FileSlice viewed as a file (FileSlice::as_handle), and the memory
// maps of the directory layer. Handles are shared (FileHandlePtr) and used from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "morvane-common/io_error.h"
#include "morvane-common/owned_bytes.h"
#include "morvane-common/result.h"

namespace morvane::common {

class FileHandle {
 public:
  virtual ~FileHandle() = default;

  // Number of bytes in the file.
  virtual size_t len() const = 0;
  bool is_empty() const { return len() == 0; }

  // Exactly the bytes [from, to). A range with from > to or to > len() is an InvalidInput error
  // (check_read_range below), never a read outside the file.
  virtual Result<OwnedBytes, IoErrorPtr> read_bytes(size_t from, size_t to) const = 0;

  // A short text naming the handle, for debug texts of the views over it.
  virtual std::string debug() const = 0;

  // Fine unless some read of the handle's bytes may not have got the file's own bytes: a memory
  // map whose pages could not be read in (the file was cut short under it, or the disk failed)
  // serves zeros instead and reports it here from then on (posix_file.h, Mapping), and so does a
  // map whose file was cut, grown or written since it was mapped. Whatever was computed from the
  // bytes read before the check must then be thrown away; a read after it is vouched for by the
  // next check only. The error is InvalidData and names no file (a check that could not be made
  // is the system's I/O error).
  virtual Status<IoErrorPtr> check_reads() const { return Unit{}; }
  // Whether check_reads() now fails for good, without a look at the file: a check made through
  // any handle of the same map found its file changed, or a read of it faulted. Its holders open
  // the file again to read it as it now is.
  virtual bool given_up() const { return false; }
  // Asked once a read of the handle's bytes found what it could not make sense of: whether the
  // file's bytes are those its checksum vouches for. Fine when they are, or when there is nothing
  // to compare them with (a handle over memory, a file without a footer). Otherwise the same error
  // as a check_reads() that found the file written over (InvalidData naming no file), and every
  // later check_reads() fails with it: whatever read the file is thrown away as after such a check.
  // May read the whole file, once.
  virtual Status<IoErrorPtr> check_bytes() const { return Unit{}; }
};

using FileHandlePtr = std::shared_ptr<const FileHandle>;

// A handle over bytes already in memory; reads share the bytes' owner and copy nothing.
FileHandlePtr make_bytes_handle(OwnedBytes bytes);

// The range check every handle applies before reading [from, to) of a file of `len` bytes.
Status<IoErrorPtr> check_read_range(size_t from, size_t to, size_t len);

}  // namespace morvane::common
