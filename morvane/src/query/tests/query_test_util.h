// An index of committed test segments with a searcher over them, for the query tests.
#pragma once

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "morvane/src/core/searcher.h"
#include "morvane/src/core/testing/test_segments.h"
#include "morvane/src/index/index.h"

namespace morvane::query::testing {

using TestDocument = core::testing::TestDocument;
using Field = schema::Field;

// body: text with frequencies and norms; title: text with positions; kind: raw text, documents
// only; size: indexed u64; note: stored only; len: fast u64; date: fast i64; ratio: fast f64;
// addr: fast IP address.
inline const Field kBody{0};
inline const Field kTitle{1};
inline const Field kKind{2};
inline const Field kSize{3};
inline const Field kNote{4};
inline const Field kLen{5};
inline const Field kDate{6};
inline const Field kRatio{7};
inline const Field kAddr{8};

inline schema::Schema test_schema() {
  schema::SchemaBuilder b;
  schema::TextOptions body;
  body.indexing = schema::TextFieldIndexing{}.set_record_option(schema::IndexRecordOption::WithFreqs);
  b.add_text_field("body", body);
  schema::TextOptions title;
  title.indexing = schema::TextFieldIndexing{}.set_record_option(schema::IndexRecordOption::WithFreqsAndPositions);
  b.add_text_field("title", title);
  b.add_text_field("kind", schema::RAW_STRING_OPTIONS);
  b.add_u64_field("size", schema::INDEXED_NUMERIC);
  b.add_text_field("note", schema::STORED_FLAG);
  b.add_u64_field("len", schema::FAST_NUMERIC);
  b.add_i64_field("date", schema::FAST_NUMERIC);
  b.add_field(schema::FieldEntry::new_f64("ratio", schema::FAST_NUMERIC));
  b.add_field(schema::FieldEntry::new_ip_addr("addr", schema::IpAddrOptions{.fast = true}));
  return std::move(b).build();
}

inline schema::Term body_term(std::string_view text) { return schema::Term::from_field_text(kBody, text); }

// Segments written and committed in order, and a searcher over them.
struct TestIndex {
  index::Index index = *core::testing::create_ram_index(test_schema());
  std::vector<index::SegmentMeta> segments;

  // Adds a segment; `deleted` documents get a deletes file.
  void add(const std::vector<TestDocument>& docs, const std::vector<uint32_t>& deleted = {}) {
    index::SegmentMeta meta = *core::testing::write_segment(index, docs);
    if (!deleted.empty()) meta = *core::testing::write_deletes(index, meta, deleted, 1);
    segments.push_back(meta);
  }
  void add_content(const core::testing::SegmentContent& content, const std::vector<uint32_t>& deleted = {}) {
    index::SegmentMeta meta = *core::testing::write_segment(index, content);
    if (!deleted.empty()) meta = *core::testing::write_deletes(index, meta, deleted, 1);
    segments.push_back(meta);
  }

  // A searcher over the segments added so far.
  core::Searcher searcher() const {
    std::vector<core::SegmentReader> readers;
    const auto shared = std::make_shared<const index::Index>(index);
    for (const auto& m : segments) readers.push_back(*core::SegmentReader::open(index::Segment{shared, m}));
    core::SearcherGeneration g;
    g.segments = core::SearcherGeneration::segments_of(readers);
    auto generation = std::make_shared<const core::SearcherGeneration>(std::move(g));
    auto s = core::Searcher::create(index, std::move(readers), generation, 10);
    if (!s.ok()) common::fatal(s.error().display());
    return std::move(s).value();
  }
};

// A document whose body holds `words`.
inline TestDocument body_doc(std::vector<std::string> words) {
  TestDocument d;
  d.text.push_back({kBody, std::move(words)});
  return d;
}

// The same with fast values (several of one field make a multi-valued document).
inline TestDocument with_fast(TestDocument d, Field field, schema::OwnedValue value) {
  d.stored.add_field_value(field, std::move(value));
  return d;
}

}  // namespace morvane::query::testing
