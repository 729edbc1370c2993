#include "morvane/src/indexer/tests/test_util.h"

#include <gtest/gtest.h>

#include "morvane/src/collector/top_docs.h"
#include "morvane/src/query/all_query.h"
#include "morvane/src/query/term_query.h"
#include "morvane/src/reader/index_reader.h"

namespace morvane::indexer::testing {

const TestSchema& test_schema() {
  static const TestSchema s = [] {
    TestSchema t;
    schema::SchemaBuilder b;
    t.id = b.add_text_field("id", schema::RAW_STRING_OPTIONS | schema::STORED_FLAG);
    schema::TextOptions text;
    text.indexing = schema::TextFieldIndexing{}.set_record_option(schema::IndexRecordOption::WithFreqsAndPositions);
    t.title = b.add_text_field("title", text | schema::STORED_FLAG);
    t.body = b.add_text_field("body", text);
    schema::NumericOptions num = schema::INDEXED_NUMERIC;
    num.stored = true;
    t.num = b.add_u64_field("num", num);
    t.note = b.add_text_field("note", schema::STORED_FLAG);
    t.schema = std::move(b).build();
    return t;
  }();
  return s;
}

schema::Document make_doc(const std::string& id, const std::string& title, const std::string& body) {
  const TestSchema& s = test_schema();
  schema::Document d;
  d.add_field_value(s.id, schema::OwnedValue(id));
  d.add_field_value(s.title, schema::OwnedValue(title));
  d.add_field_value(s.body, schema::OwnedValue(body));
  return d;
}

schema::Term id_term(const std::string& id) { return schema::Term::from_field_text(test_schema().id, id); }
schema::Term body_term(const std::string& word) { return schema::Term::from_field_text(test_schema().body, word); }

index::Index open_index(const directory::Directory& dir) { return open_index(dir, test_schema().schema); }

index::Index open_index(const directory::Directory& dir, const schema::Schema& schema) {
  auto index = index::Index::open_or_create(dir, schema);
  if (!index.ok()) ADD_FAILURE() << index.error().display();
  return std::move(index).value();
}

namespace {
reader::Searcher searcher_of(const index::Index& index) {
  reader::IndexReaderBuilder b(index);
  b.reload_mode = reader::ReloadMode::Manual;
  auto r = b.try_into_reader();
  if (!r.ok()) ADD_FAILURE() << r.error().display();
  return r->searcher();
}

std::multiset<std::string> stored_ids(const reader::Searcher& searcher, const query::Query& query) {
  std::multiset<std::string> ids;
  const std::size_t n = *searcher.search(query, collector::CountCollector{});
  if (n == 0) return ids;
  auto hits = searcher.search(query, collector::TopDocs(n));
  if (!hits.ok()) {
    ADD_FAILURE() << hits.error().display();
    return ids;
  }
  for (const auto& [score, address] : *hits) {
    auto doc = searcher.doc(address);
    if (!doc.ok()) {
      ADD_FAILURE() << doc.error().display();
      continue;
    }
    const schema::OwnedValue* id = doc->first_value(test_schema().id);
    ids.insert(id == nullptr ? std::string("<no id>") : id->as_str());
  }
  return ids;
}
}  // namespace

Committed read_committed(const index::Index& index) {
  const reader::Searcher searcher = searcher_of(index);
  Committed c;
  c.num_docs = searcher.num_docs();
  c.num_segments = searcher.segment_readers().size();
  if (index.schema().get_field("id").ok()) c.ids = stored_ids(searcher, query::AllQuery());
  return c;
}

std::uint64_t count_matching(const index::Index& index, const schema::Term& term) {
  const reader::Searcher searcher = searcher_of(index);
  auto n = searcher.search(query::TermQuery(term, schema::IndexRecordOption::Basic), collector::CountCollector{});
  if (!n.ok()) ADD_FAILURE() << n.error().display();
  return n.ok() ? *n : 0;
}

std::multiset<std::string> ids_matching(const index::Index& index, const schema::Term& term) {
  return stored_ids(searcher_of(index), query::TermQuery(term, schema::IndexRecordOption::Basic));
}

std::string meta_json(const directory::Directory& dir) {
  auto bytes = dir.atomic_read("meta.json");
  if (!bytes.ok()) return "";
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace morvane::indexer::testing
