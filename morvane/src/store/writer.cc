#include "morvane/src/store/writer.h"

#include <mutex>

#include "morvane-common/byte_order.h"
#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"
#include "morvane/src/schema/binary_document.h"
#include "morvane/src/store/footer.h"

namespace morvane::store {

using common::IoErrorKind;
using common::IoErrorPtr;
using common::make_io_error;

namespace {
std::mutex hooks_mutex;
StoreWriterHooks hooks;

StoreWriterHooks current_hooks() {
  std::lock_guard lock(hooks_mutex);
  return hooks;
}
}  // namespace

void set_store_writer_hooks_for_testing(StoreWriterHooks h) {
  std::lock_guard lock(hooks_mutex);
  hooks = std::move(h);
}

BlockCompressor::BlockCompressor(directory::BufferedWriter output, Compressor compressor)
    : output_(std::move(output)), compressor_(compressor), before_stack_copy_(current_hooks().before_stack_copy) {}

IoStatus BlockCompressor::write(std::span<const uint8_t> bytes) {
  // After a failed write the file's content is unknown (part of the bytes may have reached it):
  // every later write fails with the first error instead of producing a store with a hole.
  if (failure_) return common::err(failure_);
  auto st = output_.write_all(bytes);
  if (!st.ok()) {
    failure_ = st.error();
    return st;
  }
  written_ += bytes.size();
  return common::Unit{};
}

IoStatus BlockCompressor::compress_and_write_block(std::span<const uint8_t> block,
                                                   uint32_t num_docs_in_block) {
  KEL_ASSERT(num_docs_in_block > 0);
  KEL_TRY_STATUS(compress_block(compressor_, block, intermediate_));
  const uint64_t start = written_;
  KEL_TRY_STATUS(write(intermediate_));
  const uint32_t first = first_doc_in_block_;
  skip_index_.insert(Checkpoint{start, written_, first, first + num_docs_in_block});
  first_doc_in_block_ = first + num_docs_in_block;
  return common::Unit{};
}

IoStatus BlockCompressor::stack_store(StoreReader source) {
  const uint32_t doc_shift = first_doc_in_block_;
  const uint64_t byte_shift = written_;
  const common::OwnedBytes data = KEL_TRY(source.read_data_section());
  // The source's layer-0 checkpoints come from its file: they must chain from document 0 and
  // byte 0 and cover exactly its data section before anything is written, or the new store's
  // skip index would point into the wrong bytes (and the next block would not follow).
  std::vector<Checkpoint> shifted;
  uint64_t next_doc = doc_shift;
  uint64_t next_byte = byte_shift;
  CheckpointScan scan = source.checkpoint_scan();
  for (;;) {
    std::optional<Checkpoint> c = KEL_TRY(scan.next());
    if (!c) break;
    if (uint64_t{c->doc_end} + doc_shift > UINT32_MAX) {
      return common::err(make_io_error(IoErrorKind::InvalidData,
                                       "stacked store would pass the largest document id"));
    }
    const Checkpoint s{c->byte_start + byte_shift, c->byte_end + byte_shift,
                       c->doc_start + doc_shift, c->doc_end + doc_shift};
    if (s.doc_start != next_doc || s.byte_start != next_byte || s.doc_end <= s.doc_start ||
        c->byte_end > data.len()) {
      return common::err(make_io_error(IoErrorKind::InvalidData,
                                       "stacked store: its blocks do not follow one another"));
    }
    next_doc = s.doc_end;
    next_byte = s.byte_end;
    shifted.push_back(s);
  }
  if (next_byte != byte_shift + data.len()) {
    return common::err(make_io_error(IoErrorKind::InvalidData,
                                     "stacked store: its blocks do not cover its data section"));
  }
  if (before_stack_copy_) before_stack_copy_();
  KEL_TRY_STATUS(write(data.as_span()));
  for (const Checkpoint& s : shifted) skip_index_.insert(s);
  first_doc_in_block_ = static_cast<uint32_t>(next_doc);
  return common::Unit{};
}

IoStatus BlockCompressor::close() {
  const uint64_t skip_index_offset = written_;
  std::vector<uint8_t> tail;
  skip_index_.write(tail);
  DocStoreFooter{DocStoreFooter::kVersion, skip_index_offset, compressor_}.serialize(tail);
  KEL_TRY_STATUS(write(tail));
  auto st = output_.terminate();
  if (!st.ok()) failure_ = st.error();
  return st;
}

// What the thread ended with, set once before it returns.
struct BlockCompressorThread::Outcome {
  std::optional<IoStatus> result;
};

common::Result<BlockCompressorThread, IoErrorPtr> BlockCompressorThread::spawn(
    BlockCompressor compressor) {
  auto [sender, receiver] = common::bounded_channel<BlockCompressorMessage>(3);
  auto outcome = std::make_shared<Outcome>();
  auto body = [compressor = std::make_shared<BlockCompressor>(std::move(compressor)),
               receiver = std::move(receiver), outcome]() mutable {
    for (;;) {
      auto message = receiver.recv();
      if (!message.ok()) {
        // The writer was dropped without close(): the file stays unfinished (no skip index, no
        // footer), so it can never pass for a whole store.
        outcome->result = common::err(make_io_error(IoErrorKind::Other, "store writer dropped before close"));
        return;
      }
      if (std::holds_alternative<CloseMessage>(message.value())) {
        outcome->result = compressor->close();
        return;
      }
      IoStatus st = std::visit(
          [&](auto& m) -> IoStatus {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, CompressBlockMessage>) {
              return compressor->compress_and_write_block(m.block, m.num_docs_in_block);
            } else if constexpr (std::is_same_v<M, StackStoreMessage>) {
              return compressor->stack_store(std::move(m.source));
            } else {
              return common::Unit{};
            }
          },
          message.value());
      if (!st.ok()) {
        outcome->result = std::move(st);
        receiver.reset();
        return;
      }
    }
  };
  auto handle = common::try_spawn("docstore-compressor-thread", std::move(body));
  if (!handle.ok()) {
    return common::err(common::io_error_from_errno(handle.error().os_error));
  }
  BlockCompressorThread t;
  t.sender_ = std::move(sender);
  t.handle_ = std::move(handle).value();
  t.outcome_ = std::move(outcome);
  t.on_close_ = current_hooks().on_close;
  return t;
}

BlockCompressorThread::~BlockCompressorThread() { abandon(); }

BlockCompressorThread& BlockCompressorThread::operator=(BlockCompressorThread&& other) noexcept {
  if (this != &other) {
    abandon();
    sender_ = std::move(other.sender_);
    handle_ = std::move(other.handle_);
    outcome_ = std::move(other.outcome_);
    ended_ = std::move(other.ended_);
    on_close_ = std::move(other.on_close_);
  }
  return *this;
}

void BlockCompressorThread::abandon() {
  // A moved-from or joined thread has nothing left to wait for.
  if (!handle_.joinable()) return;
  sender_.reset();
  (void)join();
}

IoStatus BlockCompressorThread::join() {
  if (!ended_) {
    if (handle_.join()) {
      ended_ = common::err(make_io_error(IoErrorKind::Other, "Compressing thread panicked."));
    } else if (!outcome_->result) {
      ended_ = common::err(make_io_error(IoErrorKind::Other, "Compressing thread panicked."));
    } else {
      ended_ = std::move(*outcome_->result);
    }
  }
  return *ended_;
}

IoStatus BlockCompressorThread::send(BlockCompressorMessage message) {
  if (!ended_ && sender_.valid() && sender_.send(std::move(message)).ok()) return common::Unit{};
  // The thread has ended: the message is discarded and the thread's own error returned (the
  // first one, however many calls come after it).
  IoStatus ended = join();
  if (ended.ok()) return common::err(make_io_error(IoErrorKind::Other, "Unidentified error."));
  return ended;
}

IoStatus BlockCompressorThread::close() {
  if (on_close_) on_close_();
  // A thread that already ended keeps its first error; otherwise it finishes the file.
  if (!ended_ && sender_.valid()) (void)sender_.send(CloseMessage{});
  sender_.reset();
  return join();
}

common::Result<StoreWriter, IoErrorPtr> StoreWriter::create(directory::BufferedWriter output,
                                                            Compressor compressor,
                                                            uint32_t block_size,
                                                            bool dedicated_thread) {
  StoreWriter w;
  w.block_size_ = block_size;
  w.compressor_ = compressor;
  BlockCompressor block_compressor(std::move(output), compressor);
  if (dedicated_thread) {
    w.thread_.emplace(KEL_TRY(BlockCompressorThread::spawn(std::move(block_compressor))));
  } else {
    w.inline_.emplace(std::move(block_compressor));
  }
  return w;
}

IoStatus StoreWriter::store_document(const schema::Schema& schema, const schema::Document& doc) {
  const size_t start = current_block_.size();
  auto st = schema::serialize_doc(schema, doc, current_block_);
  if (!st.ok()) {
    current_block_.resize(start);
    return st;
  }
  doc_pos_.push_back(static_cast<uint32_t>(start));
  ++num_docs_in_current_block_;
  return send_if_full();
}

IoStatus StoreWriter::store_bytes(std::span<const uint8_t> doc_bytes) {
  doc_pos_.push_back(static_cast<uint32_t>(current_block_.size()));
  current_block_.insert(current_block_.end(), doc_bytes.begin(), doc_bytes.end());
  ++num_docs_in_current_block_;
  return send_if_full();
}

IoStatus StoreWriter::send_if_full() {
  // 8 bytes a document, although the offset table takes 4 (plus 4 for the count).
  if (current_block_.size() + 8 * doc_pos_.size() > block_size_) return send_current_block();
  return common::Unit{};
}

IoStatus StoreWriter::send_current_block() {
  if (current_block_.empty()) return common::Unit{};
  const size_t data_len = current_block_.size();
  for (uint32_t pos : doc_pos_) common::append_le<uint32_t>(current_block_, pos);
  common::append_le<uint32_t>(current_block_, static_cast<uint32_t>(doc_pos_.size()));
  IoStatus st = thread_ ? thread_->send(CompressBlockMessage{current_block_, num_docs_in_current_block_})
                        : inline_->compress_and_write_block(current_block_, num_docs_in_current_block_);
  if (!st.ok()) {
    // The block stays as it was (its offsets are appended again by the next attempt). No
    // attempt can succeed after a failed output: the compressor refuses every later write with
    // the first error, and an ended thread answers every later call with its first error.
    current_block_.resize(data_len);
    return st;
  }
  current_block_.clear();
  doc_pos_.clear();
  num_docs_in_current_block_ = 0;
  return common::Unit{};
}

IoStatus StoreWriter::stack(StoreReader source) {
  // Stacked blocks keep their compression: a source compressed otherwise would leave blocks the
  // new store's readers cannot decode.
  if (source.compressor() != compressor_) {
    return common::err(make_io_error(
        IoErrorKind::InvalidInput,
        common::format("cannot stack a store compressed with {} into a store compressed with {}",
                       compressor_name(source.compressor()), compressor_name(compressor_))));
  }
  KEL_TRY_STATUS(send_current_block());
  if (thread_) return thread_->send(StackStoreMessage{std::move(source)});
  return inline_->stack_store(std::move(source));
}

IoStatus StoreWriter::close() && {
  KEL_TRY_STATUS(send_current_block());
  if (thread_) return thread_->close();
  return inline_->close();
}

}  // namespace morvane::store
