#include "yelto-extract/src/lib/text.h"

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "morvane-common/json.h"
#include "morvane-common/utf8.h"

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

// Decodes with an ICU converter; false when the converter does not exist.
bool decode_with(const char* name, std::string_view bytes, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(name, &status));
  if (U_FAILURE(status) || !conv) return false;
  ucnv_setToUCallBack(conv.get(), substitute_fffd, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return false;
  out.reserve(out.size() + bytes.size());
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
      if (n > 0 && U16_IS_TRAIL(buf[0])) {
        append_utf8(out, U16_GET_SUPPLEMENTARY(pending_lead, buf[0]));
        i = 1;
      } else {
        append_utf8(out, 0xFFFD);
      }
      pending_lead = 0;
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
      append_utf8(out, c);
    }
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
  }
  if (pending_lead != 0) append_utf8(out, 0xFFFD);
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

std::string html_to_text(std::string_view text) {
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
      pos = end == std::string_view::npos ? n : skip_past_gt(end);
    } else {
      pos = skip_past_gt(pos);
    }
    out.push_back(' ');
  }
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&nbsp;", " "}, {"&amp;", "&"},  {"&lt;", "<"},   {"&gt;", ">"},
      {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"},
  };
  for (const auto& [entity, replacement] : kEntities) {
    if (out.find(entity) == std::string::npos) continue;
    std::string replaced;
    replaced.reserve(out.size());
    std::size_t from = 0;
    for (;;) {
      const std::size_t at = out.find(entity, from);
      if (at == std::string::npos) break;
      replaced.append(out, from, at - from);
      replaced.append(replacement);
      from = at + entity.size();
    }
    replaced.append(out, from, std::string::npos);
    out.swap(replaced);
  }
  return out;
}

}  // namespace yelto::extract
