/*
 * Turns the partial writes of a TerminatingWrite into whole ones and gathers small writes in
 * BufferedWriter before they reach it. Buffered bytes go out when the next write would not fit,
 * and on flush(), terminate(), into_inner() or destruction. Directory::open_read wraps a file
 * handle in a slice.
 */
#include "morvane/src/directory/directory.h"

#include <utility>

namespace morvane::directory {

using common::FileSlice;
using common::Result;
using common::Unit;
using common::IoErrorPtr;

IoStatus TerminatingWrite::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    std::size_t n = KEL_TRY(write(bytes));
    if (n == 0) return common::err(common::write_zero_error());
    bytes = bytes.subspan(n);
  }
  return Unit{};
}

Result<FileSlice, OpenReadError> Directory::open_read(const std::string& path) const {
  return FileSlice(KEL_TRY(get_file_handle(path)));
}

BufferedWriter::BufferedWriter(std::unique_ptr<TerminatingWrite> inner) : inner_(std::move(inner)) {
  buffer_.reserve(kCapacity);
}

BufferedWriter::~BufferedWriter() {
  // inner_ is null after a move or into_inner(), and there is then nowhere to write.
  if (inner_) (void)flush_buffer();
}

IoStatus BufferedWriter::flush_buffer() {
  if (buffer_.empty()) return Unit{};
  auto r = inner_->write_all(buffer_);
  // Cleared even after a failure, so the destructor does not send the same bytes again.
  buffer_.clear();
  return r;
}

IoStatus BufferedWriter::write_all(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > kCapacity) KEL_TRY_STATUS(flush_buffer());
  // A write this large has already forced out any buffered bytes above, so passing it straight on
  // keeps the order.
  if (bytes.size() >= kCapacity) return inner_->write_all(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return Unit{};
}

IoStatus BufferedWriter::flush() {
  KEL_TRY_STATUS(flush_buffer());
  return inner_->flush();
}

IoStatus BufferedWriter::terminate() {
  KEL_TRY_STATUS(flush_buffer());
  KEL_TRY_STATUS(inner_->flush());
  return inner_->terminate_ref();
}

Result<std::unique_ptr<TerminatingWrite>, IoErrorPtr> BufferedWriter::into_inner() && {
  KEL_TRY_STATUS(flush_buffer());
  return std::move(inner_);
}

}  // namespace morvane::directory
