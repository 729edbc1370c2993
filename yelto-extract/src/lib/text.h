// Text decoding and HTML stripping: turning the bytes of a text file into UTF-8 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yelto::extract {

// Decodes the bytes of a text file: a byte-order mark decides the encoding (EF BB BF UTF-8,
// FF FE UTF-16 little-endian, FE FF UTF-16 big-endian; the mark is removed); without one, bytes
// that are valid UTF-8 are UTF-8, and anything else is decoded by the character-set detector's
// guess over all the bytes. Malformed sequences become U+FFFD; never fails.
std::string decode_text(std::string_view bytes);

// The text of an HTML document: every tag (comments included) becomes one space, a "<" that starts
// no tag (no letter, "/", "!" or "?" after it: "a < b") stays as text, script and style elements
// are dropped whole (an unclosed one drops the rest), then the character references of what is left are decoded (decode_character_references). A script, a
// style or a tag that is never closed drops everything after it: `stopped`, when given, is then set
// to why (the user's words), unless nothing but white space was dropped; else it is left as it is.
std::string html_to_text(std::string_view text, std::optional<std::string>* stopped = nullptr);

// Decodes HTML's character references in one pass, as the HTML standard reads them in text:
// - "&" and a name of the standard's table ("&aacute;" á, "&mdash;" —); where several names
//   begin there the longest wins, and the older names also stand without ";" ("&copy 2024",
//   "&notit;" gives "¬it;");
// - "&#" and decimal digits or "&#x" / "&#X" and hexadecimal digits, the ";" optional: the
//   character of that number; 0, a surrogate or a number above U+10FFFF gives U+FFFD, and 128 to
//   159 give the characters windows-1252 has there (&#150; is "–");
// - anything else ("&bogus;", "&#;", "& ") stays as written.
// Each reference is decoded once: "&amp;lt;" gives "&lt;". Never fails; the output is at most
// 6/5 of the input's length ("&nGt;" stands for two characters of six bytes).
std::string decode_character_references(std::string_view text);

// Bytes of 8-bit text in a Windows code page (the number a mail or a mail file gives for its
// 8-bit strings) as UTF-8. US-ASCII and ISO-8859-1 are read as windows-1252, as decode_text reads
// them; code pages of UTF-16 and UTF-32, which no 8-bit string is in, and numbers no converter
// knows are read as windows-1252 too. Malformed sequences become U+FFFD; never fails.
inline constexpr std::uint32_t kCodePageWindows1252 = 1252;
std::string decode_code_page(std::string_view bytes, std::uint32_t code_page);
// The converter name of a Windows code page number (the one decode_code_page tries first).
std::string code_page_converter(std::uint32_t code_page);

// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `bytes` in the character set the converters know by the name `charset` (a name as a document
// declares it: "ISO-8859-1", "windows-1252", "UTF-16LE", ...) as UTF-8; malformed sequences become
// U+FFFD. The text holds at most `max_bytes` bytes: it stops before the first character that would
// pass them, and `whole` is then false (a converter may write four bytes for each byte it reads).
// Nothing when no converter has that name, or when it is no encoding name as XML writes them (a
// letter, then letters, digits, ".", "_" and "-"): the converters read options and other syntax in
// their names, which a name from outside input must not reach.
struct CharsetText {
  std::string text;
  bool whole = true;
};
std::optional<CharsetText> decode_charset(std::string_view bytes, std::string_view charset, std::size_t max_bytes);

// UTF-16 little-endian to UTF-8: an unpaired surrogate becomes U+FFFD, an odd last byte too.
std::string utf16le_to_utf8(std::string_view bytes);

}  // namespace yelto::extract
