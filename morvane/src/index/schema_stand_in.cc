/*
 * Keeps an ordered list of field entries and converts it to and from a JSON array, a field's
 * number being its position there. Reading checks the type name but keeps the options as raw
 * values in written order, and writing replays them in that order, so options this code does not
 * interpret survive a round trip.
 */
#include "morvane/src/index/schema_stand_in.h"

#include <array>
#include <string_view>

#include "morvane-common/json/record.h"

namespace morvane::index {

namespace json = common::json;
using common::err;
using common::Unit;

int Schema::find_field(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].name == name) return static_cast<int>(i);
  return -1;
}

// The first option named "fast" decides: a boolean gives its own value, and a value of another
// kind, such as an object, counts as true. `at` throws on an index out of range, so a -1 from
// find_field must be ruled out before the call.
bool Schema::is_fast(std::size_t field) const {
  for (const auto& [key, value] : fields_.at(field).options)
    if (key == "fast") return value.kind() != json::Kind::Bool || value.as_bool();
  return false;
}

json::JsonResult<Schema> Schema::read(json::Source& src) {
  static constexpr std::array<std::string_view, 10> kTypes = {
      "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object", "ip_addr"};
  static constexpr json::Field kEntryFields[] = {{"name"}, {"type"}, {"options"}};
  static constexpr json::RecordSpec kEntrySpec{"FieldEntry", kEntryFields};
  if (KEL_TRY(src.peek()) != json::Kind::Array) return err(json::invalid_type(src, "struct Schema"));
  std::vector<FieldEntry> fields;
  KEL_TRY_STATUS(json::read_array(src, [&](json::Source& in) -> json::JsonStatus {
    FieldEntry entry;
    KEL_TRY_STATUS(json::read_record(in, kEntrySpec, [&](std::size_t i, json::Source& s) -> json::JsonStatus {
      // The case numbers are positions in kEntryFields, so the two must be reordered together.
      switch (i) {
        case 0: entry.name = KEL_TRY(json::read_string(s)); break;
        case 1: entry.type = kTypes[KEL_TRY(json::read_variant(s, kTypes))]; break;
        case 2:
          KEL_TRY_STATUS(json::read_map(s, [&](std::string&& key, json::Source& v) -> json::JsonStatus {
            entry.options.emplace_back(std::move(key), KEL_TRY(v.read_value()));
            return Unit{};
          }));
          break;
      }
      return Unit{};
    }));
    fields.push_back(std::move(entry));
    return Unit{};
  }));
  return Schema(std::move(fields));
}

void Schema::write(json::Writer& w) const {
  w.begin_array();
  for (const auto& f : fields_) {
    w.begin_object();
    w.key("name").string(f.name);
    w.key("type").string(f.type);
    w.key("options").begin_object();
    for (const auto& [key, value] : f.options) w.key(key).value(value);
    w.end_object();
    w.end_object();
  }
  w.end_array();
}

}  // namespace morvane::index
