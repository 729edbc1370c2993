// Composite files: one section per field packed into one file, found again by (field, index)
// without copying. Layout in FORMATS.md. The managed footer wraps the whole payload.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morvane-common/file_slice.h"
#include "morvane/src/directory/directory.h"

namespace morvane::directory {

struct FileAddr {
  std::uint32_t field = 0;
  std::uint64_t idx = 0;
  bool operator==(const FileAddr&) const = default;
};

struct FileAddrHash {
  std::size_t operator()(const FileAddr& a) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{a.field} << 32) ^ a.idx);
  }
};

// The writer handed out for a section: counts the bytes written through it.
class CountingWriter {
 public:
  explicit CountingWriter(BufferedWriter writer) : writer_(std::move(writer)) {}
  IoStatus write_all(std::span<const std::uint8_t> bytes);
  IoStatus write_all(std::string_view text) { return write_all(as_bytes(text)); }
  IoStatus flush() { return writer_.flush(); }
  std::uint64_t written_bytes() const { return count_; }

 private:
  friend class CompositeWrite;
  BufferedWriter writer_;
  std::uint64_t count_ = 0;
};

class CompositeWrite {
 public:
  static CompositeWrite wrap(BufferedWriter writer) { return CompositeWrite(std::move(writer)); }
  // Opens section (field, 0); opening an address twice is a programming error.
  CountingWriter& for_field(std::uint32_t field) { return for_field_with_idx(field, 0); }
  CountingWriter& for_field_with_idx(std::uint32_t field, std::uint64_t idx);
  // Writes the section table and finishes the file (footer included when managed).
  IoStatus close() &&;

 private:
  explicit CompositeWrite(BufferedWriter writer) : write_(std::move(writer)) {}
  CountingWriter write_;
  std::vector<std::pair<FileAddr, std::uint64_t>> offsets_;
};

class CompositeFile {
 public:
  // Reads the section table; damaged tables are errors, never reads outside the file.
  static common::Result<CompositeFile, common::IoErrorPtr> open(const common::FileSlice& file);
  static CompositeFile empty();

  std::optional<common::FileSlice> open_read(std::uint32_t field) const { return open_read_with_idx(field, 0); }
  std::optional<common::FileSlice> open_read_with_idx(std::uint32_t field, std::uint64_t idx) const;
  std::size_t num_sections() const { return offsets_index_.size(); }

 private:
  CompositeFile(common::FileSlice data, std::unordered_map<FileAddr, std::pair<std::uint64_t, std::uint64_t>, FileAddrHash> idx)
      : data_(std::move(data)), offsets_index_(std::move(idx)) {}
  common::FileSlice data_;
  std::unordered_map<FileAddr, std::pair<std::uint64_t, std::uint64_t>, FileAddrHash> offsets_index_;
};

}  // namespace morvane::directory
