// Shared by the indexer's tests: a small schema, documents, and reading back what a commit made
// searchable through a fresh reader.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "morvane/src/core/searcher.h"

#include "morvane/src/directory/ram_directory.h"
#include "morvane/src/index/index.h"
#include "morvane/src/schema/schema.h"
#include "morvane/src/schema/term.h"
#include "morvane/src/schema/value.h"

namespace morvane::indexer::testing {

// id: raw string, indexed and stored; title: text with positions, stored; body: text with
// positions, not stored; num: u64, indexed and stored; note: stored only.
struct TestSchema {
  schema::Schema schema;
  schema::Field id, title, body, num, note;
};
const TestSchema& test_schema();

schema::Document make_doc(const std::string& id, const std::string& title, const std::string& body);
schema::Term id_term(const std::string& id);
schema::Term body_term(const std::string& word);

// A new index over `dir` (or reopens the one in it).
index::Index open_index(const directory::Directory& dir);
index::Index open_index(const directory::Directory& dir, const schema::Schema& schema);

// A searcher over the last commit of the index folder (a reader opened now).
core::Searcher committed_searcher(const index::Index& index);
// The stored (id, title) of every live document matching the term.
std::multiset<std::pair<std::string, std::string>> stored_matching(const core::Searcher& searcher,
                                                                   const schema::Term& term);
// The stored (id, title) of every live document.
std::multiset<std::pair<std::string, std::string>> stored_docs(const core::Searcher& searcher);

// What the last commit of the index folder makes searchable (a reader opened now).
struct Committed {
  std::uint64_t num_docs = 0;
  std::size_t num_segments = 0;
  std::multiset<std::string> ids;  // the stored ids of every live document
};
Committed read_committed(const index::Index& index);
// Live documents matching the term in the last commit.
std::uint64_t count_matching(const index::Index& index, const schema::Term& term);
// Stored ids of the live documents matching the term in the last commit.
std::multiset<std::string> ids_matching(const index::Index& index, const schema::Term& term);

// The text of meta.json.
std::string meta_json(const directory::Directory& dir);

}  // namespace morvane::indexer::testing
