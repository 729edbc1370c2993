/*
 * Builds schemas, resolves field names and dotted paths against them, and converts them to and
 * from JSON. A field's id is its position in the entry list, and the name map is a second index
 * over that list, so the builder and the JSON reader fill both in step. Once made, a schema's data
 * sits behind a shared pointer. Reading an entry takes two passes, because the options can be
 * interpreted only when the type is known, and errors from the second pass are mapped back to the
 * outer text.
 */
#include "morvane/src/schema/schema.h"

#include <array>

#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "morvane/src/schema/json_path_writer.h"
#include "morvane/src/schema/options_json.h"

namespace morvane::schema {

namespace json = common::json;
using json::JsonResult;
using json::JsonStatus;

void append_display(std::string& out, const Field& f) { common::format_append(out, "Field({})", f.id); }

// Refuses "" and "-price" but accepts "price-eur".
bool is_valid_field_name(std::string_view name) { return !name.empty() && name.front() != '-'; }

// The new_* makers go through here, so a bad name stops the program before an entry exists.
FieldEntry FieldEntry::checked(std::string name, FieldType type) {
  if (!is_valid_field_name(name)) common::fatal("assertion failed: is_valid_field_name(&field_name)");
  return FieldEntry(std::move(name), std::move(type));
}

FieldEntry FieldEntry::new_text(std::string n, TextOptions o) { return checked(std::move(n), FieldType::text(std::move(o))); }
FieldEntry FieldEntry::new_u64(std::string n, NumericOptions o) { return checked(std::move(n), FieldType::u64(o)); }
FieldEntry FieldEntry::new_i64(std::string n, NumericOptions o) { return checked(std::move(n), FieldType::i64(o)); }
FieldEntry FieldEntry::new_f64(std::string n, NumericOptions o) { return checked(std::move(n), FieldType::f64(o)); }
FieldEntry FieldEntry::new_bool(std::string n, NumericOptions o) { return checked(std::move(n), FieldType::boolean(o)); }
FieldEntry FieldEntry::new_date(std::string n, DateOptions o) { return checked(std::move(n), FieldType::date(o)); }
FieldEntry FieldEntry::new_facet(std::string n, FacetOptions o) { return checked(std::move(n), FieldType::facet(o)); }
FieldEntry FieldEntry::new_bytes(std::string n, BytesOptions o) { return checked(std::move(n), FieldType::bytes(o)); }
FieldEntry FieldEntry::new_json(std::string n, JsonObjectOptions o) {
  return checked(std::move(n), FieldType::json_object(std::move(o)));
}
FieldEntry FieldEntry::new_ip_addr(std::string n, IpAddrOptions o) { return checked(std::move(n), FieldType::ip_addr(o)); }

Field SchemaBuilder::add_field(FieldEntry entry) {
  // The id is the index the entry is about to get, so it must be taken before the push_back;
  // get_field_entry relies on this.
  const Field field{static_cast<std::uint32_t>(entries_.size())};
  // The map insert does the duplicate check, and it has to read the name before `entry` is moved
  // from below.
  if (!names_.emplace(entry.name(), field).second) {
    common::fatal(common::format("Field already exists in schema {}", entry.name()));
  }
  entries_.push_back(std::move(entry));
  return field;
}

// Callable only on an expiring builder, because the entries and names are moved out rather than
// copied.
Schema SchemaBuilder::build() && {
  auto data = std::make_shared<Schema::Data>();
  data->entries = std::move(entries_);
  data->names = std::move(names_);
  return Schema(std::move(data));
}

// A default schema still points to an empty Data, so the other methods can use data_ without a
// null test.
Schema::Schema() : data_(std::make_shared<const Data>()) {}

std::optional<Field> Schema::lookup(std::string_view name) const {
  const auto it = data_->names.find(name);
  if (it == data_->names.end()) return std::nullopt;
  return it->second;
}

common::Result<Field, EngineError> Schema::get_field(std::string_view name) const {
  if (auto f = lookup(name)) return *f;
  return common::err(EngineError::field_not_found(std::string(name)));
}

const FieldEntry& Schema::get_field_entry(Field field) const {
  // This checks the range only: an id taken from another schema, if small enough, returns whatever
  // entry stands at that position here.
  KEL_ASSERT(field.id < data_->entries.size());
  return data_->entries[field.id];
}

// Splits a path into a field and the rest, preferring the longest field name. With fields "a" and
// "a.b", the path "a.b.c" gives "a.b" and "c", while "a.b" matches whole with an empty rest. Gives
// nothing when no prefix is a field.
std::optional<std::pair<Field, std::string_view>> Schema::find_field(std::string_view path) const {
  if (auto f = lookup(path)) return std::pair{*f, std::string_view()};
  std::vector<std::size_t> dots;
  bool escaped = false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A backslash hides the next character, so in "a\.b.c" only the second dot is a place to
    // split.
    if (escaped) {
      escaped = false;
    } else if (path[i] == '\\') {
      escaped = true;
    } else if (path[i] == '.') {
      dots.push_back(i);
    }
  }
  // Going from the last dot to the first is what makes the longest prefix win.
  for (auto it = dots.rbegin(); it != dots.rend(); ++it) {
    const std::string_view prefix = path.substr(0, *it);
    // The rest keeps its escapes, so it can still be split correctly by json_path_segments.
    const std::string_view rest = path.substr(*it + 1);
    if (auto f = lookup(prefix)) return std::pair{*f, rest};
    std::string unescaped;
    // The prefix is tried as written first, then without escapes: "a\.b" becomes the single
    // segment "a.b", which finds a field of that name.
    const std::vector<std::string> segments = json_path_segments(prefix);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) unescaped.push_back('.');
      unescaped += segments[i];
    }
    if (auto f = lookup(unescaped)) return std::pair{*f, rest};
  }
  return std::nullopt;
}

bool Schema::operator==(const Schema& other) const {
  // Schemas sharing the same data are equal without a walk over the entries. The name map needs no
  // comparison, since it follows from the entries.
  return data_ == other.data_ || data_->entries == other.data_->entries;
}

std::vector<std::string> json_path_segments(std::string_view path) {
  // Starts with one segment, so the result is never empty: "" gives one empty segment, and "a..b"
  // gives "a", "" and "b". A lone backslash at the end is dropped.
  std::vector<std::string> out(1);
  bool escaped = false;
  for (char c : path) {
    if (escaped) {
      out.back().push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

std::string json_column_name(std::string_view field_name, std::string_view json_path, bool expand_dots) {
  JsonPathWriter w;
  // The field name goes in before the flag is set, so the caller's expand_dots takes effect only
  // from the path segments on.
  w.push(field_name);
  w.set_expand_dots(expand_dots);
  for (const std::string& segment : json_path_segments(json_path)) w.push(segment);
  return std::string(w.as_bytes());
}

// --- JSON form -----------------------------------------------------------------------------------

void Schema::write(json::Writer& w) const {
  // The array order carries the field ids, and the name map is not written because the reader
  // rebuilds it.
  w.begin_array();
  for (const FieldEntry& e : data_->entries) {
    w.begin_object();
    w.key("name").string(e.name());
    w.key("type").string(field_kind_tag(e.field_type().kind()));
    w.key("options");
    write_options_json(w, e.field_type());
    w.end_object();
  }
  w.end_array();
}

namespace {

// The order must match the FieldKind enumerators, since read_kind casts an index into this array
// straight to the enum: "date" is index 5.
constexpr std::array<std::string_view, 10> kKindTags = {"text", "u64",   "i64",   "f64",         "bool",
                                                        "date", "facet", "bytes", "json_object", "ip_addr"};

// A value of an entry set aside to be read once the whole entry object is known ("type" and
// "options" may come in either order). Errors found when it is read later are moved to the
// position of the value inside the text the outer reader reads.
struct AsideValue {
  std::string text;
  bool positioned = false;  // false when the outer source has no positions
  std::size_t line = 0;     // line of the value's first byte
  std::size_t prefix = 0;   // bytes on that line before the value
};

// Line and column bookkeeping over the outer reader's text. Values are set aside in text order,
// so each scan starts where the previous one stopped and the whole text is scanned once.
struct LineCounter {
  const char* base = nullptr;
  std::size_t scanned = 0;     // bytes of base already counted
  std::size_t line = 1;        // line of base[scanned]
  std::size_t line_start = 0;  // offset of that line's first byte

  void advance_to(const char* text, std::size_t offset) {
    if (text != base || offset < scanned) *this = LineCounter{text};
    for (; scanned < offset; ++scanned) {
      if (base[scanned] == '\n') {
        ++line;
        line_start = scanned + 1;
      }
    }
  }
};

JsonResult<AsideValue> set_aside(json::Source& in, LineCounter& lines) {
  AsideValue v;
  // Only a Reader offers the raw text and an offset. Another source gives a parsed value, which is
  // turned back into text and has no position to keep.
  if (auto* reader = dynamic_cast<json::Reader*>(&in)) {
    const std::string_view raw = KEL_TRY(reader->raw_value());
    // The reader has consumed exactly up to the end of `raw`, so its text starts here.
    const char* base = raw.data() + raw.size() - reader->offset();
    // With the reader at offset 40 and a raw value of 6 bytes, the value starts at 34.
    const std::size_t start = static_cast<std::size_t>(raw.data() - base);
    lines.advance_to(base, start);
    v.text = std::string(raw);
    v.positioned = true;
    v.line = lines.line;
    v.prefix = start - lines.line_start;
  } else {
    const json::Value value = KEL_TRY(in.read_value());
    auto text = json::to_text(value);
    if (!text.ok()) return common::err(in.error(text.error().message));
    v.text = std::move(*text);
  }
  return v;
}

json::Error relocate(const AsideValue& v, json::Error e) {
  if (!v.positioned) {
    e.line = 0;
    e.column = 0;
  } else if (e.has_position()) {
    if (e.line == 1) {
      e.column += v.prefix;
      e.line = v.line;
    } else {
      e.line += v.line - 1;
    }
  }
  return e;
}

template <class T, class F>
JsonResult<T> read_aside(const AsideValue& v, F&& read) {
  json::Reader r(v.text, json::ReaderOptions{.surplus = json::SurplusStyle::ElementsInSequence});
  auto out = read(r);
  if (!out.ok()) return common::err(relocate(v, out.error()));
  return out;
}

JsonResult<FieldKind> read_kind(const AsideValue& v) {
  return read_aside<FieldKind>(v, [](json::Reader& r) -> JsonResult<FieldKind> {
    const std::size_t i = KEL_TRY(json::read_variant(r, kKindTags, json::VariantForm::StringOrMapOrEmptyMap));
    return static_cast<FieldKind>(i);
  });
}

JsonResult<FieldType> read_type(FieldKind kind, const AsideValue& v) {
  return read_aside<FieldType>(v, [kind](json::Reader& r) { return read_options_json(kind, r); });
}

}  // namespace

// Gives the line counter a name inside Schema, so that read() and read_entry() can pass one along
// by reference.
struct Schema::ReadState : LineCounter {};

// Reads one entry object with its keys in any order. The first pass takes the name and saves the
// "type" and "options" texts; the second interprets them.
JsonResult<FieldEntry> Schema::read_entry(json::Source& in, ReadState& lines) {
  if (KEL_TRY(in.peek()) != json::Kind::Object) return common::err(json::invalid_type(in, "struct FieldEntry"));
  KEL_TRY_STATUS(in.begin_object());
  std::optional<std::string> name;
  // Repeated keys are kept here too, so a second "type" or "options" is reported in the second
  // pass, whereas a second "name" fails at once.
  std::vector<std::pair<bool, AsideValue>> aside;  // (is "type", value); other keys are skipped
  while (true) {
    const std::optional<std::string_view> key = KEL_TRY(in.next_key());
    if (!key) break;
    if (*key == "name") {
      if (name) return common::err(json::duplicate_field(in, "name"));
      name = KEL_TRY(json::read_string(in));
    } else if (*key == "type" || *key == "options") {
      const bool is_type = *key == "type";
      aside.emplace_back(is_type, KEL_TRY(set_aside(in, lines)));
    } else {
      KEL_TRY_STATUS(in.skip_value());
    }
  }
  if (!name) return common::err(json::missing_field(in, "name"));
  std::optional<FieldKind> kind;
  // Points into `aside`, which no longer grows at this stage; the loop below must bind by
  // reference for the pointer to outlive its iteration.
  const AsideValue* options = nullptr;
  std::optional<FieldType> type;
  // Whichever of the two comes second triggers read_type. For "options" followed by "type": "u64",
  // the options are only remembered at first, then read as u64 options once the kind is known.
  for (const auto& [is_type, value] : aside) {
    if (is_type) {
      if (kind) return common::err(json::duplicate_field(in, "type"));
      kind = KEL_TRY(read_kind(value));
      if (options != nullptr) type = KEL_TRY(read_type(*kind, *options));
    } else {
      if (options != nullptr) return common::err(json::duplicate_field(in, "options"));
      options = &value;
      if (kind) type = KEL_TRY(read_type(*kind, value));
    }
  }
  // With both keys absent, the missing "type" is the one reported.
  if (!kind) return common::err(json::missing_field(in, "type"));
  if (!type) return common::err(json::missing_field(in, "options"));
  return FieldEntry(std::move(*name), std::move(*type));
}

JsonResult<Schema> Schema::read(json::Source& in) {
  if (KEL_TRY(in.peek()) != json::Kind::Array) return common::err(json::invalid_type(in, "struct Schema"));
  auto data = std::make_shared<Data>();
  // One counter serves the whole array, so later entries continue the line scan instead of
  // starting again from the top.
  ReadState lines;
  KEL_TRY_STATUS(json::read_array(in, [&](json::Source& s) -> JsonStatus {
    FieldEntry entry = KEL_TRY(read_entry(s, lines));
    // Same rule as in add_field: the id is the position in the array. An error in one entry drops
    // everything read so far, so no partial schema is returned.
    const Field field{static_cast<std::uint32_t>(data->entries.size())};
    if (!data->names.emplace(entry.name(), field).second) {
      // A builder would stop the program on this; stored data only gets an error.
      return common::err(s.error(common::format("duplicate field name {} in schema", common::debug_str(entry.name()))));
    }
    data->entries.push_back(std::move(entry));
    return common::Unit{};
  }));
  return Schema(std::move(data));
}

}  // namespace morvane::schema
