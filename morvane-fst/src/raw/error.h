// Errors of the transducer package: building (keys out of order), opening (not a transducer,
// unknown version), damaged nodes met while reading, and failures of the byte sink.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "morvane-common/io_error.h"

namespace morvane::fst::raw {

class FstError {
 public:
  enum class Kind {
    DuplicateKey,    // key equal to the previous one
    KeyOutOfOrder,   // key smaller than the previous one
    VersionMismatch, // header version other than 1 or 2
    // Bytes too short, an inconsistent root address, or a node whose bytes fall outside the
    // transducer (damaged data met while reading).
    NotATransducer,
    Io,              // the byte sink failed
  };

  static FstError duplicate_key(std::span<const uint8_t> key) {
    FstError e(Kind::DuplicateKey);
    e.key_.assign(key.begin(), key.end());
    return e;
  }
  static FstError key_out_of_order(std::span<const uint8_t> previous, std::span<const uint8_t> got) {
    FstError e(Kind::KeyOutOfOrder);
    e.previous_.assign(previous.begin(), previous.end());
    e.key_.assign(got.begin(), got.end());
    return e;
  }
  static FstError version_mismatch(uint64_t expected, uint64_t got) {
    FstError e(Kind::VersionMismatch);
    e.expected_ = expected;
    e.got_ = got;
    return e;
  }
  static FstError not_a_transducer() { return FstError(Kind::NotATransducer); }
  static FstError io(common::IoErrorPtr error) {
    FstError e(Kind::Io);
    e.io_ = std::move(error);
    return e;
  }

  Kind kind() const { return kind_; }
  // The sink's error, for Kind::Io.
  const common::IoErrorPtr& io_error() const { return io_; }
  std::string display() const;
  // The I/O error this becomes for callers that report I/O errors: the sink's own error for
  // Kind::Io, otherwise kind Other with this error's text.
  common::IoErrorPtr to_io_error() const;

 private:
  explicit FstError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> previous_;
  uint64_t expected_ = 0;
  uint64_t got_ = 0;
  common::IoErrorPtr io_;
};

void append_display(std::string& out, const FstError& e);

// A key as text when its bytes are valid UTF-8, else as "[1, 2, 3]".
std::string key_display(std::span<const uint8_t> key);
// "[1, 2, 3]": decimal byte values.
std::string bytes_list_display(std::span<const uint8_t> key);

}  // namespace morvane::fst::raw
