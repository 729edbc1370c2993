// JSON object fields: text and other leaves under numbered paths, flushed with their paths.
#include "morvane/src/postings/json_postings_writer.h"

#include <gtest/gtest.h>

#include "morvane/src/directory/ram_directory.h"
#include "morvane/src/postings/inverted_index_reader.h"

namespace morvane::postings {
namespace {

using Bytes = std::vector<uint8_t>;
using IRO = schema::IndexRecordOption;

class OneToken final : public tokenizer::TokenStream {
 public:
  // The position is fixed at 0, so a stream places its token at the start of the text.
  explicit OneToken(std::string text) { token_.text = std::move(text), token_.position = 0; }
  // The assignment inside the condition makes the first call answer true and later calls false.
  bool advance() override { return !done_ && (done_ = true); }
  const tokenizer::Token& token() const override { return token_; }
  tokenizer::Token& token_mut() override { return token_; }

 private:
  tokenizer::Token token_;
  bool done_ = false;
};

// field 0 ('j') | path number | rest
Bytes json_key(uint32_t path, const Bytes& rest) {
  // The path number is written in four bytes, highest first, so path 1 becomes 0, 0, 0, 1.
  Bytes k{0, 0, 0, 0, 'j', static_cast<uint8_t>(path >> 24), static_cast<uint8_t>(path >> 16),
          static_cast<uint8_t>(path >> 8), static_cast<uint8_t>(path)};
  k.insert(k.end(), rest.begin(), rest.end());
  return k;
}

TEST(JsonPostingsWriter, FlushWritesPathsInByteOrderWithTheirLeaves) {
  schema::SchemaBuilder b;
  schema::JsonObjectOptions options;
  options.indexing = schema::TextFieldIndexing{}.set_record_option(IRO::WithFreqsAndPositions);
  b.add_field(schema::FieldEntry::new_json("attrs", options));
  const schema::Schema schema = std::move(b).build();

  IndexingContext ctx;
  auto writers = PerFieldPostingsWriter::for_schema(schema);
  PostingsWriter& w = writers.get_for_field(schema::Field{0});
  schema::PathToUnorderedId paths;
  // The paths are numbered in the order they are first seen, which here is the reverse of their
  // byte order. A flush that sorted by number would therefore put "color" first and fail the key
  // check below.
  const uint32_t color = paths.get_or_allocate_unordered_id("color");  // unordered 0
  const uint32_t a = paths.get_or_allocate_unordered_id("a");          // unordered 1, sorts first
  JsonTermSinkForWriter sink(w, ctx);
  for (uint32_t doc : {0u, 2u}) {
    // The buffer holds the key up to the type byte 's', and the token text completes it. Buffer
    // and position are created anew per document, so nothing carries over from document 0 to
    // document 2.
    schema::Term buffer = schema::Term::wrap(json_key(color, {'s'}));
    schema::IndexingPosition position;
    OneToken red("red");
    sink.index_text(doc, red, buffer, position);
  }
  // Document 1 gets a leaf that is not text, passed as a complete term without a tokenizer.
  sink.subscribe(1, 0, schema::Term::wrap(json_key(a, {'i', 0x80, 0, 0, 0, 0, 0, 0, 5})));
  // Two "red" tokens and the one direct subscription.
  EXPECT_EQ(w.total_num_tokens(), 3u);

  directory::RamDirectory dir;
  InvertedIndexSerializer ser(schema, *dir.open_write("t"), *dir.open_write("i"), *dir.open_write("p"));
  ASSERT_TRUE(serialize_postings(ctx, schema, writers, paths, nullptr, nullptr, ser).ok());
  // Closed before the files are opened for reading.
  ASSERT_TRUE(std::move(ser).close().ok());
  auto terms = directory::CompositeFile::open(*dir.open_read("t")).value();
  auto dict = termdict::TermDictionary::open(*terms.open_read(0)).value();
  auto stream = dict.stream().value();
  std::vector<Bytes> keys;
  while (*stream.advance()) keys.emplace_back(stream.key().begin(), stream.key().end());
  // The stored keys have lost the five leading field bytes, and the path number has been replaced
  // by the path's text and a zero byte. What follows the number is carried over unchanged.
  EXPECT_EQ(keys, (std::vector<Bytes>{{'a', 0, 'i', 0x80, 0, 0, 0, 0, 0, 0, 5},
                                      {'c', 'o', 'l', 'o', 'r', 0, 's', 'r', 'e', 'd'}}));
  auto postings = directory::CompositeFile::open(*dir.open_read("i")).value();
  auto positions = directory::CompositeFile::open(*dir.open_read("p")).value();
  auto reader = InvertedIndexReader::create(
      std::make_shared<const termdict::TermDictionary>(std::move(dict)), *postings.open_read(0),
      *positions.open_read(0), IRO::WithFreqsAndPositions).value();
  const Bytes red_key{'c', 'o', 'l', 'o', 'r', 0, 's', 'r', 'e', 'd'};
  auto red = reader.read_postings(red_key, IRO::WithFreqsAndPositions).value();
  ASSERT_TRUE(red.has_value());
  // Document 1 has no "red", so the list steps from 0 straight to 2.
  EXPECT_EQ(red->doc(), 0u);
  EXPECT_EQ(red->advance(), 2u);
  EXPECT_TRUE(red->has_positions());
  const Bytes five{'a', 0, 'i', 0x80, 0, 0, 0, 0, 0, 0, 5};
  auto number = reader.read_postings(five, IRO::WithFreqsAndPositions).value();
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(number->doc(), 1u);
  // The cursor is opened to read frequencies because the field has them, although this term was
  // written without any. Callers must ask has_term_freqs() to tell a stored 1 from an assumed one.
  EXPECT_EQ(number->block_cursor().freq_reading_option(), FreqReadingOption::ReadFreq);
  EXPECT_EQ(number->term_freq(), 1u);  // recorded without frequencies: reads 1
  EXPECT_FALSE(number->block_cursor().has_term_freqs());
  std::vector<uint32_t> at;
  ASSERT_TRUE(number->positions(0, at).ok());  // and holds the term once, at position 0
  EXPECT_EQ(at, std::vector<uint32_t>{0});
  EXPECT_TRUE(red->block_cursor().has_term_freqs());
}

}  // namespace
}  // namespace morvane::postings
