/*
 * Turns an AppError's variant payload into text, as a Spanish message or as a debug form naming
 * the alternative and its fields. Both visitors have one lambda per alternative and no catch-all,
 * so a new alternative must be handled in each before this builds. The storage-full test reads the
 * payload's error kind, so rewording messages cannot affect it.
 */
#include "yelto-state/src/lib/app_error.h"

#include "morvane-common/overloaded.h"

namespace yelto::state {

using morvane::common::debug_str;
using morvane::common::format;
using morvane::common::Overloaded;

// Other returns its text with no prefix, unlike the rest.
std::string AppError::display() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return format("entrada/salida: {}", e.error); },
          [](const Serialization& e) { return format("serialización: {}", e.error.to_string()); },
          [](const Skipped& e) { return format("item omitido: {}", e.reason); },
          [](const LimitExceeded& e) { return format("límite superado: {} ({})", e.what, e.detail); },
          [](const Timeout& e) { return format("tiempo de espera agotado: {}", e.text); },
          [](const Auth& e) { return format("autenticación: {}", e.text); },
          [](const Throttled& e) {
            return format("throttling (reintentar tras {}s)", e.retry_after_secs);
          },
          [](const Other& e) { return e.text; },
      },
      payload_);
}

// The patterns hold lone braces, which std::format would reject unless doubled. A Throttled of 30
// seconds gives Throttled { retry_after_secs: 30 }.
std::string AppError::debug() const {
  return std::visit(
      Overloaded{
          [](const Io& e) {
            // An Io may hold no error, so that is tested before the dereference.
            return format("Io({})", e.error ? e.error->debug() : std::string("None"));
          },
          [](const Serialization& e) { return format("Serialization({})", e.error.debug_string()); },
          [](const Skipped& e) { return format("Skipped { reason: {} }", debug_str(e.reason)); },
          [](const LimitExceeded& e) {
            return format("LimitExceeded { what: {}, detail: {} }", debug_str(e.what),
                          debug_str(e.detail));
          },
          [](const Timeout& e) { return format("Timeout({})", debug_str(e.text)); },
          [](const Auth& e) { return format("Auth({})", debug_str(e.text)); },
          [](const Throttled& e) {
            return format("Throttled { retry_after_secs: {} }", e.retry_after_secs);
          },
          [](const Other& e) { return format("Other({})", debug_str(e.text)); },
      },
      payload_);
}

bool is_storage_full(const AppError& error) {
  // get_if gives null for any other alternative, hence the order of the tests below; an Io without
  // an error counts as not full.
  const auto* io = std::get_if<AppError::Io>(&error.payload());
  return io != nullptr && io->error && io->error->kind() == morvane::common::IoErrorKind::StorageFull;
}

void append_display(std::string& out, const AppError& error) { out += error.display(); }

}  // namespace yelto::state
