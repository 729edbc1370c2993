// In-memory postings writers: recorder bytes, token intake, flush order, sorted segments, and a
// whole flush read back through the readers against a model.
#include "morvane/src/postings/postings_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "morvane-common/log.h"
#include "morvane/src/directory/ram_directory.h"
#include "morvane/src/postings/inverted_index_reader.h"

namespace morvane::postings {
namespace {

using Bytes = std::vector<uint8_t>;
using IRO = schema::IndexRecordOption;

// Feeds tokens to the in-memory postings writers and checks the outcome at two levels: the raw
// bytes of the recorder lists, and whole flushes read back through the readers. Tokens reach an
// IndexingContext through index_text, subscribe or subscribe_term; its term_index maps each
// serialized term to a recorder, whose list bytes live in the context's arena. One context serves
// several fields, since the key begins with the field. The flush tests then serialize the context
// into three composite files and compare the cursors with a model or with expected counts.
// VecTokenStream supplies the fixed tokens, and index_text must get a new one for each value
// because it cannot rewind.
class VecTokenStream final : public tokenizer::TokenStream {
 public:
  // (text, position) pairs.
  explicit VecTokenStream(std::vector<std::pair<std::string, uint32_t>> tokens)
      : tokens_(std::move(tokens)) {}
  bool advance() override {
    // next_ is one past the current token, so an empty list ends at the first call and token_
    // keeps its last contents after the end.
    if (next_ == tokens_.size()) return false;
    token_.text = tokens_[next_].first;
    token_.position = tokens_[next_].second;
    token_.position_length = 1;
    ++next_;
    return true;
  }
  const tokenizer::Token& token() const override { return token_; }
  tokenizer::Token& token_mut() override { return token_; }

 private:
  std::vector<std::pair<std::string, uint32_t>> tokens_;
  size_t next_ = 0;
  tokenizer::Token token_;
};

// Builds the full table key, header included: 5 bytes of header and then the text, so key(0, "t")
// has 6 bytes. The same text in two fields gives two keys.
Bytes key(uint32_t field, const std::string& text) {
  schema::Term t = schema::Term::from_field_text(schema::Field{field}, text);
  return Bytes(t.serialized().begin(), t.serialized().end());
}

// Finds the term by scanning the whole table and returns its recorder by value, a snapshot that
// later subscriptions do not update. Recorder must be the type the term was subscribed with.
template <class Recorder>
Recorder recorder_of(const IndexingContext& ctx, const Bytes& k) {
  stacker::Addr found = stacker::kNullAddr;
  ctx.term_index.for_each([&](std::span<const uint8_t> key, stacker::Addr v) {
    if (Bytes(key.begin(), key.end()) == k) found = v;
  });
  EXPECT_NE(found, stacker::kNullAddr);
  return ctx.term_index.read<Recorder>(found);
}

// The list can only be read together with the arena of the context it was written in, hence both
// arguments.
Bytes list_bytes(const stacker::ArenaByteList& list, const IndexingContext& ctx) {
  Bytes out;
  list.read_to_end(ctx.arena, out);
  return out;
}

TEST(Recorders, ListContentsPerKind) {
  IndexingContext ctx;
  const Bytes k = key(0, "t");
  // Term in document 3 at positions 5 and 9, then in document 7 at position 2.
  for (auto [doc, pos] : {std::pair{3u, 5u}, {3u, 9u}, {7u, 2u}}) {
    subscribe_term<DocsFreqsPositionsRecorder>(doc, pos, key(0, "pos"), ctx);
    subscribe_term<DocsAndFreqsRecorder>(doc, pos, key(0, "freq"), ctx);
    subscribe_term<DocsRecorder>(doc, pos, key(0, "docs"), ctx);
  }
  auto pos = recorder_of<DocsFreqsPositionsRecorder>(ctx, key(0, "pos"));
  // Each number is one byte with the high bit set. 0x83 is document 3; 0x86 and 0x8A are positions
  // 5 and 9 plus one; 0x80 ends the document, which is why positions are stored plus one. Then
  // 0x84 is the document delta 7 - 3 and 0x83 is position 2 plus one. Document 7 is still open, so
  // no end mark follows it.
  EXPECT_EQ(list_bytes(pos.list, ctx), (Bytes{0x83, 0x86, 0x8A, 0x80, 0x84, 0x83}));
  EXPECT_EQ(pos.doc_count(), 2u);
  auto freq = recorder_of<DocsAndFreqsRecorder>(ctx, key(0, "freq"));
  // Document 3, its frequency 2, then delta 4. The frequency of document 7 is not in the list yet,
  // as more occurrences could follow; it waits in current_tf.
  EXPECT_EQ(list_bytes(freq.list, ctx), (Bytes{0x83, 0x82, 0x84}));
  EXPECT_EQ(freq.current_tf, 1u);
  auto docs = recorder_of<DocsRecorder>(ctx, key(0, "docs"));
  // The second occurrence in document 3 adds nothing to the list.
  EXPECT_EQ(list_bytes(docs.list, ctx), (Bytes{0x83, 0x84}));
  // This recorder keeps no document count, unlike the positions recorder above.
  EXPECT_EQ(docs.doc_count(), std::nullopt);
  // A term first seen in document 0 starts its list with 0x80.
  subscribe_term<DocsRecorder>(0, 0, key(0, "zero"), ctx);
  // The delta is 0 here, so a recorder that took an initial last document of 0 for a real one
  // would treat this as a repeat and write nothing.
  EXPECT_EQ(list_bytes(recorder_of<DocsRecorder>(ctx, key(0, "zero")).list, ctx), (Bytes{0x80}));
}

TEST(PostingsWriter, TwoValuesOfAFieldLeaveAPositionGap) {
  IndexingContext ctx;
  PositionsPostingsWriter w;
  schema::Term buffer;
  buffer.set_field_and_type(schema::Field{0}, schema::Type::Str);
  schema::IndexingPosition position;
  VecTokenStream first({{"a", 0}, {"b", 1}});
  w.index_text(4, first, buffer, ctx, position);
  EXPECT_EQ(position.end_position, 3u);  // end 2, plus the gap
  VecTokenStream second({{"c", 0}});
  // The same position object is passed again, so "c" lands at 3 + 0 and num_tokens goes on from 2
  // to 3.
  w.index_text(4, second, buffer, ctx, position);
  EXPECT_EQ(position.num_tokens, 3u);
  EXPECT_EQ(w.total_num_tokens(), 3u);
  EXPECT_EQ(buffer.serialized().size(), 5u);  // cut back to the header
  // "c" at position 3: its list holds document 4 and position + 1 = 4.
  auto c = recorder_of<DocsFreqsPositionsRecorder>(ctx, key(0, "c"));
  EXPECT_EQ(list_bytes(c.list, ctx), (Bytes{0x84, 0x84}));
}

TEST(PostingsWriter, TokensLongerThanMaxTokenLenAreDroppedWithAWarning) {
  common::LogCapture capture;
  IndexingContext ctx;
  FreqsPostingsWriter w;
  schema::Term buffer;
  buffer.set_field_and_type(schema::Field{0}, schema::Type::Str);
  schema::IndexingPosition position;
  // The limit is inclusive: 65530 bytes is the longest token kept, and one byte more is dropped.
  VecTokenStream tokens({{std::string(65530, 'a'), 0}, {std::string(65531, 'b'), 1}});
  w.index_text(0, tokens, buffer, ctx, position);
  // A dropped token counts neither in the position object nor in the writer's total, and it leaves
  // no entry in the table.
  EXPECT_EQ(position.num_tokens, 1u);
  EXPECT_EQ(w.total_num_tokens(), 1u);
  EXPECT_EQ(ctx.term_index.len(), 1u);
  EXPECT_TRUE(capture.contains(
      common::LogLevel::Warn, "morvane::postings::postings_writer",
      "A token exceeding MAX_TOKEN_LEN (65531>65530) was dropped. Search for MAX_TOKEN_LEN in "
      "the documentation for more information."));
}

// Every key with its recorder's list bytes and document count.
template <class Recorder>
std::map<Bytes, std::pair<Bytes, std::optional<uint32_t>>> table_contents(const IndexingContext& ctx) {
  // An ordered map makes two tables comparable whatever their slot order or size.
  std::map<Bytes, std::pair<Bytes, std::optional<uint32_t>>> out;
  ctx.term_index.for_each([&](std::span<const uint8_t> k, stacker::Addr v) {
    const Recorder r = ctx.term_index.read<Recorder>(v);
    out[Bytes(k.begin(), k.end())] = {list_bytes(r.list, ctx), r.doc_count()};
  });
  return out;
}

// index_text looks terms up a few tokens behind the stream; what it records must equal recording
// each token on its own as it comes: long and short streams (also shorter than the look-ahead),
// repeated terms within and across documents, dropped over-long tokens, a table that starts at
// four slots and grows meanwhile, a JSON-like longer prefix.
TEST(PostingsWriter, IndexTextRecordsAsTokenByToken) {
  std::mt19937 rng(7);
  const std::string long_token(65531, 'z');
  // Zero tokens is a case too: nothing may be recorded, yet the end position still moves.
  for (size_t n : {0u, 1u, 3u, 8u, 9u, 17u, 2000u}) {
    for (const std::string prefix_tail : {std::string(), std::string("path\x01")}) {
      IndexingContext piped, plain;
      PositionsPostingsWriter w;
      schema::Term buffer;
      buffer.set_field_and_type(schema::Field{2}, schema::Type::Str);
      buffer.append_text(prefix_tail);
      const Bytes prefix(buffer.serialized().begin(), buffer.serialized().end());
      for (uint32_t doc : {0u, 1u, 5u}) {
        std::vector<std::pair<std::string, uint32_t>> tokens;
        for (uint32_t i = 0; i < n; ++i) {
          // Of the 100 values, 0 gives the over-long token, 37 and 74 give a random number that is
          // mostly a new term and makes the table grow, and the rest share 23 repeated terms.
          // Positions skip one after every five tokens: index 4 is at 4, index 5 at 6.
          const uint32_t r = rng() % 100;
          tokens.emplace_back(r == 0 ? long_token : "t" + std::to_string(r % 37 == 0 ? rng() : r % 23), i + i / 5);
        }
        // Starts with no tokens and an end position of 10, as if an earlier value had been
        // indexed, so each stream position is shifted by 10.
        schema::IndexingPosition position{0, 10};
        VecTokenStream stream(tokens);
        w.index_text(doc, stream, buffer, piped, position);
        // The buffer is reused for the next document, so a leftover token would become part of
        // every later key.
        EXPECT_EQ(buffer.serialized().size(), prefix.size());
        uint32_t count = 0, end = 10;
        for (const auto& [text, pos] : tokens) {
          // The model skips over-long tokens before touching count or end, so a dropped token at
          // the end of the stream does not extend the end position.
          if (text.size() > MAX_TOKEN_LEN) continue;
          Bytes k = prefix;
          k.insert(k.end(), text.begin(), text.end());
          subscribe_term<DocsFreqsPositionsRecorder>(doc, 10 + pos, k, plain);
          end = std::max(end, 10 + pos + 1);
          ++count;
        }
        EXPECT_EQ(position.num_tokens, count) << n;
        // The gap is added even when nothing was recorded: with an empty stream end stays 10 and
        // the result is 11.
        EXPECT_EQ(position.end_position, end + 1) << n;
      }
      EXPECT_EQ(table_contents<DocsFreqsPositionsRecorder>(piped), table_contents<DocsFreqsPositionsRecorder>(plain))
          << n << " tokens";
    }
  }
}

// Field ids follow the order of the add calls, and the tests below use them as plain numbers, so a
// new field belongs at the end.
schema::Schema three_field_schema() {
  schema::SchemaBuilder b;
  schema::TextOptions pos;
  pos.indexing = schema::TextFieldIndexing{}.set_record_option(IRO::WithFreqsAndPositions);
  schema::TextOptions freq;
  freq.indexing = schema::TextFieldIndexing{}.set_record_option(IRO::WithFreqs);
  b.add_text_field("body", pos);         // 0
  b.add_u64_field("size", schema::INDEXED_NUMERIC);  // 1: always docs-only
  b.add_text_field("title", freq);       // 2
  b.add_text_field("unused", freq);      // 3: never gets a term
  return std::move(b).build();
}

// Holds the directory and the three files of one flush, which stay unset until flush() opens them.
// dir is declared first and is therefore destroyed last.
struct Flushed {
  directory::RamDirectory dir;
  std::optional<directory::CompositeFile> terms, postings, positions;

  // Opens one field's reader, or gives nullopt if the field has no terms section. A field with
  // terms is expected to have a postings and a positions section as well, even when it records no
  // positions. option is what the field records, not what a query asks for.
  std::optional<InvertedIndexReader> field(uint32_t id, IRO option) {
    auto t = terms->open_read(id);
    if (!t) return std::nullopt;
    auto dict = termdict::TermDictionary::open(*t);
    EXPECT_TRUE(dict.ok());
    auto r = InvertedIndexReader::create(
        std::make_shared<const termdict::TermDictionary>(std::move(dict).value()),
        *postings->open_read(id), *positions->open_read(id), option);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
};

// (field, text) -> doc -> positions
using Model = std::map<std::pair<uint32_t, std::string>, std::map<uint32_t, std::vector<uint32_t>>>;

// Writes the context out and reopens the result. The serializer must be closed before the files
// are opened for reading. paths stays empty because the schema has no JSON field.
void flush(IndexingContext& ctx, const schema::Schema& schema, PerFieldPostingsWriter& writers,
           const OldToNew* mapping, Flushed& out) {
  InvertedIndexSerializer ser(schema, *out.dir.open_write("t"), *out.dir.open_write("i"),
                              *out.dir.open_write("p"));
  schema::PathToUnorderedId paths;
  ASSERT_TRUE(serialize_postings(ctx, schema, writers, paths, nullptr, mapping, ser).ok());
  ASSERT_TRUE(std::move(ser).close().ok());
  out.terms.emplace(*directory::CompositeFile::open(*out.dir.open_read("t")));
  out.postings.emplace(*directory::CompositeFile::open(*out.dir.open_read("i")));
  out.positions.emplace(*directory::CompositeFile::open(*out.dir.open_read("p")));
}

TEST(SerializePostings, FlushReadsBackLikeTheModelWithAndWithoutSorting) {
  const unsigned seed = 777;
  const auto schema = three_field_schema();
  const uint32_t num_docs = 300;
  std::vector<uint32_t> reverse(num_docs);
  // Reverses the segment: document 0 becomes 299 and document 299 becomes 0.
  for (uint32_t d = 0; d < num_docs; ++d) reverse[d] = num_docs - 1 - d;
  const OldToNew* reversed = &reverse;
  for (const OldToNew* mapping : {static_cast<const OldToNew*>(nullptr), reversed}) {
    // Seeding inside the loop gives both runs the same tokens, so they differ only in the mapping.
    std::mt19937 rng(seed);
    IndexingContext ctx;
    auto writers = PerFieldPostingsWriter::for_schema(schema);
    Model model;
    for (uint32_t doc = 0; doc < num_docs; ++doc) {
      // The writers are given the old id and only the model uses the new one; the translation has
      // to happen during the flush.
      const uint32_t new_doc = mapping ? (*mapping)[doc] : doc;
      for (uint32_t field : {2u, 0u}) {  // recorded in any field order
        schema::Term buffer;
        buffer.set_field_and_type(schema::Field{field}, schema::Type::Str);
        schema::IndexingPosition position;
        std::vector<std::pair<std::string, uint32_t>> tokens;
        const uint32_t n = rng() % 12;
        for (uint32_t i = 0; i < n; ++i) {
          std::string w(1, static_cast<char>('a' + rng() % 6));
          tokens.emplace_back(w, i);
          // Tokens come in position order, so each position list is ascending, and a letter drawn
          // twice in a document gives a frequency of 2.
          model[{field, w}][new_doc].push_back(i);
        }
        VecTokenStream ts(tokens);
        writers.get_for_field(schema::Field{field}).index_text(doc, ts, buffer, ctx, position);
      }
      if (doc % 3 == 0) {
        schema::Term t = schema::Term::from_field_number(schema::Field{1}, doc % 7);
        writers.get_for_field(schema::Field{1}).subscribe(doc, 0, t.serialized(), ctx);
      }
    }
    Flushed out;
    flush(ctx, schema, writers, mapping, out);
    EXPECT_FALSE(out.terms->open_read(3).has_value());  // no term, no section
    EXPECT_TRUE(out.terms->open_read(1).has_value());
    for (uint32_t field : {0u, 2u}) {
      auto reader = out.field(field, field == 0 ? IRO::WithFreqsAndPositions : IRO::WithFreqs);
      ASSERT_TRUE(reader);
      for (const auto& [ft, docs] : model) {
        if (ft.first != field) continue;
        // Each field has its own dictionary, so the lookup takes the bare text without the field
        // header. Positions are requested for both fields, though "title" records only
        // frequencies.
        auto p = reader->read_postings(
            std::span(reinterpret_cast<const uint8_t*>(ft.second.data()), ft.second.size()),
            IRO::WithFreqsAndPositions);
        ASSERT_TRUE(p.ok() && p->has_value());
        SegmentPostings& cur = **p;
        std::vector<uint32_t> got;
        // The map iterates by ascending new id, the order in which the cursor must deliver the
        // documents after sorting too.
        for (const auto& [doc, positions] : docs) {
          ASSERT_EQ(cur.doc(), doc) << "seed " << seed << " term " << ft.second;
          ASSERT_EQ(cur.term_freq(), positions.size());
          if (field == 0) {
            ASSERT_TRUE(cur.positions(0, got).ok());
            ASSERT_EQ(got, positions);
          }
          cur.advance();
        }
        EXPECT_EQ(cur.doc(), TERMINATED);
      }
    }
    // The numeric field has no frequencies even though other fields record positions.
    auto size = out.field(1, IRO::Basic);
    ASSERT_TRUE(size);
    schema::Term six = schema::Term::from_field_number(schema::Field{1}, 6);
    auto p = size->read_postings(six.value_bytes(), IRO::WithFreqs);
    ASSERT_TRUE(p.ok() && p->has_value());
    EXPECT_EQ((*p)->block_cursor().freq_reading_option(), FreqReadingOption::NoFreq);
    std::vector<uint32_t> expect;
    for (uint32_t doc = 0; doc < num_docs; ++doc) {
      // Both conditions hold for 6, 27, 48 and so on in steps of 21 up to 279, which makes 14
      // documents; reversed, document 6 is expected at 293.
      if (doc % 3 == 0 && doc % 7 == 6) expect.push_back(mapping ? (*mapping)[doc] : doc);
    }
    // The reversed ids were collected in descending order, while postings are read in ascending
    // order.
    std::sort(expect.begin(), expect.end());
    for (uint32_t d : expect) {
      ASSERT_EQ((*p)->doc(), d);
      (*p)->advance();
    }
    EXPECT_EQ((*p)->doc(), TERMINATED);
  }
}

TEST(SerializePostings, TokenTotalOfTheFieldIsTheSubscribeCount) {
  const auto schema = three_field_schema();
  IndexingContext ctx;
  auto writers = PerFieldPostingsWriter::for_schema(schema);
  for (uint32_t doc = 0; doc < 5; ++doc) {
    // subscribe takes the whole key with its header, while the read_postings call below takes only
    // "x".
    writers.get_for_field(schema::Field{2}).subscribe(doc, 0, key(2, "x"), ctx);
    writers.get_for_field(schema::Field{2}).subscribe(doc, 1, key(2, "x"), ctx);
  }
  Flushed out;
  flush(ctx, schema, writers, nullptr, out);
  auto reader = out.field(2, IRO::WithFreqs);
  ASSERT_TRUE(reader);
  // Five documents with two calls each make 10: the total counts occurrences, not documents or
  // distinct terms.
  EXPECT_EQ(reader->total_num_tokens(), 10u);
  auto p = reader->read_postings(std::span(reinterpret_cast<const uint8_t*>("x"), 1), IRO::WithFreqs);
  ASSERT_TRUE(p.ok() && p->has_value());
  EXPECT_EQ((*p)->term_freq(), 2u);  // the same token twice in one document
}

}  // namespace
}  // namespace morvane::postings
