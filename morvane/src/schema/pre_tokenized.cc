/*
 * Turns a text and its tokens into length-prefixed JSON bytes and back, and walks the tokens one
 * by one. Writing builds the whole JSON text first and then frames it with write_string_form;
 * reading undoes the frame with read_string_form and then fills the records from field tables. The
 * stream side holds one index, which advance() has to move before token() may be used.
 */
#include "morvane/src/schema/pre_tokenized.h"

#include "morvane-common/fatal.h"
#include "morvane-common/json.h"
#include "morvane-common/utf8.h"
#include "morvane-common/vint.h"

namespace morvane::schema {

namespace json = common::json;
using common::IoErrorKind;
using tokenizer::Token;

void write_string_form(std::string_view text, std::vector<std::uint8_t>& out) {
  // The length counts bytes, not characters, so "é" is written with length 2.
  common::vint::append_u64(text.size(), out);
  out.insert(out.end(), text.begin(), text.end());
}

common::Result<std::string, common::IoErrorPtr> read_string_form(common::ByteReader& in) {
  const std::uint64_t len = KEL_TRY(in.read_vint_u64());
  // Compared in 64 bits before the cast, so a huge stored length is cut to what remains: a length
  // of 100 with 7 bytes left reads 7.
  const std::size_t n = len < in.remaining() ? static_cast<std::size_t>(len) : in.remaining();
  const auto bytes = KEL_TRY(in.read_span(n));
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!common::utf8::is_valid(text)) {
    return common::err(common::make_io_error(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return text;
}

common::Status<common::IoErrorPtr> PreTokenizedString::to_json(std::vector<std::uint8_t>& out) const {
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.key("text").string(this->text);
  w.key("tokens").begin_array();
  for (const Token& t : tokens) {
    w.begin_object();
    w.key("offset_from").u64(t.offset_from);
    w.key("offset_to").u64(t.offset_to);
    w.key("position").u64(t.position);
    w.key("text").string(t.text);
    w.key("position_length").u64(t.position_length);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // One check after the last end_object() covers the texts written above. The JSON sits in a local
  // string until here, which is why a failure leaves `out` untouched.
  if (!w.ok()) {
    return common::err(common::make_io_error(IoErrorKind::Other, "Failed to dump PreTokenizedString to json."));
  }
  write_string_form(text, out);
  return common::Unit{};
}

namespace {

json::JsonResult<Token> read_token(json::Source& in) {
  using json::Presence;
  // Row order is part of the format: the array form of a token is matched to these rows by place,
  // and the names must equal the keys to_json writes.
  static constexpr json::BoundField<Token> kFields[] = {
      {"offset_from", Presence::Required, json::member<&Token::offset_from, json::read_u64>},
      {"offset_to", Presence::Required, json::member<&Token::offset_to, json::read_u64>},
      {"position", Presence::Required, json::member<&Token::position, json::read_u64>},
      {"text", Presence::Required, json::member<&Token::text, json::read_string>},
      {"position_length", Presence::Required, json::member<&Token::position_length, json::read_u64>}};
  Token t;
  KEL_TRY_STATUS(json::read_bound_record(in, "Token", kFields, t));
  return t;
}

json::JsonResult<PreTokenizedString> read_pre_tokenized(json::Source& in) {
  static constexpr json::BoundField<PreTokenizedString> kFields[] = {
      {"text", json::Presence::Required, json::member<&PreTokenizedString::text, json::read_string>},
      {"tokens", json::Presence::Required, [](PreTokenizedString& out, json::Source& s) -> json::JsonStatus {
         // Tokens are appended in array order, and the first bad token ends the read with its own
         // error.
         return json::read_array(s, [&](json::Source& e) -> json::JsonStatus {
           out.tokens.push_back(KEL_TRY(read_token(e)));
           return common::Unit{};
         });
       }}};
  PreTokenizedString out;
  KEL_TRY_STATUS(json::read_bound_record(in, "PreTokenizedString", kFields, out));
  return out;
}

}  // namespace

common::Result<PreTokenizedString, common::IoErrorPtr> PreTokenizedString::from_json(common::ByteReader& in) {
  const std::string text = KEL_TRY(read_string_form(in));
  auto parsed = json::read_text(text, read_pre_tokenized, json::ReaderOptions{.max_depth = 128});
  // The parser's own message and position are dropped for one fixed text; errors from
  // read_string_form have already been returned unchanged.
  if (!parsed.ok()) {
    return common::err(
        common::make_io_error(IoErrorKind::Other, "Failed to parse string data as PreTokenizedString."));
  }
  return std::move(*parsed);
}

bool PreTokenizedStream::advance() {
  // The index starts at -1, so with two tokens the calls give true, true, false and leave it at 2,
  // where token() asserts.
  current_ += 1;
  return current_ < static_cast<std::int64_t>(s_.tokens.size());
}

const Token& PreTokenizedStream::token() const {
  if (current_ < 0) common::fatal("TokenStream not initialized. You should call advance() at least once.");
  KEL_ASSERT(current_ < static_cast<std::int64_t>(s_.tokens.size()));
  return s_.tokens[static_cast<std::size_t>(current_)];
}

// Casting const away is allowed because this method is not const, so s_ is a modifiable object
// here; both accessors share the same checks.
Token& PreTokenizedStream::token_mut() { return const_cast<Token&>(std::as_const(*this).token()); }

}  // namespace morvane::schema
