/*
 * Implements slices as offset arithmetic over one shared handle, plus two adapters that present
 * bytes in memory, or a slice, as a file. A read starts at the slice, which checks the range
 * against its own length and adds its start, and ends at the handle, which works in absolute
 * offsets. A slice of a slice keeps the same handle, so depth costs nothing; as_handle() is what
 * adds a layer.
 */
#include "morvane-common/file_slice.h"

#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"

namespace morvane::common {

namespace {

class BytesHandle final : public FileHandle {
 public:
  explicit BytesHandle(OwnedBytes bytes) : bytes_(std::move(bytes)) {}
  size_t len() const override { return bytes_.len(); }
  Result<OwnedBytes, IoErrorPtr> read_bytes(size_t from, size_t to) const override {
    KEL_TRY_STATUS(check_read_range(from, to, bytes_.len()));
    return bytes_.slice(from, to);
  }
  std::string debug() const override { return bytes_.debug(); }

 private:
  OwnedBytes bytes_;
};

// Ranges are checked against the slice, but the health checks go to the underlying handle, so
// trouble anywhere in that file is reported here, even outside the slice.
class SliceHandle final : public FileHandle {
 public:
  explicit SliceHandle(FileSlice slice) : slice_(std::move(slice)) {}
  size_t len() const override { return slice_.len(); }
  Result<OwnedBytes, IoErrorPtr> read_bytes(size_t from, size_t to) const override {
    return slice_.read_bytes_slice(from, to);
  }
  std::string debug() const override { return slice_.debug(); }
  Status<IoErrorPtr> check_reads() const override { return slice_.handle()->check_reads(); }
  bool given_up() const override { return slice_.handle()->given_up(); }
  Status<IoErrorPtr> check_bytes() const override { return slice_.handle()->check_bytes(); }

 private:
  FileSlice slice_;
};

}  // namespace

FileHandlePtr make_bytes_handle(OwnedBytes bytes) {
  return std::make_shared<const BytesHandle>(std::move(bytes));
}

Status<IoErrorPtr> check_read_range(size_t from, size_t to, size_t len) {
  if (from > to || to > len) {
    return err(make_io_error(IoErrorKind::InvalidInput,
                             format("read range {}..{} is outside a file of {} bytes", from, to, len)));
  }
  return Unit{};
}

// end_ starts at 0 because the length may be asked for only after the null check in the body.
FileSlice::FileSlice(FileHandlePtr handle) : data_(std::move(handle)), start_(0), end_(0) {
  KEL_ASSERT(data_ != nullptr);
  end_ = data_->len();
}

FileSlice FileSlice::empty() { return from_owned_bytes(OwnedBytes::empty()); }

FileSlice FileSlice::from_bytes(std::vector<uint8_t> bytes) {
  return from_owned_bytes(OwnedBytes(std::move(bytes)));
}

FileSlice FileSlice::from_owned_bytes(OwnedBytes bytes) {
  return FileSlice(make_bytes_handle(std::move(bytes)));
}

FileSlice FileSlice::slice(size_t a, size_t b) const {
  // Checked in this order so that each broken contract names itself. The additions cannot wrap:
  // a and b are compared with len() before being added to start_.
  if (a > len()) fatal("assertion failed: start <= orig_range.end");
  if (b < a) fatal("assertion failed: end >= start");
  if (b > len()) fatal("assertion failed: end <= orig_range.end");
  // The new offsets are absolute: slice(5, 12) of a slice covering 10..30 covers 15..22 of the
  // handle.
  return FileSlice(data_, start_ + a, start_ + b);
}

FileSlice FileSlice::slice_from_end(size_t n) const {
  // Without this check len() - n would wrap to a huge start, and slice() would then blame the
  // wrong bound.
  KEL_ASSERT(n <= len());
  return slice_from(len() - n);
}

std::pair<FileSlice, FileSlice> FileSlice::split(size_t n) const { return {slice_to(n), slice_from(n)}; }

std::pair<FileSlice, FileSlice> FileSlice::split_from_end(size_t n) const {
  KEL_ASSERT(n <= len());
  return split(len() - n);
}

Result<FileSlice, IoErrorPtr> FileSlice::try_slice(size_t a, size_t b) const {
  // Passing both tests also gives a <= len(), so the additions below cannot wrap or leave the
  // slice.
  if (a > b || b > len()) {
    return err(make_io_error(IoErrorKind::InvalidData,
                             format("byte range {}..{} is outside a slice of {} bytes", a, b, len())));
  }
  return FileSlice(data_, start_ + a, start_ + b);
}

Result<OwnedBytes, IoErrorPtr> FileSlice::read_bytes() const { return data_->read_bytes(start_, end_); }

Result<OwnedBytes, IoErrorPtr> FileSlice::read_bytes_slice(size_t a, size_t b) const {
  // The handle knows only the whole file, so an end past the slice but still inside the file has
  // to be refused here. This comes before the general check so that it gets its own message.
  if (b > len()) {
    return err(make_io_error(
        IoErrorKind::InvalidInput,
        format("end of requested range exceeds the fileslice length ({} > {})", b, len())));
  }
  // a > b gets the handle's range error; checked here so start_ + a cannot wrap around.
  KEL_TRY_STATUS(check_read_range(a, b, len()));
  return data_->read_bytes(start_ + a, start_ + b);
}

FileHandlePtr FileSlice::as_handle() const { return std::make_shared<const SliceHandle>(*this); }

std::string FileSlice::debug() const {
  return format("FileSlice({}, {}..{})", data_->debug(), start_, end_);
}

}  // namespace morvane::common
