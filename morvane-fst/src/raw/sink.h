// Byte sinks the transducer builder (and the writers built on it) stream their output into.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "morvane-common/io_error.h"
#include "morvane-common/result.h"

namespace morvane::fst::raw {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual common::Status<common::IoErrorPtr> write(std::span<const uint8_t> bytes) = 0;
  virtual common::Status<common::IoErrorPtr> flush() = 0;
};

// A growable byte vector; never fails.
class VecSink final : public ByteSink {
 public:
  common::Status<common::IoErrorPtr> write(std::span<const uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return common::Unit{};
  }
  common::Status<common::IoErrorPtr> flush() override { return common::Unit{}; }
  std::vector<uint8_t>& bytes() { return bytes_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// Forwards to another sink and counts the bytes that went through.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(ByteSink& inner) : inner_(&inner) {}
  common::Status<common::IoErrorPtr> write(std::span<const uint8_t> bytes) override {
    KEL_TRY_STATUS(inner_->write(bytes));
    count_ += bytes.size();
    return common::Unit{};
  }
  common::Status<common::IoErrorPtr> flush() override { return inner_->flush(); }
  uint64_t count() const { return count_; }
  ByteSink& inner() { return *inner_; }

 private:
  ByteSink* inner_;
  uint64_t count_ = 0;
};

}  // namespace morvane::fst::raw
