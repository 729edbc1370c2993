// html_to_text over any text: never fails; UTF-8 in gives UTF-8 out, never longer than 6/5 of the
// input (a tag gives one space; "&nGt;" stands for six bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "morvane-common/json.h"
#include "morvane-common/utf8.h"
#include "yelto-extract/src/lib/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string text = yelto::extract::html_to_text(html);
  if (text.size() > html.size() + html.size() / 5) std::abort();
  if (morvane::common::utf8::is_valid(html) && !morvane::common::utf8::is_valid(text)) {
    std::abort();
  }
  return 0;
}
