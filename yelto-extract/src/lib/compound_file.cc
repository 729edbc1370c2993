#include "yelto-extract/src/lib/compound_file.h"

#include <algorithm>
#include <cstring>

#include "morvane-common/byte_order.h"
#include "morvane-common/fmt.h"
#include "yelto-extract/src/lib/text.h"

namespace yelto::extract {

using morvane::common::err;
using morvane::common::format;
using morvane::common::load_le;
using morvane::common::Result;

namespace {

constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
constexpr std::size_t kHeaderSize = 512;
constexpr std::size_t kEntrySize = 128;
constexpr std::uint32_t kMiniSector = 64;
constexpr std::uint8_t kStorage = 1, kStream = 2, kRoot = 5;

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  return load_le<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
}
std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
  return load_le<std::uint16_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
}

std::uint64_t sectors_for(std::uint64_t bytes, std::uint64_t sector) { return bytes / sector + (bytes % sector != 0); }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The table entries held in `bytes` (whole 4-byte entries).
void append_entries(std::vector<std::uint32_t>& table, const std::string& bytes) {
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) table.push_back(u32_at(bytes, at));
}

}  // namespace

bool CompoundFile::has_signature(std::string_view bytes) {
  return bytes.size() >= sizeof kSignature && std::memcmp(bytes.data(), kSignature, sizeof kSignature) == 0;
}

Result<CompoundFile, std::string> CompoundFile::open(std::string_view bytes) {
  return open(bytes.size(), [bytes](std::uint64_t offset, char* out, std::size_t n) {
    if (offset > bytes.size() || n > bytes.size() - offset) return false;
    std::memcpy(out, bytes.data() + offset, n);
    return true;
  });
}

Result<CompoundFile, std::string> CompoundFile::open(std::uint64_t size, ReadAt read_at) {
  std::string header(kHeaderSize, '\0');
  if (size < kHeaderSize || !read_at(0, header.data(), kHeaderSize)) {
    return err(std::string("no es un archivo de Office antiguo (demasiado corto)"));
  }
  if (!has_signature(header)) return err(std::string("no es un archivo de Office antiguo (firma no válida)"));
  CompoundFile file(size, std::move(read_at));
  const std::uint16_t major = u16_at(header, 0x1A);
  file.shift_ = u16_at(header, 0x1E);
  if (u16_at(header, 0x1C) != 0xFFFE || (major != 3 && major != 4) || (file.shift_ != 9 && file.shift_ != 12) ||
      u16_at(header, 0x20) != 6) {
    return err(std::string("archivo de Office antiguo con una cabecera no válida"));
  }
  file.version4_ = major == 4;
  const std::uint64_t sector = 1ull << file.shift_;
  file.sectors_ = size > sector ? sectors_for(size - sector, sector) : 0;
  file.mini_cutoff_ = u32_at(header, 0x38);
  file.mini_fat_start_ = u32_at(header, 0x3C);
  file.mini_fat_count_ = u32_at(header, 0x40);

  // The sectors of the allocation table: 109 in the header, the rest in the DIFAT chain.
  const std::uint32_t fat_count = u32_at(header, 0x2C);
  if (fat_count == 0 || fat_count > file.sectors_) return err(std::string("tabla de asignación no válida"));
  std::vector<std::uint32_t> fat_sectors;
  for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i) {
    fat_sectors.push_back(u32_at(header, 0x4C + 4 * i));
  }
  std::uint32_t difat = u32_at(header, 0x44);
  std::vector<bool> seen(static_cast<std::size_t>(file.sectors_), false);
  std::string block(static_cast<std::size_t>(sector), '\0');
  while (fat_sectors.size() < fat_count) {
    if (difat >= file.sectors_ || seen[difat]) return err(std::string("tabla de asignación dañada"));
    seen[difat] = true;
    if (!file.read_at_((static_cast<std::uint64_t>(difat) + 1) << file.shift_, block.data(), block.size())) {
      return err(std::string("archivo de Office antiguo truncado"));
    }
    const std::size_t per = block.size() / 4 - 1;
    for (std::size_t i = 0; i < per && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(u32_at(block, 4 * i));
    difat = u32_at(block, 4 * per);
  }
  file.fat_.reserve(fat_sectors.size() * (block.size() / 4));
  for (const std::uint32_t s : fat_sectors) {
    if (s >= file.sectors_ || !file.read_at_((static_cast<std::uint64_t>(s) + 1) << file.shift_, block.data(),
                                             block.size())) {
      return err(std::string("tabla de asignación dañada"));
    }
    append_entries(file.fat_, block);
  }

  // The directory: every entry, in order (an entry's number is its place).
  const std::vector<std::uint32_t> dir_chain = KEL_TRY(file.chain(file.fat_, u32_at(header, 0x30), UINT64_MAX));
  const std::string dir = KEL_TRY(file.read_sectors(dir_chain, dir_chain.size() * sector));
  for (std::size_t at = 0; at + kEntrySize <= dir.size(); at += kEntrySize) {
    Entry e;
    const std::uint16_t name_bytes = u16_at(dir, at + 64);
    if (name_bytes >= 2 && name_bytes <= 64) e.name = utf16le_to_utf8(std::string_view(dir).substr(at, name_bytes - 2u));
    e.type = static_cast<std::uint8_t>(dir[at + 66]);
    e.left = u32_at(dir, at + 68);
    e.right = u32_at(dir, at + 72);
    e.child = u32_at(dir, at + 76);
    e.start = u32_at(dir, at + 116);
    // Version 3 files keep only the low half of the size; writers may leave the high half unset.
    e.size = file.version4_ ? load_le<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(dir.data()) + at + 120)
                            : u32_at(dir, at + 120);
    file.entries_.push_back(std::move(e));
  }
  if (file.entries_.empty() || file.entries_[0].type != kRoot) {
    return err(std::string("archivo de Office antiguo sin directorio raíz"));
  }
  return file;
}

Result<std::vector<std::uint32_t>, std::string> CompoundFile::chain(const std::vector<std::uint32_t>& table,
                                                                    std::uint32_t start,
                                                                    std::uint64_t max_links) const {
  // Every link is a distinct entry of `table`: a chain that comes back to a sector loops.
  std::vector<std::uint32_t> links;
  std::vector<bool> seen(table.size(), false);
  for (std::uint32_t s = start; s != kEndOfChain && links.size() < max_links; s = table[s]) {
    if (s >= table.size() || seen[s]) return err(std::string("cadena de sectores dañada"));
    seen[s] = true;
    links.push_back(s);
  }
  return links;
}

Result<std::string, std::string> CompoundFile::read_sectors(const std::vector<std::uint32_t>& sectors,
                                                            std::uint64_t length) const {
  const std::uint64_t sector = 1ull << shift_;
  if (length > sectors.size() * sector) return err(std::string("flujo más largo que su cadena de sectores"));
  std::string out(static_cast<std::size_t>(length), '\0');
  for (std::size_t i = 0; i * sector < length; ++i) {
    const std::size_t n = static_cast<std::size_t>(std::min(sector, length - i * sector));
    if (sectors[i] >= sectors_ ||
        !read_at_((static_cast<std::uint64_t>(sectors[i]) + 1) << shift_, out.data() + i * sector, n)) {
      return err(std::string("archivo de Office antiguo truncado"));
    }
  }
  return out;
}

Result<std::string, std::string> CompoundFile::read_mini_stream(const Entry& entry) const {
  // The mini stream (the root's chain) and the mini FAT, both bounded by the file.
  const Entry& root = entries_[0];
  const std::uint64_t sector = 1ull << shift_;
  if (sectors_for(root.size, sector) > sectors_) return err(std::string("flujo más largo que el archivo"));
  const auto root_chain = KEL_TRY(chain(fat_, root.start, sectors_for(root.size, sector)));
  const std::string mini = KEL_TRY(read_sectors(root_chain, root.size));
  const auto mini_fat_chain = KEL_TRY(chain(fat_, mini_fat_start_, mini_fat_count_));
  std::vector<std::uint32_t> mini_fat;
  append_entries(mini_fat, KEL_TRY(read_sectors(mini_fat_chain, mini_fat_chain.size() * sector)));

  if (entry.size > mini.size()) return err(std::string("flujo más largo que el mini flujo"));
  const std::uint64_t need = sectors_for(entry.size, kMiniSector);
  const auto links = KEL_TRY(chain(mini_fat, entry.start, need));
  if (links.size() < need) return err(std::string("flujo más largo que su cadena de sectores"));
  std::string out;
  out.reserve(static_cast<std::size_t>(entry.size));
  for (const std::uint32_t s : links) {
    const std::uint64_t at = static_cast<std::uint64_t>(s) * kMiniSector;
    const std::uint64_t n = std::min<std::uint64_t>(kMiniSector, entry.size - out.size());
    if (at + n > mini.size()) return err(std::string("flujo fuera del mini flujo"));
    out.append(mini, static_cast<std::size_t>(at), static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string, std::string> CompoundFile::read_stream(std::string_view name) const {
  // The root's children form a tree through their left and right siblings; each entry is looked at
  // once, so a damaged tree that loops ends all the same.
  std::vector<bool> seen(entries_.size(), false);
  std::vector<std::uint32_t> pending{entries_[0].child};
  const Entry* found = nullptr;
  while (!pending.empty() && found == nullptr) {
    const std::uint32_t i = pending.back();
    pending.pop_back();
    if (i == kNoEntry || i >= entries_.size() || seen[i]) continue;
    seen[i] = true;
    const Entry& e = entries_[i];
    if (e.type == kStream && same_name(e.name, name)) found = &e;
    if (e.type == kStream || e.type == kStorage) {
      pending.push_back(e.left);
      pending.push_back(e.right);
    }
  }
  if (found == nullptr) return err(format("el archivo no contiene el flujo {}", name));
  if (found->size == 0) return std::string();
  const std::uint64_t sector = 1ull << shift_;
  if (found->size < mini_cutoff_) return read_mini_stream(*found);
  const std::uint64_t need = sectors_for(found->size, sector);
  if (need > sectors_) return err(std::string("flujo más largo que el archivo"));
  const auto links = KEL_TRY(chain(fat_, found->start, need));
  return read_sectors(links, found->size);
}

}  // namespace yelto::extract
