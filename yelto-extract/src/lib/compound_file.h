// A compound file (the container of legacy Office files: a small file system of storages and
// streams in fixed-size sectors, chained through an allocation table), read for its streams.
//
// Layout, as far as it is read here (integers little-endian):
//   header, 512 bytes: 8-byte signature D0 CF 11 E0 A1 B1 1A E1; at 0x1A the major version (3 with
//     512-byte sectors, 4 with 4096-byte ones); at 0x1E the sector shift (9 or 12), at 0x20 the
//     mini sector shift (6); at 0x2C the number of allocation-table (FAT) sectors, at 0x30 the first
//     directory sector, at 0x38 the mini stream cut-off (4096), at 0x3C/0x40 the first mini-FAT
//     sector and their number, at 0x44/0x48 the first DIFAT sector and their number, at 0x4C the
//     first 109 FAT sector numbers.
//   sector n lies at byte (n + 1) << shift. The FAT holds, for every sector, the next sector of its
//     chain or a marker (FFFFFFFE end of chain, FFFFFFFF free, FFFFFFFD a FAT sector, FFFFFFFC a
//     DIFAT sector). DIFAT sectors hold further FAT sector numbers, their last entry the next DIFAT
//     sector.
//   the directory (a chain) holds 128-byte entries: name in UTF-16 (64 bytes) and its byte length
//     with the terminator (at 64), type at 66 (1 storage, 2 stream, 5 root), left/right siblings and
//     child at 68/72/76 (a tree of each storage's children), first sector at 116 and size at 120.
//   a stream shorter than the cut-off lives in the mini stream (the root entry's chain) in 64-byte
//     mini sectors chained through the mini FAT; a longer one in sectors of its own.
// Worked example: a workbook of 27,256 bytes in a 512-byte-sector file with the directory at
// sector 59: its entry names sector 2, the FAT chains 2 -> 3 -> ... -> 55 -> FFFFFFFE (54 sectors),
// and the stream is the first 27,256 bytes of sectors 2..55, read at bytes 1536 onwards.
//
// Everything read is outside input: every number is checked against the file before it is used,
// every link of a chain must name a sector the file holds before anything is sized by the chain,
// chains end within as many steps as the file has sectors (a loop is an error, never a hang), and
// what is allocated is bounded by the file's own length, never by a count the file claims. To keep
// it so, only the allocation-table entries of the sectors the file holds are kept, directory
// entries are read as they are looked at, and a stream in the mini stream is read by its own mini
// sectors, with only the part of the mini FAT that the mini stream's size can use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/result.h"

namespace yelto::extract {

class CompoundFile {
 public:
  // Reads `n` bytes at `offset` into `out`; false when they cannot all be read.
  using ReadAt = std::function<bool(std::uint64_t offset, char* out, std::size_t n)>;

  // The file of `size` bytes that `read_at` reads. Errors are display texts.
  static morvane::common::Result<CompoundFile, std::string> open(std::uint64_t size, ReadAt read_at);
  // The file held in `bytes`, which must outlive the reader.
  static morvane::common::Result<CompoundFile, std::string> open(std::string_view bytes);
  // True when `bytes` begins with the signature of a compound file.
  static bool has_signature(std::string_view bytes);

  // The whole stream named `name` among the root storage's children (names compare without regard
  // to ASCII case, as the format does); an error text when there is none or it cannot be read.
  morvane::common::Result<std::string, std::string> read_stream(std::string_view name) const;

 private:
  struct Entry {
    std::string name;  // UTF-8
    std::uint8_t type = 0;
    std::uint32_t left = 0, right = 0, child = 0;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
  };

  CompoundFile(std::uint64_t size, ReadAt read_at) : size_(size), read_at_(std::move(read_at)) {}
  // The chain from `start` through `next`, at most `max_links` links. Each link must be one of the
  // `next.size()` units that hold data (sectors in the file, mini sectors in the mini stream), at
  // most once; a link past them that the table still claims (below `claimed`) means the data was
  // cut short, and is told by `cut_short`.
  static morvane::common::Result<std::vector<std::uint32_t>, std::string> chain(const std::vector<std::uint32_t>& next,
                                                                                std::uint64_t claimed, std::uint32_t start,
                                                                                std::uint64_t max_links,
                                                                                std::string_view cut_short);
  // The directory entry numbered `index` (below entry_count_), read from the file.
  morvane::common::Result<Entry, std::string> entry(std::uint32_t index) const;
  morvane::common::Result<std::string, std::string> read_sectors(const std::vector<std::uint32_t>& sectors,
                                                                 std::uint64_t length) const;
  morvane::common::Result<std::string, std::string> read_mini_stream(const Entry& entry) const;

  std::uint64_t size_;
  ReadAt read_at_;
  std::uint32_t shift_ = 9;
  std::uint32_t mini_cutoff_ = 4096;
  std::uint32_t mini_fat_start_ = 0, mini_fat_count_ = 0;
  bool version4_ = false;
  std::uint64_t sectors_ = 0;  // whole or partial sectors after the header
  std::vector<std::uint32_t> fat_;   // the next sector of each sector the file holds, no further
  std::uint64_t fat_claimed_ = 0;     // the entries the allocation table claims to have
  std::vector<std::uint32_t> directory_;  // the directory's sectors, in order
  std::uint64_t entry_count_ = 0;
  Entry root_;
};

}  // namespace yelto::extract
