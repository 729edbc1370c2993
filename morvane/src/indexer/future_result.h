// FutureResult: the pending result of a task scheduled on the segment updater's threads. Either it
// failed before starting (the error is kept), or it waits on a one-shot channel that the task's job
// sends its result through. A job dropped without sending makes wait() answer SystemError with the
// fixed failure message of the task's kind.
//
// A FutureResult may be released without waiting: the task still runs; its result is discarded.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "morvane-common/channel.h"
#include "morvane-common/result.h"
#include "morvane/src/error/engine_error.h"

namespace morvane::indexer {

template <class T>
class FutureResult {
 public:
  using Value = common::Result<T, EngineError>;
  using Sender = common::OneshotSender<Value>;

  static FutureResult failed(EngineError error) {
    FutureResult f;
    f.failed_ = std::move(error);
    return f;
  }
  // An in-flight result and the sender its job answers through.
  static std::pair<FutureResult, Sender> create(std::string failure_message) {
    auto [tx, rx] = common::oneshot<Value>();
    FutureResult f;
    f.receiver_ = std::move(rx);
    f.failure_message_ = std::move(failure_message);
    return {std::move(f), std::move(tx)};
  }

  FutureResult(FutureResult&&) noexcept = default;
  FutureResult& operator=(FutureResult&&) noexcept = default;

  Value wait() && {
    if (failed_) return common::err(std::move(*failed_));
    auto received = receiver_.recv();
    if (!received.ok()) return common::err(EngineError::system_error(failure_message_));
    return std::move(received).value();
  }

 private:
  FutureResult() = default;
  std::optional<EngineError> failed_;
  common::OneshotReceiver<Value> receiver_;
  std::string failure_message_;
};

inline constexpr char kUpdaterFutureFailure[] =
    "A segment_updater future did not succeed. This should never happen.";
inline constexpr char kMergeFutureFailure[] = "Merge operation failed.";

}  // namespace morvane::indexer
