/*
 * Turns index metadata into pretty JSON text and reads it back through small readers, driven by
 * tables that bind a member's name to the reader for its field. Reading fills a plain MetaEntry
 * first and registers segments in the inventory only after the whole text has parsed, so an error
 * at any depth leaves the inventory untouched. Writing leaves out some values that the reader
 * assumes when a member is absent, so the struct defaults and the writer's conditions have to
 * change together.
 */
#include "morvane/src/index/index_meta.h"

#include <array>

#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "morvane/src/directory/footer.h"

namespace morvane::index {

namespace json = common::json;
using common::err;
using common::Unit;

namespace {

// Both tables are indexed by the enum's numeric value, so they must follow the declaration order
// of Order and Compressor: "Desc" sits at 1 because Order::Desc is 1. A swapped entry would
// silently write the wrong name.
constexpr std::array<std::string_view, 2> kOrderNames = {"Asc", "Desc"};
constexpr std::array<std::string_view, 2> kCompressorNames = {"none", "lz4"};

json::JsonResult<Compressor> read_compressor(json::Source& src) {
  if (KEL_TRY(src.peek()) != json::Kind::String) return err(json::invalid_type(src, "a string"));
  const std::string name(KEL_TRY(src.read_string()));
  if (name == "none") return Compressor::None;
  if (name == "lz4") return Compressor::Lz4;
  // Tested as a prefix, so that a name with something after it, such as "zstd(level=3)", gets this
  // message rather than the unknown-variant one.
  if (name.starts_with("zstd")) {
    return err(src.error(
        "unsupported variant `zstd`, please enable Morvane's `zstd-compression` feature"));
  }
  return err(json::unknown_variant(src, name, kCompressorNames));
}

// The position read_variant finds in kOrderNames is cast straight to the enum: "Desc" gives 1 and
// so Order::Desc.
json::JsonResult<Order> read_order(json::Source& src) {
  return static_cast<Order>(KEL_TRY(json::read_variant(src, kOrderNames, json::VariantForm::StringOrMap)));
}

json::JsonResult<IndexSortByField> read_sort_by_field(json::Source& src) {
  static constexpr json::BoundField<IndexSortByField> kFields[] = {
      {"field", json::Presence::Required, json::member<&IndexSortByField::field, json::read_string>},
      {"order", json::Presence::Required, json::member<&IndexSortByField::order, read_order>}};
  IndexSortByField out;
  KEL_TRY_STATUS(json::read_bound_record(src, "IndexSortByField", kFields, out));
  return out;
}

json::JsonResult<std::optional<IndexSortByField>> read_nullable_sort_by_field(json::Source& src) {
  return json::read_nullable(src, read_sort_by_field);
}

json::JsonResult<IndexSettings> read_settings(json::Source& src) {
  using json::Presence;
  using S = IndexSettings;
  static constexpr json::BoundField<S> kFields[] = {
      {"sort_by_field", Presence::ObjectOptional, json::member<&S::sort_by_field, read_nullable_sort_by_field>},
      {"docstore_compression", Presence::Optional, json::member<&S::docstore_compression, read_compressor>},
      {"docstore_compress_dedicated_thread", Presence::Optional,
       json::member<&S::docstore_compress_dedicated_thread, json::read_bool>},
      {"docstore_blocksize", Presence::Optional, json::member<&S::docstore_blocksize, json::read_u64>}};
  // Starts with the struct's defaults, so a member missing from the text keeps them: lz4, the
  // dedicated thread on and a block size of 16384.
  IndexSettings out;
  KEL_TRY_STATUS(json::read_bound_record(src, "IndexSettings", kFields, out));
  return out;
}

json::JsonResult<DeleteMeta> read_delete_meta(json::Source& src) {
  static constexpr json::BoundField<DeleteMeta> kFields[] = {
      {"num_deleted_docs", json::Presence::Required, json::member<&DeleteMeta::num_deleted_docs, json::read_u32>},
      {"opstamp", json::Presence::Required, json::member<&DeleteMeta::opstamp, json::read_u64>}};
  DeleteMeta out;
  KEL_TRY_STATUS(json::read_bound_record(src, "DeleteMeta", kFields, out));
  return out;
}

json::JsonResult<std::optional<DeleteMeta>> read_nullable_delete_meta(json::Source& src) {
  return json::read_nullable(src, read_delete_meta);
}

json::JsonResult<SegmentId> read_segment_id(json::Source& src) {
  if (KEL_TRY(src.peek()) != json::Kind::String)
    return err(json::invalid_type(src, "a formatted UUID string"));
  const std::string text(KEL_TRY(src.read_string()));
  // Parsing takes more forms than to_json writes: an id in braces or upper case is accepted here
  // and goes back out hyphenated in lower case.
  auto id = SegmentId::parse(text);
  if (!id.ok()) return err(src.error("UUID parsing failed: " + id.error()));
  return *id;
}

// A segment entry as it is read; the id is required, so it is set once reading succeeds.
struct SegmentEntry {
  std::optional<SegmentId> id;
  std::uint32_t max_doc = 0;
  std::optional<DeleteMeta> deletes;
};

// Wraps the id because the entry's field is an optional. Unlike the nullable readers it lets null
// fail, since read_segment_id takes only a string; read_segment relies on this when it
// dereferences the id.
json::JsonResult<std::optional<SegmentId>> read_some_segment_id(json::Source& src) {
  return std::optional<SegmentId>(KEL_TRY(read_segment_id(src)));
}

json::JsonResult<InnerSegmentMeta> read_segment(json::Source& src) {
  static constexpr json::BoundField<SegmentEntry> kFields[] = {
      {"segment_id", json::Presence::Required, json::member<&SegmentEntry::id, read_some_segment_id>},
      {"max_doc", json::Presence::Required, json::member<&SegmentEntry::max_doc, json::read_u32>},
      {"deletes", json::Presence::ObjectOptional, json::member<&SegmentEntry::deletes, read_nullable_delete_meta>}};
  SegmentEntry entry;
  KEL_TRY_STATUS(json::read_bound_record(src, "InnerSegmentMeta", kFields, entry));
  // A segment cannot have deleted more documents than it holds; letting it through would make the
  // live-document count wrap around.
  if (entry.deletes && entry.deletes->num_deleted_docs > entry.max_doc) {
    return err(src.error(common::format(
        "invalid value: {} deleted documents, expected at most max_doc ({})",
        entry.deletes->num_deleted_docs, entry.max_doc)));
  }
  // The flag starts false for a segment read from the text, so its temporary document store is not
  // protected; a segment made by new_inner_segment_meta starts with true.
  return InnerSegmentMeta{*entry.id, entry.max_doc, entry.deletes, std::make_shared<std::atomic<bool>>(false)};
}

void write_settings(json::Writer& w, const IndexSettings& s) {
  w.begin_object();
  // An unset sort field is left out altogether, unlike a segment's deletes, which are written as
  // an explicit null.
  if (s.sort_by_field) {
    w.key("sort_by_field").begin_object();
    w.key("field").string(s.sort_by_field->field);
    w.key("order").string(kOrderNames[static_cast<std::size_t>(s.sort_by_field->order)]);
    w.end_object();
  }
  w.key("docstore_compression")
      .string(kCompressorNames[static_cast<std::size_t>(s.docstore_compression)]);
  // Written only when false: the reader keeps true for a missing member, so the setting survives a
  // round trip either way.
  if (!s.docstore_compress_dedicated_thread) w.key("docstore_compress_dedicated_thread").boolean(false);
  w.key("docstore_blocksize").u64(s.docstore_blocksize);
  w.end_object();
}

}  // namespace

std::string IndexMeta::to_json() const {
  std::string out;
  json::Writer w(out, {json::Style::Pretty});
  w.begin_object();
  w.key("index_settings");
  write_settings(w, index_settings);
  w.key("segments").begin_array();
  for (const SegmentMeta& seg : segments) {
    w.begin_object();
    w.key("segment_id").string(seg.id().hyphenated());
    w.key("max_doc").u64(seg.max_doc());
    w.key("deletes");
    if (seg.deletes()) {
      w.begin_object();
      w.key("num_deleted_docs").u64(seg.deletes()->num_deleted_docs);
      w.key("opstamp").u64(seg.deletes()->opstamp);
      w.end_object();
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.key("schema");
  schema.write(w);
  w.key("opstamp").u64(opstamp);
  if (payload) w.key("payload").string(*payload);
  w.end_object();
  return out;
}

namespace {

// meta.json as it is read; the schema is required, so it is set once reading succeeds.
struct MetaEntry {
  std::vector<InnerSegmentMeta> segments;
  IndexSettings settings;
  std::optional<schema::Schema> schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;
};

// Appends in array order and stops at the first entry that fails; the entries gathered so far go
// away with the MetaEntry.
json::JsonStatus read_segments(MetaEntry& meta, json::Source& src) {
  if (KEL_TRY(src.peek()) != json::Kind::Array) return err(json::invalid_type(src, "a sequence"));
  return json::read_array(src, [&](json::Source& e) -> json::JsonStatus {
    meta.segments.push_back(KEL_TRY(read_segment(e)));
    return Unit{};
  });
}

json::JsonStatus read_schema(MetaEntry& meta, json::Source& src) {
  if (KEL_TRY(src.peek()) != json::Kind::Array) return err(json::invalid_type(src, "struct Schema"));
  meta.schema = KEL_TRY(schema::Schema::read(src));
  return Unit{};
}

json::JsonResult<std::optional<std::string>> read_payload(json::Source& src) {
  return json::read_nullable(src, json::read_string);
}

}  // namespace

common::Result<IndexMeta, json::Error> deserialize_index_meta(
    std::string_view text, const SegmentMetaInventory& inventory) {
  using json::Presence;
  static constexpr json::BoundField<MetaEntry> kFields[] = {
      {"segments", Presence::Required, read_segments},
      {"index_settings", Presence::Optional, json::member<&MetaEntry::settings, read_settings>},
      {"schema", Presence::Required, read_schema},
      {"opstamp", Presence::Required, json::member<&MetaEntry::opstamp, json::read_u64>},
      {"payload", Presence::ObjectOptional, json::member<&MetaEntry::payload, read_payload>}};
  MetaEntry entry;
  auto read_all = [&](json::Source& src) -> json::JsonResult<Unit> {
    KEL_TRY_STATUS(json::read_bound_record(src, "UntrackedIndexMeta", kFields, entry));
    return Unit{};
  };
  // An error in the text returns here, before the inventory is touched. Past this line the
  // required members have been read, which is why the schema is dereferenced below without a
  // check.
  KEL_TRY_STATUS(json::read_text(text, read_all));
  IndexMeta meta;
  meta.index_settings = std::move(entry.settings);
  meta.schema = std::move(*entry.schema);
  meta.opstamp = entry.opstamp;
  meta.payload = std::move(entry.payload);
  // Tracking comes last, once nothing in the text can fail any more. The meta holds the returned
  // handles, so its segments count as live at least as long as it keeps them.
  for (auto& inner : entry.segments) meta.segments.push_back(inventory.track(std::move(inner)));
  return meta;
}

}  // namespace morvane::index
