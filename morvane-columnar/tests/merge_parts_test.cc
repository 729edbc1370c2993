// The parts of the columnar merge: the merge row order, the merge of column indexes, the merged
// values and the k-way term merger.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane-columnar/columnar.h"
#include "morvane-columnar/tests/test_util.h"

namespace morvane::columnar {
namespace {

using Shuffled = MergeRowOrder::Shuffled;
using Stacked = MergeRowOrder::Stacked;

// Builds the index through the serialized form, as a merge would read it, so the starts are
// widened to 64 bits first. There is one start more than there are documents: {0, 2, 2} gives
// document 0 rows 0 and 1, and document 1 none.
MultiValueIndex multivalued(const std::vector<uint32_t>& starts) {
  std::vector<uint64_t> wide(starts.begin(), starts.end());
  fst::raw::VecSink sink;
  EXPECT_TRUE(serialize_u64_based_column_values(SpanValueSource<uint64_t>(wide), kRowStartCodecs, sink).ok());
  auto r = MultiValueIndex::open(common::OwnedBytes(sink.take()));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// Takes the documents holding a value, in ascending order; num_rows also counts those without one,
// which the list alone cannot tell.
ColumnIndex opt(std::vector<uint32_t> docs, uint32_t num_rows) {
  return ColumnIndex(OptionalIndex::from_docs(docs, num_rows));
}
ColumnIndex multi(std::vector<uint32_t> starts) { return ColumnIndex(multivalued(starts)); }

// The set spans num_rows documents and those listed survive; an empty list means that all are
// deleted.
common::ReadOnlyBitSet alive(uint32_t num_rows, std::vector<uint32_t> docs) {
  common::BitSet set = common::BitSet::new_empty(num_rows);
  for (uint32_t d : docs) set.insert(d);
  return common::ReadOnlyBitSet::from_bitset(set);
}

// Each call asks the source for a new iterator, so draining one source twice shows whether it can
// be read again from the start. An empty chunk means the end, so a source must not hand one out
// while values remain.
template <class T>
std::vector<T> drain(const ColumnValueSource<T>& source) {
  std::vector<T> out;
  auto chunks = source.iter_values();
  for (auto c = chunks->next_chunk(); !c.empty(); c = chunks->next_chunk()) out.insert(out.end(), c.begin(), c.end());
  return out;
}

TEST(MergeRowOrder, StackedRangesAndCounts) {
  const MergeRowOrder order(Stacked{cumulative_max_docs(std::vector<uint32_t>{3, 0, 5})});
  // Row ends are running sums: 3, 3 + 0, 3 + 5. An input's range goes from the end before it to
  // its own, which makes the empty input the range 3..3.
  EXPECT_EQ(order.stacked()->row_ends, (std::vector<uint32_t>{3, 3, 8}));
  EXPECT_EQ(order.input_row_range(0), (RowRange{0, 3}));
  EXPECT_EQ(order.input_row_range(1), (RowRange{3, 3}));
  EXPECT_EQ(order.input_row_range(2), (RowRange{3, 8}));
  EXPECT_EQ(order.num_rows(), 8u);
  EXPECT_EQ(MergeRowOrder(Stacked{}).num_rows(), 0u);
  EXPECT_EQ(MergeRowOrder(Shuffled{}).num_rows(), 0u);
  // A shuffled order has as many rows as its list names, here 2, whatever the sizes of the inputs.
  EXPECT_EQ(MergeRowOrder(Shuffled{{{1, 0}, {0, 2}}, {std::nullopt, std::nullopt}}).num_rows(), 2u);
}

// One merge of column indexes with its expected outcome. For a Full result rows stays empty, as
// there is nothing to store.
struct IndexCase {
  const char* name;
  std::vector<ColumnIndex> indexes;
  MergeRowOrder order;
  Cardinality cardinality;
  std::vector<uint32_t> rows;  // optional documents or multi-valued row starts
};

TEST(MergeColumnIndex, Cases) {
  std::vector<IndexCase> cases;
  // The row ends give the inputs 3, 2 and 1 rows. The absent column leaves rows 3 and 4 without a
  // value, which makes the result Optional with documents 0, 1, 2 and 5.
  cases.push_back({"stacked full, absent, full", {ColumnIndex::full(), ColumnIndex::empty(2), ColumnIndex::full()},
                   Stacked{{3, 5, 6}}, Cardinality::Optional, {0, 1, 2, 5}});
  // One multi-valued input makes the whole result multi-valued, so the full input contributes a
  // start for each row: 0, 1, then 2 for a row with two values, and 4 twice around the empty last
  // row.
  cases.push_back({"stacked full, multi", {ColumnIndex::full(), multi({0, 2, 2})}, Stacked{{2, 4}},
                   Cardinality::Multivalued, {0, 1, 2, 4, 4}});
  // An optional input turned into row starts repeats a start where a document has no value:
  // documents 0 and 2 of 3 give 0, 1, 1, and the next input goes on at 2.
  cases.push_back({"stacked optional first", {opt({0, 2}, 3), multi({0, 1})}, Stacked{{3, 4}},
                   Cardinality::Multivalued, {0, 1, 1, 2, 3}});
  cases.push_back({"stacked optional second", {ColumnIndex::full(), opt({0, 2}, 3), multi({0, 3})},
                   Stacked{{1, 4, 5}}, Cardinality::Multivalued, {0, 1, 2, 2, 3, 6}});
  // Rows of an input without the column take no values, so the start 0 is repeated for both before
  // the row with two values.
  cases.push_back({"stacked absent with rows", {ColumnIndex::empty(2), multi({0, 2})}, Stacked{{2, 3}},
                   Cardinality::Multivalued, {0, 0, 0, 2}});
  // An input of no rows has no row that lacks a value, so the absent column does not turn the
  // result Optional.
  cases.push_back({"stacked empty inputs", {ColumnIndex::empty(0), ColumnIndex::full()}, Stacked{{0, 4}},
                   Cardinality::Full, {}});
  // Documents of the second input move up by the 2 rows before it: 0 and 3 become 2 and 5.
  cases.push_back({"stacked optional shifted", {opt({1}, 2), opt({0, 3}, 4)}, Stacked{{2, 6}},
                   Cardinality::Optional, {1, 2, 5}});
  cases.push_back({"stacked without inputs", {}, Stacked{}, Cardinality::Full, {}});
  cases.push_back({"shuffled without inputs", {}, Shuffled{}, Cardinality::Full, {}});
  // Alive rows 0 and 2 hold one value each; row 1 (deleted) holds two.
  cases.push_back({"shuffled multi, alive rows single",
                   {multi({0, 1, 3, 4}), ColumnIndex::full()},
                   Shuffled{{{0, 2}, {1, 0}, {0, 0}}, {alive(3, {0, 2}), std::nullopt}}, Cardinality::Full, {}});
  // The list takes row 2 of input 0 (one value), row 0 of input 1 (one) and row 1 of input 0
  // (two), so the starts are 0, 1, 2, 4. Without an alive set the input's own kind counts.
  cases.push_back({"shuffled multi, no alive set",
                   {multi({0, 1, 3, 4}), ColumnIndex::full()},
                   Shuffled{{{0, 2}, {1, 0}, {0, 1}}, {std::nullopt, std::nullopt}}, Cardinality::Multivalued,
                   {0, 1, 2, 4}});
  // Row 1 with its two values is deleted; of the others row 0 has none and row 2 has one. That
  // leaves at most one value per row, and old row 2 is new row 0.
  cases.push_back({"shuffled multi, alive rows at most one",
                   {multi({0, 0, 2, 3})}, Shuffled{{{0, 2}, {0, 0}}, {alive(3, {0, 2})}}, Cardinality::Optional,
                   {0}});
  // The first input keeps only row 1, which has a value. New rows 1 and 2 are filled, and new row
  // 0 comes from the optional input's empty document.
  cases.push_back({"shuffled full with deletes, optional without",
                   {ColumnIndex::full(), opt({1}, 2)},
                   Shuffled{{{1, 0}, {0, 1}, {1, 1}}, {alive(2, {1}), std::nullopt}}, Cardinality::Optional, {1, 2}});
  // An input without alive rows adds none to the result, so the missing column there must not
  // lower it to Optional.
  cases.push_back({"shuffled input with no alive row",
                   {ColumnIndex::empty(3), ColumnIndex::full()},
                   Shuffled{{{1, 1}, {1, 0}}, {alive(3, {}), std::nullopt}}, Cardinality::Full, {}});
  // Here a row of the input without the column survives as new row 1, so only new row 0 has a
  // value.
  cases.push_back({"shuffled absent input with alive rows",
                   {ColumnIndex::empty(3), ColumnIndex::full()},
                   Shuffled{{{1, 0}, {0, 1}}, {alive(3, {1}), std::nullopt}}, Cardinality::Optional, {0}});
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.name);
    const MergedColumnIndex merged = merge_column_index(c.indexes, c.order);
    EXPECT_EQ(merged.cardinality(), c.cardinality);
    if (c.cardinality == Cardinality::Full) {
      EXPECT_EQ(merged.rows(), nullptr);
      continue;
    }
    EXPECT_EQ(drain(*merged.rows()), c.rows);
    EXPECT_EQ(drain(*merged.rows()), c.rows);  // a second pass gives the same
    // The document count comes from the order, since the row list of an optional index does not
    // show documents without a value at its end.
    EXPECT_EQ(merged.serializable().num_docs, c.order.num_rows());
  }
}

// The alive rows can narrow the kind an input declares. Documents 0 and 1 of the optional index
// both hold a value, so keeping just these gives Full, while keeping document 2 gives Optional.
// The multi-valued index holds 2, 0 and 1 values: rows 1 and 2 together are Optional, and row 0
// alone keeps it Multivalued.
TEST(MergeColumnIndex, AliveCardinalityStopsAtTheInputsOwnKind) {
  EXPECT_EQ(cardinality_of_alive_rows(ColumnIndex::full(), alive(4, {})), Cardinality::Full);
  EXPECT_EQ(cardinality_of_alive_rows(opt({0, 1}, 3), alive(3, {0, 1})), Cardinality::Full);
  EXPECT_EQ(cardinality_of_alive_rows(opt({0, 1}, 3), alive(3, {0, 2})), Cardinality::Optional);
  EXPECT_EQ(cardinality_of_alive_rows(multi({0, 2, 2, 3}), alive(3, {1, 2})), Cardinality::Optional);
  EXPECT_EQ(cardinality_of_alive_rows(multi({0, 2, 2, 3}), alive(3, {0})), Cardinality::Multivalued);
}

// Large inputs cross chunk boundaries and optional blocks (dense and sparse) in both orders.
TEST(MergeColumnIndex, LargeInputsAgainstAPlainModel) {
  std::vector<uint32_t> docs_a, docs_b;
  for (uint32_t d = 0; d < 150'000; ++d)
    if (d % 3 == 0 || d > 140'000) docs_a.push_back(d);
  for (uint32_t d = 0; d < 70'000; d += 97) docs_b.push_back(d);
  // The 10 rows without the column shift input 2 without adding a value: its document d becomes d
  // + 150010.
  const std::vector<ColumnIndex> indexes = {opt(docs_a, 150'000), ColumnIndex::empty(10), opt(docs_b, 70'000)};
  const MergeRowOrder stacked(Stacked{{150'000, 150'010, 220'010}});
  std::vector<uint32_t> want = docs_a;
  for (uint32_t d : docs_b) want.push_back(d + 150'010);
  EXPECT_EQ(drain(*merge_column_index(indexes, stacked).rows()), want);

  // Shuffled: every third row of input 2 first, then input 0 backwards.
  Shuffled s;
  for (uint32_t d = 0; d < 70'000; d += 3) s.new_to_old.push_back({2, d});
  // Counts down with an unsigned variable: the test comes before the decrement, so the body sees
  // 149999 down to 0 and the loop ends without using a wrapped value.
  for (uint32_t d = 150'000; d-- > 0;) s.new_to_old.push_back({0, d});
  // There has to be one entry per input, also for input 1, which the list does not name. Empty
  // entries mean that nothing is deleted.
  s.alive_bitsets.resize(3);
  const MergeRowOrder shuffled(std::move(s));
  std::vector<uint32_t> want_shuffled;
  const auto& list = shuffled.shuffled()->new_to_old;
  // The plain model: new row j has a value exactly where the old row it names has one.
  for (uint32_t j = 0; j < list.size(); ++j)
    if (indexes[list[j].segment_ord].has_value(list[j].row_id)) want_shuffled.push_back(j);
  EXPECT_EQ(drain(*merge_column_index(indexes, shuffled).rows()), want_shuffled);
}

// Holds two lists in step, one index and one value column per input, as MergedColumnValues pairs
// them by position.
struct ValuesFixture {
  std::vector<ColumnIndex> indexes;
  std::vector<ColumnValuesPtr<uint64_t>> values;
  void add(ColumnIndex index, std::vector<uint64_t> v) {
    indexes.push_back(std::move(index));
    values.push_back(std::make_shared<VecColumn>(std::move(v)));
  }
  // Adds an empty values pointer along with the index, so later inputs keep their number in both
  // lists.
  void add_absent(uint32_t rows) {
    indexes.push_back(ColumnIndex::empty(rows));
    values.emplace_back();
  }
};

TEST(MergedColumnValues, StackedSkipsInputsWithoutTheColumn) {
  ValuesFixture f;
  f.add(ColumnIndex::full(), {1, 2, 3});
  f.add_absent(4);
  f.add(opt({1, 3}, 5), {7, 8});
  // Row ends count documents and not values: the optional input spans 5 rows but gives only 7 and
  // 8.
  const MergeRowOrder order(Stacked{{3, 7, 12}});
  const MergedColumnValues<uint64_t> merged(f.indexes, f.values, order);
  EXPECT_EQ(drain(merged), (std::vector<uint64_t>{1, 2, 3, 7, 8}));
  EXPECT_EQ(drain(merged), (std::vector<uint64_t>{1, 2, 3, 7, 8}));
  auto it = merged.iter();
  EXPECT_EQ(it.size_hint().second, std::optional<uint64_t>(5));
  EXPECT_EQ(it.advance_by(0), 0u);
  EXPECT_EQ(it.next(), std::optional<uint64_t>(1));
  // Skips 2 and 3 and so ends exactly at the end of input 0; the next value has to come from input
  // 2, across the input without the column.
  EXPECT_EQ(it.advance_by(2), 0u);
  EXPECT_EQ(it.next(), std::optional<uint64_t>(7));
  // advance_by returns the steps it could not take: 5 asked, 1 value left, 4 remain.
  EXPECT_EQ(it.advance_by(5), 4u);  // one value was left
  EXPECT_EQ(it.next(), std::nullopt);
  // nth counts from 0, so 4 is the last of the five values and 5 is past the end.
  EXPECT_EQ(merged.iter().nth(4), std::optional<uint64_t>(8));
  EXPECT_EQ(merged.iter().nth(5), std::nullopt);
}

TEST(MergedColumnValues, ShuffledFollowsTheRowAddresses) {
  ValuesFixture f;
  f.add(ColumnIndex::full(), {10, 11, 12});
  f.add(multi({0, 0, 1, 1, 1, 1, 4}), {50, 51, 52, 53});  // doc 1: 50; doc 5: 51, 52, 53
  f.add_absent(2);
  // Deleted rows (0:0, 1:2) are missing from the list, so their values never appear.
  const MergeRowOrder order(
      Shuffled{{{1, 5}, {0, 2}, {2, 1}, {1, 0}, {1, 1}, {0, 1}}, {alive(3, {1, 2}), alive(6, {0, 1, 5}), std::nullopt}});
  const MergedColumnValues<uint64_t> merged(f.indexes, f.values, order);
  // In list order: document 1:5 gives 51, 52, 53, then 0:2 gives 12, the absent input and the
  // empty document 1:0 give nothing, 1:1 gives 50 and 0:1 gives 11.
  const std::vector<uint64_t> want = {51, 52, 53, 12, 50, 11};
  EXPECT_EQ(drain(merged), want);
  EXPECT_EQ(drain(merged), want);
  auto it = merged.iter();
  EXPECT_EQ(it.advance_by(2), 0u);  // inside document 5's values
  EXPECT_EQ(it.next(), std::optional<uint64_t>(53));
  // After 53 only 12, 50 and 11 are left, so one of four steps is missing.
  EXPECT_EQ(it.advance_by(4), 1u);
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(merged.iter().nth(3), std::optional<uint64_t>(12));
}

// The pieces a large merged column reaches the serializer in hold at most one chunk.
TEST(MergedColumnValues, LargeColumnsComeInChunks) {
  ValuesFixture f;
  std::vector<uint64_t> big(10'000);
  // Value i is 3 * i, so a value tells its own position in the merged column.
  for (uint32_t i = 0; i < big.size(); ++i) big[i] = i * 3;
  f.add(ColumnIndex::full(), big);
  const MergeRowOrder order(Stacked{{10'000}});
  const MergedColumnValues<uint64_t> merged(f.indexes, f.values, order);
  auto chunks = merged.iter_values();
  size_t total = 0, largest = 0;
  for (auto c = chunks->next_chunk(); !c.empty(); c = chunks->next_chunk()) {
    // The first value of each chunk has to continue where the one before ended: a chunk that
    // overlaps or leaves a hole breaks the equality.
    EXPECT_EQ(c[0], total * 3);
    total += c.size();
    largest = std::max(largest, c.size());
  }
  EXPECT_EQ(total, 10'000u);
  EXPECT_LE(largest, kMergeChunk);
}

// The terms have to come in byte order. A term's ordinal is its place in this list, which is what
// the merger tests expect in their matches.
TermDictionary dictionary(std::vector<std::string> terms) {
  fst::raw::VecSink sink;
  sstable::SSTableWriter<sstable::VoidSSTable> w(sink);
  for (const auto& t : terms) EXPECT_TRUE(w.insert(testing::bytes_of(t), {}).ok());
  EXPECT_TRUE(w.finish().ok());
  return *TermDictionary::from_bytes(common::OwnedBytes(sink.take()));
}

TEST(TermMerger, UnionInByteOrderWithEveryHolder) {
  const std::vector<TermDictionary> dicts = {dictionary({"", "a", "ab", "c"}), dictionary({"ab", "b", "c"}),
                                             dictionary({"a", "c", "é"})};
  std::vector<std::optional<TermStreamer>> streams;
  streams.emplace_back(*dicts[0].stream().into_stream());
  // The empty stream holds the place of input 1, so the last dictionary is still reported as input
  // 3.
  streams.emplace_back();  // an input without the column
  streams.emplace_back(*dicts[1].stream().into_stream());
  streams.emplace_back(*dicts[2].stream().into_stream());
  // One term count per input, in the order of the streams, with 0 for the absent one.
  TermMerger merger(std::move(streams), {4, 0, 3, 3});
  std::vector<std::string> keys;
  std::vector<std::vector<TermMatch>> matches;
  while (*merger.advance()) {
    // Key and matches are copied before the next advance moves the merger on.
    keys.emplace_back(merger.key().begin(), merger.key().end());
    matches.emplace_back(merger.matching_segments().begin(), merger.matching_segments().end());
  }
  // Terms compare as bytes, so "é", whose UTF-8 form starts with 0xC3, comes after all ASCII
  // letters.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "a", "ab", "b", "c", "é"}));
  // Each match pairs an input with the term's ordinal in that input's own dictionary: "a" is term
  // 1 of input 0, after the empty term, and term 0 of input 3. The inputs come in ascending order.
  EXPECT_EQ(matches[1], (std::vector<TermMatch>{{0, 1}, {3, 0}}));
  EXPECT_EQ(matches[2], (std::vector<TermMatch>{{0, 2}, {2, 0}}));
  EXPECT_EQ(matches[4], (std::vector<TermMatch>{{0, 3}, {2, 2}, {3, 1}}));
  EXPECT_EQ(matches[5], (std::vector<TermMatch>{{3, 2}}));
  EXPECT_FALSE(*merger.advance());  // stays at the end
}

TEST(TermMerger, DictionaryGivingAnotherNumberOfTermsThanItCountsIsAnError) {
  const TermDictionary d = dictionary({"a", "b", "c"});
  for (uint64_t counted : {2, 4}) {
    SCOPED_TRACE(counted);
    std::vector<std::optional<TermStreamer>> streams;
    streams.emplace_back(*d.stream().into_stream());
    TermMerger merger(std::move(streams), {counted});
    // The first two of the three terms pass under either count; the runs part at the third.
    EXPECT_TRUE(*merger.advance());
    EXPECT_TRUE(*merger.advance());
    const auto r = merger.advance();
    if (counted == 4) {
      // With a count of 4 the third term is still valid, with ordinal 2. That a term is missing
      // shows only when the stream ends, so the error comes one step later.
      ASSERT_TRUE(r.ok() && *r);
      EXPECT_EQ(merger.matching_segments()[0], (TermMatch{0, 2}));
      const auto end = merger.advance();
      ASSERT_FALSE(end.ok());
      EXPECT_EQ(end.error()->message(), "column dictionary holding fewer terms than it counts");
    } else {
      // With a count of 2 the third term would have an ordinal beyond the count, so the error has
      // to come before the term is handed out.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error()->message(), "column dictionary holding more terms than it counts");
    }
  }
}

}  // namespace
}  // namespace morvane::columnar
