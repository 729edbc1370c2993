// Text rules of PST mail: property strings in their two stored forms, the cleaning every text
// taken from a mail goes through, and folder paths inside a PST file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yelto::mail::pst {

// MAPI property types the program reads.
inline constexpr std::uint32_t kPtLong = 0x0003;     // 32-bit integer
inline constexpr std::uint32_t kPtString8 = 0x001E;  // 8-bit string in the object's code page
inline constexpr std::uint32_t kPtUnicode = 0x001F;  // UTF-16 little-endian string
inline constexpr std::uint32_t kPtSysTime = 0x0040;  // 100-ns intervals since 1601-01-01
inline constexpr std::uint32_t kPtBinary = 0x0102;

// One stored property value: its type and its bytes as the file holds them.
struct PropertyValue {
  std::uint32_t type = 0;
  std::string data;
};

// The code page of 8-bit strings when the file names none (old files from Western systems).
inline constexpr std::uint32_t kDefaultCodePage = 1252;

// The text of a string property; "" when absent or of any other type. An 8-bit string is read in
// `code_page` (a Windows code page number), so that windows-1252's euro sign, curly quotes and
// dashes (bytes 0x80-0x9F) are those characters and not the control codes the cleaning removes.
std::string property_string(const std::optional<PropertyValue>& value, std::uint32_t code_page = kDefaultCodePage);

// The code page a PT_LONG property names; none when absent, of another type, or not above 0.
std::optional<std::uint32_t> code_page_value(const std::optional<PropertyValue>& value);

// Removes every character below U+0020 except TAB, LF and CR, and every character from U+007F
// to U+009F, then trims Unicode white space at both ends. Bytes that are not UTF-8 become U+FFFD.
std::string sanitize_text(std::string_view text);

// "{parent}/{name}"; either alone when the other is empty.
std::string join_folder_path(std::string_view parent, std::string_view name);

// The delivery time of a PT_SYSTIME value in Unix milliseconds: v / 10,000 - 11,644,473,600,000
// for v > 0 (negative before 1970); 0 when absent, of another type, not 8 bytes, not above 0, or
// at or after state::kMailNoDateFromMs (the "no date" of unsent drafts).
std::int64_t systime_to_unix_ms(const std::optional<PropertyValue>& value);

}  // namespace yelto::mail::pst
