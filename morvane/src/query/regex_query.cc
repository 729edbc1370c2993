/*
 * Compiles a pattern once into a shared automaton, then for each segment intersects it with the
 * field's term dictionary and gathers the documents of the accepted terms. Results pass through a
 * bit set as large as the segment, which a fixed-score scorer then walks. A dictionary or postings
 * error ends the build, so no partly filled scorer is returned. Explaining a document builds the
 * same scorer and seeks in it.
 */
#include "morvane/src/query/regex_query.h"

#include "morvane-common/fmt.h"
#include "morvane/src/core/segment_reader.h"
#include "morvane/src/query/bitset/bitset_doc_set.h"

namespace morvane::query {

using common::err;

Status<EngineError> add_term_postings(const postings::InvertedIndexReader& field, std::span<const uint8_t> term,
                                      const termdict::TermInfo& info, common::BitSet& docs) {
  auto block = field.block_postings_from_term_info(info, schema::IndexRecordOption::Basic, term);
  if (!block.ok()) return err(std::move(block).error());
  const uint32_t max_doc = docs.max_value();
  for (;;) {
    const std::span<const uint32_t> ids = block->docs();
    // An empty block marks the end of the postings, so it is tested before the next advance.
    if (ids.empty()) break;
    for (uint32_t d : ids) {
      if (d < max_doc) docs.insert(d);
    }
    block->advance();
  }
  return common::ok_unit;
}

Result<RegexQuery, EngineError> RegexQuery::from_pattern(std::string_view pattern, schema::Field field) {
  auto regex = fst::regex::FstRegex::create(pattern, kRegexSizeLimit);
  if (!regex.ok()) {
    return err(EngineError::invalid_argument(common::format("RegexQueryError: {}", regex.error().display())));
  }
  return RegexQuery(std::move(regex).value(), field);
}

std::string RegexQuery::debug() const {
  std::string field;
  schema::append_display(field, field_);
  return common::format("RegexQuery { regex: {}, field: {} }", regex_->debug(), field);
}

Result<ScorerPtr, EngineError> RegexWeight::scorer(const core::SegmentReader& reader, float boost) const {
  // Terms arrive in key order, not document order. The set removes repeats and restores id order:
  // a document holding both "abc" and "abcd" sets one bit.
  common::BitSet docs = common::BitSet::new_empty(reader.max_doc());
  const auto inverted = KEL_TRY(reader.inverted_index(field_));
  auto stream = inverted->terms().search(regex_);
  if (!stream.ok()) return err(inverted->terms_error(stream.error()));
  for (;;) {
    auto more = stream->advance();
    if (!more.ok()) return err(inverted->terms_error(more.error()));
    if (!*more) break;
    auto info = stream->value();
    if (!info.ok()) return err(inverted->terms_error(info.error()));
    KEL_TRY_STATUS(add_term_postings(*inverted, stream->key(), *info, docs));
  }
  return ScorerPtr(std::make_unique<FixedScoreScorer>(std::make_unique<BitSetDocSet>(std::move(docs)), boost));
}

Result<Explanation, EngineError> RegexWeight::explain(const core::SegmentReader& reader, DocId doc) const {
  ScorerPtr s = KEL_TRY(scorer(reader, 1.0f));
  // The range test must come first: seeking to the end marker can return that same marker, which
  // would look like a match.
  if (doc >= reader.max_doc() || s->seek(doc) != doc) {
    return err(EngineError::invalid_argument("Document does not exist"));
  }
  return Explanation("AutomatonScorer", 1.0f);
}

}  // namespace morvane::query
