// Output helpers of the column writers: codecs build their bytes in a vector and hand them to the
// file's byte sink in pieces, so a large column never sits in memory twice.
#pragma once

#include <cstdint>
#include <vector>

#include "morvane-columnar/src/column_values/column_values.h"
#include "morvane-columnar/src/errors.h"
#include "morvane-common/result.h"
#include "morvane-fst/fst.h"

namespace morvane::columnar {

using ByteSink = fst::raw::ByteSink;
using IoStatus = common::Status<IoErrorPtr>;

inline constexpr size_t kSinkPiece = 1 << 16;

// Writes `buf` to `sink` and empties it when it holds at least kSinkPiece bytes.
inline IoStatus pass_on_if_large(std::vector<uint8_t>& buf, ByteSink& sink) {
  if (buf.size() < kSinkPiece) return common::Unit{};
  KEL_TRY_STATUS(sink.write(buf));
  buf.clear();
  return common::Unit{};
}

// Writes what `buf` holds and empties it.
inline IoStatus pass_on(std::vector<uint8_t>& buf, ByteSink& sink) {
  if (buf.empty()) return common::Unit{};
  KEL_TRY_STATUS(sink.write(buf));
  buf.clear();
  return common::Unit{};
}

// Calls fn(piece) -> IoStatus for every value of one pass over `values`, in pieces of at most
// 8,192 values, so a writer hands its output on between pieces however large the source's chunks.
template <class T, class F>
IoStatus for_each_piece(const ColumnValueSource<T>& values, F&& fn) {
  constexpr size_t kPiece = 8192;
  auto chunks = values.iter_values();
  for (std::span<const T> chunk = chunks->next_chunk(); !chunk.empty(); chunk = chunks->next_chunk())
    for (size_t i = 0; i < chunk.size(); i += kPiece)
      KEL_TRY_STATUS(fn(chunk.subspan(i, std::min(kPiece, chunk.size() - i))));
  return common::Unit{};
}

}  // namespace morvane::columnar
