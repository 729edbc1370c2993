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

constexpr std::array<std::string_view, 2> kOrderNames = {"Asc", "Desc"};
constexpr std::array<std::string_view, 2> kCompressorNames = {"none", "lz4"};

json::JsonResult<Compressor> read_compressor(json::Source& src) {
  if (KEL_TRY(src.peek()) != json::Kind::String) return err(json::invalid_type(src, "a string"));
  const std::string name(KEL_TRY(src.read_string()));
  if (name == "none") return Compressor::None;
  if (name == "lz4") return Compressor::Lz4;
  if (name.starts_with("zstd")) {
    return err(src.error(
        "unsupported variant `zstd`, please enable Morvane's `zstd-compression` feature"));
  }
  return err(json::unknown_variant(src, name, kCompressorNames));
}

json::JsonResult<IndexSortByField> read_sort_by_field(json::Source& src) {
  static constexpr json::Field kFields[] = {{"field"}, {"order"}};
  static constexpr json::RecordShape kShape{"IndexSortByField", kFields};
  IndexSortByField out;
  KEL_TRY_STATUS(json::read_record(src, kShape, [&](std::size_t i, json::Source& s) -> json::JsonStatus {
    if (i == 0) {
      out.field = KEL_TRY(json::read_string(s));
    } else {
      out.order = static_cast<Order>(
          KEL_TRY(json::read_variant(s, kOrderNames, json::VariantForm::StringOrMap)));
    }
    return Unit{};
  }));
  return out;
}

json::JsonResult<IndexSettings> read_settings(json::Source& src) {
  using json::Presence;
  static constexpr json::Field kFields[] = {{"sort_by_field", Presence::ObjectOptional},
                                            {"docstore_compression", Presence::Optional},
                                            {"docstore_compress_dedicated_thread", Presence::Optional},
                                            {"docstore_blocksize", Presence::Optional}};
  static constexpr json::RecordShape kShape{"IndexSettings", kFields};
  IndexSettings out;
  KEL_TRY_STATUS(json::read_record(src, kShape, [&](std::size_t i, json::Source& s) -> json::JsonStatus {
    switch (i) {
      case 0: out.sort_by_field = KEL_TRY(json::read_nullable(s, read_sort_by_field)); break;
      case 1: out.docstore_compression = KEL_TRY(read_compressor(s)); break;
      case 2: out.docstore_compress_dedicated_thread = KEL_TRY(json::read_bool(s)); break;
      case 3: out.docstore_blocksize = KEL_TRY(json::read_u64(s)); break;
    }
    return Unit{};
  }));
  return out;
}

json::JsonResult<DeleteMeta> read_delete_meta(json::Source& src) {
  static constexpr json::Field kFields[] = {{"num_deleted_docs"}, {"opstamp"}};
  static constexpr json::RecordShape kShape{"DeleteMeta", kFields};
  DeleteMeta out;
  KEL_TRY_STATUS(json::read_record(src, kShape, [&](std::size_t i, json::Source& s) -> json::JsonStatus {
    if (i == 0) {
      out.num_deleted_docs = KEL_TRY(json::read_u32(s));
    } else {
      out.opstamp = KEL_TRY(json::read_u64(s));
    }
    return Unit{};
  }));
  return out;
}

json::JsonResult<SegmentId> read_segment_id(json::Source& src) {
  if (KEL_TRY(src.peek()) != json::Kind::String)
    return err(json::invalid_type(src, "a formatted UUID string"));
  const std::string text(KEL_TRY(src.read_string()));
  auto id = SegmentId::parse(text);
  if (!id.ok()) return err(src.error("UUID parsing failed: " + id.error()));
  return *id;
}

json::JsonResult<InnerSegmentMeta> read_segment(json::Source& src) {
  static constexpr json::Field kFields[] = {
      {"segment_id"}, {"max_doc"}, {"deletes", json::Presence::ObjectOptional}};
  static constexpr json::RecordShape kShape{"InnerSegmentMeta", kFields};
  std::optional<SegmentId> id;
  std::uint32_t max_doc = 0;
  std::optional<DeleteMeta> deletes;
  KEL_TRY_STATUS(json::read_record(src, kShape, [&](std::size_t i, json::Source& s) -> json::JsonStatus {
    switch (i) {
      case 0: id = KEL_TRY(read_segment_id(s)); break;
      case 1: max_doc = KEL_TRY(json::read_u32(s)); break;
      case 2: deletes = KEL_TRY(json::read_nullable(s, read_delete_meta)); break;
    }
    return Unit{};
  }));
  // A segment cannot have deleted more documents than it holds; letting it through would make the
  // live-document count wrap around.
  if (deletes && deletes->num_deleted_docs > max_doc) {
    return err(src.error(common::format(
        "invalid value: {} deleted documents, expected at most max_doc ({})",
        deletes->num_deleted_docs, max_doc)));
  }
  return InnerSegmentMeta{*id, max_doc, deletes, std::make_shared<std::atomic<bool>>(false)};
}

void write_settings(json::Writer& w, const IndexSettings& s) {
  w.begin_object();
  if (s.sort_by_field) {
    w.key("sort_by_field").begin_object();
    w.key("field").string(s.sort_by_field->field);
    w.key("order").string(kOrderNames[static_cast<std::size_t>(s.sort_by_field->order)]);
    w.end_object();
  }
  w.key("docstore_compression")
      .string(kCompressorNames[static_cast<std::size_t>(s.docstore_compression)]);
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

common::Result<IndexMeta, json::Error> deserialize_index_meta(
    std::string_view text, const SegmentMetaInventory& inventory) {
  using json::Presence;
  static constexpr json::Field kFields[] = {{"segments"},
                                            {"index_settings", Presence::Optional},
                                            {"schema"},
                                            {"opstamp"},
                                            {"payload", Presence::ObjectOptional}};
  static constexpr json::RecordShape kShape{"UntrackedIndexMeta", kFields};
  IndexSettings settings;
  std::vector<InnerSegmentMeta> segments;
  std::optional<schema::Schema> schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;
  auto read_all = [&](json::Source& src) -> json::JsonResult<Unit> {
    KEL_TRY_STATUS(json::read_record(src, kShape, [&](std::size_t i, json::Source& s) -> json::JsonStatus {
      switch (i) {
        case 0:
          if (KEL_TRY(s.peek()) != json::Kind::Array)
            return err(json::invalid_type(s, "a sequence"));
          KEL_TRY_STATUS(json::read_array(s, [&](json::Source& e) -> json::JsonStatus {
            segments.push_back(KEL_TRY(read_segment(e)));
            return Unit{};
          }));
          break;
        case 1: settings = KEL_TRY(read_settings(s)); break;
        case 2:
          if (KEL_TRY(s.peek()) != json::Kind::Array)
            return err(json::invalid_type(s, "struct Schema"));
          schema = KEL_TRY(schema::Schema::read(s));
          break;
        case 3: opstamp = KEL_TRY(json::read_u64(s)); break;
        case 4: payload = KEL_TRY(json::read_nullable(s, json::read_string)); break;
      }
      return Unit{};
    }));
    return Unit{};
  };
  KEL_TRY_STATUS(json::read_text(text, read_all));
  IndexMeta meta;
  meta.index_settings = std::move(settings);
  meta.schema = std::move(*schema);
  meta.opstamp = opstamp;
  meta.payload = std::move(payload);
  for (auto& inner : segments) meta.segments.push_back(inventory.track(std::move(inner)));
  return meta;
}

}  // namespace morvane::index
