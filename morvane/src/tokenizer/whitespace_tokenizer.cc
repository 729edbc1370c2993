#include "morvane/src/tokenizer/whitespace_tokenizer.h"

namespace morvane::tokenizer {
namespace {

// Every whitespace character is one ASCII byte, and no byte of a multi-byte UTF-8 sequence is
// below 0x80, so the scan can work on bytes.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

bool WhitespaceTokenizer::Stream::advance() {
  Token& t = *token_;
  t.text.clear();
  t.position += 1;
  const std::size_t n = text_.size();
  while (cursor_ < n && is_space(text_[cursor_])) ++cursor_;
  if (cursor_ >= n) return false;
  const std::size_t from = cursor_;
  while (cursor_ < n && !is_space(text_[cursor_])) ++cursor_;
  const std::size_t to = cursor_;
  if (cursor_ < n) ++cursor_;  // consume the separating whitespace
  t.offset_from = from;
  t.offset_to = to;
  t.text.append(text_.data() + from, to - from);
  return true;
}

}  // namespace morvane::tokenizer
