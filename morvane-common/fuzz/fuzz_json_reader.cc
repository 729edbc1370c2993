// Parses arbitrary bytes as JSON. Whatever parses must write (compact and pretty) and read back to
// an equal value, and the record helpers must fail cleanly, never crash, on any input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morvane-common/fatal.h"
#include "morvane-common/json/reader.h"
#include "morvane-common/json/record.h"
#include "morvane-common/json/writer.h"

namespace json = morvane::common::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(text);
  if (parsed.ok()) {
    for (json::Style style : {json::Style::Compact, json::Style::Pretty}) {
      auto written = json::to_text(*parsed, json::WriterOptions{.style = style});
      KEL_ASSERT(written.ok());
      auto again = json::parse(*written);
      KEL_ASSERT(again.ok());
      KEL_ASSERT(*again == *parsed);
    }
  }
  // A record reader over the same bytes, from text and from the parsed value: any outcome but a
  // crash is fine, and a failure from text carries a position.
  static constexpr json::Field kFields[] = {
      {"a"}, {"b", json::Presence::Optional}, {"c", json::Presence::ObjectOptional}};
  static constexpr json::RecordShape kShape{"Fuzz", kFields};
  auto read = [](json::Source& src) -> json::JsonResult<int> {
    KEL_TRY_STATUS(json::read_record(src, kShape, [](std::size_t i, json::Source& in) -> json::JsonStatus {
      switch (i) {
        case 0: KEL_TRY(json::read_u32(in)); break;
        case 1: KEL_TRY(json::read_string_list(in)); break;
        case 2: KEL_TRY(json::read_nullable(in, json::read_f32)); break;
      }
      return morvane::common::Unit{};
    }));
    return 0;
  };
  auto record = json::read_text(text, read);
  if (!record.ok()) KEL_ASSERT(record.error().has_position());
  if (parsed.ok()) {
    json::ValueSource src(*parsed);
    auto from_value = read(src);
    if (!from_value.ok()) KEL_ASSERT(!from_value.error().has_position());
    // Setting a value aside keeps its exact text, which parses to the same value.
    json::Reader reader(text);
    auto raw = reader.raw_value();
    KEL_ASSERT(raw.ok());
    auto reparsed = json::parse(*raw);
    KEL_ASSERT(reparsed.ok() && *reparsed == *parsed);
  }
  (void)record;
  return 0;
}
