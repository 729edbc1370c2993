// Errors of the transducer package: building (keys out of order), opening (not a transducer,
// unknown version), damaged nodes met while reading, and failures of the byte sink.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "morvane-common/io_error.h"

namespace morvane::fst::raw {

class FstError {
 public:
  struct DuplicateKey { std::vector<uint8_t> key; };
  struct KeyOutOfOrder { std::vector<uint8_t> previous; std::vector<uint8_t> got; };
  struct VersionMismatch { uint64_t expected; uint64_t got; };
  // Bytes too short, an inconsistent root address, or a node whose bytes fall outside the
  // transducer (damaged data met while reading).
  struct NotATransducer {};
  struct Io { common::IoErrorPtr error; };
  using Kind = std::variant<DuplicateKey, KeyOutOfOrder, VersionMismatch, NotATransducer, Io>;

  FstError(Kind kind) : kind_(std::move(kind)) {}
  static FstError not_a_transducer() { return FstError(NotATransducer{}); }

  const Kind& kind() const { return kind_; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(kind_); }

  std::string display() const;

 private:
  Kind kind_;
};

void append_display(std::string& out, const FstError& e);

// A key as text when its bytes are valid UTF-8, else as "[1, 2, 3]".
std::string key_display(std::span<const uint8_t> key);
// "[1, 2, 3]": decimal byte values.
std::string bytes_list_display(std::span<const uint8_t> key);
bool is_valid_utf8(std::span<const uint8_t> bytes);

}  // namespace morvane::fst::raw
