#include "yelto-state/src/lib/document_index.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "morvane-common/log.h"
#include "yelto-state/src/lib/document_fields.h"
#include "yelto-state/src/lib/search_hits.h"
#include "yelto-state/src/lib/search_text.h"
#include "yelto-state/src/lib/sorted_page.h"
#include "yelto-state/src/lib/text_rules.h"

namespace yelto::state {

namespace query = morvane::query;
namespace collector = morvane::collector;
using morvane::common::err;
using morvane::common::Unit;
using morvane::core::DocAddress;
using morvane::core::Searcher;
using morvane::schema::IndexRecordOption;
using morvane::schema::Term;

namespace {

constexpr char kLog[] = "yelto_state::document_index";

// Decompressed document-store blocks each segment's store reader keeps.
constexpr std::size_t kDocStoreCacheBlocks = 100;

// A page's hits are read in runs of this many, on the hit readers when a page has more than one
// run: reading a stored document and making its snippet is most of a page's cost, and each hit's is
// independent of the others'.
constexpr std::size_t kHitsPerRun = 25;
constexpr std::size_t kHitReaderThreads = 4;

query::QueryPtr term_query(Field field, std::string_view text) {
  return std::make_unique<query::TermQuery>(Term::from_field_text(field, text), IndexRecordOption::Basic);
}

// Any one of `texts` as a term of `field`.
template <class Texts>
query::QueryPtr any_term(Field field, const Texts& texts) {
  std::vector<query::BooleanQuery::Clause> clauses;
  for (const auto& text : texts) clauses.emplace_back(query::ClauseKind::Should, term_query(field, text));
  return std::make_unique<query::BooleanQuery>(std::move(clauses));
}

std::optional<query::QueryPtr> regex_query(Field field, const std::string& pattern) {
  auto q = query::RegexQuery::from_pattern(pattern, field);
  if (!q.ok()) return std::nullopt;
  return std::make_unique<query::RegexQuery>(std::move(q).value());
}

Field prefix_field(const SchemaFields& f, PrefixField field) {
  switch (field) {
    case PrefixField::From:
      return f.from_fold;
    case PrefixField::To:
      return f.to_fold;
    case PrefixField::Folder:
      return f.folder_fold;
  }
  return f.folder_fold;
}

// The query of one word of the text: the word in the title or in the body, as the clause allows,
// and, only to rank, the word itself and its stem in each (search_plan.h). None when the engine
// refuses the body pattern.
std::optional<query::QueryPtr> word_query(const PlannedWord& w, const WordClause& clause, const SchemaFields& f) {
  std::vector<query::BooleanQuery::Clause> either;
  // Beside the Must clause these only add to the score: they rank the documents the word's other
  // clauses admit and admit none of their own.
  std::vector<query::BooleanQuery::Clause> ranked;
  const auto tie = [&](Field field, std::string_view term) {
    if (term.empty()) return;
    if (auto q = regex_query(field, regex_literal(term))) {
      ranked.emplace_back(query::ClauseKind::Should, std::make_unique<query::BoostQuery>(std::move(*q), kTieBreak));
    }
  };
  if (clause.title) {
    const Field field = w.word.whole ? f.title_fold : f.title_prefix;
    either.emplace_back(query::ClauseKind::Should,
                        std::make_unique<query::BoostQuery>(term_query(field, w.word.text), kTitlePrefixBoost));
    tie(f.title_fold, w.word.text);
    tie(f.title, w.stem);
  }
  if (clause.body) {
    std::optional<query::QueryPtr> body = regex_query(f.body_fold, word_pattern(w.word));
    if (!body) return std::nullopt;
    either.emplace_back(query::ClauseKind::Should, std::move(*body));
    tie(f.body_fold, w.word.text);
    tie(f.body, w.stem);
  }
  ranked.emplace_back(query::ClauseKind::Must, std::make_unique<query::BooleanQuery>(std::move(either)));
  return std::make_unique<query::BooleanQuery>(std::move(ranked));
}

// The query of one typed word: its one piece, or every piece or else the pieces written together.
std::optional<query::QueryPtr> typed_word_query(const WordClause& clause, const SchemaFields& f) {
  if (!clause.joined) return word_query(clause.pieces.front(), clause, f);
  std::vector<query::BooleanQuery::Clause> pieces;
  for (const PlannedWord& piece : clause.pieces) {
    std::optional<query::QueryPtr> q = word_query(piece, clause, f);
    if (!q) return std::nullopt;
    pieces.emplace_back(query::ClauseKind::Must, std::move(*q));
  }
  std::optional<query::QueryPtr> joined = word_query(*clause.joined, clause, f);
  if (!joined) return std::nullopt;
  std::vector<query::BooleanQuery::Clause> either;
  either.emplace_back(query::ClauseKind::Should, std::make_unique<query::BooleanQuery>(std::move(pieces)));
  either.emplace_back(query::ClauseKind::Should, std::move(*joined));
  return std::make_unique<query::BooleanQuery>(std::move(either));
}

// The query of a plan; none when the engine refuses the body pattern of a query word (the search
// then answers an empty page). Refused filter patterns only drop their own clause.
std::optional<query::QueryPtr> build_query(const SearchPlan& plan, const SchemaFields& f) {
  if (plan.matches_everything()) return std::make_unique<query::AllQuery>();
  std::vector<query::BooleanQuery::Clause> clauses;
  const auto must = [&](query::QueryPtr q) { clauses.emplace_back(query::ClauseKind::Must, std::move(q)); };
  for (const WordClause& w : plan.words) {
    std::optional<query::QueryPtr> q = typed_word_query(w, f);
    if (!q) return std::nullopt;
    must(std::move(*q));
  }
  if (!plan.types.empty()) must(any_term(f.ext, plan.types));
  if (!plan.sources.empty()) must(any_term(f.source, plan.sources));
  for (const std::string& word : plan.name_words) must(term_query(f.title_prefix, word));
  for (const PrefixClause& p : plan.prefixes) {
    if (auto q = regex_query(prefix_field(f, p.field), p.pattern)) must(std::move(*q));
  }
  if (plan.ext_pattern) {
    if (auto q = regex_query(f.ext, *plan.ext_pattern)) must(std::move(*q));
  }
  if (plan.has_att) {
    must(std::make_unique<query::TermQuery>(Term::from_field_number(f.has_att, 1), IndexRecordOption::Basic));
  }
  if (plan.modified_from) {
    must(std::make_unique<query::RangeQuery>(query::RangeQuery::new_i64_bounds(
        "modified_ms", query::ValueBound<std::int64_t>::included(*plan.modified_from),
        query::ValueBound<std::int64_t>::unbounded())));
  }
  if (plan.size_range) {
    must(std::make_unique<query::RangeQuery>(
        query::RangeQuery::new_u64_bounds("size", query::ValueBound<std::uint64_t>::included(plan.size_range->first),
                                          query::ValueBound<std::uint64_t>::included(plan.size_range->second))));
  }
  return std::make_unique<query::BooleanQuery>(std::move(clauses));
}

template <class T>
AppResult<T> from_engine(morvane::common::Result<T, morvane::EngineError> r) {
  if (!r.ok()) return err(AppError::from_engine(r.error()));
  return std::move(r).value();
}

template <class T>
morvane::common::Result<std::vector<DocAddress>, morvane::EngineError> collect_by_field(
    const Searcher& searcher, const query::Query& q, const SortOrder& order, std::size_t limit, std::size_t offset) {
  // Every document holds every fast value (build_document writes 0 for a missing one), so the
  // collector's rule for documents without a value (ranked last) never applies here.
  const auto top = collector::TopDocs(limit).with_offset(offset).order_by_fast_field<T>(
      std::string(order.field), order.descending ? collector::SortOrder::Descending : collector::SortOrder::Ascending);
  auto hits = KEL_TRY(searcher.search_unchecked(q, top));
  std::vector<DocAddress> addresses;
  addresses.reserve(hits.size());
  for (const auto& [value, address] : hits) addresses.push_back(address);
  return addresses;
}

Field sort_text_field(const SchemaFields& f, SortText text) {
  switch (text) {
    case SortText::Title:
      return f.title;
    case SortText::From:
      return f.from;
    case SortText::To:
      return f.to;
    case SortText::Folder:
      return f.folder;
    case SortText::Ext:
    case SortText::None:
      break;
  }
  return f.ext;
}

// The addresses of one page in the chosen order, the forms of a sort's texts from `texts` (given
// for a sort by a text); unchecked (IndexSnapshot::search checks).
morvane::common::Result<std::vector<DocAddress>, morvane::EngineError> collect_page(
    const Searcher& searcher, const query::Query& q, const SortOrder& order, SortTexts* texts, std::size_t limit,
    std::size_t offset) {
  if (texts != nullptr) {
    return collect_text_sorted_page(searcher, q, TextSort{std::string(order.field), order.descending}, *texts, limit,
                                    offset);
  }
  std::vector<DocAddress> addresses;
  if (order.kind == SortOrder::Kind::Score) {
    auto hits = KEL_TRY(searcher.search_unchecked(q, collector::TopDocs(limit).with_offset(offset)));
    addresses.reserve(hits.size());
    for (const auto& [score, address] : hits) addresses.push_back(address);
    return addresses;
  }
  if (order.kind == SortOrder::Kind::I64Field) return collect_by_field<std::int64_t>(searcher, q, order, limit, offset);
  return collect_by_field<std::uint64_t>(searcher, q, order, limit, offset);
}

// The hits of `addresses` in their order; `matcher` is this run's own (it keeps scratch space).
// Unchecked (IndexSnapshot::search checks).
morvane::common::Result<std::vector<SearchHit>, morvane::EngineError> read_hits(
    const Searcher& searcher, std::span<const DocAddress> addresses, const morvane::schema::Document::TextCut& body_cut,
    const SchemaFields& fields, WordMatcher matcher) {
  std::vector<SearchHit> hits;
  hits.reserve(addresses.size());
  for (const DocAddress& address : addresses) {
    const morvane::schema::Document doc = KEL_TRY(searcher.doc_unchecked(address, body_cut));
    hits.push_back(hit_from_document(doc, fields, matcher));
  }
  return hits;
}

}  // namespace

AppResult<DocumentIndex> DocumentIndex::create(morvane::index::Index index, SchemaFields fields) {
  return from_engine(open(std::move(index), fields));
}

morvane::common::Result<DocumentIndex, morvane::EngineError> DocumentIndex::open(morvane::index::Index index,
                                                                                SchemaFields fields) {
  // Copies of a tokenizer manager share one registry: registering through this copy is seen by
  // the index and every copy of it, before the reader or any writer uses them.
  morvane::tokenizer::TokenizerManager tokenizers = index.tokenizers();
  register_analyzers(tokenizers);
  morvane::reader::IndexReaderBuilder builder(index);
  builder.warming_threads = 1;
  builder.doc_store_cache_blocks = kDocStoreCacheBlocks;
  builder.reload_mode = morvane::reader::ReloadMode::OnCommit;
  morvane::reader::IndexReader reader = KEL_TRY(builder.try_into_reader());
  // Without threads to spare a page is read on the calling thread, as it always can be.
  std::shared_ptr<const morvane::core::Executor> hit_readers;
  const std::size_t cores = std::thread::hardware_concurrency();
  if (cores > 1) {
    if (auto pool = morvane::core::Executor::pool(std::min(cores, kHitReaderThreads), "yelto-hits-"); pool.ok())
      hit_readers = std::move(pool).value();
  }
  return DocumentIndex(std::move(index), std::move(reader), fields, std::move(hit_readers));
}

Searcher DocumentIndex::current_searcher() const {
  if (auto reloaded = reader_.reload_if_check_failed(); !reloaded.ok()) {
    KEL_LOG_WARN(kLog, "the index's reader found a file changed or unreadable and could not open the files again: {}",
                 reloaded.error().display());
  }
  return reader_.searcher();
}

IndexSnapshot DocumentIndex::snapshot() const {
  return IndexSnapshot(current_searcher(), fields_, hit_readers_, sort_texts_);
}

std::uint64_t DocumentIndex::num_docs() const { return current_searcher().num_docs(); }

AppStatus DocumentIndex::reload() const {
  auto r = reader_.reload();
  if (!r.ok()) return err(AppError::from_engine(r.error()));
  return Unit{};
}

AppResult<DocWriter> DocumentIndex::writer(std::uint64_t budget) const {
  return DocWriter::open(index_, fields_, budget);
}

AppResult<CommittedStamp> DocumentIndex::delete_documents(std::span<const std::string> keys) const {
  DocWriter w = KEL_TRY(writer(kSmallWriterBudget));
  for (const std::string& key : keys) w.delete_key(key);
  CommittedStamp committed = KEL_TRY(w.commit());
  KEL_TRY_STATUS(reload());
  return committed;
}

AppResult<CommittedStamp> DocumentIndex::delete_document(std::string_view key) const {
  const std::string keys[] = {std::string(key)};
  return delete_documents(keys);
}

AppResult<CommittedStamp> DocumentIndex::delete_all() const {
  DocWriter w = KEL_TRY(writer(kSmallWriterBudget));
  w.delete_all();
  CommittedStamp committed = KEL_TRY(w.commit());
  KEL_TRY_STATUS(reload());
  return committed;
}

std::uint64_t IndexSnapshot::num_docs() const { return searcher_.num_docs(); }

AppResult<SearchPage> IndexSnapshot::search(const SearchRequest& request) const {
  const std::size_t limit = std::min(request.limit, kMaxSearchPageSize);
  const SearchPlan plan = plan_search(request);
  std::optional<query::QueryPtr> q = build_query(plan, fields_);
  if (!q) return SearchPage{};

  const Searcher& searcher = searcher_;
  const SortOrder order = choose_sort(request.sort_field, request.sort_dir, request.text);
  std::optional<SortTexts> texts;
  if (order.kind == SortOrder::Kind::U64Field && order.text != SortText::None) {
    texts.emplace(searcher, sort_text_field(fields_, order.text), fields_.body, sort_texts_);
  }
  auto read = [&]() -> morvane::common::Result<SearchPage, morvane::EngineError> {
    SearchPage page;
    page.total = KEL_TRY(searcher.search_unchecked(**q, collector::CountCollector{}));
    if (limit == 0 || request.offset >= page.total) return page;

    const std::vector<DocAddress> addresses =
        KEL_TRY(collect_page(searcher, **q, order, texts ? &*texts : nullptr, limit, request.offset));

    WordMatcher matcher(match_words(request.text));
    // A hit shows no more of its body than the snippet looks at (none without query words): the
    // rest of a long body is neither copied nor checked.
    const morvane::schema::Document::TextCut body_cut{fields_.body,
                                                      matcher.query_words().empty() ? 0 : kSnippetBodyBytes};
    const std::span<const DocAddress> all(addresses);
    const std::size_t runs = (all.size() + kHitsPerRun - 1) / kHitsPerRun;
    if (runs <= 1 || hit_readers_ == nullptr) {
      page.hits = KEL_TRY(read_hits(searcher, all, body_cut, fields_, std::move(matcher)));
      return page;
    }
    const auto run = [&](std::size_t i) {
      const std::size_t from = i * kHitsPerRun;
      return read_hits(searcher, all.subspan(from, std::min(kHitsPerRun, all.size() - from)), body_cut, fields_,
                       matcher);
    };
    std::vector<std::vector<SearchHit>> runs_read = KEL_TRY(hit_readers_->map<std::vector<SearchHit>>(run, runs));
    page.hits.reserve(all.size());
    for (std::vector<SearchHit>& hits : runs_read) std::move(hits.begin(), hits.end(), std::back_inserter(page.hits));
    return page;
  }();
  // The count, the page and its documents are one request: the files they read are checked once,
  // after the last read (the hit readers' runs are over once map returns), and whatever failed
  // on the zeros of a file cut short or changed under the request fails as that file's damage.
  // A read that failed on bytes it could not make sense of fails as damage of that file when the
  // file's bytes do not match its checksum, as it would had the damage come under the program.
  KEL_TRY_STATUS(from_engine(searcher.check_reads()));
  if (!read.ok()) return err(AppError::from_engine(searcher.confirm_damage(std::move(read).error())));
  // Sort forms are kept for later searches only from reads known good.
  if (texts) texts->keep();
  return std::move(read).value();
}

AppResult<bool> DocumentIndex::has_document(std::string_view key) const {
  const Searcher searcher = current_searcher();
  const query::TermQuery by_key(key_term(fields_, key), IndexRecordOption::Basic);
  const std::uint64_t found = KEL_TRY(from_engine(searcher.search(by_key, collector::CountCollector{})));
  return found > 0;
}

AppResult<std::optional<Preview>> IndexSnapshot::preview(std::string_view id, std::string_view query_text) const {
  const Searcher& searcher = searcher_;
  const query::TermQuery by_key(key_term(fields_, id), IndexRecordOption::Basic);
  const auto top = KEL_TRY(from_engine(searcher.search(by_key, collector::TopDocs(1))));
  if (top.empty()) return std::optional<Preview>();
  const morvane::schema::Document doc = KEL_TRY(from_engine(searcher.doc(top.front().second)));
  auto text = [&](Field field) { return std::string(stored_text(doc, field).value_or(std::string_view())); };
  WordMatcher matcher(match_words(query_text));
  PreviewHtml html = preview_html(stored_text(doc, fields_.body).value_or(std::string_view()), matcher);
  return std::optional<Preview>(Preview{text(fields_.title), text(fields_.uri), std::move(html.html), html.match_count, html.cut_at});
}

AppResult<IndexCounts> IndexSnapshot::counts() const {
  const Searcher& searcher = searcher_;
  auto read = [&]() -> morvane::common::Result<IndexCounts, morvane::EngineError> {
    auto count = [&](std::string_view source) {
      return searcher.search_unchecked(*term_query(fields_.source, source), collector::CountCollector{});
    };
    IndexCounts counts;
    counts.files = KEL_TRY(count(kSourceFile));
    counts.mail = KEL_TRY(count(kSourceMail));
    counts.attachments = KEL_TRY(count(kSourceAttachment));
    return counts;
  }();
  // One check after the three counts, as a search makes: counts read from a file that changed
  // under them, or from a searcher that some read found damaged (a search's, say), fail naming
  // the file, and so does a count that failed on bytes the file's checksum does not vouch for.
  KEL_TRY_STATUS(from_engine(searcher.check_reads()));
  if (!read.ok()) return err(AppError::from_engine(searcher.confirm_damage(std::move(read).error())));
  return std::move(read).value();
}

AppResult<std::unordered_set<std::string>> IndexSnapshot::live_keys_with_prefix(std::string_view prefix,
                                                                               std::size_t at_most) const {
  if (at_most == 0) return std::unordered_set<std::string>();
  const auto bytes = [](std::string_view text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  const Searcher& searcher = searcher_;
  auto live_keys = [&]() -> AppResult<std::unordered_set<std::string>> {
    std::unordered_set<std::string> live;
    for (const morvane::core::SegmentReader& segment : searcher.segment_readers()) {
      const auto inverted = KEL_TRY(from_engine(segment.inverted_index(fields_.id)));
      auto terms = inverted->terms().range(morvane::fst::raw::KeyBound::included(bytes(prefix)),
                                           morvane::fst::raw::KeyBound::unbounded());
      if (!terms.ok()) return err(AppError::from_engine(inverted->terms_error(terms.error())));
      for (;;) {
        auto more = terms->advance();
        if (!more.ok()) return err(AppError::from_engine(inverted->terms_error(more.error())));
        if (!*more) break;
        const std::string_view key(reinterpret_cast<const char*>(terms->key().data()), terms->key().size());
        if (!key.starts_with(prefix)) break;  // the terms come in byte order: the prefix's run is over
        if (live.contains(std::string(key))) continue;
        auto info = terms->value();
        if (!info.ok()) return err(AppError::from_engine(inverted->terms_error(info.error())));
        auto postings = KEL_TRY(from_engine(inverted->postings_from_term_info(*info, IndexRecordOption::Basic)));
        for (std::uint32_t doc = postings.doc(); doc != morvane::postings::TERMINATED; doc = postings.advance()) {
          if (segment.is_alive(doc)) {
            live.emplace(key);
            break;
          }
        }
        if (live.size() >= at_most) return live;
      }
    }
    return live;
  }();
  // Keys missing from the answer count as gone to its callers, who then remove their documents:
  // keys lost to the zeros of an index file cut short (or changed) under the read must be an error
  // instead, and so must whatever failed on those zeros. Checked after the last read.
  KEL_TRY_STATUS(from_engine(searcher.check_reads()));
  return live_keys;
}

}  // namespace yelto::state
