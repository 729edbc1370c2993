// Opens arbitrary bytes as a term's postings (and positions) under every record option and walks
// them: advancing, seeking, frequencies, positions and block bounds must never read outside the
// bytes or crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "morvane/src/postings/block_segment_postings.h"
#include "morvane/src/postings/position_reader.h"
#include "morvane/src/postings/segment_postings.h"
#include "morvane/src/postings/term_scorer.h"

using namespace morvane;
using schema::IndexRecordOption;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  // Header: u32 doc_freq (capped), record option, requested option, then a split point.
  const uint32_t doc_freq = (uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16) % 5000;
  const auto field = static_cast<IndexRecordOption>(data[3] % 3);
  const auto requested = static_cast<IndexRecordOption>(data[4] % 3);
  const size_t split = data[5] % (size - 5);
  const std::vector<uint8_t> postings_bytes(data + 6, data + 6 + split);
  const std::vector<uint8_t> position_bytes(data + 6 + split, data + size);
  auto block = postings::BlockSegmentPostings::open(doc_freq, common::OwnedBytes(postings_bytes),
                                                    field, requested);
  if (!block.ok()) return 0;
  std::optional<postings::PositionReader> positions;
  if (requested == IndexRecordOption::WithFreqsAndPositions) {
    auto r = postings::PositionReader::open(common::OwnedBytes(position_bytes));
    if (r.ok()) positions = std::move(r).value();
  }
  const auto norms = fieldnorm::FieldNormReader::constant(100, 3);
  const postings::Bm25Weight weight(1.5f, 10.0f);
  {
    // Block-max pruning with a threshold that rises with every hit: it must end.
    postings::SegmentPostings pruned(block.value(), std::nullopt);
    pruned.block_cursor().set_segment_average_fieldnorm(7.0f);
    postings::TermScorer scorer(std::move(pruned), norms, weight);
    uint32_t hits = 0;
    postings::for_each_pruning(0.0f, scorer, [&](uint32_t, float score) {
      ++hits;
      return hits % 3 == 0 ? score : score * 0.5f;
    });
  }
  postings::SegmentPostings cursor(std::move(block).value(), std::move(positions));
  std::vector<uint32_t> out;
  uint32_t steps = 0;
  for (uint32_t d = cursor.doc(); d != postings::TERMINATED && steps < 20000; ++steps) {
    (void)cursor.term_freq();
    (void)cursor.positions(d, out);
    (void)cursor.block_cursor().block_max_score(norms, weight);
    d = (steps % 7 == 3) ? cursor.seek(d + 1 + steps % 300) : cursor.advance();
  }
  return 0;
}
