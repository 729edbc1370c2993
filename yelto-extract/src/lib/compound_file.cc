/*
 * Reads named streams out of a legacy Office container through a positional read callback, so the
 * file itself need not sit in memory. Opening checks the header, loads the part of the allocation
 * table that describes sectors present in the file, follows the directory's chain and keeps the
 * root entry. A lookup then walks the root's children by name and reads the match either from
 * ordinary sectors or from the mini stream, which the root entry locates. Both paths turn a start
 * number into a list of distinct units first, and check sizes against it before allocating the
 * output.
 */
#include "yelto-extract/src/lib/compound_file.h"

#include <algorithm>
#include <cstring>
#include <optional>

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
constexpr std::string_view kCutShort = "archivo de Office antiguo truncado";
constexpr std::string_view kNoRoot = "archivo de Office antiguo sin directorio raíz";

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  return load_le<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
}
std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
  return load_le<std::uint16_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
}

// Rounds up without adding to `bytes` first, which could wrap for a huge size taken from a damaged
// file: 1025 bytes in 512-byte sectors give 2 + 1 = 3.
std::uint64_t sectors_for(std::uint64_t bytes, std::uint64_t sector) { return bytes / sector + (bytes % sector != 0); }

// Only ASCII letters are folded; other bytes, including those of multi-byte UTF-8 characters, must
// match exactly.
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
  // The callback captures the view, not the bytes, so the caller's buffer must outlive the
  // returned CompoundFile.
  return open(bytes.size(), [bytes](std::uint64_t offset, char* out, std::size_t n) {
    // Testing the offset first keeps the subtraction from wrapping, and offset + n is never
    // formed, so it cannot overflow.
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
  // The mini sector shift must be 6 because the rest of the code uses the constant kMiniSector, 64
  // bytes. Shifts 9 and 12 give sectors of 512 and 4096 bytes.
  if (u16_at(header, 0x1C) != 0xFFFE || (major != 3 && major != 4) || (file.shift_ != 9 && file.shift_ != 12) ||
      u16_at(header, 0x20) != 6) {
    return err(std::string("archivo de Office antiguo con una cabecera no válida"));
  }
  file.version4_ = major == 4;
  const std::uint64_t sector = 1ull << file.shift_;
  // The header takes up the first sector-sized block, so sector n starts at (n + 1) << shift_. A
  // partial last sector counts: 1700 bytes with 512-byte sectors leave 1188, which makes 3
  // sectors.
  file.sectors_ = size > sector ? sectors_for(size - sector, sector) : 0;
  file.mini_cutoff_ = u32_at(header, 0x38);
  file.mini_fat_start_ = u32_at(header, 0x3C);
  file.mini_fat_count_ = u32_at(header, 0x40);

  // The sectors of the allocation table: 109 in the header, the rest in the DIFAT chain. Only
  // those that hold the entries of sectors in the file are read: a chain can follow no other.
  const std::uint32_t fat_count = u32_at(header, 0x2C);
  if (fat_count == 0 || fat_count > file.sectors_) return err(std::string("tabla de asignación no válida"));
  const std::uint64_t per_sector = sector / 4;
  // Entries the header says the table has, which may be more than are loaded. chain() uses the
  // difference to tell a file cut short from a damaged link.
  file.fat_claimed_ = fat_count * per_sector;
  const std::uint64_t fat_needed = std::min<std::uint64_t>(fat_count, sectors_for(file.sectors_, per_sector));
  std::vector<std::uint32_t> fat_sectors;
  for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_needed; ++i) {
    fat_sectors.push_back(u32_at(header, 0x4C + 4 * i));
  }
  std::uint32_t difat = u32_at(header, 0x44);
  std::vector<bool> seen(static_cast<std::size_t>(file.sectors_), false);
  std::string block(static_cast<std::size_t>(sector), '\0');
  while (fat_sectors.size() < fat_needed) {
    // The bound test must come before the lookup in `seen`. A DIFAT sector met twice means the
    // chain loops, and is refused.
    if (difat >= file.sectors_ || seen[difat]) return err(std::string("tabla de asignación dañada"));
    seen[difat] = true;
    if (!file.read_at_((static_cast<std::uint64_t>(difat) + 1) << file.shift_, block.data(), block.size())) {
      return err(std::string(kCutShort));
    }
    // The last 4 bytes of a DIFAT sector name the next one, so a 512-byte sector holds 127 table
    // sector numbers and the link at offset 508.
    const std::size_t per = block.size() / 4 - 1;
    for (std::size_t i = 0; i < per && fat_sectors.size() < fat_needed; ++i) {
      fat_sectors.push_back(u32_at(block, 4 * i));
    }
    difat = u32_at(block, 4 * per);
  }
  file.fat_.reserve(fat_sectors.size() * per_sector);
  for (const std::uint32_t s : fat_sectors) {
    if (s >= file.sectors_ || !file.read_at_((static_cast<std::uint64_t>(s) + 1) << file.shift_, block.data(),
                                             block.size())) {
      return err(std::string("tabla de asignación dañada"));
    }
    append_entries(file.fat_, block);
  }
  // The last table sector usually describes more sectors than exist: 300 sectors need 3 table
  // sectors of 128 entries, and 384 entries are cut to 300. Afterwards any number below
  // fat_.size() names a sector of the file, which chain() relies on.
  if (file.fat_.size() > file.sectors_) file.fat_.resize(static_cast<std::size_t>(file.sectors_));

  // The directory's sectors, each whole in the file: its entries are read as they are looked at.
  file.directory_ = KEL_TRY(chain(file.fat_, file.fat_claimed_, u32_at(header, 0x30), UINT64_MAX, kCutShort));
  for (const std::uint32_t s : file.directory_) {
    // (s + 2) << shift_ is the end of sector s. The sector count includes a partial last sector,
    // so a directory sector there has to be refused here: in a 1700-byte file sector 2 would end
    // at 2048.
    if ((static_cast<std::uint64_t>(s) + 2) << file.shift_ > size) return err(std::string(kCutShort));
  }
  file.entry_count_ = file.directory_.size() * (sector / kEntrySize);
  if (file.entry_count_ == 0) return err(std::string(kNoRoot));
  file.root_ = KEL_TRY(file.entry(0));
  if (file.root_.type != kRoot) return err(std::string(kNoRoot));
  return file;
}

// `index` must be below entry_count_, since directory_ is indexed unchecked. With 512-byte
// sectors, entry 5 lies at byte 640 of the directory: its second sector, offset 128. Entries never
// straddle sectors, as 128 divides both sector sizes.
Result<CompoundFile::Entry, std::string> CompoundFile::entry(std::uint32_t index) const {
  const std::uint64_t at = static_cast<std::uint64_t>(index) * kEntrySize;
  const std::uint64_t sector_at = (static_cast<std::uint64_t>(directory_[static_cast<std::size_t>(at >> shift_)]) + 1)
                                  << shift_;
  std::string raw(kEntrySize, '\0');
  if (!read_at_(sector_at + (at & ((1ull << shift_) - 1)), raw.data(), raw.size())) {
    return err(std::string(kCutShort));
  }
  Entry e;
  const std::uint16_t name_bytes = u16_at(raw, 64);
  // The stored length counts bytes including the two-byte terminator, which is dropped: "Book" is
  // stored as 10 and 8 bytes are converted. A length outside 2 to 64 leaves the name empty.
  if (name_bytes >= 2 && name_bytes <= 64) e.name = utf16le_to_utf8(std::string_view(raw).substr(0, name_bytes - 2u));
  e.type = static_cast<std::uint8_t>(raw[66]);
  e.left = u32_at(raw, 68);
  e.right = u32_at(raw, 72);
  e.child = u32_at(raw, 76);
  e.start = u32_at(raw, 116);
  // Version 3 files keep only the low half of the size; writers may leave the high half unset.
  e.size = version4_ ? load_le<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(raw.data()) + 120)
                     : u32_at(raw, 120);
  return e;
}

// Returns the units linked from `start`, stopping at the end mark or after `max_links`, whichever
// comes first. The result can therefore be shorter than asked for, and callers that need a given
// length must check it. Links after the limit are not examined.
Result<std::vector<std::uint32_t>, std::string> CompoundFile::chain(const std::vector<std::uint32_t>& next,
                                                                    std::uint64_t claimed, std::uint32_t start,
                                                                    std::uint64_t max_links,
                                                                    std::string_view cut_short) {
  // Every link is a distinct unit that holds data: a chain that comes back to one loops, and no
  // chain is longer than the data it can name.
  std::vector<std::uint32_t> links;
  std::vector<bool> seen(next.size(), false);
  for (std::uint32_t s = start; s != kEndOfChain && links.size() < max_links; s = next[s]) {
    if (s >= next.size()) {
      // A number within the claimed table but past the loaded one points at data the file lacks.
      // With 3 entries loaded and 128 claimed, link 50 is reported as `cut_short` and link 200 as
      // damage.
      return err(std::string(s < claimed ? cut_short : std::string_view("cadena de sectores dañada")));
    }
    if (seen[s]) return err(std::string("cadena de sectores dañada"));
    seen[s] = true;
    links.push_back(s);
  }
  return links;
}

Result<std::string, std::string> CompoundFile::read_sectors(const std::vector<std::uint32_t>& sectors,
                                                            std::uint64_t length) const {
  const std::uint64_t sector = 1ull << shift_;
  // Checked before the buffer is allocated, so a false length in an entry cannot ask for more
  // memory than its distinct sectors cover.
  if (length > sectors.size() * sector) return err(std::string("flujo más largo que su cadena de sectores"));
  std::string out(static_cast<std::size_t>(length), '\0');
  for (std::size_t i = 0; i * sector < length; ++i) {
    // The last sector is read only as far as the stream goes (700 bytes are read as 512 and 188),
    // so a file that ends inside that sector's padding still reads.
    const std::size_t n = static_cast<std::size_t>(std::min(sector, length - i * sector));
    if (sectors[i] >= sectors_ ||
        !read_at_((static_cast<std::uint64_t>(sectors[i]) + 1) << shift_, out.data() + i * sector, n)) {
      return err(std::string(kCutShort));
    }
  }
  return out;
}

Result<std::string, std::string> CompoundFile::read_mini_stream(const Entry& entry) const {
  // The mini stream is the root's chain; of the mini FAT, only the entries of the mini sectors that
  // the mini stream holds are read.
  const std::uint64_t sector = 1ull << shift_;
  if (sectors_for(root_.size, sector) > sectors_) return err(std::string("flujo más largo que el archivo"));
  const auto root_chain = KEL_TRY(chain(fat_, fat_claimed_, root_.start, sectors_for(root_.size, sector), kCutShort));
  if (root_.size > root_chain.size() * sector) return err(std::string("flujo más largo que su cadena de sectores"));
  // Mini sectors in a chain are distinct, so no stream can be longer than the mini stream; this
  // also bounds the allocation below.
  if (entry.size > root_.size) return err(std::string("flujo más largo que el mini flujo"));
  const std::uint64_t mini_sectors = sectors_for(root_.size, kMiniSector);
  const std::uint64_t mini_fat_bytes = 4 * mini_sectors;
  const auto mini_fat_chain = KEL_TRY(chain(fat_, fat_claimed_, mini_fat_start_,
                                            std::min<std::uint64_t>(mini_fat_count_, sectors_for(mini_fat_bytes, sector)),
                                            kCutShort));
  std::vector<std::uint32_t> mini_fat;
  append_entries(mini_fat, KEL_TRY(read_sectors(mini_fat_chain, std::min(mini_fat_chain.size() * sector, mini_fat_bytes))));

  const std::uint64_t need = sectors_for(entry.size, kMiniSector);
  const auto links = KEL_TRY(chain(mini_fat, static_cast<std::uint64_t>(mini_fat_count_) * (sector / 4), entry.start,
                                   need, "flujo fuera del mini flujo"));
  if (links.size() < need) return err(std::string("flujo más largo que su cadena de sectores"));
  std::string out(static_cast<std::size_t>(entry.size), '\0');
  for (std::size_t i = 0; i < links.size(); ++i) {
    // A mini sector never straddles two sectors: 64 divides the sector size.
    const std::uint64_t at = static_cast<std::uint64_t>(links[i]) * kMiniSector;
    const std::uint64_t n = std::min<std::uint64_t>(kMiniSector, entry.size - i * kMiniSector);
    // The mini stream may end inside its last mini sector. Passing this test also keeps the
    // root_chain index below in range, as that chain covers root_.size bytes.
    if (at + n > root_.size) return err(std::string("flujo fuera del mini flujo"));
    // Two steps lead to the file position: with 512-byte sectors, mini sector 9 is byte 576 of the
    // mini stream, so it lies in the second sector of the root's chain at offset 64.
    const std::uint64_t holder = root_chain[static_cast<std::size_t>(at >> shift_)];
    const std::uint64_t in_file = ((holder + 1) << shift_) + (at & (sector - 1));
    if (!read_at_(in_file, out.data() + i * kMiniSector, static_cast<std::size_t>(n))) {
      return err(std::string(kCutShort));
    }
  }
  return out;
}

Result<std::string, std::string> CompoundFile::read_stream(std::string_view name) const {
  // The root's children form a tree through their left and right siblings; each entry is looked at
  // once, so a damaged tree that loops ends all the same.
  std::vector<bool> seen(static_cast<std::size_t>(entry_count_), false);
  // The walk ignores the tree's sort order, so badly ordered siblings are still found. An entry's
  // own child is not followed, so streams inside nested storages are not matched.
  std::vector<std::uint32_t> pending{root_.child};
  std::optional<Entry> found;
  while (!pending.empty() && !found) {
    const std::uint32_t i = pending.back();
    pending.pop_back();
    if (i == kNoEntry || i >= entry_count_ || seen[i]) continue;
    seen[i] = true;
    Entry e = KEL_TRY(entry(i));
    if (e.type == kStream || e.type == kStorage) {
      pending.push_back(e.left);
      pending.push_back(e.right);
    }
    if (e.type == kStream && same_name(e.name, name)) found = std::move(e);
  }
  if (!found) return err(format("el archivo no contiene el flujo {}", name));
  // Returns before the start sector is looked at, so an empty stream needs no valid chain.
  if (found->size == 0) return std::string();
  const std::uint64_t sector = 1ull << shift_;
  if (found->size < mini_cutoff_) return read_mini_stream(*found);
  const std::uint64_t need = sectors_for(found->size, sector);
  // Refuses an impossible size before any links are gathered. A chain that ends too early is
  // caught later by the length check in read_sectors().
  if (need > sectors_) return err(std::string("flujo más largo que el archivo"));
  const auto links = KEL_TRY(chain(fat_, fat_claimed_, found->start, need, kCutShort));
  return read_sectors(links, found->size);
}

}  // namespace yelto::extract
