/*
 * Renders transducer errors as messages and converts them to I/O errors for callers that deal only
 * in those. Keys inside messages appear as text when they are valid UTF-8 and as a bracketed list
 * of bytes otherwise.
 */
#include "morvane-fst/src/raw/error.h"

#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "morvane-common/utf8.h"

namespace morvane::fst::raw {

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
  const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
  // One malformed sequence switches the whole key to the list form. An empty key counts as valid
  // text and shows as nothing at all.
  if (common::utf8::is_valid(text)) return std::string(text);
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
      // An Io error without a cause still gets a message.
      return io_ ? io_->display() : "io error";
  }
  // Reached only when kind_ matches none of the cases above.
  return "";
}

common::IoErrorPtr FstError::to_io_error() const {
  // Hands back the original error, so its own kind survives; everything else is wrapped as Other
  // with the displayed text.
  if (kind_ == Kind::Io && io_) return io_;
  return common::make_io_error(common::IoErrorKind::Other, display());
}

void append_display(std::string& out, const FstError& e) { out += e.display(); }

}  // namespace morvane::fst::raw
