#include "yelto-app/src/main/mail/pst/pst_blocks.h"

#include <array>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "morvane-common/byte_order.h"

namespace yelto::mail::pst {

namespace {

using morvane::common::load_le;

constexpr std::size_t kHeaderBytes = 512;
// The header versions the PST library reads as a Unicode file of 512-byte pages, the layout read
// here: 16 to 35. It reads 15 and below as ANSI, 36 and above as 4 KiB pages. Files written by the
// mail client say 23; the library takes the versions around it (21, 22, 24 among them) for the same
// layout and reads their mail, so their blocks are checked as well. pst_libpff_test holds this
// range to the library's own reading of each version.
constexpr std::uint16_t kFirstUnicodeVersion = 16;
constexpr std::uint16_t kFirst4KiBPageVersion = 36;
constexpr std::size_t kNodeRootAt = 224;
constexpr std::size_t kBlockRootAt = 240;

constexpr std::size_t kPageBytes = 512;
constexpr std::size_t kPageEntryBytes = 488;
constexpr std::size_t kPageTrailerAt = 496;
constexpr std::uint8_t kPageOfBlocks = 0x80;
constexpr std::uint8_t kPageOfNodes = 0x81;
constexpr std::size_t kInnerEntryBytes = 24;
constexpr std::size_t kBlockLeafBytes = 24;
constexpr std::size_t kNodeLeafBytes = 32;

// Tree pages kept between lookups (2 MiB).
constexpr std::size_t kCachedPages = 4096;

constexpr std::size_t kBlockTrailerBytes = 16;
constexpr std::size_t kMaxBlockBytes = 8192;
constexpr std::uint64_t kInternalBlock = 0x2;
constexpr std::uint64_t kReservedBit = 0x1;  // not part of a block id's identity
constexpr std::uint8_t kDataTree = 0x01;
constexpr std::uint8_t kSubnodeTree = 0x02;
constexpr std::size_t kInternalHeadBytes = 8;

constexpr std::uint32_t kNodeTypeMask = 0x1F;
constexpr std::uint32_t kNodeTypeAttachment = 0x05;

constexpr std::array<std::uint32_t, 256> crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = crc_table();

// The file format's CRC: from 0, not inverted (unlike the index files' CRC-32).
std::uint32_t pst_crc(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0;
  for (const std::uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c;
}

// One check's walk: the blocks it has visited, and whether it went past the bound (then it stops
// and what it has not seen counts as intact).
struct Walk {
  std::unordered_set<std::uint64_t> seen;
  bool over = false;
  // False when the block was visited already or the bound is reached.
  bool enter(std::uint64_t bid) {
    if (over) return false;
    if (!seen.insert(bid & ~kReservedBit).second) return false;
    if (seen.size() > kMaxCheckedBlocks) over = true;
    return !over;
  }
};

enum class Pick { All, AllButAttachments, One };

class FileBlockCheck final : public PstBlockCheck {
 public:
  FileBlockCheck(ReadAt read, std::uint64_t node_root, std::uint64_t block_root, std::uint64_t file_bytes)
      : read_(std::move(read)),
        node_root_(node_root),
        block_root_(block_root),
        bytes_left_(file_bytes > (UINT64_MAX - kCheckedBytesSlack) / kCheckedBytesPerFileByte
                        ? UINT64_MAX
                        : file_bytes * kCheckedBytesPerFileByte + kCheckedBytesSlack) {}

  bool message_intact(std::uint32_t node_id) override {
    const auto entry = node(node_id);
    if (!entry) return false;
    Walk walk;
    // Only this walk reads what the library itself does not (every subnode of the message); the
    // bound on what it reads is kept for it.
    charged_ = true;
    const bool intact = data_tree(entry->data, walk, 0) &&
                        subnode_tree(entry->subnodes, walk, 0, Pick::AllButAttachments, 0, nullptr);
    charged_ = false;
    return intact;
  }

  bool attachment_intact(std::uint32_t node_id, std::uint32_t attachment_id) override {
    const auto entry = node(node_id);
    if (!entry) return false;
    Walk walk;
    bool found = false;
    const bool intact = subnode_tree(entry->subnodes, walk, 0, Pick::One, attachment_id, &found);
    return intact && (found || walk.over);
  }

 private:
  struct NodeEntry {
    std::uint64_t data = 0, subnodes = 0;
  };

  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const { return read_(offset, out); }

  // A tree page of the given type whose CRC matches. Pages that passed are kept (every lookup
  // goes down the same few inner pages), up to kCachedPages of them.
  std::optional<std::array<std::uint8_t, kPageBytes>> page(std::uint64_t offset, std::uint8_t type) {
    if (const auto it = pages_.find(offset); it != pages_.end()) {
      if (it->second[kPageTrailerAt] != type) return std::nullopt;
      return it->second;
    }
    std::array<std::uint8_t, kPageBytes> p{};
    if (!read(offset, p)) return std::nullopt;
    if (p[kPageTrailerAt] != type) return std::nullopt;
    if (load_le<std::uint32_t>(p.data() + kPageTrailerAt + 4) != pst_crc(std::span(p.data(), kPageTrailerAt)))
      return std::nullopt;
    if (pages_.size() >= kCachedPages) pages_.clear();
    pages_.emplace(offset, p);
    return p;
  }

  // The leaf entry of `key` (compared under `mask`) in the tree from `root`; none when it is not
  // there or a page on the way fails its check.
  std::optional<std::vector<std::uint8_t>> find(std::uint64_t root, std::uint8_t type, std::uint64_t key,
                                                std::uint64_t mask, std::size_t leaf_bytes) {
    std::uint64_t offset = root;
    for (std::size_t depth = 0; depth < kMaxTreeDepth; ++depth) {
      const auto p = page(offset, type);
      if (!p) return std::nullopt;
      const std::size_t count = (*p)[488];
      const std::size_t entry_bytes = (*p)[490];
      const std::uint8_t level = (*p)[491];
      if (count * entry_bytes > kPageEntryBytes) return std::nullopt;
      if (level == 0) {
        if (entry_bytes < leaf_bytes) return std::nullopt;
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint8_t* e = p->data() + i * entry_bytes;
          if ((load_le<std::uint64_t>(e) & mask) == (key & mask)) return std::vector<std::uint8_t>(e, e + leaf_bytes);
        }
        return std::nullopt;
      }
      if (entry_bytes < kInnerEntryBytes) return std::nullopt;
      // The last entry whose lowest key is not above the key holds it.
      std::optional<std::size_t> child;
      for (std::size_t i = 0; i < count; ++i) {
        if ((load_le<std::uint64_t>(p->data() + i * entry_bytes) & mask) <= (key & mask)) child = i;
      }
      if (!child) return std::nullopt;
      offset = load_le<std::uint64_t>(p->data() + *child * entry_bytes + 16);
    }
    return std::nullopt;
  }

  std::optional<NodeEntry> node(std::uint32_t node_id) {
    const auto e = find(node_root_, kPageOfNodes, node_id, ~std::uint64_t{0}, kNodeLeafBytes);
    if (!e) return std::nullopt;
    return NodeEntry{load_le<std::uint64_t>(e->data() + 8), load_le<std::uint64_t>(e->data() + 16)};
  }

  // The bytes of a block whose trailer matches its entry and whose CRC matches its bytes.
  std::optional<std::vector<std::uint8_t>> block(std::uint64_t bid) {
    const auto e = find(block_root_, kPageOfBlocks, bid, ~kReservedBit, kBlockLeafBytes);
    if (!e) return std::nullopt;
    const std::uint64_t offset = load_le<std::uint64_t>(e->data() + 8);
    const std::size_t size = load_le<std::uint16_t>(e->data() + 16);
    if (size > kMaxBlockBytes) return std::nullopt;
    const std::size_t stored = (size + kBlockTrailerBytes + 63) / 64 * 64;
    if (charged_) {
      if (stored > bytes_left_) return std::nullopt;
      bytes_left_ -= stored;
    }
    std::vector<std::uint8_t> bytes(stored);
    if (!read(offset, bytes)) return std::nullopt;
    const std::uint8_t* trailer = bytes.data() + stored - kBlockTrailerBytes;
    if (load_le<std::uint16_t>(trailer) != size) return std::nullopt;
    if (load_le<std::uint32_t>(trailer + 4) != pst_crc(std::span(bytes.data(), size))) return std::nullopt;
    if ((load_le<std::uint64_t>(trailer + 8) & ~kReservedBit) != (bid & ~kReservedBit)) return std::nullopt;
    bytes.resize(size);
    return bytes;
  }

  // A node's data: one block, or a tree of lists of block ids.
  bool data_tree(std::uint64_t bid, Walk& walk, std::size_t depth) {
    if (bid == 0 || !walk.enter(bid)) return true;
    if (depth > kMaxTreeDepth) return false;
    const auto b = block(bid);
    if (!b) return false;
    if ((bid & kInternalBlock) == 0) return true;
    if (b->size() < kInternalHeadBytes || (*b)[0] != kDataTree) return false;
    const std::size_t count = load_le<std::uint16_t>(b->data() + 2);
    if (kInternalHeadBytes + count * 8 > b->size()) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (!data_tree(load_le<std::uint64_t>(b->data() + kInternalHeadBytes + i * 8), walk, depth + 1)) return false;
    }
    return true;
  }

  // A node's subnodes, those `pick` names: all, all but the attachments, or the one `id` (then
  // `found` tells whether the tree holds it).
  bool subnode_tree(std::uint64_t bid, Walk& walk, std::size_t depth, Pick pick, std::uint32_t id,
                    bool* found) {
    if (bid == 0 || !walk.enter(bid)) return true;
    if (depth > kMaxTreeDepth) return false;
    const auto b = block(bid);
    if (!b) return false;
    if ((bid & kInternalBlock) == 0 || b->size() < kInternalHeadBytes || (*b)[0] != kSubnodeTree) return false;
    const std::uint8_t level = (*b)[1];
    const std::size_t count = load_le<std::uint16_t>(b->data() + 2);
    const std::uint8_t* entries = b->data() + kInternalHeadBytes;
    if (level == 0) {
      if (kInternalHeadBytes + count * 24 > b->size()) return false;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = entries + i * 24;
        const auto nid = static_cast<std::uint32_t>(load_le<std::uint64_t>(e));
        if (pick == Pick::One && nid != id) continue;
        if (pick == Pick::AllButAttachments && (nid & kNodeTypeMask) == kNodeTypeAttachment) continue;
        if (pick == Pick::One) *found = true;
        if (!data_tree(load_le<std::uint64_t>(e + 8), walk, depth + 1) ||
            !subnode_tree(load_le<std::uint64_t>(e + 16), walk, depth + 1, Pick::All, 0, nullptr))
          return false;
        if (pick == Pick::One) return true;
      }
      return true;
    }
    if (level != 1 || kInternalHeadBytes + count * 16 > b->size()) return false;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = entries + i * 16;
      // For one subnode only the list whose range holds it (entries go by ascending node id).
      if (pick == Pick::One) {
        const bool last = i + 1 == count;
        const auto next = last ? 0 : static_cast<std::uint32_t>(load_le<std::uint64_t>(e + 16));
        if (static_cast<std::uint32_t>(load_le<std::uint64_t>(e)) > id) break;
        if (!last && next <= id) continue;
      }
      if (!subnode_tree(load_le<std::uint64_t>(e + 8), walk, depth + 1, pick, id, found)) return false;
    }
    return true;
  }

  ReadAt read_;
  std::uint64_t node_root_;
  std::uint64_t block_root_;
  // Bytes of blocks the message checks of this file may still read (see kCheckedBytesPerFileByte),
  // and whether a message check is under way.
  std::uint64_t bytes_left_;
  bool charged_ = false;
  std::unordered_map<std::uint64_t, std::array<std::uint8_t, kPageBytes>> pages_;
};

}  // namespace

std::unique_ptr<PstBlockCheck> PstBlockCheck::open(ReadAt read, std::uint64_t file_bytes) {
  std::array<std::uint8_t, kHeaderBytes> header{};
  if (!read(0, header)) return nullptr;
  if (header[0] != '!' || header[1] != 'B' || header[2] != 'D' || header[3] != 'N') return nullptr;
  const auto version = load_le<std::uint16_t>(header.data() + 10);
  if (version < kFirstUnicodeVersion || version >= kFirst4KiBPageVersion) return nullptr;
  return std::make_unique<FileBlockCheck>(std::move(read), load_le<std::uint64_t>(header.data() + kNodeRootAt),
                                          load_le<std::uint64_t>(header.data() + kBlockRootAt), file_bytes);
}

}  // namespace yelto::mail::pst
