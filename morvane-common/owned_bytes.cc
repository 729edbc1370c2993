/*
 * Implements byte views made of a shared owner, a pointer and a length. Slicing copies the view
 * and narrows the pointer and length, so the result holds its own reference to the storage. The
 * checked forms test the range first and then call the unchecked ones, which treat a bad range as
 * a broken contract.
 */
#include "morvane-common/owned_bytes.h"

#include <algorithm>
#include <cstring>

#include "morvane-common/fmt.h"

namespace morvane::common {

namespace {
// An empty view still points somewhere valid so that data() is never null.
constexpr uint8_t kEmptyBuffer[1] = {0};
}  // namespace

OwnedBytes::OwnedBytes() : owner_(), data_(kEmptyBuffer), len_(0) {}

OwnedBytes::OwnedBytes(std::vector<uint8_t> bytes) : OwnedBytes() {
  // The delegated constructor has already made a valid empty view, which needs no owner.
  if (bytes.empty()) return;
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // Taken after the vector has moved into the owner, so it points at the storage that the owner
  // keeps alive.
  data_ = owner->data();
  len_ = owner->size();
  owner_ = std::move(owner);
}

OwnedBytes::OwnedBytes(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes)
    : owner_(std::move(owner)), data_(bytes.data()), len_(bytes.size()) {
  // An empty span may carry a null pointer; a null pointer with a length is refused.
  if (data_ == nullptr) {
    KEL_ASSERT(len_ == 0);
    data_ = kEmptyBuffer;
  }
}

OwnedBytes OwnedBytes::copy_from(std::span<const uint8_t> bytes) {
  return OwnedBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

uint8_t OwnedBytes::operator[](size_t i) const {
  KEL_ASSERT(i < len_);
  return data_[i];
}

OwnedBytes OwnedBytes::slice(size_t from, size_t to) const {
  KEL_ASSERT(from <= to);
  KEL_ASSERT(to <= len_);
  // Copying the view takes the reference to the owner. slice(2, 5) then moves the pointer by 2 and
  // sets the length to 3.
  OwnedBytes out = *this;
  out.data_ = data_ + from;
  out.len_ = to - from;
  return out;
}

std::pair<OwnedBytes, OwnedBytes> OwnedBytes::split(size_t n) const {
  if (n > len_) fatal("mid > len");
  return {slice(0, n), slice(n, len_)};
}

Result<OwnedBytes, IoErrorPtr> OwnedBytes::try_slice(size_t from, size_t to) const {
  // Comparing without subtracting means that no offset, however large, can wrap round and pass.
  if (from > to || to > len_) {
    return err(make_io_error(IoErrorKind::InvalidData,
                             format("byte range {}..{} is outside a view of {} bytes", from, to, len_)));
  }
  return slice(from, to);
}

Result<std::pair<OwnedBytes, OwnedBytes>, IoErrorPtr> OwnedBytes::try_split(size_t n) const {
  if (n > len_) return err(make_io_error(IoErrorKind::InvalidData, "mid > len"));
  return split(n);
}

std::string OwnedBytes::debug() const {
  std::string out = "OwnedBytes([";
  size_t shown = std::min<size_t>(len_, 10);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    format_append(out, "{}", static_cast<unsigned>(data_[i]));
  }
  format_append(out, "], len={})", len_);
  return out;
}

bool OwnedBytes::operator==(const OwnedBytes& other) const {
  // Lengths are compared first, so memcmp stays within both views.
  return len_ == other.len_ && (len_ == 0 || std::memcmp(data_, other.data_, len_) == 0);
}

}  // namespace morvane::common
