/*
 * Checks how hit_from_document turns a stored document and the words of a query into a search hit.
 * Both tests fill a Document through the field handles of a fresh schema, with no index involved,
 * and compare whole hits, so a wrongly filled member fails too.
 */
#include "yelto-state/src/lib/search_hits.h"

#include <gtest/gtest.h>

namespace yelto::state {
namespace {

using morvane::schema::Document;
using morvane::schema::OwnedValue;

TEST(SearchHits, StoredFieldsBecomeTheHit) {
  const SchemaFields f = build_schema().second;
  Document doc;
  doc.add_field_value(f.id, OwnedValue("/home/a/informe.pdf"));
  doc.add_field_value(f.source, OwnedValue("file"));
  doc.add_field_value(f.uri, OwnedValue("/home/a/informe.pdf"));
  doc.add_field_value(f.title, OwnedValue("informe.pdf"));
  doc.add_field_value(f.body, OwnedValue("El informe <anual> & más"));
  doc.add_field_value(f.ext, OwnedValue("pdf"));
  doc.add_field_value(f.modified_ms, OwnedValue(std::int64_t{-17}));
  doc.add_field_value(f.size, OwnedValue(std::uint64_t{42}));
  doc.add_field_value(f.from, OwnedValue("Ana"));
  doc.add_field_value(f.to, OwnedValue(""));
  doc.add_field_value(f.folder, OwnedValue("/home/a"));
  doc.add_field_value(f.title, OwnedValue("second title"));  // only the first value counts

  WordMatcher matcher(match_words("informe"));
  SearchHit expected;
  expected.id = "/home/a/informe.pdf";
  expected.title = "informe.pdf";
  expected.ext = "pdf";
  expected.source = "file";
  expected.modified_ms = -17;
  expected.size = 42;
  expected.uri = "/home/a/informe.pdf";
  // The snippet is the body's words joined by single spaces, so the brackets and ampersand of the
  // body drop out.
  expected.snippet = "El <mark>informe</mark> anual más";
  expected.from = "Ana";
  expected.to = std::nullopt;  // empty text is absent
  expected.folder = "/home/a";
  EXPECT_EQ(hit_from_document(doc, f, matcher), expected);

  // Punctuation alone gives no query words, and the snippet is then empty although the document
  // has a body.
  WordMatcher no_words(match_words(" ? "));
  EXPECT_EQ(hit_from_document(doc, f, no_words).snippet, "");
}

TEST(SearchHits, MissingAndMistypedValuesAreAbsent) {
  const SchemaFields f = build_schema().second;
  Document doc;
  // The document accepts values whose type differs from the field's. The hit does not convert
  // them, even where the number would fit, as with an unsigned 5 for modified_ms.
  doc.add_field_value(f.title, OwnedValue(std::uint64_t{3}));      // not a text
  doc.add_field_value(f.modified_ms, OwnedValue(std::uint64_t{5}));  // not signed
  doc.add_field_value(f.size, OwnedValue(std::int64_t{5}));          // not unsigned
  doc.add_field_value(f.ext, OwnedValue(""));
  WordMatcher matcher(match_words("x"));
  const SearchHit hit = hit_from_document(doc, f, matcher);
  EXPECT_EQ(hit, (SearchHit{}));  // every text "", every optional none, snippet of no body ""
}

}  // namespace
}  // namespace yelto::state
