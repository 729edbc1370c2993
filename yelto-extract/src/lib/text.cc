#include "yelto-extract/src/lib/text.h"

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "morvane-common/json.h"
#include "morvane-common/utf8.h"
#include "yelto-extract/src/lib/html_entities.h"

namespace yelto::extract {

namespace {

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  std::int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, 4, c, error);
  if (error) {
    out.append("\xEF\xBF\xBD");
  } else {
    out.append(buf, static_cast<std::size_t>(len));
  }
}

// Writes U+FFFD for every byte sequence the converter cannot map (some single-byte converters would
// otherwise give their own substitute, U+001A).
void substitute_fffd(const void*, UConverterToUnicodeArgs* args, const char*, std::int32_t,
                     UConverterCallbackReason reason, UErrorCode* error) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  *error = U_ZERO_ERROR;
  static const UChar kReplacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, error);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Decodes with an ICU converter; false when the converter does not exist. The text stops before the
// first character that would take `out` past `max_bytes`, and `*cut` (when given) says whether it did.
bool decode_with(const char* name, std::string_view bytes, std::string& out,
                 std::size_t max_bytes = std::numeric_limits<std::size_t>::max(), bool* cut = nullptr) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(name, &status));
  if (U_FAILURE(status) || !conv) return false;
  ucnv_setToUCallBack(conv.get(), substitute_fffd, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return false;
  if (cut != nullptr) *cut = false;
  // A few converters write four bytes of UTF-8 for one byte they read: reserving for the bound
  // rather than the input keeps a bounded text from growing past it on the way.
  out.reserve(out.size() + std::min(bytes.size(), max_bytes));
  // Appends `c` unless it would take the text past the bound.
  const auto put = [&](UChar32 c) {
    const std::int32_t len = U8_LENGTH(c);
    if (out.size() + static_cast<std::size_t>(len == 0 ? 3 : len) > max_bytes) {
      if (cut != nullptr) *cut = true;
      return false;
    }
    append_utf8(out, c);
    return true;
  };
  UChar buf[16384];
  const char* src = bytes.data();
  const char* const end = bytes.data() + bytes.size();
  // A lead surrogate left at the end of one buffer waits for its trail in the next.
  UChar pending_lead = 0;
  for (;;) {
    UChar* target = buf;
    status = U_ZERO_ERROR;
    ucnv_toUnicode(conv.get(), &target, buf + std::size(buf), &src, end, nullptr, true, &status);
    const std::int32_t n = static_cast<std::int32_t>(target - buf);
    std::int32_t i = 0;
    if (pending_lead != 0) {
      UChar32 c = 0xFFFD;
      if (n > 0 && U16_IS_TRAIL(buf[0])) {
        c = U16_GET_SUPPLEMENTARY(pending_lead, buf[0]);
        i = 1;
      }
      pending_lead = 0;
      if (!put(c)) return true;
    }
    while (i < n) {
      UChar32 c = buf[i++];
      if (U16_IS_LEAD(c)) {
        if (i < n) {
          if (U16_IS_TRAIL(buf[i])) {
            c = U16_GET_SUPPLEMENTARY(c, buf[i]);
            ++i;
          } else {
            c = 0xFFFD;
          }
        } else if (status == U_BUFFER_OVERFLOW_ERROR) {
          pending_lead = static_cast<UChar>(c);
          break;
        } else {
          c = 0xFFFD;
        }
      } else if (U16_IS_TRAIL(c)) {
        c = 0xFFFD;
      }
      if (!put(c)) return true;
    }
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
  }
  if (pending_lead != 0) put(0xFFFD);
  return true;
}

std::string detect_charset(std::string_view bytes) {
  uchardet_t detector = uchardet_new();
  if (detector == nullptr) return {};
  uchardet_handle_data(detector, bytes.data(), bytes.size());
  uchardet_data_end(detector);
  std::string name = uchardet_get_charset(detector);
  uchardet_delete(detector);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

}  // namespace

std::string utf16le_to_utf8(std::string_view bytes) {
  using morvane::common::utf8::append;
  using morvane::common::utf8::kReplacement;
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units) {
        const char16_t low = unit(i + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          append(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      append(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append(out, kReplacement);
    } else {
      append(out, u);
    }
  }
  if (bytes.size() % 2 != 0) append(out, kReplacement);
  return out;
}

std::optional<CharsetText> decode_charset(std::string_view bytes, std::string_view charset, std::size_t max_bytes) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // An empty name would open the converter of the process's locale.
  if (charset.empty() || !letter(charset[0])) return std::nullopt;
  for (const char c : charset) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '_' && c != '-') return std::nullopt;
  }
  CharsetText out;
  bool cut = false;
  if (!decode_with(std::string(charset).c_str(), bytes, out.text, max_bytes, &cut)) return std::nullopt;
  out.whole = !cut;
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  if (morvane::common::utf8::is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::int64_t n = static_cast<std::int64_t>(bytes.size());
  std::int64_t i = 0;
  while (i < n) {
    const std::int64_t start = i;
    if (s[i] < 0x80) {
      out.push_back(static_cast<char>(s[i++]));
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

std::string decode_text(std::string_view bytes) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::string out;
  if (bytes.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    return utf8_lossy(bytes.substr(3));
  }
  if (bytes.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    decode_with("UTF-16LE", bytes.substr(2), out);
    return out;
  }
  if (bytes.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    decode_with("UTF-16BE", bytes.substr(2), out);
    return out;
  }
  // Text that is valid UTF-8 is UTF-8 (a legacy text is almost never valid UTF-8 by accident, while
  // the detector can take short UTF-8 texts for a single-byte encoding).
  if (morvane::common::utf8::is_valid(bytes)) return std::string(bytes);
  // Otherwise the detector's guess over all the bytes; with no guess, the Western single-byte
  // table. ISO-8859-1 texts are read with windows-1252, which agrees with it on every printable
  // position and gives the C1 positions their usual characters.
  const std::string guess = detect_charset(bytes);
  if (guess.empty() || guess == "ASCII" || guess == "UTF-8") {
    if (guess == "UTF-8") return utf8_lossy(bytes);
    decode_with("windows-1252", bytes, out);
    return out;
  }
  const char* name = guess == "ISO-8859-1" ? "windows-1252" : guess.c_str();
  if (!decode_with(name, bytes, out)) {
    out.clear();
    decode_with("windows-1252", bytes, out);
  }
  return out;
}

std::string code_page_converter(std::uint32_t code_page) {
  // The converters know most Windows code pages as "windows-" and the number; these they know only
  // by their own names. Each is the same character set under another name, never a look-alike.
  static constexpr std::pair<std::uint32_t, const char*> kByName[] = {
      {37, "ibm-37"},       {500, "ibm-500"},     {708, "ISO-8859-6"},  {860, "ibm-860"},
      {863, "ibm-863"},     {864, "ibm-864"},     {865, "ibm-865"},     {870, "ibm-870"},
      {875, "ibm-875"},     {1026, "ibm-1026"},   {1047, "ibm-1047"},   {1140, "ibm-1140"},
      {1141, "ibm-1141"},   {1142, "ibm-1142"},   {1143, "ibm-1143"},   {1144, "ibm-1144"},
      {1145, "ibm-1145"},   {1146, "ibm-1146"},   {1147, "ibm-1147"},   {1148, "ibm-1148"},
      {1149, "ibm-1149"},   {20273, "ibm-273"},   {20277, "ibm-277"},   {20278, "ibm-278"},
      {20280, "ibm-280"},   {20284, "ibm-284"},   {20285, "ibm-285"},   {20290, "ibm-290"},
      {20297, "ibm-297"},   {20420, "ibm-420"},   {20424, "ibm-424"},   {20838, "ibm-838"},
      {20871, "ibm-871"},   {21025, "ibm-1025"},  {20932, "EUC-JP"},    {51932, "EUC-JP"},
      {20936, "GB2312"},    {51936, "GB2312"},    {20949, "EUC-KR"},    {38598, "ISO-8859-8"},
      {50220, "ISO-2022-JP"}, {50221, "ISO_2022,locale=ja,version=4"},
      {50222, "ISO_2022,locale=ja,version=4"}, {50225, "ISO-2022-KR"}, {50227, "ISO-2022-CN"},
      {50229, "ISO-2022-CN-EXT"}, {52936, "HZ"},
  };
  for (const auto& [number, name] : kByName) {
    if (number == code_page) return name;
  }
  return "windows-" + std::to_string(code_page);
}

std::string decode_code_page(std::string_view bytes, std::uint32_t code_page) {
  if (code_page == 65001) return utf8_lossy(bytes);
  // 20127 US-ASCII, 28591 ISO-8859-1; 1200/1201 UTF-16, 12000/12001 UTF-32.
  constexpr std::uint32_t kAsWestern[] = {20127, 28591, 1200, 1201, 12000, 12001};
  if (std::find(std::begin(kAsWestern), std::end(kAsWestern), code_page) != std::end(kAsWestern)) {
    code_page = kCodePageWindows1252;
  }
  std::string out;
  const std::string name = code_page_converter(code_page);
  if (!decode_with(name.c_str(), bytes, out)) {
    out.clear();
    decode_with("windows-1252", bytes, out);
  }
  return out;
}

namespace {

// Whether the character at `at` of the lowered text, just after a "<", makes it the start of markup.
bool starts_markup(std::string_view low, std::size_t at) {
  if (at >= low.size()) return true;
  const char c = low[at];
  return (c >= 'a' && c <= 'z') || c == '/' || c == '!' || c == '?';
}

bool only_white_space(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

std::string html_to_text(std::string_view text, std::optional<std::string>* stopped) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view low(lower);
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t pos = 0;
  const std::size_t n = text.size();
  auto skip_past_gt = [&](std::size_t from) {
    const std::size_t gt = text.find('>', from);
    return gt == std::string_view::npos ? n : gt + 1;
  };
  while (pos < n) {
    const char c = text[pos];
    if (c != '<') {
      // Copy the run up to the next tag in one step.
      std::size_t next = text.find('<', pos);
      if (next == std::string_view::npos) next = n;
      out.append(text.substr(pos, next - pos));
      pos = next;
      continue;
    }
    // A "<" that no letter, "/", "!" or "?" follows starts no tag ("a < b", "x <= 3"): a browser shows
    // it as it stands, so it is text, never a tag left open that would take the words after it.
    if (!starts_markup(low, pos + 1)) {
      out.push_back('<');
      ++pos;
      continue;
    }
    std::string_view name;
    if (low.compare(pos + 1, 6, "script") == 0) {
      name = "script";
    } else if (low.compare(pos + 1, 5, "style") == 0) {
      name = "style";
    }
    if (!name.empty()) {
      std::string close = "</";
      close.append(name);
      const std::size_t end = low.find(close, pos);
      if (end == std::string_view::npos && stopped != nullptr) {
        // What follows its start tag is never read; the words after it are lost with it (and so
        // are those of a start tag that is never closed itself).
        const std::size_t gt = text.find('>', pos);
        const std::size_t rest = gt == std::string_view::npos ? pos + 1 + name.size() : gt + 1;
        if (!only_white_space(text.substr(std::min(rest, n)))) {
          *stopped = "<" + std::string(name) + "> sin cerrar: no se leyó lo que sigue";
        }
      }
      pos = end == std::string_view::npos ? n : skip_past_gt(end);
    } else {
      const std::size_t past = skip_past_gt(pos);
      if (past == n && text.back() != '>' && stopped != nullptr && !only_white_space(text.substr(pos + 1))) {
        *stopped = "etiqueta sin cerrar: no se leyó lo que sigue";
      }
      pos = past;
    }
    out.push_back(' ');
  }
  return decode_character_references(out);
}

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a numeric reference's number stands for.
char32_t referenced_char(std::uint32_t n) {
  // 128 to 159 as windows-1252 reads them (0 where it has no character there: kept as it is).
  static constexpr char16_t kWindows1252[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  if (n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return morvane::common::utf8::kReplacement;
  if (n >= 0x80 && n <= 0x9F && kWindows1252[n - 0x80] != 0) return kWindows1252[n - 0x80];
  return n;
}

// A numeric reference at `text[at]` == '&', text[at + 1] == '#': its end, or none when no digit
// follows (then it is no reference).
std::optional<std::size_t> decode_numeric(std::string_view text, std::size_t at, std::string& out) {
  std::size_t pos = at + 2;
  const bool hex = pos < text.size() && (text[pos] == 'x' || text[pos] == 'X');
  if (hex) ++pos;
  const std::size_t digits = pos;
  // Saturates above the last code point, so no count of digits overflows.
  std::uint32_t n = 0;
  for (; pos < text.size(); ++pos) {
    const int d = hex ? hex_value(text[pos]) : (is_ascii_digit(text[pos]) ? text[pos] - '0' : -1);
    if (d < 0) break;
    n = std::min<std::uint32_t>(n * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
  }
  if (pos == digits) return std::nullopt;
  if (pos < text.size() && text[pos] == ';') ++pos;
  morvane::common::utf8::append(out, referenced_char(n));
  return pos;
}

// A named reference at `text[at]` == '&': its end, or none when no name of the table begins there.
std::optional<std::size_t> decode_named(std::string_view text, std::size_t at, std::string& out) {
  const std::size_t start = at + 1;
  std::size_t end = start;
  while (end < text.size() && end - start < kLongestReferenceName && is_ascii_alnum(text[end])) ++end;
  // The longest name that begins here: with its ";" right after the letters, else the longest
  // run of the letters that is an older name standing without one.
  if (end < text.size() && text[end] == ';') {
    if (const NamedReference* r = find_named_reference(text.substr(start, end + 1 - start))) {
      out.append(r->utf8);
      return end + 1;
    }
  }
  // Only the older names stand without ";", so longer runs need not be tried: a page of long
  // "&" + letters runs costs a few lookups per "&", not one per letter.
  for (std::size_t len = std::min(end - start, kLongestNameWithoutSemicolon); len > 0; --len) {
    if (const NamedReference* r = find_named_reference(text.substr(start, len))) {
      out.append(r->utf8);
      return start + len;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string decode_character_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    const bool numeric = amp + 1 < text.size() && text[amp + 1] == '#';
    const auto end = numeric ? decode_numeric(text, amp, out) : decode_named(text, amp, out);
    if (end) {
      pos = *end;
    } else {
      out.push_back('&');
      pos = amp + 1;
    }
  }
  return out;
}

}  // namespace yelto::extract
