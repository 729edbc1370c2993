// kel:facade
// FileSlice: a view [start, end) of a shared FileHandle. Slicing adjusts the two offsets and shares
// the handle; no bytes are read until read_bytes(). All ranges taken by the methods are relative to
// the slice.
//
// Invariant: start <= end <= handle->len().
//
// slice() and the helpers built on it treat a bad range as the caller's broken contract (a fatal
// error with an "assertion failed: ..." text). Offsets derived from file contents (footers, section
// tables) must be checked first: use try_slice(), which returns an InvalidData error instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "morvane-common/file_handle.h"
#include "morvane-common/io_error.h"
#include "morvane-common/owned_bytes.h"
#include "morvane-common/result.h"

namespace morvane::common {

class FileSlice {
 public:
  // The whole handle, from 0 to its len().
  explicit FileSlice(FileHandlePtr handle);
  // A slice over an empty OwnedBytes.
  static FileSlice empty();
  // The vector becomes the owner of an OwnedBytes and the slice covers all of it.
  static FileSlice from_bytes(std::vector<uint8_t> bytes);
  static FileSlice from_owned_bytes(OwnedBytes bytes);

  size_t len() const { return end_ >= start_ ? end_ - start_ : 0; }
  bool is_empty() const { return len() == 0; }

  // View of [a, b) of this slice. Fatal when a > len(), b < a or b > len().
  FileSlice slice(size_t a, size_t b) const;
  FileSlice slice_from(size_t a) const { return slice(a, len()); }
  FileSlice slice_to(size_t b) const { return slice(0, b); }
  // The last n bytes; n <= len() is required.
  FileSlice slice_from_end(size_t n) const;
  // (slice_to(n), slice_from(n)).
  std::pair<FileSlice, FileSlice> split(size_t n) const;
  // (all but the last n bytes, the last n bytes); n <= len() is required.
  std::pair<FileSlice, FileSlice> split_from_end(size_t n) const;

  // Checked slice for offsets read from files: InvalidData error when a > b or b > len().
  Result<FileSlice, IoErrorPtr> try_slice(size_t a, size_t b) const;

  // The bytes of the whole slice; the handle's I/O errors pass through unchanged.
  Result<OwnedBytes, IoErrorPtr> read_bytes() const;
  // Bytes [a, b) of the slice. b > len() is the InvalidInput error
  // "end of requested range exceeds the fileslice length (b > len)"; a > b is refused by the
  // handle's own range check.
  Result<OwnedBytes, IoErrorPtr> read_bytes_slice(size_t a, size_t b) const;

  // This slice seen as a file of its own (ranges relative to the slice).
  FileHandlePtr as_handle() const;
  const FileHandlePtr& handle() const { return data_; }
  // Absolute offsets in the handle.
  size_t start() const { return start_; }
  size_t end() const { return end_; }

  // "FileSlice({handle debug}, {start}..{end})".
  std::string debug() const;

 private:
  FileSlice(FileHandlePtr data, size_t start, size_t end)
      : data_(std::move(data)), start_(start), end_(end) {}

  FileHandlePtr data_;
  size_t start_;
  size_t end_;
};

}  // namespace morvane::common
