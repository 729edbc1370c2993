// The index metadata ("meta.json"): settings, committed segments, schema, commit stamp and an
// optional payload; its pretty JSON text and the strict reader. The byte layout is described in
// morvane/src/directory/FORMATS.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/json.h"
#include "morvane-common/result.h"
#include "morvane/src/directory/version.h"
#include "morvane/src/index/segment_meta.h"
#include "morvane/src/schema/schema.h"

namespace morvane::index {

enum class Order : std::uint8_t { Asc, Desc };
enum class Compressor : std::uint8_t { None, Lz4 };

struct IndexSortByField {
  std::string field;
  Order order = Order::Asc;
  bool operator==(const IndexSortByField&) const = default;
};

struct IndexSettings {
  std::optional<IndexSortByField> sort_by_field;
  Compressor docstore_compression = Compressor::Lz4;
  bool docstore_compress_dedicated_thread = true;
  std::uint64_t docstore_blocksize = 16384;
  bool operator==(const IndexSettings&) const = default;
};

struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;
  schema::Schema schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;

  // The pretty text (without the final line feed that the file adds).
  std::string to_json() const;
};

// Reads a meta.json text. On success every segment record has been registered in `inventory`, in
// array order; on failure nothing has been registered.
common::Result<IndexMeta, common::json::Error> deserialize_index_meta(
    std::string_view text, const SegmentMetaInventory& inventory);

}  // namespace morvane::index
