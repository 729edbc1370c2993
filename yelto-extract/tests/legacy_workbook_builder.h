// Legacy workbooks built byte by byte for the tests: BIFF8 records, a workbook stream of globals and
// sheets, and the compound file that holds it (the layouts are in compound_file.h and
// legacy_workbook.h).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace yelto::extract::testing {

inline std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16)); }
inline std::string le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }
inline std::string f64(double v) { return le64(std::bit_cast<std::uint64_t>(v)); }

inline std::string record(std::uint16_t type, std::string_view body) {
  return le16(type) + le16(static_cast<std::uint16_t>(body.size())) + std::string(body);
}

// A string of the format (count, flags, characters): one byte a character when every character
// is below 256, two otherwise.
inline std::string biff_string(std::u16string_view text) {
  bool wide = false;
  for (const char16_t c : text) wide = wide || c > 0xFF;
  std::string out = le16(static_cast<std::uint16_t>(text.size())) + std::string(1, wide ? '\x01' : '\x00');
  for (const char16_t c : text) out += wide ? le16(c) : std::string(1, static_cast<char>(c));
  return out;
}

// Cell records of row `r`, column `c`, cell format `xf`.
inline std::string cell_head(std::uint16_t r, std::uint16_t c, std::uint16_t xf) { return le16(r) + le16(c) + le16(xf); }
inline std::string label_sst(std::uint16_t r, std::uint16_t c, std::uint32_t index, std::uint16_t xf = 0) {
  return record(0x00FD, cell_head(r, c, xf) + le32(index));
}
inline std::string label(std::uint16_t r, std::uint16_t c, std::u16string_view text) {
  return record(0x0204, cell_head(r, c, 0) + biff_string(text));
}
inline std::string number(std::uint16_t r, std::uint16_t c, double v, std::uint16_t xf = 0) {
  return record(0x0203, cell_head(r, c, xf) + f64(v));
}

// The BOF of a substream: 0x0005 the globals, 0x0010 a worksheet, 0x0020 a chart.
inline std::string bof(std::uint16_t kind, std::uint16_t version = 0x0600) {
  return record(0x0809, le16(version) + le16(kind) + std::string(12, '\0'));
}
inline std::string eof() { return record(0x000A, ""); }

// The SST record of `strings`, with no CONTINUE (the strings must fit one record).
inline std::string sst(const std::vector<std::u16string>& strings) {
  std::string body = le32(static_cast<std::uint32_t>(strings.size())) + le32(static_cast<std::uint32_t>(strings.size()));
  for (const auto& s : strings) body += biff_string(s);
  return record(0x00FC, body);
}

struct BiffSheet {
  std::vector<std::string> records;  // between its BOF and EOF
  std::uint8_t type = 0;             // 0 worksheet, 2 chart
};

// A workbook stream: the globals (BOF, `globals`, one BOUNDSHEET per sheet pointing at its BOF,
// EOF), then each sheet's BOF, records and EOF.
inline std::string biff_workbook(const std::vector<std::string>& globals, const std::vector<BiffSheet>& sheets) {
  const auto boundsheet = [](std::uint32_t offset, std::uint8_t type, std::size_t i) {
    return record(0x0085, le32(offset) + std::string(1, '\0') + std::string(1, static_cast<char>(type)) +
                              std::string(1, '\x02') + std::string(1, '\0') + "S" + std::to_string(i % 10));
  };
  std::string head = bof(0x0005);
  for (const std::string& r : globals) head += r;
  std::size_t offset = head.size() + sheets.size() * boundsheet(0, 0, 0).size() + eof().size();
  std::string body;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    head += boundsheet(static_cast<std::uint32_t>(offset + body.size()), sheets[i].type, i);
    body += bof(sheets[i].type == 2 ? 0x0020 : 0x0010);
    for (const std::string& r : sheets[i].records) body += r;
    body += eof();
  }
  return head + eof() + body;
}

// Records no reader reads (type 0), `bytes` long all together (0, or 4 and more).
inline std::string filler(std::size_t bytes) {
  std::string out;
  while (bytes >= 4) {
    std::size_t body = std::min<std::size_t>(bytes - 4, 0xFFFF);
    if (const std::size_t rest = bytes - 4 - body; rest > 0 && rest < 4) body -= 4;
    out += record(0x0000, std::string(body, '\0'));
    bytes -= 4 + body;
  }
  return out;
}

// A workbook stream whose `sheets` worksheets are listed inside one another: each sheet's BOF
// holds the BOFs of those listed before it in its body, so that every sheet reaches `reached` (a
// run of records that should end with an EOF) past its own BOF alone. The globals hold `globals`,
// then list the sheets at the offsets `leading_sheets` in `leading` (records put between the
// globals and the nested sheets), then the nested sheets from the innermost, whose BOF is 8 bytes
// long, outwards, 8 bytes more each.
inline std::string nested_sheets(std::size_t sheets, const std::vector<std::string>& globals, std::string_view reached,
                                 std::string_view leading = {}, const std::vector<std::size_t>& leading_sheets = {}) {
  if (8 * sheets - 4 > 0xFFFF) throw std::length_error("too many nested sheets for a record's length");
  std::string head = bof(0x0005);
  for (const std::string& r : globals) head += r;
  const std::size_t boundsheet = record(0x0085, std::string(8, '\0')).size();
  const std::size_t lead = head.size() + (leading_sheets.size() + sheets) * boundsheet + eof().size();
  const std::size_t base = lead + leading.size();
  const auto list = [&](std::size_t at) { head += record(0x0085, le32(static_cast<std::uint32_t>(at)) + std::string(4, '\0')); };
  for (const std::size_t at : leading_sheets) list(lead + at);
  for (std::size_t k = 0; k < sheets; ++k) list(base + 8 * (sheets - 1 - k));
  head += eof();
  std::string nested;
  for (std::size_t k = 0; k < sheets; ++k) {
    // At base + 8k, reaching to base + 8 * sheets, where `reached` begins.
    nested += le16(0x0809) + le16(static_cast<std::uint16_t>(8 * (sheets - k) - 4)) + le16(0x0600) + le16(0x0010);
  }
  return head + std::string(leading) + nested + std::string(reached);
}

// nested_sheets whose sheets all reach one text cell of one character that never comes, followed by
// `continues` empty CONTINUE records and an EOF: none of them can be read, and each one may walk
// the run. Two empty sheets listed first walk the same filler, the BOF of one holding the BOF of the
// other (so that neither comes to the other's), so that what the sheets may walk of the stream all
// together is one byte short of the run when the first nested sheet reaches it: every sheet gives
// the run up. The legacy workbook reader's fuzz seed nested-sheets-one-run.biff is this stream of
// 256 sheets and 4,096 CONTINUE records.
inline std::string sheets_before_one_run(std::size_t sheets, std::size_t continues) {
  std::string reached = record(0x0204, cell_head(0, 0, 0) + le16(1) + std::string(1, '\0'));
  for (std::size_t i = 0; i < continues; ++i) reached += record(0x003C, "");
  // Of a stream of n bytes, the two walk 2 f + 8 bytes of filler f and its EOF, and the cell 13
  // bytes: what is left is n - 2 f - 21, where n holds the globals g, the 32 bytes around the
  // filler, f, the nested BOFs, the cell, the run and its EOF; so that 1 byte of the run is
  // missing, f is g plus the nested BOFs plus 29.
  const std::size_t globals = bof(0x0005).size() + (sheets + 2) * record(0x0085, std::string(8, '\0')).size() + eof().size();
  const std::string outer = le16(0x0809) + le16(24) + le16(0x0600) + le16(0x0010);  // its body ends with the inner BOF
  const std::string leading = outer + bof(0x0010) + filler(globals + 8 * sheets + 29) + eof();
  return nested_sheets(sheets, {}, reached + eof(), leading, {0, outer.size()});
}

// nested_sheets whose sheets all reach a row of `cells` cells that each show one shared string of
// 16,000 CJK characters (48,000 bytes of UTF-8), then a cell that names a shared string there is
// not: each sheet gathers the row, then cannot be read. The globals also hold `padding` bytes of
// records that no sheet walks (a sheet walks the row to gather it, so the stream's length bounds
// how many sheets can).
inline std::string sheets_gathering_one_row(std::size_t sheets, std::uint16_t cells, std::size_t padding = 0) {
  const std::vector<std::string> globals{sst({std::u16string(16000, u'\u6771')}), filler(padding)};
  std::string reached;
  for (std::uint16_t col = 0; col < cells; ++col) reached += label_sst(0, col, 0);
  return nested_sheets(sheets, globals, reached + label_sst(1, 0, 7) + eof());
}

// A workbook of one sheet, one custom number format (id 164) of `code_bytes` characters `filler`
// and "yyyy", `cell_formats` cell formats that all name it, and two date cells: one of the last
// cell format, one of the first.
inline std::string one_format_code_for_many_cell_formats(std::size_t code_bytes, std::size_t cell_formats,
                                                         char16_t filler = u'0') {
  const std::u16string code = std::u16string(code_bytes, filler) + u"yyyy";
  std::vector<std::string> globals{record(0x041E, le16(164) + biff_string(code))};
  for (std::size_t i = 0; i < cell_formats; ++i) globals.push_back(record(0x00E0, le16(0) + le16(164) + std::string(16, '\0')));
  const auto last = static_cast<std::uint16_t>(cell_formats - 1);
  return biff_workbook(globals, {{{number(0, 0, 45352, last), number(0, 1, 45352, 0)}}});
}

// A workbook of one custom number format (id 164) of `letters` times "ñ", one byte each in the
// stream and two in UTF-8, named by one cell format, and one cell of the number 3 in it. The legacy
// workbook reader's fuzz seed latin1-format-code.biff is this stream of 2,000 letters.
inline std::string latin1_format_code(std::size_t letters) {
  return biff_workbook({record(0x041E, le16(164) + biff_string(std::u16string(letters, u'\u00f1'))),
                        record(0x00E0, le16(0) + le16(164) + std::string(16, '\0'))},
                       {{{number(0, 0, 3, 0)}}});
}

// A compound file (version 3, 512-byte sectors) whose root holds one stream `name`: in the mini
// stream when it is shorter than 4,096 bytes, else in sectors of its own. Sectors 0 to f - 1 hold
// the FAT (f = 1 up to 126 sectors of data, at most 109 listed in the header), sector f the
// directory (root, the stream, two unused entries); then the mini FAT and the mini stream, or the
// stream.
inline std::string compound_file(std::string_view name, std::string_view stream) {
  constexpr std::size_t kSector = 512, kPerFatSector = kSector / 4;
  constexpr std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSector = 0xFFFFFFFD;
  const bool mini = stream.size() < 4096;
  const auto pad = [](std::string s, std::size_t unit) { return s.append((unit - s.size() % unit) % unit, '\0'); };
  const std::size_t data_sectors =
      mini ? 1 + (pad(std::string(stream), 64).size() + kSector - 1) / kSector : (stream.size() + kSector - 1) / kSector;
  std::size_t fat_sectors = 1;
  while (fat_sectors * kPerFatSector < fat_sectors + 1 + data_sectors) ++fat_sectors;
  if (fat_sectors > 109) throw std::length_error("test workbook too long");
  const auto dir_sector = static_cast<std::uint32_t>(fat_sectors), first = dir_sector + 1;
  std::vector<std::uint32_t> fat(fat_sectors * kPerFatSector, kFree);
  for (std::size_t i = 0; i < fat_sectors; ++i) fat[i] = kFatSector;
  fat[dir_sector] = kEnd;
  const auto chain = [&](std::uint32_t from, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) fat[from + i] = i + 1 < count ? static_cast<std::uint32_t>(from + i + 1) : kEnd;
  };
  std::string data;  // the sectors after the directory
  std::uint32_t root_start = kEnd, stream_start = kEnd, mini_fat_start = kEnd, mini_fat_count = 0;
  std::uint64_t root_size = 0;
  if (mini) {
    const std::size_t mini_sectors = (stream.size() + 63) / 64;
    std::string mini_fat;
    for (std::size_t i = 0; i < mini_sectors; ++i) mini_fat += le32(i + 1 < mini_sectors ? static_cast<std::uint32_t>(i + 1) : kEnd);
    mini_fat = pad(mini_fat + le32(kFree), kSector);  // one sector: a stream under 4,096 bytes has at most 64
    const std::string ministream = pad(std::string(stream), 64);
    mini_fat_start = first;
    mini_fat_count = 1;
    chain(first, 1);
    root_start = first + 1;
    root_size = ministream.size();
    chain(first + 1, (ministream.size() + kSector - 1) / kSector);
    data = mini_fat + pad(ministream, kSector);
    stream_start = stream.empty() ? kEnd : 0;
  } else {
    stream_start = first;
    chain(first, data_sectors);
    data = pad(std::string(stream), kSector);
  }

  const auto entry = [](std::u16string_view n, std::uint8_t type, std::uint32_t child, std::uint32_t start,
                        std::uint64_t size) {
    std::string e;
    for (const char16_t c : n) e += le16(c);
    e += le16(0);
    const std::uint16_t name_bytes = static_cast<std::uint16_t>(e.size());
    e.resize(64, '\0');
    e += le16(name_bytes) + std::string(1, static_cast<char>(type)) + std::string(1, '\x01');
    e += le32(0xFFFFFFFF) + le32(0xFFFFFFFF) + le32(child);
    e.resize(116, '\0');
    e += le32(start) + le64(size);
    return e;
  };
  std::u16string wide_name(name.begin(), name.end());
  std::string dir = entry(u"Root Entry", 5, 1, root_start, root_size) + entry(wide_name, 2, 0xFFFFFFFF, stream_start, stream.size());
  dir.resize(kSector, '\0');

  std::string header;
  header += "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  header.resize(0x18, '\0');
  header += le16(0x3E) + le16(3) + le16(0xFFFE) + le16(9) + le16(6);
  header.resize(0x2C, '\0');
  header += le32(static_cast<std::uint32_t>(fat_sectors)) + le32(dir_sector) + le32(0) + le32(4096) + le32(mini_fat_start) +
            le32(mini_fat_count) + le32(kEnd) + le32(0);
  for (std::uint32_t i = 0; i < 109; ++i) header += le32(i < fat_sectors ? i : kFree);
  std::string fat_bytes;
  for (const std::uint32_t v : fat) fat_bytes += le32(v);
  return header + fat_bytes + dir + data;
}

// A compound file of `fat_sectors` allocation-table sectors (sectors 0 on; those past the header's
// 109 listed in DIFAT sectors after them) whose table links each sector to the next, on past the
// last sector the file holds up to the table's last entry: 128 entries a table sector, so a chain
// from sector 0 claims 64 KiB of sectors for each 512 bytes of table. That chain is the
// directory's (RunawayChain::Directory) or the mini FAT's (RunawayChain::MiniFat: the header
// claims 0xFFFFFFFF mini FAT sectors, and a sound directory and mini stream follow the DIFAT
// sectors, with a "Workbook" stream of "0123456789"). The legacy workbook reader's fuzz seeds
// runaway-directory-chain.xls and runaway-mini-fat-chain.xls are this file of 110 and of 4 table
// sectors.
enum class RunawayChain { Directory, MiniFat };
inline std::string runaway_chain_file(std::uint32_t fat_sectors, RunawayChain through) {
  constexpr std::size_t kSector = 512;
  constexpr std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF;
  const std::uint32_t fat = fat_sectors;
  const std::uint32_t difat = fat > 109 ? (fat - 109 + 126) / 127 : 0;
  const std::uint32_t dir = fat + difat, mini = dir + 1;
  std::string bytes((mini + 2) * kSector, '\0');  // the header, then sectors 0 to `mini`
  const auto put16 = [&](std::size_t at, std::uint16_t v) { bytes.replace(at, 2, le16(v)); };
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  const auto sector_at = [](std::uint32_t s) { return (static_cast<std::size_t>(s) + 1) * kSector; };

  bytes.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  put16(0x18, 0x3E);
  put16(0x1A, 3);
  put16(0x1C, 0xFFFE);
  put16(0x1E, 9);
  put16(0x20, 6);
  put32(0x2C, fat);
  put32(0x30, through == RunawayChain::Directory ? 0 : dir);
  put32(0x38, 4096);
  put32(0x3C, through == RunawayChain::MiniFat ? 0 : kEnd);
  put32(0x40, through == RunawayChain::MiniFat ? 0xFFFFFFFF : 0);
  put32(0x44, difat > 0 ? fat : kEnd);
  put32(0x48, difat);
  for (std::uint32_t i = 0; i < 109; ++i) put32(0x4C + 4 * i, i < fat ? i : kFree);
  for (std::uint32_t d = 0; d < difat; ++d) {
    for (std::uint32_t i = 0; i < 127; ++i) {
      const std::uint32_t listed = 109 + d * 127 + i;
      put32(sector_at(fat + d) + 4 * i, listed < fat ? listed : kFree);
    }
    put32(sector_at(fat + d) + 508, d + 1 < difat ? fat + d + 1 : kEnd);
  }
  // The table: each entry names the next, except that the chain from 0 steps over the directory
  // and the mini stream, which end at once.
  const std::uint32_t entries = fat * 128;
  for (std::uint32_t i = 0; i < entries; ++i) {
    std::uint32_t next = i + 1 < entries ? i + 1 : kEnd;
    if (i + 1 == dir) next = mini + 1;
    if (i == dir || i == mini) next = kEnd;
    put32(sector_at(i / 128) + 4 * (i % 128), next);
  }
  // The directory: the root (its mini stream one sector at `mini`) and the stream in it.
  const auto entry = [&](std::size_t at, std::u16string_view name, std::uint8_t type, std::uint32_t child,
                         std::uint32_t start, std::uint32_t size) {
    for (std::size_t i = 0; i < name.size(); ++i) put16(at + 2 * i, name[i]);
    put16(at + 64, static_cast<std::uint16_t>(2 * name.size() + 2));
    bytes[at + 66] = static_cast<char>(type);
    put32(at + 68, kFree);
    put32(at + 72, kFree);
    put32(at + 76, child);
    put32(at + 116, start);
    put32(at + 120, size);
  };
  entry(sector_at(dir), u"Root Entry", 5, 1, mini, 64);
  entry(sector_at(dir) + 128, u"Workbook", 2, kFree, 0, 10);
  bytes.replace(sector_at(mini), 10, "0123456789");
  return bytes;
}

}  // namespace yelto::extract::testing
