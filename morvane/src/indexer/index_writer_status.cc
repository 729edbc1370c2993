#include "morvane/src/indexer/index_writer_status.h"

#include <mutex>

namespace morvane::indexer {

IndexWriterStatus::IndexWriterStatus(AddBatchReceiver receiver) : inner_(std::make_shared<Inner>()) {
  inner_->receiver = std::move(receiver);
}

std::optional<AddBatchReceiver> IndexWriterStatus::take_receiver_handle() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->receiver;
}

IndexWriterBomb IndexWriterStatus::create_bomb() const { return IndexWriterBomb(*this); }

void IndexWriterStatus::kill() const {
  inner_->alive.store(false, std::memory_order_release);
  std::optional<AddBatchReceiver> dropped;
  {
    std::unique_lock lock(inner_->mutex);
    dropped.swap(inner_->receiver);
  }
  // The receiver is released outside the lock: the last receiving end going frees the queued
  // batches.
}

}  // namespace morvane::indexer
