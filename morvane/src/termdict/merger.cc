/*
 * Feeds one FST stream per segment into a union and regroups each result by segment. create()
 * pushes dictionaries and streams in the same order, so one index serves both, and starts the
 * union before advance() can be called. Each advance() overwrites the key and ordinals, so spans
 * taken earlier must not be kept across it.
 */
#include "morvane/src/termdict/merger.h"

#include <algorithm>
#include <memory>

#include "morvane-common/fmt.h"

namespace morvane::termdict {

using common::IoErrorPtr;

namespace {

IoErrorPtr corrupted(const fst::raw::FstError& e) {
  return common::make_io_error(common::IoErrorKind::InvalidData,
                               common::format("Fst data is corrupted: Fst({})", e.display()));
}

}  // namespace

common::Result<FstTermMerger, IoErrorPtr> FstTermMerger::create(std::vector<TermStreamer> streams) {
  FstTermMerger m;
  for (TermStreamer& s : streams) {
    m.dictionaries_.push_back(s.dict_);
    m.union_.push_stream(std::make_unique<fst::raw::FstStream>(std::move(s.stream_)));
  }
  auto started = m.union_.start();
  if (!started.ok()) return common::err(corrupted(started.error()));
  return m;
}

common::Result<bool, IoErrorPtr> FstTermMerger::advance() {
  auto next = union_.next();
  if (!next.ok()) return common::err(corrupted(next.error()));
  if (!next->has_value()) return false;
  current_key_.assign((*next)->key.begin(), (*next)->key.end());
  current_ords_.clear();
  for (const auto& o : (*next)->outputs) current_ords_.push_back({o.index, o.value});
  // Pairs compare by segment index first: (2, 5), (0, 9) becomes (0, 9), (2, 5).
  std::sort(current_ords_.begin(), current_ords_.end());
  return true;
}

}  // namespace morvane::termdict
