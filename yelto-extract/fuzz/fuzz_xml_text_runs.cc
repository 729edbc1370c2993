// xml_text_runs over any text: never fails or hangs; UTF-8 in gives UTF-8 out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "morvane-common/json.h"
#include "morvane-common/utf8.h"
#include "yelto-extract/src/lib/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  const std::string text = yelto::extract::xml_text_runs(xml);
  if (morvane::common::utf8::is_valid(xml) && !morvane::common::utf8::is_valid(text)) {
    std::abort();
  }
  // Every element of the reader's event stream is read as the workbook reader does.
  yelto::extract::XmlReader reader(xml);
  while (reader.next()) {
    if (reader.event() == yelto::extract::XmlReader::Event::Start) {
      (void)reader.attribute("r");
      (void)reader.attribute("t");
    }
  }
  return 0;
}
