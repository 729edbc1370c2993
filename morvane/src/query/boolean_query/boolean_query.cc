/*
 * Turns the clauses of a boolean query into one scorer per segment. BooleanQuery::weight builds a
 * weight for each clause, and BooleanWeight::combine_clauses sorts the scorers of those weights
 * into should, must and must-not groups, folds each group into one part and joins the parts. The
 * result is either a boxed scorer or a bare list of term scorers. for_each_pruning hands such a
 * list to block-max pruning, while the other paths pass it through box_combined, which makes it a
 * union.
 */
#include "morvane/src/query/boolean_query/boolean_query.h"

#include <optional>

#include "morvane-common/fmt.h"
#include "morvane/src/core/segment_reader.h"
#include "morvane/src/postings/term_scorer.h"
#include "morvane/src/query/boolean_query/block_max_pruning.h"
#include "morvane/src/query/boolean_query/intersection.h"
#include "morvane/src/query/boolean_query/union.h"

namespace morvane::query {

using common::err;

namespace {

// The must documents; when scoring, the optional part adds its score on the documents it also
// holds. The optional part only moves when a score is asked.
template <bool kSumming>
class RequiredWithOptionalScorer final : public Scorer {
 public:
  RequiredWithOptionalScorer(ScorerPtr required, ScorerPtr optional)
      : required_(std::move(required)), optional_(std::move(optional)) {}

  // The cached sum belongs to the document being left, so both moves drop it before the required
  // part steps on.
  DocId advance() override {
    cache_.reset();
    return required_->advance();
  }
  DocId seek(DocId target) override {
    cache_.reset();
    return required_->seek(target);
  }
  DocId doc() const override { return required_->doc(); }
  uint32_t size_hint() const override { return required_->size_hint(); }
  float score() override {
    if constexpr (!kSumming) {
      return 1.0f;
    } else {
      // A second call on the same document returns the stored sum without scoring either part
      // again.
      if (cache_) return *cache_;
      const DocId d = required_->doc();
      float s = 0.0f + required_->score();
      // The optional part may already stand past d from an earlier call, and then it adds nothing.
      // With required on 7 and optional on 3, the seek lands on, say, 10 and 7 gets the required
      // score alone; once required reaches 10, the optional score is added.
      if (optional_->doc() <= d && optional_->seek(d) == d) s += optional_->score();
      cache_ = s;
      return s;
    }
  }

 private:
  ScorerPtr required_;
  ScorerPtr optional_;
  std::optional<float> cache_;
};

// Drives a boxed scorer through postings::ExcludeScorer.
struct ScorerHandle {
  // The handle offers the scorer's calls as plain members. score() can be const here because
  // constness does not pass through the pointer to the scorer.
  ScorerPtr s;
  DocId doc() const { return s->doc(); }
  DocId advance() { return s->advance(); }
  DocId seek(DocId target) { return s->seek(target); }
  float score() const { return s->score(); }
  uint32_t size_hint() const { return s->size_hint(); }
};

// The underlying scorer's documents that the excluded set does not hold, with its scores.
class ExclusionScorer final : public Scorer {
 public:
  ExclusionScorer(ScorerPtr underlying, ScorerPtr excluded)
      : inner_(ScorerHandle{std::move(underlying)}, ScorerHandle{std::move(excluded)}) {}
  DocId advance() override { return inner_.advance(); }
  DocId seek(DocId target) override { return inner_.seek(target); }
  DocId doc() const override { return inner_.doc(); }
  uint32_t size_hint() const override { return inner_.size_hint(); }
  float score() override { return inner_.score(); }

 private:
  postings::ExcludeScorer<ScorerHandle, ScorerHandle> inner_;
};

// Turns the runtime form into the template argument, so that the union's inner loops do not test
// it for each document.
template <class Part>
ScorerPtr make_union(std::vector<Part> parts, CombinerForm form) {
  if (form == CombinerForm::Summing) return std::make_unique<Union<Part, true>>(std::move(parts));
  return std::make_unique<Union<Part, false>>(std::move(parts));
}

}  // namespace

std::string_view clause_kind_name(ClauseKind k) {
  switch (k) {
    case ClauseKind::Should: return "Should";
    case ClauseKind::Must: return "Must";
    case ClauseKind::MustNot: return "MustNot";
  }
  return "?";
}

// Expects at least one part. A single part stays boxed even when it is a term scorer, so a list
// always means two or more terms.
CombinedScorer disjunction_of(std::vector<ScorerPtr> parts, CombinerForm form) {
  if (parts.size() == 1) return std::move(parts[0]);
  const bool all_terms =
      std::all_of(parts.begin(), parts.end(), [](const ScorerPtr& s) { return s->as_term_scorer() != nullptr; });
  if (!all_terms) return make_union(std::move(parts), form);
  std::vector<postings::TermScorer> terms;
  terms.reserve(parts.size());
  bool all_read_freqs = true;
  for (ScorerPtr& s : parts) {
    // The scorer is moved out of its box before the frequency test, so every term ends up in the
    // list even after one has failed the test. From here on the boxes in `parts` are hollow, and
    // the fallback union has to be built from `terms`.
    terms.push_back(std::move(*s->as_term_scorer()));
    all_read_freqs = all_read_freqs &&
                     terms.back().postings().block_cursor().freq_reading_option() ==
                         postings::FreqReadingOption::ReadFreq;
  }
  if (all_read_freqs) return terms;
  return make_union(std::move(terms), form);
}

ScorerPtr box_combined(CombinedScorer combined, CombinerForm form) {
  if (auto* terms = std::get_if<std::vector<postings::TermScorer>>(&combined)) {
    return make_union(std::move(*terms), form);
  }
  return std::move(std::get<ScorerPtr>(combined));
}

Result<CombinedScorer, EngineError> BooleanWeight::combine_clauses(const core::SegmentReader& reader, float boost,
                                                                   CombinerForm form) const {
  std::vector<ScorerPtr> should, must, must_not;
  for (const auto& [kind, weight] : clauses_) {
    // The first clause that fails to give a scorer ends the whole combination with its error.
    ScorerPtr s = KEL_TRY(weight->scorer(reader, boost));
    switch (kind) {
      case ClauseKind::Should: should.push_back(std::move(s)); break;
      case ClauseKind::Must: must.push_back(std::move(s)); break;
      case ClauseKind::MustNot: must_not.push_back(std::move(s)); break;
    }
  }
  std::optional<CombinedScorer> should_part;
  if (!should.empty()) should_part = disjunction_of(std::move(should), form);
  ScorerPtr excluded;
  if (!must_not.empty()) {
    // Only the documents of the excluded set matter, never their scores, so its union is
    // non-scoring whatever `form` the caller asked for.
    excluded = box_combined(disjunction_of(std::move(must_not), CombinerForm::NonScoring), CombinerForm::NonScoring);
  }
  ScorerPtr must_part;
  if (!must.empty()) must_part = conjunction_of(std::move(must));

  CombinedScorer positive;
  if (should_part && must_part) {
    // This asks the weight's own flag, not `form`. Without scoring, the should part could change
    // neither the matches nor a score, so it is dropped.
    if (scoring_enabled_) {
      ScorerPtr optional = box_combined(std::move(*should_part), form);
      if (form == CombinerForm::Summing) {
        positive = ScorerPtr(
            std::make_unique<RequiredWithOptionalScorer<true>>(std::move(must_part), std::move(optional)));
      } else {
        positive = ScorerPtr(
            std::make_unique<RequiredWithOptionalScorer<false>>(std::move(must_part), std::move(optional)));
      }
    } else {
      positive = std::move(must_part);
    }
  } else if (must_part) {
    positive = std::move(must_part);
  } else if (should_part) {
    positive = std::move(*should_part);
  } else {
    // With no must and no should clause there is nothing to exclude from: a query of must-not
    // clauses alone matches no document.
    return CombinedScorer(ScorerPtr(std::make_unique<MatchNoneScorer>()));
  }
  if (excluded) {
    // The exclusion needs one boxed scorer, so a list of terms becomes a union here and block-max
    // pruning is given up.
    return CombinedScorer(ScorerPtr(
        std::make_unique<ExclusionScorer>(box_combined(std::move(positive), form), std::move(excluded))));
  }
  return positive;
}

Result<ScorerPtr, EngineError> BooleanWeight::scorer(const core::SegmentReader& reader, float boost) const {
  if (clauses_.empty()) return ScorerPtr(std::make_unique<MatchNoneScorer>());
  // A lone clause needs no combining: its own scorer is returned with the boost, except that a
  // lone must-not matches nothing.
  if (clauses_.size() == 1) {
    if (clauses_[0].first == ClauseKind::MustNot) return ScorerPtr(std::make_unique<MatchNoneScorer>());
    return clauses_[0].second->scorer(reader, boost);
  }
  const CombinerForm form = scoring_enabled_ ? CombinerForm::Summing : CombinerForm::NonScoring;
  CombinedScorer combined = KEL_TRY(combine_clauses(reader, boost, form));
  return box_combined(std::move(combined), form);
}

Result<Explanation, EngineError> BooleanWeight::explain(const core::SegmentReader& reader, DocId doc) const {
  ScorerPtr s = KEL_TRY(scorer(reader, 1.0f));
  // The range is tested first, so the scorer is never asked to seek a document beyond the segment.
  // A successful seek also leaves it on `doc`, which the score() call below relies on.
  if (doc >= reader.max_doc() || s->seek(doc) != doc) return err(does_not_match(doc));
  if (!scoring_enabled_) return Explanation("BooleanQuery with no scoring", 1.0f);
  Explanation e("BooleanClause. sum of ...", s->score());
  for (const auto& [kind, weight] : clauses_) {
    if (kind == ClauseKind::MustNot) continue;
    // A clause that does not explain the document is left out.
    auto child = weight->explain(reader, doc);
    if (child.ok()) e.add_child(std::move(child).value());
  }
  return e;
}

// Asks for the summing form even when the weight was built without scoring.
Status<EngineError> BooleanWeight::for_each(const core::SegmentReader& reader,
                                            const ScoredDocCallback& callback) const {
  CombinedScorer combined = KEL_TRY(combine_clauses(reader, 1.0f, CombinerForm::Summing));
  ScorerPtr s = box_combined(std::move(combined), CombinerForm::Summing);
  for_each_scorer(*s, callback);
  return common::ok_unit;
}

Status<EngineError> BooleanWeight::for_each_no_score(const core::SegmentReader& reader,
                                                     const DocBlockCallback& callback) const {
  CombinedScorer combined = KEL_TRY(combine_clauses(reader, 1.0f, CombinerForm::NonScoring));
  ScorerPtr s = box_combined(std::move(combined), CombinerForm::NonScoring);
  for_each_no_score_scorer(*s, callback);
  return common::ok_unit;
}

Status<EngineError> BooleanWeight::for_each_pruning(float threshold, const core::SegmentReader& reader,
                                                    const PruningCallback& callback) const {
  CombinedScorer combined = KEL_TRY(combine_clauses(reader, 1.0f, CombinerForm::Summing));
  // The list arrives only from two or more should clauses, all term scorers reading frequencies,
  // with no must or must-not clause beside them. Anything else takes the generic pruning loop.
  if (auto* terms = std::get_if<std::vector<postings::TermScorer>>(&combined)) {
    prune_term_disjunction(std::move(*terms), threshold, callback);
    return common::ok_unit;
  }
  for_each_pruning_scorer(threshold, *std::get<ScorerPtr>(combined), callback);
  return common::ok_unit;
}

BooleanQuery::BooleanQuery(const BooleanQuery& other) {
  clauses_.reserve(other.clauses_.size());
  for (const auto& [kind, q] : other.clauses_) clauses_.emplace_back(kind, q->box_clone());
}

BooleanQuery& BooleanQuery::operator=(const BooleanQuery& other) {
  // The copy is complete before it is moved in, so a clone that throws leaves this query
  // unchanged. The temporary selects the move assignment, which keeps this from calling itself.
  if (this != &other) *this = BooleanQuery(other);
  return *this;
}

std::string BooleanQuery::debug() const {
  std::string out = "BooleanQuery { subqueries: [";
  for (size_t i = 0; i < clauses_.size(); ++i) {
    if (i > 0) out += ", ";
    common::format_append(out, "({}, {})", clause_kind_name(clauses_[i].first), clauses_[i].second->debug());
  }
  out += "] }";
  return out;
}

Result<WeightPtr, EngineError> BooleanQuery::weight(const ScoringMode& mode) const {
  std::vector<std::pair<ClauseKind, WeightPtr>> weights;
  weights.reserve(clauses_.size());
  for (const auto& [kind, q] : clauses_) weights.emplace_back(kind, KEL_TRY(q->weight(mode)));
  return WeightPtr(std::make_unique<BooleanWeight>(std::move(weights), mode.is_scoring_enabled()));
}

// Terms of must-not clauses are visited too.
void BooleanQuery::query_terms(const TermVisitor& visitor) const {
  for (const auto& [kind, q] : clauses_) q->query_terms(visitor);
}

}  // namespace morvane::query
