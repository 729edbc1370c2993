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

// The version file's text; empty when it is missing or too long to hold a version. A file that is
// there but cannot be read now (a full table of open files, an error of a network file system) is
// an error naming it: the index it describes may well be whole, and must not be taken for one of
// another schema and deleted.
AppResult<std::string> read_version_file(const MmapDirectory& dir, const std::string& folder) {
  const auto unreadable = [&](const std::string& why) {
    return AppError::other(format("no se pudo leer {}/{} (la versión del índice), el índice se conserva: {}", folder,
                                  kSchemaVersionFile, why));
  };
  auto handle = dir.get_file_handle(kSchemaVersionFile);
  if (!handle.ok()) {
    if (handle.error().get_if<morvane::OpenReadError::FileDoesNotExist>() != nullptr) return std::string();
    return err(unreadable(handle.error().debug()));
  }
  const std::size_t len = (*handle)->len();
  if (len > kMaxVersionFileBytes) return std::string();
  auto bytes = (*handle)->read_bytes(0, len);
  if (!bytes.ok()) return err(unreadable(format("{}", bytes.error())));
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace

bool schema_version_matches(std::string_view version_file_text) {
  return trim_unicode_whitespace(version_file_text) == kSchemaVersion;
}

namespace {

// The engine's failures that lie in the bytes of the index's own files (see IndexOpenFailure).
bool damage(const morvane::EngineError& e) {
  using Kind = morvane::EngineError::Kind;
  switch (e.kind()) {
    case Kind::DataCorruption:
    case Kind::DeserializeError:
    case Kind::IncompatibleIndex:
      return true;
    case Kind::OpenReadError: {
      const auto* read = std::get_if<morvane::OpenReadError>(&e.variant());
      if (read == nullptr) return false;
      if (read->get_if<morvane::OpenReadError::FileDoesNotExist>() != nullptr ||
          read->get_if<morvane::OpenReadError::IncompatibleIndex>() != nullptr) {
        return true;
      }
      // A file whose footer is not where its length says (cut short or grown while the program
      // was closed) or does not parse fails its open with what its bytes held, not with an error
      // of the system: the file is damaged, whereas a read the system refused says nothing of it.
      const auto* io = read->get_if<morvane::OpenReadError::IoError>();
      if (io == nullptr || io->io_error == nullptr || io->io_error->os_code().has_value()) return false;
      const auto kind = io->io_error->kind();
      return kind == morvane::common::IoErrorKind::InvalidData || kind == morvane::common::IoErrorKind::UnexpectedEof;
    }
    default:
      return false;
  }
}

IndexOpenFailure failure(AppError e) { return IndexOpenFailure{std::move(e), false}; }

}  // namespace

AppResult<DocumentIndex> open_index_folder(const std::string& folder) {
  auto opened = try_open_index_folder(folder);
  if (!opened.ok()) return err(std::move(opened).error().error);
  return std::move(opened).value();
}

morvane::common::Result<DocumentIndex, IndexOpenFailure> try_open_index_folder(const std::string& folder) {
  if (auto made = create_folder(folder); !made.ok()) return err(failure(std::move(made).error()));
  {
    // Read through the engine's directory, closed again before anything is deleted.
    auto probe = open_directory(folder);
    if (!probe.ok()) return err(failure(std::move(probe).error()));
    auto version = read_version_file(*probe, folder);
    if (!version.ok()) return err(failure(std::move(version).error()));
    if (!schema_version_matches(*version)) {
      std::error_code ignored;  // what cannot be deleted stays; the index is created over it
      fs::remove_all(folder, ignored);
      if (auto made = create_folder(folder); !made.ok()) return err(failure(std::move(made).error()));
    }
  }
  auto [schema, fields] = build_schema();
  auto dir = open_directory(folder);
  if (!dir.ok()) return err(failure(std::move(dir).error()));
  auto index = morvane::index::Index::open_or_create(*dir, std::move(schema));
  if (!index.ok()) return err(IndexOpenFailure{AppError::from_engine(index.error()), damage(index.error())});
  auto opened = DocumentIndex::open(std::move(index).value(), fields);
  if (!opened.ok()) return err(IndexOpenFailure{AppError::from_engine(opened.error()), damage(opened.error())});
  auto written = dir->atomic_write(kSchemaVersionFile, morvane::directory::as_bytes(kSchemaVersion));
  if (!written.ok()) return err(failure(AppError::other(format("{}", written.error()))));
  return std::move(opened).value();
}

}  // namespace yelto::state
