// An in-memory output for store writers, with failure injection.
#pragma once

#include <memory>
#include <vector>

#include "morvane-common/file_slice.h"
#include "morvane/src/directory/directory.h"

namespace morvane::store::testing {

// Splits the stored bytes from the writer that fills them: MemWrite and the test share one MemFile
// through a shared_ptr, so the bytes and the terminated flag can still be inspected once the
// BufferedWriter from mem_writer is gone. Setting fail_after makes a chosen write report
// StorageFull, and slice_of hands the result to reading code.
struct MemFile {
  std::vector<uint8_t> bytes;
  bool terminated = false;
  // Writes fail once this many bytes have been written (no limit when negative).
  long fail_after = -1;
};

class MemWrite final : public directory::TerminatingWrite {
 public:
  explicit MemWrite(std::shared_ptr<MemFile> file) : file_(std::move(file)) {}
  common::Result<size_t, common::IoErrorPtr> write(std::span<const uint8_t> bytes) override {
    // The limit is tested against the whole span, so a refused write stores nothing: with
    // fail_after 10 and 8 bytes held, 3 more fail and 2 succeed.
    if (file_->fail_after >= 0 &&
        file_->bytes.size() + bytes.size() > static_cast<size_t>(file_->fail_after)) {
      return common::err(common::make_io_error(common::IoErrorKind::StorageFull, "disk full"));
    }
    file_->bytes.insert(file_->bytes.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  directory::IoStatus flush() override { return common::Unit{}; }
  directory::IoStatus terminate_ref() override {
    file_->terminated = true;
    return common::Unit{};
  }

 private:
  std::shared_ptr<MemFile> file_;
};

inline directory::BufferedWriter mem_writer(std::shared_ptr<MemFile> file) {
  return directory::BufferedWriter(std::make_unique<MemWrite>(std::move(file)));
}

inline common::FileSlice slice_of(const MemFile& f) { return common::FileSlice::from_bytes(f.bytes); }

}  // namespace morvane::store::testing
