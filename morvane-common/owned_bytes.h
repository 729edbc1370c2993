// kel:facade
// OwnedBytes: an immutable view of bytes that keeps their storage alive.
//
// The storage (the "owner") is any shared object holding the bytes: a std::vector, a memory map,
// a static buffer. Every view holds a reference to it, so slicing, splitting and copying a view never
// copy bytes, and the storage lives as long as the last view of it. The bytes never change while any
// view exists, so views may be read and copied from any thread.
//
// Ranges passed to slice()/split() are the caller's contract (a wrong range is a fatal error). Code
// whose offsets come from file bytes uses try_slice()/try_split() or ByteReader (byte_reader.h),
// which return errors instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "morvane-common/io_error.h"
#include "morvane-common/result.h"

namespace morvane::common {

class OwnedBytes {
 public:
  // Empty view over a static buffer.
  OwnedBytes();
  static OwnedBytes empty() { return OwnedBytes(); }

  // The vector becomes the owner; the view covers all of it.
  explicit OwnedBytes(std::vector<uint8_t> bytes);

  // A view of `bytes`, which must stay valid and unchanged as long as `owner` lives (for example a
  // memory map, passed as its shared pointer). Any shared_ptr<T> converts to shared_ptr<const void>.
  OwnedBytes(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes);

  // Copies `bytes` into a fresh vector owner.
  static OwnedBytes copy_from(std::span<const uint8_t> bytes);

  size_t len() const { return len_; }
  size_t size() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  const uint8_t* data() const { return data_; }
  std::span<const uint8_t> as_span() const { return {data_, len_}; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + len_; }
  // Byte i of the view; i < len() is the caller's contract.
  uint8_t operator[](size_t i) const;

  // Bytes [from, to) of this view, sharing the owner. Requires from <= to <= len().
  OwnedBytes slice(size_t from, size_t to) const;
  // (first n bytes, the rest). Requires n <= len() ("mid > len").
  std::pair<OwnedBytes, OwnedBytes> split(size_t n) const;

  // Checked forms for offsets read from files: an InvalidData error instead of a fatal one.
  Result<OwnedBytes, IoErrorPtr> try_slice(size_t from, size_t to) const;
  Result<std::pair<OwnedBytes, OwnedBytes>, IoErrorPtr> try_split(size_t n) const;

  // "OwnedBytes([1, 2, 3], len=3)": the first ten bytes in decimal, then the length.
  std::string debug() const;

  // Equal bytes (owners are not compared).
  bool operator==(const OwnedBytes& other) const;

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_;
  size_t len_;
};

}  // namespace morvane::common
