// The engine's handle on one index folder: the managed directory holding its files, the schema
// and settings, the two tokenizer managers and the inventory of live segment metas.
//
// Index::open_or_create turns an empty folder into a new index (writing the first "meta.json")
// or opens the index in it and refuses it when its stored schema differs from the expected one.
// Copies share the managed-file list, the schema, the tokenizer managers and the inventory.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "morvane-common/result.h"
#include "morvane/src/directory/directory.h"
#include "morvane/src/directory/managed_directory.h"
#include "morvane/src/error/engine_error.h"
#include "morvane/src/index/index_meta.h"
#include "morvane/src/index/segment_meta.h"
#include "morvane/src/schema/schema.h"
#include "morvane/src/tokenizer/tokenizer_manager.h"

namespace morvane::index {

inline constexpr char kMetaFileName[] = "meta.json";
// The last operation stamp meta.json may hold, and so the last one a writer hands out. Stamps
// count up from 0, one per operation of a writer, and never repeat: a stamp past it was never
// handed out (the next ones would soon wrap to 0).
inline constexpr Opstamp kMaxOpstamp = (Opstamp{1} << 63) - 1;

// The choices for a new or opened index.
struct IndexBuilder {
  IndexSettings index_settings;
  tokenizer::TokenizerManager tokenizers;
  tokenizer::TokenizerManager fast_field_tokenizers;
  std::optional<schema::Schema> schema;

  IndexBuilder& set_schema(schema::Schema s) {
    schema = std::move(s);
    return *this;
  }
  // The schema, or IndexBuilderMissingArgument "schema".
  common::Result<schema::Schema, EngineError> require_schema() const;
  // No schema: "no schema passed"; a sort field must name a fast field of the schema.
  common::Status<EngineError> validate_settings() const;
};

class Index;

// A segment being written or read: an index copy and the segment's meta.
struct Segment {
  std::shared_ptr<const Index> index;
  SegmentMeta meta;

  // Creates one component file through the managed directory (recorded in the managed list
  // first; the footer is added when the writer is terminated). OpenWriteError on failure.
  common::Result<directory::BufferedWriter, EngineError> open_write(SegmentComponent component) const;
  // Opens one component file, its footer checked and stripped. OpenReadError on failure.
  common::Result<common::FileSlice, EngineError> open_read(SegmentComponent component) const;
};

class Index {
 public:
  static common::Result<Index, EngineError> open_or_create(const directory::Directory& dir, schema::Schema schema);
  // Reads "meta.json" and registers its segment metas in `inventory`.
  static common::Result<IndexMeta, EngineError> load_metas(const directory::Directory& dir,
                                                   const SegmentMetaInventory& inventory);
  static common::Result<bool, OpenReadError> meta_file_exists(const directory::Directory& dir);
  // Writes the first metas of a new index and syncs the folder.
  static common::Status<EngineError> create(const schema::Schema& schema, const IndexSettings& settings,
                                    const directory::ManagedDirectory& dir);
  static Index from_parts(directory::ManagedDirectory dir, const IndexMeta& metas, SegmentMetaInventory inventory);

  void replace_tokenizers(tokenizer::TokenizerManager m) { tokenizers_ = std::move(m); }
  void replace_fast_field_tokenizers(tokenizer::TokenizerManager m) { fast_field_tokenizers_ = std::move(m); }

  // A new segment: random id, max_doc 0, tracked in the inventory (its files count as living).
  Segment new_segment() const;
  // The current metas of this index's folder, tracked in its inventory.
  common::Result<IndexMeta, EngineError> load_metas() const { return load_metas(*directory_, inventory_); }
  // Every file a live segment meta names, plus "meta.json": what garbage collection keeps.
  std::set<std::string> living_files() const;

  const directory::ManagedDirectory& directory() const { return *directory_; }
  const schema::Schema& schema() const { return schema_; }
  const IndexSettings& settings() const { return settings_; }
  const tokenizer::TokenizerManager& tokenizers() const { return tokenizers_; }
  const tokenizer::TokenizerManager& fast_field_tokenizers() const { return fast_field_tokenizers_; }
  const SegmentMetaInventory& inventory() const { return inventory_; }

 private:
  Index(std::shared_ptr<const directory::ManagedDirectory> dir, schema::Schema schema, IndexSettings settings,
        SegmentMetaInventory inventory)
      : directory_(std::move(dir)), schema_(std::move(schema)), settings_(std::move(settings)),
        inventory_(std::move(inventory)) {}

  std::shared_ptr<const directory::ManagedDirectory> directory_;
  schema::Schema schema_;
  IndexSettings settings_;
  tokenizer::TokenizerManager tokenizers_;
  tokenizer::TokenizerManager fast_field_tokenizers_;
  SegmentMetaInventory inventory_;
};

// Writes "meta.json": the pretty text and a line feed, after a sync of the folder, through an
// atomic write (which registers "meta.json" in the managed list).
common::Status<EngineError> save_metas(const IndexMeta& meta, const directory::Directory& dir);

}  // namespace morvane::index
