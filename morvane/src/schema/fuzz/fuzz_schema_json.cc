// Reads arbitrary text as a schema's JSON form; a schema that reads must write and read back equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "morvane-common/fatal.h"
#include "morvane-common/json.h"
#include "morvane/src/schema/schema.h"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = [](common::json::Source& s) { return schema::Schema::read(s); };
  auto parsed = common::json::read_text(text, read);
  if (!parsed.ok()) {
    (void)parsed.error().to_string();
    return 0;
  }
  std::string out;
  common::json::Writer w(out, {.style = common::json::Style::Pretty});
  parsed->write(w);
  KEL_ASSERT(w.ok());
  auto back = common::json::read_text(out, read);
  KEL_ASSERT(back.ok());
  KEL_ASSERT(*back == *parsed);
  return 0;
}
