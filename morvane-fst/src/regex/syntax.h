// Regular-expression syntax: the parsed tree the automaton compiler consumes, the parser for the
// pattern language (Unicode mode, case-sensitive, dot without line breaks, nesting limit 250),
// and the generator of UTF-8 byte-range sequences for ranges of Unicode scalar values.
//
// Pattern language: literals and escapes (\n \t \x7F \x{10FFFF} \u{...} and escaped
// metacharacters), '.', classes [a-z] [^...] with nested classes, ASCII classes [:alpha:] and the
// operators && -- ~~, Perl classes \d \s \w (Unicode), Unicode properties \pL \p{Greek} \P{..}
// (through ICU), groups (..) (?:..) (?P<name>..) (?<name>..), flags (?imsxuU-...),
// repetition * + ? {n} {n,} {n,m} with an optional lazy '?', alternation |, and the assertions
// ^ $ \A \z \b \B (parsed so that the compiler can refuse them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane-common/result.h"

namespace morvane::fst::regex {

struct Hir {
  enum class Kind { Empty, Literal, Class, ByteClass, Assertion, Repetition, Group, Concat, Alternation };
  Kind kind = Kind::Empty;
  std::vector<uint8_t> literal;                       // Literal: UTF-8 bytes
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // Class: sorted scalar-value ranges
  uint32_t min = 0;                                   // Repetition
  std::optional<uint32_t> max;
  bool greedy = true;
  std::vector<Hir> children;  // Group and Repetition: one; Concat, Alternation: in order
};

inline constexpr uint32_t kNestLimit = 250;

// The tree of `pattern`, or the parser's error text.
common::Result<Hir, std::string> parse(std::string_view pattern);

// Writes the UTF-8 encoding of the scalar value `cp` and returns its length (1 to 4).
size_t encode_utf8(uint32_t cp, uint8_t (&out)[4]);

// Byte-range sequences (1 to 4 ranges each) that together match exactly the UTF-8 encodings of
// the scalar values in [lo, hi] (surrogates excluded), in increasing order.
using Utf8Sequence = std::vector<std::pair<uint8_t, uint8_t>>;
std::vector<Utf8Sequence> utf8_sequences(uint32_t lo, uint32_t hi);

}  // namespace morvane::fst::regex
