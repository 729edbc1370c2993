// A ZIP archive held in memory, read through libzip with a budget on inflated bytes: every entry
// read from one archive is charged against it, so a small archive cannot inflate into gigabytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morvane-common/result.h"

namespace yelto::extract {

// What reading one archive may inflate, all entries together.
inline constexpr std::uint64_t kDefaultZipInflateLimit = 256ull << 20;

class ZipArchive {
 public:
  // Opens `bytes` (which must outlive the archive). The error is the ZIP reader's text.
  static morvane::common::Result<ZipArchive, std::string> open(std::string_view bytes,
                                                               std::uint64_t inflate_limit);
  // Opens the archive in the open file `fd` (the descriptor stays the caller's): entries are read
  // from the file as they are asked for, never the whole file.
  static morvane::common::Result<ZipArchive, std::string> open_file(int fd,
                                                                    std::uint64_t inflate_limit);
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Entry names as stored, in archive order.
  std::vector<std::string> entry_names() const;
  // The index of the entry named exactly `name` (byte for byte), or the reader's error text.
  morvane::common::Result<std::uint64_t, std::string> locate(const std::string& name) const;
  // The whole inflated entry; an error text when it cannot be read or would pass the budget.
  morvane::common::Result<std::string, std::string> read(std::uint64_t index);
  // read() of the entry `name`, checked to be UTF-8 text.
  morvane::common::Result<std::string, std::string> read_text(const std::string& name);
  // read_text() of an Office package part: its name as given, or else the first entry whose name
  // differs from it only in ASCII case (part names compare without regard to case, and writers
  // store them in cases their relationships do not use).
  morvane::common::Result<std::string, std::string> read_part_text(const std::string& name);

  std::uint64_t inflated() const { return inflated_; }

 private:
  ZipArchive() = default;
  void* zip_ = nullptr;  // zip_t*
  std::uint64_t limit_ = 0;
  std::uint64_t inflated_ = 0;
  // Entry indices by ASCII-lower-cased name (the first of equal names), built on first need.
  std::unordered_map<std::string, std::uint64_t> folded_;
  bool folded_built_ = false;
};

}  // namespace yelto::extract
