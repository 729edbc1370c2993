#include "yelto-state/src/lib/index_folder.h"

#include <filesystem>
#include <system_error>

#include "morvane-common/fmt.h"
#include "yelto-state/src/lib/text_rules.h"

namespace yelto::state {

namespace fs = std::filesystem;
using morvane::common::err;
using morvane::common::format;
using morvane::common::Unit;
using morvane::directory::MmapDirectory;

namespace {

// A version file longer than this cannot hold a version worth trimming; it is not read.
constexpr std::size_t kMaxVersionFileBytes = 4096;

AppStatus create_folder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(AppError::other(format("{}", morvane::common::io_error_from_errno(ec.value()))));
  return Unit{};
}

AppResult<MmapDirectory> open_directory(const std::string& folder) {
  auto dir = MmapDirectory::open(folder);
  if (!dir.ok()) return err(AppError::other(dir.error().display()));
  return std::move(dir).value();
}

// The version file's text; empty when it is missing, unreadable or too long.
std::string read_version_file(const MmapDirectory& dir) {
  auto handle = dir.get_file_handle(kSchemaVersionFile);
  if (!handle.ok()) return {};
  const std::size_t len = (*handle)->len();
  if (len > kMaxVersionFileBytes) return {};
  auto bytes = (*handle)->read_bytes(0, len);
  if (!bytes.ok()) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace

bool schema_version_matches(std::string_view version_file_text) {
  return trim_unicode_whitespace(version_file_text) == kSchemaVersion;
}

AppResult<DocumentIndex> open_index_folder(const std::string& folder) {
  KEL_TRY_STATUS(create_folder(folder));
  {
    // Read through the engine's directory, closed again before anything is deleted.
    MmapDirectory probe = KEL_TRY(open_directory(folder));
    if (!schema_version_matches(read_version_file(probe))) {
      std::error_code ignored;  // what cannot be deleted stays; the index is created over it
      fs::remove_all(folder, ignored);
      KEL_TRY_STATUS(create_folder(folder));
    }
  }
  auto [schema, fields] = build_schema();
  MmapDirectory dir = KEL_TRY(open_directory(folder));
  auto index = morvane::index::Index::open_or_create(dir, std::move(schema));
  if (!index.ok()) return err(AppError::from_engine(index.error()));
  DocumentIndex opened = KEL_TRY(DocumentIndex::create(std::move(index).value(), fields));
  auto written = dir.atomic_write(kSchemaVersionFile, morvane::directory::as_bytes(kSchemaVersion));
  if (!written.ok()) return err(AppError::other(format("{}", written.error())));
  return opened;
}

}  // namespace yelto::state
