// Opens a committed segment one of whose files was damaged and searches it: opening, every query
// kind, top documents, counts, explanations and document fetches must end with a result or an
// error, never a crash, a hang or an allocation sized by the damaged bytes.
//
// The segment (300 documents, several terms over many blocks, some deleted) is built once. An
// input picks one component file and damages its payload:
//   byte 0       the component: terms, store, postings, positions, fast fields, field norms, deletes
//   byte 1       0: overwrite at the offset; 1: cut the file at the offset, then write; 2: replace
//                the whole payload
//   bytes 2..3   the offset, u16 little-endian, scaled into the payload
//   the rest     the bytes written
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "morvane/src/collector/top_docs.h"
#include "morvane/src/core/searcher.h"
#include "morvane/src/core/testing/test_segments.h"
#include "morvane/src/query/all_query.h"
#include "morvane/src/query/boolean_query/boolean_query.h"
#include "morvane/src/query/range_query/range_query.h"
#include "morvane/src/query/regex_query.h"
#include "morvane/src/query/term_query.h"

using namespace morvane;
using index::SegmentComponent;

namespace {

const schema::Field kBody{0}, kTitle{1}, kSize{2}, kNote{3};

schema::Schema make_schema() {
  schema::SchemaBuilder b;
  schema::TextOptions body;
  body.indexing = schema::TextFieldIndexing{}.set_record_option(schema::IndexRecordOption::WithFreqs);
  b.add_text_field("body", body);
  schema::TextOptions title;
  title.indexing = schema::TextFieldIndexing{}.set_record_option(schema::IndexRecordOption::WithFreqsAndPositions);
  title.stored = true;
  b.add_text_field("title", title);
  b.add_u64_field("size", schema::INDEXED_NUMERIC);
  b.add_text_field("note", schema::STORED_FLAG);
  return std::move(b).build();
}

constexpr SegmentComponent kComponents[] = {SegmentComponent::Terms,      SegmentComponent::Store,
                                            SegmentComponent::Postings,   SegmentComponent::Positions,
                                            SegmentComponent::FastFields, SegmentComponent::FieldNorms,
                                            SegmentComponent::Delete};

// The payloads of the reference segment's files, and its meta's record.
struct Reference {
  uint32_t max_doc = 0;
  uint32_t num_deleted = 0;
  std::map<SegmentComponent, std::vector<uint8_t>> payloads;
};

const Reference& reference() {
  static const Reference ref = [] {
    Reference r;
    index::Index index = *core::testing::create_ram_index(make_schema());
    std::mt19937 rng(11);
    std::vector<core::testing::TestDocument> docs(300);
    for (uint32_t d = 0; d < docs.size(); ++d) {
      std::vector<std::string> words;
      for (int i = 0, n = 1 + rng() % 12; i < n; ++i) words.push_back("t" + std::to_string(rng() % (1 + rng() % 9)));
      docs[d].text = {{kBody, words}, {kTitle, {"x" + std::to_string(d % 3), "y"}}};
      docs[d].u64s = {{kSize, rng() % 50}};
      docs[d].stored.add_field_value(kNote, schema::OwnedValue("note " + std::to_string(d)));
    }
    index::SegmentMeta meta = *core::testing::write_segment(index, docs);
    const uint32_t deleted[] = {3, 64, 200, 299};
    meta = *core::testing::write_deletes(index, meta, deleted, 5);
    r.max_doc = meta.max_doc();
    r.num_deleted = meta.num_deleted_docs();
    for (SegmentComponent c : kComponents) {
      auto slice = *index.directory().open_read(meta.relative_path(c));
      auto bytes = *slice.read_bytes();
      r.payloads[c] = std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
    return r;
  }();
  return ref;
}

// The queries of every input, built once.
const std::vector<query::QueryPtr>& queries() {
  static const std::vector<query::QueryPtr>* all = [] {
    auto* qs = new std::vector<query::QueryPtr>();
    for (const char* t : {"t0", "t1"})
      qs->push_back(std::make_unique<query::TermQuery>(schema::Term::from_field_text(kBody, t),
                                                       schema::IndexRecordOption::WithFreqs));
    qs->push_back(std::make_unique<query::TermQuery>(schema::Term::from_field_text(kTitle, "y"),
                                                     schema::IndexRecordOption::WithFreqsAndPositions));
    for (const auto kind : {query::ClauseKind::Should, query::ClauseKind::Must}) {
      std::vector<query::BooleanQuery::Clause> clauses;
      for (const char* t : {"t0", "t2", "t3"})
        clauses.emplace_back(kind, std::make_unique<query::TermQuery>(schema::Term::from_field_text(kBody, t),
                                                                      schema::IndexRecordOption::WithFreqs));
      clauses.emplace_back(query::ClauseKind::MustNot, std::make_unique<query::TermQuery>(
                                                           schema::Term::from_field_text(kBody, "t4"),
                                                           schema::IndexRecordOption::Basic));
      qs->push_back(std::make_unique<query::BooleanQuery>(std::move(clauses)));
    }
    qs->push_back(std::make_unique<query::RegexQuery>(*query::RegexQuery::from_pattern("t[0-3].*", kBody)));
    qs->push_back(std::make_unique<query::RangeQuery>(query::RangeQuery::new_u64_bounds(
        "size", query::ValueBound<uint64_t>::included(5), query::ValueBound<uint64_t>::excluded(30))));
    qs->push_back(std::make_unique<query::AllQuery>());
    return qs;
  }();
  return *all;
}

void run_queries(const core::Searcher& searcher) {
  for (const auto& q : queries()) {
    (void)searcher.search(*q, collector::TopDocs(3).with_offset(2));
    (void)searcher.search(*q, collector::CountCollector());
    (void)q->explain(searcher, {0, 1});
  }
  for (uint32_t doc : {0u, 299u}) (void)searcher.doc({0, doc});
}

// One index and segment meta for every input: the files are rewritten under the same names, which
// the managed list already holds.
struct Target {
  index::Index index = *core::testing::create_ram_index(make_schema());
  index::SegmentMeta meta =
      index.new_segment().meta.with_max_doc(reference().max_doc).with_delete_meta(reference().num_deleted, 5);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const Reference& ref = reference();
  const SegmentComponent target = kComponents[data[0] % std::size(kComponents)];
  std::vector<uint8_t> payload = ref.payloads.at(target);
  const std::vector<uint8_t> patch(data + 4, data + size);
  const size_t offset = payload.empty() ? 0 : (size_t{data[2]} | size_t{data[3]} << 8) % payload.size();
  switch (data[1] % 3) {
    case 0:
      for (size_t i = 0; i < patch.size() && offset + i < payload.size(); ++i) payload[offset + i] = patch[i];
      break;
    case 1:
      payload.resize(offset);
      payload.insert(payload.end(), patch.begin(), patch.end());
      break;
    default:
      payload = patch;
      break;
  }

  static Target t;
  for (SegmentComponent c : kComponents) {
    const std::string name = t.meta.relative_path(c);
    (void)t.index.directory().delete_file(name);
    auto w = *t.index.directory().open_write(name);
    const std::vector<uint8_t>& bytes = c == target ? payload : ref.payloads.at(c);
    if (!w.write_all(bytes).ok() || !w.terminate().ok()) return 0;
  }
  const index::Index& index = t.index;
  const index::SegmentMeta& meta = t.meta;
  auto reader = core::SegmentReader::open(index::Segment{std::make_shared<const index::Index>(index), meta});
  if (!reader.ok()) return 0;
  std::vector<core::SegmentReader> readers = {*reader};
  core::SearcherGeneration g;
  g.segments = core::SearcherGeneration::segments_of(readers);
  auto searcher = core::Searcher::create(index, std::move(readers),
                                         std::make_shared<const core::SearcherGeneration>(std::move(g)), 4);
  if (!searcher.ok()) return 0;
  run_queries(*searcher);
  return 0;
}
