/*
 * Rewrites errors about a file's content as DataCorruption that says where the damage lies. The
 * place helpers word the spot, and damaged_file either wraps the message through corruption() or
 * returns the error as it came. A record without a path can be wrapped again, so an outer call can
 * still add one.
 */
#include "morvane/src/error/damage.h"

#include "morvane-common/fmt.h"
#include "morvane-common/utf8.h"

namespace morvane {

using common::debug_str;
using common::format;

namespace {

DataCorruption corruption(std::string_view path, std::string_view place, std::string_view message) {
  std::string comment = place.empty() ? std::string(message) : format("{}: {}", place, message);
  if (path.empty()) return DataCorruption::comment_only(std::move(comment));
  return DataCorruption::with_path(std::string(path), std::move(comment));
}

}  // namespace

std::string field_place(std::string_view field) { return format("field {}", debug_str(field)); }

std::string term_place(std::string_view field, std::span<const uint8_t> term) {
  std::string out = field_place(field);
  if (common::utf8::is_valid(term)) {
    common::format_append(out, ", term {}",
                          debug_str(std::string_view(reinterpret_cast<const char*>(term.data()), term.size())));
    return out;
  }
  out += ", term [";
  // The unsigned conversion prints bytes as numbers: 255 and 0 give [255, 0].
  for (size_t i = 0; i < term.size(); ++i) common::format_append(out, i == 0 ? "{}" : ", {}", unsigned{term[i]});
  out += "]";
  return out;
}

std::string document_place(uint32_t doc) { return format("document {}", doc); }

EngineError damaged_file(const common::IoErrorPtr& e, std::string_view path, std::string_view place) {
  // An OS code or a lack of memory does not show bad content, so such errors stay I/O errors; null
  // leaves here before e is dereferenced below.
  if (e == nullptr || e->os_code() || e->kind() == common::IoErrorKind::OutOfMemory) return EngineError(e);
  return corruption(path, place, e->message());
}

EngineError damaged_file(EngineError e, std::string_view path, std::string_view place) {
  if (const auto* io = e.get_if<EngineError::IoError>()) return damaged_file(io->io_error, path, place);
  if (const auto* d = e.get_if<DeserializeError>()) return corruption(path, place, d->display());
  // Wrapping again puts the new place in front: "bad length" at "document 7" becomes "document 7:
  // bad length". A record that has a path keeps it and its comment.
  if (const auto* c = e.get_if<DataCorruption>(); c != nullptr && !c->filepath) {
    return corruption(path, place, c->comment);
  }
  return e;
}

}  // namespace morvane
