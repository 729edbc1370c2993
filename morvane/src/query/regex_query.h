// RegexQuery: the documents of which at least one term of a field matches a regular expression
// over the whole term. The expression is compiled once, when the query is built, into a byte
// automaton (at most 10,485,760 bytes); at search time it drives a walk over the field's term
// dictionary and the postings of every accepted term are unioned into a per-segment bit set.
// Every match scores the scorer's boost.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "morvane-fst/fst.h"
#include "morvane/src/query/query.h"

namespace morvane::query {

inline constexpr size_t kRegexSizeLimit = 10 * (1u << 20);

class RegexWeight final : public Weight {
 public:
  RegexWeight(std::shared_ptr<const fst::regex::FstRegex> regex, schema::Field field)
      : regex_(std::move(regex)), field_(field) {}
  Result<ScorerPtr, EngineError> scorer(const core::SegmentReader& reader, float boost) const override;
  // "AutomatonScorer" with value 1.0, or InvalidArgument "Document does not exist".
  Result<Explanation, EngineError> explain(const core::SegmentReader& reader, DocId doc) const override;

 private:
  std::shared_ptr<const fst::regex::FstRegex> regex_;
  schema::Field field_;
};

class RegexQuery final : public Query {
 public:
  // InvalidArgument "RegexQueryError: {}" with the compiler's message when the pattern does not
  // compile within the size limit.
  static Result<RegexQuery, EngineError> from_pattern(std::string_view pattern, schema::Field field);

  // Copies share the compiled automaton.
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<RegexQuery>(*this); }
  // "RegexQuery { regex: <the automaton's debug form>, field: Field(3) }".
  std::string debug() const override;
  Result<WeightPtr, EngineError> weight(const ScoringMode&) const override {
    return WeightPtr(std::make_unique<RegexWeight>(regex_, field_));
  }

  const std::shared_ptr<const fst::regex::FstRegex>& regex() const { return regex_; }
  schema::Field field() const { return field_; }

 private:
  RegexQuery(std::shared_ptr<const fst::regex::FstRegex> regex, schema::Field field)
      : regex_(std::move(regex)), field_(field) {}
  std::shared_ptr<const fst::regex::FstRegex> regex_;
  schema::Field field_;
};

// Sets the bit of every document of the term's postings (documents only); documents at or past
// the set's end, which only a damaged file holds, are left out. `term` is named by the errors.
Status<EngineError> add_term_postings(const postings::InvertedIndexReader& field, std::span<const uint8_t> term,
                                      const termdict::TermInfo& info,
                                      common::BitSet& docs);

}  // namespace morvane::query
