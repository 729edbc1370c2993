// Any finite float or double, written by the JSON writer, reads back through the JSON reader to
// the same bits (the f32 text rounded straight to float, the f64 text to double), and its plain
// description text parses to the same double.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "morvane-common/fatal.h"
#include "morvane-common/json/number.h"
#include "morvane-common/json/reader.h"

namespace json = morvane::common::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= sizeof(float)) {
    float f;
    std::memcpy(&f, data, sizeof f);
    if (std::isfinite(f)) {
      std::string text;
      json::append_f32(text, f);
      json::Reader r(text);
      float back = 0;
      auto n = r.read_number(&back);
      KEL_ASSERT(n.ok() && r.finish().ok());
      KEL_ASSERT(std::memcmp(&back, &f, sizeof f) == 0);
    }
  }
  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    if (std::isfinite(d)) {
      std::string text;
      json::append_f64(text, d);
      auto v = json::parse(text);
      KEL_ASSERT(v.ok() && v->kind() == json::Kind::Number);
      const double back = v->as_number().as_f64();
      KEL_ASSERT(std::memcmp(&back, &d, sizeof d) == 0);
      const std::string plain = json::f64_plain_text(d);
      double back_plain = 0;
      auto r = std::from_chars(plain.data(), plain.data() + plain.size(), back_plain);
      KEL_ASSERT(r.ec == std::errc() && back_plain == d && std::signbit(back_plain) == std::signbit(d));
    }
  }
  return 0;
}
