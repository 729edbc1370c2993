// Bm25Weight: the BM25 score of one term (K1 = 1.2, B = 0.75) with its 256-entry length cache.
//
//   idf        = ln(1 + (N - n + 0.5) / (n + 0.5))     N documents, n holding the term
//   weight     = idf × (1 + K1) × boost
//   cache[id]  = ((t[id] × 0.75) / average field norm + 0.25) × 1.2    t = field-norm lengths
//   score(id, tf) = weight × tf / (tf + cache[id])
// All arithmetic is single precision, in this order, so that bounds stored with the postings and
// scores computed at search time agree bit for bit.
#pragma once

#include <array>
#include <cstdint>

namespace morvane::postings {

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;

// ln(1 + (N - n + 0.5) / (n + 0.5)); N - n is taken in integers first (saturating at 0).
float bm25_idf(uint64_t doc_freq, uint64_t total_docs);

class Bm25Weight {
 public:
  Bm25Weight(float idf, float average_fieldnorm);
  // The weight of one term from the index statistics: average field norm = tokens / docs.
  static Bm25Weight for_term(uint64_t doc_freq, uint64_t total_docs, uint64_t total_tokens);

  Bm25Weight with_boost(float boost) const;

  float score(uint8_t fieldnorm_id, uint32_t term_freq) const {
    const float tf = static_cast<float>(term_freq);
    return weight_ * (tf / (tf + cache_[fieldnorm_id]));
  }
  // No document of the term can score more: the weight (tf / (tf + cache) is below 1).
  float max_score() const;

  float idf() const { return idf_; }
  float weight() const { return weight_; }
  float average_fieldnorm() const { return average_fieldnorm_; }
  float cache(uint8_t id) const { return cache_[id]; }

 private:
  float idf_;
  float weight_;
  float average_fieldnorm_;
  std::array<float, 256> cache_;
};

// The length factor cache[id] of the formula above for one average field norm.
std::array<float, 256> bm25_length_cache(float average_fieldnorm);

}  // namespace morvane::postings
