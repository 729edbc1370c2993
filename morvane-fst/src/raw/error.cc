#include "morvane-fst/src/raw/error.h"

#include "morvane-common/fmt.h"

namespace morvane::fst::raw {

bool is_valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // continuation bytes i+1 .. i+n must exist
    for (size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string bytes_list_display(std::span<const uint8_t> key) {
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += ", ";
    common::format_append(out, "{}", key[i]);
  }
  out += "]";
  return out;
}

std::string key_display(std::span<const uint8_t> key) {
  if (is_valid_utf8(key)) return std::string(key.begin(), key.end());
  return bytes_list_display(key);
}

std::string FstError::display() const {
  switch (kind_) {
    case Kind::DuplicateKey:
      return common::format("Error inserting duplicate key: {}.", key_display(key_));
    case Kind::KeyOutOfOrder:
      return common::format(
          "Error inserting out-of-order key: {}. (Previous key was {}.) Keys must be\n"
          "inserted in lexicographic order.",
          key_display(key_), key_display(previous_));
    case Kind::VersionMismatch:
      return common::format(
          "Error opening FST: expected API version {}, got API version {}.\n"
          "The bytes are either not a transducer, or they were written by a different\n"
          "version of the transducer package. Use a version of the package that reads\n"
          "this format, or build the transducer again.",
          expected_, got_);
    case Kind::NotATransducer:
      return "Error opening FST: An unknown error occurred. This usually means you're trying\n"
             "to read data that isn't actually an encoded FST.";
    case Kind::Io:
      return io_ ? io_->display() : "io error";
  }
  return "";
}

common::IoErrorPtr FstError::to_io_error() const {
  if (kind_ == Kind::Io && io_) return io_;
  return common::make_io_error(common::IoErrorKind::Other, display());
}

void append_display(std::string& out, const FstError& e) { out += e.display(); }

}  // namespace morvane::fst::raw
