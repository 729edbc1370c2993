/*
 * Turns stored property values into clean UTF-8 text, code page numbers and Unix times. Values of
 * an unexpected type or size give an empty result or 0 instead of an error, so callers need no
 * checks of their own. The functions share no state.
 */
#include "yelto-app/src/main/mail/pst/pst_text.h"

#include <cstring>

#include "morvane-common/utf8.h"
#include "yelto-extract/extract.h"
#include "yelto-state/state.h"

namespace yelto::mail::pst {

namespace {

using morvane::common::utf8::kReplacement;

}  // namespace

std::string property_string(const std::optional<PropertyValue>& value, std::uint32_t code_page) {
  if (!value) return {};
  if (value->type == kPtString8) return extract::decode_code_page(value->data, code_page);
  if (value->type == kPtUnicode) return extract::utf16le_to_utf8(value->data);
  return {};
}

std::optional<std::uint32_t> code_page_value(const std::optional<PropertyValue>& value) {
  if (!value || value->type != kPtLong || value->data.size() != 4) return std::nullopt;
  std::uint32_t v = 0;
  // Little-endian, so the highest byte goes in first: E4 04 00 00 becomes 0x04E4, which is 1252.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(value->data[static_cast<std::size_t>(i)]);
  if (v == 0 || v > 0x7FFFFFFF) return std::nullopt;
  return v;
}

std::string sanitize_text(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const state::Utf8Char c = state::utf8_char_at(text, pos);
    const char32_t cp = c.valid ? c.cp : kReplacement;
    // Tests the decoded character, not its bytes: "À" is stored as C3 80, and a byte test would
    // strip its second half.
    const bool control = (cp < 0x20 && cp != 0x09 && cp != 0x0A && cp != 0x0D) || (cp >= 0x7F && cp <= 0x9F);
    if (!control) {
      if (c.valid) {
        kept.append(text.substr(pos, c.len));
      } else {
        morvane::common::utf8::append(kept, kReplacement);
      }
    }
    pos += c.len;
  }
  // Trimming comes last, so spaces that stood behind a removed control character go too.
  return std::string(state::trim_unicode_whitespace(kept));
}

std::string join_folder_path(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  if (name.empty()) return std::string(parent);
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent).push_back('/');
  out.append(name);
  return out;
}

std::int64_t systime_to_unix_ms(const std::optional<PropertyValue>& value) {
  if (!value || value->type != kPtSysTime || value->data.size() != 8) return 0;
  std::uint64_t raw = 0;
  for (int i = 7; i >= 0; --i) raw = (raw << 8) | static_cast<unsigned char>(value->data[static_cast<std::size_t>(i)]);
  // The value is a signed 64-bit FILETIME; only times after 1601 count.
  const auto v = static_cast<std::int64_t>(raw);
  if (v <= 0) return 0;
  // 10,000 intervals make a millisecond, and the constant is the span from 1601 to 1970:
  // 116,444,736,010,000,000 gives 1,000.
  const std::int64_t ms = v / 10'000 - 11'644'473'600'000;
  // The "no date" of unsent drafts (the year 4501) is no date.
  return ms >= state::kMailNoDateFromMs ? 0 : ms;
}

}  // namespace yelto::mail::pst
