#include "yelto-state/src/lib/sorted_page.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "morvane-common/log.h"

namespace yelto::state {

namespace {

namespace query = morvane::query;
namespace collector = morvane::collector;
using morvane::EngineError;
using morvane::common::err;
using morvane::common::Unit;
using morvane::core::DocAddress;
using morvane::core::Searcher;
using morvane::core::SegmentReader;

constexpr char kLog[] = "yelto_state::sorted_page";

template <class T>
using EngineResult = morvane::common::Result<T, EngineError>;
using EngineStatus = morvane::common::Status<EngineError>;

// Whether the key holds the whole sort form of its texts: the form ends before the key's last
// byte, so every text of the key has that one form and the engine's order of equal keys (by
// address) is already theirs.
bool key_is_whole(std::uint64_t key) { return (key & 0xFF) == 0; }

// Whether key `a` comes before key `b` in the page's order.
bool key_ahead(std::uint64_t a, std::uint64_t b, bool descending) { return descending ? a > b : a < b; }

// A document of a group of equal keys with what orders it there.
struct Ranked {
  std::string folded;  // sort_text of its stored text
  DocAddress address;
};

std::size_t held_bytes(const Ranked& r) { return sizeof(Ranked) + r.folded.size(); }

// A document offered to a group's order: a view of its form, valid for the call it is offered in.
struct Offered {
  std::string_view folded;
  DocAddress address;
};

// The order of a group: the sort form in the sort's direction, then the address, ascending.
// `reversed` turns the whole order round, to count ranks from the group's end.
struct GroupOrder {
  bool descending = false;
  bool reversed = false;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    if (reversed) return before(b.folded, b.address, a.folded, a.address);
    return before(a.folded, a.address, b.folded, b.address);
  }
  bool before(std::string_view a, DocAddress a_at, std::string_view b, DocAddress b_at) const {
    const int c = a.compare(b);
    if (c != 0) return descending ? c > 0 : c < 0;
    return a_at < b_at;
  }
};

// The first documents of a group in an order after a bound: offered every member of the group, in
// any order, it keeps those after `after` (all when none) and before every document it let go, at
// most `count` of them and as many as `budget` bytes hold (one at least). What it keeps is always
// the first documents after the bound.
class FirstAfter {
 public:
  FirstAfter(GroupOrder order, const Ranked* after, std::size_t count, std::size_t budget)
      : order_(order), after_(after), count_(count), budget_(budget) {}

  void offer(const Offered& r) {
    if (after_ != nullptr && !order_(*after_, r)) return;
    if (ceiling_ && !order_(r, *ceiling_)) return;
    heap_.push_back(Ranked{std::string(r.folded), r.address});
    bytes_ += held_bytes(heap_.back());
    std::push_heap(heap_.begin(), heap_.end(), order_);  // the last in the order on top
    while (heap_.size() > 1 && (heap_.size() > count_ || bytes_ > budget_)) {
      std::pop_heap(heap_.begin(), heap_.end(), order_);
      ceiling_ = std::move(heap_.back());
      heap_.pop_back();
      bytes_ -= held_bytes(*ceiling_);
    }
  }
  // Whether it kept every document after the bound.
  bool kept_all() const { return !ceiling_.has_value(); }
  // What it kept, in the order.
  std::vector<Ranked> take() && {
    std::sort_heap(heap_.begin(), heap_.end(), order_);
    return std::move(heap_);
  }

 private:
  GroupOrder order_;
  const Ranked* after_;
  std::size_t count_;
  std::size_t budget_;
  std::size_t bytes_ = 0;
  std::vector<Ranked> heap_;
  std::optional<Ranked> ceiling_;  // the first document let go: neither it nor any after it is kept
};

// The sort keys of one segment's documents as the engine's collector reads them: the column's
// first value, and for a document without one (this index writes a key for every document) the
// value that ranks last.
class SegmentKeys {
 public:
  static EngineResult<SegmentKeys> open(const SegmentReader& reader, const std::string& field, bool descending) {
    auto column = KEL_TRY(reader.fast_fields().u64_lenient(field));
    if (!column) return err(EngineError::schema_error("Fast field not available: '\"" + field + "\"'"));
    const std::uint64_t missing = descending ? 0 : std::numeric_limits<std::uint64_t>::max();
    return SegmentKeys(column->first.first_value_or_default(missing), missing);
  }
  std::uint64_t operator()(std::uint32_t doc) const { return doc < covered_ ? values_->get_val(doc) : missing_; }

 private:
  SegmentKeys(morvane::columnar::ColumnValuesPtr<std::uint64_t> values, std::uint64_t missing)
      : values_(std::move(values)), covered_(values_->num_vals()), missing_(missing) {}
  morvane::columnar::ColumnValuesPtr<std::uint64_t> values_;
  std::uint32_t covered_;
  std::uint64_t missing_;
};

// f(address, key) for every live match of the weight, segment by segment; the first error f
// returns ends the walk.
EngineStatus for_each_match(const Searcher& searcher, const query::Weight& weight, const TextSort& sort,
                            const std::function<EngineStatus(DocAddress, std::uint64_t)>& f) {
  const std::vector<SegmentReader>& readers = searcher.segment_readers();
  for (std::uint32_t ord = 0; ord < readers.size(); ++ord) {
    const SegmentReader& reader = readers[ord];
    const SegmentKeys keys = KEL_TRY(SegmentKeys::open(reader, sort.key_field, sort.descending));
    std::optional<EngineError> failed;
    KEL_TRY_STATUS(weight.for_each_no_score(reader, [&](std::span<const query::DocId> docs) {
      for (const query::DocId doc : docs) {
        if (failed || !reader.is_alive(doc)) continue;
        if (auto done = f(DocAddress{ord, doc}, keys(doc)); !done.ok()) failed = std::move(done).error();
      }
    }));
    if (failed) return err(std::move(*failed));
  }
  return Unit{};
}

// A run of equal keys that an edge of the page cuts: the members of ranks [first, end) of the group
// of its key are looked for, counted from whichever end of the group is nearer.
struct Selection {
  std::uint64_t key = 0;
  std::size_t ahead = 0;  // matches whose keys come before the group's
  std::size_t size = 0;   // members of the group
  GroupOrder order;
  std::size_t first = 0;
  std::size_t end = 0;
  std::size_t done = 0;         // ranks below it were kept by earlier passes
  std::optional<Ranked> after;  // the last member the pass before kept
  bool finished = false;
  bool skipped = false;  // its ranks did not fit its group: the engine's order stays
  std::vector<DocAddress> found;
};

// Finds the members of every selection, all in each pass over the matches.
EngineStatus select_ranks(const Searcher& searcher, const query::Weight& weight, const TextSort& sort,
                          SortTexts& texts, std::vector<Selection>& selections, std::size_t budget) {
  for (;;) {
    std::vector<FirstAfter> passes;
    std::vector<Selection*> open;
    for (Selection& s : selections) {
      if (s.finished) continue;
      passes.emplace_back(s.order, s.after ? &*s.after : nullptr, s.end - s.done, budget / selections.size());
      open.push_back(&s);
    }
    if (open.empty()) return Unit{};
    KEL_TRY_STATUS(for_each_match(searcher, weight, sort, [&](DocAddress address, std::uint64_t key) -> EngineStatus {
      for (std::size_t i = 0; i < open.size(); ++i) {
        if (open[i]->key != key) continue;
        passes[i].offer(Offered{KEL_TRY(texts.form(address)), address});
        break;
      }
      return Unit{};
    }));
    for (std::size_t i = 0; i < open.size(); ++i) {
      Selection& s = *open[i];
      const bool all = passes[i].kept_all();
      std::vector<Ranked> kept = std::move(passes[i]).take();
      for (std::size_t k = 0; k < kept.size(); ++k) {
        if (s.done + k >= s.first) s.found.push_back(kept[k].address);
      }
      s.done += kept.size();
      s.finished = s.done >= s.end || all || kept.empty();
      if (!kept.empty()) s.after = std::move(kept.back());
    }
  }
}

}  // namespace

EngineResult<std::vector<DocAddress>> collect_text_sorted_page(const Searcher& searcher, const query::Query& q,
                                                               const TextSort& sort, SortTexts& texts,
                                                               std::size_t limit, std::size_t offset,
                                                               std::size_t budget) {
  // The page with its neighbours: the hit before it (when there is one) and the hit after it.
  const std::size_t before = offset > 0 ? 1 : 0;
  const std::size_t wanted = std::min(limit, std::numeric_limits<std::size_t>::max() - 2) + before + 1;
  const auto top = collector::TopDocs(wanted)
                       .with_offset(offset - before)
                       .order_by_fast_field<std::uint64_t>(
                           sort.key_field, sort.descending ? collector::SortOrder::Descending
                                                           : collector::SortOrder::Ascending);
  const std::vector<std::pair<std::uint64_t, DocAddress>> hits = KEL_TRY(searcher.search_unchecked(q, top));
  if (hits.size() <= before) return std::vector<DocAddress>();
  const std::optional<std::uint64_t> key_before =
      before > 0 ? std::optional<std::uint64_t>(hits.front().first) : std::nullopt;
  const std::size_t page_end = std::min(hits.size(), before + limit);
  const std::optional<std::uint64_t> key_after =
      page_end < hits.size() ? std::optional<std::uint64_t>(hits[page_end].first) : std::nullopt;
  const std::span<const std::pair<std::uint64_t, DocAddress>> page(hits.data() + before, page_end - before);

  std::vector<DocAddress> out;
  out.reserve(page.size());
  for (const auto& [key, address] : page) out.push_back(address);

  // Runs of equal keys that the key does not order whole: [start, end) of the page.
  struct Run {
    std::size_t start;
    std::size_t end;
  };
  std::vector<Run> inside;
  std::vector<Run> cut;
  for (std::size_t start = 0; start < page.size();) {
    std::size_t end = start + 1;
    while (end < page.size() && page[end].first == page[start].first) ++end;
    const std::uint64_t key = page[start].first;
    if (!key_is_whole(key)) {
      if ((start == 0 && key_before == key) || (end == page.size() && key_after == key)) {
        cut.push_back({start, end});
      } else if (end - start > 1) {
        inside.push_back({start, end});
      }
    }
    start = end;
  }

  const GroupOrder order{sort.descending, false};
  for (const Run& run : inside) {
    std::vector<Ranked> ranked;
    for (std::size_t i = run.start; i < run.end; ++i) {
      ranked.push_back(Ranked{std::string(KEL_TRY(texts.form(out[i]))), out[i]});
    }
    std::sort(ranked.begin(), ranked.end(), order);
    for (std::size_t i = run.start; i < run.end; ++i) out[i] = ranked[i - run.start].address;
  }
  if (cut.empty()) return out;

  // The cut runs' groups (at most two: the page's first run and its last), counted.
  const query::WeightPtr weight = KEL_TRY(q.weight(query::ScoringMode::disabled(searcher.schema(), &searcher)));
  std::vector<Selection> selections(cut.size());
  for (std::size_t i = 0; i < cut.size(); ++i) selections[i].key = page[cut[i].start].first;
  KEL_TRY_STATUS(for_each_match(searcher, *weight, sort, [&](DocAddress, std::uint64_t key) -> EngineStatus {
    for (Selection& s : selections) {
      if (key == s.key) {
        ++s.size;
      } else if (key_ahead(key, s.key, sort.descending)) {
        ++s.ahead;
      }
    }
    return Unit{};
  }));
  // Each run's ranks in its group. The engine's page and the passes read one searcher, so they
  // agree; were they ever not to, the engine's order of that run would stay.
  for (std::size_t i = 0; i < cut.size(); ++i) {
    Selection& s = selections[i];
    const std::size_t at = offset + cut[i].start;
    const std::size_t n = cut[i].end - cut[i].start;
    if (s.ahead > at || at - s.ahead + n > s.size) {
      KEL_LOG_WARN(kLog, "hits {} to {} of sort key {} lie outside its {} documents after {}: left in the "
                   "engine's order", at, at + n, s.key, s.size, s.ahead);
      s.finished = true;
      s.skipped = true;
      continue;
    }
    const std::size_t from = at - s.ahead;
    const std::size_t to = from + n;
    const bool from_end = s.size - to < from;  // ranks near the end are the first of the reversed order
    s.order = GroupOrder{sort.descending, from_end};
    s.first = from_end ? s.size - to : from;
    s.end = from_end ? s.size - from : to;
  }
  KEL_TRY_STATUS(select_ranks(searcher, *weight, sort, texts, selections, budget));
  for (std::size_t i = 0; i < cut.size(); ++i) {
    Selection& s = selections[i];
    const std::size_t n = cut[i].end - cut[i].start;
    if (s.skipped) continue;
    if (s.found.size() != n) {
      KEL_LOG_WARN(kLog, "found {} of the {} hits of sort key {}: left in the engine's order", s.found.size(), n,
                   s.key);
      continue;
    }
    if (s.order.reversed) std::reverse(s.found.begin(), s.found.end());
    std::copy(s.found.begin(), s.found.end(), out.begin() + static_cast<std::ptrdiff_t>(cut[i].start));
  }
  return out;
}

}  // namespace yelto::state
