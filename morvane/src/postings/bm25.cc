#include "morvane/src/postings/bm25.h"

#include <algorithm>
#include <cmath>

#include "morvane/src/fieldnorm/code.h"

namespace morvane::postings {

float bm25_idf(uint64_t doc_freq, uint64_t total_docs) {
  const uint64_t rest = total_docs > doc_freq ? total_docs - doc_freq : 0;
  const float x = (static_cast<float>(rest) + 0.5f) / (static_cast<float>(doc_freq) + 0.5f);
  return std::log(1.0f + x);
}

std::array<float, 256> bm25_length_cache(float average_fieldnorm) {
  std::array<float, 256> cache;
  for (int id = 0; id < 256; ++id) {
    const float dl = static_cast<float>(fieldnorm::FIELDNORM_LENGTHS[id]);
    cache[id] = ((dl * kBm25B) / average_fieldnorm + (1.0f - kBm25B)) * kBm25K1;
  }
  return cache;
}

Bm25Weight::Bm25Weight(float idf, float average_fieldnorm)
    : idf_(idf),
      weight_(idf * 2.2f),  // 1 + K1
      average_fieldnorm_(average_fieldnorm),
      cache_(bm25_length_cache(average_fieldnorm)) {}

Bm25Weight Bm25Weight::for_term(uint64_t doc_freq, uint64_t total_docs, uint64_t total_tokens) {
  const float average = static_cast<float>(total_tokens) / static_cast<float>(total_docs);
  return Bm25Weight(bm25_idf(doc_freq, total_docs), average);
}

Bm25Weight Bm25Weight::with_boost(float boost) const {
  Bm25Weight w = *this;
  w.weight_ = weight_ * boost;
  return w;
}

// score(255, 2,013,265,944) is not an upper bound: the field-norm code rounds lengths down, so a
// long document whose every token is the term, or a block maximum read as "255 or more", scores
// above it. tf / (tf + cache) stays below 1, so the weight itself bounds every score.
float Bm25Weight::max_score() const { return std::max(weight_, 0.0f); }

}  // namespace morvane::postings
