/*
 * Stores 128-bit addresses as codes of at most 32 bits by numbering just the stretches of the
 * value space a column uses, and reads and searches the resulting blocks. Writing goes over the
 * values twice: the first pass gathers the distinct ones, from which the gaps to leave out are
 * chosen, and the second packs one code per row. The covered ranges go into a footer, from which
 * opening a block rebuilds the same mapping. Codes rise with the values, so a search for an
 * address range becomes a search over packed codes. Two views wrap the decoder, one answering
 * addresses and the other the codes themselves.
 */
#include "morvane-columnar/src/column_values/compact_space.h"

#include <algorithm>
#include <queue>
#include <tuple>

#include "morvane-columnar/src/column_values/bitpacked.h"
#include "morvane-common/byte_order.h"
#include "morvane-common/byte_reader.h"
#include "morvane-common/vint.h"

namespace morvane::columnar {

namespace vint = common::vint;

namespace {

constexpr u128 kMax128 = ~u128{0};

// Number of significant bits.
uint32_t bits128(u128 x) {
  // The count of leading zeros is undefined for 0, so each half is tested before it is used.
  // Example: 2^64 has hi = 1 with 63 leading zeros, giving 128 - 63 = 65 bits.
  const uint64_t hi = static_cast<uint64_t>(x >> 64);
  if (hi != 0) return 128 - static_cast<uint32_t>(__builtin_clzll(hi));
  const uint64_t lo = static_cast<uint64_t>(x);
  return lo == 0 ? 0 : 64 - static_cast<uint32_t>(__builtin_clzll(lo));
}

// Both ends are included, so a gap can reach the largest u128, which an exclusive end could not
// express.
struct Gap {
  u128 start;
  u128 end;
  u128 size() const { return end - start + 1; }
};

}  // namespace

// Relies on ranges in ascending order that do not overlap. With 5..6 as codes 1..2 and 100 as code
// 3, the value 6 gives code 2 at position 0, and 50 is not found at position 1. When found,
// position is the index of the value's own range.
CompactSpace::Lookup CompactSpace::value_to_code(u128 v) const {
  // First range starting above v; the one before it is the candidate.
  const auto it = std::upper_bound(ranges_.begin(), ranges_.end(), v,
                                   [](u128 value, const CoveredRange& r) { return value < r.start; });
  const size_t pos = static_cast<size_t>(it - ranges_.begin());
  if (pos > 0) {
    const CoveredRange& r = ranges_[pos - 1];
    if (v <= r.end) return {true, r.compact_start + static_cast<uint32_t>(v - r.start), pos - 1};
  }
  return {false, 0, pos};
}

// The reverse search goes by compact_start, which must rise from range to range. With 5..6 as
// codes 1..2, code 2 reads as 5 + (2 - 1) = 6. A code past the last range is counted on from that
// range's start.
u128 CompactSpace::code_to_value(uint32_t code) const {
  if (ranges_.empty()) return 0;
  const auto it = std::upper_bound(ranges_.begin(), ranges_.end(), code,
                                   [](uint32_t c, const CoveredRange& r) { return c < r.compact_start; });
  if (it == ranges_.begin()) return ranges_.front().start;
  const CoveredRange& r = *(it - 1);
  return r.start + (code - r.compact_start);
}

// Codes run from 1 without holes across the ranges, so the last code is also the number of covered
// values.
uint32_t CompactSpace::amplitude() const {
  if (ranges_.empty()) return 0;
  const CoveredRange& r = ranges_.back();
  return r.compact_start + static_cast<uint32_t>(r.end - r.start);
}

// Everything below the smallest and above the largest value is left out at no charge; inner gaps
// are weighed against cost_per_gap. Example at cost 36: the values 5, 6, 100 span 96 values (7
// bits), and dropping 7..99 leaves 3 (2 bits). With 8 rows that saves 40 bits, so the ranges
// become 5..6 and 100..100 with codes 1, 2 and 3. With 7 rows it saves 35, and the single range
// 5..100 stays.
common::Result<CompactSpace, IoErrorPtr> build_compact_space(std::span<const u128> distinct, uint64_t total,
                                                             uint64_t cost_per_gap) {
  // An empty column still gets one range, the value 0 with code 1, so its min and max of 0 have a
  // code.
  if (distinct.empty()) return CompactSpace({CoveredRange{0, 0, 1}});
  const u128 min = distinct.front();
  const u128 max = distinct.back();

  // Candidate gaps (at least three missing values), largest first.
  using Entry = std::tuple<u128, u128, u128>;  // size, start, end
  std::priority_queue<Entry> candidates;
  for (size_t i = 1; i < distinct.size(); ++i) {
    const u128 a = distinct[i - 1];
    const u128 b = distinct[i];
    // A difference of 4 is the smallest that counts: 6 and 10 miss 7, 8 and 9, stored as size 3,
    // start 7, end 9.
    if (b - a >= 4) candidates.emplace(b - a - 1, a + 1, b - 1);
  }

  // For the whole space max - min + 1 would wrap to 0, so the largest u128 stands in; it has 128
  // bits as well.
  u128 amplitude = max - min == kMax128 ? kMax128 : max - min + 1;
  uint32_t bits = bits128(amplitude);
  std::vector<Gap> removed;
  if (min != 0) removed.push_back({0, min - 1});
  if (max != kMax128) removed.push_back({max + 1, kMax128});
  std::vector<Gap> staged;
  u128 staged_sum = 0;
  // Gaps are staged until together they make the codes narrower by at least one bit, since a
  // smaller amplitude of the same width saves nothing. Gaps still staged when the candidates run
  // out are normally dropped and stay covered.
  while (!candidates.empty()) {
    const auto [size, start, end] = candidates.top();
    candidates.pop();
    staged.push_back({start, end});
    staged_sum += size;
    const u128 next_amplitude = amplitude - staged_sum;
    const uint32_t next_bits = bits128(next_amplitude);
    // The staged gaps are kept, so the next ones add to their savings and also to their cost.
    if (next_bits == bits) continue;
    // While the codes need more than 32 bits every saving is taken; below, a gap must pay for itself.
    if (bits <= 32 && u128{staged.size()} * cost_per_gap >= u128{bits - next_bits} * total) continue;
    removed.insert(removed.end(), staged.begin(), staged.end());
    staged.clear();
    staged_sum = 0;
    amplitude = next_amplitude;
    bits = next_bits;
  }
  // Nothing has been removed at this point only if the column holds both 0 and the largest u128
  // and no staged group was accepted. The largest gap then goes, so that the space is not covered
  // whole.
  if (removed.empty() && !staged.empty()) removed.push_back(staged.front());

  std::sort(removed.begin(), removed.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
  std::vector<CoveredRange> ranges;
  u128 next_code = 1;
  auto cover = [&](u128 start, u128 end) {
    ranges.push_back({start, end, static_cast<uint32_t>(next_code)});
    next_code += end - start;
    ++next_code;  // separately: end - start + 1 overflows for the whole space
  };
  // Cleared once a gap reaches the top of the space. The loop has to stop there, because moving
  // the cursor past that gap would wrap it to 0.
  bool open_tail = true;
  u128 cursor = 0;
  for (const Gap& g : removed) {
    if (g.start > cursor) cover(cursor, g.start - 1);
    if (g.end == kMax128) {
      open_tail = false;
      break;
    }
    cursor = g.end + 1;
  }
  // Values remain above the last gap only when max is the largest u128; otherwise the gap above
  // max has ended the loop.
  if (open_tail) {
    // next_code may wrap for the whole space; the check below refuses it either way.
    if (cursor == 0 && removed.empty()) return common::err(invalid_data("compact space of the column needs more than 32 bits"));
    cover(cursor, kMax128);
  }
  // next_code - 1 is the amplitude: the codes must fit 32 bits.
  if (next_code - 1 > 0xFFFF'FFFFu) return common::err(invalid_data("compact space of the column needs more than 32 bits"));
  return CompactSpace(std::move(ranges));
}

// The row count and num_bits come from the first pass, so both passes must deliver the same
// values.
IoStatus serialize_u128_based_column_values(const ColumnValueSource<Ipv6Addr>& values, ByteSink& out) {
  // Training: the distinct values, deduplicated as they come so memory follows the distinct count.
  std::vector<u128> distinct;
  size_t sorted_len = 0;
  uint64_t total = 0;
  {
    auto chunks = values.iter_values();
    for (std::span<const Ipv6Addr> chunk = chunks->next_chunk(); !chunk.empty(); chunk = chunks->next_chunk()) {
      for (const Ipv6Addr& ip : chunk) distinct.push_back(ip_to_u128(ip));
      total += chunk.size();
      // Sorting waits until the vector has grown to twice its last deduplicated length plus 65536,
      // which keeps repeated sorts rare while duplicates cannot pile up without limit.
      if (distinct.size() >= 2 * sorted_len + 65536) {
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        sorted_len = distinct.size();
      }
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  }
  const u128 min = distinct.empty() ? 0 : distinct.front();
  const u128 max = distinct.empty() ? 0 : distinct.back();  // both 0 for an empty column
  const CompactSpace space = KEL_TRY(build_compact_space(distinct, total, kCostPerGapBits));
  distinct = {};
  // The code of max is the amplitude; its significant bits size every code.
  const uint8_t num_bits = static_cast<uint8_t>(bits128(space.amplitude()));

  std::vector<uint8_t> buf;
  vint::append_u64(total, buf);
  buf.push_back(1);
  // One packer serves all pieces, so the codes form a single bit stream with no padding between
  // pieces.
  bitpacker::BitPacker packer;
  KEL_TRY_STATUS(for_each_piece(values, [&](std::span<const Ipv6Addr> piece) -> IoStatus {
    for (const Ipv6Addr& ip : piece) {
      const CompactSpace::Lookup code = space.value_to_code(ip_to_u128(ip));
      // Only gaps free of collected values were removed, so a missing code means the second pass
      // delivered a value the first did not.
      if (!code.found) return common::err(invalid_data("Could not convert value to compact_space. This is a bug."));
      packer.write(code.code, num_bits, buf);
    }
    return pass_on_if_large(buf, out);
  }));
  // Bits still pending must be in buf before the footer is appended behind them.
  packer.flush(buf);

  std::vector<uint8_t> footer(8, 0);
  vint::append_u128(min, footer);
  vint::append_u128(max, footer);
  vint::append_u128(total, footer);
  footer.push_back(num_bits);
  vint::append_u64(space.ranges().size(), footer);
  // Ranges are stored as distances: 5..6 and 100..100 become the pairs 5, 1 and 94, 0. Their first
  // codes are not stored, as the reader can derive them from the lengths.
  u128 previous_end = 0;
  for (const CoveredRange& r : space.ranges()) {
    vint::append_u128(r.start - previous_end, footer);
    vint::append_u128(r.end - r.start, footer);
    previous_end = r.end;
  }
  // The length does not count its own four bytes. It ends the block because a reader finds the
  // footer from the back.
  const uint32_t footer_len = static_cast<uint32_t>(footer.size());
  buf.insert(buf.end(), footer.begin(), footer.end());
  common::append_le<uint32_t>(buf, footer_len);
  return pass_on(buf, out);
}

common::Result<CompactSpaceDecoder, IoErrorPtr> CompactSpaceDecoder::open(common::OwnedBytes bytes) {
  std::span<const uint8_t> rest = bytes.as_span();
  (void)KEL_TRY(vint::read_u64_checked(rest));
  if (rest.empty()) return common::err(unexpected_eof("failed to fill whole buffer"));
  if (rest[0] != 1) return common::err(invalid_data("Unknown code `{code}.`"));
  rest = rest.subspan(1);
  if (rest.size() < 4) return common::err(invalid_data("compact-space column without its footer length"));
  const uint32_t footer_len = common::load_le<uint32_t>(rest.data() + rest.size() - 4);
  if (footer_len > rest.size() - 4) return common::err(invalid_data("compact-space footer longer than the column"));
  const size_t data_len = rest.size() - 4 - footer_len;
  std::span<const uint8_t> footer = rest.subspan(data_len, footer_len);
  // Here rest begins right after the codec byte. For the 22-byte block of ::1, rest holds 20 bytes
  // and the footer 15, so the codes start at byte 2 and take 20 - 4 - 15 = 1 byte.
  const size_t data_start = bytes.len() - rest.size();

  if (footer.size() < 8) return common::err(unexpected_eof("failed to fill whole buffer"));
  footer = footer.subspan(8);
  const u128 min = KEL_TRY(vint::read_u128_checked(footer));
  const u128 max = KEL_TRY(vint::read_u128_checked(footer));
  const uint32_t num_vals = static_cast<uint32_t>(KEL_TRY(vint::read_u128_checked(footer)));
  if (footer.empty()) return common::err(unexpected_eof("failed to fill whole buffer"));
  const uint8_t num_bits = footer[0];
  footer = footer.subspan(1);
  if (num_bits > 32) return common::err(invalid_data("compact-space codes wider than 32 bits"));
  const uint64_t num_ranges = KEL_TRY(vint::read_u64_checked(footer));
  // Each range takes at least two bytes: never reserve more than the footer holds.
  if (num_ranges > footer.size() / 2) return common::err(invalid_data("compact-space ranges beyond the footer"));
  std::vector<CoveredRange> ranges;
  ranges.reserve(static_cast<size_t>(num_ranges));
  u128 previous_end = 0;
  // Numbering must start at 1 and add each range's length just as the writer does, or every code
  // would read as a different value.
  uint32_t compact_start = 1;
  for (uint64_t i = 0; i < num_ranges; ++i) {
    const u128 start = previous_end + KEL_TRY(vint::read_u128_checked(footer));
    const u128 end = start + KEL_TRY(vint::read_u128_checked(footer));
    ranges.push_back({start, end, compact_start});
    compact_start += static_cast<uint32_t>(end - start) + 1;  // 32-bit, wrapping as stored
    previous_end = end;
  }
  if (packed_len(num_vals, num_bits) > data_len)
    return common::err(invalid_data("compact-space codes shorter than their rows"));
  return CompactSpaceDecoder(bytes.slice(data_start, data_start + data_len), bitpacker::BitUnpacker(num_bits), min,
                             max, std::make_shared<const CompactSpace>(std::move(ranges)), num_vals);
}

// Turns the value bounds into code bounds, moving a bound that lies in a gap inward to the nearest
// covered value. With 5..6 as codes 1..2 and 100 as code 3, the search 6..50 becomes codes 2..2.
void CompactSpaceDecoder::get_row_ids_for_value_range(u128 lo, u128 hi, RowRange rows,
                                                      std::vector<uint32_t>& out) const {
  const std::vector<CoveredRange>& ranges = space_->ranges();
  if (hi < lo || ranges.empty()) return;
  const CompactSpace::Lookup l = space_->value_to_code(lo);
  const CompactSpace::Lookup h = space_->value_to_code(hi);
  // Equal positions alone prove nothing: with the same ranges, 7 and 100 both give position 1, yet
  // 100 is a match. Both bounds must be uncovered.
  if (!l.found && !h.found && l.position == h.position) return;  // one gap
  uint32_t code_lo;
  if (l.found) {
    code_lo = l.code;
  } else {
    if (l.position >= ranges.size()) return;  // only when the ranges are out of order (damaged)
    code_lo = ranges[l.position].compact_start;
  }
  uint32_t code_hi;
  if (h.found) {
    code_hi = h.code;
  } else {
    if (h.position == 0) return;  // likewise
    const CoveredRange& r = ranges[h.position - 1];
    code_hi = r.compact_start + static_cast<uint32_t>(r.end - r.start);
  }
  const uint32_t end = std::min(rows.end, num_vals_);
  unpacker_.rows_in_value_range(code_lo, code_hi, rows.start, end, data_.as_span(), out);
}

namespace {

// Passes searches to the decoder instead of testing each row through get_val, so callers hand in
// an empty `out`.
class Ipv6View final : public ColumnValues<Ipv6Addr> {
 public:
  explicit Ipv6View(CompactSpaceDecoder d) : d_(std::move(d)) {}
  Ipv6Addr get_val(uint32_t row) const override { return ip_from_u128(d_.get_u128(row)); }
  void get_row_ids_for_value_range(ValueRange<Ipv6Addr> values, RowRange rows,
                                   std::vector<uint32_t>& out) const override {
    d_.get_row_ids_for_value_range(ip_to_u128(values.lo), ip_to_u128(values.hi), rows, out);
  }
  Ipv6Addr min_value() const override { return ip_from_u128(d_.min_value()); }
  Ipv6Addr max_value() const override { return ip_from_u128(d_.max_value()); }
  uint32_t num_vals() const override { return d_.num_vals(); }

 private:
  CompactSpaceDecoder d_;
};

class CompactCodeView final : public ColumnValues<uint64_t> {
 public:
  explicit CompactCodeView(CompactSpaceDecoder d) : d_(std::move(d)) {}
  uint64_t get_val(uint32_t row) const override { return d_.get_code(row); }
  // Code bounds (their low 32 bits) turned into the values they code. A code outside every range
  // reads as a nearby value, so such a search finds rows near that code or none.
  void get_row_ids_for_value_range(ValueRange<uint64_t> values, RowRange rows,
                                   std::vector<uint32_t>& out) const override {
    // Bounds go from codes to values and back: with the ranges above, codes 2..3 become 6..100 and
    // then 2..3 again. A lower bound of 0 reads as the first range's start, which has code 1.
    const CompactSpace& space = d_.space();
    d_.get_row_ids_for_value_range(space.code_to_value(static_cast<uint32_t>(values.lo)),
                                   space.code_to_value(static_cast<uint32_t>(values.hi)), rows, out);
  }
  uint64_t min_value() const override { return code_of(d_.min_value()); }
  uint64_t max_value() const override { return code_of(d_.max_value()); }
  uint32_t num_vals() const override { return d_.num_vals(); }

 private:
  // Code 0 is never assigned, so it marks a bound that no range covers. In a block written above,
  // the smallest value has code 1 and the largest has the amplitude.
  uint64_t code_of(u128 v) const {
    const CompactSpace::Lookup l = d_.space().value_to_code(v);
    return l.found ? l.code : 0;
  }
  CompactSpaceDecoder d_;
};

}  // namespace

common::Result<ColumnValuesPtr<Ipv6Addr>, IoErrorPtr> open_u128_column_values(common::OwnedBytes bytes) {
  return ColumnValuesPtr<Ipv6Addr>(std::make_shared<Ipv6View>(KEL_TRY(CompactSpaceDecoder::open(std::move(bytes)))));
}

// Opens and checks the block exactly as the address view does; only the wrapper differs, so row
// ids agree between the two.
common::Result<ColumnValuesPtr<uint64_t>, IoErrorPtr> open_u128_as_compact_u64(common::OwnedBytes bytes) {
  return ColumnValuesPtr<uint64_t>(
      std::make_shared<CompactCodeView>(KEL_TRY(CompactSpaceDecoder::open(std::move(bytes)))));
}

}  // namespace morvane::columnar
