// decode_text over any bytes: never fails, always gives UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "morvane-common/json.h"
#include "morvane-common/utf8.h"
#include "yelto-extract/src/lib/document.h"
#include "yelto-extract/src/lib/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = yelto::extract::decode_text(bytes);
  if (!morvane::common::utf8::is_valid(text)) std::abort();
  const std::string body = yelto::extract::normalize_whitespace(text);
  // The whitespace pass is held to two rules of its own: valid UTF-8 must stay valid after it, and
  // the result may shrink or keep its length but must not grow past the decoded text.
  if (!morvane::common::utf8::is_valid(body) || body.size() > text.size()) std::abort();
  return 0;
}
