// The checks a Unicode PST file carries of its own bytes. Every block of the file ends in a trailer
// with its size, its id and a CRC of its bytes; every page of its two B-trees (nodes, blocks) ends
// in one with its CRC. The PST library reads a block whose bytes were overwritten (a bad sector, an
// interrupted copy) without a word, and its garbage would be indexed as mail text: the indexing
// walk asks here first whether the blocks of a message, or of one attachment, are what the file
// wrote.
//
// Layout read (little-endian; the published format, Unicode files of 512-byte pages: the header
// versions the PST library reads so, 16 to 35, at 10):
//   header: at 224 the offset of the node B-tree's root page, at 240 that of the block B-tree's.
//   page (512 bytes): entries from 0; at 488 the entry count, at 490 the entry size, at 491 the
//     level (0: leaf); at 496 its trailer: type (0x80 blocks, 0x81 nodes), its repeat, signature,
//     CRC of bytes 0-495 (at 500), page id.
//   block B-tree entry: leaf (24 bytes) block id, file offset, byte count (2); inner (24 bytes)
//     lowest key, page id, page offset.
//   node B-tree entry: leaf (32 bytes) node id (8), data block id, subnode block id; inner as above.
//   block: its bytes, padding to the next multiple of 64 with the 16-byte trailer last: byte count
//     (2), signature (2), CRC of the bytes (4), block id (8).
//   A block id with bit 1 set is an internal block: 0x01 (data tree: lists of block ids) or 0x02
//     (subnode tree: level 0 lists (node id, data block, subnode block), level 1 lists (node id,
//     subnode block)), each with an 8-byte head (type, level, count, 4 more).
// The CRC is CRC-32 with the reflected polynomial 0xEDB88320, from 0 and not inverted at the end.
//
// Worked example: a message node 2098884 of the test file has data block 0x24E0 and subnode block
// 0x24DE; its body lies in a subnode whose data block's trailer CRC no longer matches once one
// 4 KiB block of the file holding it is overwritten, and message_intact(2098884) answers false.
//
// The file is outside input: every count and offset is bounded by the page or block that holds
// it, a walk visits a block id at most once and at most kMaxCheckedBlocks blocks, and descends at
// most kMaxTreeDepth levels. The message checks walk every subnode of a message, which the
// library itself reads only as it needs them: all the message checks of one file together read at
// most kCheckedBytesPerFileByte times the file's length in blocks, plus kCheckedBytesSlack. A sound
// file's message checks read each of its blocks once at most, while messages that share one large
// subnode tree (a made file) would have it read again for each of them (hours of reading for a
// file of tens of megabytes); past that bound every message check fails. An attachment's check
// reads what the library reads of that attachment, and its path in the message's tree. ANSI files and files of 4 KiB pages are not checked (every answer is
// true): their reads go as the library gives them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace yelto::mail::pst {

inline constexpr std::size_t kMaxTreeDepth = 16;
// Blocks one check visits at most (8 GiB of data blocks); a larger node is not checked further.
inline constexpr std::size_t kMaxCheckedBlocks = 1u << 20;
// The bytes of blocks all the message checks of one file read at most: this many times the file's
// length, plus the slack.
inline constexpr std::uint64_t kCheckedBytesPerFileByte = 4;
inline constexpr std::uint64_t kCheckedBytesSlack = 1u << 20;

class PstBlockCheck {
 public:
  // Reads `out.size()` bytes of the file at `offset`; false when they cannot all be read.
  using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;
  // The checks of the file `read` reads, `file_bytes` long; none when its header cannot be read
  // or it is not a Unicode PST of 512-byte pages (by its version, as the PST library tells them).
  static std::unique_ptr<PstBlockCheck> open(ReadAt read, std::uint64_t file_bytes);
  virtual ~PstBlockCheck() = default;

  // Whether every block of the message node passes its checks: its data and its subnodes (the
  // body and other large properties, the attachment table), its attachments aside. A node the
  // trees do not hold, or a tree page that fails its check on the way, is not intact.
  virtual bool message_intact(std::uint32_t node_id) = 0;
  // Whether every block of the attachment subnode `attachment_id` of the message passes.
  virtual bool attachment_intact(std::uint32_t node_id, std::uint32_t attachment_id) = 0;
};

}  // namespace yelto::mail::pst
