/*
 * Words the reasons for a partial read, and folds however many a PartialNote is given into one
 * line.
 */
#include "yelto-extract/src/lib/partial_text.h"

#include "morvane-common/fmt.h"

namespace yelto::extract {

using morvane::common::format;

void PartialNote::add(std::string why) {
  // Later reasons are only counted and their text dropped, so call order decides which one is
  // told.
  if (count_++ == 0) first_ = std::move(why);
}

std::optional<std::string> PartialNote::why() const {
  if (count_ == 0) return std::nullopt;
  if (count_ == 1) return first_;
  return format("{} (y {} más)", first_, count_ - 1);
}

std::string xml_stopped_reason(std::string_view part) {
  return format("{}: XML ilegible a partir de un punto", part);
}

std::string text_limit_reason(std::uint64_t limit) {
  // The limit as the settings name it: 16 MiB, not 16777216 bytes.
  std::string size;
  // Only exact multiples take a larger unit, so nothing is rounded: 1572864 gives "1536 KiB". The
  // lower bounds keep 0 in bytes.
  if (limit >= (1u << 20) && limit % (1u << 20) == 0) {
    size = format("{} MiB", limit >> 20);
  } else if (limit >= 1024 && limit % 1024 == 0) {
    size = format("{} KiB", limit >> 10);
  } else {
    size = format("{} bytes", limit);
  }
  return format("el texto pasa de {}: solo se guardó su principio", size);
}

}  // namespace yelto::extract
