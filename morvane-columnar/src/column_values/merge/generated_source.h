// A restartable value source whose passes are produced by a generator, in chunks of a fixed size:
// what the merge's row sources, merged values and renumbered term ordinals are built on, so a
// pass never holds more than one chunk of a column however many rows it has.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "morvane-columnar/src/column_values/column_values.h"

namespace morvane::columnar {

inline constexpr size_t kMergeChunk = 4096;

// Gen has size_t fill(std::span<T> out): writes the next values of its pass into out and answers
// how many; 0 only at the end of the pass.
template <class T, class Gen>
class GeneratedChunks final : public ValueChunks<T> {
 public:
  explicit GeneratedChunks(Gen gen) : gen_(std::move(gen)) {}
  std::span<const T> next_chunk() override {
    const size_t n = gen_.fill(std::span<T>(buf_));
    return {buf_.data(), n};
  }

 private:
  Gen gen_;
  std::array<T, kMergeChunk> buf_{};
};

// A source whose every pass is GeneratedChunks over make() (a fresh generator).
template <class T, class Make>
class GeneratedSource final : public ColumnValueSource<T> {
 public:
  explicit GeneratedSource(Make make) : make_(std::move(make)) {}
  std::unique_ptr<ValueChunks<T>> iter_values() const override {
    using Gen = decltype(make_());
    return std::make_unique<GeneratedChunks<T, Gen>>(make_());
  }

 private:
  Make make_;
};

template <class T, class Make>
std::unique_ptr<ColumnValueSource<T>> make_generated_source(Make make) {
  return std::make_unique<GeneratedSource<T, Make>>(std::move(make));
}

}  // namespace morvane::columnar
