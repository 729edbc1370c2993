// The shared status of an index writer's indexing threads: whether the writer is alive, and the
// receiving end of the operation channel from which each new indexing thread takes its handle.
//
// Every indexing thread holds a bomb on the status it was started under. A thread that ends
// because its channel ended defuses its bomb; a thread that ends any other way (an error, a fatal
// error unwinding its stack) releases it armed, and the explosion marks the writer killed: the
// alive flag goes false for good and the receiver is dropped, so no thread can be started under
// this status again and adding documents fails from then on.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "morvane-common/channel.h"
#include "morvane/src/indexer/operation.h"

namespace morvane::indexer {

using AddBatchReceiver = common::Receiver<AddBatch>;
using AddBatchSender = common::Sender<AddBatch>;

class IndexWriterBomb;

// A shared handle; copies share one status.
class IndexWriterStatus {
 public:
  explicit IndexWriterStatus(AddBatchReceiver receiver);

  bool is_alive() const { return inner_->alive.load(std::memory_order_acquire); }
  // A new handle on the channel's receiving end, or none once a thread under this status failed.
  std::optional<AddBatchReceiver> take_receiver_handle() const;
  IndexWriterBomb create_bomb() const;
  // Marks the writer killed (what an exploding bomb does).
  void kill() const;

 private:
  struct Inner {
    std::atomic<bool> alive{true};
    // Guards receiver.
    mutable std::shared_mutex mutex;
    std::optional<AddBatchReceiver> receiver;
  };
  std::shared_ptr<Inner> inner_;
};

class IndexWriterBomb {
 public:
  explicit IndexWriterBomb(IndexWriterStatus status) : status_(std::move(status)) {}
  IndexWriterBomb(IndexWriterBomb&& other) noexcept : status_(std::move(other.status_)) { other.status_.reset(); }
  IndexWriterBomb& operator=(IndexWriterBomb&&) = delete;
  IndexWriterBomb(const IndexWriterBomb&) = delete;
  ~IndexWriterBomb() {
    if (status_) status_->kill();
  }

  void defuse() { status_.reset(); }

 private:
  std::optional<IndexWriterStatus> status_;
};

}  // namespace morvane::indexer
