// StoreWriter: writes a document store (FORMAT.md). Documents are gathered into blocks of about
// `block_size` bytes; each finished block is compressed and written, inline or by the thread
// "docstore-compressor-thread", which then owns the output file, the skip index and the footer.
//
// Dedicated mode: the writer and the thread share only a bounded channel of 3 messages, so at most
// three blocks are in flight; messages are handled in order, so blocks, stacked stores and their
// checkpoints reach the file in call order. A failure inside the thread is reported by the next
// call that sends a message, or by close(); every call after it reports that same first error.
//
// Only close() finishes the file (skip index, footer, terminate). A writer dropped without close()
// leaves it unfinished in both modes: in dedicated mode the drop waits for the thread, which
// writes what was already sent and ends without the footer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "morvane-common/channel.h"
#include "morvane-common/thread.h"
#include "morvane/src/directory/directory.h"
#include "morvane/src/schema/value.h"
#include "morvane/src/store/compressor.h"
#include "morvane/src/store/index/skip_index_builder.h"
#include "morvane/src/store/reader.h"

namespace morvane::store {

using IoStatus = common::Status<common::IoErrorPtr>;

// Test seams of the store writer, taken by each writer when it is created (set them while no store
// writer runs; empty functions remove them). `before_stack_copy` runs where a stacked store is
// copied (on the compressor thread when there is one) once its block table was checked, before
// its blocks are read; `on_close` runs when close() of a writer with a compressor thread is called,
// before the thread is asked to finish the file.
struct StoreWriterHooks {
  std::function<void()> before_stack_copy;
  std::function<void()> on_close;
};
void set_store_writer_hooks_for_testing(StoreWriterHooks hooks);

// Compresses and writes blocks, records their checkpoints, and ends the file.
class BlockCompressor {
 public:
  BlockCompressor(directory::BufferedWriter output, Compressor compressor);

  IoStatus compress_and_write_block(std::span<const uint8_t> block, uint32_t num_docs_in_block);
  // Appends the source's data section unchanged and its checkpoints shifted behind what is
  // already written. The caller checks that the source uses the same compressor.
  IoStatus stack_store(StoreReader source);
  // Skip index, footer, flush, terminate.
  IoStatus close();

 private:
  IoStatus write(std::span<const uint8_t> bytes);

  SkipIndexBuilder skip_index_;
  std::vector<uint8_t> intermediate_;
  directory::BufferedWriter output_;
  uint64_t written_ = 0;
  uint32_t first_doc_in_block_ = 0;
  Compressor compressor_;
  common::IoErrorPtr failure_;  // the first output failure; nothing is written after it
  std::function<void()> before_stack_copy_;  // test seam (StoreWriterHooks)
};

struct CompressBlockMessage {
  std::vector<uint8_t> block;
  uint32_t num_docs_in_block;
};
struct StackStoreMessage {
  StoreReader source;
};
// Sent by close() only: the thread finishes the file. A channel that closes without it (the writer
// was dropped) leaves the file unfinished.
struct CloseMessage {};
using BlockCompressorMessage = std::variant<CompressBlockMessage, StackStoreMessage, CloseMessage>;

// The dedicated compressor thread and the sending end of its channel.
class BlockCompressorThread {
 public:
  static common::Result<BlockCompressorThread, common::IoErrorPtr> spawn(BlockCompressor compressor);
  BlockCompressorThread(BlockCompressorThread&&) noexcept = default;
  // Abandons this thread's file as the destructor does, then takes the other's thread.
  BlockCompressorThread& operator=(BlockCompressorThread&& other) noexcept;
  // Not closed: closes the channel without CloseMessage and waits for the thread, which leaves
  // the file unfinished.
  ~BlockCompressorThread();

  // Waits while the channel is full. When the thread has ended, its error is returned.
  IoStatus send(BlockCompressorMessage message);
  // Asks the thread to finish the file, closes the channel and waits for the thread.
  IoStatus close();

 private:
  BlockCompressorThread() = default;
  struct Outcome;
  void abandon();
  // Waits for the thread once; the result is kept, so every later caller gets the same one.
  IoStatus join();

  common::Sender<BlockCompressorMessage> sender_;
  common::JoinHandle handle_;
  std::shared_ptr<Outcome> outcome_;
  std::optional<IoStatus> ended_;  // what the thread ended with, once joined
  std::function<void()> on_close_;  // test seam (StoreWriterHooks)
};

class StoreWriter {
 public:
  static common::Result<StoreWriter, common::IoErrorPtr> create(directory::BufferedWriter output,
                                                                Compressor compressor,
                                                                uint32_t block_size,
                                                                bool dedicated_thread);
  StoreWriter(StoreWriter&&) noexcept = default;
  StoreWriter& operator=(StoreWriter&&) noexcept = default;

  // Stores the document's stored values in their binary form; documents get consecutive ids.
  IoStatus store_document(const schema::Schema& schema, const schema::Document& doc);
  // Stores a document already in its binary form; documents get consecutive ids.
  IoStatus store_bytes(std::span<const uint8_t> doc_bytes);
  // Finishes the current block, then appends every block of `source`, which must use the same
  // compressor (an InvalidInput error otherwise, before anything is written).
  IoStatus stack(StoreReader source);
  // Finishes the current block, writes the skip index and the footer, terminates the file.
  IoStatus close() &&;

  // Memory held by the open block: its capacity and that of its document offsets.
  size_t mem_usage() const { return current_block_.capacity() + 4 * doc_pos_.capacity(); }
  Compressor compressor() const { return compressor_; }

 private:
  StoreWriter() = default;
  IoStatus send_if_full();
  IoStatus send_current_block();

  std::vector<uint8_t> current_block_;
  std::vector<uint32_t> doc_pos_;
  std::optional<BlockCompressor> inline_;
  std::optional<BlockCompressorThread> thread_;
  uint32_t block_size_ = 0;
  uint32_t num_docs_in_current_block_ = 0;
  Compressor compressor_ = Compressor::None;
};

}  // namespace morvane::store
