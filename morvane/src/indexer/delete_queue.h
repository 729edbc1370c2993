// The delete queue: deletes wait here, in stamp order, until every reader of the queue has applied
// them. Readers (cursors) move at their own pace: one per indexing thread, one per segment of the
// segment updater.
//
// Pushed operations are pending until a cursor that has read everything asks for more; the pending
// list then becomes a new immutable block, linked from the previous one. Blocks are shared by the
// cursors still before them and freed once every cursor has passed them.
//
//   queue: pending [op op]  last block ~~weak~~> B2
//   B0 [op op] --next--> B1 [op] --next--> B2 [] --link open: queue
//
// clear() voids every operation queued so far (pending or in blocks): cursors skip voided
// operations, so a delete queued before an index is cleared never removes a document added after
// the clear, whatever stamp that document gets.
//
// Lock order: a block's link lock, then the queue's lock (only inside a flush); push, clear and
// cursor() take the queue's lock alone. Both are leaves otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "morvane/src/indexer/stamper.h"

namespace morvane::query {
class Weight;
}

namespace morvane::indexer {

// A delete: the weight finds the documents to delete in a segment; it removes those whose stamp
// is lower than `opstamp`.
struct DeleteOperation {
  Opstamp opstamp = 0;
  std::shared_ptr<const query::Weight> target;
  // Set once the queue was cleared after this operation was pushed.
  std::shared_ptr<const std::atomic<bool>> voided;

  bool is_voided() const { return voided != nullptr && voided->load(std::memory_order_acquire); }
};

class DeleteBlock;
struct DeleteQueueState;

class DeleteCursor {
 public:
  // Loads the next block when this one is read to its end; false at the end of the queue (for now).
  bool load_block();
  // The next operation not yet read, skipping voided ones; nullptr at the end. Does not move past it.
  const DeleteOperation* get();
  // Moves past the operation get() would return; false at the end.
  bool advance();
  // Moves to the first operation whose stamp is at least `target`, or to the end.
  void skip_to(Opstamp target);

 private:
  friend class DeleteQueue;
  DeleteCursor(std::shared_ptr<const DeleteBlock> block, std::size_t position)
      : block_(std::move(block)), position_(position) {}
  std::shared_ptr<const DeleteBlock> block_;
  std::size_t position_ = 0;
};

// A shared handle: copies share one queue.
class DeleteQueue {
 public:
  DeleteQueue();

  void push(DeleteOperation operation);
  // Takes the delete's stamp and pushes it in one step under the queue's lock: the queue stays in
  // stamp order, and whoever holds a later stamp finds every earlier delete when it next reads the
  // queue. Applying deletes up to a target stamp rests on both.
  Opstamp push_stamped(const Stamper& stamper, std::shared_ptr<const query::Weight> target);
  // A cursor after every operation already in a block: it reads the pending ones and later ones.
  DeleteCursor cursor() const;
  // Voids every operation pushed so far and drops the pending ones.
  void clear();
  // Operations pushed and not yet made into a block (for tests).
  std::size_t pending_len() const;

 private:
  std::shared_ptr<DeleteQueueState> state_;
};

}  // namespace morvane::indexer
