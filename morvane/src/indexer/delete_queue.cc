#include "morvane/src/indexer/delete_queue.h"

#include <mutex>
#include <utility>

namespace morvane::indexer {

struct DeleteQueueState {
  // Guards the three fields below.
  mutable std::shared_mutex mutex;
  std::vector<DeleteOperation> pending;
  std::weak_ptr<const DeleteBlock> last_block;
  // The flag that operations pushed now carry; replaced at every clear.
  std::shared_ptr<std::atomic<bool>> void_flag = std::make_shared<std::atomic<bool>>(false);

  // Takes the pending operations into a new last block, or gives none when nothing is pending.
  // Called with the link of the current last block locked for writing.
  std::shared_ptr<const DeleteBlock> flush(const std::shared_ptr<DeleteQueueState>& self);
};

// An immutable list of operations and the link to the next block, closed once.
class DeleteBlock {
 public:
  DeleteBlock(std::vector<DeleteOperation> operations, std::shared_ptr<DeleteQueueState> queue)
      : operations_(std::move(operations)), open_queue_(std::move(queue)) {}

  // A long chain whose blocks nobody else holds is released in a loop, not by recursion.
  ~DeleteBlock() {
    std::shared_ptr<const DeleteBlock> next = std::move(next_);
    while (next != nullptr && next.use_count() == 1) {
      // Ours is the only handle; only the queue's last block can gain a new one (through the
      // queue's weak reference), and its link is taken under the link lock like every link.
      std::shared_ptr<const DeleteBlock> after;
      {
        std::unique_lock lock(next->link_mutex_);
        after = std::move(next->next_);
      }
      next = std::move(after);
    }
  }

  const std::vector<DeleteOperation>& operations() const { return operations_; }

  // The next block, closing the link from the queue's pending operations when it is still open;
  // none when the link is open and nothing is pending.
  std::shared_ptr<const DeleteBlock> next() const {
    {
      std::shared_lock lock(link_mutex_);
      if (next_ != nullptr) return next_;
    }
    std::unique_lock lock(link_mutex_);
    if (next_ != nullptr) return next_;
    std::shared_ptr<const DeleteBlock> made = open_queue_->flush(open_queue_);
    if (made == nullptr) return nullptr;
    next_ = made;
    open_queue_.reset();  // the closed link no longer holds the queue
    return next_;
  }

 private:
  const std::vector<DeleteOperation> operations_;
  // Guards the link: open_queue_ and next_.
  mutable std::shared_mutex link_mutex_;
  // Open link: the queue; closed link: the next block.
  mutable std::shared_ptr<DeleteQueueState> open_queue_;
  mutable std::shared_ptr<const DeleteBlock> next_;
};

std::shared_ptr<const DeleteBlock> DeleteQueueState::flush(const std::shared_ptr<DeleteQueueState>& self) {
  std::unique_lock lock(mutex);
  if (pending.empty()) return nullptr;
  std::vector<DeleteOperation> taken;
  taken.swap(pending);
  auto block = std::make_shared<const DeleteBlock>(std::move(taken), self);
  last_block = block;
  return block;
}

DeleteQueue::DeleteQueue() : state_(std::make_shared<DeleteQueueState>()) {}

void DeleteQueue::push(DeleteOperation operation) {
  std::unique_lock lock(state_->mutex);
  operation.voided = state_->void_flag;
  state_->pending.push_back(std::move(operation));
}

Opstamp DeleteQueue::push_stamped(const Stamper& stamper, std::shared_ptr<const query::Weight> target) {
  std::unique_lock lock(state_->mutex);
  const Opstamp opstamp = stamper.stamp();
  state_->pending.push_back(DeleteOperation{opstamp, std::move(target), state_->void_flag});
  return opstamp;
}

void DeleteQueue::clear() {
  std::vector<DeleteOperation> dropped;
  {
    std::unique_lock lock(state_->mutex);
    state_->void_flag->store(true, std::memory_order_release);
    state_->void_flag = std::make_shared<std::atomic<bool>>(false);
    dropped.swap(state_->pending);
  }
  // The dropped weights are released outside the lock.
}

std::size_t DeleteQueue::pending_len() const {
  std::shared_lock lock(state_->mutex);
  return state_->pending.size();
}

DeleteCursor DeleteQueue::cursor() const {
  std::shared_ptr<const DeleteBlock> block;
  {
    std::shared_lock lock(state_->mutex);
    block = state_->last_block.lock();
  }
  if (block == nullptr) {
    std::unique_lock lock(state_->mutex);
    block = state_->last_block.lock();
    if (block == nullptr) {
      block = std::make_shared<const DeleteBlock>(std::vector<DeleteOperation>{}, state_);
      state_->last_block = block;
    }
  }
  const std::size_t position = block->operations().size();
  return DeleteCursor(std::move(block), position);
}

bool DeleteCursor::load_block() {
  while (true) {
    if (position_ < block_->operations().size()) return true;
    std::shared_ptr<const DeleteBlock> next = block_->next();
    if (next == nullptr) return false;
    block_ = std::move(next);
    position_ = 0;
  }
}

const DeleteOperation* DeleteCursor::get() {
  while (load_block()) {
    const DeleteOperation& op = block_->operations()[position_];
    if (!op.is_voided()) return &op;
    ++position_;
  }
  return nullptr;
}

bool DeleteCursor::advance() {
  if (get() == nullptr) return false;
  ++position_;
  return true;
}

void DeleteCursor::skip_to(Opstamp target) {
  while (const DeleteOperation* op = get()) {
    if (op->opstamp >= target) return;
    advance();
  }
}

}  // namespace morvane::indexer
