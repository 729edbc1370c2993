/*
 * Gives the indexer tests one shared schema, makes documents and terms against it, and reads
 * committed contents back for comparison. On the reading side, committed_searcher opens a new
 * reader, stored_of runs a query and collects stored (id, title) pairs, and ids_of reduces those
 * to ids. Most errors are recorded as non-fatal gtest failures at the place where they occur, so
 * the calling test keeps running.
 */
#include "morvane/src/indexer/tests/test_util.h"

#include <gtest/gtest.h>

#include "morvane/src/collector/top_docs.h"
#include "morvane/src/query/all_query.h"
#include "morvane/src/query/term_query.h"
#include "morvane/src/reader/index_reader.h"

namespace morvane::indexer::testing {

// The static is built on the first call and shared afterwards, so documents, terms and indexes
// made by these helpers all use the same field handles.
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
    // build() consumes the builder, so every field has to be added before this line.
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

core::Searcher committed_searcher(const index::Index& index) {
  reader::IndexReaderBuilder b(index);
  // The reader is local to this call, so it has no later commits to follow and needs no automatic
  // reload.
  b.reload_mode = reader::ReloadMode::Manual;
  auto r = b.try_into_reader();
  if (!r.ok()) ADD_FAILURE() << r.error().display();
  return r->searcher();
}

namespace {
// Runs the query twice: the first pass counts the matches and the second uses that count as the
// top-docs limit, so no match is cut off. With 3 matches the second pass asks for TopDocs(3).
std::multiset<std::pair<std::string, std::string>> stored_of(const core::Searcher& searcher,
                                                             const query::Query& query) {
  std::multiset<std::pair<std::string, std::string>> docs;
  auto n = searcher.search(query, collector::CountCollector{});
  if (!n.ok()) {
    ADD_FAILURE() << n.error().display();
    return docs;
  }
  // Returns early so that TopDocs is never given a limit of zero.
  if (*n == 0) return docs;
  auto hits = searcher.search(query, collector::TopDocs(*n));
  if (!hits.ok()) {
    ADD_FAILURE() << hits.error().display();
    return docs;
  }
  // Score order is lost here: the multiset sorts by id, then title, which keeps comparisons
  // independent of ranking.
  for (const auto& [score, address] : *hits) {
    auto doc = searcher.doc(address);
    if (!doc.ok()) {
      ADD_FAILURE() << doc.error().display();
      // An unreadable document is reported and left out, while the remaining hits are still
      // collected.
      continue;
    }
    const schema::OwnedValue* id = doc->first_value(test_schema().id);
    const schema::OwnedValue* title = doc->first_value(test_schema().title);
    // A missing id gets a visible marker, but a missing title reads the same as an empty one.
    docs.emplace(id == nullptr ? std::string("<no id>") : id->as_str(), title == nullptr ? "" : title->as_str());
  }
  return docs;
}

// Duplicates survive: ("a", "x") and ("a", "y") give "a" twice, so a document indexed twice shows
// up.
std::multiset<std::string> ids_of(const std::multiset<std::pair<std::string, std::string>>& docs) {
  std::multiset<std::string> ids;
  for (const auto& [id, title] : docs) ids.insert(id);
  return ids;
}
}  // namespace

std::multiset<std::pair<std::string, std::string>> stored_matching(const core::Searcher& searcher,
                                                                   const schema::Term& term) {
  return stored_of(searcher, query::TermQuery(term, schema::IndexRecordOption::Basic));
}

std::multiset<std::pair<std::string, std::string>> stored_docs(const core::Searcher& searcher) {
  return stored_of(searcher, query::AllQuery());
}

Committed read_committed(const index::Index& index) {
  // One searcher supplies all three values, so they describe the same commit.
  const core::Searcher searcher = committed_searcher(index);
  Committed c;
  c.num_docs = searcher.num_docs();
  c.num_segments = searcher.segment_readers().size();
  // An index opened with another schema may have no id field; ids then stays empty.
  if (index.schema().get_field("id").ok()) c.ids = ids_of(stored_docs(searcher));
  return c;
}

std::uint64_t count_matching(const index::Index& index, const schema::Term& term) {
  const core::Searcher searcher = committed_searcher(index);
  auto n = searcher.search(query::TermQuery(term, schema::IndexRecordOption::Basic), collector::CountCollector{});
  if (!n.ok()) ADD_FAILURE() << n.error().display();
  // A failed search also yields 0, told apart from no matches only by the recorded test failure.
  return n.ok() ? *n : 0;
}

std::multiset<std::string> ids_matching(const index::Index& index, const schema::Term& term) {
  return ids_of(stored_matching(committed_searcher(index), term));
}

std::string meta_json(const directory::Directory& dir) {
  auto bytes = dir.atomic_read("meta.json");
  // A failed read gives an empty string without failing the test.
  if (!bytes.ok()) return "";
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace morvane::indexer::testing
