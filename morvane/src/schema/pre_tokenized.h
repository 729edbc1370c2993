// A text with its ready-made tokens, its stored JSON form, and the token stream over it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "morvane-common/byte_reader.h"
#include "morvane-common/io_error.h"
#include "morvane-common/result.h"
#include "morvane/src/tokenizer/token.h"

namespace morvane::schema {

// The engine's string form: the byte length as a common vint, then the UTF-8 bytes.
void write_string_form(std::string_view text, std::vector<std::uint8_t>& out);
// Reads the length, then up to that many bytes (fewer, without failure, when the input ends
// first), which must be UTF-8. Errors: the vint reader's ("Reach end of buffer while reading
// VInt"), or InvalidData "stream did not contain valid UTF-8".
common::Result<std::string, common::IoErrorPtr> read_string_form(common::ByteReader& in);

struct PreTokenizedString {
  std::string text;
  std::vector<tokenizer::Token> tokens;

  // Appends the stored form: the compact JSON
  //   {"text":"...","tokens":[{"offset_from":0,"offset_to":5,"position":0,"text":"...","position_length":1}]}
  // in the string form. Fails (kind Other, "Failed to dump PreTokenizedString to json.") when a
  // text is not UTF-8; nothing is appended then.
  common::Status<common::IoErrorPtr> to_json(std::vector<std::uint8_t>& out) const;
  // Reads the stored form back. Accepts members in any order, unknown members, and the array
  // forms [text, tokens] and [offset_from, offset_to, position, text, position_length]. Errors:
  // the string reader's, or kind Other "Failed to parse string data as PreTokenizedString.".
  static common::Result<PreTokenizedString, common::IoErrorPtr> from_json(common::ByteReader& in);

  bool operator==(const PreTokenizedString&) const = default;
};

// The token stream over a copy of a pre-tokenized string's tokens, used in place of an analyzer.
class PreTokenizedStream final : public tokenizer::TokenStream {
 public:
  explicit PreTokenizedStream(const PreTokenizedString& s) : s_(s) {}

  bool advance() override;
  // Before the first advance(), or after advance() returned false: a programming error.
  const tokenizer::Token& token() const override;
  tokenizer::Token& token_mut() override;

 private:
  PreTokenizedString s_;
  std::int64_t current_ = -1;
};

}  // namespace morvane::schema
