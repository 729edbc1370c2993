// Writes single terms with the serializers and opens them with the readers.
#pragma once

#include <optional>
#include <vector>

#include "morvane/src/postings/block_segment_postings.h"
#include "morvane/src/postings/position_reader.h"
#include "morvane/src/postings/postings_serializer.h"
#include "morvane/src/postings/segment_postings.h"

namespace morvane::postings::testing {

// Turns hand-written posting lists into serialized bytes and opens those bytes as a cursor, so a
// test can compare what it wrote with what it reads. encode drives one term through the
// serializers in the order new_term, write_doc per document, close_term, and leaves the bytes in
// an Encoded. open takes that Encoded, or one filled by hand with damaged bytes, and needs the
// document count passed again because Encoded does not carry it.
struct Posting {
  uint32_t doc;
  uint32_t tf;
  std::vector<uint32_t> positions;  // absolute, ascending; size tf in a positions field
};

struct Encoded {
  std::vector<uint8_t> postings;
  std::vector<uint8_t> positions;
};

inline Encoded encode(const std::vector<Posting>& list, schema::IndexRecordOption mode,
                      bool with_term_freqs = true,
                      std::optional<fieldnorm::FieldNormReader> norms = std::nullopt,
                      uint64_t total_tokens = 0) {
  PostingsSerializer ser(mode, norms, total_tokens);
  PositionSerializer pos;
  ser.new_term(static_cast<uint32_t>(list.size()), with_term_freqs);
  for (const Posting& p : list) {
    // Without term frequencies the tf of the list is ignored and 0 is passed, even where a Posting
    // says otherwise.
    ser.write_doc(p.doc, with_term_freqs ? p.tf : 0);
    if (mode == schema::IndexRecordOption::WithFreqsAndPositions) {
      std::vector<uint32_t> deltas;
      uint32_t prev = 0;
      for (uint32_t x : p.positions) {
        // Deltas restart from 0 for each document, so positions 5, 9 are written as 5, 4.
        deltas.push_back(x - prev);
        prev = x;
      }
      pos.write_positions_delta(deltas);
    }
  }
  Encoded e;
  ser.close_term(static_cast<uint32_t>(list.size()), e.postings);
  if (mode == schema::IndexRecordOption::WithFreqsAndPositions) pos.close_term(e.positions);
  return e;
}

inline SegmentPostings open(const Encoded& e, uint32_t doc_freq, schema::IndexRecordOption field,
                            schema::IndexRecordOption requested) {
  // The smaller option wins: positions asked of a WithFreqs field open as WithFreqs, and the
  // position reader below stays empty.
  const schema::IndexRecordOption option = std::min(field, requested);
  auto block = BlockSegmentPostings::open(doc_freq, common::OwnedBytes(e.postings), field, option);
  if (!block.ok()) common::fatal(block.error()->display());
  std::optional<PositionReader> positions;
  if (option == schema::IndexRecordOption::WithFreqsAndPositions) {
    auto r = PositionReader::open(common::OwnedBytes(e.positions));
    if (!r.ok()) common::fatal(r.error()->display());
    positions = std::move(r).value();
  }
  return SegmentPostings(std::move(block).value(), std::move(positions));
}

}  // namespace morvane::postings::testing
