// The schema: the fixed, ordered list of typed fields of one index, with lookups by name and by
// JSON path, equality, and its JSON form (schema_json.md).
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morvane-common/json.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/schema/field_type.h"

namespace morvane::schema {

// A field id: the position of the field's entry in its schema.
struct Field {
  std::uint32_t id = 0;
  auto operator<=>(const Field&) const = default;
};
// "Field(3)".
void append_display(std::string& out, const Field& f);

// A name is valid when it has at least one byte and does not start with "-".
bool is_valid_field_name(std::string_view name);

class FieldEntry {
 public:
  // Each constructor requires a valid name (a programming error otherwise).
  static FieldEntry new_text(std::string name, TextOptions options);
  static FieldEntry new_u64(std::string name, NumericOptions options);
  static FieldEntry new_i64(std::string name, NumericOptions options);
  static FieldEntry new_f64(std::string name, NumericOptions options);
  static FieldEntry new_bool(std::string name, NumericOptions options);
  static FieldEntry new_date(std::string name, DateOptions options);
  static FieldEntry new_facet(std::string name, FacetOptions options);
  static FieldEntry new_bytes(std::string name, BytesOptions options);
  static FieldEntry new_json(std::string name, JsonObjectOptions options);
  static FieldEntry new_ip_addr(std::string name, IpAddrOptions options);

  const std::string& name() const { return name_; }
  const FieldType& field_type() const { return type_; }
  bool is_indexed() const { return type_.is_indexed(); }
  bool is_stored() const { return type_.is_stored(); }
  bool is_fast() const { return type_.is_fast(); }
  bool has_fieldnorms() const { return type_.has_fieldnorms(); }

  bool operator==(const FieldEntry&) const = default;

 private:
  friend class Schema;
  FieldEntry(std::string name, FieldType type) : name_(std::move(name)), type_(std::move(type)) {}
  static FieldEntry checked(std::string name, FieldType type);

  std::string name_;
  FieldType type_;
};

class Schema;

namespace detail {
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Field ids by name; looked up with a string_view, without building a key.
using FieldNameMap = std::unordered_map<std::string, Field, NameHash, std::equal_to<>>;
}  // namespace detail

class SchemaBuilder {
 public:
  // The new field's id. Adding a name twice is a programming error.
  Field add_field(FieldEntry entry);
  Field add_text_field(std::string name, TextOptions options) {
    return add_field(FieldEntry::new_text(std::move(name), std::move(options)));
  }
  Field add_u64_field(std::string name, NumericOptions options) {
    return add_field(FieldEntry::new_u64(std::move(name), options));
  }
  Field add_i64_field(std::string name, NumericOptions options) {
    return add_field(FieldEntry::new_i64(std::move(name), options));
  }
  Schema build() &&;

 private:
  std::vector<FieldEntry> entries_;
  detail::FieldNameMap names_;
};

// An immutable schema behind a shared handle: copies share the data.
class Schema {
 public:
  // The empty schema.
  Schema();

  // The field registered under exactly `name`; FieldNotFound with the name otherwise.
  common::Result<Field, EngineError> get_field(std::string_view name) const;
  // Resolves "field name.json path" to the field and the rest of the path (escapes kept): the
  // whole text when it names a field, else the longest prefix before a splitting dot that names a
  // field either as written or with its escaping backslashes removed.
  std::optional<std::pair<Field, std::string_view>> find_field(std::string_view full_path) const;

  // `field` must be an id of this schema.
  const FieldEntry& get_field_entry(Field field) const;
  std::string_view get_field_name(Field field) const { return get_field_entry(field).name(); }
  const std::vector<FieldEntry>& fields() const { return data_->entries; }
  std::size_t num_fields() const { return data_->entries.size(); }

  // Same handle, or the same entries in the same order.
  bool operator==(const Schema& other) const;

  // The JSON form: an array of {"name", "type", "options"} objects in field order.
  void write(common::json::Writer& out) const;
  // Reads the JSON form. Errors use the reader's texts and position.
  static common::json::JsonResult<Schema> read(common::json::Source& in);

 private:
  friend class SchemaBuilder;
  using NameMap = detail::FieldNameMap;
  struct Data {
    std::vector<FieldEntry> entries;
    NameMap names;
  };
  explicit Schema(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::optional<Field> lookup(std::string_view name) const;
  struct ReadState;  // position bookkeeping of one read (schema.cc)
  static common::json::JsonResult<FieldEntry> read_entry(common::json::Source& in, ReadState& state);

  std::shared_ptr<const Data> data_;
};

// The segments of a dotted JSON path: "\" makes the next character literal, "." separates;
// a trailing "\" is dropped, empty segments are kept ("a..b" gives a, "", b; "" gives one "").
std::vector<std::string> json_path_segments(std::string_view path);

// The fast-field column name of a JSON path inside a JSON field: the field name, then for each
// path segment the byte 0x01 and the segment (its dots also turned into 0x01 when
// `expand_dots` is on; the field name itself is never expanded).
std::string json_column_name(std::string_view field_name, std::string_view json_path, bool expand_dots);

}  // namespace morvane::schema
