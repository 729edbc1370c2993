/*
 * Saves and loads the index's meta file and builds Index objects from it. open_or_create either
 * validates the builder's settings and saves a first meta file, or loads the existing one and
 * requires its schema to equal the caller's. Loading checks the text in stages, first UTF-8, then
 * the parse, then the operation stamps, and a failure at any of these stages is DataCorruption
 * naming the meta file. The inventory filled while loading goes into the Index, where new segments
 * are tracked and living_files collects file names.
 */
#include "morvane/src/index/index.h"

#include "morvane-common/fmt.h"
#include "morvane-common/json.h"
#include "morvane-common/log.h"
#include "morvane-common/utf8.h"

namespace morvane::index {

using common::debug_str;
using common::err;
using common::format;
using common::Unit;
using common::Result;
using common::Status;
using directory::ManagedDirectory;

namespace {
constexpr char kIndexTarget[] = "morvane::index::index";

// A stamp past kMaxOpstamp was never handed out, and a segment's deletes come from operations
// before the commit that saved it: a file that says otherwise is damaged, and a writer that trusted
// it would hand out stamps again that the file already names.

Status<EngineError> check_stamps(const IndexMeta& meta) {
  // The limit itself is still accepted.
  if (meta.opstamp > kMaxOpstamp) {
    return err(EngineError(DataCorruption::with_path(
        kMetaFileName, format("Meta file holds the operation stamp {}, beyond the last one a writer hands out ({})",
                              meta.opstamp, kMaxOpstamp))));
  }
  for (const SegmentMeta& segment : meta.segments) {
    const std::optional<Opstamp> deletes = segment.delete_opstamp();
    // A segment without deletes has nothing to compare. Equal stamps pass: under a commit stamped
    // 20, deletes stamped 20 are accepted and 21 is refused.
    if (deletes && *deletes > meta.opstamp) {
      return err(EngineError(DataCorruption::with_path(
          kMetaFileName, format("Segment {} holds deletes stamped {}, after the stamp of its commit ({})",
                                segment.id().hyphenated(), *deletes, meta.opstamp))));
    }
  }
  return Unit{};
}
// Log target of save_metas, whose lines therefore appear under another module path than those of
// load_metas.
constexpr char kUpdaterTarget[] = "morvane::indexer::segment_updater";
}  // namespace

// Returns a copy, so the builder keeps its schema for later calls.
Result<schema::Schema, EngineError> IndexBuilder::require_schema() const {
  if (!schema) return err(EngineError::index_builder_missing_argument("schema"));
  return *schema;
}

// Without a sort field, having a schema is enough. With one, the field must exist and be fast,
// because FastFieldsWriter::sort_order works out the document order from the field's fast column.
Status<EngineError> IndexBuilder::validate_settings() const {
  if (!schema) return err(EngineError::invalid_argument("no schema passed"));
  if (!index_settings.sort_by_field) return Unit{};
  const std::string& name = index_settings.sort_by_field->field;
  auto field = schema->get_field(name);
  if (!field) return err(EngineError::invalid_argument(format("Field to sort index {} not found in schema", name)));
  if (!schema->get_field_entry(*field).is_fast()) {
    return err(EngineError::invalid_argument(format(
        "Field {} is no fast field. Field needs to be a single value fast field to be used to sort an index",
        name)));
  }
  return Unit{};
}

Status<EngineError> save_metas(const IndexMeta& meta, const directory::Directory& dir) {
  KEL_LOG_INFO(kUpdaterTarget, "save metas");
  std::string text = meta.to_json();
  text += '\n';
  // Syncing comes before the meta file is replaced, since the new text may name segment files
  // written just before. In the other order, a crash could leave a meta file naming files whose
  // directory entries were lost.
  if (auto s = dir.sync_directory(); !s.ok()) return err(EngineError(s.error()));
  // The replacement is atomic, so a reader finds either the old text or the new one, not a partly
  // written file.
  if (auto w = dir.atomic_write(kMetaFileName, directory::as_bytes(text)); !w.ok())
    return err(EngineError(w.error()));
  KEL_LOG_DEBUG(kUpdaterTarget, "Saved metas {}", meta.to_json());
  return Unit{};
}

Result<bool, OpenReadError> Index::meta_file_exists(const directory::Directory& dir) {
  return dir.exists(kMetaFileName);
}

Result<IndexMeta, EngineError> Index::load_metas(const directory::Directory& dir,
                                                 const SegmentMetaInventory& inventory) {
  auto bytes = dir.atomic_read(kMetaFileName);
  // A failed read keeps its own error kind, so a missing or unreadable file is not reported as
  // corruption.
  if (!bytes.ok()) return err(EngineError(bytes.error()));
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Checked before the parse, so that the parser and the error message below, which quotes the
  // whole content, work on valid text.
  if (!common::utf8::is_valid(text)) {
    KEL_LOG_ERROR(kIndexTarget, "Meta data is not valid utf8.");
    return err(EngineError(
        DataCorruption::with_path(kMetaFileName, "Meta file does not contain valid utf8 file.")));
  }
  auto meta = deserialize_index_meta(text, inventory);
  if (!meta.ok()) {
    return err(EngineError(DataCorruption::with_path(
        kMetaFileName, format("Meta file cannot be deserialized. {}. Content: {}",
                              meta.error().debug_string(), debug_str(text)))));
  }
  KEL_TRY_STATUS(check_stamps(*meta));
  return std::move(*meta);
}

Status<EngineError> Index::create(const schema::Schema& schema, const IndexSettings& settings,
                                  const ManagedDirectory& dir) {
  // Apart from settings and schema the meta keeps its default values.
  IndexMeta meta;
  meta.index_settings = settings;
  meta.schema = schema;
  KEL_TRY_STATUS(save_metas(meta, dir));
  // The sync inside save_metas ran before the meta file was written, so it could not cover that
  // file's own directory entry; this second one can.
  if (auto s = dir.sync_directory(); !s.ok()) return err(EngineError(s.error()));
  return Unit{};
}

// Puts the directory behind a shared_ptr, so that copies of the Index, such as the one new_segment
// makes, work on the same ManagedDirectory object.
Index Index::from_parts(ManagedDirectory dir, const IndexMeta& metas, SegmentMetaInventory inventory) {
  return Index(std::make_shared<const ManagedDirectory>(std::move(dir)), metas.schema,
               metas.index_settings, std::move(inventory));
}

Result<Index, EngineError> Index::open_or_create(const directory::Directory& dir, schema::Schema schema) {
  IndexBuilder builder;
  builder.set_schema(std::move(schema));
  auto exists = meta_file_exists(dir);
  if (!exists.ok()) return err(EngineError(exists.error()));
  if (!*exists) {
    // Comes before the managed directory is opened, so refused settings return with no meta file
    // saved.
    KEL_TRY_STATUS(builder.validate_settings());
    ManagedDirectory managed = KEL_TRY(ManagedDirectory::open(dir.box_clone()));
    const schema::Schema s = KEL_TRY(builder.require_schema());
    KEL_TRY_STATUS(create(s, builder.index_settings, managed));
    // Repeats the settings and schema that create has just saved, which spares reading the file
    // back.
    IndexMeta meta;
    meta.index_settings = builder.index_settings;
    meta.schema = s;
    Index index = from_parts(std::move(managed), meta, SegmentMetaInventory());
    index.replace_tokenizers(builder.tokenizers);
    index.replace_fast_field_tokenizers(builder.fast_field_tokenizers);
    return index;
  }
  ManagedDirectory managed = KEL_TRY(ManagedDirectory::open(dir.box_clone()));
  // load_metas registers the stored segments here, and the index must receive this same inventory:
  // with a fresh one, living_files would leave out the files of those segments.
  SegmentMetaInventory inventory;
  IndexMeta meta = KEL_TRY(load_metas(managed, inventory));
  Index index = from_parts(std::move(managed), meta, inventory);
  index.replace_tokenizers(builder.tokenizers);
  // A different schema is an error and does not overwrite the stored one; this branch saves no
  // meta file.
  if (!(index.schema() == *builder.schema))
    return err(EngineError::schema_error("An index exists but the schema does not match."));
  return index;
}

// The file name comes from the segment's meta and the component, as in open_read, so a component
// written here is found again through the same meta.
Result<directory::BufferedWriter, EngineError> Segment::open_write(SegmentComponent component) const {
  auto w = index->directory().open_write(meta.relative_path(component));
  if (!w.ok()) return err(EngineError(std::move(w).error()));
  return std::move(w).value();
}

Result<common::FileSlice, EngineError> Segment::open_read(SegmentComponent component) const {
  auto r = index->directory().open_read(meta.relative_path(component));
  if (!r.ok()) return err(EngineError(std::move(r).error()));
  return std::move(r).value();
}

// The segment owns a copy of the Index, so it stays usable after this object is gone. Tracking the
// meta at once lets living_files include the segment's files before a commit names them.
Segment Index::new_segment() const {
  return Segment{std::make_shared<const Index>(*this), inventory_.track(new_inner_segment_meta())};
}

std::set<std::string> Index::living_files() const {
  std::set<std::string> files;
  for (const SegmentMeta& meta : inventory_.all()) files.merge(meta.list_files());
  // The meta file belongs to no segment, so it is added by hand; a caller that removes files
  // outside this set would otherwise remove it. It is present even when the inventory is empty.
  files.insert(kMetaFileName);
  return files;
}

}  // namespace morvane::index
