// A minimal schema type with the JSON form that meta.json embeds under "schema": an array of
// field entries {"name", "type", "options"}, in field order. It keeps the index layer buildable and
// testable until the full schema library is available; it checks the entry shape and the type
// name, keeps the options as read, and compares whole entries for the open-time schema check.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "morvane-common/json/reader.h"
#include "morvane-common/json/value.h"
#include "morvane-common/json/writer.h"

namespace morvane::index {

struct FieldEntry {
  std::string name;
  std::string type;  // "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", ...
  // The options object's members in their written order.
  std::vector<std::pair<std::string, common::json::Value>> options;
  bool operator==(const FieldEntry&) const = default;
};

class Schema {
 public:
  Schema() = default;
  explicit Schema(std::vector<FieldEntry> fields) : fields_(std::move(fields)) {}

  const std::vector<FieldEntry>& fields() const { return fields_; }
  // The index of the field named `name`, or -1.
  int find_field(std::string_view name) const;
  // Whether the named field is stored as a fast field ("fast" option true).
  bool is_fast(std::size_t field) const;

  // Reads the array form; a non-array is "invalid type: {}, expected struct Schema".
  static common::json::JsonResult<Schema> read(common::json::Source& src);
  void write(common::json::Writer& w) const;

  bool operator==(const Schema&) const = default;

 private:
  std::vector<FieldEntry> fields_;
};

}  // namespace morvane::index
