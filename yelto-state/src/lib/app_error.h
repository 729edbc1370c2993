// AppError: the error type of the application layer (start-up, application engine, background
// jobs, commands). Its display text is Spanish and is what the page shows when a command fails;
// its debug form goes into fatal start-up messages. Engine and database errors have no variants of
// their own: they travel as Other holding their display text.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "morvane-common/fmt.h"
#include "morvane-common/io_error.h"
#include "morvane-common/json.h"
#include "morvane-common/result.h"

namespace yelto::state {

class AppError {
 public:
  // Variants in declared order.
  enum class Kind { Io, Serialization, Skipped, LimitExceeded, Timeout, Auth, Throttled, Other };

  struct Io {
    morvane::common::IoErrorPtr error;
  };
  struct Serialization {
    morvane::common::json::Error error;
  };
  struct Skipped {
    std::string reason;
  };
  struct LimitExceeded {
    std::string what;
    std::string detail;
  };
  struct Timeout {
    std::string text;
  };
  struct Auth {
    std::string text;
  };
  struct Throttled {
    std::uint64_t retry_after_secs;
  };
  struct Other {
    std::string text;
  };
  using Payload =
      std::variant<Io, Serialization, Skipped, LimitExceeded, Timeout, Auth, Throttled, Other>;

  // From any variant's record: AppError e = AppError::Timeout{"..."};
  template <class P, std::enable_if_t<std::is_constructible_v<Payload, P&&>, int> = 0>
  AppError(P&& payload) : payload_(std::forward<P>(payload)) {}

  static AppError io(morvane::common::IoErrorPtr error) { return Io{std::move(error)}; }
  static AppError serialization(morvane::common::json::Error error) {
    return Serialization{std::move(error)};
  }
  static AppError skipped(std::string reason) { return Skipped{std::move(reason)}; }
  static AppError limit_exceeded(std::string what, std::string detail) {
    return LimitExceeded{std::move(what), std::move(detail)};
  }
  static AppError timeout(std::string text) { return Timeout{std::move(text)}; }
  static AppError auth(std::string text) { return Auth{std::move(text)}; }
  static AppError throttled(std::uint64_t retry_after_secs) { return Throttled{retry_after_secs}; }
  static AppError other(std::string text) { return Other{std::move(text)}; }
  // An engine or database error: Other with the error's display text (format's "{}").
  template <class E>
  static AppError from_engine(const E& error) {
    return Other{morvane::common::format("{}", error)};
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }

  // The Spanish text: "entrada/salida: {}", "serialización: {}", "item omitido: {}",
  // "límite superado: {} ({})", "tiempo de espera agotado: {}", "autenticación: {}",
  // "throttling (reintentar tras {}s)", or Other's text alone.
  std::string display() const;
  // Variant name and payload: Timeout("x"), Skipped { reason: "x" }, Throttled { retry_after_secs:
  // 30 }, Io(<the I/O error's debug form>), Serialization(<the JSON error's debug form>).
  std::string debug() const;

 private:
  Payload payload_;
};

// Whether the error is a full disk's: an Io error of kind StorageFull (a commit that failed for want
// of space answers one, DocWriter::commit).
bool is_storage_full(const AppError& error);

// format("{}", error) writes the display text.
void append_display(std::string& out, const AppError& error);

// What the application's fallible operations answer.
using AppStatus = morvane::common::Status<AppError>;
template <class T>
using AppResult = morvane::common::Result<T, AppError>;

}  // namespace yelto::state
