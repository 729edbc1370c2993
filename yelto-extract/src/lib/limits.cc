#include "yelto-extract/src/lib/limits.h"

#include <algorithm>

namespace yelto::extract {

std::uint64_t stored_bytes(const struct stat& st) {
  const std::uint64_t length = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::uint64_t blocks = st.st_blocks > 0 ? static_cast<std::uint64_t>(st.st_blocks) : 0;
  // st_blocks counts 512-byte units; past 2^55 of them the product would overflow and the file
  // is no sparse file worth telling apart.
  if (blocks >= (std::uint64_t{1} << 55)) return length;
  return std::min(length, blocks * 512);
}

std::chrono::milliseconds file_time_limit(const ExtractLimits& limits, std::uint64_t stored) {
  // Every figure within [0, a year], so that a deadline stays far inside the clock's range.
  static constexpr std::int64_t kYear = 365ll * 24 * 3600 * 1000;
  const auto clamp = [](std::chrono::milliseconds d) {
    return static_cast<std::uint64_t>(std::clamp<std::int64_t>(d.count(), 0, kYear));
  };
  const std::uint64_t base = clamp(limits.time_base);
  const std::uint64_t per_mib = clamp(limits.time_per_mib);
  const std::uint64_t ceiling = std::max(base, clamp(limits.time_ceiling));
  // In 128 bits, so that no size and no figure overflows the product.
  const unsigned __int128 wanted = static_cast<unsigned __int128>(stored) * per_mib >> 20;
  const std::uint64_t extra = static_cast<std::uint64_t>(std::min<unsigned __int128>(ceiling - base, wanted));
  return std::chrono::milliseconds(static_cast<std::int64_t>(base + extra));
}

std::size_t text_cut(std::string_view text, std::uint64_t limit) {
  if (text.size() <= limit) return text.size();
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  const std::size_t end = static_cast<std::size_t>(limit);
  // Back from the first byte past the limit to the lead byte of its character (at most three
  // continuation bytes before it): that character is left out whole.
  std::size_t lead = end;
  while (lead > 0 && end - lead < 4 && continuation(lead)) --lead;
  return continuation(lead) ? end : lead;
}

bool cut_text(std::string& text, std::uint64_t limit) {
  const std::size_t kept = text_cut(text, limit);
  if (kept == text.size()) return false;
  text.resize(kept);
  return true;
}

}  // namespace yelto::extract
